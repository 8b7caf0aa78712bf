// One client of the host's own layer, from its first byte to its last (internal): it reads the
// HTTP request head, is refused or upgraded by the thread that serves it, then speaks RFC 6455
// through a FrameReader and its socket's frame queue, and ends with the closing handshake. It
// holds no buffer while idle: reads go into a buffer its thread shares, and only what a paused
// connection has not handled yet is kept. Used on its thread only.
#pragma once

#include "socket_p.h"
#include "websocket_deflate_p.h"
#include "websocket_reader_p.h"
#include "wire_p.h"

#include <QBasicTimer>
#include <QObject>

#include <functional>
#include <memory>

namespace KemWebSocket {

/// The buffer the connections of one thread read into, one at a time.
struct ReadBuffer
{
    explicit ReadBuffer(qsizetype size);
    QByteArray bytes;
    bool busy = false; // a read is being handled (a nested event loop reads elsewhere)
};

class WebSocket final : public QObject, public Wire, private SocketEvents, private FrameSink
{
public:
    /// What the serving thread hears before the upgrade.
    struct HandshakeEvents
    {
        /// The request head arrived whole (up to and including its empty line). Reading stops
        /// until upgrade() or refuse().
        std::function<void(const QByteArray& head)> onHead;
        /// The request head went past \a maxHeadBytes before its end.
        std::function<void()> onHeadTooLarge;
        /// The client left, or a refused one's answer is out and it has gone.
        std::function<void()> onGone;
    };

    /// Takes \a descriptor; TLS with \a tls. Messages of at most \a maxMessageBytes. With
    /// \a deflate (its thread's, which outlives the socket), a client's offer of
    /// permessage-deflate is taken.
    WebSocket(int descriptor, const TlsContext* tls, ReadBuffer& buffer, qint64 maxMessageBytes,
              qsizetype maxHeadBytes, DeflateThread* deflate, QObject* parent);
    ~WebSocket() override;

    void setHandshakeEvents(HandshakeEvents events) { m_handshake = std::move(events); }

    /// Answers 101 to the head, with the extension agreed on, and becomes a WebSocket; start()
    /// begins serving.
    void upgrade();
    /// Answers with \a response (a whole HTTP response) and closes: the client has
    /// \a graceMs to take it.
    void refuse(const QByteArray& response, int graceMs);
    /// Drops the connection at once, before the upgrade.
    void drop();

    /// Keeps \a guard (a place under the connection cap, say) until the socket is destroyed.
    void holdWhileAlive(std::shared_ptr<void> guard) { m_guard = std::move(guard); }

    // Wire
    void setEvents(WireEvents* events) override { m_events = events; }
    void start(bool serveEarlyBytes) override;
    void setPaused(bool paused) override;
    qint64 queueText(OutgoingText& text) override;
    void flush() override;
    void dropQueued() override { m_socket.dropQueued(); }
    qint64 unsentBytes() const override { return m_socket.unsentBytes(); }
    bool hasQueued() const override { return m_socket.hasQueued(); }
    void close(int code, const QString& reason) override;
    void abort() override;
    bool isConnected() const override { return m_phase != Phase::Gone; }
    int closeCode() const override { return m_closeCode; }
    QHostAddress peerAddress() const override { return m_socket.peerAddress(); }
    quint16 peerPort() const override { return m_socket.peerPort(); }
    QUrl requestUrl() const override;
    QByteArray requestHeader(const QByteArray& name) const override;
    QString origin() const override;

protected:
    void timerEvent(QTimerEvent* event) override;
    void customEvent(QEvent* event) override;

private:
    enum class Phase
    {
        Head,     // reading the request head
        Deciding, // the head is read; the serving thread decides
        Refused,  // answering a refused request
        Open,     // a WebSocket
        Gone,
    };

    // SocketEvents
    void onReadable() override;
    void onSent(qint64 bytes) override;
    void onBroken() override;
    // FrameSink
    bool onText(QString text) override;
    void onPing(const QByteArray& payload) override;
    void onClose(int code, const QString& reason) override;

    void readHead();
    void readFrames();
    // Feeds \a size bytes to the frame reader; keeps what a pause left unread.
    void feed(const char* data, qsizetype size);
    // Feeds what was kept, from the event loop, and reads again once it is all handled.
    void scheduleHeld();
    void feedHeld();
    // Reads on once a feed that a nested event loop tried to read in has ended.
    void resumeAfterFeed();
    void updateReading();
    // Both closes are said: the sending side ends once the queue is out, and the connection
    // ends when the client closes its side, or at the deadline.
    void finishClose();
    void becomeGone();

    StreamSocket m_socket;
    FrameReader m_reader;
    ReadBuffer& m_buffer;
    DeflateThread* const m_deflateThread;
    std::unique_ptr<DeflateSession> m_deflate; // permessage-deflate was agreed on
    WireEvents* m_events = nullptr;
    HandshakeEvents m_handshake;
    QByteArray m_head;
    QByteArray m_held; // bytes read and not handled yet: early frames, or a paused rest
    qsizetype m_heldOffset = 0;
    QBasicTimer m_deadline;
    std::shared_ptr<void> m_guard;
    const qsizetype m_maxHeadBytes;
    int m_closeCode = 1006;
    Phase m_phase = Phase::Head;
    bool m_paused = true;
    bool m_heldScheduled = false;
    bool m_closeSent = false;
    bool m_closeReceived = false;
    bool m_feeding = false;       // the frame reader is handling bytes
    bool m_readAfterFeed = false; // a nested loop found more to read meanwhile
};

} // namespace KemWebSocket
