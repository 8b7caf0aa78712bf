// The TCP side of the server's connections: sockets whose reading can be paused, and the
// listener that makes them. Used on the thread of the Qt event loop only.
#pragma once

#include <QTcpServer>
#include <QTcpSocket>

namespace ExampleServer {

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

private:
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

} // namespace ExampleServer
