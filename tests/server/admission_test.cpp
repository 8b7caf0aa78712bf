// Deciding at the handshake, in-process: what the hook sees, acceptances with state of the
// application's own, refusals with the status, headers and body chosen, decisions made later
// on another thread or never, and what happens to the frames a client sends behind its request.
// Also the connection cap under a burst, draining, and closing a connection from its FactoryMaker
// and from a handle.
#include "../support/server_fixture.h"

#include <KemWebSocketServer/server.h>

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace KemWebSocket;
using KemWebSocketTest::closeCode;
using KemWebSocketTest::RawClient;
using KemWebSocketTest::runUntil;

// Each test starts a server inside the test process through Admission::start and plays the client
// itself over RawClient, which lets it put message frames in the same write as the handshake
// request. The single message kind, "who", raises g_served when it runs, and that count is how the
// tests tell a frame that was dropped from one that was served. start() zeroes the count, so it
// has to run before any traffic a test wants counted. Hooks and FactoryMakers pass what they saw
// back to the test under a mutex or in atomics, because the server has threads of its own.
std::atomic<int> g_served{0};

// "who" answers with the connection's userData (a QString) and counts what was served.
MessageRegistry kinds()
{
    MessageRegistry registry;
    registry.add(QStringLiteral("who"), 1, nullptr,
                 [](Connection& connection, const QJsonValue&) -> Answer {
                     // Counted before the answer is returned, so a client that has read its reply
                     // can rely on the count already including it.
                     ++g_served;
                     // The pointer form of any_cast gives null for an empty or differently typed
                     // value instead of throwing, so a connection accepted without state answers
                     // "(none)".
                     const auto* user = std::any_cast<QString>(&connection.userData());
                     return QJsonValue(user ? *user : QStringLiteral("(none)"));
                 });
    return registry;
}

const QByteArray whoFrame = RawClient::textFrame(R"({"type":"who","uuid":"w"})");

// Qt's warnings, counted: a closed connection must drop its early bytes quietly.
std::atomic<int> g_qtWarnings{0};
// While installed, this replaces Qt's own output: warnings are counted and printed, so that a
// failing test shows their text, and other message types are swallowed. Qt may call it from any
// thread, hence the atomic counter.
void countWarnings(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtWarningMsg) {
        ++g_qtWarnings;
        std::fprintf(stderr, "Qt warning: %s\n", qPrintable(message));
    }
}

class Admission : public KemWebSocketTest::ServerFixture
{
protected:
    // Takes the options by value and sets two threads whatever the caller chose. The default maker
    // comes from a registry that is gone once the call ends, so a FactoryMaker must not depend on
    // the registry it was made from.
    void start(ServerOptions options, FactoryMaker maker = kinds().factoryMaker())
    {
        options.threads = 2;
        // Zeroed before the server exists, so nothing can be served between the reset and the
        // start.
        g_served = 0;
        startServer(options, std::move(maker));
    }
};

TEST_F(Admission, TheHookSeesTheRequestAndItsAcceptanceCarriesStateIntoTheConnection)
{
    std::mutex mutex;
    QString seen;
    ServerOptions options;
    options.onHandshake = [&](const HandshakeRequest& request) {
        {
            // The lock ends with this inner block, before accept() is called. The FactoryMaker
            // below takes the same mutex, so holding it across the decision could deadlock if the
            // connection were made on this thread.
            const std::lock_guard<std::mutex> lock(mutex);
            seen = request.path() + QLatin1Char(' ') +
                   request.query().queryItemValue(QStringLiteral("token")) + QLatin1Char(' ') +
                   QString::fromLatin1(request.header("X-Client")) + QLatin1Char(' ') +
                   request.peerAddress().toString() + QLatin1Char(' ') +
                   request.requestUrl().toString(QUrl::FullyEncoded);
        }
        EXPECT_TRUE(request.isPending());
        // The state is stored with the type passed here. It must be a QString, since both the
        // "who" kind and the FactoryMaker below cast to exactly that type.
        EXPECT_TRUE(request.accept(QStringLiteral("user-7")));
        EXPECT_FALSE(request.accept()) << "the first decision wins";
        EXPECT_FALSE(request.refuse(401));
    };
    QString madeWith;
    const FactoryMaker registry = kinds().factoryMaker();
    // The registry's maker is captured by value, so the lambda owns its copy, while the mutex and
    // madeWith are the test's own and are reached by reference.
    start(options, [&, registry](Connection& connection) {
        const std::lock_guard<std::mutex> lock(mutex);
        // The dereference relies on the hook having accepted with a QString; any other state would
        // make the cast null.
        madeWith = *std::any_cast<QString>(&connection.userData());
        return registry(connection);
    });

    RawClient client(port());
    // The query is percent-encoded and the header is sent twice on purpose, to show how the
    // request object presents both.
    client.send(RawClient::handshake("/chat?token=a%20b", "X-Client: one\r\nX-Client: two\r\n") +
                whoFrame);
    ASSERT_TRUE(client.responseHead().startsWith("HTTP/1.1 101"));
    const RawClient::Frame reply = client.nextFrame();
    ASSERT_EQ(reply.opcode, 1);
    EXPECT_EQ(QJsonDocument::fromJson(reply.payload).object().value(QStringLiteral("data")),
              QJsonValue(QStringLiteral("user-7")));
    // The reply has been read, so the hook and the FactoryMaker have both run; the lock makes what
    // they wrote visible here.
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(madeWith, QStringLiteral("user-7")) << "the FactoryMaker sees the state";
    // In order: the path, the token with %20 decoded to a space, the two X-Client lines joined as
    // "one, two", the peer, and the full URL, where the space is encoded as %20 again.
    EXPECT_EQ(seen.toStdString(), "/chat a b one, two 127.0.0.1 ws://127.0.0.1/chat?token=a%20b");
}

// One row of the refusal table. The status, body and headers go to refuse() as they are, and the
// last three fields are compared with the head of the response.
struct RefusalCase
{
    const char* name;
    int status;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray statusLine; // what the client must get
    QByteArray header;     // a header line it must get; empty for none
    QByteArray absent;     // what must not appear in the response
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name with a
// failure, instead of a dump of the struct's bytes.
void PrintTo(const RefusalCase& row, std::ostream* out)
{
    *out << row.name;
}

class Refusals : public Admission, public ::testing::WithParamInterface<RefusalCase>
{};

TEST_P(Refusals, AreAnsweredWithTheStatusHeadersAndBodyAndTheEarlyFramesAreNeverServed)
{
    const RefusalCase& row = GetParam();
    ServerOptions options;
    options.onHandshake = [&row](const HandshakeRequest& request) {
        request.refuse(row.status, row.body, row.headers);
    };
    start(options);
    RawClient client(port());
    // Two frames follow the request in the same write, so they can already be waiting at the
    // server when the refusal is decided.
    client.send(RawClient::handshake() + whoFrame + whoFrame);
    const QByteArray head = client.responseHead();
    EXPECT_TRUE(head.startsWith(row.statusLine)) << head.toStdString();
    if (!row.header.isEmpty()) {
        EXPECT_TRUE(head.contains(row.header)) << head.toStdString();
    }
    // Every byte array contains the empty one, so without this check a row that names nothing to
    // be absent would fail.
    if (!row.absent.isEmpty()) {
        EXPECT_FALSE(head.contains(row.absent)) << head.toStdString();
    }
    // Waiting until the connection has ended means the buffer holds the whole body, along with
    // anything sent after it by mistake.
    ASSERT_TRUE(runUntil([&] { return !client.readAvailable(); }));
    // The server sends at most 4096 bytes of the body and adds a newline. The 10000-byte row
    // therefore arrives as 4096 + 1 = 4097 bytes and "Gone" as 4 + 1 = 5, which are the
    // Content-Length values those rows expect.
    EXPECT_EQ(client.buffer(), row.body.left(4096) + '\n');
    EXPECT_EQ(g_served, 0);
}

// A row's name becomes part of the test's name, so it may hold only letters, digits and
// underscores. In the row with the CR LF, "Set-Cookie" must be missing from the whole head while
// the valid header beside it still goes out. Status 101 would announce an upgrade, so it has to
// come back as 500.
INSTANTIATE_TEST_SUITE_P(
    Statuses, Refusals,
    ::testing::Values(RefusalCase{"UnauthorizedWithAChallenge",
                                  401,
                                  "Unknown token",
                                  {{"WWW-Authenticate", "Bearer"}},
                                  "HTTP/1.1 401 Unauthorized\r\n",
                                  "WWW-Authenticate: Bearer\r\n",
                                  {}},
                      RefusalCase{"TooManyRequestsWithRetryAfter",
                                  429,
                                  "Slow down",
                                  {{"Retry-After", "3"}},
                                  "HTTP/1.1 429 Too Many Requests\r\n",
                                  "Retry-After: 3\r\n",
                                  {}},
                      RefusalCase{
                          "AHeaderThatWouldSplitTheResponseIsLeftOut",
                          403,
                          "No",
                          {{"X-Evil", "a\r\nSet-Cookie: x=1"}, {"Bad Name", "v"}, {"X-Fine", "ok"}},
                          "HTTP/1.1 403 Forbidden\r\n",
                          "X-Fine: ok\r\n",
                          "Set-Cookie"},
                      RefusalCase{"TheServersOwnFramingHeadersCannotBeReplaced",
                                  404,
                                  "Gone",
                                  {{"Content-Length", "0"}},
                                  "HTTP/1.1 404 Not Found\r\n",
                                  "Content-Length: 5\r\n",
                                  "Content-Length: 0"},
                      RefusalCase{"AStatusThatIsNoRefusalIsAnsweredAs500",
                                  101,
                                  "Switching?",
                                  {},
                                  "HTTP/1.1 500 Internal Server Error\r\n",
                                  {},
                                  "101"},
                      RefusalCase{"ALongBodyIsCut",
                                  400,
                                  QByteArray(10000, 'b'),
                                  {},
                                  "HTTP/1.1 400 Bad Request\r\n",
                                  "Content-Length: 4097\r\n",
                                  {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Admission, ADecisionMayComeLaterFromAnotherThread)
{
    std::vector<std::thread> deciders;
    std::mutex mutex;
    ServerOptions options;
    options.onHandshake = [&](const HandshakeRequest& request) {
        // The server runs two threads and two clients connect, so two hooks may add to the vector
        // at the same time.
        const std::lock_guard<std::mutex> lock(mutex);
        // The request is captured by value because the hook's reference need not last beyond the
        // hook. The hook returns with nothing decided, and the copy decides for the same handshake
        // later.
        deciders.emplace_back([request] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (request.query().queryItemValue(QStringLiteral("token")) == QLatin1String("ok")) {
                request.accept(QStringLiteral("late"));
            } else {
                request.refuse(403, "Checked and refused");
            }
        });
    };
    start(options);
    RawClient accepted(port());
    RawClient refused(port());
    accepted.send(RawClient::handshake("/?token=ok") + whoFrame);
    refused.send(RawClient::handshake("/?token=no") + whoFrame);
    EXPECT_TRUE(accepted.responseHead().startsWith("HTTP/1.1 101"));
    EXPECT_TRUE(refused.responseHead().startsWith("HTTP/1.1 403"));
    const RawClient::Frame reply = accepted.nextFrame();
    EXPECT_EQ(QJsonDocument::fromJson(reply.payload).object().value(QStringLiteral("data")),
              QJsonValue(QStringLiteral("late")));
    // One of the two frames was served: the accepted client's, held until the decision came. The
    // refused client's frame was dropped.
    EXPECT_EQ(g_served, 1);
    const std::lock_guard<std::mutex> lock(mutex);
    for (std::thread& decider : deciders) {
        // A std::thread destroyed while still joinable ends the program, so both are joined before
        // the vector goes. Holding the mutex meanwhile is no deadlock, as the deciders never take
        // it.
        decider.join();
    }
}

TEST_F(Admission, AHandshakeNotDecidedInTimeIsRefusedWith503AndALaterDecisionIsRefused)
{
    std::mutex mutex;
    std::vector<HandshakeRequest> kept;
    ServerOptions options;
    options.handshakeTimeoutMs = 300;
    options.onHandshake = [&](const HandshakeRequest& request) {
        const std::lock_guard<std::mutex> lock(mutex);
        // Keeping a copy keeps the request usable after the hook returns, so the test can try to
        // decide it once the timeout has already done so.
        kept.push_back(request);
    };
    start(options);
    RawClient client(port());
    client.send(RawClient::handshake() + whoFrame);
    EXPECT_TRUE(client.responseHead(5000).startsWith("HTTP/1.1 503"));
    const std::lock_guard<std::mutex> lock(mutex);
    // An assertion that stops the test, since the next lines index the first element.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FALSE(kept[0].isPending());
    EXPECT_FALSE(kept[0].accept());
    EXPECT_EQ(g_served, 0);
}

TEST_F(Admission, ABurstBeyondTheCapIsServedAtMostCapAtATime)
{
    constexpr int cap = 5;
    ServerOptions options;
    options.maxConnections = cap;
    start(options);
    std::vector<std::unique_ptr<RawClient>> waiting;
    // With a cap of 5, 20 clients connect and send their request and frame without waiting for an
    // answer.
    for (int n = 0; n < 4 * cap; ++n) {
        waiting.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(waiting.back()->isConnected());
        waiting.back()->send(RawClient::handshake() + whoFrame);
    }
    // Takes out the clients whose handshake was answered with 101, all of them held open.
    std::vector<std::unique_ptr<RawClient>> served;
    // Moves newly answered clients from waiting to served and returns how many are held open now,
    // not how many were ever served. An answer that has only partly arrived leaves its client
    // waiting until a later call.
    const auto takeServed = [&] {
        for (auto it = waiting.begin(); it != waiting.end();) {
            (*it)->readAvailable();
            if ((*it)->buffer().startsWith("HTTP/1.1 101")) {
                served.push_back(std::move(*it));
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
        return served.size();
    };
    int rounds = 0;
    while (!waiting.empty()) {
        // The round is counted inside the trace's own expression; dropping the trace would leave
        // rounds at 0 and break both the longer first hold and the final check.
        SCOPED_TRACE("round " + std::to_string(++rounds));
        // Normally the cap, but fewer once the clients run out. In the last round 1 is waiting and
        // 3 are held, so min(5, 4) = 4 are expected.
        const std::size_t expected = std::min<std::size_t>(cap, waiting.size() + served.size());
        ASSERT_TRUE(runUntil([&] { return takeServed() >= expected; }));
        // Held a while longer: nobody beyond the cap is let in.
        runUntil([] { return false; }, rounds == 1 ? 500 : 100);
        ASSERT_EQ(takeServed(), expected);
        EXPECT_LE(server->connectionCount(), cap);
        // Two of them leave; as many of the waiting are served.
        for (int n = 0; n < 2 && !served.empty(); ++n) {
            // Destroying the client gives up its connection, which makes room for one that is
            // waiting.
            served.erase(served.begin());
        }
    }
    EXPECT_TRUE(runUntil([] { return g_served == 4 * cap; })) << g_served << " served";
    // The first round serves 5 and later ones at most 2 each, so the remaining 15 need at least 15
    // / 2 = 7 further rounds, rounded down; this bound is met only if the cap held throughout.
    EXPECT_GE(rounds, (4 * cap - cap) / 2);
}

TEST_F(Admission, DrainingRefusesNewHandshakesWith503AndKeepsServingTheOpenConnections)
{
    start(ServerOptions());
    // Asks over a fresh connection and returns the status line, a space and the body, so one
    // comparison covers both. The body is complete because the call waits for the server to end
    // the connection.
    const auto health = [this] {
        RawClient client(port());
        client.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const QByteArray head = client.responseHead();
        runUntil([&] { return !client.readAvailable(); });
        return (head.left(head.indexOf('\r')) + ' ' + client.buffer()).toStdString();
    };
    EXPECT_EQ(health(), "HTTP/1.1 200 OK ok\n");
    // Opened before drain(), as a handshake sent afterwards would be refused.
    RawClient open(port());
    open.send(RawClient::handshake());
    ASSERT_TRUE(open.responseHead().startsWith("HTTP/1.1 101"));

    EXPECT_FALSE(server->isDraining());
    server->drain();
    EXPECT_TRUE(server->isDraining());
    EXPECT_EQ(health(), "HTTP/1.1 503 Service Unavailable draining\n");
    RawClient late(port());
    late.send(RawClient::handshake() + whoFrame);
    EXPECT_TRUE(late.responseHead().startsWith("HTTP/1.1 503"));
    // Once the refused connection has ended, its early frame can no longer be served, so the count
    // of 1 below belongs to the open connection alone.
    ASSERT_TRUE(runUntil([&] { return !late.readAvailable(); }));

    open.send(whoFrame);
    EXPECT_EQ(open.nextFrame().opcode, 1) << "an open connection is still answered";
    EXPECT_EQ(g_served, 1);
    EXPECT_EQ(server->connectionCount(), 1);
}

TEST_F(Admission, AConnectionClosedByItsFactoryMakerDropsItsEarlyFramesQuietly)
{
    const FactoryMaker registry = kinds().factoryMaker();
    start(ServerOptions(), [registry](Connection& connection) {
        // Closes before the message factory exists, so the early frames meet a connection that is
        // already closing. The maker still has to return a factory.
        connection.close(4000, QStringLiteral("Not today"));
        return registry(connection);
    });
    g_qtWarnings = 0;
    // The handler is process-wide, so the previous one is kept and put back below. It goes in
    // after the server has started, which leaves start-up warnings out of the count.
    const QtMessageHandler previous = qInstallMessageHandler(countWarnings);
    RawClient client(port());
    QByteArray early;
    for (int i = 0; i < 2000; ++i) {
        early += whoFrame;
    }
    // The client's close comes right behind its flood, as if it answered at once.
    const QByteArray closeFrame("\x88\x82\x00\x00\x00\x00\x03\xe8", 8);
    client.send(RawClient::handshake() + early + closeFrame);
    ASSERT_TRUE(client.responseHead().startsWith("HTTP/1.1 101"));
    const RawClient::Frame frame = client.nextFrame();
    EXPECT_EQ(frame.opcode, 8);
    EXPECT_EQ(closeCode(frame.payload), 4000);
    // The connection must be gone before the handler is restored, or a warning raised while it is
    // torn down would be missed.
    ASSERT_TRUE(runUntil([&] { return server->connectionCount() == 0; }));
    qInstallMessageHandler(previous);
    EXPECT_EQ(g_served, 0);
    EXPECT_EQ(g_qtWarnings, 0);
}

TEST_F(Admission, AHandleClosesItsConnectionFromAnotherThread)
{
    std::mutex mutex;
    ConnectionHandle handle;
    const FactoryMaker registry = kinds().factoryMaker();
    start(ServerOptions(), [&, registry](Connection& connection) {
        const std::lock_guard<std::mutex> lock(mutex);
        handle = connection.handle();
        return registry(connection);
    });
    RawClient client(port());
    client.send(RawClient::handshake());
    ASSERT_TRUE(client.responseHead().startsWith("HTTP/1.1 101"));
    // The handle starts out default-made and is assigned on the server's side, so the test polls
    // it under the mutex until it refers to an open connection.
    ASSERT_TRUE(runUntil([&] {
        const std::lock_guard<std::mutex> lock(mutex);
        return handle.isOpen();
    }));
    // The temporary thread is joined within the same statement, so the lock it takes is released
    // before the test locks the mutex again.
    std::thread([&] {
        const std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(handle.close(4001, QStringLiteral("Bye")));
    }).join();
    const RawClient::Frame frame = client.nextFrame();
    EXPECT_EQ(frame.opcode, 8);
    EXPECT_EQ(closeCode(frame.payload), 4001);
    // A close frame's payload is a two-byte code followed by the reason, so the text starts at
    // offset 2.
    EXPECT_EQ(frame.payload.mid(2), QByteArray("Bye"));
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(handle.close());
}

TEST_F(Admission, TheDisconnectionHookRunsOnceForEveryConnectionHoweverItGoes)
{
    // The hook refers to these counters, so they must outlive the server; the reset below destroys
    // it while they still exist.
    std::atomic<int> gone{0};
    std::atomic<int> subscribedWhenGone{0};
    ServerOptions options;
    options.onDisconnected = [&](Connection& connection) {
        ++gone;
        // Adds 1 only if the subscription is still in place when the hook runs, so a total of 2
        // means both connections kept their topic until then.
        subscribedWhenGone += connection.isSubscribed(QStringLiteral("room")) ? 1 : 0;
    };
    const FactoryMaker registry = kinds().factoryMaker();
    start(options, [registry](Connection& connection) {
        connection.subscribe(QStringLiteral("room"));
        return registry(connection);
    });
    RawClient leaving(port());
    RawClient staying(port());
    leaving.send(RawClient::handshake());
    staying.send(RawClient::handshake());
    ASSERT_TRUE(leaving.responseHead().startsWith("HTTP/1.1 101"));
    ASSERT_TRUE(staying.responseHead().startsWith("HTTP/1.1 101"));
    // Both connections have to be counted as open before one leaves, so that the first departure
    // is seen with the other still there.
    ASSERT_TRUE(runUntil([&] { return server->connectionCount() == 2; }));
    // One client closes its socket; the server goes with the other still open.
    ::shutdown(leaving.descriptor(), SHUT_RDWR);
    ASSERT_TRUE(runUntil([&] { return gone == 1; }));
    // Destroying the server must run the hook for the remaining connection before it returns,
    // because the checks that follow do not wait.
    server.reset();
    EXPECT_EQ(gone, 2);
    EXPECT_EQ(subscribedWhenGone, 2) << "the hook still sees the topics the connection was in";
}

} // namespace
