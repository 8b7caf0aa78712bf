#include <KemWebSocketServer/server.h>

#include "transport.h"

#include <KemWebSocket/logger.h>

#include <QList>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <malloc.h>
#include <utility>

namespace KemWebSocket {

namespace {
constexpr int trimDelayMs = 1000;
constexpr qsizetype maxHandshakeBytes = qsizetype{16} << 10;
const char* const handshakeTimerName = "kemHandshakeTimer";
} // namespace

struct KEMWEBSOCKETSERVER_NO_EXPORT Server::Private
{
    Private(Server* server, ServerOptions serverOptions, FactoryMaker maker)
        : q(server)
        , options(std::move(serverOptions))
        , makeFactory(std::move(maker))
        , logger(getLogger("Server"))
        , tcpServer(new PausableTcpServer(server))
        , webSocketServer(new QWebSocketServer(QStringLiteral("KemWebSocketServer"),
                                               QWebSocketServer::NonSecureMode, server))
    {}

    void onNewTcpConnection();
    void onHandshakeBytes(PausableSocket* tcp);
    void onNewConnection();
    void onConnectionGone(Connection* connection);
    PausableSocket* takeTransport(const QWebSocket* socket);

    Server* const q;
    const ServerOptions options;
    const FactoryMaker makeFactory;
    HBX::IHBXLogger& logger;
    PausableTcpServer* tcpServer;
    QWebSocketServer* webSocketServer;
    QTimer trimTimer;
    QList<QPointer<PausableSocket>> handshaking; // handed to webSocketServer to upgrade
    QSet<Connection*> connections;
    bool shuttingDown = false;
    bool finished = false;
};

Server::Server(ServerOptions options, FactoryMaker makeFactory, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this, std::move(options), std::move(makeFactory)))
{
    d->trimTimer.setSingleShot(true);
    d->trimTimer.setInterval(trimDelayMs);
    connect(&d->trimTimer, &QTimer::timeout, this, [] { ::malloc_trim(0); });
    connect(d->tcpServer, &QTcpServer::newConnection, this, [this] { d->onNewTcpConnection(); });
    connect(d->webSocketServer, &QWebSocketServer::newConnection, this,
            [this] { d->onNewConnection(); });
}

Server::~Server()
{
    d->tcpServer->close();
    // Connections are children of the server; delete them while the rest still stands.
    const QSet<Connection*> open = std::exchange(d->connections, {});
    qDeleteAll(open);
}

bool Server::listen(QString* error)
{
    if (d->tcpServer->listen(d->options.host, d->options.port)) {
        return true;
    }
    if (error) {
        *error = d->tcpServer->errorString();
    }
    return false;
}

QUrl Server::url() const
{
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(d->tcpServer->serverAddress().toString());
    url.setPort(d->tcpServer->serverPort());
    return url;
}

const ServerOptions& Server::options() const
{
    return d->options;
}

int Server::connectionCount() const
{
    return static_cast<int>(d->connections.size());
}

// Qt's handshake code turns a TCP socket into a QWebSocket and decodes at once whatever frames
// are already buffered behind the request: those messages would be emitted before anybody
// could connect to the new socket, and lost. So the server accepts TCP connections itself and
// hands a socket over only once its request is complete, with the bytes behind the request
// held back and the socket reading nothing further until its Connection is ready.
void Server::Private::onNewTcpConnection()
{
    while (auto* tcp = static_cast<PausableSocket*>(tcpServer->nextPendingConnection())) {
        QObject::connect(tcp, &QTcpSocket::readyRead, q, [this, tcp] { onHandshakeBytes(tcp); });
        // A child of the socket, so that it goes with a socket that goes early.
        auto* timeout = new QTimer(tcp);
        timeout->setObjectName(QLatin1String(handshakeTimerName));
        timeout->setSingleShot(true);
        QObject::connect(timeout, &QTimer::timeout, tcp, [tcp] {
            tcp->abort();
            tcp->deleteLater();
        });
        timeout->start(options.handshakeTimeoutMs);
        onHandshakeBytes(tcp);
    }
}

void Server::Private::onHandshakeBytes(PausableSocket* tcp)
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
    QObject::disconnect(tcp, &QTcpSocket::readyRead, q, nullptr);
    if (buffered.size() > requestSize) {
        const QByteArray all = tcp->read(buffered.size());
        tcp->holdEarlyBytes(all.mid(requestSize));
        tcp->unread(all.left(requestSize));
    }
    tcp->setReadBufferSize(requestSize);
    // From here on Qt's own handshake timeout applies.
    delete tcp->findChild<QTimer*>(QLatin1String(handshakeTimerName), Qt::FindDirectChildrenOnly);
    handshaking.removeAll(nullptr);
    handshaking.append(tcp);
    webSocketServer->handleConnection(tcp);
}

PausableSocket* Server::Private::takeTransport(const QWebSocket* socket)
{
    handshaking.removeAll(nullptr);
    for (qsizetype i = 0; i < handshaking.size(); ++i) {
        PausableSocket* tcp = handshaking.at(i);
        if (tcp->peerPort() == socket->peerPort() && tcp->peerAddress() == socket->peerAddress() &&
            tcp->localPort() == socket->localPort() &&
            tcp->localAddress() == socket->localAddress()) {
            handshaking.removeAt(i);
            return tcp;
        }
    }
    return nullptr;
}

void Server::Private::onNewConnection()
{
    while (QWebSocket* socket = webSocketServer->nextPendingConnection()) {
        if (shuttingDown) {
            socket->close(QWebSocketProtocol::CloseCodeGoingAway,
                          QStringLiteral("Server shutting down"));
            socket->deleteLater();
            continue;
        }
        auto* connection = new Connection(socket, takeTransport(socket), options, logger, q);
        connections.insert(connection);
        QObject::connect(connection, &Connection::disconnected, q,
                         [this, connection] { onConnectionGone(connection); });
        connection->start(makeFactory);
    }
}

void Server::Private::onConnectionGone(Connection* connection)
{
    if (connections.remove(connection)) {
        connection->deleteLater();
        // The heap keeps what closed connections freed; hand it back to the system once the
        // closing settles, so that a burst of clients does not leave the process large.
        trimTimer.start();
    }
    if (shuttingDown && connections.isEmpty() && !finished) {
        finished = true;
        Q_EMIT q->shutdownFinished();
    }
}

void Server::shutdown()
{
    if (d->shuttingDown) {
        return;
    }
    d->shuttingDown = true;
    d->tcpServer->close();
    const auto finish = [this] {
        if (!d->finished) {
            d->finished = true;
            Q_EMIT shutdownFinished();
        }
    };
    if (d->connections.isEmpty()) {
        QTimer::singleShot(0, this, finish);
        return;
    }
    const QSet<Connection*> open = d->connections;
    for (Connection* connection : open) {
        connection->close(QWebSocketProtocol::CloseCodeGoingAway,
                          QStringLiteral("Server shutting down"));
    }
    QTimer::singleShot(d->options.shutdownGraceMs, this, finish);
}

} // namespace KemWebSocket
