/*
 * Follows a JSON text from the registry of message kinds to the answer a client receives. The
 * registry maps a type name to a maker, a factory uses it to build the message, and serveText()
 * runs the message and hands one reply to a collecting handler, whatever goes wrong on the way.
 * Small message kinds defined here succeed or fail at chosen points, and a mock logger records
 * what is logged. Replies, registry lookups and the string validator are also tested by
 * themselves, without a factory.
 */
#include <KemWebSocketServer/message_registry.h>

#include "../support/collecting_handler.h"
#include "../support/mock_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace KemWebSocket;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::NiceMock;
using ::testing::Not;
using ::testing::Return;
using TestSupport::CollectingHandler;

// The kind that succeeds: its reply repeats the message's own type, id, uuid and data, so a test
// can compare the whole answer with the text sent.
class EchoMessage : public AbstractClientMessage
{
public:
    EchoMessage(ReplyHandler* client, const QString& uuid, const QJsonValue& data)
        : AbstractClientMessage(client, QStringLiteral("echo"), 1, uuid, data)
    {}
    void process() override { reply(new DataReply(m_type, m_typeId, m_uuid, m_data)); }
    // Data is undefined when the text has no "data" member, and only that is invalid; an explicit
    // null would be accepted.
    bool hasValidData() const override { return !m_data.isUndefined(); }
};

// A message kind whose processing fails, as a feature's code might: "fail" throws a
// std::exception, "failodd" an int.
class FailingMessage : public AbstractClientMessage
{
public:
    FailingMessage(ReplyHandler* client, const QString& uuid, const QJsonValue& data)
        : AbstractClientMessage(client, QStringLiteral("fail"), 9, uuid, data)
    {}
    void process() override
    {
        // The data picks the failure: null throws an int, anything else a std::exception.
        if (m_data.isNull()) {
            // An int is not caught by a handler for std::exception, so this reaches the path for
            // exceptions of unknown type.
            throw 7;
        }
        // Tests look for this text in the log and for its absence in the reply, so its wording and
        // theirs must change together.
        throw std::runtime_error("secret detail of the failure");
    }
    // Accepts null as well, since a message rejected for its data would never reach process().
    bool hasValidData() const override { return true; }
};

// A kind whose constructor fails before any message exists.
class ThrowingConstructorMessage : public AbstractClientMessage
{
public:
    ThrowingConstructorMessage(ReplyHandler* client, const QString& uuid, const QJsonValue& data)
        : AbstractClientMessage(client, QStringLiteral("broken"), 10, uuid, data)
    {
        // Thrown after the base class is built but before the message exists, so the uuid of the
        // error answer has to come from somewhere other than the message.
        throw std::runtime_error("cannot make it");
    }
    // Cannot run, because no object of this class is ever completed.
    void process() override {}
    bool hasValidData() const override { return true; }
};

// A kind that needs its connection, made here without a server.
class ConnectionMessage : public AbstractClientMessage
{
public:
    // Takes a Connection by reference where the other kinds take a ReplyHandler pointer. A
    // reference cannot be null, so with no connection at hand the message cannot be made and the
    // text must be answered with an error.
    ConnectionMessage(Connection& connection, const QString& uuid, const QJsonValue& data)
        : AbstractClientMessage(&connection, QStringLiteral("who"), 11, uuid, data)
    {}
    void process() override {}
    bool hasValidData() const override { return true; }
};

std::shared_ptr<const MessageRegistry> testKinds()
{
    MessageRegistry kinds;
    // add() returns the registry, which allows the chain. The names here match the types the
    // constructors pass to their base class, though the registry looks up only the name given to
    // add().
    kinds.add<EchoMessage>(QStringLiteral("echo"))
        .add<FailingMessage>(QStringLiteral("fail"))
        .add<ThrowingConstructorMessage>(QStringLiteral("broken"))
        .add<ConnectionMessage>(QStringLiteral("who"));
    // The local registry is copied into a shared const one, so no kind can be added once a factory
    // holds it.
    return std::make_shared<const MessageRegistry>(kinds);
}

// Gives each test a fresh factory, handler and log. The factory is declared after the logger it is
// given, so the logger is built first and destroyed last.
class ServerRoad : public ::testing::Test
{
protected:
    ServerRoad()
    {
        // A mock returns false by default, which would tell the code under test that warnings are
        // switched off.
        ON_CALL(logger, isWarningEnabled()).WillByDefault(Return(true));
        ON_CALL(logger, log(_, _, _, _, _))
            .WillByDefault([this](HBX::LogLevel level, const std::string& text, const char*, int,
                                  const char*) {
                // Keeps level and text only; tests check both to see what was logged for a
                // failure.
                records.push_back({level, text});
            });
    }

    QJsonObject serve(const QString& text)
    {
        // Replies pile up over a whole test, so the check is on the increase and not on the total.
        const std::size_t before = handler.replies.size();
        serveText(factory, handler, text, logger);
        EXPECT_EQ(handler.replies.size(), before + 1) << "exactly one answer per text";
        // The guard keeps back() off an empty list when no reply came; the expectation above has
        // then already failed.
        return handler.replies.empty() ? QJsonObject() : handler.replies.back()->json();
    }

    NiceMock<TestSupport::MockLogger> logger;
    std::vector<std::pair<HBX::LogLevel, std::string>> records;
    RegistryFactory factory{testKinds(), nullptr, logger};
    CollectingHandler handler;
};

QJsonObject dataOf(const QJsonObject& reply)
{
    // A missing or non-object "data" gives an empty object, so a wrong reply shows up as failed
    // comparisons in the caller.
    return reply.value(QStringLiteral("data")).toObject();
}

// A connection's factory lives as long as the connection: whatever the message made of a text,
// its data must not stay behind in the factory.
TEST_F(ServerRoad, TheFactoryKeepsNoneOfAMessagesData)
{
    // Derives from the factory only to read its stored data, and inherits the constructors to be
    // made the same way.
    struct Peeking : RegistryFactory
    {
        using RegistryFactory::RegistryFactory;
        bool holdsData() const { return !m_data.isUndefined(); }
    } peeking{testKinds(), nullptr, logger};
    // The four texts leave by different ways: served, unknown type, missing uuid, and an exception
    // while processing. The data must be gone after each.
    for (const QString& text :
         {QStringLiteral(R"({"type":"echo","uuid":"k-1","data":{"text":"kept?"}})"),
          QStringLiteral(R"({"type":"nothing","uuid":"k-2","data":[1,2,3]})"),
          QStringLiteral(R"({"type":"echo","data":{"text":"no uuid"}})"),
          QStringLiteral(R"({"type":"fail","uuid":"k-3","data":"boom"})")}) {
        // Called directly because serve() would use the fixture's own factory and not the one
        // being watched.
        serveText(peeking, handler, text, logger);
        EXPECT_FALSE(peeking.holdsData()) << text.toStdString();
    }
    EXPECT_EQ(handler.replies.size(), 4U);
}

// Whatever is thrown, and wherever, the client gets the same class 3 answer with its own uuid, and
// the log gets exactly one error.
TEST_F(ServerRoad, AFailingProcessIsAnsweredAsAnInternalError)
{
    const struct
    {
        const char* name;
        QString text;
        QString uuid;
    } cases[] = {
        {"a std::exception", QStringLiteral(R"({"type":"fail","uuid":"f-1","data":1})"),
         QStringLiteral("f-1")},
        {"an exception of another type",
         QStringLiteral(R"({"type":"fail","uuid":"f-2","data":null})"), QStringLiteral("f-2")},
        {"a constructor that throws", QStringLiteral(R"({"type":"broken","uuid":"f-3"})"),
         QStringLiteral("f-3")},
        {"a kind that needs a connection, made without one",
         QStringLiteral(R"({"type":"who","uuid":"f-4"})"), QStringLiteral("f-4")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the records of earlier rows would add up and the count of one below would
        // fail.
        records.clear();
        const QJsonObject reply = serve(c.text);
        EXPECT_EQ(reply.value(QStringLiteral("type")).toString(), QStringLiteral("error"));
        const QJsonObject data = dataOf(reply);
        // The fallback 0 is none of the expected classes, so a missing member cannot pass. The
        // tests expect 1 for a rejected message, 2 for text that is not JSON and 3 for an internal
        // failure.
        EXPECT_EQ(data.value(QStringLiteral("errorClass")).toInt(0), 3);
        EXPECT_EQ(data.value(QStringLiteral("errorMessage")).toString(),
                  QStringLiteral("Internal error"));
        EXPECT_EQ(data.value(QStringLiteral("uuid")).toString(), c.uuid);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].first, HBX::LogLevel::Error);
    }
    // The exception's text reaches the log, never the client.
    EXPECT_THAT(handler.replies.front()->toJsonString().toStdString(),
                Not(HasSubstr("secret detail")));
    // The loop cleared the records row by row, so the first row's log entry is gone; a new failure
    // is served to look at its text.
    serve(QStringLiteral(R"({"type":"fail","uuid":"f-5","data":1})"));
    ASSERT_FALSE(records.empty());
    EXPECT_THAT(records.back().second, HasSubstr("secret detail of the failure"));
}

TEST_F(ServerRoad, TextThatIsNotJsonGetsItsOwnErrorClassAndNoEarlierUuid)
{
    // Leaves a uuid behind in the factory's past, which the broken text that follows must not pick
    // up.
    serve(QStringLiteral(R"({"type":"echo","uuid":"before","data":1})"));
    // The text is 17 characters long and stops after the comma, so the error is reported at offset
    // 17, its very end. The uuid in it is readable but must not be used.
    const QJsonObject data = dataOf(serve(QStringLiteral(R"({"uuid":"before",)")));
    EXPECT_EQ(data.value(QStringLiteral("errorClass")).toInt(0), 2);
    EXPECT_EQ(data.value(QStringLiteral("errorMessage")).toString(),
              QStringLiteral("Invalid JSON: unterminated object at offset 17"));
    // toString() also gives an empty string for a missing member, so this check is needed to prove
    // that the uuid is there and is a string.
    EXPECT_TRUE(data.value(QStringLiteral("uuid")).isString());
    EXPECT_EQ(data.value(QStringLiteral("uuid")).toString(), QString());
    EXPECT_TRUE(factory.currentUuid().isEmpty());
}

TEST_F(ServerRoad, ServesTheRegisteredKindsAndRejectsTheRest)
{
    const QJsonObject echo = serve(QStringLiteral(R"({"type":"echo","uuid":"e","data":[true]})"));
    // The whole object is compared, so an extra member would fail as well as a wrong one.
    EXPECT_EQ(echo, (QJsonObject{{QStringLiteral("type"), QStringLiteral("echo")},
                                 {QStringLiteral("typeId"), 1},
                                 {QStringLiteral("uuid"), QStringLiteral("e")},
                                 {QStringLiteral("data"), QJsonArray{true}}}));
    // Some rows have more than one fault and so fix the order of checks: "nope" has no data
    // either, yet is answered as an invalid type. Type names are case-sensitive, so "Echo" is
    // unknown.
    const struct
    {
        const char* name;
        QString text;
        QString reason;
        QString uuid;
    } rejected[] = {
        {"an unknown type", QStringLiteral(R"({"type":"nope","uuid":"u1"})"),
         QStringLiteral("Invalid type"), QStringLiteral("u1")},
        {"a type in another case", QStringLiteral(R"({"type":"Echo","uuid":"u2","data":1})"),
         QStringLiteral("Invalid type"), QStringLiteral("u2")},
        {"invalid data of a known kind", QStringLiteral(R"({"type":"echo","uuid":"u3"})"),
         QStringLiteral("Has invalid data part"), QStringLiteral("u3")},
        {"no uuid", QStringLiteral(R"({"type":"echo","data":1})"),
         QStringLiteral("Got message without uuid"), QString()},
        {"no type", QStringLiteral(R"({"uuid":"u5"})"), QStringLiteral("Message has no type"),
         QStringLiteral("u5")},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.name);
        const QJsonObject data = dataOf(serve(c.text));
        EXPECT_EQ(data.value(QStringLiteral("errorClass")).toInt(0), 1);
        EXPECT_EQ(data.value(QStringLiteral("errorMessage")).toString(), c.reason);
        EXPECT_EQ(data.value(QStringLiteral("uuid")).toString(), c.uuid);
    }
}

// The reply must equal an object built member by member, both as JSON and as text. A row without a
// uuid follows one with the same data and a uuid, so nothing may carry over between replies.
TEST(DataReply, HoldsTheEnvelopeAndTheDataAsInsertingThemWould)
{
    const QJsonObject object{{QStringLiteral("text"), QStringLiteral("hi")}};
    const struct
    {
        const char* name;
        QString type;
        int typeId;
        QString uuid;
        QJsonValue data;
    } cases[] = {
        {"an object", QStringLiteral("echo"), 1, QStringLiteral("u-1"), object},
        {"no uuid, after one with", QStringLiteral("echo"), 1, QString(), object},
        {"an empty type", QString(), 0, QStringLiteral("u-2"), QJsonArray{1, 2}},
        {"null", QStringLiteral("t\"\u00e9"), -5, QStringLiteral("u-3"), QJsonValue::Null},
        {"undefined, no member", QStringLiteral("x"), 2, QStringLiteral("u-4"), QJsonValue()},
        {"undefined and no uuid", QStringLiteral("x"), 2, QString(), QJsonValue()},
        {"a string", QStringLiteral("x"), 2, QStringLiteral("u-5"), QStringLiteral("s")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject expected;
        expected.insert(QStringLiteral("type"), c.type);
        expected.insert(QStringLiteral("typeId"), c.typeId);
        // An empty uuid means no "uuid" member at all, not an empty string.
        if (!c.uuid.isEmpty()) {
            expected.insert(QStringLiteral("uuid"), c.uuid);
        }
        expected.insert(QStringLiteral("data"), c.data);
        const DataReply reply(c.type, c.typeId, c.uuid, c.data);
        EXPECT_EQ(reply.json(), expected);
        // Compares the text exactly, including member order and escaping; the type holding a quote
        // and an accented letter is there for the latter.
        EXPECT_EQ(reply.toJsonString(),
                  QString::fromUtf8(QJsonDocument(expected).toJson(QJsonDocument::Compact)));
    }
}

TEST(MessageRegistry, ListsItsTypesSortedAndALaterKindReplacesAnEarlierOne)
{
    MessageRegistry kinds;
    // "zeta" is added before "alpha" to show the sorting, then again with another kind, which must
    // leave a single entry.
    kinds.add<FailingMessage>(QStringLiteral("zeta"))
        .add<FailingMessage>(QStringLiteral("alpha"))
        .add<EchoMessage>(QStringLiteral("zeta"));
    EXPECT_EQ(kinds.types(), (QStringList{QStringLiteral("alpha"), QStringLiteral("zeta")}));
    EXPECT_EQ(kinds.find(QStringLiteral("beta")), nullptr);
    const MessageRegistry::Maker* zeta = kinds.find(QStringLiteral("zeta"));
    ASSERT_NE(zeta, nullptr);
    CollectingHandler handler;
    // The maker returns a raw pointer that the caller owns. Its first argument, the connection,
    // may be null for this kind, which needs only the handler.
    const std::unique_ptr<AbstractClientMessage> made(
        (*zeta)(nullptr, &handler, QStringLiteral("z"), QJsonValue(1)));
    made->process();
    ASSERT_EQ(handler.replies.size(), 1u);
    // The answer says "echo" although the kind was found as "zeta", because the message sets its
    // own type. The earlier kind would have thrown in process() instead.
    EXPECT_EQ(handler.replies[0]->json().value(QStringLiteral("type")).toString(),
              QStringLiteral("echo"));
}

} // namespace

namespace {

TEST(MessageRegistry, StringsAcceptsOnlyStringMembersOfTheirLengths)
{
    // Each entry gives a member's name with its least and greatest length, both inclusive: "room"
    // takes 1 to 3 units, "text" 0 to 2.
    const MessageRegistry::Validator valid =
        MessageRegistry::strings({{QStringLiteral("room"), 1, 3}, {QStringLiteral("text"), 0, 2}});
    const struct
    {
        const char* name;
        const char* data;
        bool valid;
    } cases[] = {
        {"both members within their lengths", R"({"room":"abc","text":""})", true},
        {"lengths in UTF-16 code units", R"({"room":"\u00e9\u00e9\u00e9","text":"\ud83d\ude00"})",
         true},
        {"a member over its length", R"({"room":"abcd","text":""})", false},
        {"a character past the length", R"({"room":"a","text":"\ud83d\ude00!"})", false},
        {"a member under its length", R"({"room":"","text":""})", false},
        {"a member missing", R"({"room":"a"})", false},
        {"a member of another type", R"({"room":"a","text":7})", false},
        {"other members are left alone", R"({"room":"a","text":"b","extra":[1]})", true},
        {"data that is no object", R"(["room","text"])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The value is wrapped as member "d" and taken out again, which gives the validator a
        // QJsonValue of whatever type the row holds, object or array.
        const QJsonValue data = QJsonDocument::fromJson(QByteArray("{\"d\":") + c.data + '}')
                                    .object()
                                    .value(QStringLiteral("d"));
        EXPECT_EQ(valid(data), c.valid);
    }
}

} // namespace
