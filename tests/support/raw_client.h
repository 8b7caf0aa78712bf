// A WebSocket client on a bare POSIX socket for in-process tests of the server host: it sends
// exactly the bytes a test writes (a handshake with frames in the same write, say) and reads
// while the test's thread keeps running Qt's event loop, which the server's listener needs.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>

namespace KemWebSocketTest {

/// Runs the event loop until \a done answers true or \a timeoutMs passes; returns \a done().
inline bool runUntil(const std::function<bool()>& done, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

class RawClient
{
public:
    /// Connects to 127.0.0.1:\a port; \a receiveBuffer, when set, is the socket's SO_RCVBUF,
    /// set before connecting so that the window the server sees is that small.
    explicit RawClient(quint16 port, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) {
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool isConnected() const { return m_connected; }
    int descriptor() const { return m_fd; }

    static QByteArray handshake(const QByteArray& target = "/", const QByteArray& extra = {})
    {
        return "GET " + target +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
               extra + "\r\n";
    }

    /// One final, masked client text frame.
    static QByteArray textFrame(const QByteArray& payload)
    {
        QByteArray frame;
        frame.append(char(0x81));
        const auto size = payload.size();
        if (size < 126) {
            frame.append(char(0x80 | size));
        } else {
            frame.append(char(0x80 | 126));
            uchar length[2];
            qToBigEndian(quint16(size), length);
            frame.append(reinterpret_cast<const char*>(length), 2);
        }
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(mask, 4);
        for (qsizetype i = 0; i < size; ++i) {
            frame.append(char(payload[i] ^ mask[i % 4]));
        }
        return frame;
    }

    void send(const QByteArray& bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + sent,
                                     static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += n;
        }
    }

    /// Reads what has arrived, without waiting; false once the peer has closed or reset.
    bool readAvailable()
    {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                m_buffer.append(buffer, n);
                continue;
            }
            if (n == 0) {
                m_open = false;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                m_open = false;
            }
            return m_open;
        }
    }

    /// The HTTP response head, read until its blank line; empty on timeout.
    QByteArray responseHead(int timeoutMs = 10000)
    {
        runUntil([this] { return !readAvailable() || m_buffer.contains("\r\n\r\n"); }, timeoutMs);
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            return {};
        }
        const QByteArray head = m_buffer.left(end + 4);
        m_buffer.remove(0, end + 4);
        return head;
    }

    struct Frame
    {
        int opcode = -1; // -1: none arrived
        QByteArray payload;
        bool compressed = false; // RSV1: permessage-deflate
    };

    /// The next whole server frame, or opcode -1 when none arrives in time or the peer went.
    Frame nextFrame(int timeoutMs = 10000)
    {
        Frame frame;
        runUntil(
            [&] {
                const bool open = readAvailable();
                return takeFrame(&frame) || !open;
            },
            timeoutMs);
        return frame;
    }

    /// Bytes received and not taken as a frame or a head yet.
    QByteArray& buffer() { return m_buffer; }
    bool isOpen() const { return m_open; }

private:
    bool takeFrame(Frame* frame)
    {
        if (m_buffer.size() < 2) {
            return false;
        }
        const auto* bytes = reinterpret_cast<const uchar*>(m_buffer.constData());
        qsizetype length = bytes[1] & 0x7f;
        qsizetype offset = 2;
        if (length == 126) {
            if (m_buffer.size() < 4) {
                return false;
            }
            length = qFromBigEndian<quint16>(bytes + 2);
            offset = 4;
        } else if (length == 127) {
            if (m_buffer.size() < 10) {
                return false;
            }
            length = static_cast<qsizetype>(qFromBigEndian<quint64>(bytes + 2));
            offset = 10;
        }
        if (m_buffer.size() < offset + length) {
            return false;
        }
        frame->opcode = bytes[0] & 0x0f;
        frame->compressed = (bytes[0] & 0x40) != 0;
        frame->payload = m_buffer.mid(offset, length);
        m_buffer.remove(0, offset + length);
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    bool m_open = true;
    QByteArray m_buffer;
};

/// The close code of a close frame's payload; -1 when it carries none.
inline int closeCode(const QByteArray& payload)
{
    return payload.size() >= 2 ? qFromBigEndian<quint16>(payload.constData()) : -1;
}

} // namespace KemWebSocketTest
