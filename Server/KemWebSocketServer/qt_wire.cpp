#include "qt_wire_p.h"

#include "metrics.h"
#include "transport.h"

#include <QNetworkRequest>
#include <QWebSocket>

#include <limits>

namespace KemWebSocket {

namespace {
// What a connection keeps in its socket's write buffer; the rest waits in its send queue.
constexpr qint64 socketBufferBytes = qint64{64} << 10;
constexpr qint64 pausedReadBufferBytes = qint64{64} << 10;
// Room beside the largest frame in the read buffer: its header and the next frames' starts.
constexpr qint64 readBufferMarginBytes = qint64{64} << 10;
} // namespace

QtWire::QtWire(QWebSocket* socket, QTcpSocket* transport, qint64 maxMessageBytes)
    : m_socket(socket)
    , m_transport(transport)
    , m_control(pauseControlOf(transport))
    , m_queue(transport, socketBufferBytes)
    , m_maxMessageBytes(maxMessageBytes)
{
    socket->setParent(this);
    // Qt closes the connection with 1009 when a message or a frame exceeds these.
    const auto limit = static_cast<quint64>(maxMessageBytes);
    socket->setMaxAllowedIncomingMessageSize(limit);
    socket->setMaxAllowedIncomingFrameSize(limit);
}

QtWire::~QtWire()
{
    // The WebSocket goes first and says nothing more; then the TCP socket beneath it, which
    // Qt's WebSocket uses but does not delete.
    QObject::disconnect(m_socket, nullptr, this, nullptr);
    delete m_socket;
    delete m_transport.data();
}

void QtWire::setEvents(WireEvents* events)
{
    m_events = events;
    QObject::disconnect(m_socket, nullptr, this, nullptr);
    if (m_transport) {
        QObject::disconnect(m_transport, nullptr, this, nullptr);
    }
    if (!events) {
        return;
    }
    connect(m_socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        m_events->onReceived(static_cast<qint64>(utf8Size(text)));
        m_events->onText(text);
    });
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, [this] { m_events->onBinary(); });
    const auto onFrame = [this](const auto&, bool isLastFrame) {
        m_events->onFragment(isLastFrame);
    };
    connect(m_socket, &QWebSocket::textFrameReceived, this, onFrame);
    connect(m_socket, &QWebSocket::binaryFrameReceived, this, onFrame);
    // Every frame goes out through the TCP socket, the connection's own and the ones Qt's
    // WebSocket writes (pongs, the close), so its progress is what counts.
    connect(m_transport, &QIODevice::bytesWritten, this, [this](qint64 bytes) {
        if (!m_queue.isEmpty() && m_transport->bytesToWrite() < socketBufferBytes / 2) {
            m_queue.flush();
        }
        m_events->onSent(bytes);
    });
    connect(m_socket, &QWebSocket::disconnected, this, [this] { m_events->onGone(); });
}

PauseControl* QtWire::control() const
{
    return m_transport ? m_control : nullptr;
}

void QtWire::start(bool serveEarlyBytes)
{
    PauseControl* transport = control();
    if (!transport) {
        return;
    }
    // Runs after the WebSocket has decoded what arrived, so it sees the pongs Qt queued for
    // the pings among it.
    connect(m_transport, &QIODevice::readyRead, this, [this] { m_events->onReadDone(); });
    // A whole frame must fit, or Qt would wait for the rest of it for ever.
    transport->setNormalReadBufferSize(m_maxMessageBytes + readBufferMarginBytes);
    if (!serveEarlyBytes) {
        transport->holdEarlyBytes(QByteArray());
    }
    transport->releaseEarlyBytes();
}

void QtWire::setPaused(bool paused)
{
    if (PauseControl* transport = control()) {
        transport->setPaused(paused, pausedReadBufferBytes);
    }
}

void QtWire::queue(const QByteArray& frame)
{
    if (m_transport) {
        m_queue.push(frame);
    }
}

void QtWire::flush()
{
    if (m_transport && !m_queue.isEmpty()) {
        m_queue.flush();
    }
}

void QtWire::close(int code, const QString& reason)
{
    // What was sent before the close goes out ahead of it.
    if (m_transport) {
        m_queue.flush(std::numeric_limits<qint64>::max());
    }
    m_socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
}

void QtWire::abort()
{
    // A reset, so that the kernel does not go on feeding a peer that reads a trickle whatever
    // the socket still held.
    if (PauseControl* transport = control()) {
        transport->resetOnClose();
    }
    m_socket->abort();
}

bool QtWire::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

int QtWire::closeCode() const
{
    return m_socket->closeCode();
}

QHostAddress QtWire::peerAddress() const
{
    return m_socket->peerAddress();
}

quint16 QtWire::peerPort() const
{
    return m_socket->peerPort();
}

QUrl QtWire::requestUrl() const
{
    return m_socket->requestUrl();
}

QByteArray QtWire::requestHeader(const QByteArray& name) const
{
    return m_socket->request().rawHeader(name);
}

QString QtWire::origin() const
{
    return m_socket->origin();
}

} // namespace KemWebSocket
