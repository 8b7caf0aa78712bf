// The host's counters (internal): one set per serving thread, written by that thread only and
// read by whoever renders them, in the Prometheus text format.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace KemWebSocket {

/// Why a connection was refused before it became a WebSocket.
enum class Refusal : int
{
    BadRequest,        ///< no WebSocket handshake (HTTP 400)
    Origin,            ///< a page of an origin not allowed (403)
    Version,           ///< another WebSocket version (426)
    Draining,          ///< the server is draining (503)
    HandshakeTimeout,  ///< the request did not arrive in time
    HandshakeTooLarge, ///< the request went on past its limit
    Application,       ///< the application's handshake hook refused it
    Undecided,         ///< the hook did not decide within the handshake timeout (503)
    Host,              ///< a Host this server does not answer to (403)
    Count,
};

/// The counters of one serving thread. Relaxed atomics: each is written by its thread alone.
struct WorkerMetrics
{
    using Counter = std::atomic<std::uint64_t>;

    /// Close codes counted by name; anything else is "other".
    static constexpr std::array<int, 10> closeCodes = {1000, 1001, 1002, 1003, 1006,
                                                       1007, 1008, 1009, 1011, 0};

    static void add(Counter& counter, std::uint64_t n = 1)
    {
        counter.fetch_add(n, std::memory_order_relaxed);
    }

    void countClose(int code);
    void countMessage(const QString& type);
    void countRefusal(Refusal why) { add(refused[static_cast<std::size_t>(why)]); }
    /// The HTTP status the application refused a handshake with, 400 to 599.
    void countApplicationRefusal(int status)
    {
        if (status >= 400 && status <= 599) {
            add(refusedByStatus[static_cast<std::size_t>(status - 400)]);
        }
    }

    Counter accepted{0};
    Counter connectionsOpen{0};
    Counter bytesReceived{0};
    Counter bytesSent{0};
    std::array<Counter, static_cast<std::size_t>(Refusal::Count)> refused{};
    std::array<Counter, closeCodes.size()> closes{}; // the last is "other"
    std::array<Counter, 5> replies{};                // error class none, 1, 2, 3, other
    std::array<Counter, 200> refusedByStatus{};      // by the application, statuses 400 to 599
    Counter pushes{0};                               // published frames queued for a client
    Counter pushesDropped{0};                        // dropped for a slow client
    Counter compressedReceived{0};                   // texts that came compressed
    Counter compressedSent{0};                       // texts that went compressed
    Counter compressedSentTextBytes{0};              // their UTF-8 bytes
    Counter compressedSentFrameBytes{0};             // their frames' bytes
    std::atomic<std::int64_t> loopLagMicros{0};

    // Messages by type: the types of the registered kinds, so a bounded set.
    mutable std::mutex typesMutex;
    QHash<QString, std::uint64_t> messagesByType;
};

/// The server-wide figures of the topics.
struct TopicFigures
{
    int topics = 0;
    qint64 subscriptions = 0;
    std::uint64_t publishes = 0;
};

/// What /metrics answers: the families of all threads' counters, summed where they are per
/// server and labelled by thread for the event-loop lag.
QByteArray renderMetrics(const std::vector<const WorkerMetrics*>& workers,
                         std::uint64_t suppressedLogRecords, int maxConnections, bool draining,
                         const TopicFigures& topics);

/// The number of UTF-8 bytes of \a text, without converting it.
std::uint64_t utf8Size(const QString& text);

} // namespace KemWebSocket
