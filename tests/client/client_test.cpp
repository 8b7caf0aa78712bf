// The client against the real chat server over real connections: rooms and their pushes with
// several clients, error replies, the server restarted under connected clients, requests in
// flight when the connection drops, timeouts and late replies on a stopped server, what requests
// do while the client is not connected, aborts, refused handshakes, and requests from other
// threads.
#include "chat_server_process.h"

#include <KemWebSocketClient/client.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using namespace KemWebSocket;
using KemWebSocketClientTest::ChatServerProcess;
using KemWebSocketClientTest::runFor;
using KemWebSocketClientTest::runUntil;
using namespace Qt::StringLiterals;

QJsonObject roomData(const QString& room)
{
    return QJsonObject{{QStringLiteral("room"), room}};
}
QJsonObject joinData(const QString& room, const QString& name)
{
    return QJsonObject{{QStringLiteral("room"), room}, {QStringLiteral("name"), name}};
}
QJsonObject sayData(const QString& room, const QString& text)
{
    return QJsonObject{{QStringLiteral("room"), room}, {QStringLiteral("text"), text}};
}

// The reply's data of a finished request; a test failure when it failed or did not finish.
QJsonValue replyOf(QFuture<QJsonValue> future)
{
    if (!runUntil([&] { return future.isFinished(); })) {
        ADD_FAILURE() << "no outcome within 10 s";
        return QJsonValue();
    }
    try {
        return future.result();
    } catch (const RequestFailure& failure) {
        ADD_FAILURE() << "request failed: " << failure.what();
    }
    return QJsonValue();
}

// The failure of a finished request; empty (and a test failure) when it succeeded.
std::optional<RequestFailure> failureOf(QFuture<QJsonValue> future, int timeoutMs = 10000)
{
    if (!runUntil([&] { return future.isFinished(); }, timeoutMs)) {
        ADD_FAILURE() << "no outcome within " << timeoutMs << " ms";
        return std::nullopt;
    }
    try {
        future.result();
        ADD_FAILURE() << "request succeeded";
    } catch (const RequestFailure& failure) {
        return failure;
    }
    return std::nullopt;
}

QStringList members(const QJsonValue& reply)
{
    QStringList names;
    for (const QJsonValue& name : reply[u"members"].toArray()) {
        names.append(name.toString());
    }
    names.sort();
    return names;
}

// A client and what it observed.
struct Member
{
    explicit Member(const QUrl& url, Client::Options options = {})
        : client(url, std::move(options))
    {
        QObject::connect(&client, &Client::pushReceived,
                         [this](const QString& type, const QJsonValue& data) {
                             pushes.emplace_back(type, data.toObject());
                         });
        QObject::connect(&client, &Client::closed, [this](int code, const QString& reason) {
            closes.emplace_back(code, reason);
        });
        QObject::connect(&client, &Client::reconnecting, [this](int attempt, int delayMs) {
            attempts.emplace_back(attempt, delayMs);
        });
        QObject::connect(
            &client, &Client::errorReceived,
            [this](int, const QString& message, const QString&) { errors.append(message); });
    }
    bool open()
    {
        client.open();
        return runUntil([this] { return client.state() == Client::State::Connected; });
    }
    // The texts of the said pushes of \a room, in the order they came.
    QStringList said(const QString& room) const
    {
        QStringList texts;
        for (const auto& [type, data] : pushes) {
            if (type == QLatin1String("said") && data[u"room"].toString() == room) {
                texts.append(data[u"name"].toString() + QLatin1Char(':') +
                             data[u"text"].toString());
            }
        }
        return texts;
    }
    int count(const QString& type, const QString& name) const
    {
        int n = 0;
        for (const auto& [pushType, data] : pushes) {
            n += pushType == type && data[u"name"].toString() == name ? 1 : 0;
        }
        return n;
    }

    Client client;
    std::vector<std::pair<QString, QJsonObject>> pushes;
    std::vector<std::pair<int, QString>> closes;
    std::vector<std::pair<int, int>> attempts;
    QStringList errors;
};

class ClientTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << "kem-chat-server did not start"; }

    ChatServerProcess server;
};

TEST_F(ClientTest, RoomsPushToTheirMembersOnlyInOneOrder)
{
    Member alice(server.chatUrl()), bob(server.chatUrl()), carol(server.chatUrl());
    for (Member* member : {&alice, &bob, &carol}) {
        ASSERT_TRUE(member->open());
    }
    EXPECT_EQ(
        members(replyOf(alice.client.request(
            QStringLiteral("join"), joinData(QStringLiteral("red"), QStringLiteral("alice"))))),
        QStringList{QStringLiteral("alice")});
    EXPECT_EQ(members(replyOf(bob.client.request(
                  QStringLiteral("join"), joinData(QStringLiteral("red"), QStringLiteral("bob"))))),
              (QStringList{QStringLiteral("alice"), QStringLiteral("bob")}));
    replyOf(carol.client.request(QStringLiteral("join"),
                                 joinData(QStringLiteral("blue"), QStringLiteral("carol"))));
    ASSERT_TRUE(runUntil([&] { return alice.count(QStringLiteral("joined"), u"bob"_s) == 1; }));

    // Alice, Bob and Carol say 20 things each at once; red hears red's, in one order for all.
    std::vector<QFuture<QJsonValue>> says;
    for (int i = 0; i < 20; ++i) {
        says.push_back(alice.client.request(QStringLiteral("say"),
                                            sayData(QStringLiteral("red"), QString::number(i))));
        says.push_back(bob.client.request(QStringLiteral("say"),
                                          sayData(QStringLiteral("red"), QString::number(i))));
        says.push_back(carol.client.request(QStringLiteral("say"),
                                            sayData(QStringLiteral("blue"), QString::number(i))));
    }
    for (QFuture<QJsonValue>& say : says) {
        EXPECT_TRUE(replyOf(say)[u"time"].isDouble());
    }
    ASSERT_TRUE(runUntil([&] {
        return alice.said(QStringLiteral("red")).size() == 40 &&
               bob.said(QStringLiteral("red")).size() == 40 &&
               carol.said(QStringLiteral("blue")).size() == 20;
    }));
    runFor(200); // nothing further comes
    EXPECT_EQ(alice.said(QStringLiteral("red")), bob.said(QStringLiteral("red")));
    EXPECT_TRUE(carol.said(QStringLiteral("red")).isEmpty());
    EXPECT_TRUE(alice.said(QStringLiteral("blue")).isEmpty());
    // Each sender's says in the order they were sent.
    for (const QString& name : {QStringLiteral("alice"), QStringLiteral("bob")}) {
        QStringList own;
        for (const QString& said : alice.said(QStringLiteral("red"))) {
            if (said.startsWith(name + QLatin1Char(':'))) {
                own.append(said.mid(name.size() + 1));
            }
        }
        QStringList expected;
        for (int i = 0; i < 20; ++i) {
            expected.append(QString::number(i));
        }
        EXPECT_EQ(own, expected) << name.toStdString();
    }

    // The history is the last 20, as pushed; leaving is pushed to who stays.
    const QJsonArray history = replyOf(bob.client.request(QStringLiteral("history"),
                                                          roomData(QStringLiteral("red"))))[u"said"]
                                   .toArray();
    ASSERT_EQ(history.size(), 20);
    EXPECT_EQ(history.last()[u"name"].toString() + QLatin1Char(':') +
                  history.last()[u"text"].toString(),
              alice.said(QStringLiteral("red")).last());
    replyOf(alice.client.request(QStringLiteral("leave"), roomData(QStringLiteral("red"))));
    EXPECT_TRUE(runUntil([&] { return bob.count(QStringLiteral("left"), u"alice"_s) == 1; }));
    EXPECT_EQ(carol.count(QStringLiteral("left"), u"alice"_s), 0);
    for (Member* member : {&alice, &bob, &carol}) {
        EXPECT_EQ(member->client.lateReplies(), 0);
        EXPECT_EQ(member->client.unmatchedErrors(), 0);
        EXPECT_EQ(member->client.inFlight(), 0);
    }
}

TEST_F(ClientTest, AnErrorReplyBecomesARequestFailureWithTheServersFields)
{
    Member alice(server.chatUrl());
    ASSERT_TRUE(alice.open());

    // Through a callback, whose uuid is the request's.
    std::optional<Result> outcome;
    const QString uuid =
        alice.client.request(QStringLiteral("say"), sayData(QStringLiteral("red"), u"hi"_s),
                             [&](const Result& result) { outcome = result; });
    EXPECT_FALSE(uuid.isEmpty());
    ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }));
    ASSERT_FALSE(outcome->isOk());
    EXPECT_EQ(outcome->failure->kind(), RequestFailure::ErrorReply);
    EXPECT_EQ(outcome->failure->errorClass(), 1);
    EXPECT_EQ(outcome->failure->errorMessage(), QStringLiteral("Not in room"));
    EXPECT_EQ(outcome->failure->uuid(), uuid);

    // Through a future, which throws it.
    const std::optional<RequestFailure> failure =
        failureOf(alice.client.request(QStringLiteral("history"), roomData(QStringLiteral("red"))));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), RequestFailure::ErrorReply);
    EXPECT_EQ(failure->errorClass(), 1);
    EXPECT_EQ(failure->errorMessage(), QStringLiteral("Not in room"));
    EXPECT_FALSE(failure->uuid().isEmpty());
    EXPECT_NE(failure->uuid(), uuid);

    // A join without a name is refused before it is served: still an error reply.
    const std::optional<RequestFailure> invalid =
        failureOf(alice.client.request(QStringLiteral("join"), roomData(QStringLiteral("red"))));
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->kind(), RequestFailure::ErrorReply);
    EXPECT_EQ(invalid->errorClass(), 1);

    // Errors that answer a request are not unmatched.
    EXPECT_EQ(alice.client.unmatchedErrors(), 0);
    EXPECT_TRUE(alice.errors.isEmpty());
}

TEST_F(ClientTest, AfterTheServerRestartsTheReconnectedHandlerRejoinsAndPushesResume)
{
    Member alice(server.chatUrl()), bob(server.chatUrl());
    int rejoins = 0;
    for (Member* member : {&alice, &bob}) {
        Client& client = member->client;
        const QString name = member == &alice ? u"alice"_s : u"bob"_s;
        QObject::connect(&client, &Client::reconnected, [&client, name, &rejoins] {
            client.request(QStringLiteral("join"), joinData(QStringLiteral("red"), name),
                           [&rejoins](const Result& result) { rejoins += result.isOk() ? 1 : 0; });
        });
        ASSERT_TRUE(member->open());
        replyOf(client.request(QStringLiteral("join"), joinData(QStringLiteral("red"), name)));
    }
    replyOf(alice.client.request(QStringLiteral("say"), sayData(u"red"_s, u"before"_s)));
    ASSERT_TRUE(runUntil([&] { return bob.said(u"red"_s).size() == 1; }));

    const quint16 port = server.port();
    EXPECT_EQ(server.terminate(), 0);
    ASSERT_TRUE(runUntil([&] {
        return alice.client.state() == Client::State::Reconnecting &&
               bob.client.state() == Client::State::Reconnecting;
    }));
    ASSERT_FALSE(alice.closes.empty());
    EXPECT_EQ(alice.closes.front().first, 1001);
    ASSERT_FALSE(alice.attempts.empty());
    EXPECT_EQ(alice.attempts.front().first, 1);

    // Said while the server is away: it waits, and goes out after the rejoin.
    QFuture<QJsonValue> waiting =
        alice.client.request(QStringLiteral("say"), sayData(u"red"_s, u"while away"_s));
    ASSERT_TRUE(runUntil([&] { return alice.client.waiting() == 1; }));
    runFor(600); // a few failed attempts
    EXPECT_FALSE(waiting.isFinished());

    ASSERT_TRUE(server.start(port));
    EXPECT_TRUE(replyOf(waiting)[u"time"].isDouble()); // not "Not in room": the rejoin went first
    ASSERT_TRUE(runUntil([&] { return rejoins == 2; }));
    EXPECT_EQ(alice.client.reconnects(), 1);
    EXPECT_EQ(bob.client.reconnects(), 1);
    // The restarted server's room has what was said while it was away.
    const QJsonArray history =
        replyOf(bob.client.request(QStringLiteral("history"), roomData(u"red"_s)))[u"said"]
            .toArray();
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history.first()[u"text"].toString(), u"while away"_s);

    // Both are members again: pushes reach each from the other.
    replyOf(alice.client.request(QStringLiteral("say"), sayData(u"red"_s, u"again"_s)));
    replyOf(bob.client.request(QStringLiteral("say"), sayData(u"red"_s, u"after"_s)));
    EXPECT_TRUE(runUntil([&] { return bob.said(u"red"_s).contains(u"alice:again"_s); }));
    EXPECT_TRUE(runUntil([&] { return alice.said(u"red"_s).contains(u"bob:after"_s); }));
    EXPECT_EQ(alice.said(u"red"_s).last(), u"bob:after"_s);
    EXPECT_EQ(alice.client.waiting(), 0);
    EXPECT_EQ(alice.client.inFlight(), 0);
}

TEST_F(ClientTest, RequestsInFlightFailWithConnectionLostWhenTheConnectionDrops)
{
    Member alice(server.chatUrl());
    ASSERT_TRUE(alice.open());
    replyOf(alice.client.request(QStringLiteral("join"), joinData(u"red"_s, u"alice"_s)));

    server.stop(); // the requests reach the kernel's buffers, and nobody answers
    std::vector<QFuture<QJsonValue>> inFlight;
    for (int i = 0; i < 3; ++i) {
        inFlight.push_back(
            alice.client.request(QStringLiteral("say"), sayData(u"red"_s, QString::number(i))));
    }
    ASSERT_TRUE(runUntil([&] { return alice.client.inFlight() == 3; }));
    server.kill();
    for (QFuture<QJsonValue>& request : inFlight) {
        const std::optional<RequestFailure> failure = failureOf(request);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), RequestFailure::ConnectionLost);
    }
    EXPECT_EQ(alice.client.inFlight(), 0);
    EXPECT_EQ(alice.client.state(), Client::State::Reconnecting);
    ASSERT_FALSE(alice.closes.empty());
    EXPECT_EQ(alice.closes.front().first, 1006); // no close frame
}

TEST_F(ClientTest, RequestsTimeOutOnAStoppedServerAndTheirLateRepliesAreCounted)
{
    Client::Options options;
    options.requestTimeoutMs = 400;
    Member alice(server.chatUrl(), options);
    ASSERT_TRUE(alice.open());
    replyOf(alice.client.request(QStringLiteral("join"), joinData(u"red"_s, u"alice"_s)));

    server.stop();
    QElapsedTimer clock;
    clock.start();
    QFuture<QJsonValue> own =
        alice.client.request(QStringLiteral("say"), sayData(u"red"_s, u"one"_s), 200);
    QFuture<QJsonValue> byDefault =
        alice.client.request(QStringLiteral("say"), sayData(u"red"_s, u"two"_s));
    // Answered by an error once the server runs again: late, not unmatched.
    QFuture<QJsonValue> refused =
        alice.client.request(QStringLiteral("say"), sayData(u"blue"_s, u"three"_s), 200);

    std::optional<RequestFailure> failure = failureOf(own);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), RequestFailure::Timeout);
    EXPECT_GE(clock.elapsed(), 190);
    failure = failureOf(refused);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), RequestFailure::Timeout);
    failure = failureOf(byDefault);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), RequestFailure::Timeout);
    EXPECT_GE(clock.elapsed(), 390);
    EXPECT_EQ(alice.client.inFlight(), 0);
    EXPECT_EQ(alice.client.lateReplies(), 0);

    server.resume();
    EXPECT_TRUE(runUntil([&] { return alice.client.lateReplies() == 3; }));
    EXPECT_EQ(alice.client.unmatchedErrors(), 0);
    EXPECT_TRUE(alice.errors.isEmpty());
    EXPECT_EQ(alice.client.state(), Client::State::Connected);
    // The connection still serves.
    EXPECT_TRUE(
        replyOf(alice.client.request(QStringLiteral("history"), roomData(u"red"_s)))[u"said"]
            .isArray());
}

TEST_F(ClientTest, AbortedAndCancelledRequestsEndAndTheirRepliesAreCountedLate)
{
    Member alice(server.chatUrl());
    ASSERT_TRUE(alice.open());
    replyOf(alice.client.request(QStringLiteral("join"), joinData(u"red"_s, u"alice"_s)));

    server.stop();
    std::optional<Result> aborted;
    const QString uuid = alice.client.request(QStringLiteral("say"), sayData(u"red"_s, u"one"_s),
                                              [&](const Result& result) { aborted = result; });
    QFuture<QJsonValue> cancelled =
        alice.client.request(QStringLiteral("say"), sayData(u"red"_s, u"two"_s));
    ASSERT_TRUE(runUntil([&] { return alice.client.inFlight() == 2; }));

    alice.client.abort(uuid);
    ASSERT_TRUE(aborted.has_value());
    ASSERT_FALSE(aborted->isOk());
    EXPECT_EQ(aborted->failure->kind(), RequestFailure::Aborted);
    EXPECT_EQ(aborted->failure->uuid(), uuid);

    cancelled.cancel();
    EXPECT_TRUE(runUntil([&] { return alice.client.inFlight() == 0; }));
    EXPECT_TRUE(runUntil([&] { return cancelled.isFinished(); }));
    EXPECT_TRUE(cancelled.isCanceled());

    alice.client.abort(uuid); // no longer pending: nothing
    server.resume();
    EXPECT_TRUE(runUntil([&] { return alice.client.lateReplies() == 2; }));
    // The pushes came ahead of the replies, and reach the member through the event loop.
    EXPECT_TRUE(runUntil([&] { return alice.said(u"red"_s).size() == 2; }));
    EXPECT_EQ(alice.said(u"red"_s), (QStringList{u"alice:one"_s, u"alice:two"_s}));

    // Cancelled while its reply is on the way, which then comes first: still aborted and late.
    QFuture<QJsonValue> quick =
        alice.client.request(QStringLiteral("say"), sayData(u"red"_s, u"three"_s));
    quick.cancel();
    EXPECT_TRUE(runUntil([&] { return alice.client.lateReplies() == 3; }));
    EXPECT_EQ(alice.client.inFlight(), 0);
    EXPECT_TRUE(runUntil([&] { return quick.isFinished(); }));
    EXPECT_TRUE(quick.isCanceled());
}

// What a request does while the client is not connected, by the options.
struct WhileDisconnectedCase
{
    const char* name;
    Client::WhileDisconnected whileDisconnected;
    int maxWaiting;
    std::size_t requests;       // made while the server is away
    std::size_t waitAndSucceed; // of which so many wait and succeed once it is back
};

// Test output names a case by its name (printing it byte by byte would read its padding).
void PrintTo(const WhileDisconnectedCase& row, std::ostream* out)
{
    *out << row.name;
}

class ClientWhileDisconnected : public ClientTest,
                                public ::testing::WithParamInterface<WhileDisconnectedCase>
{};

TEST_P(ClientWhileDisconnected, RequestsWaitBoundedOrFailAtOnce)
{
    const WhileDisconnectedCase& row = GetParam();
    Client::Options options;
    options.whileDisconnected = row.whileDisconnected;
    options.maxWaiting = row.maxWaiting;
    options.initialDelayMs = 50;
    options.maxDelayMs = 200;
    Member alice(server.chatUrl(), options);
    ASSERT_TRUE(alice.open());

    const quint16 port = server.port();
    server.kill();
    ASSERT_TRUE(runUntil([&] { return alice.client.state() == Client::State::Reconnecting; }));

    std::vector<QFuture<QJsonValue>> requests;
    for (std::size_t i = 0; i < row.requests; ++i) {
        requests.push_back(alice.client.request(
            QStringLiteral("join"), joinData(u"room"_s + QString::number(i), u"alice"_s)));
        EXPECT_FALSE(requests.back().isFinished()) << "an outcome inside request()";
    }
    // Those that cannot wait fail at once, with the client still reconnecting.
    for (std::size_t i = row.waitAndSucceed; i < row.requests; ++i) {
        const std::optional<RequestFailure> failure = failureOf(requests[i], 1000);
        ASSERT_TRUE(failure) << i;
        EXPECT_EQ(failure->kind(), RequestFailure::NotConnected);
    }
    EXPECT_EQ(alice.client.state(), Client::State::Reconnecting);
    EXPECT_EQ(static_cast<std::size_t>(alice.client.waiting()), row.waitAndSucceed);

    ASSERT_TRUE(server.start(port));
    for (std::size_t i = 0; i < row.waitAndSucceed; ++i) {
        EXPECT_EQ(members(replyOf(requests[i])), QStringList{u"alice"_s});
    }
    EXPECT_EQ(alice.client.waiting(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Options, ClientWhileDisconnected,
    ::testing::Values(WhileDisconnectedCase{"Waiting_requests_go_out_once_the_server_is_back",
                                            Client::WhileDisconnected::Wait, 100, 3, 3},
                      WhileDisconnectedCase{"Requests_beyond_maxWaiting_fail_at_once",
                                            Client::WhileDisconnected::Wait, 2, 4, 2},
                      WhileDisconnectedCase{"Requests_fail_at_once_when_the_options_say_fail",
                                            Client::WhileDisconnected::Fail, 100, 3, 0}),
    [](const ::testing::TestParamInfo<WhileDisconnectedCase>& param) {
        return std::string(param.param.name);
    });

TEST_F(ClientTest, AWaitingRequestTimesOutAndAClosedClientNeitherWaitsNorReconnects)
{
    Client::Options options;
    options.initialDelayMs = 50;
    Member alice(server.chatUrl(), options);

    // Not opened yet: no waiting, whatever the options.
    std::optional<RequestFailure> failure =
        failureOf(alice.client.request(QStringLiteral("history"), roomData(u"red"_s)), 1000);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), RequestFailure::NotConnected);

    ASSERT_TRUE(alice.open());
    server.kill();
    ASSERT_TRUE(runUntil([&] { return alice.client.state() == Client::State::Reconnecting; }));
    failure = failureOf(alice.client.request(QStringLiteral("history"), roomData(u"red"_s), 300));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), RequestFailure::Timeout);
    EXPECT_EQ(alice.client.waiting(), 0);

    // Closing fails what waits, and stops reconnecting.
    QFuture<QJsonValue> waiting =
        alice.client.request(QStringLiteral("history"), roomData(u"red"_s));
    ASSERT_TRUE(runUntil([&] { return alice.client.waiting() == 1; }));
    alice.client.close();
    failure = failureOf(waiting, 1000);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), RequestFailure::NotConnected);
    EXPECT_EQ(alice.client.state(), Client::State::Unconnected);
    const std::size_t attempts = alice.attempts.size();
    runFor(300);
    EXPECT_EQ(alice.attempts.size(), attempts);
    EXPECT_EQ(alice.client.state(), Client::State::Unconnected);
}

TEST_F(ClientTest, CloseByTheUserEndsInFlightRequestsAndNeverReconnects)
{
    Member alice(server.chatUrl());
    ASSERT_TRUE(alice.open());
    replyOf(alice.client.request(QStringLiteral("join"), joinData(u"red"_s, u"alice"_s)));
    alice.client.close(4000, QStringLiteral("done"));
    EXPECT_NE(alice.client.state(), Client::State::Connected); // Closing, or already closed
    ASSERT_TRUE(runUntil([&] { return alice.client.state() == Client::State::Unconnected; }));
    ASSERT_EQ(alice.closes.size(), 1U);
    EXPECT_EQ(alice.closes.front().first, 4000);
    runFor(400);
    EXPECT_TRUE(alice.attempts.empty());

    // It opens again on request, as a first open: no reconnected().
    ASSERT_TRUE(alice.open());
    EXPECT_EQ(alice.client.reconnects(), 0);
    EXPECT_EQ(members(replyOf(
                  alice.client.request(QStringLiteral("join"), joinData(u"red"_s, u"alice"_s)))),
              QStringList{u"alice"_s});
}

TEST_F(ClientTest, AttemptsBackOffAndAreBounded)
{
    Client::Options options;
    options.initialDelayMs = 40;
    options.factor = 2;
    options.jitter = 0;
    options.maxDelayMs = 100;
    options.maxAttempts = 4;
    Member alice(server.chatUrl(), options);
    ASSERT_TRUE(alice.open());
    server.kill();
    ASSERT_TRUE(runUntil([&] { return alice.client.state() == Client::State::Reconnecting; }));
    QFuture<QJsonValue> waiting =
        alice.client.request(QStringLiteral("history"), roomData(u"red"_s), 0);

    ASSERT_TRUE(runUntil([&] { return alice.client.state() == Client::State::Unconnected; }));
    EXPECT_EQ(alice.attempts,
              (std::vector<std::pair<int, int>>{{1, 40}, {2, 80}, {3, 100}, {4, 100}}));
    // The drop, then each failed attempt.
    EXPECT_EQ(alice.closes.size(), 5U);
    const std::optional<RequestFailure> failure = failureOf(waiting, 1000);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), RequestFailure::NotConnected);
}

// A handshake the server refuses is retried only when the options say so.
struct RefusalCase
{
    const char* name;
    bool retryRefusals;
};

// Test output names a case by its name (printing it byte by byte would read its padding).
void PrintTo(const RefusalCase& row, std::ostream* out)
{
    *out << row.name;
}

class ClientRefusals : public ClientTest, public ::testing::WithParamInterface<RefusalCase>
{};

TEST_P(ClientRefusals, AnUnknownTokenIsRetriedOnlyWhenTheOptionsSaySo)
{
    Client::Options options;
    options.retryRefusals = GetParam().retryRefusals;
    options.initialDelayMs = 50;
    Member stranger(server.chatUrl(QStringLiteral("nobody")), options);
    stranger.client.open();
    ASSERT_TRUE(runUntil([&] { return !stranger.closes.empty(); }));
    EXPECT_EQ(stranger.closes.front().first, 1006);
    EXPECT_TRUE(stranger.closes.front().second.contains(QStringLiteral("401")))
        << stranger.closes.front().second.toStdString();
    if (GetParam().retryRefusals) {
        EXPECT_TRUE(runUntil([&] { return stranger.attempts.size() >= 2; }));
    } else {
        EXPECT_EQ(stranger.client.state(), Client::State::Unconnected);
        runFor(300);
        EXPECT_TRUE(stranger.attempts.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Options, ClientRefusals,
                         ::testing::Values(RefusalCase{"Refusals_are_final_by_default", false},
                                           RefusalCase{"Refusals_are_retried_when_asked", true}),
                         [](const ::testing::TestParamInfo<RefusalCase>& param) {
                             return std::string(param.param.name);
                         });

// A client made, opened, served and destroyed on a thread of its own.
class ClientThread : public QThread
{
public:
    explicit ClientThread(QUrl url)
        : m_url(std::move(url))
    {}
    std::atomic<Client*> client{nullptr};

protected:
    void run() override
    {
        Client own(m_url);
        own.open();
        client = &own;
        exec();
        client = nullptr;
    }

private:
    const QUrl m_url;
};

TEST_F(ClientTest, RequestsAndAbortsFromOtherThreadsAreServedOnTheClientsThread)
{
    ClientThread worker(server.chatUrl());
    worker.start();
    const QDeadlineTimer deadline(10000);
    while ((!worker.client || worker.client.load()->state() != Client::State::Connected) &&
           !deadline.hasExpired()) {
        QThread::msleep(5);
    }
    Client* const client = worker.client;
    ASSERT_TRUE(client && client->state() == Client::State::Connected);

    constexpr std::size_t kThreads = 4;
    constexpr int kRequests = 25;
    std::vector<int> joined(kThreads, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([client, t, &joined] {
            for (int i = 0; i < kRequests; ++i) {
                const QString room = QStringLiteral("t%1-%2").arg(t).arg(i);
                QFuture<QJsonValue> reply =
                    client->request(QStringLiteral("join"), joinData(room, u"alice"_s));
                reply.waitForFinished();
                joined[t] += reply.result()[u"room"].toString() == room ? 1 : 0;
            }
            // An abort from here of a request made from here.
            std::promise<Result> outcome;
            const QString uuid =
                client->request(QStringLiteral("history"), roomData(u"t0-0"_s),
                                [&outcome](const Result& result) { outcome.set_value(result); });
            client->abort(uuid);
            const Result result = outcome.get_future().get();
            // Either the abort came first, or the reply did.
            joined[t] += result.isOk() || result.failure->kind() == RequestFailure::Aborted;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(joined[t], kRequests + 1) << t;
    }
    worker.quit();
    worker.wait();
    // Also what orders the thread's end before this one goes on, for ThreadSanitizer, which does
    // not see QThread::wait().
    EXPECT_EQ(worker.client.load(), nullptr);
}

} // namespace

#if defined(__SANITIZE_THREAD__)
// A QFuture's state and results go with the last of its copies, on whichever thread drops it:
// the client's thread or the one that waited. The count that decides it is Qt's
// (QFutureInterfaceBase), which ThreadSanitizer does not see, so their deletion looks like a
// race with their last read.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:QFutureInterface<*>::~QFutureInterface\n"
           "race:QtPrivate::ResultStoreBase::clear\n";
}
#endif

int main(int argc, char** argv)
{
    // Qt's own event dispatcher rather than GLib's: ThreadSanitizer sees GLib's wake-ups between
    // threads but not the Qt mutex that orders them (tests/tsan.supp leaves out Qt's libraries).
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
