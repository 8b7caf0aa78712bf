// The example server's message kinds, their replies and the factory that makes them.
// A factory serves one message at a time; each connection owns its own.
#pragma once

#include <KemWebSocket/client_message.h>
#include <KemWebSocket/client_message_factory.h>
#include <KemWebSocket/reply_message.h>

#include <QJsonValue>
#include <QString>

namespace ExampleServer {

/// Error classes of the error replies this server sends.
enum ErrorClass : int
{
    RejectedMessage = 1, ///< sent by KemWebSocket::InvalidMessage
    InvalidJson = 2,
    InternalError = 3,
};

/// The reply of a message kind: the envelope plus the kind's "data".
class DataReply : public KemWebSocket::ReplyMessage
{
public:
    DataReply(const QString& type, int typeId, const QString& uuid, const QJsonValue& data);
};

/// "echo" (typeId 1): answers with its "data" unchanged; any present value is valid, null too.
class EchoMessage : public KemWebSocket::AbstractClientMessage
{
public:
    static constexpr int TypeId = 1;
    EchoMessage(KemWebSocket::ReplyHandler* client, const QString& uuid, const QJsonValue& data);
    void process() override;
    bool hasValidData() const override;
};

/// "add" (typeId 2): "data" is an object whose "a" and "b" are whole numbers within +-2^53;
/// answers with {"sum": a + b}.
class AddMessage : public KemWebSocket::AbstractClientMessage
{
public:
    static constexpr int TypeId = 2;
    static constexpr qint64 Limit = qint64(1) << 53;
    AddMessage(KemWebSocket::ReplyHandler* client, const QString& uuid, const QJsonValue& data);
    void process() override;
    bool hasValidData() const override;

private:
    static bool readOperand(const QJsonValue& value, qint64* out);
};

/// Stands in for a text that is not JSON: answers with error class 2, the reader's reason and
/// an empty client uuid (a text that does not parse has none).
class InvalidJsonMessage : public KemWebSocket::AbstractClientMessage
{
public:
    InvalidJsonMessage(KemWebSocket::ReplyHandler* client, const QString& reason);
    void process() override;
    bool hasValidData() const override { return true; }

private:
    QString m_reason;
};

/// Makes the message for each incoming text of one connection.
class ServerMessageFactory : public KemWebSocket::AbstractClientMessageFactory
{
public:
    explicit ServerMessageFactory(HBX::IHBXLogger& logger);

    /// Never null: a text that cannot be served becomes a message that answers with an error.
    KemWebSocket::AbstractClientMessage* createMessage(KemWebSocket::ReplyHandler* client,
                                                       const QString& message) override;

    /// The uuid of the message createMessage() made last; empty when its text was not JSON.
    const QString& currentUuid() const { return m_currentUuid; }

protected:
    QString m_currentUuid;
};

} // namespace ExampleServer
