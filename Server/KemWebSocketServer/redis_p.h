// The link to Redis (internal): the address and options read from ServerOptions, the counters
// that /metrics shows, and the calls the topics make from any thread. The link itself, two
// hiredis connections on a thread of their own, is in redis.cpp.
#pragma once

#include <KemWebSocketServer/redis.h>
#include <KemWebSocketServer/server_options.h>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

class QThread;

namespace KemWebSocket {

class RedisLink;

/// Where Redis is: redis://[USER@]HOST[:PORT][/DB].
struct RedisAddress
{
    QString host;
    int port = 6379;
    int db = 0;
    QByteArray user; ///< an ACL user; empty for the default one
};

/// Reads \a url into \a address; false with \a error set when it is not a Redis URL this host
/// takes (another scheme, a password in it, a bad port or database).
bool parseRedisUrl(const QString& url, RedisAddress* address, QString* error);

/// \a name as it appears in a key or channel: UTF-8 with every byte outside A-Z a-z 0-9 - . _ ~
/// percent-encoded, so that it holds no ':' (the separator of the host's names), no glob
/// character and no control character.
QByteArray escapeRedisName(const QString& name);

struct KEMWEBSOCKETSERVER_NO_EXPORT Redis::Private
{
    Private();
    ~Private();

    // Takes the options; an empty result, or the reason the link cannot start (a bad URL, an
    // unreadable password file).
    QString configure(const ServerOptions& options);
    QString configurationError;

    // Starts the link's thread, which connects; the server serves whether or not it succeeds.
    void start();
    // Says goodbye to Redis (the process key goes) and ends the thread. Idempotent.
    void stop();

    // The channel of \a topic.
    QByteArray channelFor(const QString& topic) const;

    // Sends \a text, published to \a topic here, to the other processes. Any thread.
    void publish(const QString& topic, const QByteArray& text);
    // This process has subscribers to \a topic now (\a wanted) or none any more. Any thread; the
    // calls for one topic must come in the order of the changes (the topics make them under
    // their lock).
    void want(const QString& topic, bool wanted) const;

    // Counts \a bytes into what waits for Redis; false, counting nothing, when that would pass
    // the bound.
    bool reserve(qint64 bytes);
    void release(qint64 bytes) { queued.fetch_sub(bytes, std::memory_order_relaxed); }

    // What the link does with a text another process published to \a topic; false when it
    // could not be taken (too much waits for the serving threads). Set before start().
    std::function<bool(const QString& topic, const QByteArray& text)> onMessage;

    // The kem_redis_* families of /metrics; empty when the link is disabled.
    QByteArray renderMetrics() const;

    bool enabled = false;
    RedisAddress address;
    QByteArray password;
    QByteArray prefix;
    qint64 maxQueued = 0;
    bool ownEventLoop = true; // the link's thread runs the host's epoll loop, as the serving ones
    QByteArray processId;

    QThread* thread = nullptr;
    RedisLink* link = nullptr;

    std::atomic<bool> up{false};
    std::atomic<qint64> queued{0};
    using Counter = std::atomic<std::uint64_t>;
    Counter connects{0};
    Counter disconnects{0};
    Counter published{0};
    Counter received{0};
    Counter droppedAway{0};
    Counter droppedBusy{0};
    Counter droppedInvalid{0};
    std::atomic<int> channels{0};
};

} // namespace KemWebSocket
