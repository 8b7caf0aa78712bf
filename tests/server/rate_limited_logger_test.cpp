/*
 * Tests a logger wrapper that lets a burst of records through to a target logger, refills its
 * allowance over time, and reports what it held back in summary records. Most tests send warnings
 * through the wrapper into a mock target that stores what arrives, and move a hand-driven clock
 * between them. Two counts are then compared: how often a message was formatted, and how many
 * records got through. Summaries land in the same list as ordinary records, so tests that mix them
 * tell them apart by their opening word. The tests near the end cover a budget shared by several
 * wrappers, and use real threads to check that budget and the process-wide total.
 */
#include <KemWebSocketServer/rate_limited_logger.h>

#include <KemWebSocket/logger.h>

#include "../support/mock_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using HBX::LogLevel;
using KemWebSocket::LogRateLimit;
using KemWebSocket::RateLimitedLogger;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::ReturnRef;
using TestSupport::MockLogger;

// An item that counts how often a record converts it.
struct CountedItem
{
    // Points at the counter to raise, which must outlive the log statement. Going through a
    // pointer lets a const item still count.
    int* conversions;
};

std::ostream& operator<<(std::ostream& stream, const CountedItem& item)
{
    ++*item.conversions;
    return stream << "{}";
}

// Holds text and file as owned strings, so a record stays valid after the log call that delivered
// its pointers has returned.
struct Record
{
    LogLevel level;
    std::string text;
    std::string file;
    int line;
};

// The search may match only at position 0, so this is a prefix test. An ordinary test message must
// therefore not start with this word.
bool isSummary(const Record& record)
{
    return record.text.rfind("Suppressed ", 0) == 0;
}

// A target that keeps what reaches it, with warnings on, and a clock the test moves.
class RateLimitedLoggerTest : public ::testing::Test
{
protected:
    RateLimitedLoggerTest()
    {
        // The lambda reads the flag at each call, so a test can switch the target's warnings off
        // and on while a logger is already using it.
        ON_CALL(target, isWarningEnabled()).WillByDefault([this] { return targetWarnings; });
        ON_CALL(target, log(_, _, _, _, _))
            .WillByDefault([this](LogLevel level, const std::string& text, const char* file,
                                  int line, const char*) {
                records.push_back({level, text, file, line});
            });
    }

    // The returned function reads the fixture's time when called, not when created, so a later
    // change of now is seen by loggers that already hold it. It captures this, so a logger must
    // not outlive the fixture.
    RateLimitedLogger::Clock clock()
    {
        return [this] { return now; };
    }

    // One warning statement through \a logger, as a message factory writes it.
    void warn(HBX::IHBXLogger& logger)
    {
        KEMWEBSOCKET_LOG_WARNING(logger, "Rejected message:", CountedItem{&conversions});
    }

    // Returns copies of the ordinary records in arrival order, leaving out the summaries, which
    // the tests do not count against the burst.
    std::vector<Record> passed() const
    {
        std::vector<Record> out;
        for (const Record& record : records) {
            if (!isSummary(record)) {
                out.push_back(record);
            }
        }
        return out;
    }

    NiceMock<MockLogger> target;
    bool targetWarnings = true;
    std::vector<Record> records;
    // Starts well above zero, so that tests can turn the clock back by several seconds and still
    // have a positive time.
    qint64 now = 1'000'000;
    int conversions = 0;
};

// The clock stands still throughout, so nothing refills and only the burst counts. With the
// default limit, 120 statements give 20 conversions and 100 suppressed records.
TEST_F(RateLimitedLoggerTest, TheBurstPassesThenNothingIsFormatted)
{
    const struct
    {
        const char* name;
        LogRateLimit limit;
        int statements;
        int expectedPassed;
    } cases[] = {
        {"the default burst of 20", {}, 120, 20},
        {"a burst of 1", {1, 2.0}, 50, 1},
        {"a burst of 5 with no refill", {5, 0.0}, 5, 5},
        {"a burst below 1 still lets one record pass", {0, 2.0}, 10, 1},
        {"a negative burst still lets one record pass", {-3, 2.0}, 10, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        conversions = 0;
        RateLimitedLogger logger(target, c.limit, clock());
        for (int i = 0; i < c.statements; ++i) {
            warn(logger);
        }
        EXPECT_EQ(conversions, c.expectedPassed);
        EXPECT_EQ(records.size(), static_cast<std::size_t>(c.expectedPassed));
        EXPECT_EQ(logger.suppressed(), static_cast<std::uint64_t>(c.statements - c.expectedPassed));
        // Holds in the case of 5 statements with a burst of 5 too: nothing was suppressed there,
        // but the last token is gone.
        EXPECT_EQ(logger.isWarningEnabled(), false);
        // Reports the suppressed records now, so that the destructor at the end of the iteration
        // finds none left to write after the list is cleared.
        logger.flushSummary();
        records.clear();
    }
}

// At 2 tokens a second one token takes 500 ms, so 499 ms yield none. At 0.5 a second, 3999 ms make
// 1.9995 tokens and only the whole one counts. An hour at 2 a second would be 7200 tokens, but the
// bucket stops at 20.
TEST_F(RateLimitedLoggerTest, TokensGrowBackWithTimeUpToTheBurst)
{
    const struct
    {
        const char* name;
        LogRateLimit limit;
        std::vector<qint64> steps; // milliseconds the clock moves, one after the other
        int expectedPassed;        // of 100 statements after the last step
    } cases[] = {
        {"not yet one token", {20, 2.0}, {499}, 0},
        {"one token after half a second", {20, 2.0}, {500}, 1},
        {"two tokens after a second", {20, 2.0}, {1000}, 2},
        {"fractions add up over small steps",
         {20, 2.0},
         {50, 50, 50, 50, 50, 50, 50, 50, 50, 50},
         1},
        {"never more than the burst", {20, 2.0}, {3'600'000}, 20},
        {"a fractional rate", {10, 0.5}, {3999}, 1},
        {"no refill at rate 0", {3, 0.0}, {3'600'000}, 0},
        {"no refill at a negative rate", {3, -1.0}, {3'600'000}, 0},
        {"no refill at rate NaN", {3, std::nan("")}, {3'600'000}, 0},
        {"an infinite rate refills to the burst",
         {3, std::numeric_limits<double>::infinity()},
         {1},
         3},
        {"a clock that goes back stands still", {20, 2.0}, {-5000, 4000}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RateLimitedLogger logger(target, c.limit, clock());
        // Spends exactly the burst at a standing clock, so the bucket is empty without any record
        // being suppressed. This relies on every burst in the table being positive.
        for (int i = 0; i < c.limit.burst; ++i) {
            warn(logger);
        }
        ASSERT_FALSE(logger.isWarningEnabled()) << "the bucket is empty";
        for (const qint64 step : c.steps) {
            now += step;
            // Asking does not spend a token: in the 1000 ms case both tokens are still there for
            // the statements that follow.
            logger.isWarningEnabled(); // reads the clock
        }
        // Drops the conversions made while emptying the bucket, so that only records paid for by
        // regrown tokens are counted.
        conversions = 0;
        for (int i = 0; i < 100; ++i) {
            warn(logger);
        }
        EXPECT_EQ(conversions, c.expectedPassed);
        logger.flushSummary();
    }
}

// The two burst tokens go first, then one second grows two more. One is spent at the later time
// and one after the clock went back, which makes four conversions. If the refill mark followed the
// clock backwards, the return by 5000 ms would fill the bucket again and the fifth warning would
// pass.
TEST_F(RateLimitedLoggerTest, TimeTheClockWentBackIsNotGrantedTwice)
{
    RateLimitedLogger logger(target, {2, 2.0}, clock());
    warn(logger);
    warn(logger);
    now += 1000; // two tokens
    warn(logger);
    now -= 5000; // a token taken while the clock reads earlier
    warn(logger);
    now += 5000; // back where it was: no time has passed since the last token
    warn(logger);
    EXPECT_EQ(conversions, 4);
    EXPECT_EQ(logger.suppressed(), 1u);
}

TEST_F(RateLimitedLoggerTest, TheSummaryComesBeforeTheNextRecordThatPasses)
{
    RateLimitedLogger logger(target, {2, 0.1}, clock()); // a token each 10 s
    warn(logger);
    warn(logger);
    // Each turn drops two records, one through the warning statement and one through a direct call
    // to log, so 500 turns suppress 1000 records.
    for (int i = 0; i < 500; ++i) { // 5 s of suppression
        warn(logger);
        now += 10;
        logger.log(LogLevel::Error, "dropped", "f.cpp", 1, "g");
    }
    ASSERT_EQ(records.size(), 2u);
    now += 5000;
    // The 5 s of the loop and these 5 s grow exactly one token, yet two records arrive: the token
    // pays for this one, and the summary comes on top.
    logger.log(LogLevel::Info, "after the flood", "after.cpp", 77, "void after()");

    ASSERT_EQ(records.size(), 4u);
    // The summary is a warning whatever the level of the record that triggers it, here Info.
    EXPECT_EQ(records[2].level, LogLevel::Warning);
    // The first suppressed record came at once; the time since then is rounded up.
    EXPECT_EQ(records[2].text, "Suppressed 1000 log records of this connection in the last 10 s");
    EXPECT_EQ(records[3].level, LogLevel::Info);
    EXPECT_EQ(records[3].text, "after the flood");
    EXPECT_EQ(records[3].file, "after.cpp");
    EXPECT_EQ(records[3].line, 77);
    // This is a running total; writing a summary does not reset it.
    EXPECT_EQ(logger.suppressed(), 1000u);

    // Reported once only: the next record that passes comes alone.
    now += 10'000;
    warn(logger);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_FALSE(isSummary(records[4]));
}

// The reported time is rounded up to whole seconds and is at least one: 0 ms gives 1 s, 10'000 ms
// gives 10 s and 10'001 ms gives 11 s. A single record takes the singular form.
TEST_F(RateLimitedLoggerTest, FlushSummaryWritesWhatIsUnreported)
{
    const struct
    {
        const char* name;
        int suppressed;
        qint64 flushAfter; // milliseconds after the first suppressed record
        std::string expected;
    } cases[] = {
        {"one record, at once", 1, 0, "Suppressed 1 log record of this connection in the last 1 s"},
        {"records for exactly ten seconds", 3, 10'000,
         "Suppressed 3 log records of this connection in the last 10 s"},
        {"a part of a second counts as a whole one", 19980, 10'001,
         "Suppressed 19980 log records of this connection in the last 11 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RateLimitedLogger logger(target, {1, 0.0}, clock());
        // Uses up the only token, which never grows back at rate 0, so each later warning is
        // suppressed.
        warn(logger);
        records.clear();
        for (int i = 0; i < c.suppressed; ++i) {
            warn(logger);
        }
        now += c.flushAfter;
        logger.flushSummary();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, LogLevel::Warning);
        EXPECT_EQ(records[0].text, c.expected);
        logger.flushSummary();
        EXPECT_EQ(records.size(), 1u) << "nothing left to report";
        records.clear();
    }
}

TEST_F(RateLimitedLoggerTest, TheDestructorWritesTheSummary)
{
    {
        // The inner block ends the logger's life while the target and the list still exist, so the
        // summary written on destruction can be checked.
        RateLimitedLogger logger(target, {1, 2.0}, clock());
        warn(logger);
        warn(logger);
        warn(logger);
        ASSERT_EQ(records.size(), 1u);
    }
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].text, "Suppressed 2 log records of this connection in the last 1 s");

    records.clear();
    {
        RateLimitedLogger quiet(target, {}, clock());
        warn(quiet);
    }
    EXPECT_EQ(records.size(), 1u) << "no summary when nothing was suppressed";
}

// Tokens go by order of arrival, not by severity: Trace, Debug and Info take the three, and
// Warning, Error and even Fatal are dropped.
TEST_F(RateLimitedLoggerTest, LogOfAnyLevelIsDroppedWhileTheBucketIsEmpty)
{
    RateLimitedLogger logger(target, {3, 0.0}, clock());
    const LogLevel levels[] = {LogLevel::Trace,   LogLevel::Debug, LogLevel::Info,
                               LogLevel::Warning, LogLevel::Error, LogLevel::Fatal};
    for (const LogLevel level : levels) {
        logger.log(level, "r", "f", 1, "g");
    }
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, LogLevel::Trace);
    EXPECT_EQ(records[2].level, LogLevel::Info);
    EXPECT_EQ(logger.suppressed(), 3u);
}

TEST_F(RateLimitedLoggerTest, TargetWarningsOffAnswerFalseAndCountNothing)
{
    RateLimitedLogger logger(target, {3, 0.0}, clock());
    // The total is shared by all loggers in the process and other tests raise it too, so only its
    // growth can be checked.
    const std::uint64_t totalBefore = RateLimitedLogger::suppressedTotal();
    targetWarnings = false;
    for (int i = 0; i < 10; ++i) {
        warn(logger);
    }
    EXPECT_EQ(conversions, 0);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(logger.suppressed(), 0u);
    EXPECT_EQ(RateLimitedLogger::suppressedTotal(), totalBefore);

    // No token was spent while the target was off.
    targetWarnings = true;
    for (int i = 0; i < 10; ++i) {
        warn(logger);
    }
    EXPECT_EQ(conversions, 3);
    EXPECT_EQ(logger.suppressed(), 7u);
}

// Twenty thousand warnings at one per millisecond run against the default limit, with a flush
// every 10 s of test time. Every statement must end up either passed or suppressed, and the
// summaries together must add up to the suppressed count.
TEST_F(RateLimitedLoggerTest, AFloodLeavesTheBurstTheRateAndFewSummaries)
{
    const std::uint64_t totalBefore = RateLimitedLogger::suppressedTotal();
    constexpr int flood = 20'000;
    constexpr qint64 floodMs = 20'000; // one rejected message each millisecond
    std::uint64_t reported = 0;
    {
        RateLimitedLogger logger(target, {}, clock());
        qint64 lastTimer = now;
        for (int i = 0; i < flood; ++i) {
            warn(logger);
            // This is an integer division and gives 1 ms here. With more statements than
            // milliseconds it would give 0 and the clock would stand still.
            now += floodMs / flood;
            if (now - lastTimer >= 10'000) { // the host's timer
                logger.flushSummary();
                lastTimer = now;
            }
        }
        EXPECT_EQ(logger.suppressed() + passed().size(), static_cast<std::uint64_t>(flood));
        EXPECT_EQ(RateLimitedLogger::suppressedTotal() - totalBefore, logger.suppressed());
        // Copied out because the logger is gone once the block ends, and only then has its
        // destructor had the chance to write a last summary.
        reported = logger.suppressed();
    }
    // The burst, then 2 a second for 20 s; at most one summary before each of those, and the
    // timer's and the destructor's.
    const std::size_t maxPassed = 20 + 2 * 20;
    EXPECT_LE(passed().size(), maxPassed);
    // The last token becomes whole at 20 s, but the last warning is sent at 19,999 ms, so one
    // fewer than the maximum may pass.
    EXPECT_GE(passed().size(), maxPassed - 1);
    EXPECT_LE(records.size() - passed().size(), 2 * 20 + 3);
    EXPECT_EQ(conversions, static_cast<int>(passed().size()));

    // The summaries account for every suppressed record.
    std::uint64_t summed = 0;
    for (const Record& record : records) {
        if (isSummary(record)) {
            // The conversion reads the digits after the prefix and stops at the space that follows
            // them.
            summed += std::stoull(record.text.substr(std::string("Suppressed ").size()));
        }
    }
    EXPECT_EQ(summed, reported);
}

TEST_F(RateLimitedLoggerTest, ForwardsChildLoggersAndSpacing)
{
    RateLimitedLogger logger(target, {}, clock());
    NiceMock<MockLogger> child;
    EXPECT_CALL(target, getChildLogger(std::string("Kem.WebSocket.Other")))
        .WillOnce(ReturnRef(child));
    // Comparing addresses shows that the target's own child comes back, not a new wrapper around
    // it.
    EXPECT_EQ(&logger.getChildLogger("Kem.WebSocket.Other"), &child);

    for (const bool disabled : {true, false}) {
        SCOPED_TRACE(disabled);
        // A newer expectation takes precedence over the older one in gmock, so each turn sees its
        // own value.
        EXPECT_CALL(target, isSpacingDisabled()).WillRepeatedly(Return(disabled));
        EXPECT_EQ(logger.isSpacingDisabled(), disabled);
    }
}

// Runs on real time, so the upper bound leaves room for up to four regrown tokens on a slow
// machine.
TEST_F(RateLimitedLoggerTest, TheDefaultClockLetsTheBurstPass)
{
    RateLimitedLogger logger(target);
    for (int i = 0; i < 25; ++i) {
        warn(logger);
    }
    // 25 statements take far less than the 2.5 s that five more tokens need.
    EXPECT_GE(conversions, 20);
    EXPECT_LT(conversions, 25);
}

TEST_F(RateLimitedLoggerTest, ASharedBudgetBoundsManyConnectionsTogether)
{
    // Ten connections of their own burst of 20 share a budget of 5, then 1 a second.
    auto budget = std::make_shared<KemWebSocket::SharedLogBudget>(LogRateLimit{5, 1.0}, clock());
    std::vector<std::unique_ptr<RateLimitedLogger>> connections;
    for (int i = 0; i < 10; ++i) {
        connections.push_back(std::make_unique<RateLimitedLogger>(target, LogRateLimit{}, clock()));
        connections.back()->shareBudget(budget);
    }
    // Three rounds over ten connections make 30 warnings. No connection comes near its own burst
    // of 20, so the 25 refusals come from the shared budget alone.
    for (int round = 0; round < 3; ++round) {
        for (auto& connection : connections) {
            warn(*connection);
        }
    }
    EXPECT_EQ(passed().size(), 5u);
    EXPECT_EQ(conversions, 5) << "a refused record is not formatted";
    std::uint64_t suppressed = 0;
    for (const auto& connection : connections) {
        suppressed += connection->suppressed();
    }
    EXPECT_EQ(suppressed, 25u);

    // A second later the budget has one token again, and the connection's own bucket has not
    // paid for the records the budget refused.
    now += 1000;
    warn(*connections[9]);
    warn(*connections[9]);
    EXPECT_EQ(passed().size(), 6u);
    // The second that passed gave the budget one token and the first of the two warnings took it,
    // so both looking and taking now fail.
    EXPECT_FALSE(budget->hasToken());
    EXPECT_FALSE(budget->take());
}

// Four threads offer 20,000 records for 50 tokens that never refill, so exactly 50 may pass
// however the threads interleave. Each thread has its own target and logger; only the budget and
// the atomic counter are shared.
TEST(SharedLogBudget, GivesOutEachTokenOnceAcrossThreads)
{
    constexpr int threadCount = 4;
    constexpr int perThread = 5000;
    auto budget = std::make_shared<KemWebSocket::SharedLogBudget>(LogRateLimit{50, 0.0});
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&budget, &passed] {
            NiceMock<MockLogger> target;
            ON_CALL(target, isWarningEnabled()).WillByDefault(Return(true));
            // Only the records themselves: each logger's last summary is not the budget's.
            ON_CALL(target, log(_, _, _, _, _))
                .WillByDefault([&passed](LogLevel, const std::string& text, const char*, int,
                                         const char*) { passed += text == "r" ? 1 : 0; });
            // The own burst equals the number of records sent, so this bucket never refuses one.
            // Declared after the target, the logger is destroyed first and can still write its
            // summary there.
            RateLimitedLogger logger(target, {perThread, 0.0});
            logger.shareBudget(budget);
            for (int i = 0; i < perThread; ++i) {
                logger.log(LogLevel::Warning, "r", "f", 1, "g");
            }
        });
    }
    // The threads use the budget and the counter by reference, so they must finish before the
    // result is read and these locals go away.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(passed, 50);
}

// With a clock fixed at 0 each wrapper passes one record and suppresses 4999, so four threads must
// raise the total by exactly 19,996. A lost update between threads would make it smaller.
TEST(RateLimitedLoggerTotal, CountsEveryThreadsWrappers)
{
    constexpr int threadCount = 4;
    constexpr int perThread = 5000;
    const std::uint64_t totalBefore = RateLimitedLogger::suppressedTotal();
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([] {
            NiceMock<MockLogger> target;
            ON_CALL(target, isWarningEnabled()).WillByDefault(Return(true));
            RateLimitedLogger logger(target, {1, 0.0}, [] { return qint64{0}; });
            for (int i = 0; i < perThread; ++i) {
                logger.log(LogLevel::Warning, "r", "f", 1, "g");
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(RateLimitedLogger::suppressedTotal() - totalBefore,
              static_cast<std::uint64_t>(threadCount * (perThread - 1)));
}

} // namespace
