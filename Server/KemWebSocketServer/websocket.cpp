#include "websocket_p.h"

#include "cross_thread_p.h"
#include "http_p.h"
#include "websocket_frames_p.h"

#include <QCryptographicHash>
#include <QTimerEvent>

#include <utility>
#include <vector>

namespace KemWebSocket {

namespace {

// After both closes, or a refusal, how long the client has to close its side.
constexpr int closeWaitMs = 2000;

// Where the request head ends (just past its empty line), -1 while it has not arrived. A head
// whose lines end in a bare LF ends at its first empty line too, so that it is answered (400)
// rather than waited on until the timeout.
qsizetype headEnd(const QByteArray& bytes)
{
    const qsizetype crlfEnd = bytes.indexOf("\n\r\n");
    const qsizetype lfEnd = bytes.indexOf("\n\n");
    if (crlfEnd >= 0 && (lfEnd < 0 || crlfEnd < lfEnd)) {
        return crlfEnd + 3;
    }
    return lfEnd >= 0 ? lfEnd + 2 : -1;
}

} // namespace

ReadBuffer::ReadBuffer(qsizetype size)
    : bytes(size, Qt::Uninitialized)
{}

WebSocket::WebSocket(int descriptor, const TlsContext* tls, ReadBuffer& buffer,
                     qint64 maxMessageBytes, qsizetype maxHeadBytes, DeflateThread* deflate,
                     QObject* parent)
    : QObject(parent)
    , m_socket(descriptor, tls, *this)
    , m_reader(maxMessageBytes)
    , m_buffer(buffer)
    , m_deflateThread(deflate)
    , m_maxHeadBytes(maxHeadBytes)
{}

WebSocket::~WebSocket() = default;

void WebSocket::onReadable()
{
    switch (m_phase) {
    case Phase::Head:
        readHead();
        return;
    case Phase::Open:
        readFrames();
        return;
    case Phase::Refused:
    case Phase::Deciding:
    case Phase::Gone: {
        // Nothing more is served: what arrives is dropped, and the end is what is waited for.
        qsizetype size = 0;
        const auto result = m_socket.read(m_buffer.bytes.data(), m_buffer.bytes.size(), &size);
        if (result == StreamSocket::ReadResult::End) {
            becomeGone();
        }
        return;
    }
    }
}

void WebSocket::readHead()
{
    qsizetype size = 0;
    const auto result = m_socket.read(m_buffer.bytes.data(), m_buffer.bytes.size(), &size);
    if (result == StreamSocket::ReadResult::End) {
        becomeGone();
        return;
    }
    if (result == StreamSocket::ReadResult::Nothing) {
        return;
    }
    m_held.append(m_buffer.bytes.constData(), size);
    const qsizetype end = headEnd(m_held);
    if ((end < 0 ? m_held.size() : end) > m_maxHeadBytes) {
        // Over the cap whether or not its end has arrived.
        m_phase = Phase::Deciding;
        m_socket.setReading(false);
        m_held.clear();
        // Called through a copy: what it leads to may replace the handshake's events.
        if (const auto tooLarge = m_handshake.onHeadTooLarge) {
            tooLarge();
        }
        return;
    }
    if (end < 0) {
        return;
    }
    m_head = m_held.left(end);
    // What came behind the head, in a buffer of its own size: none at all on most connections.
    m_held = m_held.size() > end ? m_held.mid(end) : QByteArray();
    m_phase = Phase::Deciding;
    m_socket.setReading(false);
    if (const auto onHead = m_handshake.onHead) {
        onHead(m_head);
    }
}

void WebSocket::upgrade()
{
    if (m_phase != Phase::Deciding) {
        return;
    }
    const QByteArray key = headerValue(m_head, "sec-websocket-key");
    const QByteArray accept = QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                                       QCryptographicHash::Sha1)
                                  .toBase64();
    QByteArray extensions;
    if (m_deflateThread) {
        const DeflateAgreement agreement = negotiateDeflate(
            headerValue(m_head, "sec-websocket-extensions"), m_deflateThread->perConnection());
        if (agreement.accepted) {
            m_deflate = std::make_unique<DeflateSession>(agreement, *m_deflateThread);
            m_reader.setDeflate(m_deflate.get());
            extensions = "Sec-WebSocket-Extensions: " + agreement.response() + "\r\n";
        }
    }
    m_phase = Phase::Open;
    m_handshake = {};
    m_socket.queue("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                   accept + "\r\n" + extensions + "\r\n");
    flush();
}

void WebSocket::refuse(const QByteArray& response, int graceMs)
{
    if (m_phase == Phase::Gone || m_phase == Phase::Refused) {
        return;
    }
    m_phase = Phase::Refused;
    m_held.clear();
    m_socket.queue(response);
    if (!m_socket.write()) {
        becomeGone();
        return;
    }
    // Unread bytes in the kernel would turn closing into a reset that loses the answer.
    m_socket.discardInput();
    m_socket.shutdownWhenSent();
    m_socket.setReading(true);
    m_deadline.start(graceMs, this);
}

void WebSocket::drop()
{
    m_handshake.onGone = nullptr;
    abort();
}

void WebSocket::start(bool serveEarlyBytes)
{
    if (!serveEarlyBytes) {
        m_held.clear();
    }
    m_paused = false;
    updateReading();
}

void WebSocket::setPaused(bool paused)
{
    if (paused == m_paused) {
        return;
    }
    m_paused = paused;
    updateReading();
}

void WebSocket::updateReading()
{
    if (m_phase != Phase::Open) {
        return;
    }
    const bool held = m_heldOffset < m_held.size();
    // What was kept is handled first, from the event loop; the socket is read again after.
    m_socket.setReading(!m_paused && !held);
    if (!m_paused && (held || m_socket.hasBufferedInput())) {
        scheduleHeld();
    }
}

void WebSocket::scheduleHeld()
{
    if (m_heldScheduled) {
        return;
    }
    m_heldScheduled = true;
    postTo(this, [this] { feedHeld(); });
}

void WebSocket::feedHeld()
{
    m_heldScheduled = false;
    if (m_phase != Phase::Open || m_paused) {
        return;
    }
    if (m_feeding) {
        m_readAfterFeed = true;
        return;
    }
    if (m_heldOffset < m_held.size()) {
        // Taken out first: what feed() keeps again replaces it.
        const QByteArray held = std::exchange(m_held, QByteArray());
        const qsizetype offset = std::exchange(m_heldOffset, 0);
        feed(held.constData() + offset, held.size() - offset);
        resumeAfterFeed();
        if (m_events && m_phase == Phase::Open) {
            m_events->onReadDone();
        }
    } else if (m_socket.hasBufferedInput()) {
        readFrames();
        return;
    }
    updateReading();
}

void WebSocket::readFrames()
{
    if (m_paused) {
        m_socket.setReading(false);
        return;
    }
    if (m_feeding) {
        // Read again from a nested event loop while this connection's last read is still being
        // handled: the rest waits until that is done, in order.
        m_socket.setReading(false);
        m_readAfterFeed = true;
        return;
    }
    // A nested event loop (in a message's process(), say) may read another connection while
    // this thread's buffer is in use: that read gets a buffer of its own.
    std::vector<char> own;
    char* data = m_buffer.bytes.data();
    qsizetype capacity = m_buffer.bytes.size();
    const bool nested = m_buffer.busy;
    if (nested) {
        own.resize(static_cast<std::size_t>(capacity));
        data = own.data();
    }
    qsizetype size = 0;
    const auto result = m_socket.read(data, capacity, &size);
    if (result == StreamSocket::ReadResult::End) {
        becomeGone();
        return;
    }
    if (result == StreamSocket::ReadResult::Nothing) {
        return;
    }
    m_buffer.busy = true;
    feed(data, size);
    m_buffer.busy = nested;
    resumeAfterFeed();
    if (m_events && m_phase == Phase::Open) {
        m_events->onReadDone();
    }
    if (m_phase == Phase::Open && !m_paused && m_socket.hasBufferedInput()) {
        scheduleHeld();
    }
}

void WebSocket::resumeAfterFeed()
{
    if (std::exchange(m_readAfterFeed, false) && m_phase == Phase::Open) {
        updateReading(); // what the nested loop found waiting is read from the event loop
    }
}

void WebSocket::feed(const char* data, qsizetype size)
{
    if (m_closeReceived) {
        return; // nothing follows a close
    }
    m_feeding = true;
    const qsizetype used = m_reader.feed(data, size, *this);
    m_feeding = false;
    if (m_events && m_phase == Phase::Open) {
        // A message in fragments must be whole in time: the connection times it.
        m_events->onFragment(!m_reader.inMessage());
    }
    if (m_reader.failure() != FrameReader::None) {
        const int code = m_reader.failure();
        close(code, QString::fromLatin1(m_reader.failureReason()));
        finishClose();
        return;
    }
    if (used < size && !m_reader.closeReceived() && m_phase == Phase::Open) {
        // Paused in the middle: the rest waits for the connection to go on.
        m_held = QByteArray(data + used, size - used);
        m_heldOffset = 0;
        m_socket.setReading(false);
    }
}

bool WebSocket::onText(QString text)
{
    if (m_events) {
        m_events->onReceived(m_reader.lastTextBytes(), m_reader.lastTextCompressed());
        m_events->onText(text);
    }
    return !m_paused && m_phase == Phase::Open;
}

void WebSocket::onPing(const QByteArray& payload)
{
    if (!m_closeSent) {
        m_socket.queueJoined(pongFrame(payload));
    }
}

void WebSocket::onClose(int code, const QString& reason)
{
    Q_UNUSED(reason);
    m_closeReceived = true;
    if (!m_closeSent) {
        // The answer echoes the client's code, as the closing handshake expects.
        m_closeSent = true;
        m_closeCode = code;
        m_socket.queue(closeFrame(code, QString()));
    }
    finishClose();
}

qint64 WebSocket::queueText(OutgoingText& text)
{
    if (m_phase != Phase::Open || m_closeSent) {
        return 0;
    }
    if (!m_deflate) {
        m_socket.queue(text.plainFrame());
        return 0;
    }
    const QByteArray frame = m_deflate->frameFor(text);
    m_socket.queue(frame);
    return isCompressedFrame(frame) ? frame.size() : 0;
}

void WebSocket::flush()
{
    if (m_phase == Phase::Gone) {
        return;
    }
    if (!m_socket.write()) {
        becomeGone();
    }
}

void WebSocket::close(int code, const QString& reason)
{
    if (m_phase != Phase::Open || m_closeSent) {
        return;
    }
    m_closeSent = true;
    m_closeCode = code;
    m_socket.queue(closeFrame(code, reason));
    flush();
    // The client's answer is still read, in turns like any other bytes.
}

void WebSocket::finishClose()
{
    if (m_phase != Phase::Open) {
        return;
    }
    m_socket.discardInput();
    m_socket.shutdownWhenSent();
    flush();
    if (!m_deadline.isActive()) {
        m_deadline.start(closeWaitMs, this);
    }
    // Reading goes on only to see the client's end.
    m_paused = false;
    m_held.clear();
    m_heldOffset = 0;
    m_socket.setReading(true);
}

void WebSocket::abort()
{
    if (m_phase == Phase::Gone) {
        return;
    }
    m_socket.resetOnClose();
    becomeGone();
}

void WebSocket::onSent(qint64 bytes)
{
    if (m_events) {
        m_events->onSent(bytes);
    }
}

void WebSocket::onBroken()
{
    becomeGone();
}

void WebSocket::becomeGone()
{
    if (m_phase == Phase::Gone) {
        return;
    }
    const bool wasOpen = m_phase == Phase::Open;
    m_phase = Phase::Gone;
    m_deadline.stop();
    m_held.clear();
    m_heldOffset = 0;
    m_socket.close();
    if (wasOpen) {
        if (m_events) {
            m_events->onGone();
        }
    } else if (m_handshake.onGone) {
        std::exchange(m_handshake.onGone, nullptr)();
    }
}

void WebSocket::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_deadline.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_deadline.stop();
    abort();
}

void WebSocket::customEvent(QEvent* event)
{
    if (!CallEvent::runIfCall(event)) {
        QObject::customEvent(event);
    }
}

QUrl WebSocket::requestUrl() const
{
    QUrl url(QString::fromLatin1(requestTarget(m_head)));
    url.setScheme(m_socket.isTls() ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setAuthority(QString::fromLatin1(headerValue(m_head, "host")));
    return url;
}

QByteArray WebSocket::requestHeader(const QByteArray& name) const
{
    return headerValue(m_head, name);
}

QString WebSocket::origin() const
{
    return QString::fromUtf8(headerValue(m_head, "origin"));
}

} // namespace KemWebSocket
