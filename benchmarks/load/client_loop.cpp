/*
 * Drives many non-blocking WebSocket client connections to a loopback server from one epoll loop.
 * startConnection() begins the connect and stores the opening request; waitOnce() sends what is
 * queued, waits, and hands readiness to onEvents(), which flushes output and takes received bytes
 * through the handshake check and the frame reader to onOpen() and onText(). Outgoing frames
 * gather in a connection's unsent buffer, so nothing moves unless the caller keeps calling
 * waitOnce(). A connection is known by its index in m_connections, which is also the tag on its
 * epoll events. Connection and protocol errors end the process through fail(), so there is no
 * reconnect path.
 */
#include "client_loop.h"

#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <numeric>

using namespace KemBenchSupport;

namespace KemLoad {

namespace {

// Epoll tag for descriptors added by watchOther(). Connections are tagged with their index, a
// non-negative int, so the two cannot collide.
constexpr uint64_t otherTag = std::numeric_limits<uint64_t>::max();

} // namespace

Server loopbackServer(const QString& urlText)
{
    Server server;
    server.url = QUrl(urlText);
    if (!server.url.isValid() || server.url.scheme() != QLatin1String("ws")) {
        fail(2, QStringLiteral("--url needs a ws:// URL, not \"%1\"").arg(urlText));
    }
    const QString host = server.url.host();
    // inet_pton() reads numeric addresses and resolves no names, so localhost is replaced by its
    // address first.
    const QByteArray literal =
        host == QLatin1String("localhost") ? QByteArray("127.0.0.1") : host.toLatin1();
    // In host order the first octet is the top byte, so the shift by 24 leaves 127 for any
    // 127.x.x.x.
    if (inet_pton(AF_INET, literal.constData(), &server.address.sin_addr) != 1 ||
        (ntohl(server.address.sin_addr.s_addr) >> 24) != 127) {
        fail(2, QStringLiteral("--url must name localhost or 127.x.x.x, not %1").arg(host));
    }
    const int port = server.url.port(80);
    server.address.sin_family = AF_INET;
    server.address.sin_port = htons(static_cast<quint16>(port));
    server.hostHeader = literal + ':' + QByteArray::number(port);
    server.path = server.url.path(QUrl::FullyEncoded).toLatin1();
    // A request line needs a path, so a URL that ends after the port asks for "/".
    if (server.path.isEmpty()) {
        server.path = "/";
    }
    if (server.url.hasQuery()) {
        server.path += '?' + server.url.query(QUrl::FullyEncoded).toLatin1();
    }
    return server;
}

// How many loopback source addresses the connections must be spread over so that none runs out of
// local ports. With the range 32768 to 60999 there are 28232 ports, 90% of them is 25408, and
// 50000 connections need 2 addresses.
int sourceAddressesFor(qint64 connections)
{
    // The ephemeral port range, less a margin for whatever else runs on the machine.
    int low = 32768;
    int high = 60999;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        // fscanf() may have stored the first number before failing on the second, so both are set
        // back.
        if (std::fscanf(range, "%d %d", &low, &high) != 2) {
            low = 32768;
            high = 60999;
        }
        std::fclose(range);
    }
    // The floor of 1000 also keeps the divisor below positive when the range is tiny or reversed.
    const qint64 perAddress = std::max(1000, (high - low + 1) * 9 / 10);
    return static_cast<int>((connections + perAddress - 1) / perAddress);
}

void allowOpenFiles(qint64 connections)
{
    // One descriptor for each connection, and 64 to spare for the others the process holds.
    const auto needed = static_cast<rlim_t>(connections) + 64;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) {
        return;
    }
    // Raising the soft limit up to the hard one needs no privilege. Only when the hard limit
    // itself is too low are both set to the needed count, which an unprivileged process is
    // refused.
    limit.rlim_cur = limit.rlim_max;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        limit = rlimit{needed, needed};
    }
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        fail(1, QStringLiteral("RLIMIT_NOFILE is too low for %1 connections and cannot be "
                               "raised to %2: %3; raise the hard limit (ulimit -Hn)")
                    .arg(connections)
                    .arg(needed)
                    .arg(systemError(errno)));
    }
}

std::vector<int> numbersFrom(int first, int count)
{
    std::vector<int> numbers(static_cast<size_t>(count));
    std::iota(numbers.begin(), numbers.end(), first);
    return numbers;
}

// The position of a number in the vector becomes the connection's index, used by the methods here;
// the number itself serves for messages and for choosing the source address. No socket is opened
// until startConnection().
ClientLoop::ClientLoop(const Server& server, std::vector<int> numbers, int sourceAddresses)
    : m_connections(numbers.size())
    , m_epoll(epoll_create1(EPOLL_CLOEXEC))
    , m_server(server)
    , m_sourceAddresses(sourceAddresses)
    , m_random(std::random_device{}())
    , m_buffer(size_t{64} * 1024)
    , m_events(256)
{
    if (m_epoll < 0) {
        fail(1, QStringLiteral("epoll_create1: %1").arg(systemError(errno)));
    }
    for (size_t i = 0; i < numbers.size(); ++i) {
        m_connections[i].number = numbers[i];
    }
}

ClientLoop::~ClientLoop()
{
    closeAll();
    ::close(m_epoll);
}

QString ClientLoop::where(int index) const
{
    return QStringLiteral("connection %1").arg(m_connections[size_t(index)].number);
}

// Adds a descriptor of the caller's to the same epoll set. Its events arrive as onOther(), which
// is not told which descriptor woke it. The watch is level-triggered, so input left unread wakes
// the next wait again. A failure is returned here, not passed to fail().
bool ClientLoop::watchOther(int fd) const
{
    epoll_event event{EPOLLIN | EPOLLRDHUP, {}};
    event.data.u64 = otherTag;
    return epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

// Returns while the connect is still under way. The opening request waits in unsent until the
// socket turns writable, when onEvents() checks the outcome and flush() sends it.
void ClientLoop::startConnection(int index)
{
    Connection& connection = m_connections[size_t(index)];
    connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection.fd < 0) {
        fail(1, QStringLiteral("socket() for %1: %2").arg(where(index), systemError(errno)));
    }
    // Without TCP_NODELAY a small frame could be held back until earlier data is acknowledged,
    // which would show up in measured latencies.
    const int one = 1;
    ::setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (m_kernelTimestamps) {
        ::setsockopt(connection.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
    }
    if (m_sourceAddresses > 1) {
        // The port is left for connect() to choose, which only needs the whole address pair
        // to be unique: so every source address offers the whole port range again.
        ::setsockopt(connection.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
        sockaddr_in source{};
        source.sin_family = AF_INET;
        // 0x7F000001 is 127.0.0.1. With 3 source addresses, connection number 5 gets 5 % 3 = 2 and
        // binds to 127.0.0.3.
        source.sin_addr.s_addr =
            htonl(0x7F000001u + static_cast<quint32>(connection.number % m_sourceAddresses));
        if (::bind(connection.fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source))) {
            fail(1, QStringLiteral("bind() of %1: %2").arg(where(index), systemError(errno)));
        }
    }
    // Only writability is watched at first, since that is how epoll reports a finished connect.
    // flush() switches to watching input once the request is out.
    epoll_event event{EPOLLOUT, {}};
    event.data.u64 = static_cast<uint64_t>(index);
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, connection.fd, &event) != 0) {
        fail(1, QStringLiteral("epoll_ctl: %1").arg(systemError(errno)));
    }
    // Matches the EPOLLOUT registered above, and makes queue() leave this connection to its own
    // event and not list it in m_queued.
    connection.wantsWrite = true;
    ++m_started;
    // EINPROGRESS is the usual answer on a non-blocking socket; the real result is read from
    // SO_ERROR in onEvents().
    if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&m_server.address),
                  sizeof(m_server.address)) != 0 &&
        errno != EINPROGRESS) {
        fail(1, QStringLiteral("connect() of %1 to %2: %3")
                    .arg(where(index), m_server.url.toString(), systemError(errno)));
    }
    QByteArray nonce(16, '\0');
    for (char& byte : nonce) {
        byte = static_cast<char>(m_random());
    }
    connection.key = keyFromNonce(nonce);
    connection.unsent = handshakeRequest(m_server.hostHeader, m_server.path, connection.key);
}

void ClientLoop::sendText(int index, const QByteArray& payload)
{
    queue(index, Opcode::Text, payload);
}

// Appends a frame without sending it. The index is listed only when nothing was waiting, so it is
// in m_queued at most once and several frames queued between two waits can leave in one send().
// When EPOLLOUT is already watched, that event does the flushing.
void ClientLoop::queue(int index, Opcode opcode, const QByteArray& payload)
{
    Connection& connection = m_connections[size_t(index)];
    if (connection.unsent.isEmpty() && !connection.wantsWrite) {
        m_queued.push_back(index);
    }
    appendClientFrame(connection.unsent, opcode, payload, maskKey());
}

void ClientLoop::closeAll()
{
    QByteArray frame;
    // The two bytes are status code 1000, normal closure, in network order. The same masked frame
    // goes to all the connections.
    appendClientFrame(frame, Opcode::Close, QByteArray("\x03\xE8", 2), maskKey());
    for (Connection& connection : m_connections) {
        if (connection.fd < 0) {
            continue;
        }
        // With output still pending, part of a frame may already be on the wire, and a close frame
        // sent now would land in the middle of it.
        if (connection.open && connection.unsent.isEmpty()) {
            // Best effort: a frame the socket cannot take at once goes with the socket.
            (void)::send(connection.fd, frame.constData(), size_t(frame.size()),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::close(connection.fd);
        // Marks the socket as gone, so a second call, such as the destructor's after an explicit
        // one, skips it.
        connection.fd = -1;
    }
}

// Sends until the buffer is empty or the socket is full, then brings the epoll mask in line with
// what is left.
void ClientLoop::flush(int index)
{
    Connection& connection = m_connections[size_t(index)];
    qsizetype written = 0;
    while (written < connection.unsent.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error that fail() can
        // report, where SIGPIPE would kill the process silently.
        const ssize_t sent = ::send(connection.fd, connection.unsent.constData() + written,
                                    size_t(connection.unsent.size() - written), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (sent < 0) {
            fail(1, QStringLiteral("send() on %1: %2").arg(where(index), systemError(errno)));
        }
        written += sent;
    }
    connection.unsent.remove(0, written);
    const bool wantsWrite = !connection.unsent.isEmpty();
    // The mask is changed only when the need changes, which saves a system call on the usual
    // complete send. EPOLLOUT cannot simply stay on: an idle socket is nearly always writable, and
    // each wait would return at once.
    if (connection.wantsWrite != wantsWrite) {
        epoll_event event{EPOLLIN | EPOLLRDHUP | (wantsWrite ? EPOLLOUT : 0u), {}};
        event.data.u64 = static_cast<uint64_t>(index);
        if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.fd, &event) != 0) {
            fail(1, QStringLiteral("epoll_ctl: %1").arg(systemError(errno)));
        }
        connection.wantsWrite = wantsWrite;
    }
}

// One turn of the loop: flush, wait, dispatch. Sending comes first so that frames queued since the
// last turn are not held for the length of the wait.
void ClientLoop::waitOnce(int timeoutMs)
{
    for (const int index : m_queued) {
        flush(index);
    }
    // Cleared before the handlers run, so what they queue stays listed for the next call.
    m_queued.clear();
    const int count = epoll_wait(m_epoll, m_events.data(), static_cast<int>(m_events.size()),
                                 std::max(0, timeoutMs));
    // On EINTR count is -1, the loop below does not run, and the caller simply gets control back
    // early.
    if (count < 0 && errno != EINTR) {
        fail(1, QStringLiteral("epoll_wait: %1").arg(systemError(errno)));
    }
    for (int i = 0; i < count; ++i) {
        const epoll_event& event = m_events[size_t(i)];
        if (event.data.u64 == otherTag) {
            onOther();
        } else {
            onEvents(static_cast<int>(event.data.u64), event.events);
        }
    }
}

// Runs one turn unless the deadline has passed. True means that a turn was run, not that anything
// arrived or that time is still left.
bool ClientLoop::waitBefore(qint64 deadlineNs, qint64 timeoutNs)
{
    const qint64 leftNs = deadlineNs - nowNs();
    if (leftNs <= 0) {
        return false;
    }
    // Rounds up to whole milliseconds: 300 ns left becomes 1 ms. Rounding down would give 0 and
    // spin through the last fraction before the deadline.
    waitOnce(static_cast<int>((std::min(leftNs, timeoutNs) + 999999) / 1000000));
    return true;
}

void ClientLoop::onEvents(int index, quint32 events)
{
    Connection& connection = m_connections[size_t(index)];
    int error = 0;
    socklen_t length = sizeof(error);
    // While no byte of the answer has come, the connect may still have failed, and SO_ERROR tells
    // why. The comma runs getsockopt() for its effect and then tests error. Later events skip this
    // system call.
    if (connection.response.isEmpty() && !connection.open &&
        (::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length), error != 0)) {
        fail(1, QStringLiteral("connect() of %1 to %2: %3%4")
                    .arg(where(index), m_server.url.toString(), systemError(error),
                         error == EADDRNOTAVAIL ? QStringLiteral(" (out of local ports)")
                                                : QString()));
    }
    if ((events & EPOLLOUT) != 0) {
        flush(index);
    }
    // Hang-ups and errors go the same way as data: what is still buffered gets read first, and
    // recv() then returns the end or the errno to report.
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        onReadable(index);
    }
}

// Reads once into the shared m_buffer, so the bytes must be used before the next call. arrivedNs
// is the kernel's receive time on the CLOCK_REALTIME scale of wallNs(), or -1 when timestamps are
// off or none came.
ssize_t ClientLoop::receive(int fd, qint64& arrivedNs)
{
    arrivedNs = -1;
    if (!m_kernelTimestamps) {
        return ::recv(fd, m_buffer.data(), m_buffer.size(), 0);
    }
    iovec data{m_buffer.data(), m_buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = ::recvmsg(fd, &message, 0);
    // The control data is meaningful only after a successful read, so otherwise the walk starts at
    // nullptr and ends at once.
    for (cmsghdr* header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            // CMSG_DATA() is not promised to be aligned for a timespec, so the bytes are copied
            // out.
            std::memcpy(&stamp, CMSG_DATA(header), sizeof(stamp));
            arrivedNs = qint64(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        }
    }
    return got;
}

void ClientLoop::onReadable(int index)
{
    Connection& connection = m_connections[size_t(index)];
    for (;;) {
        qint64 arrivedNs = -1;
        const ssize_t got = receive(connection.fd, arrivedNs);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        // Zero is the end of the stream. That is a failure too, since a server that closes
        // properly sends a close frame first, which onFrames() deals with.
        if (got <= 0) {
            fail(1, QStringLiteral("the server closed %1 without a closing handshake%2%3")
                        .arg(where(index),
                             connection.open ? QString()
                                             : QStringLiteral(" before answering its opening "
                                                              "handshake"),
                             got < 0 ? QStringLiteral(": ") + systemError(errno) : QString()));
        }
        // Taken before any parsing, so the time spent on frames is not counted. All messages
        // completed by this read share it.
        const qint64 readNs = m_readTimes ? wallNs() : -1;
        if (connection.open) {
            connection.stream.append(m_buffer.data(), got);
        } else {
            connection.response.append(m_buffer.data(), got);
            // The answer may come in pieces, so the whole of what has gathered is checked again
            // after each read.
            const HandshakeResponse response =
                readHandshakeResponse(connection.response, connection.key);
            if (response.status == HandshakeResponse::Refused) {
                fail(1, QStringLiteral("the server refused the opening handshake of %1: %2")
                            .arg(where(index), QString::fromUtf8(response.reason)));
            }
            if (response.status == HandshakeResponse::Incomplete) {
                continue;
            }
            connection.open = true;
            // The read that ends the header block may already hold the first frames. They must
            // reach the stream before the response buffer is dropped.
            connection.stream.append(connection.response.mid(response.size));
            connection.response = QByteArray();
            ++m_open;
            // Comes before onFrames(), so a connection is reported open before its first message.
            onOpen(index);
        }
        onFrames(index, arrivedNs, readNs);
        // Level-triggered: a short read emptied the socket, and more data wakes epoll again.
        if (size_t(got) < m_buffer.size()) {
            return;
        }
    }
}

// Takes out all that the buffered bytes complete. A message spread over several reads is reported
// with the times of the read that completed it.
void ClientLoop::onFrames(int index, qint64 arrivedNs, qint64 readNs)
{
    ServerStream& stream = m_connections[size_t(index)].stream;
    for (;;) {
        const ServerStream::Event event = stream.next();
        switch (event.kind) {
        case ServerStream::Event::NeedMore:
            return;
        case ServerStream::Event::Text:
            onText(index, event.payload, arrivedNs, readNs);
            break;
        case ServerStream::Event::Ping:
            // The pong must carry the ping's payload. It goes through queue() and so leaves on a
            // later turn of the loop.
            queue(index, Opcode::Pong, event.payload);
            break;
        case ServerStream::Event::Pong:
            break;
        case ServerStream::Event::Binary:
            fail(1, QStringLiteral("the server sent %1 a binary message").arg(where(index)));
        case ServerStream::Event::Close:
            // The first two bytes of a close payload are the code, so the quoted reason starts at
            // 2; an empty payload gives code 1005 and an empty reason.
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

} // namespace KemLoad
