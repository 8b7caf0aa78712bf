// Topics in-process: subscriptions on the serving threads, publishes from any thread, the order
// and the count of what each subscriber gets, and the bound on what waits for a slow reader.
#include "../support/json_client.h"
#include "../support/server_fixture.h"

#include <KemWebSocketServer/server.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using namespace KemWebSocket;
using KemWebSocketTest::RawClient;
using Client = KemWebSocketTest::JsonClient;
using KemWebSocketTest::runUntil;

// A push whose serialisations are counted.
std::atomic<int> g_serialised{0};
// Counts in toJsonString(), which publishing threads may run at the same time, hence the atomic
// counter.
class CountedPush : public DataReply
{
public:
    CountedPush(const QString& tag, int n)
        : DataReply(QStringLiteral("push"), 100, QString(),
                    QJsonObject{{QStringLiteral("tag"), tag}, {QStringLiteral("n"), n}})
    {}
    QString toJsonString() const override
    {
        ++g_serialised;
        return DataReply::toJsonString();
    }
};

// The handle of the connection that subscribed last.
std::mutex g_handleMutex;
// Guarded by g_handleMutex: a serving thread writes it while the test's thread reads it.
ConnectionHandle g_lastSubscriber;

ConnectionHandle lastSubscriber()
{
    const std::lock_guard<std::mutex> lock(g_handleMutex);
    return g_lastSubscriber;
}

// "sub" subscribes its connection to data.topic and answers with the topic's count; "pub"
// publishes data.text to data.topic, leaving the sender out.
MessageRegistry kinds()
{
    MessageRegistry registry;
    registry
        .add(QStringLiteral("sub"), 1, nullptr,
             [](Connection& connection, const QJsonValue& data) -> Answer {
                 const QString topic = data[u"topic"].toString();
                 // Subscribing comes before counting, so the answer includes this connection. The
                 // handle is stored before the answer is returned, so a client that has its answer
                 // can rely on lastSubscriber().
                 connection.subscribe(topic);
                 const std::lock_guard<std::mutex> lock(g_handleMutex);
                 g_lastSubscriber = connection.handle();
                 return QJsonValue(connection.topics().subscriberCount(topic));
             })
        .add(QStringLiteral("pub"), 2, nullptr,
             [](Connection& connection, const QJsonValue& data) -> Answer {
                 // The last argument names the connection to leave out, here the sender's own.
                 return QJsonValue(connection.topics().publish(
                     data[u"topic"].toString(), QStringLiteral("push"), 100,
                     QJsonObject{{QStringLiteral("text"), data[u"text"]}}, connection.handle()));
             });
    return registry;
}

class Topics : public KemWebSocketTest::ServerFixture
{
protected:
    // Must run before subscribers(), which connects to the running server's url().
    void start(const ServerOptions& options) { startServer(options, kinds().factoryMaker()); }
    // \a count clients on the server, each subscribed to \a topic.
    std::vector<std::unique_ptr<Client>> subscribers(int count, const QString& topic)
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < count; ++i) {
            // Each client sits behind a unique_ptr because it holds a QWebSocket, which can be
            // neither copied nor moved when the vector grows.
            clients.push_back(std::make_unique<Client>(server->url()));
            clients.back()->ask(QStringLiteral("sub"), {{QStringLiteral("topic"), topic}});
        }
        return clients;
    }
};

TEST_F(Topics, EverySubscriberOnEveryThreadGetsEachPublisherThreadsPushesOnceAndInOrder)
{
    ServerOptions options;
    options.threads = 4;
    start(options);
    // Eight in "room" and two in "elsewhere" make the two topics and ten subscriptions expected
    // below, spread over four serving threads.
    auto members = subscribers(8, QStringLiteral("room"));
    auto others = subscribers(2, QStringLiteral("elsewhere"));
    EXPECT_EQ(server->topics().subscriberCount(QStringLiteral("room")), 8);
    EXPECT_EQ(server->topics().topicCount(), 2);
    EXPECT_EQ(server->topics().subscriptionCount(), 10);

    constexpr int perThread = 200;
    // The counter is global to the process, so counts of earlier tests are dropped before the
    // publishers start.
    g_serialised = 0;
    std::vector<std::thread> publishers;
    for (int t = 0; t < 2; ++t) {
        publishers.emplace_back([this, t] {
            for (int n = 0; n < perThread; ++n) {
                server->topics().publish(QStringLiteral("room"),
                                         CountedPush(QString::number(t), n));
            }
        });
    }
    for (std::thread& publisher : publishers) {
        publisher.join();
    }
    // Two publishers with 200 pushes each make 400 serialisations; one per subscriber would make
    // 3200.
    EXPECT_EQ(g_serialised, 2 * perThread) << "one serialisation per publish, not per subscriber";
    for (const auto& member : members) {
        ASSERT_TRUE(runUntil([&] { return member->pushes().size() == 2 * perThread; }))
            << member->pushes().size() << " pushes";
        // next[t] is the number expected next from publisher t. The two publishers may interleave
        // in any way, but each one's numbers must run 0, 1, 2 and so on; a gap, repeat or swap
        // breaks the match.
        int next[2] = {0, 0};
        for (const QJsonObject& push : member->pushes()) {
            const int t = push.value(QStringLiteral("tag")).toString().toInt();
            EXPECT_EQ(push.value(QStringLiteral("n")).toInt(), next[t]++) << "publisher " << t;
        }
    }
    // Lets pushes that strayed to the other topic's clients be read before they are found empty.
    QCoreApplication::processEvents();
    for (const auto& other : others) {
        EXPECT_TRUE(other->pushes().empty());
    }
}

TEST_F(Topics, PublishesSerialisedByTheCallerReachEverySubscriberInOneOrder)
{
    ServerOptions options;
    options.threads = 3;
    start(options);
    auto members = subscribers(6, QStringLiteral("t"));
    // Held across the whole publish, serialisation included, so the publishes of all three threads
    // follow one another in a single order. Every member must then show the same list of 300,
    // which is more than the order per publisher checked in the test above.
    std::mutex order;
    std::vector<std::thread> publishers;
    for (int t = 0; t < 3; ++t) {
        publishers.emplace_back([&, t] {
            for (int n = 0; n < 100; ++n) {
                const std::lock_guard<std::mutex> lock(order);
                server->topics().publish(QStringLiteral("t"), CountedPush(QString::number(t), n));
            }
        });
    }
    for (std::thread& publisher : publishers) {
        publisher.join();
    }
    for (const auto& member : members) {
        ASSERT_TRUE(runUntil([&] { return member->pushes().size() == 300; }));
    }
    for (const auto& member : members) {
        EXPECT_EQ(member->pushes(), members.front()->pushes());
    }
}

TEST_F(Topics, ASendersPublishLeavesItOutAndAConnectionThatGoesLeavesItsTopics)
{
    ServerOptions options;
    options.threads = 2;
    start(options);
    auto members = subscribers(3, QStringLiteral("t"));
    members[0]->ask(QStringLiteral("pub"), {{QStringLiteral("topic"), QStringLiteral("t")},
                                            {QStringLiteral("text"), QStringLiteral("hello")}});
    // The answer counts all three subscribers, the sender among them, although only the other two
    // receive the push.
    EXPECT_EQ(members[0]->received.back().value(QStringLiteral("data")).toInt(), 3);
    for (std::size_t i : {1u, 2u}) {
        ASSERT_TRUE(runUntil([&] { return members[i]->pushes().size() == 1; }));
        EXPECT_EQ(members[i]->pushes()[0].value(QStringLiteral("text")).toString(),
                  QStringLiteral("hello"));
    }
    EXPECT_TRUE(members[0]->pushes().empty()) << "the sender was left out";

    members[2]->socket.close();
    // The close travels over the network, so the test waits for the server to notice it. The
    // topic's count is read straight after, which requires the subscriptions to be gone once the
    // connection is no longer counted.
    ASSERT_TRUE(runUntil([&] { return server->connectionCount() == 2; }));
    EXPECT_EQ(server->topics().subscriberCount(QStringLiteral("t")), 2);
    // Destroying the clients drops their sockets without a further call to close().
    members.clear();
    ASSERT_TRUE(runUntil([&] { return server->connectionCount() == 0; }));
    EXPECT_EQ(server->topics().subscriberCount(QStringLiteral("t")), 0);
    EXPECT_EQ(server->topics().topicCount(), 0) << "no topic keeps a connection that went";
    // With nobody left on the topic, publish() reports 0.
    EXPECT_EQ(server->topics().publish(QStringLiteral("t"), CountedPush(QStringLiteral("x"), 0)),
              0);
}

// Pushes to a client that never reads: what waits for it never passes the bound by more than
// one push, and then the policy applies.
struct SlowCase
{
    const char* name;
    ServerOptions::SlowClients policy;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const SlowCase& row, std::ostream* out)
{
    *out << row.name;
}

// Topics already derives from the fixture's test class, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SlowReader : public Topics, public ::testing::WithParamInterface<SlowCase>
{};

TEST_P(SlowReader, WhatWaitsForAClientThatDoesNotReadStaysWithinTheBound)
{
    constexpr qint64 bound = qint64{256} << 10;
    ServerOptions options;
    // One thread serves both clients, so the fast one's progress also shows that the slow one does
    // not hold up that thread.
    options.threads = 1;
    options.maxUnsentBytes = bound;
    options.slowClients = GetParam().policy;
    start(options);
    // The slow client subscribes through a raw socket with a tiny receive window.
    RawClient slow(port(), 4096);
    // The subscription is sent along with the handshake, without waiting for the response. The
    // replies are then read in order: the 101 head first, then the text frame that answers "sub".
    slow.send(RawClient::handshake() +
              RawClient::textFrame(R"({"type":"sub","uuid":"s","data":{"topic":"t"}})"));
    ASSERT_TRUE(slow.responseHead().startsWith("HTTP/1.1 101"));
    ASSERT_EQ(slow.nextFrame().opcode, 1);
    // Taken before the fast client subscribes, since that would overwrite the stored handle.
    const ConnectionHandle slowHandle = lastSubscriber();
    auto fast = subscribers(1, QStringLiteral("t"));

    const QString text(16 << 10, QLatin1Char('x')); // pushes of about 16 KiB
    qint64 largest = 0;
    int published = 0;
    // 200 pushes of 16 KiB come to 3,276,800 bytes of text, over twelve times the bound of
    // 262,144, so the backlog outgrows what the sockets' own buffers take up. Waiting for the fast
    // member each time keeps its own backlog small, so the policy does not strike it.
    for (; published < 200; ++published) {
        server->topics().publish(QStringLiteral("t"), CountedPush(text, published));
        // The fast member takes each push before the next.
        ASSERT_TRUE(
            runUntil([&] { return fast[0]->pushes().size() == std::size_t(published) + 1; }));
        // Sampled after every push, because the backlog may have fallen again by the end, for
        // instance once the connection is closed.
        largest = std::max(largest, slowHandle.unsentBytes());
    }
    EXPECT_GT(largest, bound / 2) << "the slow client's backlog did build up";
    // The limit is 262,144 + 16,384 + 64 = 278,592 bytes, the 64 being room for what surrounds the
    // text in a push.
    EXPECT_LE(largest, bound + text.size() + 64) << "at most one push beyond the bound";
    ASSERT_TRUE(runUntil([&] { return fast[0]->pushes().size() == 200; }))
        << "the fast member got " << fast[0]->pushes().size();

    if (GetParam().policy == ServerOptions::SlowClients::Close) {
        // Closed: what it reads now ends with a close frame of 1008, or the connection is cut.
        RawClient::Frame frame;
        // Pushes sent before the close are still in the pipe and come out first, so text frames
        // are skipped.
        do {
            frame = slow.nextFrame();
        } while (frame.opcode == 1);
        if (frame.opcode == 8) {
            EXPECT_EQ(KemWebSocketTest::closeCode(frame.payload), 1008);
        } else {
            EXPECT_FALSE(slow.isOpen());
        }
        ASSERT_TRUE(runUntil([&] { return server->connectionCount() == 1; }));
    } else {
        // Still open, its pushes in order with the newest dropped.
        int last = -1;
        int count = 0;
        // Starting from -1 lets push 0 pass. Numbers may jump where pushes were dropped but must
        // not fall back. The loop ends once no further text frame comes, and isOpen() then tells
        // silence from a closed connection.
        for (RawClient::Frame frame = slow.nextFrame(2000); frame.opcode == 1;
             frame = slow.nextFrame(2000)) {
            const int n = QJsonDocument::fromJson(frame.payload)
                              .object()
                              .value(QStringLiteral("data"))
                              .toObject()
                              .value(QStringLiteral("n"))
                              .toInt();
            EXPECT_GT(n, last);
            last = n;
            ++count;
        }
        EXPECT_TRUE(slow.isOpen());
        EXPECT_GT(count, 0);
        EXPECT_LT(count, 200) << "some pushes were dropped";
        EXPECT_EQ(server->connectionCount(), 2);
    }
}

// The row's name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Policies, SlowReader,
    ::testing::Values(SlowCase{"ClosedWith1008", ServerOptions::SlowClients::Close},
                      SlowCase{"NewestPushesDropped", ServerOptions::SlowClients::DropPushes}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
