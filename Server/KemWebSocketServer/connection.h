/// \file
/// One client connection of the server host, and the handle through which any thread may send
/// to it. A Connection, its factory and its messages live on one thread; only a ConnectionHandle
/// may be used from others.
#pragma once

#include <KemWebSocketServer/kemwebsocketserver_export.h>

#include <KemWebSocket/client_message.h>
#include <KemWebSocket/client_message_factory.h>

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <any>
#include <functional>
#include <memory>

class QTcpSocket;
class QWebSocket;

namespace KemWebSocket {

class Connection;
struct ServerOptions;
struct WorkerMetrics;

/// Makes the message factory of one connection. Called once for each connection, on the
/// thread that serves it, before the connection reads its first message; the connection owns
/// the factory. Must not return null.
using FactoryMaker = std::function<std::unique_ptr<AbstractClientMessageFactory>(Connection&)>;

/// A cheap, copyable reference to a connection that may outlive it. Safe to keep in a timer, a
/// container or another thread, and to use from any thread. A default-constructed handle
/// refers to no connection.
class KEMWEBSOCKETSERVER_EXPORT ConnectionHandle
{
public:
    ConnectionHandle() = default;

    /// Hands \a reply to the connection's own thread, which sends it and deletes it. Returns
    /// false, and deletes the reply at once, when the connection is closing or gone (or the
    /// handle refers to none). Replies sent through one handle go out in the order sent.
    bool send(std::unique_ptr<ReplyMessage> reply) const;

    /// Whether the connection still takes replies. It may close right after the answer.
    bool isOpen() const;

    /// Handles are equal when they refer to the same connection.
    bool operator==(const ConnectionHandle& other) const { return m_shared == other.m_shared; }
    /// Handles differ when they refer to different connections.
    bool operator!=(const ConnectionHandle& other) const { return m_shared != other.m_shared; }

    struct Shared;

private:
    friend class Connection;
    KEMWEBSOCKETSERVER_NO_EXPORT explicit ConnectionHandle(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> m_shared;
};

/// One client connection: owns its WebSocket and its message factory, serves every text
/// message through that factory (createMessage, process, delete) and sends every reply of its
/// messages as one text message. Made by the Server; deleted by it after the client is gone.
/// Lives on one thread: call its functions, and process its messages, only there.
class KEMWEBSOCKETSERVER_EXPORT Connection : public QObject, public ReplyHandler
{
    Q_OBJECT
public:
    ~Connection() override;

    /// Sends the reply's JSON text as one text message and deletes the reply; a closing
    /// connection only deletes it. Call on the connection's thread (asserted in debug builds);
    /// from elsewhere use handle().send().
    void handleReply(ReplyMessage* message) override;

    /// A handle to this connection for later replies and pushed messages.
    ConnectionHandle handle() const;

    /// Where the client connects from.
    QHostAddress peerAddress() const;
    /// The client's port.
    quint16 peerPort() const;

    /// The URL of the handshake request (ws://host:port/path?query), its path and its query.
    QUrl requestUrl() const;
    /// The path of requestUrl(), such as "/chat".
    QString path() const;
    /// The query of requestUrl(); empty when the URL had none.
    QUrlQuery query() const;

    /// The value of the handshake request's header \a name (case does not matter), empty when
    /// the request had none; for authentication such as a token or a cookie.
    QByteArray requestHeader(const QByteArray& name) const;

    /// The Origin header of the handshake (what a browser sends), empty when there was none.
    QString origin() const;

    /// A place for the server's own per-connection state, empty at first; for example
    /// `connection.userData() = Session{...}` and `std::any_cast<Session>(&connection.userData())`.
    std::any& userData();

    /// The server's logger for what this connection's messages log, rate-limited: a burst,
    /// then a steady rate (ServerOptions::logBurst, logPerSecond); what is left out is counted
    /// and summed up in one record before the next one that passes and when the connection
    /// goes.
    HBX::IHBXLogger& logger() const;

    /// Whether the connection still serves messages and sends replies.
    bool isOpen() const;

    /// Closes the connection with \a code and \a reason. Replies sent after this are dropped;
    /// a client that stops taking data for two seconds during the closing handshake is cut off.
    void close(int code = 1000, const QString& reason = QString());

Q_SIGNALS:
    /// The client is gone; the connection is deleted soon after (from the event loop).
    void disconnected();

protected:
    /// The connection's own timeouts.
    void timerEvent(QTimerEvent* event) override;
    /// Replies handed over by ConnectionHandle::send() from other threads.
    void customEvent(QEvent* event) override;

private:
    friend class ServerWorker;
    friend class ConnectionHandle;
    struct Private;

    // Takes ownership of \a socket; \a transport is the TCP socket beneath it (not owned),
    // holding back what the client sent right behind its handshake.
    KEMWEBSOCKETSERVER_NO_EXPORT Connection(QWebSocket* socket, QTcpSocket* transport,
                                            const ServerOptions& options, HBX::IHBXLogger& logger,
                                            WorkerMetrics& metrics, QObject* parent);
    // The close code of a connection that is gone.
    KEMWEBSOCKETSERVER_NO_EXPORT int closeCode() const;
    // Makes the factory and lets the socket read, from the held-back bytes on.
    KEMWEBSOCKETSERVER_NO_EXPORT void start(const FactoryMaker& makeFactory);
    KEMWEBSOCKETSERVER_NO_EXPORT void deliver(std::unique_ptr<ReplyMessage> reply);
    // Stops reading from the client while too many replies wait to be sent, pings' pongs
    // included.
    KEMWEBSOCKETSERVER_NO_EXPORT void pauseReading();
    KEMWEBSOCKETSERVER_NO_EXPORT void onStalled();
    KEMWEBSOCKETSERVER_NO_EXPORT void onTextMessage(const QString& text);
    // The connection has had its turn of the event loop: it may read and serve again.
    KEMWEBSOCKETSERVER_NO_EXPORT void endTurn();
    KEMWEBSOCKETSERVER_NO_EXPORT void onIdleTimer();

    std::unique_ptr<Private> d;
};

} // namespace KemWebSocket
