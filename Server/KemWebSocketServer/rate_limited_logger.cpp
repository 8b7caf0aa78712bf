#include <KemWebSocketServer/rate_limited_logger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

namespace KemWebSocket {

namespace {

std::atomic<std::uint64_t> g_suppressedTotal{0};

// Tokens are computed from the time since the last one was taken, in one multiplication, so
// rounding cannot pile up over many small steps; this absorbs the rounding that is left.
constexpr double tokenRounding = 1e-9;

// A function object of the library's own, so that the clock's std::function holds a type that
// is not visible outside the library.
struct SteadyClock
{
    qint64 operator()() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// The tokens of a bucket that held \a atAnchor tokens \a elapsed milliseconds ago.
double tokensAt(double atAnchor, qint64 elapsed, double burst, double perSecond)
{
    if (elapsed <= 0 || perSecond == 0.0) {
        return atAnchor; // also keeps 0 * infinity away
    }
    return std::min(burst, atAnchor + static_cast<double>(elapsed) * perSecond / 1000.0);
}

} // namespace

SharedLogBudget::SharedLogBudget(LogRateLimit limit, Clock clock)
    : m_burst(std::max(limit.burst, 1))
    , m_perSecond(limit.perSecond > 0 ? limit.perSecond : 0.0)
    , m_clock(clock ? std::move(clock) : Clock(SteadyClock()))
    , m_tokensAtAnchor(m_burst)
    , m_anchor(m_clock())
    , m_now(m_anchor)
{}

bool SharedLogBudget::hasToken()
{
    return admit(false);
}

bool SharedLogBudget::take()
{
    return admit(true);
}

bool SharedLogBudget::admit(bool take)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_now = std::max(m_now, m_clock());
    const double tokens = tokensAt(m_tokensAtAnchor, m_now - m_anchor, m_burst, m_perSecond);
    if (tokens < 1.0 - tokenRounding) {
        return false;
    }
    if (take) {
        m_tokensAtAnchor = std::max(tokens - 1.0, 0.0);
        m_anchor = m_now;
    }
    return true;
}

RateLimitedLogger::RateLimitedLogger(HBX::IHBXLogger& target, LogRateLimit limit, Clock clock)
    : m_target(target)
    , m_burst(std::max(limit.burst, 1))
    , m_perSecond(limit.perSecond > 0 ? limit.perSecond : 0.0) // NaN compares false: no refill
    , m_clock(clock ? std::move(clock) : Clock(SteadyClock()))
    , m_tokensAtAnchor(m_burst)
    , m_anchor(m_clock())
    , m_now(m_anchor)
{}

RateLimitedLogger::~RateLimitedLogger()
{
    flushSummary();
}

HBX::IHBXLogger& RateLimitedLogger::getChildLogger(const std::string& name)
{
    return m_target.getChildLogger(name);
}

bool RateLimitedLogger::isSpacingDisabled() const
{
    return m_target.isSpacingDisabled();
}

void RateLimitedLogger::shareBudget(std::shared_ptr<SharedLogBudget> budget)
{
    if (budget) {
        m_shared.push_back(std::move(budget));
    }
}

bool RateLimitedLogger::admit(bool take) const
{
    m_now = std::max(m_now, m_clock());
    const double tokens = tokensAt(m_tokensAtAnchor, m_now - m_anchor, m_burst, m_perSecond);
    // The shared budgets must all have a token too. They are asked before any is taken, so a
    // record that one of them refuses costs the others nothing; another connection may still
    // take the last shared token between the check and the take, and the record is then
    // suppressed, which is all a budget promises.
    bool passes = tokens >= 1.0 - tokenRounding;
    for (const auto& budget : m_shared) {
        passes = passes && budget->hasToken();
    }
    if (passes && take) {
        for (const auto& budget : m_shared) {
            passes = passes && budget->take();
        }
    }
    if (passes) {
        if (take) {
            m_tokensAtAnchor = std::max(tokens - 1.0, 0.0);
            m_anchor = m_now;
        }
        return true;
    }
    if (m_unreported == 0) {
        m_firstUnreported = m_now;
    }
    ++m_unreported;
    ++m_suppressed;
    g_suppressedTotal.fetch_add(1, std::memory_order_relaxed);
    return false;
}

bool RateLimitedLogger::isWarningEnabled() const
{
    return m_target.isWarningEnabled() && admit(false);
}

void RateLimitedLogger::log(HBX::LogLevel level, const std::string& text, const char* file,
                            int line, const char* function) noexcept
{
    if (!admit(true)) {
        return;
    }
    flushSummary();
    m_target.log(level, text, file, line, function);
}

void RateLimitedLogger::flushSummary() noexcept
{
    if (m_unreported == 0) {
        return;
    }
    m_now = std::max(m_now, m_clock());
    // Whole seconds, rounded up, so that "in the last T s" covers the whole time.
    const qint64 seconds = std::max<qint64>((m_now - m_firstUnreported + 999) / 1000, 1);
    try {
        std::string text = "Suppressed ";
        text += std::to_string(m_unreported);
        text += m_unreported == 1 ? " log record" : " log records";
        text += " of this connection in the last ";
        text += std::to_string(seconds);
        text += " s";
        m_target.log(HBX::LogLevel::Warning, text, __FILE__, __LINE__, Q_FUNC_INFO);
    } catch (...) {
        return; // out of memory: the count stays for the next summary
    }
    m_unreported = 0;
}

std::uint64_t RateLimitedLogger::suppressedTotal() noexcept
{
    return g_suppressedTotal.load(std::memory_order_relaxed);
}

} // namespace KemWebSocket
