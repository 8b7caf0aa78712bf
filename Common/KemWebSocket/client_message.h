/// \file
/// Incoming messages: the connection interface replies leave through, the base class of every
/// message kind, and the message that stands in for one that cannot be served.
/// A message belongs to one connection and is processed on that connection's thread.
#pragma once

#include <KemWebSocket/kemwebsocket_export.h>
#include <KemWebSocket/reply_message.h>

#include <QJsonValue>
#include <QString>

/// The message layer (library KemWebSocketCommon) and its server host (KemWebSocketServer).
namespace KemWebSocket {

/// Implemented by the server's connection side: where the replies of its messages go.
/// A handler must outlive the processing of every message that points to it.
class ReplyHandler
{
public:
    virtual ~ReplyHandler() = default;
    /// Receives a reply allocated with new and takes ownership of it.
    virtual void handleReply(ReplyMessage* message) = 0; // takes ownership of message
};

/// Base of every incoming message kind: the envelope of the message and the handler to answer
/// on. The envelope is constant after construction. The handler is not owned.
class KEMWEBSOCKET_EXPORT AbstractClientMessage
{
public:
    /// \a client must be non-null before process() runs; it is never deleted by the message.
    AbstractClientMessage(ReplyHandler* client, const QString& type, int typeId,
                          const QString& uuid, const QJsonValue& data)
        : m_type(type)
        , m_typeId(typeId)
        , m_uuid(uuid)
        , m_data(data)
        , m_client(client)
    {}
    virtual ~AbstractClientMessage() = default;

    /// Does what the message asks; replies go out through reply().
    virtual void process() = 0;

    /// Whether the message's data is usable for this kind. A factory replaces a message that
    /// answers false by an InvalidMessage.
    virtual bool hasValidData() const = 0;

    /// Hands \a message, allocated with new, to the handler, which owns it from the call on,
    /// also when handleReply() throws.
    void reply(ReplyMessage* message) { m_client->handleReply(message); }

protected:
    const QString m_type;    ///< the kind's name, "type" on the wire
    const int m_typeId;      ///< the kind's number, "typeId" on the wire
    const QString m_uuid;    ///< the client's identifier of the message, for its replies
    const QJsonValue m_data; ///< the payload; undefined when the message had none
    ReplyHandler* m_client;  ///< where reply() hands the replies; not owned
};

/// Stands in for an incoming message that cannot be served. Its envelope is fixed: type empty,
/// typeId 1, the given uuid, data null. Each process() sends one more error reply with error
/// class 1, the reason and the client's uuid.
class KEMWEBSOCKET_EXPORT InvalidMessage : public AbstractClientMessage
{
public:
    /// Answers on \a client with \a errorText as the reason, quoting \a uuid (may be empty).
    explicit InvalidMessage(ReplyHandler* client, const QString& uuid, const QString& errorText);

    /// Hands a new ErrorMessage to the handler. An exception from building the reply or from
    /// handleReply() leaves process(); the handler owns the reply from the call on.
    void process() override;

    /// Always true: the message carries no data of its own.
    bool hasValidData() const override;

private:
    QString m_errorText;
};

} // namespace KemWebSocket
