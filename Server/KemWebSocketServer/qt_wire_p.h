// The Qt WebSockets layer beneath a Connection (internal): a QWebSocket on the host's pausable
// TCP socket, whose frames the connection writes to that socket itself. Used on the
// connection's thread only.
#pragma once

#include "send_queue.h"
#include "wire_p.h"

#include <QObject>
#include <QPointer>
#include <QTcpSocket>

class QWebSocket;

namespace KemWebSocket {

class PauseControl;

class QtWire final : public QObject, public Wire
{
public:
    /// Takes \a socket and \a transport, the TCP socket beneath it, which holds back what the
    /// client sent right behind its handshake and carries every frame sent.
    QtWire(QWebSocket* socket, QTcpSocket* transport, qint64 maxMessageBytes);
    ~QtWire() override;

    void setEvents(WireEvents* events) override;
    void start(bool serveEarlyBytes) override;
    void setPaused(bool paused) override;
    void queue(const QByteArray& frame) override;
    void flush() override;
    void dropQueued() override { m_queue.clear(); }
    qint64 unsentBytes() const override { return m_transport ? m_queue.unsentBytes() : 0; }
    bool hasQueued() const override { return !m_queue.isEmpty(); }
    void close(int code, const QString& reason) override;
    void abort() override;
    bool isConnected() const override;
    int closeCode() const override;
    QHostAddress peerAddress() const override;
    quint16 peerPort() const override;
    QUrl requestUrl() const override;
    QByteArray requestHeader(const QByteArray& name) const override;
    QString origin() const override;

private:
    // The TCP socket's pause control while it lives.
    PauseControl* control() const;

    QWebSocket* m_socket;
    QPointer<QTcpSocket> m_transport;
    PauseControl* const m_control;
    SendQueue m_queue;
    const qint64 m_maxMessageBytes;
    WireEvents* m_events = nullptr;
};

} // namespace KemWebSocket
