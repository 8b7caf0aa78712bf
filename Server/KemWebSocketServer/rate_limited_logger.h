/// \file
/// A logger that passes a connection's records to another logger at a bounded rate, and writes
/// how many it held back; budgets that many connections share. One wrapper is used from one
/// thread; a SharedLogBudget and suppressedTotal() from any.
#pragma once

#include <KemWebSocketServer/kemwebsocketserver_export.h>

#include <HBXLogger/IHBXLogger.h>

#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KemWebSocket {

/// How many records a RateLimitedLogger passes: \a burst at once, then \a perSecond on average.
struct LogRateLimit
{
    /// Records that may pass in a row after a quiet time; below 1 counts as 1.
    int burst = 20;
    /// Records the allowance grows by each second, up to \a burst; 0 or less (or NaN) means
    /// that once the burst is spent nothing passes again.
    double perSecond = 2.0;
};

/// A token bucket that the RateLimitedLoggers of many connections, on any threads, draw from as
/// well as from their own: the budget of a whole server, or of one peer address, so that many
/// connections cannot flood the log either. Thread-safe.
class KEMWEBSOCKETSERVER_EXPORT SharedLogBudget
{
public:
    /// Monotonic milliseconds, as RateLimitedLogger::Clock; empty for std::chrono::steady_clock.
    using Clock = std::function<qint64()>;

    /// A budget of \a limit, full at first.
    explicit SharedLogBudget(LogRateLimit limit, Clock clock = {});

    /// Whether a token is left now.
    bool hasToken();
    /// Takes a token; false, taking nothing, when none is left.
    bool take();

private:
    KEMWEBSOCKETSERVER_NO_EXPORT bool admit(bool take);

    std::mutex m_mutex;
    const double m_burst;
    const double m_perSecond;
    const Clock m_clock;
    double m_tokensAtAnchor;
    qint64 m_anchor;
    qint64 m_now;
};

/// Wraps the logger of one connection, so that a client which provokes a warning with every
/// message cannot flood the log. A token bucket decides which records pass: it starts full at
/// LogRateLimit::burst, each record that passes takes one token, and tokens grow back at
/// LogRateLimit::perSecond. While the bucket is empty, isWarningEnabled() answers false, so a
/// warning statement formats nothing, and log() drops the record; both count it as suppressed.
/// The count leaves as one Warning record, "Suppressed N log records of this connection in the
/// last T s", before the next record that passes, or when flushSummary() is called; summaries
/// take no token.
class KEMWEBSOCKETSERVER_EXPORT RateLimitedLogger final : public HBX::IHBXLogger
{
public:
    /// Monotonic milliseconds; only differences between two readings matter. Must not throw:
    /// log() and the destructor read it.
    using Clock = std::function<qint64()>;

    /// Passes records to \a target, which is not owned and must outlive the wrapper. \a clock
    /// is read on every check; an empty one means std::chrono::steady_clock. A clock that goes
    /// back is read as standing still.
    explicit RateLimitedLogger(HBX::IHBXLogger& target, LogRateLimit limit = {}, Clock clock = {});
    /// Writes the summary of what is still unreported (flushSummary()).
    ~RateLimitedLogger() override;
    RateLimitedLogger(const RateLimitedLogger&) = delete;
    RateLimitedLogger& operator=(const RateLimitedLogger&) = delete;

    /// The target's logger of \a name, not rate-limited.
    HBX::IHBXLogger& getChildLogger(const std::string& name) override;

    /// False when the target's warnings are off (nothing is counted then) or when no token is
    /// left (one suppressed record is counted then). Takes no token: the log() that follows a
    /// true answer does. Const for the interface's sake; it changes the counts.
    bool isWarningEnabled() const override;

    /// Passes the record to the target, after the summary of any records suppressed before it,
    /// when a token is left; otherwise drops it and counts it, whatever its level.
    void log(HBX::LogLevel level, const std::string& text, const char* file, int line,
             const char* function) noexcept override;

    bool isSpacingDisabled() const override;

    /// Writes one Warning record to the target with the number of records suppressed since the
    /// last summary, and the time since the first of them; does nothing when there are none.
    /// The host calls it from a timer and when the connection closes.
    void flushSummary() noexcept;

    /// Makes records pass only while \a budget, too, has a token, and take one from it. Call
    /// before the first record.
    void shareBudget(std::shared_ptr<SharedLogBudget> budget);

    /// Records this wrapper has suppressed since it was made, reported or not.
    std::uint64_t suppressed() const { return m_suppressed; }

    /// Records every wrapper of the process has suppressed, for metrics. Thread-safe.
    static std::uint64_t suppressedTotal() noexcept;

private:
    // Reads the clock and answers whether a token is left. Takes it when \a take is true;
    // counts one suppressed record when none is left.
    bool admit(bool take) const;

    HBX::IHBXLogger& m_target;
    const double m_burst;
    const double m_perSecond;
    const Clock m_clock;

    // The bucket held m_tokensAtAnchor tokens at m_anchor, when a token was last taken, and has
    // grown since. Mutable because admit() also serves isWarningEnabled(), which the interface
    // makes const.
    mutable double m_tokensAtAnchor;
    mutable qint64 m_anchor;
    mutable qint64 m_now; // the latest reading of the clock, never going back
    mutable std::uint64_t m_suppressed = 0;
    mutable std::uint64_t m_unreported = 0;
    mutable qint64 m_firstUnreported = 0;
    std::vector<std::shared_ptr<SharedLogBudget>> m_shared;
};

} // namespace KemWebSocket
