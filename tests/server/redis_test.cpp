// Topics across processes through a real Redis: two servers in this process, each with its own
// link, stand for two processes of a deployment. What crosses, once and in order; which channels
// a server holds; names from clients kept apart; texts from elsewhere checked; Redis going away
// and coming back; a stalled Redis; the application's own commands.
#include "../support/json_client.h"
#include "../support/spawned_process.h"

#include <KemWebSocketServer/server.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace KemWebSocket;
using KemWebSocketTest::runUntil;
using Client = KemWebSocketTest::JsonClient;

// Listening on port 0 lets the system pick an unused port. The probe closes when it goes out of
// scope on return, which frees the number for redis-server to bind.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// redis-server on a free port in a temporary folder, without persistence; and a plain hiredis
// connection to it for the test's own looks.
class RedisServer
{
public:
    // The port is chosen once, here, so a stop() followed by start() brings Redis back at the same
    // url(). The servers' links can then find it again without being told anything new.
    explicit RedisServer(QStringList extra = {})
        : m_extra(std::move(extra))
        , m_port(freePort())
    {}
    // The process is gone before the members are destroyed, so m_dir removes its folder only after
    // redis-server has stopped using it.
    ~RedisServer()
    {
        disconnect();
        stop();
    }

    // Spawns the process, then polls with connect(), since a spawned redis-server needs a moment
    // before it listens. Returns false when the spawn fails or no connection comes within the
    // limit.
    bool start()
    {
        const QByteArray port = QByteArray::number(m_port);
        const QByteArray dir = m_dir.path().toUtf8();
        std::vector<QByteArray> arguments{"redis-server", "--port", port, "--bind",
                                          "127.0.0.1",    "--save", "",   "--appendonly",
                                          "no",           "--dir",  dir};
        // Each extra is one argument of its own, so an option and its value take two entries, as
        // in "--requirepass" and "s3cret".
        for (const QString& extra : m_extra) {
            arguments.push_back(extra.toUtf8());
        }
        m_pid = KemWebSocketTest::spawnProcess(std::move(arguments), "/dev/null", false);
        if (m_pid == 0) {
            return false;
        }
        return runUntil([this] { return connect(); }, 10000);
    }

    // SIGKILL also ends a process that pause() has stopped, so a test may finish while Redis is
    // paused. waitpid() reaps the child and returns once it has ended, so that a following start()
    // can bind the same port.
    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            // Zero means that no process runs. A second stop(), such as the destructor's after a
            // test's own, then signals nobody.
            m_pid = 0;
        }
        disconnect();
    }

    // SIGSTOP freezes the process but leaves its sockets open: the servers see silence, not a
    // disconnect. Call it only while Redis runs, because kill() with pid 0 signals the test's own
    // process group.
    void pause(bool paused) { ::kill(m_pid, paused ? SIGSTOP : SIGCONT); }

    QString url() const { return QStringLiteral("redis://127.0.0.1:%1/0").arg(m_port); }

    // Sends a command on the test's own connection; the reply's integer, or its text.
    long long integer(const std::vector<QByteArray>& arguments)
    {
        redisReply* reply = command(arguments);
        // -1 covers a missing connection, a failed command and a reply of another type, errors
        // included, so none of them can pass for a count.
        const long long value = reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -1;
        // freeReplyObject() accepts null, so the case without a reply needs no branch.
        freeReplyObject(reply);
        return value;
    }
    QList<QByteArray> strings(const std::vector<QByteArray>& arguments)
    {
        QList<QByteArray> out;
        redisReply* reply = command(arguments);
        if (reply && reply->type == REDIS_REPLY_ARRAY) {
            for (size_t i = 0; i < reply->elements; ++i) {
                // The explicit length keeps zero bytes inside a value. A nil element has no text
                // and becomes an empty entry, so MGET of a missing key still gives a list of one.
                out.append(QByteArray(reply->element[i]->str,
                                      static_cast<qsizetype>(reply->element[i]->len)));
            }
        }
        freeReplyObject(reply);
        return out;
    }
    // Subscribers of \a channel, as PUBSUB NUMSUB counts them.
    long long subscribers(const QByteArray& channel)
    {
        redisReply* reply = command({"PUBSUB", "NUMSUB", channel});
        // The reply is a flat list of name and count. One channel therefore gives two elements,
        // and the count is the second.
        const long long value = reply && reply->type == REDIS_REPLY_ARRAY && reply->elements == 2
                                    ? reply->element[1]->integer
                                    : -1;
        freeReplyObject(reply);
        return value;
    }

private:
    // Opens a fresh connection on each call, as start() calls it again and again until it
    // succeeds. A context with err set is still allocated, so it goes through disconnect() just as
    // a live one does.
    bool connect()
    {
        disconnect();
        m_context = redisConnect("127.0.0.1", m_port);
        if (!m_context || m_context->err) {
            disconnect();
            return false;
        }
        redisReply* reply = command({"PING"});
        // PONG comes as a status reply. With extra arguments the established connection is enough,
        // whatever the PING brought.
        const bool ok = reply && reply->type == REDIS_REPLY_STATUS;
        freeReplyObject(reply);
        return ok || !m_extra.isEmpty(); // a server with a password answers NOAUTH
    }
    void disconnect()
    {
        if (m_context) {
            redisFree(m_context);
            // Null makes disconnect() repeatable; the destructor reaches it twice, once directly
            // and once through stop().
            m_context = nullptr;
        }
    }
    // The caller owns the reply and must free it; without a connection it is null. Passing lengths
    // beside the pointers sends arbitrary bytes unchanged, which the test with broken UTF-8 needs.
    // The call blocks, and this thread's event loop stands still meanwhile.
    redisReply* command(const std::vector<QByteArray>& arguments)
    {
        if (!m_context) {
            return nullptr;
        }
        std::vector<const char*> argv;
        std::vector<size_t> lengths;
        for (const QByteArray& argument : arguments) {
            argv.push_back(argument.constData());
            lengths.push_back(static_cast<size_t>(argument.size()));
        }
        return static_cast<redisReply*>(redisCommandArgv(m_context, static_cast<int>(argv.size()),
                                                         argv.data(), lengths.data()));
    }

    QTemporaryDir m_dir;
    QStringList m_extra;
    quint16 m_port;
    pid_t m_pid = 0;
    redisContext* m_context = nullptr;
};

// "sub" subscribes to data.topic; "pub" publishes data.n to data.topic, leaving the sender out;
// "unsub" leaves data.topic; "ping" answers at once.
MessageRegistry kinds()
{
    MessageRegistry registry;
    registry
        .add(QStringLiteral("sub"), 1, nullptr,
             [](Connection& connection, const QJsonValue& data) -> Answer {
                 // The answer speaks for the subscription on this server. A test that needs the
                 // channel held in Redis waits with crossing() afterwards.
                 connection.subscribe(data[u"topic"].toString());
                 return QJsonValue(true);
             })
        .add(QStringLiteral("pub"), 2, nullptr,
             [](Connection& connection, const QJsonValue& data) -> Answer {
                 // The last argument names the connection to leave out. Tests that call publish()
                 // on the server directly pass none, and then every subscriber gets the push.
                 return QJsonValue(connection.topics().publish(
                     data[u"topic"].toString(), QStringLiteral("push"), 100,
                     QJsonObject{{QStringLiteral("n"), data[u"n"]}}, connection.handle()));
             })
        .add(QStringLiteral("unsub"), 3, nullptr,
             [](Connection& connection, const QJsonValue& data) -> Answer {
                 return QJsonValue(connection.unsubscribe(data[u"topic"].toString()));
             })
        .add(QStringLiteral("ping"), 4, nullptr,
             [](Connection&, const QJsonValue&) -> Answer { return QJsonValue(true); })
        // Subscribes to data.topic, then answers once a Redis command has answered.
        .addLater(QStringLiteral("subThenAsk"), 5, nullptr,
                  [](Connection& connection, const QJsonValue& data, const Responder& responder) {
                      // The subscription has to come before the command: the test of this kind
                      // checks that the command's reply comes only once the subscription holds in
                      // Redis.
                      connection.subscribe(data[u"topic"].toString());
                      connection.redis().command({"PING"}, &connection,
                                                 [responder](const RedisReply& reply) {
                                                     // The responder is captured by copy because the
                                                     // handler has returned by the time Redis replies. An
                                                     // error reply is answered as false, not left open.
                                                     responder.answer(QJsonValue(!reply.isError()));
                                                 });
                  });
    return registry;
}

// Comparing the result with range() checks for loss, duplicates and order in one go. A push
// without an integer n counts as 0.
std::vector<int> numbers(const Client& client)
{
    std::vector<int> out;
    for (const QJsonObject& push : client.pushes()) {
        out.push_back(push.value(QStringLiteral("n")).toInt());
    }
    return out;
}

// The upper bound is left out: range(0, 3) gives 0, 1, 2, and equal bounds give an empty list.
std::vector<int> range(int from, int to)
{
    std::vector<int> out;
    for (int n = from; n < to; ++n) {
        out.push_back(n);
    }
    return out;
}

// The value of one sample of /metrics on \a port, -1 when it is not there. The servers accept on
// this thread: the test's event loop runs while it waits.
double metric(quint16 port, const QByteArray& sample)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // The socket buffers the request until it is connected. "Connection: close" makes the server
    // end the connection after the response, and that end is what the wait below looks for.
    socket.write("GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    QByteArray response;
    runUntil([&] {
        response += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    response += socket.readAll();
    for (const QByteArray& line : response.split('\n')) {
        // The added space forces a match on the whole sample name, labels included, so a longer
        // name with the same beginning is passed over. For "kem_redis_up 1" the name has 12
        // characters and the value is read from position 13.
        if (line.startsWith(sample + ' ')) {
            return line.mid(sample.size() + 1).toDouble();
        }
    }
    return -1;
}

// Gives each test a Redis of its own and lets it start servers and clients as needed. The servers
// share one Redis and one prefix, and that is what makes them meet on the same channels.
class RedisTopics : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The skip returns from SetUp() before Redis is started; TearDown() still runs and finds
        // both lists empty.
        if (QStandardPaths::findExecutable(QStringLiteral("redis-server")).isEmpty()) {
            GTEST_SKIP() << "redis-server is not installed";
        }
        ASSERT_TRUE(redis.start());
    }

    void TearDown() override
    {
        // Clients go before the servers they are connected to, and both go while the redis member
        // still exists.
        clients.clear();
        servers.clear();
    }

    // Overwrites port, threads and the Redis address and prefix in whatever the test passes, and
    // keeps its other options, such as the queue limits. Port 0 lets several servers listen at
    // once. The reference stays valid as the vector grows, since the vector holds pointers, and
    // ends when the server is removed.
    Server& startServer(ServerOptions options = ServerOptions())
    {
        options.port = 0;
        options.threads = 2;
        options.redisUrl = redis.url();
        options.redisPrefix = QStringLiteral("kem-test:");
        servers.push_back(std::make_unique<Server>(options, kinds().factoryMaker()));
        QString error;
        EXPECT_TRUE(servers.back()->listen(&error)) << error.toStdString();
        return *servers.back();
    }

    // Without a topic the client only connects. The clients list owns it, so it stays connected
    // when the test's reference goes out of scope.
    Client& client(const Server& server, const QString& subscribeTo = QString())
    {
        clients.push_back(std::make_unique<Client>(server.url()));
        if (!subscribeTo.isEmpty()) {
            clients.back()->ask(QStringLiteral("sub"), {{QStringLiteral("topic"), subscribeTo}});
        }
        return *clients.back();
    }

    // Takes the topic already escaped. Tests write the escaped form out by hand, so the server's
    // escaping is compared with a literal and not with itself.
    QByteArray channel(const QByteArray& escapedTopic) const
    {
        return "kem-test:topic:" + escapedTopic;
    }

    // Waits until every server's link is up and \a servers subscribe \a topic's channel.
    bool crossing(const QByteArray& escapedTopic, int holders)
    {
        // The holders are servers, not clients: a server with two subscribers to a topic counts
        // once. The links are checked first because with no link up the count would be 0 as well,
        // and a wait for 0 holders would end too early.
        return runUntil([&] {
            for (const auto& server : servers) {
                if (!server->redis().isConnected()) {
                    return false;
                }
            }
            return redis.subscribers(channel(escapedTopic)) == holders;
        });
    }

    // Declared first so that it is destroyed last, after the servers that connect to it.
    RedisServer redis;
    std::vector<std::unique_ptr<Server>> servers;
    std::vector<std::unique_ptr<Client>> clients;
};

// The sender subscribes too; otherwise its empty list of pushes would prove nothing about leaving
// the sender out. One neighbour shares its server, two members sit on the other, and one client
// there follows another topic.
TEST_F(RedisTopics, APublishReachesEverySubscriberOnEveryServerOnceInOrderAndNotItsSender)
{
    Server& a = startServer();
    Server& b = startServer();
    Client& sender = client(a, QStringLiteral("room"));
    Client& neighbour = client(a, QStringLiteral("room"));
    Client& far1 = client(b, QStringLiteral("room"));
    Client& far2 = client(b, QStringLiteral("room"));
    Client& elsewhere = client(b, QStringLiteral("other"));
    ASSERT_TRUE(crossing("room", 2));

    for (int n = 0; n < 200; ++n) {
        // Sent raw rather than with ask(), so that the messages leave back to back and ordering is
        // tested under a burst.
        sender.socket.sendTextMessage(
            QStringLiteral(R"({"type":"pub","uuid":"u","data":{"topic":"room","n":%1}})").arg(n));
    }
    for (Client* member : {&neighbour, &far1, &far2}) {
        // At least 200, not exactly 200: a duplicate then shows up in the comparison below instead
        // of as a wait that times out.
        ASSERT_TRUE(runUntil([&] { return member->pushes().size() >= 200; }))
            << member->pushes().size();
    }
    // Anything more, a second copy say, would be here by the time a round trip has gone by.
    far1.ask(QStringLiteral("ping"), {});
    neighbour.ask(QStringLiteral("ping"), {});
    for (Client* member : {&neighbour, &far1, &far2}) {
        EXPECT_EQ(numbers(*member), range(0, 200));
    }
    EXPECT_TRUE(sender.pushes().empty());
    EXPECT_TRUE(elsewhere.pushes().empty());

    // And the other way, from a publisher that is no subscriber.
    a.topics().publish(QStringLiteral("room"), QStringLiteral("push"), 100,
                       QJsonObject{{QStringLiteral("n"), 1000}});
    b.topics().publish(QStringLiteral("room"), QStringLiteral("push"), 100,
                       QJsonObject{{QStringLiteral("n"), 2000}});
    // These two publishes name no sender, so the former sender gets both: 0 + 2 pushes for it and
    // 200 + 2 for far2. Each of the two also covers one direction, as one push starts on its own
    // server and the other crosses.
    ASSERT_TRUE(
        runUntil([&] { return sender.pushes().size() == 2 && far2.pushes().size() == 202; }));
    far2.ask(QStringLiteral("ping"), {});
    sender.ask(QStringLiteral("ping"), {});
    EXPECT_EQ(numbers(far2).size(), 202u);
    EXPECT_EQ(sender.pushes().size(), 2u);
    EXPECT_GT(metric(static_cast<quint16>(b.url().port()), "kem_redis_received_total"), 0);
}

TEST_F(RedisTopics, ACommandAfterASubscriptionRunsOnceTheSubscriptionHoldsInRedis)
{
    Server& a = startServer();
    Server& b = startServer();
    Client& member = client(a);
    // Both links must be up before the rounds begin, because what b publishes while its link is
    // down does not cross.
    ASSERT_TRUE(runUntil([&] { return a.redis().isConnected() && b.redis().isConnected(); }));
    // Each round: a new topic, a command right behind its subscription, and, as soon as the
    // command has answered, a publish on the other server, which must arrive. Without the link's
    // wait the race is narrow on an idle machine and shows on a loaded or sanitized one.
    constexpr int rounds = 100;
    const auto answered = [&member] {
        // Counts only answers whose data is true, so a PING that failed leaves the round waiting
        // and the test fails there.
        return std::count_if(
            member.received.begin(), member.received.end(), [](const QJsonObject& m) {
                return m.value(QStringLiteral("type")).toString() == QLatin1String("subThenAsk") &&
                       m.value(QStringLiteral("data")).toBool();
            });
    };
    for (int n = 0; n < rounds; ++n) {
        // A new topic each round forces a new subscription in Redis; a topic already held would
        // leave nothing to race with.
        const QString topic = QStringLiteral("round-%1").arg(n);
        member.socket.sendTextMessage(
            QStringLiteral(R"({"type":"subThenAsk","uuid":"u","data":{"topic":"%1"}})").arg(topic));
        ASSERT_TRUE(runUntil([&] { return answered() == n + 1; }));
        b.topics().publish(topic, QStringLiteral("push"), 100,
                           QJsonObject{{QStringLiteral("n"), n}});
    }
    ASSERT_TRUE(runUntil([&] { return member.pushes().size() == rounds; }))
        << member.pushes().size() << " of " << rounds;
    EXPECT_EQ(numbers(member), range(0, rounds));
}

TEST_F(RedisTopics, AServerHoldsATopicsChannelOnlyWhileItHasSubscribersAndEscapesItsName)
{
    Server& a = startServer();
    Server& b = startServer();
    // The name mixes the separator ':', the pattern characters * ? [ ], a space, a non-ASCII
    // letter and a newline. Escaping works on UTF-8 bytes: ':' becomes %3A, and the letter U+00FC,
    // two bytes, becomes %C3%BC.
    const QString odd = QStringLiteral("a:b*?[x] \u00fc\n");
    const QByteArray escaped = "a%3Ab%2A%3F%5Bx%5D%20%C3%BC%0A";
    Client& one = client(a, odd);
    ASSERT_TRUE(crossing(escaped, 1));
    EXPECT_EQ(redis.strings({"PUBSUB", "CHANNELS", "kem-test:topic:*"}),
              QList<QByteArray>{channel(escaped)});
    {
        Client& two = client(b, odd);
        Client& three = client(b, odd);
        ASSERT_TRUE(crossing(escaped, 2));
        // One of b's two subscribers leaves while the other stays, so b must keep the channel and
        // the count must remain 2, one for each server.
        two.ask(QStringLiteral("unsub"), {{QStringLiteral("topic"), odd}});
        three.ask(QStringLiteral("ping"), {});
        QCoreApplication::processEvents();
        EXPECT_EQ(redis.subscribers(channel(escaped)), 2) << "b still has a subscriber";
        // The end of this block closes nothing, as the clients list owns the client. Closing the
        // socket is what takes away b's last subscriber, here without an unsub.
        three.socket.close();
        ASSERT_TRUE(crossing(escaped, 1)) << "b's last subscriber went";
    }
    one.ask(QStringLiteral("unsub"), {{QStringLiteral("topic"), odd}});
    ASSERT_TRUE(crossing(escaped, 0));
    // Subscribing again after leaving, quickly and often, ends with the channel held.
    for (int i = 0; i < 20; ++i) {
        one.ask(QString::fromLatin1(i % 2 == 0 ? "sub" : "unsub"),
                {{QStringLiteral("topic"), odd}});
    }
    // The loop ends with i = 19, an unsub, so this last sub decides the outcome: the channel must
    // be held.
    one.ask(QStringLiteral("sub"), {{QStringLiteral("topic"), odd}});
    ASSERT_TRUE(crossing(escaped, 1));
    // Redis may count the subscriber while the link still works through the toggles (one
    // SUBSCRIBE or UNSUBSCRIBE at a time), and what is published while it is unsubscribed is not
    // delivered: publish until a push arrives, which only a channel held in the end makes sure of.
    ASSERT_TRUE(runUntil([&] {
        b.topics().publish(odd, QStringLiteral("push"), 100, QJsonObject{{QStringLiteral("n"), 7}});
        return runUntil([&] { return !one.pushes().empty(); }, 100);
    }));
    const std::vector<int> received = numbers(one);
    // How many publishes it took is unknown, so the count is left open; only the content is
    // checked, every push being a 7.
    EXPECT_EQ(std::count(received.cbegin(), received.cend(), 7), std::ptrdiff_t(received.size()));
    // The application's keys are kept apart from the host's channels and from each other.
    EXPECT_EQ(a.redis().key({QStringLiteral("room"), QStringLiteral("a:b")}),
              QByteArray("kem-test:app:room:a%3Ab"));
    // Without escaping, the single part "a:b" and the two parts "a" and "b" would give the same
    // key.
    EXPECT_NE(a.redis().key({QStringLiteral("a:b")}),
              a.redis().key({QStringLiteral("a"), QStringLiteral("b")}));
}

TEST_F(RedisTopics, OnlyAValidTextFromElsewhereReachesTheClients)
{
    Server& a = startServer();
    Client& member = client(a, QStringLiteral("t"));
    ASSERT_TRUE(crossing("t", 1));
    // A text on a channel starts with a 16-character id, followed by the JSON message.
    const QByteArray id = "0123456789abcdef";
    // The first is shorter than an id. The second continues with bytes that cannot occur in UTF-8,
    // and the third ends in the middle of a three-byte character.
    for (const QByteArray& bad : {QByteArray("short"), id + "\xff\xfe", id + "\xe2\x82"}) {
        // PUBLISH returns the number of receivers. The 1 shows that the server was handed the
        // text, so its absence at the client comes from the server's check and not from a lost
        // message.
        EXPECT_EQ(redis.integer({"PUBLISH", channel("t"), bad}), 1);
    }
    EXPECT_EQ(redis.integer({"PUBLISH", channel("t"), id + R"({"data":{"n":5},"type":"push"})"}),
              1);
    ASSERT_TRUE(runUntil([&] { return member.pushes().size() == 1; }));
    member.ask(QStringLiteral("ping"), {});
    EXPECT_EQ(numbers(member), std::vector<int>{5});
    // Each of the three bad texts is counted once, and the valid one is not.
    EXPECT_EQ(
        metric(static_cast<quint16>(a.url().port()), "kem_redis_dropped_total{reason=\"invalid\"}"),
        3);
}

TEST_F(RedisTopics, WhileRedisIsAwayLocalTopicsGoOnAndWhenItIsBackEveryTopicCrossesAgain)
{
    Server& a = startServer();
    Server& b = startServer();
    Client& near = client(a, QStringLiteral("room"));
    Client& far = client(b, QStringLiteral("room"));
    ASSERT_TRUE(crossing("room", 2));
    const quint16 portA = static_cast<quint16>(a.url().port());
    EXPECT_EQ(metric(portA, "kem_redis_up"), 1);

    redis.stop();
    ASSERT_TRUE(runUntil([&] { return !a.redis().isConnected() && !b.redis().isConnected(); }));
    EXPECT_EQ(metric(portA, "kem_redis_up"), 0);
    // Published with the link down: it reaches the local subscriber at once and is the single
    // message counted as dropped for "away" further down.
    a.topics().publish(QStringLiteral("room"), QStringLiteral("push"), 100,
                       QJsonObject{{QStringLiteral("n"), 1}});
    ASSERT_TRUE(runUntil([&] { return near.pushes().size() == 1; })) << "local topics go on";
    near.ask(QStringLiteral("ping"), {});
    EXPECT_EQ(near.received.back().value(QStringLiteral("data")).toBool(), true)
        << "requests are served";
    QTcpSocket health;
    health.connectToHost(QHostAddress::LocalHost, portA);
    health.write("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // The request does not ask for the connection to be closed, so the wait is for the first bytes
    // and not for a disconnect as in metric().
    ASSERT_TRUE(runUntil([&] { return health.bytesAvailable() > 0; }));
    EXPECT_TRUE(health.readAll().startsWith("HTTP/1.1 200")) << "the process still serves";

    ASSERT_TRUE(redis.start());
    ASSERT_TRUE(crossing("room", 2)) << "both servers subscribe again";
    a.topics().publish(QStringLiteral("room"), QStringLiteral("push"), 100,
                       QJsonObject{{QStringLiteral("n"), 2}});
    ASSERT_TRUE(runUntil([&] { return far.pushes().size() == 1; }));
    far.ask(QStringLiteral("ping"), {});
    // The list holds 2 alone: the push numbered 1 was dropped and is not sent later, when the link
    // is back.
    EXPECT_EQ(numbers(far), std::vector<int>{2}) << "only what was published while away is lost";
    EXPECT_EQ(metric(portA, "kem_redis_dropped_total{reason=\"away\"}"), 1);
    // One outage counts as one disconnect, however many attempts to reconnect fail in between.
    EXPECT_EQ(metric(portA, "kem_redis_disconnects_total"), 1);
    EXPECT_GE(metric(portA, "kem_redis_connects_total"), 2);
}

TEST_F(RedisTopics, AfterAnOutageExactlyTheTopicsThatStillHaveSubscribersAreHeldAgain)
{
    Server& a = startServer();
    Client& member = client(a);
    constexpr int topics = 60;
    for (int i = 0; i < topics; ++i) {
        member.ask(QStringLiteral("sub"), {{QStringLiteral("topic"), QString::number(i)}});
    }
    ASSERT_TRUE(runUntil([&] {
        // Plain digits need no escaping, so the channels are the prefix followed by the numbers 0
        // to 59.
        return redis.strings({"PUBSUB", "CHANNELS", "kem-test:topic:*"}).size() == topics;
    }));
    redis.stop();
    ASSERT_TRUE(runUntil([&] { return !a.redis().isConnected(); }));
    // Half of them lose their last subscriber while Redis is away.
    for (int i = 0; i < topics; i += 2) {
        member.ask(QStringLiteral("unsub"), {{QStringLiteral("topic"), QString::number(i)}});
    }
    ASSERT_TRUE(redis.start());
    QList<QByteArray> expected;
    // The loop above gave up the even numbers, so the 30 odd ones from 1 to 59 remain.
    for (int i = 1; i < topics; i += 2) {
        expected.append(channel(QByteArray::number(i)));
    }
    // PUBSUB CHANNELS promises no order, so both lists are sorted before they are compared.
    std::sort(expected.begin(), expected.end());
    QList<QByteArray> held;
    EXPECT_TRUE(runUntil([&] {
        held = redis.strings({"PUBSUB", "CHANNELS", "kem-test:topic:*"});
        std::sort(held.begin(), held.end());
        return held == expected;
    })) << held.size()
        << " channels held";
}

TEST_F(RedisTopics, ARedisThatStopsAnsweringIsGivenUpAndReconnectedWhenItAnswersAgain)
{
    Server& a = startServer();
    Client& near = client(a, QStringLiteral("t"));
    ASSERT_TRUE(crossing("t", 1));
    const QByteArray key = a.redis().processKey(a.redis().processId());
    // The channel and the process key are written separately, so a held channel does not tell that
    // the key is there yet.
    ASSERT_TRUE(runUntil([&] { return redis.integer({"EXISTS", key}) == 1; }));
    // MGET instead of GET, because strings() reads only array replies.
    const QList<QByteArray> since = redis.strings({"MGET", key});
    ASSERT_EQ(since.size(), 1);
    // The value is a time in milliseconds, and a minute of tolerance leaves room for a slow
    // machine while still telling a current time from any other number.
    EXPECT_NEAR(static_cast<double>(since.front().toLongLong()),
                static_cast<double>(QDateTime::currentMSecsSinceEpoch()), 60000.0)
        << "the key holds when the link came up";
    // The connection stays open while Redis is frozen, so the missing replies are the only sign
    // the server can go by.
    redis.pause(true);
    // The heartbeat goes unanswered for three renewals: the link is given up.
    EXPECT_TRUE(runUntil([&] { return !a.redis().isConnected(); }, 15000));
    near.ask(QStringLiteral("ping"), {});
    EXPECT_EQ(near.received.back().value(QStringLiteral("data")).toBool(), true);
    redis.pause(false);
    // Exactly 1 again: the server has subscribed on a new connection, and the one it gave up no
    // longer counts beside it.
    ASSERT_TRUE(crossing("t", 1));
}

TEST_F(RedisTopics, AStalledRedisCostsBoundedMemoryAndBlocksNoServingThread)
{
    ServerOptions options;
    // The queue holds 1 MiB. The loop publishes 400 texts of a little over 16 KiB, more than 6
    // MiB, so about 64 fit in the queue and some more in the socket buffers. That leaves over 300
    // to be dropped as "busy".
    options.redisMaxQueuedBytes = 1 << 20;
    options.maxUnsentBytes = qint64{64} << 20; // the test's client takes its pushes slowly
    Server& a = startServer(options);
    Client& member = client(a, QStringLiteral("t"));
    ASSERT_TRUE(crossing("t", 1));
    redis.pause(true);
    const QString big(16 * 1024, QLatin1Char('x'));
    for (int n = 0; n < 400; ++n) {
        a.topics().publish(QStringLiteral("t"), QStringLiteral("push"), 100,
                           QJsonObject{{QStringLiteral("n"), n}, {QStringLiteral("big"), big}});
    }
    ASSERT_TRUE(runUntil([&] { return member.pushes().size() == 400; })) << "local pushes go on";
    member.ask(QStringLiteral("ping"), {});
    const quint16 port = static_cast<quint16>(a.url().port());
    EXPECT_LE(metric(port, "kem_redis_queued_bytes"), options.redisMaxQueuedBytes);
    EXPECT_GT(metric(port, "kem_redis_dropped_total{reason=\"busy\"}"), 300);
    redis.pause(false);
    // Once Redis reads again the queue must drain to nothing, which shows that the link recovered
    // and kept no leftovers in its account.
    ASSERT_TRUE(runUntil([&] { return metric(port, "kem_redis_queued_bytes") == 0; }));
}

TEST_F(RedisTopics, TheApplicationsCommandsAnswerOnTheirContextsThread)
{
    Server& a = startServer();
    ASSERT_TRUE(runUntil([&] { return a.redis().isConnected(); }));
    // The context lives on the test's thread and callbacks run on their context's thread, so the
    // replies list needs no lock.
    QObject context;
    std::vector<RedisReply> replies;
    const auto keep = [&replies](const RedisReply& reply) { replies.push_back(reply); };
    const QByteArray key = a.redis().key({QStringLiteral("k")});
    a.redis().command({"SET", key, "value"}, &context, keep);
    a.redis().command({"GET", key}, &context, keep);
    a.redis().command({"NO-SUCH-COMMAND"}, &context, keep);
    // The list does not exist, and LRANGE then gives an empty array. This covers an array reply
    // without elements.
    a.redis().command({"LRANGE", key + "-list", "0", "-1"}, &context, keep);
    ASSERT_TRUE(runUntil([&] { return replies.size() == 4; }));
    // Indexing by position relies on replies arriving in the order in which the commands were
    // sent.
    EXPECT_EQ(replies[0].type, RedisReply::Type::Status);
    EXPECT_EQ(replies[1].text, QByteArray("value"));
    EXPECT_TRUE(replies[2].isError());
    EXPECT_EQ(replies[3].type, RedisReply::Type::Array);
    EXPECT_EQ(redis.integer({"EXISTS", a.redis().processKey(a.redis().processId())}), 1);

    // A context that goes before its reply comes gets nothing, and nothing breaks.
    bool called = false;
    {
        // The object is gone before this thread runs its event loop again, so its reply can only
        // find the context destroyed.
        QObject brief;
        a.redis().command({"PING"}, &brief, [&called](const RedisReply&) { called = true; });
    }
    // A later command with a living context marks the time: once its reply is here, the earlier
    // one would have been delivered too.
    a.redis().command({"PING"}, &context, keep);
    ASSERT_TRUE(runUntil([&] { return replies.size() == 5; }));
    EXPECT_FALSE(called);
    // And one that its own callback destroys.
    auto* doomed = new QObject;
    // The callback deletes its own context, so whatever delivers the reply must not touch that
    // object afterwards. The processEvents() that follows lets remaining events run and show any
    // such use.
    a.redis().command({"PING"}, doomed, [&called, doomed](const RedisReply&) {
        called = true;
        delete doomed;
    });
    ASSERT_TRUE(runUntil([&] { return called; }));
    QCoreApplication::processEvents();

    // A server that stops takes its process key with it, without waiting for it to expire.
    {
        Server& brief = startServer();
        ASSERT_TRUE(runUntil([&] { return brief.redis().isConnected(); }));
        const QByteArray briefKey = brief.redis().processKey(brief.redis().processId());
        ASSERT_TRUE(runUntil([&] { return redis.integer({"EXISTS", briefKey}) == 1; }));
        // PTTL is negative for a key that is missing or has no expiry, so a positive value shows
        // that the key would run out by itself if the process died.
        const long long ttl = redis.integer({"PTTL", briefKey});
        EXPECT_GT(ttl, 0);
        EXPECT_LE(ttl, Redis::processLifetimeMs());
        // Destroys the server just started, the last in the list; the reference to it is invalid
        // from here on.
        servers.pop_back();
        // Asked once, without runUntil(): the key must already be removed when the server's
        // destructor returns.
        EXPECT_EQ(redis.integer({"EXISTS", briefKey}), 0);
    }

    redis.stop();
    ASSERT_TRUE(runUntil([&] { return !a.redis().isConnected(); }));
    // With the link down a command still gets its callback, carrying an error, so a caller is not
    // left waiting. It is the sixth reply, after the four and the one above.
    a.redis().command({"PING"}, &context, keep);
    ASSERT_TRUE(runUntil([&] { return replies.size() == 6; }));
    EXPECT_TRUE(replies[5].isError()) << replies[5].text.toStdString();
}

// Needs no redis-server and so does not use the fixture: the options are refused in listen()
// before a connection matters.
TEST(RedisOptions, ABadUrlOrPasswordFileStopsListenWithTheReason)
{
    struct Case
    {
        const char* url;
        const char* passwordFile;
        // A fragment that the error must contain, so that each case fails for its own reason and
        // not for another one.
        const char* reason;
    };
    const Case cases[] = {
        {"http://127.0.0.1:6379", "", "expected redis://"},
        {"redis://:secret@127.0.0.1:6379", "", "password does not belong"},
        {"redis://127.0.0.1:6379/zero", "", "database"},
        {"redis://127.0.0.1:6379/0?x=1", "", "query"},
        {"redis://127.0.0.1:6379/0", "/nonexistent/password", "password file"},
    };
    for (const Case& c : cases) {
        ServerOptions options;
        options.port = 0;
        options.redisUrl = QString::fromUtf8(c.url);
        options.redisPasswordFile = QString::fromUtf8(c.passwordFile);
        Server server(options, kinds().factoryMaker());
        QString error;
        EXPECT_FALSE(server.listen(&error)) << c.url;
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.reason))) << error.toStdString();
        // The URL of the second case carries a password, which must not be repeated in the error
        // text.
        EXPECT_FALSE(error.contains(QStringLiteral("secret")));
    }
    ServerOptions plain;
    plain.port = 0;
    // No Redis URL and no listen(): command() still calls back, with an error, so the
    // application's code needs no special case for a server without Redis.
    Server server(plain, kinds().factoryMaker());
    QObject context;
    RedisReply reply;
    server.redis().command({"PING"}, &context, [&reply](const RedisReply& r) { reply = r; });
    ASSERT_TRUE(runUntil([&] { return reply.isError(); }));
    EXPECT_EQ(reply.text, QByteArray("Redis is not configured"));
    EXPECT_FALSE(server.redis().isEnabled());
}

TEST(RedisPassword, TheLinkAuthenticatesWithThePasswordFileAndServesWithoutRedisWhenRefused)
{
    if (QStandardPaths::findExecutable(QStringLiteral("redis-server")).isEmpty()) {
        GTEST_SKIP() << "redis-server is not installed";
    }
    // The helper's own connection sends no password, so this test judges only by what the server
    // under test reports.
    RedisServer redis({QStringLiteral("--requirepass"), QStringLiteral("s3cret")});
    ASSERT_TRUE(redis.start());
    QTemporaryDir dir;
    for (const char* password : {"s3cret", "wrong"}) {
        // The file is named after the password, which gives the two rounds separate files.
        const QString file = dir.filePath(QString::fromUtf8(password));
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // The newline stands for a file written by an editor or echo; the right password must work
        // in spite of it.
        out.write(QByteArray(password) + "\n");
        out.close();
        ServerOptions options;
        options.port = 0;
        options.redisUrl = redis.url();
        options.redisPasswordFile = file;
        Server server(options, kinds().factoryMaker());
        QString error;
        // Listening succeeds in both rounds. The file is readable, and a wrong password comes to
        // light only when Redis refuses it.
        ASSERT_TRUE(server.listen(&error)) << error.toStdString();
        if (QByteArray(password) == "s3cret") {
            EXPECT_TRUE(runUntil([&] { return server.redis().isConnected(); }));
        } else {
            // The condition is never met, so this simply runs the event loop for the given time,
            // in which the link could have connected.
            runUntil([] { return false; }, 500);
            EXPECT_FALSE(server.redis().isConnected());
            Client client(server.url());
            client.ask(QStringLiteral("ping"), {});
            EXPECT_EQ(client.received.back().value(QStringLiteral("data")).toBool(), true);
        }
    }
}

} // namespace
