/// \file
/// The server's link to Redis (ServerOptions::redisUrl): it carries the topics between the
/// processes of a deployment, and it runs the application's own commands, such as the state that
/// the processes share.
#pragma once

#include <KemWebSocketServer/kemwebsocketserver_export.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QObject;

namespace KemWebSocket {

/// One reply of Redis, or the host's own error when the command could not be sent.
struct RedisReply
{
    /// What the reply is.
    enum class Type
    {
        Nil,     ///< no value (a key that does not exist)
        Status,  ///< a status such as OK, in text
        Error,   ///< an error: Redis's text, or the host's when the command was not sent
        Integer, ///< a number, in integer
        String,  ///< a bulk string, in text
        Array,   ///< several replies, in elements
    };
    Type type = Type::Nil;      ///< see Type
    QByteArray text;            ///< the status, the error or the string
    qint64 integer = 0;         ///< the number of an Integer
    QList<RedisReply> elements; ///< the replies of an Array

    /// Whether this is an error.
    bool isError() const { return type == Type::Error; }
};

/// The server's link to Redis, on a thread of its own. Every function is safe from any thread
/// while the server lives. Without ServerOptions::redisUrl it is disabled: commands fail at once
/// and topics stay within the process.
///
/// Topics: a process subscribes a topic's Redis channel while it has subscribers to the topic, and
/// every publish goes to the local subscribers directly and to the other processes through Redis,
/// which hand it to theirs; a process does not deliver its own publishes twice. While Redis is
/// away, publishes reach the local subscribers only: Redis does not keep what was published, so
/// the other processes miss it. The link reconnects with back-off and subscribes again to every
/// topic that still has subscribers.
class KEMWEBSOCKETSERVER_EXPORT Redis
{
public:
    Redis(const Redis&) = delete;
    Redis& operator=(const Redis&) = delete;
    ~Redis();

    /// Called with a reply, on the thread of the context given to command().
    using ReplyCallback = std::function<void(const RedisReply& reply)>;

    /// Whether the server was given a Redis URL.
    bool isEnabled() const;

    /// Whether the link is up now: connected, authenticated and subscribed.
    bool isConnected() const;

    /// This process's identity in Redis, 16 hex digits, new each time a server starts.
    QByteArray processId() const;

    /// The key that says the process \a id is alive: the link sets it, with a lifetime of
    /// processLifetimeMs(), as soon as it connects and renews it every processRefreshMs(), so
    /// that it disappears within processLifetimeMs() of the process's end, however it ended. Its
    /// value is when the process's link last came up, in milliseconds since the epoch by that
    /// process's clock: a process whose own link has been up for processLifetimeMs() knows that
    /// every process alive and connected all that time has renewed its key since. The link goes
    /// down, and reconnects, when Redis leaves its heartbeat unanswered for three renewals.
    QByteArray processKey(const QByteArray& id) const;

    /// How long the process key lives without renewal, in milliseconds.
    static int processLifetimeMs();
    /// How often the link renews the process key, in milliseconds.
    static int processRefreshMs();

    /// A key of the application's: the deployment's prefix, then each of \a parts escaped, so
    /// that names taken from clients cannot reach any other key or any of the host's channels.
    QByteArray key(const QStringList& parts) const;

    /// Sends the command \a arguments (its name first, as in {"GET", key}) and calls \a done on
    /// \a context's thread with the reply, unless \a context is gone by then. When the link is
    /// down, disabled or has too much waiting to go out (ServerOptions::redisMaxQueuedBytes),
    /// \a done gets an Error at once (still through \a context's event loop). A command sent while
    /// the link goes down gets an Error too. Commands reach Redis in the order sent from one
    /// thread, and after the subscriptions this process made before them: a command sent after
    /// Connection::subscribe() runs once that topic's channel is subscribed in Redis, so that
    /// what others publish because of its reply reaches the new subscriber.
    void command(const QList<QByteArray>& arguments, QObject* context, ReplyCallback done);

    struct Private;

private:
    friend struct ServerShared;
    friend class Server;
    friend class Topics;
    KEMWEBSOCKETSERVER_NO_EXPORT Redis();

    std::unique_ptr<Private> d;
};

} // namespace KemWebSocket
