/*
 * Tests how a factory built on AbstractClientMessageFactory turns a JSON text into a client
 * message, or into an InvalidMessage that answers with the reason. TestFactory strings the steps
 * together: parseMessage fills the envelope members, checkAttributes turns down a missing uuid or
 * type, a message is made by its type, and checkResult judges it. The rejection tests run one
 * shared table through expectRejected, with a strict mock logger that fails on calls a test did
 * not announce. The other tests mostly call parseMessage and compare the stored envelope with
 * fixed values or with what QJsonDocument::fromJson gives for the same text. Deletions of
 * StrictMessage are counted in one global, so it has to be reset before a check reads it.
 */
#include <KemWebSocket/client_message_factory.h>

#include "support/collecting_handler.h"
#include "support/mock_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace KemWebSocket;
using ::testing::_;
using ::testing::EndsWith;
using ::testing::Gt;
using ::testing::Return;
using ::testing::StrictMock;
using TestSupport::CollectingHandler;
using TestSupport::MockLogger;

// Raised by ~StrictMessage and read after a factory call, to see whether the factory deleted a
// message it had made. The tests share it, so a StrictMessage from an earlier check that is still
// alive at the reset would be counted in the next one.
int g_strictDestroyed = 0;

// "echo": any data that is present. "strict": data must be an object; counts its deletions.
class EchoMessage : public AbstractClientMessage
{
public:
    using AbstractClientMessage::AbstractClientMessage;
    void process() override {}
    // A missing "data" member is undefined, while a JSON null is a value of its own: {"data":null}
    // passes here.
    bool hasValidData() const override { return !m_data.isUndefined(); }
};

class StrictMessage : public AbstractClientMessage
{
public:
    using AbstractClientMessage::AbstractClientMessage;
    // Runs as well when the object is deleted through an AbstractClientMessage pointer, which is
    // how the factory and the tests hold it.
    ~StrictMessage() override { ++g_strictDestroyed; }
    void process() override {}
    // Arrays, strings and an absent member all fail. With "data":[1] the value is an array, so
    // checkResult replaces the message.
    bool hasValidData() const override { return m_data.isObject(); }
    const QString& uuid() const { return m_uuid; }
    int typeId() const { return m_typeId; }
    const QJsonValue& data() const { return m_data; }
};

// A concrete factory that knows two types. The using declarations let tests call checkAttributes
// and checkResult directly, and the accessors show the envelope that the last clean parse left in
// the members.
class TestFactory : public AbstractClientMessageFactory
{
public:
    using AbstractClientMessageFactory::AbstractClientMessageFactory;
    using AbstractClientMessageFactory::checkAttributes;
    using AbstractClientMessageFactory::checkResult;

    // Gives the caller an object to own, or null on a syntax error, in which case no message
    // exists that could answer the client. The order matters: checkAttributes and the choice by
    // type read members that parseMessage has filled. A failed parse keeps the previous envelope,
    // so going on after an error would build a message from an older text.
    AbstractClientMessage* createMessage(ReplyHandler* client, const QString& message) override
    {
        if (parseMessage(message).error != QJsonParseError::NoError) {
            return nullptr;
        }
        // Non-null means that the uuid or the type is missing and an InvalidMessage takes the
        // message's place. Going on would make an EchoMessage for {"type":"echo","data":1}, which
        // has no uuid to answer to.
        if (AbstractClientMessage* invalid = checkAttributes(client, message)) {
            return invalid;
        }
        // Stays null for a type that is neither of the two; checkResult turns that null into the
        // "Invalid type" answer.
        AbstractClientMessage* made = nullptr;
        if (m_type == QLatin1String("echo")) {
            made = new EchoMessage(client, m_type, m_typeId, m_uuid, m_data);
        } else if (m_type == QLatin1String("strict")) {
            made = new StrictMessage(client, m_type, m_typeId, m_uuid, m_data);
        }
        // checkResult takes charge of made: it hands the object back if its data is valid, and
        // otherwise deletes it and returns an InvalidMessage. The pointer must not be used after
        // this call.
        return checkResult(client, message, made);
    }

    const QString& type() const { return m_type; }
    int typeId() const { return m_typeId; }
    const QString& uuid() const { return m_uuid; }
    const QJsonValue& data() const { return m_data; }
};

// The function text expected in a warning from checkAttributes, with return type, namespaces and
// parameters spelled out. A change to the method's parameters or constness has to be repeated
// here.
constexpr const char* checkAttributesSignature =
    "KemWebSocket::AbstractClientMessage* "
    "KemWebSocket::AbstractClientMessageFactory::checkAttributes(KemWebSocket::ReplyHandler*, "
    "const QString&) const";
// The same for checkResult. A case in the table points to one of the two, which pins down the
// check that did the rejecting.
constexpr const char* checkResultSignature =
    "KemWebSocket::AbstractClientMessage* "
    "KemWebSocket::AbstractClientMessageFactory::checkResult(KemWebSocket::ReplyHandler*, "
    "const QString&, KemWebSocket::AbstractClientMessage*) const";

// gcc and clang place the spaces of a signature differently; compare without them.
std::string withoutSpaces(std::string text)
{
    // std::remove moves the kept characters to the front and returns the new end; erase then cuts
    // off the leftovers. "char* f" and "char *f" both become "char*f".
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// Strips both sides, so the expected signature can be written with ordinary spacing. With the
// empty description, gmock builds the failure text from the matcher's name and its parameter.
MATCHER_P(IsSignature, expected, "")
{
    return withoutSpaces(arg) == withoutSpaces(expected);
}

// One text that the factory turns down, with both visible effects: the answer for the client and
// the warning for the logger.
struct RejectionCase
{
    const char* name;
    QString text;
    QString reason;
    // Empty when the text has no usable uuid. The reply carries a uuid member even then, holding
    // an empty string.
    QString replyUuid;
    std::vector<std::string> items; // warning items; the message text is the empty item
    const char* function;
    int strictDeleted; // messages the factory made and threw away
};

// Builds the text of the expected warning: the items in order, each followed by a blank if spacing
// is on. For the message {} the items "Got message without uuid: ", "" and "'" give "Got message
// without uuid: {}'" with spacing off. With spacing on there are two blanks before {}, one after
// it and one after the quote, so the trailing blank belongs to the record.
std::string record(const RejectionCase& c, const std::string& text, bool spacing)
{
    std::string out;
    for (const std::string& item : c.items) {
        out += item.empty() ? text : item;
        if (spacing) {
            out += ' ';
        }
    }
    return out;
}

// Shared by the tests with warnings on and off. The table is built on the first call and lives to
// the end of the run, so the returned reference stays valid.
const std::vector<RejectionCase>& rejectionCases()
{
    // The uuid is checked before the type, which is why {} gets the uuid reason. Once a uuid has
    // been read, the reply repeats it. The last number is 1 where a "strict" message was made and
    // then failed on its data; an unknown type makes nothing, so there is nothing to delete.
    static const std::vector<RejectionCase> cases = {
        {"no uuid",
         QStringLiteral(R"({"type":"echo","data":1})"),
         QStringLiteral("Got message without uuid"),
         QString(),
         {"Got message without uuid: ", "", "'"},
         checkAttributesSignature,
         0},
        {"neither uuid nor type gives the uuid case",
         QStringLiteral("{}"),
         QStringLiteral("Got message without uuid"),
         QString(),
         {"Got message without uuid: ", "", "'"},
         checkAttributesSignature,
         0},
        {"a top-level array has no members",
         QStringLiteral(R"(["uuid","type"])"),
         QStringLiteral("Got message without uuid"),
         QString(),
         {"Got message without uuid: ", "", "'"},
         checkAttributesSignature,
         0},
        {"a numeric uuid is no uuid",
         QStringLiteral(R"({"uuid":12,"type":"echo","data":1})"),
         QStringLiteral("Got message without uuid"),
         QString(),
         {"Got message without uuid: ", "", "'"},
         checkAttributesSignature,
         0},
        {"no type",
         QStringLiteral(R"({"uuid":"u-1","data":{}})"),
         QStringLiteral("Message has no type"),
         QStringLiteral("u-1"),
         {"Got message no type: ", "", "'"},
         checkAttributesSignature,
         0},
        {"a numeric type is no type",
         QStringLiteral(R"({"uuid":"u-2","type":5})"),
         QStringLiteral("Message has no type"),
         QStringLiteral("u-2"),
         {"Got message no type: ", "", "'"},
         checkAttributesSignature,
         0},
        {"an unknown type makes nothing",
         QStringLiteral(R"({"uuid":"u-3","type":"nope"})"),
         QStringLiteral("Invalid type"),
         QStringLiteral("u-3"),
         {"Could not parse message: ", ""},
         checkResultSignature,
         0},
        {"invalid data",
         QStringLiteral(R"({"uuid":"u-4","type":"strict","data":[1]})"),
         QStringLiteral("Has invalid data part"),
         QStringLiteral("u-4"),
         {"Resulting JSon message has invalid data... ", ""},
         checkResultSignature,
         1},
        {"a uuid starting with U+FEFF is answered whole",
         QStringLiteral("{\"uuid\":\"\uFEFF2\",\"type\":\"nope\"}"),
         QStringLiteral("Invalid type"),
         QStringLiteral("\uFEFF2"),
         {"Could not parse message: ", ""},
         checkResultSignature,
         0},
        {"non-ASCII text is quoted as UTF-8",
         QStringLiteral(R"({"uuid":"ü-5","type":"strict","data":"größe ✓"})"),
         QStringLiteral("Has invalid data part"),
         QStringLiteral("ü-5"),
         {"Resulting JSon message has invalid data... ", ""},
         checkResultSignature,
         1},
    };
    return cases;
}

// Runs the case's text through a factory on \a logger: the message it makes is an
// InvalidMessage (having deleted what it made and threw away), and processing it answers with
// the case's reason and uuid.
void expectRejected(HBX::IHBXLogger& logger, const RejectionCase& c)
{
    TestFactory factory(logger);
    // Declared before message and so destroyed after it, because the message keeps a pointer to
    // its handler.
    CollectingHandler handler;
    // The count carries over from earlier cases of the caller's loop, so it starts again right
    // before the call.
    g_strictDestroyed = 0;
    std::unique_ptr<AbstractClientMessage> message(factory.createMessage(&handler, c.text));
    // Read while message is still alive, so the number covers what was deleted inside
    // createMessage.
    EXPECT_EQ(g_strictDestroyed, c.strictDeleted);
    // Stops here on null or on another kind of message, since process() is called on the pointer
    // next. The assertion leaves just this function; the caller's loop goes on with the next case.
    ASSERT_NE(dynamic_cast<InvalidMessage*>(message.get()), nullptr);
    message->process();
    ASSERT_EQ(handler.replies.size(), 1u);
    const QJsonObject data =
        handler.replies.front()->json().value(QStringLiteral("data")).toObject();
    EXPECT_EQ(data.value(QStringLiteral("errorMessage")).toString(), c.reason);
    // toInt(0) gives 0 for a missing or non-numeric member, so a 1 shows that the member is there
    // as a number.
    EXPECT_EQ(data.value(QStringLiteral("errorClass")).toInt(0), 1);
    // toString() gives an empty string for a missing member too. Without this check, the cases
    // with an empty replyUuid would pass on a reply that has no uuid at all.
    EXPECT_TRUE(data.value(QStringLiteral("uuid")).isString());
    EXPECT_EQ(data.value(QStringLiteral("uuid")).toString(), c.replyUuid);
}

class ClientMessageFactoryRejection : public ::testing::TestWithParam<bool>
{};

// Each rejection, with warnings on; the parameter says whether the logger turns spacing off.
TEST_P(ClientMessageFactoryRejection, AnswersAndRecordsEachRejection)
{
    const bool spacingOff = GetParam();
    for (const RejectionCase& c : rejectionCases()) {
        SCOPED_TRACE(c.name);
        // A new mock for each case. Its expectations are checked when it is destroyed at the end
        // of the loop body, and the trace, declared earlier, is still in force then and names the
        // case.
        StrictMock<MockLogger> logger;
        const std::string text = c.text.toStdString();
        EXPECT_CALL(logger, isWarningEnabled()).WillOnce(Return(true));
        // The number of queries is left open, as it varies with the number of items in the
        // warning.
        EXPECT_CALL(logger, isSpacingDisabled()).WillRepeatedly(Return(spacingOff));
        // One record for each rejection, naming the function whose check failed. The file is
        // matched by its ending because the directory part depends on the build, and the line just
        // has to be positive, so edits in that file do not break the test.
        EXPECT_CALL(logger,
                    log(static_cast<HBX::LogLevel>(150), record(c, text, !spacingOff),
                        EndsWith("client_message_factory.cpp"), Gt(0), IsSignature(c.function)));
        expectRejected(logger, c);
    }
}

INSTANTIATE_TEST_SUITE_P(Spacing, ClientMessageFactoryRejection, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             // The parameter means "off", so true gives SpacingOff and false gives
                             // SpacingOn. The names replace the plain index in the test's full
                             // name.
                             return param.param ? std::string("SpacingOff")
                                                : std::string("SpacingOn");
                         });

// Switching warnings off must not change what the client gets: the same table goes through the
// same helper, and the difference lies in the logger's expectations.
TEST(ClientMessageFactory, WithWarningsOffTheSameAnswersComeBackUnrecorded)
{
    for (const RejectionCase& c : rejectionCases()) {
        SCOPED_TRACE(c.name);
        // Only the level test is allowed: no item is streamed (isSpacingDisabled would be
        // asked after each one) and no record is made.
        StrictMock<MockLogger> logger;
        EXPECT_CALL(logger, isWarningEnabled()).WillOnce(Return(false));
        expectRejected(logger, c);
    }
}

// Covers the path where neither check steps in: createMessage returns the StrictMessage itself,
// filled from the text, and the client gets no reply.
TEST(ClientMessageFactory, AValidMessagePassesThroughUnrecorded)
{
    StrictMock<MockLogger> logger; // no call at all
    TestFactory factory(logger);
    CollectingHandler handler;
    const QString text = QStringLiteral(R"({"uuid":"v-1","type":"strict","typeId":3,"data":{}})");
    g_strictDestroyed = 0;
    std::unique_ptr<AbstractClientMessage> message(factory.createMessage(&handler, text));
    auto* strict = dynamic_cast<StrictMessage*>(message.get());
    ASSERT_NE(strict, nullptr);
    EXPECT_EQ(strict->uuid(), QStringLiteral("v-1"));
    EXPECT_EQ(strict->typeId(), 3);
    EXPECT_EQ(strict->data(), QJsonValue(QJsonObject()));
    EXPECT_EQ(g_strictDestroyed, 0);

    // checkResult hands back the very object it was given.
    AbstractClientMessage* made = message.release();
    // made was released from the unique_ptr first, since checkResult takes charge of what it is
    // given. Had the unique_ptr kept it, the delete below would be followed by a second one at the
    // end of the test.
    AbstractClientMessage* checked = factory.checkResult(&handler, text, made);
    EXPECT_EQ(checked, made);
    delete checked;
    EXPECT_EQ(g_strictDestroyed, 1);
    EXPECT_TRUE(handler.replies.empty());
}

// Calls checkResult directly with a null message. The single record shows that the InvalidMessage
// put in its place is not rejected in turn and replaced again.
TEST(ClientMessageFactory, AnInvalidMessageFromCheckResultPassesItsOwnCheck)
{
    ::testing::NiceMock<MockLogger> logger;
    // Without this the mock would answer false, the default for a bool, and no record would be
    // made. isSpacingDisabled is left at that default, since the text of the record is not
    // compared here.
    ON_CALL(logger, isWarningEnabled()).WillByDefault(Return(true));
    EXPECT_CALL(logger, log(_, _, _, _, _)).Times(1); // one replacement, one record
    TestFactory factory(logger);
    CollectingHandler handler;
    // Fills the envelope first, as createMessage would. The "text" handed to checkResult below is
    // not JSON, which does not matter, since that argument is what the warning quotes.
    ASSERT_EQ(factory.parseMessage(QStringLiteral(R"({"uuid":"n","type":"x"})")).error,
              QJsonParseError::NoError);
    std::unique_ptr<AbstractClientMessage> message(
        factory.checkResult(&handler, QStringLiteral("text"), nullptr));
    EXPECT_NE(dynamic_cast<InvalidMessage*>(message.get()), nullptr);
}

// A failed parse must leave all four envelope members untouched, even if the broken text begins
// with a readable uuid. One factory takes all the texts in turn, so the envelope has to survive a
// whole row of failures.
TEST(ClientMessageFactory, ASyntaxErrorIsReturnedAndKeepsTheLastEnvelope)
{
    StrictMock<MockLogger> logger; // a syntax error is no warning
    TestFactory factory(logger);
    // These values differ from the fallbacks (empty, 0, undefined), so a parse that cleared the
    // envelope would be noticed as well as one that overwrote it.
    const QString clean =
        QStringLiteral(R"({"uuid":"keep","type":"strict","typeId":4,"data":[1,"two"]})");
    ASSERT_EQ(factory.parseMessage(clean).error, QJsonParseError::NoError);

    // Ranges from an empty text through cut-off ones to a complete object with more text behind
    // it. Three of them name the uuid "other", which would show in the checks below if a partial
    // result were stored.
    const QString broken[] = {
        QString(),
        QStringLiteral("{"),
        QStringLiteral(R"({"uuid":"other","type":)"),
        QStringLiteral("not json"),
        QStringLiteral(R"({"uuid":"other",})"),
        QStringLiteral(R"({"uuid":"other"} trailing)"),
    };
    for (const QString& text : broken) {
        SCOPED_TRACE(text.toStdString());
        const QJsonParseError error = factory.parseMessage(text);
        EXPECT_NE(error.error, QJsonParseError::NoError);
        EXPECT_GE(error.offset, 0);
        // The offset counts bytes of the UTF-8 form, not QChars, and may equal the size if the
        // text ends too early. For the empty text both bounds are 0.
        EXPECT_LE(error.offset, text.toUtf8().size());
        EXPECT_EQ(factory.uuid(), QStringLiteral("keep"));
        EXPECT_EQ(factory.type(), QStringLiteral("strict"));
        EXPECT_EQ(factory.typeId(), 4);
        EXPECT_EQ(factory.data(), QJsonValue(QJsonArray{1, QStringLiteral("two")}));
    }
}

// A text and the members it must leave in the factory. A type or uuid that is missing or no string
// is expected as an empty string, an unusable typeId as 0, and missing data as undefined.
struct EnvelopeCase
{
    const char* name;
    QString text;
    QString type;
    int typeId;
    QString uuid;
    QJsonValue data;
};

// Each case's text parses cleanly into the envelope it names.
template <std::size_t N>
void expectEnvelopes(const EnvelopeCase (&cases)[N])
{
    // No call is announced, so parsing must not touch the logger, even when a member falls back to
    // its default.
    StrictMock<MockLogger> logger;
    for (const EnvelopeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new factory for each case, so that a value left over from the case before cannot make
        // a check pass.
        TestFactory factory(logger);
        ASSERT_EQ(factory.parseMessage(c.text).error, QJsonParseError::NoError);
        EXPECT_EQ(factory.type(), c.type);
        EXPECT_EQ(factory.typeId(), c.typeId);
        EXPECT_EQ(factory.uuid(), c.uuid);
        EXPECT_EQ(factory.data(), c.data);
        // Checked on its own as well because absent data and JSON null lead to different results:
        // EchoMessage refuses the first and accepts the second.
        EXPECT_EQ(factory.data().isUndefined(), c.data.isUndefined());
    }
}

// A typeId counts if it is a whole number that fits in an int. So 7.0 gives 7 and 2.5 gives 0;
// 2147483648 is one above INT_MAX and gives 0, while -2147483648 is INT_MIN itself and is kept.
TEST(ClientMessageFactory, ReadsTheEnvelope)
{
    // Member names match by exact case, so "Type" and "UUID" are treated like any other extra
    // member. A top-level array is no syntax error: it parses and leaves the fallbacks.
    const EnvelopeCase cases[] = {
        {"all four members", QStringLiteral(R"({"type":"t","typeId":7,"uuid":"u","data":{"k":1}})"),
         QStringLiteral("t"), 7, QStringLiteral("u"),
         QJsonValue(QJsonObject{{QStringLiteral("k"), 1}})},
        {"a typeId that is a string reads 0", QStringLiteral(R"({"typeId":"7"})"), QString(), 0,
         QString(), QJsonValue(QJsonValue::Undefined)},
        {"a typeId of 2.5 reads 0", QStringLiteral(R"({"typeId":2.5})"), QString(), 0, QString(),
         QJsonValue(QJsonValue::Undefined)},
        {"a typeId of 7.0 reads 7", QStringLiteral(R"({"typeId":7.0})"), QString(), 7, QString(),
         QJsonValue(QJsonValue::Undefined)},
        {"a typeId above the 32-bit range reads 0", QStringLiteral(R"({"typeId":2147483648})"),
         QString(), 0, QString(), QJsonValue(QJsonValue::Undefined)},
        {"a typeId below the 32-bit range reads 0", QStringLiteral(R"({"typeId":-2147483649})"),
         QString(), 0, QString(), QJsonValue(QJsonValue::Undefined)},
        {"the lowest 32-bit typeId is kept", QStringLiteral(R"({"typeId":-2147483648})"), QString(),
         INT_MIN, QString(), QJsonValue(QJsonValue::Undefined)},
        {"a huge typeId reads 0", QStringLiteral(R"({"typeId":1e300})"), QString(), 0, QString(),
         QJsonValue(QJsonValue::Undefined)},
        {"a boolean typeId reads 0", QStringLiteral(R"({"typeId":true})"), QString(), 0, QString(),
         QJsonValue(QJsonValue::Undefined)},
        {"a numeric type reads empty", QStringLiteral(R"({"type":5,"uuid":"u"})"), QString(), 0,
         QStringLiteral("u"), QJsonValue(QJsonValue::Undefined)},
        {"an object uuid reads empty", QStringLiteral(R"({"uuid":{"a":1},"type":"t"})"),
         QStringLiteral("t"), 0, QString(), QJsonValue(QJsonValue::Undefined)},
        {"data null is kept as null", QStringLiteral(R"({"data":null})"), QString(), 0, QString(),
         QJsonValue(QJsonValue::Null)},
        {"data of any type is kept raw", QStringLiteral(R"({"data":"text"})"), QString(), 0,
         QString(), QJsonValue(QStringLiteral("text"))},
        {"other members are ignored", QStringLiteral(R"({"Type":"x","UUID":"y","extra":[1]})"),
         QString(), 0, QString(), QJsonValue(QJsonValue::Undefined)},
        {"a top-level array reads as an empty object", QStringLiteral(R"([{"uuid":"u"}])"),
         QString(), 0, QString(), QJsonValue(QJsonValue::Undefined)},
    };
    expectEnvelopes(cases);
}

// U+FEFF written as the character itself ("\uFEFF" below) and as the JSON escape ("\\ufeff"
// below) reads as the character wherever it stands in a string: Qt's reader alone would drop the
// character at the start of a string without escapes.
TEST(ClientMessageFactory, KeepsEveryU_FEFFInStrings)
{
    const QString feff = QStringLiteral("\uFEFF");
    const EnvelopeCase cases[] = {
        {"the character at the start of data",
         QStringLiteral("{\"uuid\":\"u\",\"type\":\"t\",\"data\":\"\uFEFFabc\"}"),
         QStringLiteral("t"), 0, QStringLiteral("u"), QJsonValue(QStringLiteral("\uFEFFabc"))},
        {"the escape at the start of data",
         QStringLiteral("{\"uuid\":\"u\",\"type\":\"t\",\"data\":\"\\ufeffabc\"}"),
         QStringLiteral("t"), 0, QStringLiteral("u"), QJsonValue(QStringLiteral("\uFEFFabc"))},
        {"the character at the start of the uuid",
         QStringLiteral("{\"uuid\":\"\uFEFF2\",\"type\":\"t\"}"), QStringLiteral("t"), 0,
         QStringLiteral("\uFEFF2"), QJsonValue(QJsonValue::Undefined)},
        {"the escape at the start of the uuid",
         QStringLiteral("{\"uuid\":\"\\ufeff2\",\"type\":\"t\"}"), QStringLiteral("t"), 0,
         QStringLiteral("\uFEFF2"), QJsonValue(QJsonValue::Undefined)},
        {"the character at the start of the type",
         QStringLiteral("{\"type\":\"\uFEFFecho\",\"uuid\":\"u\"}"), QStringLiteral("\uFEFFecho"),
         0, QStringLiteral("u"), QJsonValue(QJsonValue::Undefined)},
        {"a uuid and a type of the character alone are not empty",
         QStringLiteral("{\"type\":\"\uFEFF\",\"uuid\":\"\uFEFF\"}"), feff, 0, feff,
         QJsonValue(QJsonValue::Undefined)},
        {"the character in the middle and at the end",
         QStringLiteral("{\"data\":[\"a\uFEFFb\",\"ab\uFEFF\",\"\uFEFF\"]}"), QString(), 0,
         QString(),
         QJsonValue(QJsonArray{QStringLiteral("a\uFEFFb"), QStringLiteral("ab\uFEFF"), feff})},
        {"several in a row, characters and escapes mixed",
         QStringLiteral("{\"data\":[\"\uFEFF\uFEFF\uFEFFx\",\"\\ufeff\uFEFFx\",\"\uFEFF\\ufeffx\","
                        "\"\\ufeff\\ufeff\"]}"),
         QString(), 0, QString(),
         QJsonValue(QJsonArray{QStringLiteral("\uFEFF\uFEFF\uFEFFx"),
                               QStringLiteral("\uFEFF\uFEFFx"), QStringLiteral("\uFEFF\uFEFFx"),
                               QStringLiteral("\uFEFF\uFEFF")})},
        {"a member name starting with the character is another name",
         QStringLiteral("{\"\uFEFFuuid\":\"x\",\"\\ufefftype\":\"y\",\"data\":{\"\uFEFFk\":1,"
                        "\"k\":2}}"),
         QString(), 0, QString(),
         QJsonValue(QJsonObject{{QStringLiteral("\uFEFFk"), 1}, {QStringLiteral("k"), 2}})},
        {"nested inside arrays and objects",
         QStringLiteral("{\"data\":{\"a\":[[\"\uFEFFx\"],{\"\uFEFFb\":[\"\uFEFF\",{\"c\":"
                        "\"\uFEFFy\"}]}]}}"),
         QString(), 0, QString(),
         QJsonValue(QJsonObject{
             {QStringLiteral("a"),
              QJsonArray{
                  QJsonArray{QStringLiteral("\uFEFFx")},
                  QJsonObject{{QStringLiteral("\uFEFFb"),
                               QJsonArray{feff, QJsonObject{{QStringLiteral("c"),
                                                             QStringLiteral("\uFEFFy")}}}}}}}})},
        {"after a string that ends in an escaped backslash",
         QStringLiteral("{\"k\":\"a\\\\\",\"data\":\"\uFEFFx\"}"), QString(), 0, QString(),
         QJsonValue(QStringLiteral("\uFEFFx"))},
        {"after a string that holds an escaped quote",
         QStringLiteral("{\"k\":\"\\\"\",\"data\":\"\uFEFFx\"}"), QString(), 0, QString(),
         QJsonValue(QStringLiteral("\uFEFFx"))},
        {"right after an escape", QStringLiteral("{\"data\":[\"\\\\\uFEFF\",\"\\n\uFEFF\"]}"),
         QString(), 0, QString(),
         QJsonValue(QJsonArray{QStringLiteral("\\\uFEFF"), QStringLiteral("\n\uFEFF")})},
        {"beside other characters beyond ASCII",
         QStringLiteral("{\"data\":\"\uFEFF\u00FC\U0001F600\uFEFF\uE000\"}"), QString(), 0,
         QString(), QJsonValue(QStringLiteral("\uFEFF\u00FC\U0001F600\uFEFF\uE000"))},
        {"a byte order mark before the text is still skipped",
         QStringLiteral("\uFEFF{\"uuid\":\"\uFEFFu\",\"data\":1}"), QString(), 0,
         QStringLiteral("\uFEFFu"), QJsonValue(1)},
    };
    expectEnvelopes(cases);
}

// A text without the character U+FEFF reads exactly as Qt's reader reads it, escapes of it,
// characters that could stand in for it and text that spells it included.
TEST(ClientMessageFactory, ReadsATextWithoutU_FEFFAsQtDoes)
{
    // U+E000, U+F8FF and the noncharacters would come back changed if one of them were used as a
    // placeholder and swapped back blindly. U+00EF U+00BB U+00BF are three characters whose
    // numbers equal the UTF-8 bytes of U+FEFF, yet they must stay three characters.
    const QString texts[] = {
        QStringLiteral(R"({"uuid":"u","type":"t","typeId":2,"data":{"k":["v",1,null]}})"),
        QStringLiteral(R"({"uuid":"\ufeff","type":"\uFEFFt","data":{"\ufeffk":"\ufeff"}})"),
        QStringLiteral(R"({"uuid":"\\ufeff","type":"ufeff","data":["\\\ufeff","\\\\ufeff"]})"),
        QStringLiteral("{\"uuid\":\"\uE000\",\"type\":\"\uF8FF\uFFFE\uFFFF\",\"data\":"
                       "{\"\uE000k\":\"\U000F0000\U0010FFFD\"}}"),
        QStringLiteral("{\"uuid\":\"\u00EF\u00BB\u00BF\",\"type\":\"\u200B\u2060\","
                       "\"data\":\"\\u00ef\\u00bb\\u00bf\"}"),
    };
    StrictMock<MockLogger> logger;
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        // Guards the table itself. The escapes pass, because in the QString they are still a
        // backslash followed by letters and digits.
        ASSERT_FALSE(text.contains(QChar(0xFEFF)));
        QJsonParseError qtError{};
        const QJsonObject qt = QJsonDocument::fromJson(text.toUtf8(), &qtError).object();
        ASSERT_EQ(qtError.error, QJsonParseError::NoError);
        TestFactory factory(logger);
        ASSERT_EQ(factory.parseMessage(text).error, QJsonParseError::NoError);
        EXPECT_EQ(factory.type(), qt.value(QStringLiteral("type")).toString());
        // Two empty strings would compare equal, so an entry without a readable type would prove
        // nothing. The checks on uuid and data below serve the same end.
        EXPECT_FALSE(factory.type().isEmpty());
        EXPECT_EQ(factory.typeId(), qt.value(QStringLiteral("typeId")).toInt(0));
        EXPECT_EQ(factory.uuid(), qt.value(QStringLiteral("uuid")).toString());
        EXPECT_FALSE(factory.uuid().isEmpty());
        EXPECT_EQ(factory.data(), qt.value(QStringLiteral("data")));
        EXPECT_FALSE(factory.data().isUndefined());
    }
}

// A text with the character U+FEFF that is no JSON is refused as Qt's reader refuses it, at the
// same offset of the text, and the envelope stays that of the last clean parse.
TEST(ClientMessageFactory, RefusesBrokenTextWithU_FEFFAsQtDoes)
{
    // Either the character stands outside a string, where JSON does not allow it, or the text is
    // broken in another way. A mark is skipped just once and at the very start: a second one, or
    // one after a blank, is an error.
    const QString broken[] = {
        QStringLiteral("{\uFEFF\"uuid\":\"u\"}"),
        QStringLiteral(" \uFEFF{}"),
        QStringLiteral("\uFEFF\uFEFF{}"),
        QStringLiteral("{\"uuid\":\"u\"}\uFEFF"),
        QStringLiteral("{\"data\":\"\uFEFFabc"),
        QStringLiteral("{\"data\":\"\uFEFFa\uFEFFb\uFEFF\",}"),
        QStringLiteral("{\"data\":[\"\uFEFF\",\"\uFEFF\"] trailing}"),
        QStringLiteral("{\"data\":\"\\\uFEFF\"}"),
        QStringLiteral("{\"data\":\"\\u\uFEFF000\"}"),
    };
    StrictMock<MockLogger> logger;
    TestFactory factory(logger);
    // The envelope to be kept holds the character in its data, so the checks in the loop also show
    // that it survives the failed parses.
    ASSERT_EQ(factory.parseMessage(QStringLiteral("{\"uuid\":\"keep\",\"data\":\"\uFEFF\"}")).error,
              QJsonParseError::NoError);
    for (const QString& text : broken) {
        SCOPED_TRACE(text.toStdString());
        QJsonParseError qtError{};
        QJsonDocument::fromJson(text.toUtf8(), &qtError);
        // Makes sure that Qt does refuse the text; otherwise the comparison below would be between
        // two successes.
        ASSERT_NE(qtError.error, QJsonParseError::NoError);
        const QJsonParseError error = factory.parseMessage(text);
        EXPECT_EQ(error.error, qtError.error);
        // The character takes three bytes in UTF-8, so dropping or replacing it with something of
        // another length ahead of the error would shift this offset.
        EXPECT_EQ(error.offset, qtError.offset);
        EXPECT_EQ(factory.uuid(), QStringLiteral("keep"));
        EXPECT_EQ(factory.data(), QJsonValue(QStringLiteral("\uFEFF")));
    }
}

// The counterpart of the syntax error tests: {} parses cleanly, so the members return to their
// fallbacks and nothing of the first message leaks into the next.
TEST(ClientMessageFactory, EachCleanParseReplacesTheWholeEnvelope)
{
    StrictMock<MockLogger> logger;
    TestFactory factory(logger);
    ASSERT_EQ(factory.parseMessage(QStringLiteral(R"({"type":"t","typeId":7,"uuid":"u","data":1})"))
                  .error,
              QJsonParseError::NoError);
    ASSERT_EQ(factory.parseMessage(QStringLiteral("{}")).error, QJsonParseError::NoError);
    EXPECT_TRUE(factory.type().isEmpty());
    EXPECT_EQ(factory.typeId(), 0);
    EXPECT_TRUE(factory.uuid().isEmpty());
    EXPECT_TRUE(factory.data().isUndefined());
}

} // namespace
