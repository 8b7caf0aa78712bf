// The server host in-process, with a Qt WebSocket client on the same event loop: connection
// handles that outlive their connection or are used from other threads, and what a message kind
// can read of its connection.
#include "../support/server_fixture.h"

#include <KemWebSocketServer/server.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QThread>
#include <QWebSocket>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace KemWebSocket;

// Counts the replies deleted, and whether each was deleted (so sent) on another thread than
// the one that serves the connection.
std::atomic<int> g_deletedReplies{0};
std::atomic<int> g_deletedOffConnectionThread{0};
std::atomic<QThread*> g_connectionThread{nullptr};

class CountedReply : public DataReply
{
public:
    CountedReply(const QString& uuid, int n)
        : DataReply(QStringLiteral("pushed"), 20, uuid, QJsonValue(n))
    {}
    ~CountedReply() override
    {
        ++g_deletedReplies;
        if (QThread::currentThread() != g_connectionThread.load()) {
            ++g_deletedOffConnectionThread;
        }
    }
};

// "keep": answers nothing now; leaves its connection's handle for the test to use later. The
// kinds run on the server's threads, the test on the main thread.
std::mutex g_mutex;
std::vector<ConnectionHandle> g_keptHandles;

std::size_t keptCount()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_keptHandles.size();
}

ConnectionHandle keptHandle()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_keptHandles.front();
}

class KeepMessage : public AbstractClientMessage
{
public:
    KeepMessage(Connection& connection, const QString& uuid, const QJsonValue& data)
        : AbstractClientMessage(&connection, QStringLiteral("keep"), 21, uuid, data)
        , m_handle(connection.handle())
    {}
    void process() override
    {
        g_connectionThread = QThread::currentThread();
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_keptHandles.push_back(m_handle);
    }
    bool hasValidData() const override { return true; }

private:
    ConnectionHandle m_handle;
};

// "who": answers with what the connection knows of its client and its handshake request.
class WhoMessage : public AbstractClientMessage
{
public:
    WhoMessage(Connection& connection, const QString& uuid, const QJsonValue& data)
        : AbstractClientMessage(&connection, QStringLiteral("who"), 22, uuid, data)
        , m_connection(connection)
    {}
    void process() override
    {
        auto* visits = std::any_cast<int>(&m_connection.userData());
        if (!visits) {
            m_connection.userData() = 0;
            visits = std::any_cast<int>(&m_connection.userData());
        }
        ++*visits;
        reply(new DataReply(m_type, m_typeId, m_uuid,
                            QJsonObject{
                                {QStringLiteral("peer"), m_connection.peerAddress().toString()},
                                {QStringLiteral("path"), m_connection.path()},
                                {QStringLiteral("token"),
                                 m_connection.query().queryItemValue(QStringLiteral("token"))},
                                {QStringLiteral("auth"),
                                 QString::fromLatin1(m_connection.requestHeader("authorization"))},
                                {QStringLiteral("origin"), m_connection.origin()},
                                {QStringLiteral("visits"), *visits},
                            }));
    }
    bool hasValidData() const override { return true; }

private:
    Connection& m_connection;
};

using KemWebSocketTest::runUntil;

class ServerHost : public KemWebSocketTest::ServerFixture
{
protected:
    void SetUp() override
    {
        {
            const std::lock_guard<std::mutex> lock(g_mutex);
            g_keptHandles.clear();
        }
        g_deletedReplies = 0;
        g_deletedOffConnectionThread = 0;
        MessageRegistry kinds;
        kinds.add<KeepMessage>(QStringLiteral("keep")).add<WhoMessage>(QStringLiteral("who"));
        ServerOptions options;
        options.allowedOrigins = QStringList{QStringLiteral("http://app.example")};
        startServer(options, kinds.factoryMaker());
    }

    void TearDown() override
    {
        ServerFixture::TearDown();
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_keptHandles.clear();
    }

    // A client connected to the server, with every text it receives collected.
    std::unique_ptr<QWebSocket> connect(const QNetworkRequest& request,
                                        const QString& origin = QString())
    {
        auto client = std::make_unique<QWebSocket>(origin);
        QObject::connect(client.get(), &QWebSocket::textMessageReceived,
                         [this](const QString& text) {
                             received.push_back(QJsonDocument::fromJson(text.toUtf8()).object());
                         });
        client->open(request);
        EXPECT_TRUE(runUntil([&] { return client->state() == QAbstractSocket::ConnectedState; }));
        return client;
    }
    std::unique_ptr<QWebSocket> connect() { return connect(QNetworkRequest(server->url())); }

    std::vector<QJsonObject> received;
};

TEST_F(ServerHost, AHandleOutlivesItsConnectionAndDeletesWhatItCannotSend)
{
    auto client = connect();
    client->sendTextMessage(QStringLiteral(R"({"type":"keep","uuid":"k1"})"));
    ASSERT_TRUE(runUntil([] { return keptCount() == 1; }));
    const ConnectionHandle handle = keptHandle();
    EXPECT_TRUE(handle.isOpen());

    client->close();
    ASSERT_TRUE(runUntil([&] { return server->connectionCount() == 0; }));
    EXPECT_FALSE(handle.isOpen());
    EXPECT_FALSE(handle.send(std::make_unique<CountedReply>(QStringLiteral("late"), 1)));
    EXPECT_EQ(g_deletedReplies, 1);
    EXPECT_FALSE(
        ConnectionHandle().send(std::make_unique<CountedReply>(QStringLiteral("none"), 2)));
    EXPECT_EQ(g_deletedReplies, 2);
    EXPECT_TRUE(received.empty());
}

TEST_F(ServerHost, AReplyPostedJustBeforeTheConnectionGoesIsDeletedWithIt)
{
    auto client = connect();
    client->sendTextMessage(QStringLiteral(R"({"type":"keep","uuid":"k1"})"));
    ASSERT_TRUE(runUntil([] { return keptCount() == 1; }));
    // Posted while the connection is open; the server and its connections go right after,
    // before or after the delivery ran: either way the reply is deleted once.
    const ConnectionHandle handle = keptHandle();
    EXPECT_TRUE(handle.send(std::make_unique<CountedReply>(QStringLiteral("p"), 1)));
    server.reset();
    EXPECT_EQ(g_deletedReplies, 1);
    EXPECT_FALSE(handle.isOpen());
}

TEST_F(ServerHost, HandlesFromOtherThreadsDeliverInOrderOnTheConnectionsThread)
{
    auto client = connect();
    client->sendTextMessage(QStringLiteral(R"({"type":"keep","uuid":"k1"})"));
    ASSERT_TRUE(runUntil([] { return keptCount() == 1; }));
    const ConnectionHandle handle = keptHandle();

    constexpr int perThread = 50;
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([handle, t, &accepted] {
            for (int n = 0; n < perThread; ++n) {
                if (handle.send(std::make_unique<CountedReply>(QString::number(t), n))) {
                    ++accepted;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(accepted, 2 * perThread);
    ASSERT_TRUE(runUntil([&] { return received.size() == 2 * perThread; }));
    int next[2] = {0, 0};
    for (const QJsonObject& reply : received) {
        const int t = reply.value(QStringLiteral("uuid")).toString().toInt();
        ASSERT_TRUE(t == 0 || t == 1);
        EXPECT_EQ(reply.value(QStringLiteral("data")).toInt(-1), next[t]++) << "thread " << t;
    }
    EXPECT_EQ(g_deletedReplies, 2 * perThread);
    EXPECT_EQ(g_deletedOffConnectionThread, 0) << "replies are sent on the connection's thread";
    EXPECT_NE(g_connectionThread.load(), QThread::currentThread());
}

TEST_F(ServerHost, AKindReadsItsClientsRequestAndKeepsStatePerConnection)
{
    QUrl url = server->url();
    url.setPath(QStringLiteral("/rooms/7"));
    url.setQuery(QStringLiteral("token=abc%20d"));
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer xyz");
    auto first = connect(request, QStringLiteral("http://app.example"));
    auto second = connect();
    first->sendTextMessage(QStringLiteral(R"({"type":"who","uuid":"w1"})"));
    first->sendTextMessage(QStringLiteral(R"({"type":"who","uuid":"w2"})"));
    ASSERT_TRUE(runUntil([&] { return received.size() == 2; }));
    second->sendTextMessage(QStringLiteral(R"({"type":"who","uuid":"w3"})"));
    ASSERT_TRUE(runUntil([&] { return received.size() == 3; }));

    const QJsonObject who = received[1].value(QStringLiteral("data")).toObject();
    EXPECT_EQ(who.value(QStringLiteral("peer")).toString(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(who.value(QStringLiteral("path")).toString(), QStringLiteral("/rooms/7"));
    EXPECT_EQ(who.value(QStringLiteral("token")).toString(), QStringLiteral("abc d"));
    EXPECT_EQ(who.value(QStringLiteral("auth")).toString(), QStringLiteral("Bearer xyz"));
    EXPECT_EQ(who.value(QStringLiteral("origin")).toString(), QStringLiteral("http://app.example"));
    EXPECT_EQ(who.value(QStringLiteral("visits")).toInt(), 2);
    const QJsonObject other = received[2].value(QStringLiteral("data")).toObject();
    EXPECT_EQ(other.value(QStringLiteral("visits")).toInt(), 1) << "state is per connection";
    EXPECT_EQ(other.value(QStringLiteral("auth")).toString(), QString());
}

// The order in which one connection's messages are served and its turns end: "mark" logs that it
// was served, and posts a call that logs the end of the turn it was served in.
std::mutex g_orderMutex;
std::vector<std::string> g_order;

class TurnsOfOneConnection : public KemWebSocketTest::ServerFixture,
                             public ::testing::WithParamInterface<int>
{};

TEST_P(TurnsOfOneConnection, EndAfterTheirShareOfCharacters)
{
    {
        const std::lock_guard<std::mutex> lock(g_orderMutex);
        g_order.clear();
    }
    MessageRegistry kinds;
    kinds.add(QStringLiteral("mark"), 1, nullptr,
              [](Connection& connection, const QJsonValue& data) {
                  const std::string n = data[u"n"].toString().toStdString();
                  {
                      const std::lock_guard<std::mutex> lock(g_orderMutex);
                      g_order.push_back("served " + n);
                  }
                  QMetaObject::invokeMethod(
                      &connection,
                      [n] {
                          const std::lock_guard<std::mutex> lock(g_orderMutex);
                          g_order.push_back("turn of " + n);
                      },
                      Qt::QueuedConnection);
                  return Answer(QJsonValue(true));
              });
    ServerOptions options;
    options.threads = 1;
    options.messagesPerTurn = 100;
    options.charactersPerTurn = GetParam();
    startServer(options, kinds.factoryMaker());
    KemWebSocketTest::RawClient client(port());
    QByteArray frames;
    for (int n = 1; n <= 3; ++n) {
        frames += KemWebSocketTest::RawClient::textFrame(
            R"({"type":"mark","uuid":"u","data":{"n":")" + QByteArray::number(n) + R"("}})");
    }
    client.send(KemWebSocketTest::RawClient::handshake() + frames);
    ASSERT_TRUE(client.responseHead().startsWith("HTTP/1.1 101"));
    for (int n = 0; n < 3; ++n) {
        ASSERT_EQ(client.nextFrame().opcode, 1);
    }
    ASSERT_TRUE(KemWebSocketTest::runUntil([] {
        const std::lock_guard<std::mutex> lock(g_orderMutex);
        return g_order.size() == 6;
    }));
    const std::lock_guard<std::mutex> lock(g_orderMutex);
    const std::vector<std::string> oneTurnEach = {"served 1",  "turn of 1", "served 2",
                                                  "turn of 2", "served 3",  "turn of 3"};
    const std::vector<std::string> allInOneTurn = {"served 1",  "served 2",  "served 3",
                                                   "turn of 1", "turn of 2", "turn of 3"};
    // Each message is about 40 characters long.
    EXPECT_EQ(g_order, GetParam() <= 40 ? oneTurnEach : allInOneTurn);
}

INSTANTIATE_TEST_SUITE_P(Budgets, TurnsOfOneConnection, ::testing::Values(30, 100000),
                         [](const auto& row) { return "Characters" + std::to_string(row.param); });

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
