/*
 * Feeds JSON texts to serveText and checks the single reply each one yields, the error class and
 * message on failure, and what reaches the log. The fixture's serve() passes a text through
 * FailingFactory, which lets the server's own factory build first and then swaps in a throwing
 * message for two types. The reply lands in CollectingHandler, and its JSON is handed back to the
 * test. Factory, handler and logger live for a whole test, so replies and log records pile up over
 * several serve() calls.
 */
#include "message_road.h"

#include "../support/mock_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ExampleServer;
using namespace KemWebSocket;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::NiceMock;
using ::testing::Not;
using ::testing::Return;

// Takes ownership of each raw reply pointer it is given, so replies stay readable until the
// fixture goes.
class CollectingHandler : public ReplyHandler
{
public:
    void handleReply(ReplyMessage* message) override { replies.emplace_back(message); }
    std::vector<std::unique_ptr<ReplyMessage>> replies;
};

// A message kind whose processing fails, as a feature's code might.
class FailingMessage : public AbstractClientMessage
{
public:
    FailingMessage(ReplyHandler* client, const QString& uuid, bool standard)
        : AbstractClientMessage(client, QStringLiteral("fail"), 9, uuid, QJsonValue())
        , m_standard(standard)
    {}
    void process() override
    {
        // The two throws need different catch clauses: a handler for std::exception takes the
        // first, but an int passes it by and is stopped only by a catch-all.
        if (m_standard) {
            throw std::runtime_error("secret detail of the failure");
        }
        throw 7;
    }
    bool hasValidData() const override { return true; }

private:
    bool m_standard;
};

// The server's factory plus kinds that fail: "fail" throws a std::exception, "failodd" an int.
class FailingFactory : public ServerMessageFactory
{
public:
    using ServerMessageFactory::ServerMessageFactory;
    // The base call has to come first: m_type and m_uuid are read after it and describe the text
    // just handled.
    AbstractClientMessage* createMessage(ReplyHandler* client, const QString& message) override
    {
        // Held in a unique_ptr so that the base's message is freed when a FailingMessage replaces
        // it; release() passes it on otherwise.
        std::unique_ptr<AbstractClientMessage> made(
            ServerMessageFactory::createMessage(client, message));
        if (m_type == QLatin1String("fail") || m_type == QLatin1String("failodd")) {
            return new FailingMessage(client, m_uuid, m_type == QLatin1String("fail"));
        }
        return made.release();
    }
};

class ServerRoad : public ::testing::Test
{
protected:
    ServerRoad()
    {
        // A gmock bool defaults to false, which would hide warnings guarded by this query.
        ON_CALL(logger, isWarningEnabled()).WillByDefault(Return(true));
        ON_CALL(logger, log(_, _, _, _, _))
            .WillByDefault([this](HBX::LogLevel level, const std::string& text, const char*, int,
                                  const char*) {
                records.push_back({level, text});
            });
    }

    QJsonObject serve(const QString& text)
    {
        const std::size_t before = handler.replies.size();
        // The count is checked with EXPECT since ASSERT cannot be used in a function that returns
        // a value.
        serveText(factory, handler, text, logger);
        EXPECT_EQ(handler.replies.size(), before + 1) << "exactly one answer per text";
        return handler.replies.empty() ? QJsonObject() : handler.replies.back()->json();
    }

    NiceMock<TestSupport::MockLogger> logger;
    std::vector<std::pair<HBX::LogLevel, std::string>> records;
    // Built from the logger, so it must be declared after it.
    FailingFactory factory{logger};
    CollectingHandler handler;
};

QJsonObject dataOf(const QJsonObject& reply)
{
    return reply.value(QStringLiteral("data")).toObject();
}

TEST_F(ServerRoad, AFailingProcessIsAnsweredAsAnInternalError)
{
    const struct
    {
        const char* name;
        QString text;
        QString uuid;
    } cases[] = {
        {"a std::exception", QStringLiteral(R"({"type":"fail","uuid":"f-1"})"),
         QStringLiteral("f-1")},
        {"an exception of another type", QStringLiteral(R"({"type":"failodd","uuid":"f-2"})"),
         QStringLiteral("f-2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so the count of two below covers this text alone.
        records.clear();
        const QJsonObject reply = serve(c.text);
        EXPECT_EQ(reply.value(QStringLiteral("type")).toString(), QStringLiteral("error"));
        const QJsonObject data = dataOf(reply);
        EXPECT_EQ(data.value(QStringLiteral("errorClass")).toInt(0), 3);
        EXPECT_EQ(data.value(QStringLiteral("errorMessage")).toString(),
                  QStringLiteral("Internal error"));
        EXPECT_EQ(data.value(QStringLiteral("uuid")).toString(), c.uuid);
        // The kinds are unknown to the server's own factory, so a warning comes first.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1].first, HBX::LogLevel::Error);
    }
    // The exception's text reaches the log, never the client.
    EXPECT_THAT(handler.replies.front()->toJsonString().toStdString(),
                Not(HasSubstr("secret detail")));
    serve(QStringLiteral(R"({"type":"fail","uuid":"f-3"})"));
    ASSERT_FALSE(records.empty());
    // Records have piled up since the last clear, so the newest one is the error of "f-3".
    EXPECT_THAT(records.back().second, HasSubstr("secret detail of the failure"));
}

TEST_F(ServerRoad, TextThatIsNotJsonGetsItsOwnErrorClassAndNoEarlierUuid)
{
    serve(QStringLiteral(R"({"type":"echo","uuid":"before","data":1})"));
    // The broken text is 17 characters long, so the offset in the message is its very end. It
    // names the uuid "before" too, yet neither that nor the one kept from the echo may appear.
    const QJsonObject data = dataOf(serve(QStringLiteral(R"({"uuid":"before",)")));
    EXPECT_EQ(data.value(QStringLiteral("errorClass")).toInt(0), 2);
    EXPECT_EQ(data.value(QStringLiteral("errorMessage")).toString(),
              QStringLiteral("Invalid JSON: unterminated object at offset 17"));
    // toString() gives an empty string for a missing value as well, so the type is checked apart.
    EXPECT_TRUE(data.value(QStringLiteral("uuid")).isString());
    EXPECT_EQ(data.value(QStringLiteral("uuid")).toString(), QString());
    EXPECT_TRUE(factory.currentUuid().isEmpty());
}

TEST_F(ServerRoad, ServesTheKinds)
{
    const QJsonObject echo = serve(QStringLiteral(R"({"type":"echo","uuid":"e","data":[true]})"));
    EXPECT_EQ(echo, (QJsonObject{{QStringLiteral("type"), QStringLiteral("echo")},
                                 {QStringLiteral("typeId"), 1},
                                 {QStringLiteral("uuid"), QStringLiteral("e")},
                                 {QStringLiteral("data"), QJsonArray{true}}}));
    const QJsonObject sum =
        serve(QStringLiteral(R"({"type":"add","uuid":"s","data":{"a":-9007199254740992,"b":5}})"));
    // The operand is -2^53, so the sum is -9007199254740987; toInteger() reads it as a 64-bit
    // integer.
    EXPECT_EQ(dataOf(sum).value(QStringLiteral("sum")).toInteger(), -9007199254740992LL + 5);
}

} // namespace
