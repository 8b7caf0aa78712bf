// The TCP side of the host's connections (internal): sockets whose reading can be paused, plain
// or TLS. Each is used on the thread that owns it only.
#pragma once

#include <QByteArray>
#include <QMetaObject>
#include <QSslSocket>
#include <QTcpSocket>

#include <sys/socket.h>

#include <any>
#include <functional>
#include <utility>

namespace KemWebSocket {

/// What the host asks of a connection's socket beyond QTcpSocket: pausing, and holding back
/// the bytes that arrived right behind the handshake request.
class PauseControl
{
public:
    virtual ~PauseControl() = default;

    virtual bool isPaused() const = 0;

    /// Pausing caps the read buffer at \a bufferBytes; resuming restores the normal cap and
    /// announces what is waiting.
    virtual void setPaused(bool paused, qint64 bufferBytes) = 0;

    /// The read buffer's cap while the socket is not paused (0: none). Qt reads from the
    /// system as much as it may buffer, so without a cap a client could make the server hold
    /// whatever its kernel buffers carry.
    virtual void setNormalReadBufferSize(qint64 bytes) = 0;

    /// Keeps \a bytes out of the WebSocket's sight until releaseEarlyBytes().
    virtual void holdEarlyBytes(QByteArray bytes) = 0;

    /// Puts the held bytes back in front of what is buffered, lets the socket read freely and
    /// announces what is waiting, from the event loop.
    virtual void releaseEarlyBytes() = 0;

    /// Puts \a bytes back in front of what is buffered, as if not read yet.
    virtual void unread(const QByteArray& bytes) = 0;

    /// The socket itself.
    virtual QTcpSocket* socket() = 0;

    /// Makes the next close of the socket a reset: what the kernel still holds for the peer is
    /// dropped at once, instead of going out at the pace of a peer that reads a trickle.
    virtual void resetOnClose() = 0;

    /// What the application accepted the handshake with, kept until its connection takes it.
    virtual void setAcceptedData(std::any data) = 0;
    virtual std::any takeAcceptedData() = 0;

    /// Runs \a onDestroyed when the socket is destroyed, whoever deletes it and whatever signal
    /// connections Qt's handshake code has cut by then.
    virtual void setOnDestroyed(std::function<void()> onDestroyed) = 0;
};

/// A socket that can stop handing its buffered bytes on. While paused it reports nothing
/// available, so the WebSocket on top decodes no further frames, and with a small read buffer
/// it stops reading from the system too: the client's writes wait in the kernel.
template <typename Socket>
class Pausable final : public Socket, public PauseControl
{
public:
    using Socket::Socket;
    Pausable(const Pausable&) = delete;
    Pausable& operator=(const Pausable&) = delete;

    ~Pausable() override
    {
        if (m_onDestroyed) {
            m_onDestroyed();
        }
    }

    bool isPaused() const override { return m_paused; }

    void setPaused(bool paused, qint64 bufferBytes) override
    {
        if (paused == m_paused) {
            return;
        }
        m_paused = paused;
        Socket::setReadBufferSize(paused ? bufferBytes : m_normalBufferBytes);
        if (!paused) {
            announceWaitingBytes();
        }
    }

    qint64 bytesAvailable() const override { return m_paused ? 0 : Socket::bytesAvailable(); }

    void holdEarlyBytes(QByteArray bytes) override { m_earlyBytes = std::move(bytes); }

    void releaseEarlyBytes() override
    {
        unread(m_earlyBytes);
        m_earlyBytes = QByteArray();
        Socket::setReadBufferSize(m_normalBufferBytes);
        announceWaitingBytes();
    }

    void unread(const QByteArray& bytes) override
    {
        for (qsizetype i = bytes.size() - 1; i >= 0; --i) {
            Socket::ungetChar(bytes.at(i));
        }
    }

    QTcpSocket* socket() override { return this; }

    void setNormalReadBufferSize(qint64 bytes) override { m_normalBufferBytes = bytes; }

    /// Closing with unread bytes in the kernel's receive queue makes the kernel reset the
    /// connection, and the reset throws away what the client has not read yet: the last
    /// replies and the close frame. So whatever the client sent and nobody will read is dropped
    /// first, each time Qt asks to disconnect (it asks again once its buffered writes are out),
    /// and the connection ends with a FIN behind the close frame.
    void disconnectFromHost() override
    {
        discardUnreadBytes();
        Socket::disconnectFromHost();
    }

    void setOnDestroyed(std::function<void()> onDestroyed) override
    {
        m_onDestroyed = std::move(onDestroyed);
    }

    void resetOnClose() override
    {
        const auto descriptor = static_cast<int>(Socket::socketDescriptor());
        if (descriptor >= 0) {
            const ::linger immediately{1, 0};
            ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
        }
    }

    void setAcceptedData(std::any data) override { m_acceptedData = std::move(data); }
    std::any takeAcceptedData() override { return std::exchange(m_acceptedData, {}); }

private:
    void discardUnreadBytes()
    {
        const auto descriptor = static_cast<int>(Socket::socketDescriptor());
        if (descriptor < 0) {
            return;
        }
        // MSG_TRUNC: TCP drops the bytes without copying them; the buffer is there for tools
        // that check what recv() may write. A receive queue holds tens of MiB at most.
        static thread_local char sink[16384];
        for (int round = 0; round < 8192; ++round) {
            if (::recv(descriptor, sink, sizeof sink, MSG_TRUNC | MSG_DONTWAIT) <= 0) {
                break;
            }
        }
    }

    // Bytes held back raised no readyRead() of their own.
    void announceWaitingBytes()
    {
        if (Socket::bytesAvailable() > 0) {
            QMetaObject::invokeMethod(
                this, [this] { Q_EMIT this->readyRead(); }, Qt::QueuedConnection);
        }
    }

    QByteArray m_earlyBytes;
    std::any m_acceptedData;
    std::function<void()> m_onDestroyed;
    qint64 m_normalBufferBytes = 0;
    bool m_paused = false;
};

using PausableSocket = Pausable<QTcpSocket>;
using PausableSslSocket = Pausable<QSslSocket>;

/// The PauseControl of a socket the listener made.
inline PauseControl* pauseControlOf(QTcpSocket* socket)
{
    return dynamic_cast<PauseControl*>(socket);
}

} // namespace KemWebSocket
