#include "server.h"

#include "message_road.h"

#include <KemWebSocket/logger.h>

#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>

namespace ExampleServer {

namespace {
constexpr int shutdownGraceMs = 3000;
} // namespace

Connection::Connection(QWebSocket* socket, const ServerOptions& options, HBX::IHBXLogger& logger,
                       QObject* parent)
    : QObject(parent)
    , m_socket(socket)
    , m_logger(logger)
    , m_factory(logger)
{
    m_socket->setParent(this);
    // Qt closes the connection with 1009 when a message or a frame exceeds these.
    const auto limit = static_cast<quint64>(options.maxMessageBytes);
    m_socket->setMaxAllowedIncomingMessageSize(limit);
    m_socket->setMaxAllowedIncomingFrameSize(limit);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &Connection::onTextMessage);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, &Connection::onBinaryMessage);
    connect(m_socket, &QWebSocket::disconnected, this, [this] { Q_EMIT finished(this); });
}

Connection::~Connection() = default;

void Connection::handleReply(KemWebSocket::ReplyMessage* message)
{
    const std::unique_ptr<KemWebSocket::ReplyMessage> reply(message);
    m_socket->sendTextMessage(reply->toJsonString());
}

void Connection::close(int code, const QString& reason)
{
    m_socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
}

void Connection::onTextMessage(const QString& text)
{
    serveText(m_factory, *this, text, m_logger);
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
    , m_server(new QWebSocketServer(QStringLiteral("kem-websocket-server"),
                                    QWebSocketServer::NonSecureMode, this))
{
    connect(m_server, &QWebSocketServer::newConnection, this, &Server::onNewConnection);
}

Server::~Server()
{
    // Connections are children of the server and go with it.
    m_server->close();
}

bool Server::listen(QString* error)
{
    if (m_server->listen(m_options.host, m_options.port)) {
        return true;
    }
    *error = m_server->errorString();
    return false;
}

QUrl Server::url() const
{
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(m_server->serverAddress().toString());
    url.setPort(m_server->serverPort());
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
        auto* connection = new Connection(socket, m_options, m_logger, this);
        m_connections.insert(connection);
        connect(connection, &Connection::finished, this, &Server::onConnectionFinished);
    }
}

void Server::onConnectionFinished(Connection* connection)
{
    if (m_connections.remove(connection)) {
        connection->deleteLater();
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
    m_server->close();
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
