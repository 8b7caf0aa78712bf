// The TCP side of the host's connections (internal): sockets whose reading can be paused, and
// the listener that makes them. Each is used on the thread that owns it only.
#pragma once

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>

namespace KemWebSocket {

/// A TCP socket that can stop handing its buffered bytes on. While paused it reports nothing
/// available, so the WebSocket on top decodes no further frames, and with a small read buffer
/// it stops reading from the system too: the client's writes wait in the kernel.
class PausableSocket : public QTcpSocket
{
public:
    using QTcpSocket::QTcpSocket;

    bool isPaused() const { return m_paused; }

    /// Pausing caps the read buffer at \a bufferBytes; resuming lifts the cap and announces
    /// what is waiting.
    void setPaused(bool paused, qint64 bufferBytes);

    qint64 bytesAvailable() const override;

    /// Keeps \a bytes, which arrived right behind the handshake request, out of the WebSocket's
    /// sight until releaseEarlyBytes().
    void holdEarlyBytes(QByteArray bytes) { m_earlyBytes = std::move(bytes); }

    /// Puts the held bytes back in front of what is buffered, lets the socket read freely and
    /// announces what is waiting, from the event loop.
    void releaseEarlyBytes();

    /// Puts \a bytes back in front of what is buffered, as if not read yet.
    void unread(const QByteArray& bytes);

private:
    QByteArray m_earlyBytes;
    bool m_paused = false;
};

/// A QTcpServer whose connections are PausableSockets.
class PausableTcpServer : public QTcpServer
{
public:
    using QTcpServer::QTcpServer;

protected:
    void incomingConnection(qintptr socketDescriptor) override;
};

} // namespace KemWebSocket
