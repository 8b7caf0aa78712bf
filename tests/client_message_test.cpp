/*
 * Tests the client messages themselves: the envelope an InvalidMessage is given, the ErrorMessage
 * that process() produces, and who owns which object. A message holds a plain pointer to its
 * ReplyHandler; process() creates a reply and passes it to handleReply(), and from then on the
 * handler has to delete it. CollectingHandler stores the replies for inspection, while
 * MockReplyHandler serves the tests about forbidden calls and exceptions. PingMessage takes the
 * same path through reply() in a class derived directly from AbstractClientMessage.
 */
#include <KemWebSocket/client_message.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace KemWebSocket;
using ::testing::StrictMock;

// Keeps every reply it is handed and deletes them when it goes, counting the deletions.
class CollectingHandler : public ReplyHandler
{
public:
    ~CollectingHandler() override
    {
        for (ReplyMessage* reply : replies) {
            delete reply;
            ++*deleted;
        }
    }
    void handleReply(ReplyMessage* message) override { replies.push_back(message); }

    std::vector<ReplyMessage*> replies;
    // Shared so that a test can copy the pointer beforehand and still read the count once the
    // handler is destroyed.
    std::shared_ptr<int> deleted = std::make_shared<int>(0);
};

class MockReplyHandler : public ReplyHandler
{
public:
    MOCK_METHOD(void, handleReply, (ReplyMessage * message), (override));
};

// Exposes the protected envelope of an InvalidMessage.
class InvalidMessageProbe : public InvalidMessage
{
public:
    using InvalidMessage::InvalidMessage;
    const QString& type() const { return m_type; }
    int typeId() const { return m_typeId; }
    const QString& uuid() const { return m_uuid; }
    const QJsonValue& data() const { return m_data; }
    ReplyHandler* client() const { return m_client; }
};

// A message kind of a server, answering through reply().
class PingMessage : public AbstractClientMessage
{
public:
    using AbstractClientMessage::AbstractClientMessage;
    // Puts the message's own members into the error, so that a test can find them again: 7 comes
    // back as errorClass, m_uuid as uuid and m_type as errorMessage. The new reply is passed on
    // and must not be deleted here.
    void process() override { reply(new ErrorMessage(ErrorMessage::ErrorData{7, m_uuid, m_type})); }
    bool hasValidData() const override { return m_data.isObject(); }
    const QJsonValue& data() const { return m_data; }
    int typeId() const { return m_typeId; }
};

// Reads the data part back from the serialized text rather than from json(), so toJsonString() is
// covered too. A text that does not parse gives an empty object, not a failure at this point.
QJsonObject dataOf(const ReplyMessage* reply)
{
    const QJsonDocument document = QJsonDocument::fromJson(reply->toJsonString().toUtf8());
    return document.object().value(QStringLiteral("data")).toObject();
}

struct InvalidCase
{
    const char* name;
    QString uuid;
    QString reason;
};

// The first uuid is a null QString, which must still arrive in the reply as a string. The last
// reason holds quotes and non-ASCII characters, which have to survive being written as JSON and
// read back.
const InvalidCase invalidCases[] = {
    {"a message without uuid", QString(), QStringLiteral("Got message without uuid")},
    {"a message without type", QStringLiteral("{c1}"), QStringLiteral("Message has no type")},
    {"a reason with non-ASCII text", QStringLiteral("ü-1"), QStringLiteral("Größe ✗ \"quoted\"")},
};

TEST(InvalidMessage, HasItsFixedEnvelope)
{
    CollectingHandler handler;
    for (const InvalidCase& c : invalidCases) {
        SCOPED_TRACE(c.name);
        const InvalidMessageProbe message(&handler, c.uuid, c.reason);
        EXPECT_TRUE(message.type().isEmpty());
        EXPECT_EQ(message.typeId(), 1);
        EXPECT_EQ(message.uuid(), c.uuid);
        EXPECT_TRUE(message.data().isNull());
        EXPECT_FALSE(message.data().isUndefined());
        EXPECT_EQ(message.client(), &handler);
        EXPECT_TRUE(message.hasValidData());
    }
    // Building and destroying messages sends nothing; a reply takes a call of process().
    EXPECT_TRUE(handler.replies.empty());
}

TEST(InvalidMessage, ProcessHandsTheHandlerAnErrorReply)
{
    for (const InvalidCase& c : invalidCases) {
        SCOPED_TRACE(c.name);
        CollectingHandler handler;
        InvalidMessage message(&handler, c.uuid, c.reason);
        message.process();
        ASSERT_EQ(handler.replies.size(), 1u);
        ASSERT_NE(dynamic_cast<ErrorMessage*>(handler.replies.front()), nullptr);
        // The outer level describes the reply itself and has a uuid of its own. The uuid of the
        // message being answered is in the data part.
        const QJsonObject top = handler.replies.front()->json();
        EXPECT_EQ(top.value(QStringLiteral("type")).toString(), QStringLiteral("error"));
        EXPECT_EQ(top.value(QStringLiteral("typeId")).toInt(0), -1);
        const QJsonObject data = dataOf(handler.replies.front());
        EXPECT_EQ(data.size(), 3);
        EXPECT_TRUE(data.value(QStringLiteral("uuid")).isString());
        EXPECT_EQ(data.value(QStringLiteral("uuid")).toString(), c.uuid);
        EXPECT_EQ(data.value(QStringLiteral("errorClass")).toInt(0), 1);
        EXPECT_EQ(data.value(QStringLiteral("errorMessage")).toString(), c.reason);
    }
}

TEST(InvalidMessage, EachProcessSendsOneMoreDistinctReply)
{
    auto handler = std::make_unique<CollectingHandler>();
    const std::shared_ptr<int> deleted = handler->deleted;
    {
        InvalidMessage message(handler.get(), QStringLiteral("u"), QStringLiteral("r"));
        message.process();
        message.process();
        message.process();
    }
    ASSERT_EQ(handler->replies.size(), 3u);
    EXPECT_NE(handler->replies[0], handler->replies[1]);
    EXPECT_NE(handler->replies[1], handler->replies[2]);
    EXPECT_NE(handler->replies[0]->json().value(QStringLiteral("uuid")),
              handler->replies[1]->json().value(QStringLiteral("uuid")));
    // The content is the same each time; what tells the replies apart is the outer uuid.
    EXPECT_EQ(dataOf(handler->replies[0]), dataOf(handler->replies[2]));
    // The message is gone; the replies are the handler's alone.
    EXPECT_EQ(*deleted, 0);
    handler.reset();
    EXPECT_EQ(*deleted, 3);
}

TEST(InvalidMessage, DeletingAMessageNeverTouchesItsHandler)
{
    StrictMock<MockReplyHandler> handler; // any call on it fails the test
    auto* message = new InvalidMessage(&handler, QStringLiteral("u"), QStringLiteral("r"));
    // Deletes through the base type, as the owner of a factory's result would, so the virtual
    // destructor is exercised as well.
    AbstractClientMessage* base = message;
    delete base;
}

TEST(InvalidMessage, AnExceptionFromTheHandlerLeavesProcess)
{
    MockReplyHandler handler;
    EXPECT_CALL(handler, handleReply(::testing::NotNull())).WillOnce([](ReplyMessage* reply) {
        delete reply; // the handler owns it from the call on
        throw std::runtime_error("connection gone");
    });
    InvalidMessage message(&handler, QStringLiteral("u"), QStringLiteral("r"));
    // process() lets the exception through, so its caller has to deal with it. As the handler has
    // already deleted the reply, process() must not free it again while the exception passes.
    EXPECT_THROW(message.process(), std::runtime_error);
}

TEST(AbstractClientMessage, CarriesItsEnvelopeAndRepliesThroughTheHandler)
{
    CollectingHandler handler;
    // An object, because PingMessage accepts no other kind of data as valid.
    const QJsonObject payload{{QStringLiteral("k"), 1}};
    PingMessage message(&handler, QStringLiteral("ping"), 9, QStringLiteral("p-1"), payload);
    EXPECT_EQ(message.typeId(), 9);
    EXPECT_EQ(message.data(), QJsonValue(payload));
    EXPECT_TRUE(message.hasValidData());
    message.process();
    ASSERT_EQ(handler.replies.size(), 1u);
    const QJsonObject data = dataOf(handler.replies.front());
    EXPECT_EQ(data.value(QStringLiteral("uuid")).toString(), QStringLiteral("p-1"));
    EXPECT_EQ(data.value(QStringLiteral("errorMessage")).toString(), QStringLiteral("ping"));
    EXPECT_EQ(data.value(QStringLiteral("errorClass")).toInt(0), 7);
}

} // namespace
