/*
 * Drives many WebSocket client connections to one loopback server from a single epoll set. A
 * connection passes from startConnection() through a non-blocking connect and the opening
 * handshake to State::Open; from then on received bytes go through its stream parser and text
 * messages reach onText(). waitOnce() finds the connection for an event by the index stored in it,
 * while a reserved tag marks descriptors added through watchOther(). Output collects in a buffer
 * per connection, and leftovers are sent when epoll reports room. Failed connects, reads and
 * writes end the process through fail() and are not retried, apart from interrupted or would-block
 * calls.
 */
#include "client_loop.h"

#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

using namespace KemBenchSupport;

namespace KemIdleBench {

namespace {

// Local ports one source address offers towards one server: the ephemeral range, less a margin
// for whatever else runs on the machine.
int connectionsPerSourceAddress()
{
    // The usual Linux defaults, used when the file cannot be opened or read.
    int low = 32768;
    int high = 60999;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%d %d", &low, &high) != 2) {
            // fscanf() may have stored the first number before failing on the second, so both are
            // set back.
            low = 32768;
            high = 60999;
        }
        std::fclose(range);
    }
    // The default range has 28232 ports, and nine tenths of that is 25408. The floor of 1000 also
    // keeps the result positive for a tiny or reversed range, as sourceAddressesNeeded() divides
    // by it.
    return std::max(1000, (high - low + 1) * 9 / 10);
}

} // namespace

ServerAddress loopbackServer(const QString& urlText)
{
    ServerAddress server;
    server.url = QUrl(urlText);
    if (!server.url.isValid() || server.url.scheme() != QLatin1String("ws")) {
        fail(2, QStringLiteral("--url needs a ws:// URL, not \"%1\"").arg(urlText));
    }
    const QString host = server.url.host();
    const QByteArray literal =
        host == QLatin1String("localhost") ? QByteArray("127.0.0.1") : host.toLatin1();
    const int port = server.url.port(80);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&server.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&server.address);
    if (inet_pton(AF_INET, literal.constData(), &v4->sin_addr) == 1) {
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) {
            fail(2, QStringLiteral("--url must name a loopback address, not %1").arg(host));
        }
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<quint16>(port));
        server.addressLength = sizeof(sockaddr_in);
        server.hostHeader = literal + ':' + QByteArray::number(port);
    } else if (inet_pton(AF_INET6, literal.constData(), &v6->sin6_addr) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
            fail(2, QStringLiteral("--url must name a loopback address, not %1").arg(host));
        }
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<quint16>(port));
        server.addressLength = sizeof(sockaddr_in6);
        // The brackets keep the colons of the address apart from the one before the port, as in
        // [::1]:8080.
        server.hostHeader = '[' + literal + "]:" + QByteArray::number(port);
    } else {
        fail(
            2,
            QStringLiteral("--url needs a numeric loopback address as host, not \"%1\"").arg(host));
    }
    server.path = server.url.path(QUrl::FullyEncoded).toLatin1();
    if (server.path.isEmpty()) {
        server.path = "/";
    }
    if (server.url.hasQuery()) {
        server.path += '?' + server.url.query(QUrl::FullyEncoded).toLatin1();
    }
    return server;
}

int sourceAddressesNeeded(const ServerAddress& server, qint64 connections)
{
    const int perAddress = connectionsPerSourceAddress();
    // Rounds up: at 25408 connections per address, 25408 need one address and 25409 need two. IPv6
    // has the single loopback address ::1, so it gets 1, which also keeps startConnection() from
    // binding an IPv4 source to an IPv6 socket.
    return server.isIpv4() ? static_cast<int>((connections + perAddress - 1) / perAddress) : 1;
}

// Takes one of three ways. If the hard limit is below the need, it tries to raise both limits, and
// a refusal is left in result.error with result.after unchanged for the caller to judge. If only
// the soft limit is short, it goes up to the hard limit, and a refusal ends the process. Otherwise
// nothing changes.
FileLimit raiseFileLimit(int connections, SoftLimit soft)
{
    FileLimit result;
    // The 64 extra leave room for descriptors that are not connections: 1000 connections ask for
    // 1064.
    result.needed = static_cast<rlim_t>(connections) + 64;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        fail(1, QStringLiteral("getrlimit(RLIMIT_NOFILE): %1").arg(systemError(errno)));
    }
    result.hard = limit.rlim_max;
    result.before = limit.rlim_cur;
    result.after = limit.rlim_cur;
    // ToHardLimit counts any gap below the hard limit as short; otherwise the soft limit only has
    // to cover the need.
    const bool softIsShort = soft == SoftLimit::ToHardLimit ? limit.rlim_cur != limit.rlim_max
                                                            : limit.rlim_cur < result.needed;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < result.needed) {
        // Raising a hard limit takes privilege, so failure here is an ordinary outcome and not a
        // reason to stop.
        const rlimit wanted{result.needed, result.needed};
        if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
            result.error = errno;
        } else {
            result.after = wanted.rlim_cur;
        }
    } else if (softIsShort) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            fail(1, QStringLiteral("setrlimit(RLIMIT_NOFILE): %1").arg(systemError(errno)));
        }
        result.after = limit.rlim_cur;
    }
    return result;
}

// An index into m_connections is this loop's own handle and goes into the epoll events. The number
// comes from the caller, may differ from the index, and picks the source address. A batch below 1
// becomes 1 because epoll_wait() rejects an empty array.
ClientLoop::ClientLoop(const ServerAddress& server, int sourceAddresses, std::vector<int> numbers,
                       int eventBatch)
    : m_connections(numbers.size())
    , m_epoll(epoll_create1(EPOLL_CLOEXEC))
    , m_server(server)
    , m_sourceAddresses(sourceAddresses)
    , m_random(std::random_device{}())
    , m_buffer(64 * 1024)
    , m_events(static_cast<size_t>(std::max(1, eventBatch)))
{
    if (m_epoll < 0) {
        fail(1, QStringLiteral("epoll_create1: %1").arg(systemError(errno)));
    }
    for (size_t i = 0; i < numbers.size(); ++i) {
        m_connections[i].number = numbers[i];
    }
}

// Closes the sockets without sending a WebSocket close frame. Descriptors added through
// watchOther() are not closed here and stay with whoever added them.
ClientLoop::~ClientLoop()
{
    for (Connection& connection : m_connections) {
        if (connection.fd >= 0) {
            ::close(connection.fd);
        }
    }
    ::close(m_epoll);
}

bool ClientLoop::watchOther(int fd, quint32 events)
{
    epoll_event event{};
    event.events = events;
    // All foreign descriptors share this one tag, so onOther() is not told which of them is ready.
    // The tag must differ from every connection index.
    event.data.u64 = otherTag;
    return epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

// Call it once per index, as the stored descriptor is overwritten without being closed. The
// connect usually finishes later, in onEvents().
void ClientLoop::startConnection(int index)
{
    Connection& connection = m_connections[static_cast<size_t>(index)];
    connection.fd =
        ::socket(m_server.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection.fd < 0) {
        const int error = errno;
        fail(1, QStringLiteral("socket() for %1: %2%3")
                    .arg(where(index), systemError(error),
                         error == EMFILE || error == ENFILE
                             ? QStringLiteral(" (the limit on open files is too low)")
                             : QString()));
    }
    // Without TCP_NODELAY the kernel may hold a small frame back until earlier data is
    // acknowledged, which would show up in the timings.
    const int one = 1;
    ::setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Switched on before connect(), so that even the first bytes from the server can carry a stamp
    // for receive().
    if (m_kernelTimestamps &&
        ::setsockopt(connection.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one)) != 0) {
        fail(1, QStringLiteral("setsockopt(SO_TIMESTAMPNS) for %1: %2")
                    .arg(where(index), systemError(errno)));
    }
    if (m_sourceAddresses > 1) {
        // The port is left for connect() to choose, which only needs the whole address pair
        // to be unique: so every source address offers the whole port range again.
        ::setsockopt(connection.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr =
            htonl(0x7F000001u + static_cast<quint32>(connection.number % m_sourceAddresses));
        if (::bind(connection.fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) !=
            0) {
            fail(1, QStringLiteral("bind() of %1 to %2: %3")
                        .arg(where(index), QString::fromLatin1(inet_ntoa(source.sin_addr)),
                             systemError(errno)));
        }
    }
    epoll_event event{};
    // Writability is how epoll reports that a non-blocking connect has ended. Reading is added by
    // watch() once the handshake request has been sent.
    event.events = EPOLLOUT;
    event.data.u64 = static_cast<uint64_t>(index);
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, connection.fd, &event) != 0) {
        fail(1, QStringLiteral("epoll_ctl: %1").arg(systemError(errno)));
    }
    // Has to match the EPOLLOUT registered above. If it were false, the first watch(index, false)
    // would return early and EPOLLIN would never be switched on.
    connection.wantsWrite = true;
    ++m_started;
    if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&m_server.address),
                  m_server.addressLength) == 0) {
        onConnected(index);
        return;
    }
    const int error = errno;
    // The normal case for a non-blocking socket; onEvents() fetches the outcome.
    if (error == EINPROGRESS) {
        return;
    }
    fail(1, QStringLiteral("connect() of %1 to %2: %3%4")
                .arg(where(index), m_server.url.toString(), systemError(error),
                     error == EADDRNOTAVAIL ? outOfPortsAdvice() : QString()));
}

void ClientLoop::onConnected(int index)
{
    Connection& connection = m_connections[static_cast<size_t>(index)];
    // RFC 6455 asks for a random 16-byte nonce per connection. The key made from it is kept,
    // because onReadable() needs it to check the server's answer.
    QByteArray nonce(16, '\0');
    for (char& byte : nonce) {
        byte = static_cast<char>(m_random() & 0xFF);
    }
    connection.key = keyFromNonce(nonce);
    connection.state = State::Handshaking;
    send(index, handshakeRequest(m_server.hostHeader, m_server.path, connection.key));
}

void ClientLoop::watch(int index, bool write)
{
    Connection& connection = m_connections[static_cast<size_t>(index)];
    // Saves a system call in the common case where a flush leaves nothing behind and write
    // interest is already off.
    if (connection.wantsWrite == write) {
        return;
    }
    epoll_event event{};
    // EPOLL_CTL_MOD replaces the whole mask, so the read flags are repeated. EPOLLOUT is left out
    // when nothing is queued, since a writable socket would otherwise wake the loop again and
    // again.
    event.events = EPOLLIN | EPOLLRDHUP | (write ? EPOLLOUT : 0u);
    event.data.u64 = static_cast<uint64_t>(index);
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.fd, &event) != 0) {
        fail(1, QStringLiteral("epoll_ctl: %1").arg(systemError(errno)));
    }
    connection.wantsWrite = write;
}

void ClientLoop::send(int index, const QByteArray& bytes)
{
    // Goes behind whatever is still queued, so frames leave in the order they were sent even when
    // the socket is full.
    m_connections[static_cast<size_t>(index)].unsent.append(bytes);
    flush(index);
}

void ClientLoop::flush(int index)
{
    Connection& connection = m_connections[static_cast<size_t>(index)];
    while (!connection.unsent.isEmpty()) {
        // The kernel may take only part: if it takes 4 of 10 bytes, the other 6 stay at the front
        // for the next round. MSG_NOSIGNAL turns a broken connection into an error that fail() can
        // report, where SIGPIPE would by default kill the process without a message.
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
    // Leftovers turn EPOLLOUT on, and onEvents() then calls flush() again. Right after connecting,
    // an emptied buffer is also what first turns reading on.
    watch(index, !connection.unsent.isEmpty());
}

int ClientLoop::waitOnce(int timeoutMs)
{
    // A negative timeout would make epoll_wait() block without limit, so it becomes 0, a check
    // without waiting.
    const int count = epoll_wait(m_epoll, m_events.data(), static_cast<int>(m_events.size()),
                                 std::max(0, timeoutMs));
    if (count < 0) {
        // A signal counts as a round without events, which gives the caller control again.
        if (errno == EINTR) {
            return 0;
        }
        fail(1, QStringLiteral("epoll_wait: %1").arg(systemError(errno)));
    }
    for (int i = 0; i < count; ++i) {
        const epoll_event& event = m_events[static_cast<size_t>(i)];
        if (event.data.u64 == otherTag) {
            onOther();
            continue;
        }
        onEvents(static_cast<int>(event.data.u64), event.events);
    }
    return count;
}

void ClientLoop::onEvents(int index, quint32 events)
{
    Connection& connection = m_connections[static_cast<size_t>(index)];
    if (connection.state == State::Connecting) {
        // SO_ERROR holds the result of the finished connect, 0 for success. It is read before the
        // event flags because a failed connect can be reported as writable too.
        int error = 0;
        socklen_t length = sizeof(error);
        ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            fail(1, QStringLiteral("connect() of %1 to %2: %3")
                        .arg(where(index), m_server.url.toString(), systemError(error)));
        }
        if ((events & EPOLLOUT) != 0) {
            onConnected(index);
        }
        return;
    }
    if ((events & EPOLLOUT) != 0) {
        flush(index);
    }
    // Hang-ups and errors take the read path as well: recv() first hands over data still waiting,
    // then the end of the stream or the error, and onReadable() reports which it was.
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        onReadable(index);
    }
}

// Makes a single read into m_buffer and leaves the result and errno to the caller as recv() would.
// arrivedNs stays -1 when stamps are off or none came with the data.
ssize_t ClientLoop::receive(int fd, qint64& arrivedNs)
{
    arrivedNs = -1;
    if (!m_kernelTimestamps) {
        return ::recv(fd, m_buffer.data(), m_buffer.size(), 0);
    }
    iovec data{m_buffer.data(), m_buffer.size()};
    // Aligned for cmsghdr because the CMSG macros access the buffer through that type.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = ::recvmsg(fd, &message, 0);
    if (got <= 0) {
        return got;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            // Copied out because CMSG_DATA() is not guaranteed to be aligned for a timespec.
            std::memcpy(&stamp, CMSG_DATA(header), sizeof(stamp));
            arrivedNs = qint64(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        }
    }
    return got;
}

void ClientLoop::onReadable(int index)
{
    Connection& connection = m_connections[static_cast<size_t>(index)];
    for (;;) {
        qint64 arrivedNs = -1;
        const ssize_t got = receive(connection.fd, arrivedNs);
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
        // Taken once per read, so all messages completed by the same chunk share one read time.
        const qint64 readNs = m_readTimes ? wallNs() : -1;
        if (connection.state == State::Open) {
            connection.stream.append(m_buffer.data(), got);
            onStreamEvents(index, arrivedNs, readNs);
        } else {
            // The answer may arrive in pieces, so it is collected and parsed again from the start
            // after each read. A status that is neither Refused nor Accepted waits for more bytes.
            connection.response.append(m_buffer.data(), got);
            const HandshakeResponse response =
                readHandshakeResponse(connection.response, connection.key);
            if (response.status == HandshakeResponse::Refused) {
                fail(1, QStringLiteral("the server refused the opening handshake of %1: %2")
                            .arg(where(index), QString::fromUtf8(response.reason)));
            }
            if (response.status == HandshakeResponse::Accepted) {
                connection.state = State::Open;
                // The server may send frames right behind its answer. If 200 bytes have come in
                // and the answer takes 129, the last 71 already belong to the stream, so they must
                // be moved before the response is dropped.
                connection.stream.append(connection.response.mid(response.size));
                connection.response = QByteArray();
                connection.key = QByteArray();
                ++m_open;
                onOpen(index);
                // Frames moved over above have left the socket and would not wake epoll again, so
                // they are handled now. onOpen() runs first, so it comes before any onText() for
                // this connection.
                onStreamEvents(index, arrivedNs, readNs);
            }
        }
        // Level-triggered: a short read emptied the socket, and more data wakes epoll again.
        if (static_cast<size_t>(got) < m_buffer.size()) {
            return;
        }
    }
}

// Takes events from the parser until it needs more bytes; an unfinished frame waits there for the
// next read. One read can therefore lead to several onText() calls, or none.
void ClientLoop::onStreamEvents(int index, qint64 arrivedNs, qint64 readNs)
{
    Connection& connection = m_connections[static_cast<size_t>(index)];
    for (;;) {
        ServerStream::Event event = connection.stream.next();
        switch (event.kind) {
        case ServerStream::Event::NeedMore:
            return;
        case ServerStream::Event::Text:
            onText(index, event.payload, arrivedNs, readNs);
            break;
        case ServerStream::Event::Binary:
            // No break is needed here or in the other failing cases, as fail() does not return.
            fail(1, QStringLiteral("the server sent %1 a binary message").arg(where(index)));
        case ServerStream::Event::Ping:
            // The pong carries the ping's payload back and is masked, as RFC 6455 demands of
            // client frames.
            send(index, clientFrame(Opcode::Pong, event.payload, maskKey()));
            break;
        case ServerStream::Event::Pong:
            break;
        case ServerStream::Event::Close:
            // The payload of a close frame starts with a two-byte code, and mid(2) is the reason
            // text after it. Even an orderly close by the server ends the run.
            fail(1, QStringLiteral("the server closed %1 with code %2 %3")
                        .arg(where(index))
                        .arg(ServerStream::closeCode(event.payload))
                        .arg(quoted(event.payload.mid(2))));
        // For this kind of event the payload is the parser's description of the violation, not
        // data to pass on.
        case ServerStream::Event::Invalid:
            fail(1, QStringLiteral("the server broke the protocol on %1: %2")
                        .arg(where(index), QString::fromUtf8(event.payload)));
        }
    }
}

} // namespace KemIdleBench
