#include "transport.h"

namespace KemWebSocket {

void PausableSocket::setPaused(bool paused, qint64 bufferBytes)
{
    if (paused == m_paused) {
        return;
    }
    m_paused = paused;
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

void PausableSocket::unread(const QByteArray& bytes)
{
    for (qsizetype i = bytes.size() - 1; i >= 0; --i) {
        ungetChar(bytes.at(i));
    }
}

void PausableSocket::releaseEarlyBytes()
{
    unread(m_earlyBytes);
    m_earlyBytes = QByteArray();
    setReadBufferSize(0);
    if (QTcpSocket::bytesAvailable() > 0) {
        QMetaObject::invokeMethod(
            this, [this] { Q_EMIT readyRead(); }, Qt::QueuedConnection);
    }
}

void PausableTcpServer::incomingConnection(qintptr socketDescriptor)
{
    auto* socket = new PausableSocket(this);
    if (socket->setSocketDescriptor(socketDescriptor)) {
        addPendingConnection(socket);
    } else {
        delete socket;
    }
}

} // namespace KemWebSocket
