/// \file
/// The base of the server's message factories: reads an incoming text into its envelope and
/// replaces a message that cannot be served by an InvalidMessage, recording a warning.
/// One instance serves one message at a time; separate instances are independent.
#pragma once

#include <KemWebSocket/client_message.h>
#include <KemWebSocket/kemwebsocket_export.h>
#include <KemWebSocket/logger.h>

#include <QJsonParseError>
#include <QJsonValue>
#include <QString>

namespace KemWebSocket {

/// A concrete factory implements createMessage() with the steps of this base, in this order:
/// parseMessage(), checkAttributes() (a non-null result is the message to return), its own
/// construction from the stored envelope, then checkResult() on what that gave, null included.
class AbstractClientMessageFactory
{
public:
    /// Keeps \a logger, which must outlive the factory, for the warnings of the checks.
    explicit AbstractClientMessageFactory(HBX::IHBXLogger& logger)
        : m_logger(logger)
    {}
    virtual ~AbstractClientMessageFactory() = default;

    /// Makes the message for the incoming text \a message; the caller owns the result.
    /// \a client is the connection the message answers on.
    virtual AbstractClientMessage* createMessage(ReplyHandler* client, const QString& message) = 0;

    /// Reads \a message as JSON into the stored envelope and returns the reader's record.
    /// On a syntax error the record says so and the envelope keeps what the last clean parse
    /// stored. A top-level array reads as an empty object.
    KEMWEBSOCKET_EXPORT QJsonParseError parseMessage(const QString& message);

protected:
    /// Null when the stored envelope has both a uuid and a type; otherwise a new
    /// InvalidMessage for \a client, owned by the caller, and a warning quoting \a message.
    KEMWEBSOCKET_EXPORT AbstractClientMessage* checkAttributes(ReplyHandler* client,
                                                               const QString& message) const;

    /// Takes ownership of \a result and returns it when it is non-null and has valid data;
    /// otherwise deletes it and returns a new InvalidMessage for \a client in its place,
    /// with a warning quoting \a message. The caller owns what is returned.
    KEMWEBSOCKET_EXPORT AbstractClientMessage*
    checkResult(ReplyHandler* client, const QString& message, AbstractClientMessage* result) const;

    HBX::IHBXLogger& m_logger; ///< where the checks' warnings go; not owned
    // The envelope of the last message that parsed cleanly.
    QString m_type;    ///< "type"; empty when absent or not a string
    int m_typeId = 0;  ///< "typeId"; 0 when absent or not a whole number
    QString m_uuid;    ///< "uuid"; empty when absent or not a string
    QJsonValue m_data; ///< "data"; undefined when absent
};

} // namespace KemWebSocket
