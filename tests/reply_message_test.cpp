/*
 * Checks the JSON text that replies are sent as, for plain envelopes and for error replies. Small
 * tables pair constructor arguments with the exact text expected; each row builds a reply,
 * serialises it and compares the text. Error replies carry a fresh uuid of their own, so their
 * table test reads it out of the reply first and then checks the rest around it. Further tests
 * cover the uuid's freshness, its survival in copies and deletion through the base class.
 */
#include <KemWebSocket/reply_message.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include <climits>

namespace {

using namespace KemWebSocket;

// A reply kind of a server: the envelope plus members of its own.
class TestReply : public ReplyMessage
{
public:
    TestReply() = default;
    TestReply(const QString& type, int typeId, const QString& uuid)
        : ReplyMessage(type, typeId, uuid)
    {}
    void insert(const QString& key, const QJsonValue& value)
    {
        // This is the object that json() and toJsonString() show, so inserting a key that the
        // envelope already has replaces that member.
        m_jsonRepresentation.insert(key, value);
    }
};

QJsonObject parseObject(const QString& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    // The expectations do not stop the test: text that is not an object is reported and an empty
    // object is returned.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
    EXPECT_TRUE(document.isObject()) << text.toStdString();
    return document.object();
}

struct EnvelopeCase
{
    const char* name;
    QString type;
    int typeId;
    QString uuid;
    QString expected;
};

TEST(ReplyMessage, EnvelopeWireText)
{
    // Members come out in name order, and "type" sorts before "typeId" because it is its prefix.
    // The row with an empty name belongs to the pair of extremes begun above it.
    const EnvelopeCase cases[] = {
        {"all three members, in name order", QStringLiteral("echo"), 1, QStringLiteral("abc"),
         QStringLiteral(R"({"type":"echo","typeId":1,"uuid":"abc"})")},
        {"an empty uuid is left out", QStringLiteral("echo"), 1, QString(),
         QStringLiteral(R"({"type":"echo","typeId":1})")},
        {"an empty type is kept", QString(), 0, QStringLiteral("u"),
         QStringLiteral(R"({"type":"","typeId":0,"uuid":"u"})")},
        {"a negative typeId has no fraction", QStringLiteral("error"), -1, QString(),
         QStringLiteral(R"({"type":"error","typeId":-1})")},
        {"the 32-bit extremes are exact", QStringLiteral("max"), INT_MAX, QString(),
         QStringLiteral(R"({"type":"max","typeId":2147483647})")},
        {"", QStringLiteral("min"), INT_MIN, QString(),
         QStringLiteral(R"({"type":"min","typeId":-2147483648})")},
        {"quotes and backslashes are escaped", QStringLiteral("a\"b\\c"), 2, QStringLiteral("\"}"),
         QStringLiteral(R"({"type":"a\"b\\c","typeId":2,"uuid":"\"}"})")},
        {"control characters are escaped", QStringLiteral("\n\r\t\b\f") + QChar(0x01) + QChar(0x1f),
         3, QString(), QStringLiteral(R"({"type":"\n\r\t\b\f\u0001\u001f","typeId":3})")},
        {"non-ASCII text passes unchanged", QStringLiteral("grüße € 😀"), 4, QStringLiteral("ключ"),
         QStringLiteral(R"({"type":"grüße € 😀","typeId":4,"uuid":"ключ"})")},
    };
    for (const EnvelopeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TestReply reply(c.type, c.typeId, c.uuid);
        EXPECT_EQ(reply.toJsonString(), c.expected);
        // Serialising must not change the reply: a second call has to give the same text.
        EXPECT_EQ(reply.toJsonString(), reply.toJsonString());
        EXPECT_EQ(reply.json(), parseObject(c.expected));
    }
}

TEST(ReplyMessage, DefaultConstructedReplyIsAnEmptyObject)
{
    const TestReply reply;
    EXPECT_TRUE(reply.json().isEmpty());
    EXPECT_EQ(reply.toJsonString(), QStringLiteral("{}"));
}

TEST(ReplyMessage, MembersOfSubclassesAreSortedAtEveryLevel)
{
    TestReply reply(QStringLiteral("add"), 2, QStringLiteral("u1"));
    // The members go in as zeta, alpha and must come out as alpha, zeta.
    reply.insert(QStringLiteral("data"),
                 QJsonObject{{QStringLiteral("zeta"), 1}, {QStringLiteral("alpha"), true}});
    // Arrays are not sorted, since their order is data. A default-constructed QJsonValue is null
    // and is written as such.
    reply.insert(QStringLiteral("list"), QJsonArray{3, QJsonValue(), 1.5});
    EXPECT_EQ(reply.toJsonString(),
              QStringLiteral(R"({"data":{"alpha":true,"zeta":1},"list":[3,null,1.5],)"
                             R"("type":"add","typeId":2,"uuid":"u1"})"));
}

TEST(ReplyMessage, IsDeletedThroughTheBase)
{
    // Heap replies travel as ReplyMessage*; deleting through the base must run the subclass's
    // destructor.
    static int destroyed = 0;
    // A local struct cannot use its function's automatic variables, so the counter it raises has
    // to be static.
    struct CountingReply : TestReply
    {
        CountingReply()
            : TestReply(QStringLiteral("t"), 1, QString())
        {}
        // The override only compiles while the base class's destructor is virtual.
        ~CountingReply() override { ++destroyed; }
    };
    ReplyMessage* reply = new CountingReply;
    EXPECT_EQ(reply->toJsonString(), QStringLiteral(R"({"type":"t","typeId":1})"));
    delete reply;
    EXPECT_EQ(destroyed, 1);
}

const QRegularExpression& bracedUuidV4()
{
    // Compiled once, on the first call. The fixed 4 is the version digit and [89ab] the variant
    // digit of a random uuid; with its braces and hyphens the text has 38 characters.
    static const QRegularExpression re(QStringLiteral(
        "^\\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\}$"));
    return re;
}

struct ErrorCase
{
    const char* name;
    ErrorMessage::ErrorData data;
    QString expectedData;
};

TEST(ErrorMessage, WireText)
{
    const ErrorCase cases[] = {
        {"the client's uuid travels inside data",
         {1, QStringLiteral("client-1"), QStringLiteral("Message has no type")},
         QStringLiteral(
             R"({"errorClass":1,"errorMessage":"Message has no type","uuid":"client-1"})")},
        {"an empty client uuid is still present",
         {1, QString(), QStringLiteral("Got message without uuid")},
         QStringLiteral(R"({"errorClass":1,"errorMessage":"Got message without uuid","uuid":""})")},
        {"value-initialised data gives 0 and empty strings", ErrorMessage::ErrorData{},
         QStringLiteral(R"({"errorClass":0,"errorMessage":"","uuid":""})")},
        {"reasons are escaped and non-ASCII kept",
         {3, QStringLiteral("ü\"x"), QStringLiteral("line\nbreak ✓")},
         QStringLiteral(R"({"errorClass":3,"errorMessage":"line\nbreak ✓","uuid":"ü\"x"})")},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ErrorMessage reply(c.data);
        const QString text = reply.toJsonString();
        const QJsonObject object = parseObject(text);
        // QJsonObject::keys() is sorted, so one comparison proves that these four members and no
        // others are there.
        EXPECT_EQ(object.keys(), (QStringList{QStringLiteral("data"), QStringLiteral("type"),
                                              QStringLiteral("typeId"), QStringLiteral("uuid")}));
        const QString uuid = object.value(QStringLiteral("uuid")).toString();
        EXPECT_TRUE(bracedUuidV4().match(uuid).hasMatch()) << uuid.toStdString();
        // Only the fresh uuid is taken from the reply; the rest of the text is fixed by the row.
        EXPECT_EQ(text, QStringLiteral(R"({"data":)") + c.expectedData +
                            QStringLiteral(R"(,"type":"error","typeId":-1,"uuid":")") + uuid +
                            QStringLiteral(R"("})"));
    }
}

TEST(ErrorMessage, EveryReplyGetsAFreshUuid)
{
    const ErrorMessage::ErrorData data{1, QStringLiteral("same"), QStringLiteral("same reason")};
    QSet<QString> uuids;
    QSet<QString> dataParts;
    constexpr int count = 200;
    for (int i = 0; i < count; ++i) {
        const QJsonObject object = ErrorMessage(data).json();
        uuids.insert(object.value(QStringLiteral("uuid")).toString());
        dataParts.insert(QString::fromUtf8(
            QJsonDocument(object.value(QStringLiteral("data")).toObject()).toJson()));
    }
    // A set drops duplicates: 200 insertions leave 200 entries only if no two uuids are equal,
    // while the unchanged data must collapse to one entry.
    EXPECT_EQ(uuids.size(), count);
    EXPECT_EQ(dataParts.size(), 1);
}

TEST(ErrorMessage, CopiesKeepTheirUuid)
{
    const ErrorMessage original(
        ErrorMessage::ErrorData{1, QStringLiteral("u"), QStringLiteral("r")});
    const ErrorMessage copy(original); // NOLINT(performance-unnecessary-copy-initialization)
    // The uuid belongs to the object's state. Were it made while serialising, the two texts would
    // differ.
    EXPECT_EQ(copy.toJsonString(), original.toJsonString());
}

} // namespace
