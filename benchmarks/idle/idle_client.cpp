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
    if (!parser.parse(app.arguments())) {
        fail(2, parser.errorText() + QStringLiteral(" (see --help)"));
    }
    if (parser.isSet(QStringLiteral("help"))) {
        parser.showHelp(0);
    }
    if (!parser.positionalArguments().isEmpty()) {
        fail(2, QStringLiteral("unexpected argument: ") + parser.positionalArguments().first());
    }

    Options options;
    options.url = QUrl(parser.value(url));
    if (!options.url.isValid() || options.url.scheme() != QLatin1String("ws")) {
        fail(2, QStringLiteral("--url needs a ws:// URL, not \"%1\"").arg(parser.value(url)));
    }
    resolveServer(options);
    options.connections = numberOption(parser, connections, 0);
    options.handshakes = numberOption(parser, handshakes, 1);
    options.messages = numberOption(parser, messages, 1);
    options.warmup = numberOption(parser, warmup, 0);
    options.dataBytes = numberOption(parser, dataBytes, 0);
    options.sourceAddresses = numberOption(parser, sourceAddresses, 0);
    options.timeoutSeconds = std::min(numberOption(parser, timeout, 1), 24 * 3600);
    options.holdSeconds = std::min(numberOption(parser, holdSeconds, 0), 24 * 3600);
    options.jsonPath = parser.value(json);

    const bool ipv4 = options.server.ss_family == AF_INET;
    if (options.sourceAddresses == 0) {
        const int perAddress = connectionsPerSourceAddress();
        const qint64 all = qint64(options.connections) + 1;
        options.sourceAddresses = ipv4 ? static_cast<int>((all + perAddress - 1) / perAddress) : 1;
    }
    if (options.sourceAddresses > 1 && !ipv4) {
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
void raiseFileLimit(int connections)
{
    // The connections, the echo connection, epoll, stdio and a margin for Qt and the JSON file.
    const rlim_t needed = static_cast<rlim_t>(connections) + 64;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        fail(1, QStringLiteral("getrlimit(RLIMIT_NOFILE): %1").arg(systemError(errno)));
    }
    const rlim_t before = limit.rlim_cur;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        const rlimit wanted{needed, needed};
        if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
            fail(1, QStringLiteral("RLIMIT_NOFILE allows %1 open files, too few for %2 "
                                   "connections (about %3 needed), and cannot be raised: %4; "
                                   "raise the hard limit (ulimit -Hn) and try again")
                        .arg(limit.rlim_max)
                        .arg(connections)
                        .arg(needed)
                        .arg(systemError(errno)));
        }
        limit = wanted;
    } else if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            fail(1, QStringLiteral("setrlimit(RLIMIT_NOFILE): %1").arg(systemError(errno)));
        }
    }
    if (limit.rlim_cur != before) {
        std::fprintf(stderr, "kem-idle-client: raised RLIMIT_NOFILE from %llu to %llu\n",
                     static_cast<unsigned long long>(before),
                     static_cast<unsigned long long>(limit.rlim_cur));
    }
}

// Nearest-rank percentile of sorted nanoseconds, in \a unit nanoseconds.
double percentile(const std::vector<qint64>& sorted, double fraction, double unit)
{
    const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    const size_t index = std::min(sorted.size() - 1, rank > 0 ? rank - 1 : 0);
    return static_cast<double>(sorted[index]) / unit;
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

/// Connections number 0 .. N-1 are the idle ones, number N carries the echo messages.
class IdleClient
{
public:
    explicit IdleClient(const Options& options);
    ~IdleClient();
    IdleClient(const IdleClient&) = delete;
    IdleClient& operator=(const IdleClient&) = delete;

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
    enum class State : quint8
    {
        Connecting,  ///< connect() in progress
        Handshaking, ///< request sent (or being sent), answer awaited
        Open,
    };

    struct Connection
    {
        int fd = -1;
        State state = State::Connecting;
        bool wantsWrite = false;
        qint64 startedNs = 0;
        QByteArray key;
        QByteArray unsent;
        QByteArray response; ///< what came of the handshake answer so far
        ServerStream stream;
    };

    static constexpr uint64_t stdinTag = std::numeric_limits<uint64_t>::max();

    void startConnection(int index);
    void onEvents(int index, quint32 events);
    void onConnected(int index);
    void onReadable(int index);
    void onStreamEvents(int index);
    void send(int index, const QByteArray& bytes);
    void flush(int index);
    void watch(int index, bool write);
    /// Waits for and handles one batch of events. Past the deadline it fails, unless
    /// \a expiryFails is false: then it returns at once.
    void waitOnce(const char* phase, bool expiryFails = true);
    QString where(int index) const;
    quint32 maskKey() { return static_cast<quint32>(m_random()); }

    const Options& m_options;
    std::vector<Connection> m_connections;
    int m_epoll = -1;
    qint64 m_deadlineNs = 0;
    std::mt19937 m_random;
    int m_started = 0;
    int m_open = 0;
    std::vector<qint64> m_handshakeNs;
    // The echo connection's reply, once it came.
    bool m_replied = false;
    qint64 m_replyNs = 0;
    QByteArray m_reply;
    bool m_stdinClosed = false;
};

IdleClient::IdleClient(const Options& options)
    : m_options(options)
    , m_connections(static_cast<size_t>(options.connections) + 1)
    , m_epoll(epoll_create1(EPOLL_CLOEXEC))
    , m_random(std::random_device{}())
{
    if (m_epoll < 0) {
        fail(1, QStringLiteral("epoll_create1: %1").arg(systemError(errno)));
    }
    m_handshakeNs.reserve(static_cast<size_t>(options.connections));
    m_deadlineNs = nowNs() + qint64(options.timeoutSeconds) * 1000000000;
}

IdleClient::~IdleClient()
{
    for (Connection& connection : m_connections) {
        if (connection.fd >= 0) {
            ::close(connection.fd);
        }
    }
    ::close(m_epoll);
}

QString IdleClient::where(int index) const
{
    return index == m_options.connections ? QStringLiteral("the echo connection")
                                          : QStringLiteral("idle connection %1").arg(index);
}

void IdleClient::startConnection(int index)
{
    Connection& connection = m_connections[static_cast<size_t>(index)];
    connection.startedNs = nowNs();
    connection.fd =
        ::socket(m_options.server.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection.fd < 0) {
        const int error = errno;
        fail(1, QStringLiteral("socket() for %1: %2%3")
                    .arg(where(index), systemError(error),
                         error == EMFILE || error == ENFILE
                             ? QStringLiteral(" (the limit on open files is too low)")
                             : QString()));
    }
    const int one = 1;
    ::setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (m_options.sourceAddresses > 1) {
        // The port is left for connect() to choose, which only needs the whole address pair
        // to be unique: so every source address offers the whole port range again.
        ::setsockopt(connection.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr =
            htonl(0x7F000001u + static_cast<quint32>(index % m_options.sourceAddresses));
        if (::bind(connection.fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) !=
            0) {
            fail(1, QStringLiteral("bind() of %1 to %2: %3")
                        .arg(where(index), QString::fromLatin1(inet_ntoa(source.sin_addr)),
                             systemError(errno)));
        }
    }
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = static_cast<uint64_t>(index);
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, connection.fd, &event) != 0) {
        fail(1, QStringLiteral("epoll_ctl: %1").arg(systemError(errno)));
    }
    connection.wantsWrite = true;
    ++m_started;
    if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&m_options.server),
                  m_options.serverLength) == 0) {
        onConnected(index);
        return;
    }
    const int error = errno;
    if (error == EINPROGRESS) {
        return;
    }
    fail(1, QStringLiteral("connect() of %1 to %2: %3%4")
                .arg(where(index), m_options.url.toString(), systemError(error),
                     error == EADDRNOTAVAIL
                         ? QStringLiteral(" (out of local ports: spread the connections over "
                                          "more source addresses with --source-addresses)")
                         : QString()));
}

void IdleClient::onConnected(int index)
{
    Connection& connection = m_connections[static_cast<size_t>(index)];
    QByteArray nonce(16, '\0');
    for (char& byte : nonce) {
        byte = static_cast<char>(m_random() & 0xFF);
    }
    connection.key = keyFromNonce(nonce);
    connection.state = State::Handshaking;
    send(index, handshakeRequest(m_options.hostHeader, m_options.path, connection.key));
}

void IdleClient::watch(int index, bool write)
{
    Connection& connection = m_connections[static_cast<size_t>(index)];
    if (connection.wantsWrite == write) {
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | (write ? EPOLLOUT : 0u);
    event.data.u64 = static_cast<uint64_t>(index);
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.fd, &event) != 0) {
        fail(1, QStringLiteral("epoll_ctl: %1").arg(systemError(errno)));
    }
    connection.wantsWrite = write;
}

void IdleClient::send(int index, const QByteArray& bytes)
{
    m_connections[static_cast<size_t>(index)].unsent.append(bytes);
    flush(index);
}

void IdleClient::flush(int index)
{
    Connection& connection = m_connections[static_cast<size_t>(index)];
    while (!connection.unsent.isEmpty()) {
        const ssize_t sent = ::send(connection.fd, connection.unsent.constData(),
                                    static_cast<size_t>(connection.unsent.size()), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            fail(1, QStringLiteral("send() on %1: %2").arg(where(index), systemError(errno)));
        }
        connection.unsent.remove(0, sent);
    }
    watch(index, !connection.unsent.isEmpty());
}

void IdleClient::onEvents(int index, quint32 events)
{
    Connection& connection = m_connections[static_cast<size_t>(index)];
    if (connection.state == State::Connecting) {
        int error = 0;
        socklen_t length = sizeof(error);
        ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            fail(1, QStringLiteral("connect() of %1 to %2: %3")
                        .arg(where(index), m_options.url.toString(), systemError(error)));
        }
        if ((events & EPOLLOUT) != 0) {
            onConnected(index);
        }
        return;
    }
    if ((events & EPOLLOUT) != 0) {
        flush(index);
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        onReadable(index);
    }
}

void IdleClient::onReadable(int index)
{
    Connection& connection = m_connections[static_cast<size_t>(index)];
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::recv(connection.fd, buffer, sizeof(buffer), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            fail(1, QStringLiteral("recv() on %1: %2").arg(where(index), systemError(errno)));
        }
        if (got == 0) {
            fail(1, QStringLiteral("the server closed %1 without a closing handshake%2")
                        .arg(where(index), connection.state == State::Open
                                               ? QString()
                                               : QStringLiteral(" before answering its "
                                                                "opening handshake")));
        }
        if (connection.state == State::Open) {
            connection.stream.append(buffer, got);
            onStreamEvents(index);
            continue;
        }
        connection.response.append(buffer, got);
        const HandshakeResponse response =
            readHandshakeResponse(connection.response, connection.key);
        if (response.status == HandshakeResponse::Refused) {
            fail(1, QStringLiteral("the server refused the opening handshake of %1: %2")
                        .arg(where(index), QString::fromUtf8(response.reason)));
        }
        if (response.status == HandshakeResponse::Accepted) {
            connection.state = State::Open;
            connection.stream.append(connection.response.mid(response.size));
            connection.response = QByteArray();
            connection.key = QByteArray();
            if (index < m_options.connections) {
                m_handshakeNs.push_back(nowNs() - connection.startedNs);
            }
            ++m_open;
            onStreamEvents(index);
        }
    }
}

void IdleClient::onStreamEvents(int index)
{
    Connection& connection = m_connections[static_cast<size_t>(index)];
    for (;;) {
        ServerStream::Event event = connection.stream.next();
        switch (event.kind) {
        case ServerStream::Event::NeedMore:
            return;
        case ServerStream::Event::Text:
            if (index != m_options.connections) {
                fail(1, QStringLiteral("the server sent %1 a message: %2")
                            .arg(where(index), quoted(event.payload)));
            }
            if (m_replied) {
                fail(1, QStringLiteral("the server sent %1 a message nothing asked for: %2")
                            .arg(where(index), quoted(event.payload)));
            }
            m_replyNs = nowNs();
            m_replied = true;
            m_reply = event.payload;
            break;
        case ServerStream::Event::Binary:
            fail(1, QStringLiteral("the server sent %1 a binary message").arg(where(index)));
        case ServerStream::Event::Ping:
            send(index, clientFrame(Opcode::Pong, event.payload, maskKey()));
            break;
        case ServerStream::Event::Pong:
            break;
        case ServerStream::Event::Close:
            fail(1, QStringLiteral("the server closed %1 with code %2 %3")
                        .arg(where(index))
                        .arg(ServerStream::closeCode(event.payload))
                        .arg(quoted(event.payload.mid(2))));
        case ServerStream::Event::Invalid:
            fail(1, QStringLiteral("the server broke the protocol on %1: %2")
                        .arg(where(index), QString::fromUtf8(event.payload)));
        }
    }
}

void IdleClient::waitOnce(const char* phase, bool expiryFails)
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
    epoll_event events[256];
    const int timeoutMs = static_cast<int>(std::min<qint64>(left / 1000000 + 1, 1000));
    const int count = epoll_wait(m_epoll, events, 256, timeoutMs);
    if (count < 0) {
        if (errno == EINTR) {
            return;
        }
        fail(1, QStringLiteral("epoll_wait: %1").arg(systemError(errno)));
    }
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == stdinTag) {
            char buffer[4096];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof(buffer));
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                m_stdinClosed = true;
                epoll_ctl(m_epoll, EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
            }
            continue;
        }
        onEvents(static_cast<int>(events[i].data.u64), events[i].events);
    }
}

qint64 IdleClient::openIdleConnections()
{
    const qint64 startNs = nowNs();
    int next = 0;
    while (m_open < m_options.connections) {
        while (next < m_options.connections && m_started - m_open < m_options.handshakes) {
            startConnection(next++);
        }
        waitOnce("opening the idle connections");
    }
    return nowNs() - startNs;
}

std::vector<qint64> IdleClient::measureEcho()
{
    const int echo = m_options.connections;
    startConnection(echo);
    while (m_open <= echo) {
        waitOnce("opening the echo connection");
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
            waitOnce("waiting for an echo reply");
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
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = stdinTag;
    // A stdin that epoll cannot watch, such as /dev/null or a file, counts as closed.
    if (flags < 0 || epoll_ctl(m_epoll, EPOLL_CTL_ADD, STDIN_FILENO, &event) != 0) {
        return;
    }
    m_deadlineNs = nowNs() + qint64(seconds) * 1000000000;
    while (!m_stdinClosed && nowNs() < m_deadlineNs) {
        waitOnce("holding the connections", false);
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
        {QStringLiteral("url"), options.url.toString()},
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
    const QByteArray line = QJsonDocument(figures).toJson(QJsonDocument::Compact);
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
    if (!options.jsonPath.isEmpty()) {
        QFile file(options.jsonPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(line + '\n') != line.size() + 1 || !file.flush()) {
            fail(1,
                 QStringLiteral("cannot write %1: %2").arg(options.jsonPath, file.errorString()));
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kem-idle-client"));
    const Options options = parseOptions(app);
    raiseFileLimit(options.connections);

    IdleClient client(options);
    const qint64 openNs = client.openIdleConnections();
    const std::vector<qint64> roundTrips = client.measureEcho();
    report(options, openNs, client.handshakeTimes(), roundTrips);
    client.hold(options.holdSeconds);
    client.closeAll();
    return 0;
}
