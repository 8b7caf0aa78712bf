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
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <any>
#include <functional>
#include <memory>

namespace KemWebSocket {

class Connection;
class OutgoingText;
class Wire;
class SharedLogBudget;
class ThreadTopics;
class Redis;
class Topics;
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

    /// Closes the connection with \a code and \a reason on its own thread, as
    /// Connection::close() does. Returns false when it is closing or gone already.
    bool close(int code = 1000, const QString& reason = QString()) const;

    /// Bytes waiting to be sent to the client (replies and pushes, queued or in the socket's
    /// buffer), as of the connection's last change; 0 once it is gone.
    qint64 unsentBytes() const;

    /// Handles are equal when they refer to the same connection.
    bool operator==(const ConnectionHandle& other) const { return m_shared == other.m_shared; }
    /// Handles differ when they refer to different connections.
    bool operator!=(const ConnectionHandle& other) const { return m_shared != other.m_shared; }

    struct Shared;

private:
    friend class Connection;
    friend class Topics;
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

    /// Closes the connection with \a code and \a reason. Safe anywhere on the connection's
    /// thread: in the FactoryMaker, in a message's process(), in a slot. What was sent before
    /// goes out ahead of the close; replies sent after it are dropped, and so is whatever the
    /// client sent that was not served yet. The connection leaves its topics at once. A client
    /// that stops taking data for two seconds during the closing handshake is cut off.
    void close(int code = 1000, const QString& reason = QString());

    /// Subscribes this connection to \a topic; returns false when it was subscribed already or
    /// is closing. A connection leaves all its topics when it starts closing or goes, before
    /// disconnected(): from then on no publish reaches it and no topic counts it.
    bool subscribe(const QString& topic);
    /// Leaves \a topic; returns false when the connection was not subscribed to it.
    bool unsubscribe(const QString& topic);
    /// Whether this connection is subscribed to \a topic; once it closes or goes, whether it
    /// was subscribed then (and has not unsubscribed since).
    bool isSubscribed(const QString& topic) const;
    /// The topics this connection is subscribed to, in no particular order; once it closes or
    /// goes (in disconnected(), say), the topics it was in then, so that the application can
    /// tell their other members.
    QStringList subscriptions() const;

    /// The server's topics, for publishing: topics().publish(topic, reply, handle()) leaves
    /// this connection out.
    Topics& topics() const;

    /// The server's link to Redis: disabled unless ServerOptions::redisUrl is set.
    Redis& redis() const;

    /// Bytes waiting to be sent to this client: replies and pushes queued, and what the socket
    /// has not written yet.
    qint64 unsentBytes() const;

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
    friend class ThreadTopics;
    struct Private;

    // Takes ownership of \a wire, the upgraded WebSocket, which holds back what the client sent
    // right behind its handshake until start(). \a topics is the serving thread's half of the
    // server's topics.
    KEMWEBSOCKETSERVER_NO_EXPORT Connection(std::unique_ptr<Wire> wire,
                                            const ServerOptions& options, HBX::IHBXLogger& logger,
                                            WorkerMetrics& metrics, ThreadTopics& topics,
                                            QObject* parent);
    // The close code of a connection that is gone.
    KEMWEBSOCKETSERVER_NO_EXPORT int closeCode() const;
    // Makes the factory and lets the socket read, from the held-back bytes on.
    KEMWEBSOCKETSERVER_NO_EXPORT void start(const FactoryMaker& makeFactory);
    KEMWEBSOCKETSERVER_NO_EXPORT void deliver(std::unique_ptr<ReplyMessage> reply);
    // Queues a published text unless this connection is the one \a except shares.
    KEMWEBSOCKETSERVER_NO_EXPORT void pushText(OutgoingText& text,
                                               const ConnectionHandle::Shared* except);
    // Queues \a text within the bound on what waits for the client, counted at its size
    // uncompressed; \a isPush says what the slow-client policy may drop. False when it was
    // dropped.
    KEMWEBSOCKETSERVER_NO_EXPORT bool queueText(OutgoingText& text, bool isPush);
    // Hands queued frames to the socket.
    KEMWEBSOCKETSERVER_NO_EXPORT void flushOutput();
    KEMWEBSOCKETSERVER_NO_EXPORT void closeTooSlow(qint64 wouldWait);
    // Makes this connection's logger draw on the server's and its peer address's budgets too.
    KEMWEBSOCKETSERVER_NO_EXPORT void shareLogBudgets(std::shared_ptr<SharedLogBudget> server,
                                                      std::shared_ptr<SharedLogBudget> peer);
    KEMWEBSOCKETSERVER_NO_EXPORT void leaveAllTopics();
    // What the serving thread does once the connection has gone, after disconnected().
    KEMWEBSOCKETSERVER_NO_EXPORT void setOnGone(std::function<void()> onGone);
    KEMWEBSOCKETSERVER_NO_EXPORT void tellThreadGone();
    KEMWEBSOCKETSERVER_NO_EXPORT void reportGone();
    // Stops reading from the client while too many replies wait to be sent, pings' pongs
    // included.
    KEMWEBSOCKETSERVER_NO_EXPORT void pauseReading();
    KEMWEBSOCKETSERVER_NO_EXPORT void onStalled();
    KEMWEBSOCKETSERVER_NO_EXPORT void onTextMessage(const QString& text);
    // What arrived has been handled: replies go out, and reading stops if too many wait.
    KEMWEBSOCKETSERVER_NO_EXPORT void onReadDone();
    // \a bytes more went out to the client.
    KEMWEBSOCKETSERVER_NO_EXPORT void onSent(qint64 bytes);
    // The client is gone.
    KEMWEBSOCKETSERVER_NO_EXPORT void onGone();
    // The connection has had its turn of the event loop: it may read and serve again.
    KEMWEBSOCKETSERVER_NO_EXPORT void endTurn();
    KEMWEBSOCKETSERVER_NO_EXPORT void onIdleTimer();

    std::unique_ptr<Private> d;
};

} // namespace KemWebSocket
