// The server host in-process, with a Qt WebSocket client on the same event loop: connection
// handles that outlive their connection or are used from other threads, and what a message kind
// can read of its connection. With raw clients: replies to a closing connection, back-pressure on
// a client that reads its backlog a little at a time, the idle timeout and the counters of
// /metrics.
#include "../support/json_client.h"
#include "../support/server_fixture.h"
#include "../support/under_valgrind.h"

#include <KemWebSocketServer/server.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QThread>
#include <QWebSocket>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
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

// A reply class with a text of its own making, which the host must send as it is, and its kind
// "own", whose reply goes straight back and through a handle, and the same again to a topic.
class OwnTextReply : public DataReply
{
public:
    explicit OwnTextReply(const QString& uuid)
        : DataReply(QStringLiteral("own"), 23, uuid, QJsonValue(QStringLiteral("from the object")))
    {}
    QString toJsonString() const override
    {
        return QStringLiteral(R"({"type":"own","uuid":"%1","data":"from toJsonString"})")
            .arg(json().value(QStringLiteral("uuid")).toString());
    }
};

class OwnTextMessage : public AbstractClientMessage
{
public:
    OwnTextMessage(Connection& connection, const QString& uuid, const QJsonValue& data)
        : AbstractClientMessage(&connection, QStringLiteral("own"), 23, uuid, data)
        , m_connection(connection)
    {}
    void process() override
    {
        reply(new OwnTextReply(m_uuid));
        m_connection.handle().send(std::make_unique<OwnTextReply>(m_uuid + QStringLiteral("-h")));
        m_connection.subscribe(QStringLiteral("own"));
        m_connection.topics().publish(QStringLiteral("own"),
                                      OwnTextReply(m_uuid + QStringLiteral("-t")));
    }
    bool hasValidData() const override { return true; }

private:
    Connection& m_connection;
};

// "quit": posts a reply through its connection's handle, closes the connection and replies
// once more; the posted reply arrives when the connection is already closing. Leaves the handle
// for the test.
class QuitMessage : public AbstractClientMessage
{
public:
    QuitMessage(Connection& connection, const QString& uuid, const QJsonValue& data)
        : AbstractClientMessage(&connection, QStringLiteral("quit"), 23, uuid, data)
        , m_connection(connection)
    {}
    void process() override
    {
        g_connectionThread = QThread::currentThread();
        const ConnectionHandle handle = m_connection.handle();
        {
            const std::lock_guard<std::mutex> lock(g_mutex);
            g_keptHandles.push_back(handle);
        }
        EXPECT_TRUE(handle.send(std::make_unique<CountedReply>(m_uuid, 1)));
        m_connection.close(4002, QStringLiteral("Done"));
        reply(new CountedReply(m_uuid, 2));
    }
    bool hasValidData() const override { return true; }

private:
    Connection& m_connection;
};

using KemWebSocketTest::closeCode;
using KemWebSocketTest::RawClient;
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
        kinds.add<KeepMessage>(QStringLiteral("keep"))
            .add<WhoMessage>(QStringLiteral("who"))
            .add<QuitMessage>(QStringLiteral("quit"))
            .add<OwnTextMessage>(QStringLiteral("own"));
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

TEST_F(ServerHost, RepliesReachingAClosingConnectionAreDeletedUnsent)
{
    RawClient client(port());
    client.send(RawClient::handshake() + RawClient::textFrame(R"({"type":"quit","uuid":"q"})"));
    ASSERT_TRUE(client.responseHead().startsWith("HTTP/1.1 101"));
    const RawClient::Frame frame = client.nextFrame();
    EXPECT_EQ(frame.opcode, 8) << "no reply goes out after the close";
    EXPECT_EQ(closeCode(frame.payload), 4002);
    // The reply sent after the close in process(), and the one posted before it, which reaches
    // the connection once it is closing.
    EXPECT_TRUE(runUntil([] { return g_deletedReplies == 2; }, 3000))
        << g_deletedReplies << " of 2 replies deleted";
    ASSERT_EQ(keptCount(), 1u);
    const ConnectionHandle handle = keptHandle();
    EXPECT_FALSE(handle.isOpen());
    EXPECT_FALSE(handle.send(std::make_unique<CountedReply>(QStringLiteral("late"), 3)));
    EXPECT_EQ(g_deletedReplies, 3);
    EXPECT_EQ(g_deletedOffConnectionThread, 1) << "only the late one, refused on this thread";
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

TEST_F(ServerHost, AReplysOwnTextIsSentAsItIsWhicheverWayItGoes)
{
    auto client = connect();
    client->sendTextMessage(QStringLiteral(R"({"type":"own","uuid":"o1"})"));
    ASSERT_TRUE(runUntil([&] { return received.size() == 3; }));
    QStringList uuids;
    for (const QJsonObject& reply : received) {
        EXPECT_EQ(reply.value(QStringLiteral("data")).toString(),
                  QStringLiteral("from toJsonString"));
        uuids << reply.value(QStringLiteral("uuid")).toString();
    }
    uuids.sort();
    EXPECT_EQ(uuids,
              (QStringList{QStringLiteral("o1"), QStringLiteral("o1-h"), QStringLiteral("o1-t")}));
}

// The order in which one connection's messages are served and its turns end: "mark" logs that it
// was served, and posts a call that logs the end of the turn it was served in.
std::mutex g_orderMutex;
std::vector<std::string> g_order;

// Kinds that answer later through a Responder: from another thread after a while, twice (only
// the first counts), never (the client still gets an answer), or by throwing a Rejection.
class LaterAnswers : public KemWebSocketTest::ServerFixture
{
protected:
    void SetUp() override
    {
        MessageRegistry kinds;
        kinds
            .addLater(QStringLiteral("later"), 7, nullptr,
                      [](Connection&, const QJsonValue& data, Responder responder) {
                          std::thread([responder, data] {
                              std::this_thread::sleep_for(std::chrono::milliseconds(20));
                              responder.answer(QJsonObject{{QStringLiteral("echo"), data}});
                          }).detach();
                      })
            .addLater(QStringLiteral("twice"), 8, nullptr,
                      [](Connection&, const QJsonValue&, Responder responder) {
                          EXPECT_TRUE(responder.answer(QJsonValue(1)));
                          EXPECT_FALSE(responder.answer(QJsonValue(2)));
                          EXPECT_FALSE(responder.answer(Answer::rejected(QStringLiteral("no"))));
                      })
            .addLater(QStringLiteral("never"), 9, nullptr,
                      [](Connection&, const QJsonValue&, Responder) {})
            .addLater(QStringLiteral("refuse"), 10, nullptr,
                      [](Connection&, const QJsonValue&, Responder) -> void {
                          throw Rejection(QStringLiteral("Not now"));
                      });
        startServer(ServerOptions(), kinds.factoryMaker());
    }
};

TEST_F(LaterAnswers, EveryMessageGetsExactlyOneAnswerWithItsUuid)
{
    KemWebSocketTest::JsonClient client(server->url());
    for (const char* type : {"later", "twice", "never", "refuse"}) {
        client.socket.sendTextMessage(
            QStringLiteral(R"({"type":"%1","uuid":"u-%1","data":5})").arg(QLatin1String(type)));
    }
    ASSERT_TRUE(runUntil([&] { return client.received.size() >= 4; }));
    client.ask(QStringLiteral("twice"), {}); // a round trip later, nothing else has come
    ASSERT_EQ(client.received.size(), 5u);
    std::map<QString, QJsonObject> byUuid;
    for (std::size_t i = 0; i < 4; ++i) {
        byUuid[client.received[i].value(QStringLiteral("uuid")).toString()] = client.received[i];
    }
    ASSERT_EQ(byUuid.size(), 4u) << "one answer per message";
    EXPECT_EQ(byUuid[QStringLiteral("u-later")].value(QStringLiteral("data")).toObject(),
              (QJsonObject{{QStringLiteral("echo"), 5}}));
    EXPECT_EQ(byUuid[QStringLiteral("u-later")].value(QStringLiteral("typeId")).toInt(), 7);
    EXPECT_EQ(byUuid[QStringLiteral("u-twice")].value(QStringLiteral("data")).toInt(), 1);
    // Error replies carry the client's uuid inside their data.
    const auto errorOf = [&byUuid](const char* uuid) {
        for (const auto& [key, reply] : byUuid) {
            const QJsonObject data = reply.value(QStringLiteral("data")).toObject();
            if (reply.value(QStringLiteral("type")).toString() == QLatin1String("error") &&
                data.value(QStringLiteral("uuid")).toString() == QLatin1String(uuid)) {
                return data;
            }
        }
        return QJsonObject();
    };
    EXPECT_EQ(errorOf("u-never").value(QStringLiteral("errorMessage")).toString(),
              QStringLiteral("Internal error"));
    EXPECT_EQ(errorOf("u-refuse").value(QStringLiteral("errorMessage")).toString(),
              QStringLiteral("Not now"));
}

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

// "sized": answers with a string of data.n characters, and records what waited for its client
// when it was served.
std::mutex g_unsentMutex;
std::vector<qint64> g_unsentWhenServed;

MessageRegistry sizedKinds()
{
    MessageRegistry kinds;
    kinds.add(QStringLiteral("sized"), 30, nullptr,
              [](Connection& connection, const QJsonValue& data) {
                  {
                      const std::lock_guard<std::mutex> lock(g_unsentMutex);
                      g_unsentWhenServed.push_back(connection.unsentBytes());
                  }
                  return Answer(QJsonValue(QString(data[u"n"].toInt(), QLatin1Char('x'))));
              });
    return kinds;
}

QByteArray sizedRequest(int n, const QByteArray& padding = {})
{
    return R"({"type":"sized","uuid":"s","data":{"n":)" + QByteArray::number(n) + R"(,"pad":")" +
           padding + R"("}})";
}

// The largest send buffer the kernel grows a TCP socket's to (4 MiB unless tuned).
qint64 largestSendBuffer()
{
    QFile file(QStringLiteral("/proc/sys/net/ipv4/tcp_wmem"));
    const QList<QByteArray> values = file.open(QIODevice::ReadOnly)
                                         ? file.readAll().simplified().split(' ')
                                         : QList<QByteArray>{};
    const qint64 largest = values.size() == 3 ? values[2].toLongLong() : 0;
    return std::max<qint64>(largest, qint64{4} << 20);
}

class BackPressure : public KemWebSocketTest::ServerFixture
{
protected:
    void SetUp() override
    {
        const std::lock_guard<std::mutex> lock(g_unsentMutex);
        g_unsentWhenServed.clear();
    }
};

TEST_F(BackPressure, ReadingResumesOnlyOnceHalfOfWhatWaitedHasGoneOut)
{
    // The steps it measures are those of the kernel's buffers draining while the server runs at
    // full speed. Under valgrind, which runs the server's threads and the client's one at a time
    // and many times slower, the server at times serves every request before it stops reading
    // (about 1 run in 5 here); the other suites run it.
    if (KemWebSocketTest::underValgrind()) {
        GTEST_SKIP() << "timing of the kernel's buffers, not memory: left to the other suites";
    }
    // The kernel takes a share of what the server writes: on loopback a send buffer of up to
    // tcp_wmem's largest, which reports room again only once a third of it has drained. The
    // bound is well above that, so that what the server holds falls in steps much smaller than
    // half of the bound; the client's receive window is kept small.
    const qint64 bound = 2 * largestSendBuffer();
    ServerOptions options;
    options.threads = 1;
    options.maxUnsentBytes = bound;
    options.stallTimeoutMs = 60000;
    startServer(options, sizedKinds().factoryMaker());

    constexpr int replyCharacters = 200000;
    // Enough to fill the kernel's buffers and the bound, and then the bound's upper half a few
    // times.
    const int requests = static_cast<int>((largestSendBuffer() + 3 * bound) / replyCharacters);
    RawClient client(port(), 4096);
    QByteArray frames;
    for (int n = 0; n < requests; ++n) {
        frames += RawClient::textFrame(sizedRequest(replyCharacters));
    }
    client.send(RawClient::handshake() + frames);
    ASSERT_TRUE(client.responseHead().startsWith("HTTP/1.1 101"));
    // Read no further, the client lets the server fill the kernel's buffers and the bound, and
    // stop reading.
    const auto served = [] {
        const std::lock_guard<std::mutex> lock(g_unsentMutex);
        return g_unsentWhenServed.size();
    };
    for (std::size_t before = 0; before == 0 || served() != before;) {
        before = served();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_LT(served(), std::size_t(requests)) << "the server stopped reading";

    // The client reads its backlog a few KiB at a time.
    // Every reply is the same, over 64 KiB: its header is 10 bytes, the last 8 its length.
    ASSERT_TRUE(runUntil([&] { return client.readAvailable() && client.buffer().size() >= 10; }));
    ASSERT_EQ(client.buffer().left(2), QByteArray("\x81\x7f"));
    const qint64 frameSize =
        10 +
        qFromBigEndian<qint64>(reinterpret_cast<const uchar*>(client.buffer().constData() + 2));
    ASSERT_GT(frameSize, replyCharacters);
    const qint64 expected = requests * frameSize;
    qint64 received = 0;
    QElapsedTimer timer;
    timer.start();
    while (received < expected && client.isOpen() && timer.elapsed() < 60000) {
        client.readAvailable();
        received += client.buffer().size();
        client.buffer().clear();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ASSERT_EQ(received, expected) << "the client got every reply";

    // A request served right after one whose reply took what waits over the bound was read
    // after a pause; it must find at most half of the bound waiting. (Served without any output
    // between them, it would have been read before the pause.)
    const std::lock_guard<std::mutex> lock(g_unsentMutex);
    ASSERT_EQ(g_unsentWhenServed.size(), std::size_t(requests));
    int resumptions = 0;
    qint64 mostWaiting = 0;
    std::size_t mostAt = 0;
    for (std::size_t i = 1; i < g_unsentWhenServed.size(); ++i) {
        const qint64 before = g_unsentWhenServed[i - 1] + frameSize;
        const qint64 now = g_unsentWhenServed[i];
        if (before > bound && now < before) {
            ++resumptions;
            if (now > mostWaiting) {
                mostWaiting = now;
                mostAt = i;
            }
        }
    }
    EXPECT_LE(mostWaiting, bound / 2) << "request " << mostAt << " was read with " << mostWaiting
                                      << " bytes waiting, of a bound of " << bound;
    EXPECT_GE(resumptions, 1) << "reading stopped and resumed";
}

// A connection from which nothing arrives for the idle timeout is closed with 1001; pings count
// as activity.
struct IdleCase
{
    const char* name;
    int pingsEvery100Ms; // pings sent before the client falls silent
};

void PrintTo(const IdleCase& row, std::ostream* out)
{
    *out << row.name;
}

class IdleTimeout : public KemWebSocketTest::ServerFixture,
                    public ::testing::WithParamInterface<IdleCase>
{};

TEST_P(IdleTimeout, ClosesAConnectionSilentForTheTimeoutWith1001)
{
    constexpr int idleTimeoutMs = 300;
    ServerOptions options;
    options.threads = 1;
    options.idleTimeoutMs = idleTimeoutMs;
    startServer(options, sizedKinds().factoryMaker());
    RawClient client(port());
    client.send(RawClient::handshake());
    ASSERT_TRUE(client.responseHead().startsWith("HTTP/1.1 101"));
    // A masked ping carrying "p".
    const QByteArray ping("\x89\x81\x12\x34\x56\x78\x62", 7);
    QElapsedTimer silent;
    silent.start();
    for (int n = 0; n < GetParam().pingsEvery100Ms; ++n) {
        runUntil([] { return false; }, 100);
        client.send(ping);
        const RawClient::Frame pong = client.nextFrame(2000);
        ASSERT_EQ(pong.opcode, 10) << "ping " << n << " answered with a pong, not closed";
        EXPECT_EQ(pong.payload, QByteArray("p"));
        silent.start();
    }
    const RawClient::Frame frame = client.nextFrame(5000);
    ASSERT_EQ(frame.opcode, 8);
    EXPECT_EQ(closeCode(frame.payload), 1001);
    EXPECT_GE(silent.elapsed(), idleTimeoutMs - 50) << "closed only after the client fell silent";
    EXPECT_LT(silent.elapsed(), 5 * idleTimeoutMs);
}

INSTANTIATE_TEST_SUITE_P(Clients, IdleTimeout,
                         ::testing::Values(IdleCase{"ASilentClient", 0},
                                           IdleCase{"AClientPingingForFourTimeoutsAndThenSilent",
                                                    12}),
                         [](const auto& row) { return std::string(row.param.name); });

// What GET /metrics answers, its head left out.
QByteArray metricsOf(quint16 port)
{
    RawClient client(port);
    client.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(client.responseHead().startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(runUntil([&] { return !client.readAvailable(); }));
    return client.buffer();
}

// The value of \a sample ("name" or "name{labels}") in \a metrics; -1 when it is not there.
double sampleOf(const QByteArray& metrics, const QByteArray& sample)
{
    for (const QByteArray& line : metrics.split('\n')) {
        if (line.startsWith(sample + ' ')) {
            return line.mid(sample.size() + 1).toDouble();
        }
    }
    return -1;
}

class Counters : public KemWebSocketTest::ServerFixture
{
protected:
    void SetUp() override
    {
        ServerOptions options;
        options.threads = 2;
        startServer(options, sizedKinds().factoryMaker());
    }
};

TEST_F(Counters, CountTheConnectionsMessagesRepliesClosesAndRefusals)
{
    const QList<QByteArray> texts = {sizedRequest(3), sizedRequest(5), "not json",
                                     R"({"type":"nope","uuid":"u"})"};
    RawClient client(port());
    QByteArray frames;
    qint64 textBytes = 0;
    for (const QByteArray& text : texts) {
        frames += RawClient::textFrame(text);
        textBytes += text.size();
    }
    client.send(RawClient::handshake() + frames);
    ASSERT_TRUE(client.responseHead().startsWith("HTTP/1.1 101"));
    for (qsizetype n = 0; n < texts.size(); ++n) {
        ASSERT_EQ(client.nextFrame().opcode, 1);
    }
    EXPECT_EQ(sampleOf(metricsOf(port()), "kem_connections_open"), 1);
    // A binary message closes the connection with 1003.
    client.send(QByteArray("\x82\x81\x00\x00\x00\x00\x01", 7));
    const RawClient::Frame close = client.nextFrame();
    ASSERT_EQ(close.opcode, 8);
    EXPECT_EQ(closeCode(close.payload), 1003);
    client.send(QByteArray("\x88\x82\x00\x00\x00\x00\x03\xeb", 8));
    ::shutdown(client.descriptor(), SHUT_RDWR);
    ASSERT_TRUE(runUntil([&] { return server->connectionCount() == 0; }));
    // Two refused at the handshake.
    RawClient foreign(port());
    foreign.send(RawClient::handshake("/", "Origin: http://evil.example\r\n"));
    EXPECT_TRUE(foreign.responseHead().startsWith("HTTP/1.1 403"));
    RawClient keyless(port());
    keyless.send(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    EXPECT_TRUE(keyless.responseHead().startsWith("HTTP/1.1 400"));

    const QByteArray metrics = metricsOf(port());
    const struct
    {
        QByteArray sample;
        double value;
    } rows[] = {
        {"kem_connections_accepted_total", 1},
        {"kem_connections_open", 0},
        {R"(kem_messages_received_total{type="sized"})", 2},
        {R"(kem_messages_received_total{type="invalid"})", 2},
        {R"(kem_replies_total{error_class="none"})", 2},
        {R"(kem_replies_total{error_class="1"})", 1},
        {R"(kem_replies_total{error_class="2"})", 1},
        {R"(kem_replies_total{error_class="3"})", 0},
        {R"(kem_closes_total{code="1003"})", 1},
        {R"(kem_closes_total{code="1000"})", 0},
        {R"(kem_connections_refused_total{reason="origin"})", 1},
        {R"(kem_connections_refused_total{reason="bad_request"})", 1},
        {R"(kem_connections_refused_total{reason="draining"})", 0},
        {"kem_received_bytes_total", double(textBytes)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sample.toStdString());
        EXPECT_EQ(sampleOf(metrics, row.sample), row.value);
    }
}

// The byte counters against what the client sent and received, with the traffic heavier one
// way or the other.
struct TrafficCase
{
    const char* name;
    int replyCharacters;
    int requestPadding;
};

void PrintTo(const TrafficCase& row, std::ostream* out)
{
    *out << row.name;
}

class ByteCounters : public Counters, public ::testing::WithParamInterface<TrafficCase>
{};

TEST_P(ByteCounters, CountWhatWentEachWay)
{
    constexpr int messages = 20;
    RawClient client(port());
    const QByteArray text =
        sizedRequest(GetParam().replyCharacters, QByteArray(GetParam().requestPadding, 'p'));
    QByteArray frames;
    for (int n = 0; n < messages; ++n) {
        frames += RawClient::textFrame(text);
    }
    client.send(RawClient::handshake() + frames);
    const QByteArray head = client.responseHead();
    ASSERT_TRUE(head.startsWith("HTTP/1.1 101"));
    qint64 frameBytes = 0;
    for (int n = 0; n < messages; ++n) {
        const RawClient::Frame reply = client.nextFrame();
        ASSERT_EQ(reply.opcode, 1);
        frameBytes += reply.payload.size() + (reply.payload.size() < 126 ? 2 : 4);
    }
    // The client closes; the server answers and goes.
    client.send(QByteArray("\x88\x82\x00\x00\x00\x00\x03\xe8", 8));
    const RawClient::Frame close = client.nextFrame();
    ASSERT_EQ(close.opcode, 8);
    frameBytes += 2 + close.payload.size();
    ::shutdown(client.descriptor(), SHUT_RDWR);
    ASSERT_TRUE(runUntil([&] { return server->connectionCount() == 0; }));

    const QByteArray metrics = metricsOf(port());
    EXPECT_EQ(sampleOf(metrics, "kem_received_bytes_total"), double(messages * text.size()));
    // Every frame the client got; the handshake's response may be counted too.
    const double sent = sampleOf(metrics, "kem_sent_bytes_total");
    EXPECT_GE(sent, double(frameBytes));
    EXPECT_LE(sent, double(frameBytes + head.size()));
}

INSTANTIATE_TEST_SUITE_P(Directions, ByteCounters,
                         ::testing::Values(TrafficCase{"SmallRequestsLargeReplies", 20000, 0},
                                           TrafficCase{"LargeRequestsSmallReplies", 1, 20000}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
