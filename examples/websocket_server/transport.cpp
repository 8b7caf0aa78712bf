/*
 * Pausing combines a flag that bytesAvailable() consults with a cap on Qt's read buffer.
 */
#include "transport.h"

namespace ExampleServer {

void PausableSocket::setPaused(bool paused, qint64 bufferBytes)
{
    // A repeated call changes nothing, not even the cap when bufferBytes differs.
    if (paused == m_paused) {
        return;
    }
    m_paused = paused;
    // Qt takes 0 as unlimited, so a pause with bufferBytes 0 caps nothing.
    setReadBufferSize(paused ? bufferBytes : 0);
    if (!paused && QTcpSocket::bytesAvailable() > 0) {
        // The bytes held back raised no readyRead() of their own.
        QMetaObject::invokeMethod(
            this, [this] { Q_EMIT readyRead(); }, Qt::QueuedConnection);
    }
}

qint64 PausableSocket::bytesAvailable() const
{
    return m_paused ? 0 : QTcpSocket::bytesAvailable();
}

void PausableTcpServer::incomingConnection(qintptr socketDescriptor)
{
    // The listener, as parent, deletes the socket unless it is reparented or deleted earlier.
    auto* socket = new PausableSocket(this);
    if (socket->setSocketDescriptor(socketDescriptor)) {
        addPendingConnection(socket);
    } else {
        delete socket;
    }
}

} // namespace ExampleServer
