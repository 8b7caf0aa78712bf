// kem-idle-client: how a WebSocket server copes with many idle connections. Opens N connections,
// a full opening handshake each and at most K handshakes in flight, as fast as the server takes
// them; keeps them open and silent; then sends M "echo" messages one at a time over one more
// connection and checks that every reply is the echo of its message. Prints one JSON line on
// stdout: the time to open the N connections and the echo round-trip percentiles. Any failure
// (a refused connection or handshake, a wrong reply, an idle connection the server closes, the
// time running out) ends the program with exit code 1 and a reason on stderr.
//
// With --hold-seconds the connections stay open after the JSON line until stdin closes, so that
// whoever runs the client can look at the server meanwhile.
//
// One thread on non-blocking sockets and epoll, so that the client itself stays small next to N
// connections; Qt Core serves only for the options, SHA-1 and JSON.
#include "bench_support.h"
#include "client_loop.h"
#include "websocket_wire.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <vector>

using namespace KemBenchSupport;
using namespace KemIdleBench;

namespace {

struct Options
{
    ServerAddress server;
    int connections = 1000;
    int handshakes = 32;
    int messages = 1000;
    int warmup = 20;
    int dataBytes = 100;
    int sourceAddresses = 0; ///< 0: as many as the connections need
    int timeoutSeconds = 120;
    int holdSeconds = 0;
    QString jsonPath;
};

Options parseOptions(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Opens many idle WebSocket connections to a server that answers \"echo\" "
                       "messages, then measures the echo round trip on one more connection."));
    parser.addHelpOption();
    const QCommandLineOption url(
        QStringLiteral("url"),
        QStringLiteral("Server, on a loopback address (default ws://127.0.0.1:8765)."),
        QStringLiteral("URL"), QStringLiteral("ws://127.0.0.1:8765"));
    const QCommandLineOption connections(QStringLiteral("connections"),
                                         QStringLiteral("Idle connections to open (default 1000)."),
                                         QStringLiteral("N"), QStringLiteral("1000"));
    const QCommandLineOption handshakes(
        QStringLiteral("handshakes"),
        QStringLiteral("Opening handshakes in flight at once (default 32)."), QStringLiteral("K"),
        QStringLiteral("32"));
    const QCommandLineOption messages(
        QStringLiteral("messages"),
        QStringLiteral("Echo messages measured, sent one at a time (default 1000)."),
        QStringLiteral("M"), QStringLiteral("1000"));
    const QCommandLineOption warmup(
        QStringLiteral("warmup"),
        QStringLiteral("Echo messages sent and checked before measuring starts (default 20)."),
        QStringLiteral("N"), QStringLiteral("20"));
    const QCommandLineOption dataBytes(
        QStringLiteral("data-bytes"),
        QStringLiteral("Length of each message's \"data\" string (default 100)."),
        QStringLiteral("BYTES"), QStringLiteral("100"));
    const QCommandLineOption sourceAddresses(
        QStringLiteral("source-addresses"),
        QStringLiteral("Spread the connections over this many source addresses 127.0.0.1, "
                       "127.0.0.2, ... so that more fit the local port range; 0 takes as many as "
                       "the connections need (default 0)."),
        QStringLiteral("A"), QStringLiteral("0"));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("Seconds the opening and the echo messages may take together "
                       "(default 120)."),
        QStringLiteral("SECONDS"), QStringLiteral("120"));
    const QCommandLineOption holdSeconds(
        QStringLiteral("hold-seconds"),
        QStringLiteral("After the figures, keep every connection open until stdin closes, at "
                       "most this long (default 0: close at once)."),
        QStringLiteral("SECONDS"), QStringLiteral("0"));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("Also write the figures to this file."),
                                  QStringLiteral("PATH"));
    parser.addOptions({url, connections, handshakes, messages, warmup, dataBytes, sourceAddresses,
                       timeout, holdSeconds, json});
    if (const QString error = readCommandLine(parser, app); !error.isEmpty()) {
        fail(2, error);
    }

    Options options;
    options.server = loopbackServer(parser.value(url));
    options.connections = numberOption(parser, connections, 0);
    options.handshakes = numberOption(parser, handshakes, 1);
    options.messages = numberOption(parser, messages, 1);
    options.warmup = numberOption(parser, warmup, 0);
    options.dataBytes = numberOption(parser, dataBytes, 0);
    options.sourceAddresses = numberOption(parser, sourceAddresses, 0);
    options.timeoutSeconds = std::min(numberOption(parser, timeout, 1), 24 * 3600);
    options.holdSeconds = std::min(numberOption(parser, holdSeconds, 0), 24 * 3600);
    options.jsonPath = parser.value(json);

    if (options.sourceAddresses == 0) {
        options.sourceAddresses =
            sourceAddressesNeeded(options.server, qint64(options.connections) + 1);
    }
    if (options.sourceAddresses > 1 && !options.server.isIpv4()) {
        fail(2, QStringLiteral("more than one source address needs a server on 127.x.x.x; ::1 "
                               "is the only IPv6 loopback address"));
    }
    if (options.sourceAddresses > (1 << 24) - 2) {
        fail(2, QStringLiteral("--source-addresses: 127/8 has no more than %1 addresses")
                    .arg((1 << 24) - 2));
    }
    return options;
}

// Raises the soft limit on open files to the hard limit, and beyond it when the process may
// (as root); says so on stderr. Fails when even that leaves too few for \a connections.
void allowOpenFiles(int connections)
{
    // The connections, the echo connection, epoll, stdio and a margin for Qt and the JSON file.
    const FileLimit limit = raiseFileLimit(connections, SoftLimit::ToHardLimit);
    if (limit.error != 0) {
        fail(1, QStringLiteral("RLIMIT_NOFILE allows %1 open files, too few for %2 "
                               "connections (about %3 needed), and cannot be raised: %4; "
                               "raise the hard limit (ulimit -Hn) and try again")
                    .arg(limit.hard)
                    .arg(connections)
                    .arg(limit.needed)
                    .arg(systemError(limit.error)));
    }
    if (limit.after != limit.before) {
        std::fprintf(stderr, "kem-idle-client: raised RLIMIT_NOFILE from %llu to %llu\n",
                     static_cast<unsigned long long>(limit.before),
                     static_cast<unsigned long long>(limit.after));
    }
}

// p50, p99 and max of \a values in \a unit nanoseconds; null members when there are none.
QJsonObject spread(std::vector<qint64> values, double unit)
{
    if (values.empty()) {
        return QJsonObject{{QStringLiteral("p50"), QJsonValue()},
                           {QStringLiteral("p99"), QJsonValue()},
                           {QStringLiteral("max"), QJsonValue()}};
    }
    std::sort(values.begin(), values.end());
    return QJsonObject{{QStringLiteral("p50"), percentile(values, 0.50, unit)},
                       {QStringLiteral("p99"), percentile(values, 0.99, unit)},
                       {QStringLiteral("max"), static_cast<double>(values.back()) / unit}};
}

/// 0, 1, ... count - 1.
std::vector<int> numbersBelow(size_t count)
{
    std::vector<int> numbers(count);
    std::iota(numbers.begin(), numbers.end(), 0);
    return numbers;
}

/// Connections number 0 .. N-1 are the idle ones, number N carries the echo messages; a
/// connection's number is its index.
class IdleClient final : public ClientLoop
{
public:
    explicit IdleClient(const Options& options);

    /// Opens the idle connections; returns how long that took, in nanoseconds.
    qint64 openIdleConnections();
    /// Opens the echo connection and sends every message; returns the measured round trips.
    std::vector<qint64> measureEcho();
    /// Keeps every connection open until stdin closes or \a seconds pass.
    void hold(int seconds);
    /// Sends a close frame on every connection and closes its socket without waiting.
    void closeAll();

    const std::vector<qint64>& handshakeTimes() const { return m_handshakeNs; }

private:
    /// startConnection(), timed from here to the handshake's answer.
    void open(int index);
    /// Waits for and handles one batch of events. Past the deadline it fails, unless
    /// \a expiryFails is false: then it returns at once.
    void step(const char* phase, bool expiryFails = true);

    QString where(int index) const override;
    QString outOfPortsAdvice() const override;
    void onOpen(int index) override;
    void onText(int index, const QByteArray& payload, qint64 arrivedNs, qint64 readNs) override;
    /// Stdin, watched while holding: its end, or an error, ends the hold.
    void onOther() override;

    const Options& m_options;
    qint64 m_deadlineNs = 0;
    std::vector<qint64> m_startedNs;
    std::vector<qint64> m_handshakeNs;
    // The echo connection's reply, once it came.
    bool m_replied = false;
    qint64 m_replyNs = 0;
    QByteArray m_reply;
    bool m_stdinClosed = false;
};

IdleClient::IdleClient(const Options& options)
    : ClientLoop(options.server, options.sourceAddresses,
                 numbersBelow(static_cast<size_t>(options.connections) + 1), 256)
    , m_options(options)
    , m_startedNs(static_cast<size_t>(options.connections) + 1)
{
    m_handshakeNs.reserve(static_cast<size_t>(options.connections));
    m_deadlineNs = nowNs() + qint64(options.timeoutSeconds) * 1000000000;
}

QString IdleClient::where(int index) const
{
    return index == m_options.connections ? QStringLiteral("the echo connection")
                                          : QStringLiteral("idle connection %1").arg(index);
}

QString IdleClient::outOfPortsAdvice() const
{
    return QStringLiteral(" (out of local ports: spread the connections over more source "
                          "addresses with --source-addresses)");
}

void IdleClient::open(int index)
{
    m_startedNs[static_cast<size_t>(index)] = nowNs();
    startConnection(index);
}

void IdleClient::onOpen(int index)
{
    if (index < m_options.connections) {
        m_handshakeNs.push_back(nowNs() - m_startedNs[static_cast<size_t>(index)]);
    }
}

void IdleClient::onText(int index, const QByteArray& payload, qint64, qint64)
{
    if (index != m_options.connections) {
        fail(1,
             QStringLiteral("the server sent %1 a message: %2").arg(where(index), quoted(payload)));
    }
    if (m_replied) {
        fail(1, QStringLiteral("the server sent %1 a message nothing asked for: %2")
                    .arg(where(index), quoted(payload)));
    }
    m_replyNs = nowNs();
    m_replied = true;
    m_reply = payload;
}

void IdleClient::onOther()
{
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof(buffer));
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        m_stdinClosed = true;
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
    }
}

void IdleClient::step(const char* phase, bool expiryFails)
{
    const qint64 left = m_deadlineNs - nowNs();
    if (left <= 0 && !expiryFails) {
        return;
    }
    if (left <= 0) {
        fail(1, QStringLiteral("timed out after %1 s %2: %3 of %4 connections open, %5 "
                               "handshakes in flight")
                    .arg(m_options.timeoutSeconds)
                    .arg(QLatin1String(phase))
                    .arg(m_open)
                    .arg(m_options.connections + 1)
                    .arg(m_started - m_open));
    }
    waitOnce(static_cast<int>(std::min<qint64>(left / 1000000 + 1, 1000)));
}

qint64 IdleClient::openIdleConnections()
{
    const qint64 startNs = nowNs();
    int next = 0;
    while (m_open < m_options.connections) {
        while (next < m_options.connections && m_started - m_open < m_options.handshakes) {
            open(next++);
        }
        step("opening the idle connections");
    }
    return nowNs() - startNs;
}

std::vector<qint64> IdleClient::measureEcho()
{
    const int echo = m_options.connections;
    open(echo);
    while (m_open <= echo) {
        step("opening the echo connection");
    }

    const QByteArray data(QByteArray("abcdefghijklmnopqrstuvwxyz0123456789")
                              .repeated(m_options.dataBytes / 36 + 1)
                              .left(m_options.dataBytes));
    const QString dataText = QString::fromLatin1(data);
    std::vector<qint64> roundTrips;
    roundTrips.reserve(static_cast<size_t>(m_options.messages));
    const int total = m_options.warmup + m_options.messages;
    for (int i = 0; i < total; ++i) {
        const QByteArray uuid = QByteArray::number(i);
        const QByteArray message =
            R"({"type":"echo","uuid":")" + uuid + R"(","data":")" + data + "\"}";
        const QByteArray frame = clientFrame(Opcode::Text, message, maskKey());
        m_replied = false;
        const qint64 sentNs = nowNs();
        send(echo, frame);
        while (!m_replied) {
            step("waiting for an echo reply");
        }
        const qint64 roundTrip = m_replyNs - sentNs;

        QJsonParseError error{};
        const QJsonObject reply = QJsonDocument::fromJson(m_reply, &error).object();
        if (error.error != QJsonParseError::NoError ||
            reply.value(QStringLiteral("type")) != QLatin1String("echo") ||
            reply.value(QStringLiteral("typeId")) != 1 ||
            reply.value(QStringLiteral("uuid")) != QString::fromLatin1(uuid) ||
            reply.value(QStringLiteral("data")) != dataText) {
            fail(1, QStringLiteral("message %1 was answered with %2, not its echo")
                        .arg(i)
                        .arg(quoted(m_reply)));
        }
        if (i >= m_options.warmup) {
            roundTrips.push_back(roundTrip);
        }
    }
    return roundTrips;
}

void IdleClient::hold(int seconds)
{
    if (seconds <= 0) {
        return;
    }
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0) {
        ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
    }
    // A stdin that epoll cannot watch, such as /dev/null or a file, counts as closed.
    if (flags < 0 || !watchOther(STDIN_FILENO, EPOLLIN | EPOLLRDHUP)) {
        return;
    }
    m_deadlineNs = nowNs() + qint64(seconds) * 1000000000;
    while (!m_stdinClosed && nowNs() < m_deadlineNs) {
        step("holding the connections", false);
    }
}

void IdleClient::closeAll()
{
    const QByteArray goodbye = closePayload(1000);
    for (size_t i = 0; i < m_connections.size(); ++i) {
        Connection& connection = m_connections[i];
        if (connection.fd < 0) {
            continue;
        }
        if (connection.state == State::Open && connection.unsent.isEmpty()) {
            const QByteArray frame = clientFrame(Opcode::Close, goodbye, maskKey());
            // Best effort: a frame the socket cannot take at once is dropped with the socket.
            (void)::send(connection.fd, frame.constData(), static_cast<size_t>(frame.size()),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::close(connection.fd);
        connection.fd = -1;
    }
}

void report(const Options& options, qint64 openNs, const std::vector<qint64>& handshakeNs,
            const std::vector<qint64>& roundTrips)
{
    double sumNs = 0;
    for (const qint64 roundTrip : roundTrips) {
        sumNs += static_cast<double>(roundTrip);
    }
    QJsonObject echo = spread(roundTrips, 1000.0);
    echo.insert(QStringLiteral("mean"), sumNs / static_cast<double>(roundTrips.size()) / 1000.0);
    const double openSeconds = static_cast<double>(openNs) / 1e9;
    const QJsonObject figures{
        {QStringLiteral("url"), options.server.url.toString()},
        {QStringLiteral("connections"), options.connections},
        {QStringLiteral("handshakesInFlight"), options.handshakes},
        {QStringLiteral("sourceAddresses"), options.sourceAddresses},
        {QStringLiteral("openSeconds"), openSeconds},
        {QStringLiteral("opensPerSecond"),
         options.connections > 0 ? QJsonValue(options.connections / openSeconds) : QJsonValue()},
        {QStringLiteral("handshakeMs"), spread(handshakeNs, 1e6)},
        {QStringLiteral("messages"), options.messages},
        {QStringLiteral("warmup"), options.warmup},
        {QStringLiteral("dataBytes"), options.dataBytes},
        {QStringLiteral("echoUs"), echo}};
    printFigures(figures, options.jsonPath);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kem-idle-client"));
    const Options options = parseOptions(app);
    allowOpenFiles(options.connections);

    IdleClient client(options);
    const qint64 openNs = client.openIdleConnections();
    const std::vector<qint64> roundTrips = client.measureEcho();
    report(options, openNs, client.handshakeTimes(), roundTrips);
    client.hold(options.holdSeconds);
    client.closeAll();
    return 0;
}
