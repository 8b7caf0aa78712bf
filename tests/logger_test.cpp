/*
 * Follows a log statement from getLogger() through LogStreamHelper to the logger's log(), with
 * mocks as loggers. getLogger() asks the installed root, which RootLoggerTest replaces; the helper
 * gathers the streamed items and delivers them as one record when it is destroyed; the warning
 * macro asks the level before any of that. Strict mocks fail on calls that were not expected, so
 * the tests also show what is not done.
 */
#include <KemWebSocket/logger.h>

#include "support/mock_logger.h"
#include "support/test_root_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <string>

namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::ReturnRef;
using ::testing::StrictMock;
using TestSupport::MockLogger;

// The root is installed as a plain pointer. TearDown() runs before the members are destroyed, so
// the pointer is cleared while the mock still lives.
class RootLoggerTest : public ::testing::Test
{
protected:
    void SetUp() override { TestSupport::setRootLogger(&root); }
    void TearDown() override { TestSupport::setRootLogger(nullptr); }
    StrictMock<MockLogger> root;
};

TEST_F(RootLoggerTest, AsksTheRootForThePrefixedName)
{
    const struct
    {
        const char* name;
        std::string expected;
    } cases[] = {
        {"Server", "Kem.WebSocket.Server"},
        {"", "Kem.WebSocket."},
        {"a.b.c with spaces", "Kem.WebSocket.a.b.c with spaces"},
        {"a name long enough to need its own block of memory",
         "Kem.WebSocket.a name long enough to need its own block of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockLogger child;
        // WillOnce allows exactly one lookup per call. The prefix keeps its dot even when the name
        // is empty.
        EXPECT_CALL(root, getChildLogger(c.expected)).WillOnce(ReturnRef(child));
        EXPECT_EQ(&KemWebSocket::getLogger(c.name), &child);
    }
}

TEST_F(RootLoggerTest, ExceptionsOfOtherTypesPassToTheCaller)
{
    // The return type must be spelled out: a body that only throws would be deduced as void.
    EXPECT_CALL(root, getChildLogger(_)).WillOnce([](const std::string&) -> HBX::IHBXLogger& {
        throw 42;
    });
    // An int is no std::exception, so it reaches the caller, while the std::runtime_error of the
    // next test ends in an abort.
    EXPECT_THROW(KemWebSocket::getLogger("x"), int);
}

TEST_F(RootLoggerTest, AFailedLookupWritesItsReasonAndAborts)
{
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // WillRepeatedly, because the lookup happens only in the child: in the parent, WillOnce would
    // fail for a call that never came.
    EXPECT_CALL(root, getChildLogger(_)).WillRepeatedly([](const std::string&) -> HBX::IHBXLogger& {
        throw std::runtime_error("no such logger");
    });
    // The whole of standard error, with no line break after it.
    EXPECT_EXIT(KemWebSocket::getLogger("x"), ::testing::KilledBySignal(SIGABRT),
                "^Error retrieving logger: no such logger$");
}

// An item whose output counts how often it is converted, and can be made to throw.
struct CountedItem
{
    // A pointer, so that the count outlives the item and can grow through the const reference
    // below.
    int* conversions;
    bool throws = false;
};

std::ostream& operator<<(std::ostream& stream, const CountedItem& item)
{
    // Counted before the throw, so a failed conversion counts too.
    ++*item.conversions;
    if (item.throws) {
        throw std::runtime_error("conversion failed");
    }
    return stream << "item";
}

TEST(LogStreamHelper, JoinsItemsWithOneSpaceUnlessSpacingIsOff)
{
    const QString text = QStringLiteral("ü\"x") + QChar(u'\0') + QStringLiteral("end");
    const QByteArray bytes("a\0b", 3);
    const std::string textUtf8 = std::string("\xc3\xbc\"x", 4) + std::string(1, '\0') + "end";
    const struct
    {
        bool spacingOff;
        // With spacing on, a space follows every item, the last one included, so "first: " with
        // its own space gives two. Strings go in without added quotes, and the NUL bytes stay.
        std::string expected;
    } cases[] = {
        {false, "first:  " + textUtf8 + " " + std::string("a\0b", 3) + " 7 '' "},
        {true, "first: " + textUtf8 + std::string("a\0b", 3) + "7''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spacingOff);
        StrictMock<MockLogger> logger;
        EXPECT_CALL(logger, isSpacingDisabled()).WillRepeatedly(Return(c.spacingOff));
        EXPECT_CALL(logger, log(HBX::LogLevel::Warning, c.expected, ::testing::StrEq("file.cpp"),
                                12, ::testing::StrEq("void f()")));
        // The helper is a temporary, so it is destroyed at the end of this statement and the
        // record is written then.
        HBX::LogStreamHelper(logger, HBX::LogLevel::Warning, "file.cpp", 12, "void f()")
            << "first: " << text << bytes << 7 << "''";
    }
}

TEST(LogStreamHelper, DeliversWhatWasBuiltWhenAnItemThrows)
{
    StrictMock<MockLogger> logger;
    int conversions = 0;
    EXPECT_CALL(logger, isSpacingDisabled()).WillRepeatedly(Return(false));
    // The failing item adds nothing and "after" is never reached, but unwinding destroys the
    // helper, which still delivers "before ".
    EXPECT_CALL(logger, log(HBX::LogLevel::Error, "before ", _, _, _));
    const auto statement = [&] {
        HBX::LogStreamHelper(logger, HBX::LogLevel::Error, "f", 1, "g")
            << "before" << CountedItem{&conversions, true} << "after";
    };
    EXPECT_THROW(statement(), std::runtime_error);
    EXPECT_EQ(conversions, 1);
}

TEST(WarningStatement, RecordsWithFileLineAndSignature)
{
    StrictMock<MockLogger> logger;
    int conversions = 0;
    EXPECT_CALL(logger, isWarningEnabled()).WillOnce(Return(true));
    EXPECT_CALL(logger, isSpacingDisabled()).WillRepeatedly(Return(true));
    int line = 0;
    EXPECT_CALL(logger,
                log(static_cast<HBX::LogLevel>(150), "x=item",
                    ::testing::EndsWith("logger_test.cpp"), _,
                    ::testing::HasSubstr("WarningStatement_RecordsWithFileLineAndSignature")))
        .WillOnce(::testing::SaveArg<3>(&line));
    // clang-format off
    const int statementLine = __LINE__; KEMWEBSOCKET_LOG_WARNING(logger, "x=", CountedItem{&conversions});
    // clang-format on
    EXPECT_EQ(line, statementLine);
    EXPECT_EQ(conversions, 1);
}

TEST(WarningStatement, WithWarningsOffNothingIsConvertedOrRecorded)
{
    StrictMock<MockLogger> logger; // any call but the level test fails
    int conversions = 0;
    // Once for each of the two statements below.
    EXPECT_CALL(logger, isWarningEnabled()).Times(2).WillRepeatedly(Return(false));
    KEMWEBSOCKET_LOG_WARNING(logger, CountedItem{&conversions}, QStringLiteral("text"));

    // As the body of an unbraced if, the statement keeps its else.
    bool elseTaken = false;
    // Were the macro a bare if, the else would bind to its level test, and with warnings off
    // elseTaken would become true.
    if (conversions == 0)
        KEMWEBSOCKET_LOG_WARNING(logger, CountedItem{&conversions});
    else
        elseTaken = true;
    EXPECT_EQ(conversions, 0);
    EXPECT_FALSE(elseTaken);
}

} // namespace
