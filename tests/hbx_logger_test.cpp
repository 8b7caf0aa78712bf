/*
 * Tests the logger that hands records to Qt's logging: one name gives one logger, Qt's category
 * rules and message types apply, and the text leaves escaped and cut to a byte limit. Most tests
 * fetch a logger through named(), then log while a QtMessages object collects what reaches Qt; the
 * exact cuts and the read-back are checked on formatRecord() directly. A name leads to the same
 * logger for the whole run, so state set on one would reach later tests that use the name. main()
 * belongs to the tests, as it sets the rules that the muted names rely on.
 */
#include <HBXLogger/HBXLoggerBootstrap.h>
#include <HBXLogger/HBXQtLogger.h>

#include "support/qt_messages.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QtGlobal>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using HBX::HBXQtLogger;
using HBX::IHBXLogger;
using HBX::LogLevel;
using TestSupport::QtMessages;

HBXQtLogger& named(const std::string& name)
{
    // static_cast checks nothing at run time, so this relies on the root handing out HBXQtLogger
    // objects; any other type here would be undefined behaviour.
    return static_cast<HBXQtLogger&>(
        HBX::HBXLoggerBootstrap::getHBXRootLogger().getChildLogger(name));
}

TEST(HBXQtLogger, TheSameNameGivesTheSameLoggerOnEveryThread)
{
    // The empty name stands for the root logger itself, as checked below.
    const std::vector<std::string> names = {"t.alpha", "t.beta", "t.gamma.delta", ""};
    constexpr int threadCount = 8;
    // Sized before the threads start: each thread appends only to its own inner vector, so no lock
    // is needed, whereas growing the outer one meanwhile would be a race.
    std::vector<std::vector<const IHBXLogger*>> seen(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // t is captured by value, as the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                for (const std::string& name : names) {
                    seen[static_cast<std::size_t>(t)].push_back(
                        &HBX::HBXLoggerBootstrap::getHBXRootLogger().getChildLogger(name));
                }
            }
        });
    }
    // Joining comes before the first read of seen, which the threads fill without a lock.
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<const IHBXLogger*> distinct;
    for (const auto& perThread : seen) {
        for (std::size_t i = 0; i < perThread.size(); ++i) {
            // All threads ask in the same order, so index i means the same name in each, and
            // thread 0 can serve as the reference.
            EXPECT_EQ(perThread[i], seen[0][i]);
            distinct.insert(perThread[i]);
        }
    }
    // Four names must give four addresses over all 6400 lookups (8 threads, 200 rounds, 4 names):
    // more would mean a second logger for some name, fewer that two names share one.
    EXPECT_EQ(distinct.size(), names.size());
    EXPECT_EQ(&named(""), &HBX::HBXLoggerBootstrap::getHBXRootLogger());
    EXPECT_EQ(named("t.beta").name(), "t.beta");
    EXPECT_STREQ(named("t.beta").category().categoryName(), "t.beta");
    EXPECT_STREQ(named("").category().categoryName(), "default");
}

TEST(HBXQtLogger, LoggingRulesFromTheEnvironmentSwitchWarnings)
{
    // main() sets QT_LOGGING_RULES before Qt's logging starts.
    EXPECT_FALSE(named("hbxtest.muted").isWarningEnabled());
    // The rule for hbxtest.muted matches that category alone; its child is muted by the second
    // rule, the one with the wildcard.
    EXPECT_FALSE(named("hbxtest.muted.child").isWarningEnabled());
    EXPECT_TRUE(named("hbxtest.loud").isWarningEnabled());

    QtMessages qt;
    // The record goes straight to log() without asking isWarningEnabled(), so a muted category
    // must drop it even when the caller skips the level test.
    named("hbxtest.muted").log(LogLevel::Warning, "dropped", "f.cpp", 1, "void f()");
    named("hbxtest.loud").log(LogLevel::Warning, "kept", "f.cpp", 1, "void f()");
    ASSERT_EQ(qt.messages.size(), 1u);
    EXPECT_EQ(qt.messages[0].text, QStringLiteral("kept"));
}

TEST(HBXQtLogger, PassesTheRecordWithItsContext)
{
    QtMessages qt;
    named("hbxtest.context")
        .log(LogLevel::Warning, "grüße", "/src/file.cpp", 42, "int ns::f(const QString&) const");
    ASSERT_EQ(qt.messages.size(), 1u);
    const TestSupport::QtMessage& m = qt.messages[0];
    EXPECT_EQ(m.type, QtWarningMsg);
    EXPECT_EQ(m.text, QStringLiteral("grüße"));
    EXPECT_EQ(m.file, "/src/file.cpp");
    EXPECT_EQ(m.line, 42);
    EXPECT_EQ(m.function, "int ns::f(const QString&) const");
    EXPECT_EQ(m.category, "hbxtest.context");
}

TEST(HBXQtLogger, MapsLevelsToQtMessageTypes)
{
    // Fatal becomes QtCriticalMsg because Qt ends the process after a QtFatalMsg. Trace shares
    // QtDebugMsg with Debug, as Qt has no lower type.
    const struct
    {
        LogLevel level;
        QtMsgType type;
    } cases[] = {
        {LogLevel::Trace, QtDebugMsg},    {LogLevel::Debug, QtDebugMsg},
        {LogLevel::Info, QtInfoMsg},      {LogLevel::Warning, QtWarningMsg},
        {LogLevel::Error, QtCriticalMsg}, {LogLevel::Fatal, QtCriticalMsg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        // A fresh collector for each case, so that the count of 1 covers this level alone.
        QtMessages qt;
        named("hbxtest.levels").log(c.level, "r", "f", 1, "g");
        ASSERT_EQ(qt.messages.size(), 1u);
        EXPECT_EQ(qt.messages[0].type, c.type);
    }
}

TEST(HBXQtLogger, SpacingIsOnUntilTurnedOff)
{
    HBXQtLogger& logger = named("hbxtest.spacing");
    EXPECT_FALSE(logger.isSpacingDisabled());
    logger.setSpacingDisabled(true);
    EXPECT_TRUE(logger.isSpacingDisabled());
    EXPECT_FALSE(named("hbxtest.other").isSpacingDisabled());
    // Put back because the logger stays registered under its name after the test.
    logger.setSpacingDisabled(false);
}

TEST(HBXQtLogger, ControlCharactersLeaveEscapedOnOneLine)
{
    // Literals are split after a hex escape when the next letter is itself a hex digit: "\x85b"
    // would be read as one escape.
    const struct
    {
        const char* name;
        // A std::string can hold NUL, but only when built with a length: "x\0y\x01\x7fz" is given
        // as 6 bytes.
        std::string record;
        QString expected;
    } cases[] = {
        {"line breaks and escape", "a\nb\rc\x1b[31mred\tend",
         QStringLiteral("a\\nb\\rc\\x1b[31mred\\tend")},
        {"other C0 characters, NUL and DEL", std::string("x\0y\x01\x7fz", 6),
         QStringLiteral("x\\x00y\\x01\\x7fz")},
        {"C1 controls",
         "a\xc2\x85"
         "b\xc2\x9b"
         "c",
         QStringLiteral("a\\u0085b\\u009bc")},
        {"line and paragraph separators",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9"
         "c\xe2\x80\xa7",
         QStringLiteral("a\\u2028b\\u2029c") + QChar(0x2027)},
        {"printable text is unchanged", "{\"uuid\":\"ü\"} €😀 ~",
         QStringLiteral("{\"uuid\":\"ü\"} €😀 ~")},
        {"a backslash is doubled, so typed escapes stay text", "\\x1b[31m \\n \\u202e \\",
         QStringLiteral("\\\\x1b[31m \\\\n \\\\u202e \\\\")},
        {"a backslash before a real control character", "\\\n", QStringLiteral("\\\\\\n")},
        {"bidirectional embeddings, overrides and their end",
         "a\xe2\x80\xaa"
         "b\xe2\x80\xab"
         "c\xe2\x80\xac"
         "d\xe2\x80\xad"
         "e\xe2\x80\xae"
         "f",
         QStringLiteral("a\\u202ab\\u202bc\\u202cd\\u202de\\u202ef")},
        {"bidirectional isolates and their end",
         "a\xe2\x81\xa6"
         "b\xe2\x81\xa7"
         "c\xe2\x81\xa8"
         "d\xe2\x81\xa9"
         "e",
         QStringLiteral("a\\u2066b\\u2067c\\u2068d\\u2069e")},
        {"the neighbours of the bidirectional controls pass",
         "a\xe2\x80\xaf"
         "b\xe2\x81\xa5"
         "c\xe2\x81\xaa"
         "d\xe2\x80\x8f"
         "e",
         QStringLiteral("a") + QChar(0x202f) + QStringLiteral("b") + QChar(0x2065) +
             QStringLiteral("c") + QChar(0x206a) + QStringLiteral("d") + QChar(0x200f) +
             QStringLiteral("e")},
        {"a source line that a right-to-left override would reorder",
         "if (isAdmin) { \xe2\x80\xae } \xe2\x81\xa6// guard\xe2\x81\xa9",
         QStringLiteral("if (isAdmin) { \\u202e } \\u2066// guard\\u2069")},
        {"bytes that are not UTF-8 are shown as hex", "a\xff\xc3(b\xed\xa0\x80",
         QStringLiteral("a\\xff\\xc3(b\\xed\\xa0\\x80")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QtMessages qt;
        named("hbxtest.escape").log(LogLevel::Warning, c.record, "f", 1, "g");
        ASSERT_EQ(qt.messages.size(), 1u);
        EXPECT_EQ(qt.messages[0].text, c.expected);
        // A line break left raw would let one record look like two.
        EXPECT_FALSE(qt.messages[0].text.contains(QLatin1Char('\n')));
    }
}

TEST(HBXQtLogger, CutsALongRecordWithAMarker)
{
    QtMessages qt;
    HBXQtLogger& logger = named("hbxtest.long");
    EXPECT_EQ(logger.maxRecordBytes(), 4096u);
    logger.log(LogLevel::Warning, std::string(10000, 'x'), "f", 1, "g");
    // Exactly at the limit, so it must pass whole and without a marker.
    logger.log(LogLevel::Warning, std::string(4096, 'y'), "f", 1, "g");
    ASSERT_EQ(qt.messages.size(), 2u);
    // 10000 - 4096 = 5904. The marker comes on top of the limit, so the message is longer than
    // 4096 bytes.
    EXPECT_EQ(qt.messages[0].text,
              QString(4096, QLatin1Char('x')) + QStringLiteral(" [5904 bytes left out]"));
    EXPECT_EQ(qt.messages[1].text, QString(4096, QLatin1Char('y')));

    // The cut never splits a character or an escape.
    EXPECT_EQ(HBXQtLogger::formatRecord("aa\xc3\xbc"
                                        "b",
                                        3),
              QStringLiteral("aa [3 bytes left out]"));
    // The limit counts bytes of output, the marker bytes of input. The escaped line break needs
    // two bytes after "a", 3 in all and over the limit of 2, so only "a" stays, and the line break
    // and "b" are the 2 left out.
    EXPECT_EQ(HBXQtLogger::formatRecord("a\nb", 2), QStringLiteral("a [2 bytes left out]"));
    EXPECT_EQ(HBXQtLogger::formatRecord("abc", 0), QStringLiteral(" [3 bytes left out]"));
}

TEST(HBXQtLogger, TheCutNeverSplitsTheNewerEscapes)
{
    const struct
    {
        const char* name;
        std::string record;
        // A bidirectional control takes 3 bytes in the record but 6 as an escape. After "a" it
        // needs a limit of 7; at 6 it is dropped whole, and its 3 bytes and the "b" make 4 left
        // out.
        std::size_t maxBytes;
        QString expected;
    } cases[] = {
        {"a doubled backslash that does not fit", "a\\b", 2,
         QStringLiteral("a [2 bytes left out]")},
        {"a doubled backslash that just fits", "a\\b", 3,
         QStringLiteral("a\\\\ [1 bytes left out]")},
        {"a bidirectional escape that does not fit",
         "a\xe2\x80\xae"
         "b",
         6, QStringLiteral("a [4 bytes left out]")},
        {"a bidirectional escape that just fits",
         "a\xe2\x80\xae"
         "b",
         7, QStringLiteral("a\\u202e [1 bytes left out]")},
        {"an isolate escape one byte short",
         "\xe2\x81\xa6"
         "xyz",
         5, QStringLiteral(" [6 bytes left out]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HBXQtLogger::formatRecord(c.record, c.maxBytes), c.expected);
    }
}

// Reads the escapes of formatRecord() back into the bytes they stand for, or fails the test.
std::string unescape(const QString& formatted)
{
    // Works on UTF-8 bytes, so characters that were not escaped are copied through byte by byte.
    const QByteArray utf8 = formatted.toUtf8();
    std::string out;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        if (utf8[i] != '\\') {
            out += utf8[i];
            continue;
        }
        // A backslash at the very end gets the kind NUL, which matches no escape and ends in the
        // failure below.
        const char kind = i + 1 < utf8.size() ? utf8[i + 1] : '\0';
        const qsizetype digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 0;
        if (kind == 'n' || kind == 'r' || kind == 't' || kind == '\\') {
            out += kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : '\\';
            ++i;
        } else if (digits != 0 && i + 1 + digits < utf8.size()) {
            bool ok = false;
            const uint value = utf8.mid(i + 2, digits).toUInt(&ok, 16);
            // Not an ASSERT, which needs a function returning void; the test fails but the reading
            // goes on.
            EXPECT_TRUE(ok) << "bad escape digits at " << i;
            if (kind == 'x') {
                out += static_cast<char>(value);
            } else {
                out += QString(QChar(static_cast<char16_t>(value))).toUtf8().toStdString();
            }
            // Leaves i on the last digit, and the loop steps past it: for \x1b at 0, i becomes 3
            // and then 4.
            i += 1 + digits;
        } else {
            ADD_FAILURE() << "a backslash that starts no escape at " << i;
        }
    }
    return out;
}

// The characters that must never leave raw.
bool isRawControl(char32_t c)
{
    // The third range joins the line and paragraph separators to the bidirectional embeddings and
    // overrides; the last one holds the isolates.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x2028 && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

std::string utf8Of(char32_t codePoint)
{
    return QString::fromUcs4(&codePoint, 1).toUtf8().toStdString();
}

TEST(HBXQtLogger, EveryRecordReadsBackUnambiguously)
{
    // The third record holds stray continuation bytes, bytes that never occur in UTF-8, an encoded
    // surrogate (ED A0 80) and a value above U+10FFFF (F4 90 80 80).
    std::vector<std::pair<std::string, std::string>> records = {
        {"typed escapes", "\\x1b \\u202e \\n \\\\ \\"},
        {"typed and real escapes mixed", "\\\x1b\\\\\n\xe2\x80\xae\\u202e"},
        {"bytes that are not UTF-8", "\x80\xbf\xc0\xc1\xf5\xff\xed\xa0\x80\xf4\x90\x80\x80"},
    };
    // Every code point, in blocks of 512, surrogates left out as they have no UTF-8 form.
    for (char32_t first = 0; first <= 0x10ffff; first += 512) {
        std::string block;
        for (char32_t c = first; c < first + 512 && c <= 0x10ffff; ++c) {
            if (c < 0xd800 || c > 0xdfff) {
                block += c == 0 ? std::string(1, '\0') : utf8Of(c);
            }
        }
        records.emplace_back("code points from " + std::to_string(first), block);
    }
    for (const auto& [name, record] : records) {
        SCOPED_TRACE(name);
        // An escape grows a byte at most fourfold, as 0x01 becomes \x01, so a limit of eight times
        // the size never cuts. A marker would be read back as part of the record.
        const QString formatted = HBXQtLogger::formatRecord(record, record.size() * 8);
        EXPECT_EQ(unescape(formatted), record);
        // Counted in whole code points, since isRawControl() takes a char32_t and not UTF-16
        // units.
        const std::u32string ucs4 = formatted.toStdU32String();
        EXPECT_EQ(std::count_if(ucs4.begin(), ucs4.end(), isRawControl), 0);
    }
}

void throwingHandler(QtMsgType, const QMessageLogContext&, const QString&)
{
    throw std::runtime_error("the message handler failed");
}

TEST(HBXQtLogger, LogNeverThrowsEvenWhenTheMessageHandlerDoes)
{
    const QtMessageHandler previous = qInstallMessageHandler(throwingHandler);
    ::testing::internal::CaptureStderr();
    // A non-fatal check, so the previous handler is put back even if log() does throw.
    EXPECT_NO_THROW(named("hbxtest.throwing").log(LogLevel::Warning, "r", "f", 1, "g"));
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    qInstallMessageHandler(previous);
    // With the handler failing, standard error is the only place left to report the lost record.
    EXPECT_EQ(stderrText, "HBXLogger: a log record was dropped\n");
}

} // namespace

// Qt reads QT_LOGGING_RULES once, when its logging is first set up, so a value set inside a test
// could come too late.
int main(int argc, char** argv)
{
    // Before any category exists, as a user would set it in the shell.
    qputenv("QT_LOGGING_RULES", "hbxtest.muted.warning=false;hbxtest.muted.*.warning=false");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
