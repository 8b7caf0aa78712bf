/// \file
/// The server host: listens for WebSocket connections and serves every text message of each
/// through a message factory of that connection, with bounded memory per connection. A Server
/// is used on the thread it was made on; its connections are served on threads of its own.
#pragma once

#include <KemWebSocketServer/admission.h>
#include <KemWebSocketServer/connection.h>
#include <KemWebSocketServer/kemwebsocketserver_export.h>
#include <KemWebSocketServer/message_registry.h>
#include <KemWebSocketServer/redis.h>
#include <KemWebSocketServer/server_main.h>
#include <KemWebSocketServer/server_options.h>
#include <KemWebSocketServer/topics.h>

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace KemWebSocket {

/// Accepts WebSocket connections and serves them. Each connection gets its own factory from
/// the FactoryMaker; a binary message closes its connection with 1003, a message over
/// ServerOptions::maxMessageBytes with 1009, and a client that leaves its replies unread
/// with 1008. Frames a client sends in the same write as its handshake are served like any
/// other.
class KEMWEBSOCKETSERVER_EXPORT Server : public QObject
{
    Q_OBJECT
public:
    /// A server with \a options whose connections each get a factory from \a makeFactory. It
    /// accepts nothing before listen().
    Server(ServerOptions options, FactoryMaker makeFactory, QObject* parent = nullptr);
    ~Server() override;

    /// Starts listening; on failure (the address, or the TLS files) returns false and sets
    /// \a error (when not null) to the reason.
    bool listen(QString* error);

    /// ws://HOST:PORT (wss:// with TLS) as bound (the real port when ServerOptions::port was 0).
    QUrl url() const;

    /// The options the server runs with.
    const ServerOptions& options() const;

    /// Connections open now.
    int connectionCount() const;

    /// The connection cap in force: ServerOptions::maxConnections, or the one derived from the
    /// open-files limit.
    int maxConnections() const;

    /// Threads serving connections (after listen()).
    int threadCount() const;

    /// The server's topics, for publishing from any thread (see Connection::subscribe()).
    Topics& topics() const;

    /// The server's link to Redis (ServerOptions::redisUrl), for the application's own commands.
    Redis& redis() const;

    /// The separate metrics listener's URL (http://HOST:PORT/metrics), empty when /metrics is
    /// served on the main port.
    QUrl metricsUrl() const;

    /// Starts draining: /healthz answers 503 and new WebSocket handshakes are refused with 503,
    /// so that a load balancer sends clients elsewhere; open connections are served as before.
    void drain();
    /// Whether the server is draining: after drain(), and during the drain of shutdown().
    bool isDraining() const;

    /// Drains for ServerOptions::drainMs, then stops accepting, closes every connection with
    /// 1001 and emits shutdownFinished() once all are gone, or after
    /// ServerOptions::shutdownGraceMs for peers that do not answer the close.
    void shutdown();

Q_SIGNALS:
    /// Emitted once, after shutdown(), from the event loop.
    void shutdownFinished();

protected:
    /// Calls handed over by the serving threads.
    void customEvent(QEvent* event) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace KemWebSocket
