// The example server's message kinds. Each is made for one incoming message and processed on
// its connection's thread.
#pragma once

#include <KemWebSocketServer/server.h>

#include <memory>

namespace ExampleServer {

/// "echo" (typeId 1): answers with its "data" unchanged; any present value is valid, null too.
class EchoMessage : public KemWebSocket::AbstractClientMessage
{
public:
    EchoMessage(KemWebSocket::ReplyHandler* client, const QString& uuid, const QJsonValue& data);
    void process() override;
    bool hasValidData() const override;
};

/// "add" (typeId 2): "data" is an object whose "a" and "b" are whole numbers within +-2^53;
/// answers with {"sum": a + b}.
class AddMessage : public KemWebSocket::AbstractClientMessage
{
public:
    static constexpr qint64 Limit = qint64(1) << 53;
    AddMessage(KemWebSocket::ReplyHandler* client, const QString& uuid, const QJsonValue& data);
    void process() override;
    bool hasValidData() const override;

private:
    static bool readOperand(const QJsonValue& value, qint64* out);
};

/// "later" (typeId 3): "data" is an object whose "ms" is a whole number from 0 to 10,000;
/// answers like echo after that many milliseconds, through the connection's handle. A client
/// gone by then costs nothing but a debug record. A connection has at most MaxPending late
/// replies waiting; one more is rejected as invalid data, so that waiting replies cannot pile
/// up without bound.
class LaterMessage : public KemWebSocket::AbstractClientMessage
{
public:
    static constexpr int MaxDelayMs = 10000;
    static constexpr int MaxPending = 100;
    LaterMessage(KemWebSocket::Connection& connection, const QString& uuid, const QJsonValue& data);
    void process() override;
    bool hasValidData() const override;

private:
    KemWebSocket::ConnectionHandle m_handle;
    std::shared_ptr<int> m_pending; // late replies of the connection still waiting
};

/// The example's kinds, by type.
KemWebSocket::MessageRegistry exampleKinds();

} // namespace ExampleServer
