#include "server.h"

#include "message_road.h"

#include <KemWebSocket/logger.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QVariant>
#include <QWebSocket>
#include <QWebSocketServer>

#include <malloc.h>
#include <memory>

namespace ExampleServer {

namespace {
constexpr int shutdownGraceMs = 3000;
constexpr int closeGraceMs = 2000;
constexpr qint64 pausedReadBufferBytes = qint64{64} << 10;
constexpr int trimDelayMs = 1000;
constexpr int handshakeTimeoutMs = 10000;
constexpr qsizetype maxHandshakeBytes = qsizetype{16} << 10;
const char* const earlyBytesProperty = "kemEarlyBytes";
const char* const handshakeTimerName = "kemHandshakeTimer";

// Puts \a bytes back in front of what \a device has buffered, as if not read yet.
void unread(QIODevice* device, const QByteArray& bytes)
{
    for (qsizetype i = bytes.size() - 1; i >= 0; --i) {
        device->ungetChar(bytes.at(i));
    }
}
} // namespace

Connection::Connection(QWebSocket* socket, PausableSocket* transport, const ServerOptions& options,
                       HBX::IHBXLogger& logger, QObject* parent)
    : QObject(parent)
    , m_socket(socket)
    , m_transport(transport)
    , m_maxUnsentBytes(options.maxUnsentBytes)
    , m_logger(logger)
    , m_factory(logger)
    , m_stallTimer(new QTimer(this))
    , m_closeTimer(new QTimer(this))
{
    m_socket->setParent(this);
    // Qt closes the connection with 1009 when a message or a frame exceeds these.
    const auto limit = static_cast<quint64>(options.maxMessageBytes);
    m_socket->setMaxAllowedIncomingMessageSize(limit);
    m_socket->setMaxAllowedIncomingFrameSize(limit);
    m_stallTimer->setSingleShot(true);
    m_stallTimer->setInterval(options.stallTimeoutMs);
    m_closeTimer->setSingleShot(true);
    m_closeTimer->setInterval(closeGraceMs);
    connect(m_stallTimer, &QTimer::timeout, this, &Connection::onStalled);
    connect(m_closeTimer, &QTimer::timeout, m_socket, &QWebSocket::abort);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &Connection::onTextMessage);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, &Connection::onBinaryMessage);
    connect(m_socket, &QWebSocket::bytesWritten, this, &Connection::onBytesWritten);
    connect(m_socket, &QWebSocket::disconnected, this, [this] { Q_EMIT finished(this); });

    if (transport) {
        // Runs after the WebSocket has decoded what arrived, so it sees the pongs Qt queued
        // for the pings among it.
        connect(transport, &QIODevice::readyRead, this, &Connection::applyBackPressure);
        // The frames the client sent right behind its handshake were held back (see Server);
        // now that the handlers above are connected, let the socket read them and whatever
        // followed.
        unread(transport, transport->property(earlyBytesProperty).toByteArray());
        transport->setProperty(earlyBytesProperty, QVariant());
        transport->setReadBufferSize(0);
        if (transport->bytesAvailable() > 0) {
            QMetaObject::invokeMethod(
                transport, [transport] { Q_EMIT transport->readyRead(); }, Qt::QueuedConnection);
        }
    }
}

Connection::~Connection() = default;

void Connection::handleReply(KemWebSocket::ReplyMessage* message)
{
    const std::unique_ptr<KemWebSocket::ReplyMessage> reply(message);
    if (m_closing) {
        return;
    }
    m_socket->sendTextMessage(reply->toJsonString());
    applyBackPressure();
}

void Connection::applyBackPressure()
{
    if (m_closing || m_socket->bytesToWrite() <= m_maxUnsentBytes) {
        return;
    }
    if (!m_transport) {
        // Without the TCP socket the connection cannot stop reading; it can only give up.
        onStalled();
        return;
    }
    if (!m_transport->isPaused()) {
        setReading(false);
        m_stallTimer->start();
    }
}

void Connection::setReading(bool reading)
{
    if (m_transport) {
        m_transport->setPaused(!reading, pausedReadBufferBytes);
    }
}

void Connection::onBytesWritten()
{
    if (m_closing) {
        m_closeTimer->start(); // the peer is still taking data: give it the whole grace again
        return;
    }
    if (!m_transport || !m_transport->isPaused()) {
        return;
    }
    m_stallTimer->start();
    if (m_socket->bytesToWrite() <= m_maxUnsentBytes / 2) {
        m_stallTimer->stop();
        setReading(true);
    }
}

void Connection::onStalled()
{
    KEMWEBSOCKET_LOG_WARNING(m_logger,
                             "Closing a connection whose client does not read its replies:",
                             m_socket->bytesToWrite(), "bytes unsent");
    close(QWebSocketProtocol::CloseCodePolicyViolated,
          QStringLiteral("Replies are not being read"));
}

void Connection::close(int code, const QString& reason)
{
    if (m_closing) {
        return;
    }
    m_closing = true;
    m_stallTimer->stop();
    // The client's answer to the close must be read.
    setReading(true);
    m_socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
    m_closeTimer->start();
}

void Connection::onTextMessage(const QString& text)
{
    if (!m_closing) {
        serveText(m_factory, *this, text, m_logger);
    }
}

void Connection::onBinaryMessage(const QByteArray& data)
{
    Q_UNUSED(data)
    close(QWebSocketProtocol::CloseCodeDatatypeNotSupported,
          QStringLiteral("Binary messages are not supported"));
}

Server::Server(const ServerOptions& options, QObject* parent)
    : QObject(parent)
    , m_options(options)
    , m_logger(KemWebSocket::getLogger("Server"))
    , m_tcpServer(new PausableTcpServer(this))
    , m_trimTimer(new QTimer(this))
    , m_server(new QWebSocketServer(QStringLiteral("kem-websocket-server"),
                                    QWebSocketServer::NonSecureMode, this))
{
    m_trimTimer->setSingleShot(true);
    m_trimTimer->setInterval(trimDelayMs);
    connect(m_trimTimer, &QTimer::timeout, this, [] { ::malloc_trim(0); });
    connect(m_tcpServer, &QTcpServer::newConnection, this, &Server::onNewTcpConnection);
    connect(m_server, &QWebSocketServer::newConnection, this, &Server::onNewConnection);
}

Server::~Server()
{
    // Connections are children of the server and go with it.
    m_tcpServer->close();
}

bool Server::listen(QString* error)
{
    if (m_tcpServer->listen(m_options.host, m_options.port)) {
        return true;
    }
    *error = m_tcpServer->errorString();
    return false;
}

// Qt's handshake code turns a TCP socket into a QWebSocket and decodes at once whatever frames
// are already buffered behind the request: those messages would be emitted before anybody
// could connect to the new socket, and lost. So the server accepts TCP connections itself and
// hands a socket over only once its request is complete, with the bytes behind the request
// held back and the socket reading nothing further until its Connection is ready.
void Server::onNewTcpConnection()
{
    while (auto* tcp = static_cast<PausableSocket*>(m_tcpServer->nextPendingConnection())) {
        connect(tcp, &QTcpSocket::readyRead, this, [this, tcp] { onHandshakeBytes(tcp); });
        // A child of the socket, so that it goes with a socket that goes early.
        auto* timeout = new QTimer(tcp);
        timeout->setObjectName(QLatin1String(handshakeTimerName));
        timeout->setSingleShot(true);
        connect(timeout, &QTimer::timeout, tcp, [tcp] {
            tcp->abort();
            tcp->deleteLater();
        });
        timeout->start(handshakeTimeoutMs);
        onHandshakeBytes(tcp);
    }
}

void Server::onHandshakeBytes(PausableSocket* tcp)
{
    const QByteArray buffered = tcp->peek(tcp->bytesAvailable());
    const qsizetype end = buffered.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffered.size() > maxHandshakeBytes) {
            tcp->abort();
            tcp->deleteLater();
        }
        return;
    }
    const qsizetype requestSize = end + 4;
    disconnect(tcp, &QTcpSocket::readyRead, this, nullptr);
    if (buffered.size() > requestSize) {
        const QByteArray all = tcp->read(buffered.size());
        tcp->setProperty(earlyBytesProperty, all.mid(requestSize));
        unread(tcp, all.left(requestSize));
    }
    tcp->setReadBufferSize(requestSize);
    // From here on Qt's own handshake timeout applies.
    delete tcp->findChild<QTimer*>(QLatin1String(handshakeTimerName), Qt::FindDirectChildrenOnly);
    m_handshaking.removeAll(nullptr);
    m_handshaking.append(tcp);
    m_server->handleConnection(tcp);
}

PausableSocket* Server::takeTransport(const QWebSocket* socket)
{
    m_handshaking.removeAll(nullptr);
    for (qsizetype i = 0; i < m_handshaking.size(); ++i) {
        PausableSocket* tcp = m_handshaking.at(i);
        if (tcp->peerPort() == socket->peerPort() && tcp->peerAddress() == socket->peerAddress() &&
            tcp->localPort() == socket->localPort() &&
            tcp->localAddress() == socket->localAddress()) {
            m_handshaking.removeAt(i);
            return tcp;
        }
    }
    return nullptr;
}

QUrl Server::url() const
{
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(m_tcpServer->serverAddress().toString());
    url.setPort(m_tcpServer->serverPort());
    return url;
}

void Server::onNewConnection()
{
    while (QWebSocket* socket = m_server->nextPendingConnection()) {
        if (m_shuttingDown) {
            socket->close(QWebSocketProtocol::CloseCodeGoingAway,
                          QStringLiteral("Server shutting down"));
            socket->deleteLater();
            continue;
        }
        auto* connection = new Connection(socket, takeTransport(socket), m_options, m_logger, this);
        m_connections.insert(connection);
        connect(connection, &Connection::finished, this, &Server::onConnectionFinished);
    }
}

void Server::onConnectionFinished(Connection* connection)
{
    if (m_connections.remove(connection)) {
        connection->deleteLater();
        // The heap keeps what closed connections freed; hand it back to the system once the
        // closing settles, so that a burst of clients does not leave the process large.
        m_trimTimer->start();
    }
    if (m_shuttingDown && m_connections.isEmpty()) {
        Q_EMIT shutdownFinished();
    }
}

void Server::shutdown()
{
    if (m_shuttingDown) {
        return;
    }
    m_shuttingDown = true;
    m_tcpServer->close();
    if (m_connections.isEmpty()) {
        QTimer::singleShot(0, this, &Server::shutdownFinished);
        return;
    }
    const QSet<Connection*> open = m_connections;
    for (Connection* connection : open) {
        connection->close(QWebSocketProtocol::CloseCodeGoingAway,
                          QStringLiteral("Server shutting down"));
    }
    QTimer::singleShot(shutdownGraceMs, this, &Server::shutdownFinished);
}

} // namespace ExampleServer
