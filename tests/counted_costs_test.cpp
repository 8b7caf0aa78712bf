// The message layer's costs that can be counted rather than timed: getLogger builds its name in
// one allocation, a disabled warning asks the level once and converts nothing, and a rejection
// with warnings off allocates only its InvalidMessage. Also that each floor of the benchmarks
// answers as its road does, so that the two do the same work. Allocations are counted by
// replacing malloc for the whole program (benchmarks/allocation_counter.h); counting is global,
// so every count is taken on the test's own thread.

#include "support/under_valgrind.h"

#include "allocation_counter.h"
#include "bench_cases.h"
#include "counting_logger.h"

#include <KemWebSocket/client_message.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace KemBench {

void PrintTo(const Allocations& a, std::ostream* out)
{
    *out << a.calls << " allocations, " << a.bytes << " bytes";
}

} // namespace KemBench

namespace {

using namespace KemBench;
using KemWebSocket::AbstractClientMessage;
using KemWebSocket::InvalidMessage;

std::string describe(const CountingLogger& logger)
{
    return "level tests " + std::to_string(logger.warningQueries) + ", spacing queries " +
           std::to_string(logger.spacingQueries) + ", records " + std::to_string(logger.records);
}

// One level test and nothing else: no spacing query, no record.
bool askedTheLevelOnly(const CountingLogger& logger)
{
    return logger.warningQueries == 1 && logger.spacingQueries == 0 && logger.records == 0;
}

// valgrind puts its own malloc in place of the counting one (it preloads it into the program),
// so under valgrind nothing is counted and every count would be 0: those tests are skipped.
class Counted : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (KemWebSocketTest::underValgrind()) {
            GTEST_SKIP() << "valgrind replaces malloc: nothing can be counted";
        }
    }
};

class AllocationCounter : public Counted
{};
class GetLoggerCost : public Counted
{};
class RejectionCost : public Counted
{};

// Every count below proves nothing unless the counter sees what the library and Qt allocate.
TEST_F(AllocationCounter, SeesTheLibraryAndQt)
{
    const QString text = validMessage(100);
    const Allocations counted = countAllocations([&] {
        CountingLogger logger(false);
        Road road(logger);
        road.handle(text);
    });
    EXPECT_GT(counted.calls, 0u);
    EXPECT_GT(counted.frees, 0u);
}

struct LoggerNameRow
{
    const char* description;
    std::string name;
    std::size_t fewest;
    std::size_t most;
};

TEST_F(GetLoggerCost, AKnownNameAllocatesOnlyItsFullName)
{
    const LoggerNameRow rows[] = {
        {"a one-letter name", "x", 1, 1},
        {"MessageFactory", "MessageFactory", 1, 1},
        {"a name of 100 characters", std::string(100, 'n'), 1, 1},
        // "Kem.WebSocket." alone fits the short-string buffer of std::string, and that is fine.
        {"the empty name", "", 0, 1},
    };
    for (const LoggerNameRow& row : rows) {
        SCOPED_TRACE(row.description);
        roadGetLogger(row.name.c_str()); // registers the name
        const Allocations counted = countAllocations([&] { roadGetLogger(row.name.c_str()); });
        EXPECT_GE(counted.calls, row.fewest);
        EXPECT_LE(counted.calls, row.most);
    }
}

// A warning statement streaming a long text that is not ASCII.
class WarningStatementCost : public Counted
{
protected:
    WarningStatementCost()
        : text(validMessage(64 * 1024) + QStringLiteral("größe ✓"))
    {}

    const QString text;
};

TEST_F(WarningStatementCost, DisabledMakesOneLevelTestAndConvertsNothing)
{
    CountingLogger off(false);
    const Allocations counted = countAllocations([&] { roadWarningStatement(off, text); });
    EXPECT_TRUE(askedTheLevelOnly(off)) << describe(off);
    EXPECT_EQ(counted.calls, 0u) << "the UTF-8 conversion of the text happened anyway";
}

// Shows that the counter does see the conversion the disabled statement leaves out.
TEST_F(WarningStatementCost, EnabledConvertsTheText)
{
    CountingLogger on(true);
    const Allocations counted = countAllocations([&] { roadWarningStatement(on, text); });
    EXPECT_EQ(on.records, 1u);
    EXPECT_GE(counted.bytes, utf8Length(text));
}

struct RejectionRow
{
    const char* name;
    QString text;
    QString replyUuid;
    QString reason;
    // The check that rejects the message, on a factory that has parsed it.
    AbstractClientMessage* (*reject)(EchoFactory& factory, TextReplyHandler& handler,
                                     const QString& text, AbstractClientMessage* made);
    bool makesEcho; // the factory builds an echo message that the check then replaces
};

AbstractClientMessage* byAttributes(EchoFactory& factory, TextReplyHandler& handler,
                                    const QString& text, AbstractClientMessage*)
{
    return factory.checkAttributes(&handler, text);
}

AbstractClientMessage* byResult(EchoFactory& factory, TextReplyHandler& handler,
                                const QString& text, AbstractClientMessage* made)
{
    return factory.checkResult(&handler, text, made);
}

std::vector<RejectionRow> rejectionRows()
{
    return {
        {"no uuid", messageWithoutUuid(), QString(), QStringLiteral("Got message without uuid"),
         byAttributes, false},
        {"no type", messageWithoutType(), clientUuid(), QStringLiteral("Message has no type"),
         byAttributes, false},
        {"unknown type", messageOfUnknownType(), clientUuid(), QStringLiteral("Invalid type"),
         byResult, false},
        {"invalid data", messageWithInvalidData(), clientUuid(),
         QStringLiteral("Has invalid data part"), byResult, true},
    };
}

// Runs the rejecting check of a row on a freshly parsed factory and counts its allocations;
// the check must give an InvalidMessage.
Allocations countRejection(const RejectionRow& row, CountingLogger& logger)
{
    EchoFactory factory(logger);
    TextReplyHandler handler;
    factory.parseMessage(row.text);
    AbstractClientMessage* made = nullptr;
    if (row.makesEcho) {
        made = new EchoMessage(&handler, QStringLiteral("echo"), 7, clientUuid(),
                               QJsonValue(QJsonArray{1}));
    }
    logger.resetCounts();
    std::unique_ptr<AbstractClientMessage> result;
    const Allocations counted =
        countAllocations([&] { result.reset(row.reject(factory, handler, row.text, made)); });
    EXPECT_NE(dynamic_cast<InvalidMessage*>(result.get()), nullptr) << "not an InvalidMessage";
    return counted;
}

// What making the InvalidMessage of a row allocates, and nothing else.
Allocations invalidMessageAlone(const RejectionRow& row)
{
    TextReplyHandler handler;
    std::unique_ptr<AbstractClientMessage> message;
    return countAllocations(
        [&] { message.reset(new InvalidMessage(&handler, row.replyUuid, row.reason)); });
}

// With warnings off, nothing of the message text is converted or formatted: the rejection
// allocates exactly what making its InvalidMessage allocates, and asks the level once.
TEST_F(RejectionCost, WithWarningsOffAllocatesOnlyItsInvalidMessage)
{
    for (const RejectionRow& row : rejectionRows()) {
        SCOPED_TRACE(row.name);
        const Allocations invalidMessage = invalidMessageAlone(row);
        CountingLogger off(false);
        const Allocations counted = countRejection(row, off);
        EXPECT_EQ(counted.calls, invalidMessage.calls);
        EXPECT_EQ(counted.bytes, invalidMessage.bytes);
        EXPECT_TRUE(askedTheLevelOnly(off)) << describe(off);
    }
}

// With warnings on, the record is written, and the counter sees what it costs.
TEST_F(RejectionCost, WithWarningsOnWritesOneRecord)
{
    for (const RejectionRow& row : rejectionRows()) {
        SCOPED_TRACE(row.name);
        const Allocations invalidMessage = invalidMessageAlone(row);
        CountingLogger on(true);
        const Allocations counted = countRejection(row, on);
        EXPECT_EQ(on.records, 1u);
        EXPECT_GT(counted.calls, invalidMessage.calls);
    }
}

// The reply text without the reply's own random uuid, which must be the braced 38-character
// form; empty when the text is not such a reply.
QJsonObject withoutOwnUuid(const QString& reply)
{
    QJsonObject object = QJsonDocument::fromJson(reply.toUtf8()).object();
    const QString uuid = object.value(QStringLiteral("uuid")).toString();
    if (uuid.size() != 38 || !uuid.startsWith(QLatin1Char('{')) ||
        !uuid.endsWith(QLatin1Char('}'))) {
        return QJsonObject();
    }
    object.remove(QStringLiteral("uuid"));
    return object;
}

// Every floor answers as its road does: the same echo, or the same error reply but for its own
// fresh uuid.
TEST(FloorMatchesRoad, EveryMessageIsAnsweredAlike)
{
    for (const MessageCase& c : messageCases()) {
        SCOPED_TRACE(c.name);
        CountingLogger off(false);
        Road road(off);
        road.handle(c.text); // the first message parsed differs from the later ones
        const QString roadReply = road.handle(c.text);
        const QString floorReply = floorHandle(c.text);
        if (c.rejected) {
            const QJsonObject roadObject = withoutOwnUuid(roadReply);
            EXPECT_FALSE(roadObject.isEmpty()) << roadReply.toStdString();
            EXPECT_EQ(roadObject, withoutOwnUuid(floorReply));
        } else {
            EXPECT_FALSE(roadReply.isEmpty());
            EXPECT_EQ(roadReply, floorReply);
        }
    }
}

TEST(FloorMatchesRoad, EveryRejectionWritesTheRoadsRecord)
{
    for (const MessageCase& c : messageCases()) {
        if (!c.rejected || c.name == "not_json") {
            continue;
        }
        SCOPED_TRACE(c.name);
        CountingLogger roadLogger(true, true);
        CountingLogger floorLogger(true, true);
        Road road(roadLogger);
        road.handle(c.text);
        floorHandleLogged(c.text, floorLogger);
        EXPECT_EQ(roadLogger.records, 1u);
        EXPECT_EQ(floorLogger.records, 1u);
        EXPECT_FALSE(roadLogger.lastRecord.empty());
        EXPECT_EQ(roadLogger.lastRecord, floorLogger.lastRecord);
    }
}

TEST(FloorMatchesRoad, TheErrorReplyIsAlike)
{
    const QString reason = QStringLiteral("Has invalid data part");
    const QJsonObject roadObject = withoutOwnUuid(roadErrorReply(clientUuid(), reason));
    EXPECT_FALSE(roadObject.isEmpty());
    EXPECT_EQ(roadObject, withoutOwnUuid(floorErrorReply(clientUuid(), reason)));
}

TEST(FloorMatchesRoad, GetLoggerFindsTheSameLogger)
{
    EXPECT_EQ(&roadGetLogger("MessageFactory"), &floorGetLogger("MessageFactory"));
}

} // namespace
