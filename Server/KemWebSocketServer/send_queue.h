// The outgoing side of one connection (internal): whole WebSocket frames waiting for the TCP
// socket, handed to it a batch at a time so that the replies and pushes of one event-loop turn
// leave in as few system calls as possible. A frame is built once and may be shared by every
// connection it goes to. Used on the connection's thread only.
#pragma once

#include "websocket_frames_p.h"

#include <QByteArray>
#include <QList>
#include <QTcpSocket>

namespace KemWebSocket {

/// Frames not yet handed to the socket, in the order queued. The socket holds at most about
/// socketBytes at a time; the rest waits here as the frames themselves, so a push queued for a
/// thousand slow readers is one buffer referenced a thousand times.
class SendQueue
{
public:
    /// Hands frames to \a socket (not owned), keeping about \a socketBytes in its write buffer.
    SendQueue(QTcpSocket* socket, qint64 socketBytes)
        : m_socket(socket)
        , m_socketBytes(socketBytes)
    {}

    /// Bytes waiting to be sent: queued here and buffered in the socket.
    qint64 unsentBytes() const { return m_queuedBytes + m_socket->bytesToWrite(); }

    /// Queues \a frame behind the others; flush() sends it.
    void push(QByteArray frame)
    {
        m_queuedBytes += frame.size();
        m_frames.append(std::move(frame));
    }

    bool isEmpty() const { return m_frames.isEmpty(); }

    /// Moves frames into the socket while its buffer is below \a mark (the socketBytes given
    /// at construction by default), then writes what the kernel takes now, without waiting for
    /// the socket's write notification.
    void flush(qint64 mark = 0)
    {
        const qint64 limit = mark > 0 ? mark : m_socketBytes;
        bool handed = false;
        while (!m_frames.isEmpty() && m_socket->bytesToWrite() < limit) {
            const QByteArray frame = m_frames.takeFirst();
            m_queuedBytes -= frame.size();
            m_socket->write(frame);
            handed = true;
        }
        if (handed) {
            m_socket->flush();
        }
    }

    /// Drops every frame not yet handed to the socket; what the socket holds still goes out.
    void clear()
    {
        m_frames.clear();
        m_queuedBytes = 0;
    }

private:
    QTcpSocket* m_socket;
    const qint64 m_socketBytes;
    QList<QByteArray> m_frames; // no allocation while empty, as on an idle connection
    qint64 m_queuedBytes = 0;
};

} // namespace KemWebSocket
