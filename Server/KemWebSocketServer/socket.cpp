#include "socket_p.h"

#include "tls_p.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace KemWebSocket {

namespace {

// Frames handed to the kernel in one call at most.
constexpr int maxFramesPerWrite = 64;

} // namespace

StreamSocket::StreamSocket(int descriptor, const TlsContext* tls, SocketEvents& events)
    : m_descriptor(descriptor)
    , m_events(events)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        m_peerAddress.setAddress(reinterpret_cast<const sockaddr*>(&address));
        m_peerPort = address.ss_family == AF_INET6
                         ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
                         : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    // The host writes whole messages, and the replies of one turn together: waiting for more
    // (Nagle's algorithm) would only delay them.
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (tls) {
        m_ssl = SSL_new(tls->context());
        if (m_ssl && SSL_set_fd(m_ssl, descriptor) == 1) {
            SSL_set_accept_state(m_ssl);
            m_tlsHandshaking = true;
        } else {
            m_broken = true;
        }
    }
    m_readNotifier = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
    QObject::connect(m_readNotifier.get(), &QSocketNotifier::activated,
                     [this] { onReadActivated(); });
}

StreamSocket::~StreamSocket()
{
    close();
}

void StreamSocket::close()
{
    if (m_descriptor < 0) {
        return;
    }
    // The notifiers leave the event loop before their descriptor is closed.
    m_readNotifier.reset();
    m_writeNotifier.reset();
    if (m_ssl) {
        if (!m_broken && !m_tlsHandshaking) {
            SSL_shutdown(m_ssl); // the peer hears the end; its answer is not waited for
        }
        SSL_free(m_ssl);
        m_ssl = nullptr;
        ERR_clear_error();
    }
    ::close(m_descriptor);
    m_descriptor = -1;
    m_frames.clear();
    m_unsentBytes = 0;
}

void StreamSocket::setReading(bool reading)
{
    if (m_readNotifier) {
        m_readNotifier->setEnabled(reading);
    }
}

void StreamSocket::onReadActivated()
{
    if (m_tlsHandshaking) {
        if (continueTlsHandshake() && !m_tlsHandshaking && SSL_has_pending(m_ssl)) {
            m_events.onReadable();
        }
        return;
    }
    m_events.onReadable();
}

void StreamSocket::onWriteActivated()
{
    if (m_tlsHandshaking) {
        if (continueTlsHandshake() && !m_tlsHandshaking && SSL_has_pending(m_ssl)) {
            m_events.onReadable();
        }
        return;
    }
    if (m_tlsReadWantsWrite) {
        m_tlsReadWantsWrite = false;
        watchWrites(!m_frames.isEmpty());
        m_events.onReadable();
        return;
    }
    if (!write()) {
        m_events.onBroken();
    }
}

bool StreamSocket::continueTlsHandshake()
{
    const int result = SSL_do_handshake(m_ssl);
    if (result == 1) {
        m_tlsHandshaking = false;
        watchWrites(!m_frames.isEmpty());
        return true;
    }
    const int error = SSL_get_error(m_ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        watchWrites(error == SSL_ERROR_WANT_WRITE);
        return true;
    }
    // A client that does not speak TLS, or gives up: nothing more can be said to it.
    ERR_clear_error();
    m_broken = true;
    m_tlsHandshaking = false;
    setReading(false);
    m_events.onBroken();
    return false;
}

StreamSocket::ReadResult StreamSocket::read(char* buffer, qsizetype capacity, qsizetype* size)
{
    *size = 0;
    if (m_descriptor < 0 || m_broken) {
        return ReadResult::End;
    }
    if (m_tlsHandshaking) {
        return ReadResult::Nothing;
    }
    if (m_tlsEnded) {
        return ReadResult::End;
    }
    if (!m_ssl) {
        for (;;) {
            const ssize_t got = ::read(m_descriptor, buffer, static_cast<std::size_t>(capacity));
            if (got > 0) {
                *size = got;
                return ReadResult::Bytes;
            }
            if (got == 0) {
                return ReadResult::End;
            }
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::Nothing : ReadResult::End;
        }
    }
    // A TLS record carries 16 KiB at most: gather records until the buffer is full or the
    // socket has no more (OpenSSL reads ahead, so that costs one system call per read).
    while (*size < capacity) {
        std::size_t got = 0;
        const int result =
            SSL_read_ex(m_ssl, buffer + *size, static_cast<std::size_t>(capacity - *size), &got);
        if (result == 1) {
            *size += static_cast<qsizetype>(got);
            continue;
        }
        const int error = SSL_get_error(m_ssl, result);
        if (error == SSL_ERROR_WANT_READ) {
            break;
        }
        if (error == SSL_ERROR_WANT_WRITE) {
            m_tlsReadWantsWrite = true;
            watchWrites(true);
            break;
        }
        ERR_clear_error();
        if (*size > 0) {
            // The end is read next time; no readability may announce it, so it is kept.
            m_tlsEnded = true;
            if (error != SSL_ERROR_ZERO_RETURN) {
                m_broken = true;
            }
            break;
        }
        if (error != SSL_ERROR_ZERO_RETURN) {
            m_broken = true;
        }
        return ReadResult::End;
    }
    return *size > 0 ? ReadResult::Bytes : ReadResult::Nothing;
}

bool StreamSocket::hasBufferedInput() const
{
    return m_ssl && !m_tlsHandshaking && (m_tlsEnded || SSL_has_pending(m_ssl) == 1);
}

void StreamSocket::queue(const QByteArray& bytes)
{
    if (m_descriptor < 0 || m_broken || bytes.isEmpty()) {
        return;
    }
    m_frames.append(bytes);
    m_unsentBytes += bytes.size();
    m_lastJoinable = false;
}

void StreamSocket::queueJoined(const QByteArray& bytes)
{
    if (m_descriptor < 0 || m_broken || bytes.isEmpty()) {
        return;
    }
    // The buffer going out is left as it is: its bytes may be on their way already.
    const bool lastBegun = m_frames.size() == 1 && (m_offset > 0 || m_tlsWritePending);
    if (m_lastJoinable && !m_frames.isEmpty() && !lastBegun) {
        m_frames.last().append(bytes);
        m_unsentBytes += bytes.size();
        return;
    }
    queue(bytes);
    m_lastJoinable = true;
}

void StreamSocket::dropQueued()
{
    m_lastJoinable = false;
    // The frame under way must go out whole, or the client would read the next bytes as part
    // of it.
    if ((m_offset > 0 || m_tlsWritePending) && !m_frames.isEmpty()) {
        QByteArray current = m_frames.takeFirst();
        m_frames.clear();
        m_unsentBytes = current.size() - m_offset;
        m_frames.append(std::move(current));
        return;
    }
    m_frames.clear();
    m_unsentBytes = 0;
}

qint64 StreamSocket::writeOnce()
{
    if (!m_ssl) {
        iovec parts[maxFramesPerWrite];
        int count = 0;
        for (const QByteArray& frame : std::as_const(m_frames)) {
            const qsizetype skip = count == 0 ? m_offset : 0;
            parts[count].iov_base = const_cast<char*>(frame.constData() + skip);
            parts[count].iov_len = static_cast<std::size_t>(frame.size() - skip);
            if (++count == maxFramesPerWrite) {
                break;
            }
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        for (;;) {
            // MSG_NOSIGNAL: a peer gone makes the call fail rather than raise SIGPIPE.
            const ssize_t sent = ::sendmsg(m_descriptor, &message, MSG_NOSIGNAL);
            if (sent >= 0) {
                return sent;
            }
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
    }
    const QByteArray& frame = m_frames.constFirst();
    std::size_t sent = 0;
    const int result = SSL_write_ex(m_ssl, frame.constData() + m_offset,
                                    static_cast<std::size_t>(frame.size() - m_offset), &sent);
    if (result == 1) {
        m_tlsWritePending = false;
        return static_cast<qint64>(sent);
    }
    const int error = SSL_get_error(m_ssl, result);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
        // OpenSSL holds a record of this frame already and must be given the same bytes again.
        m_tlsWritePending = true;
        return 0;
    }
    ERR_clear_error();
    return -1;
}

bool StreamSocket::write()
{
    if (m_descriptor < 0 || m_broken) {
        return false;
    }
    if (m_tlsHandshaking) {
        return true; // written once the handshake is over
    }
    qint64 total = 0;
    while (!m_frames.isEmpty()) {
        qint64 sent = writeOnce();
        if (sent < 0) {
            m_broken = true;
            watchWrites(false);
            if (total > 0) {
                m_events.onSent(total);
            }
            return false;
        }
        if (sent == 0) {
            break;
        }
        total += sent;
        m_unsentBytes -= sent;
        while (sent > 0) {
            const qsizetype left = m_frames.constFirst().size() - m_offset;
            if (sent < left) {
                m_offset += static_cast<qsizetype>(sent);
                break;
            }
            sent -= left;
            m_offset = 0;
            m_frames.removeFirst();
        }
        if (m_offset > 0 && !m_ssl) {
            break; // the kernel took part of a frame: it is full (TLS goes a record at a time)
        }
    }
    if (m_frames.isEmpty()) {
        m_frames = QList<QByteArray>(); // an idle connection keeps no list
        m_lastJoinable = false;
    }
    watchWrites(!m_frames.isEmpty() || m_tlsReadWantsWrite);
    if (m_frames.isEmpty() && m_shutdownPending) {
        m_shutdownPending = false;
        shutdownWhenSent();
    }
    if (total > 0) {
        m_events.onSent(total);
    }
    return true;
}

void StreamSocket::watchWrites(bool watch)
{
    if (!watch) {
        if (m_writeNotifier && m_writeNotifier->isEnabled()) {
            m_writeNotifier->setEnabled(false);
        }
        return;
    }
    if (m_descriptor < 0) {
        return;
    }
    if (!m_writeNotifier) {
        m_writeNotifier = std::make_unique<QSocketNotifier>(m_descriptor, QSocketNotifier::Write);
        QObject::connect(m_writeNotifier.get(), &QSocketNotifier::activated,
                         [this] { onWriteActivated(); });
    }
    if (!m_writeNotifier->isEnabled()) {
        m_writeNotifier->setEnabled(true);
    }
}

void StreamSocket::shutdownWhenSent()
{
    if (m_descriptor < 0) {
        return;
    }
    if (!m_frames.isEmpty()) {
        m_shutdownPending = true;
        return;
    }
    if (m_ssl && !m_broken && !m_tlsHandshaking) {
        SSL_shutdown(m_ssl);
        ERR_clear_error();
    }
    ::shutdown(m_descriptor, SHUT_WR);
}

void StreamSocket::resetOnClose()
{
    if (m_descriptor >= 0) {
        const ::linger immediately{1, 0};
        ::setsockopt(m_descriptor, SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
        m_broken = true; // nothing more is said, TLS's goodbye included
    }
}

// Not const: it changes what the connection holds, if not the object.
// NOLINTNEXTLINE(readability-make-member-function-const)
void StreamSocket::discardInput()
{
    if (m_descriptor < 0 || m_ssl) {
        return; // TLS records are read through OpenSSL, to the end
    }
    // MSG_TRUNC: TCP drops the bytes without copying them; the buffer is there for tools that
    // check what recv() may write. A receive queue holds tens of MiB at most.
    static thread_local char sink[16384];
    for (int round = 0; round < 8192; ++round) {
        if (::recv(m_descriptor, sink, sizeof sink, MSG_TRUNC | MSG_DONTWAIT) <= 0) {
            break;
        }
    }
}

} // namespace KemWebSocket
