#include <KemWebSocketServer/server.h>

#include "handshake.h"
#include "transport.h"

#include <KemWebSocket/logger.h>

#include <QFile>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QSslCertificate>
#include <QSslKey>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <malloc.h>
#include <sys/resource.h>
#include <utility>

namespace KemWebSocket {

namespace {
constexpr int trimDelayMs = 1000;
constexpr int acceptBackoffMs = 200;
constexpr int refusedCloseMs = 2000;
// Descriptors kept for everything but connections when the cap is derived from the limit.
constexpr rlim_t reservedDescriptors = 64;

int derivedMaxConnections()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 10000;
    }
    const rlim_t usable = limit.rlim_cur > 2 * reservedDescriptors
                              ? limit.rlim_cur - reservedDescriptors
                              : limit.rlim_cur / 2;
    return static_cast<int>(std::min<rlim_t>(std::max<rlim_t>(usable, 1), 1 << 30));
}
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
        , maxConnections(options.maxConnections > 0 ? options.maxConnections
                                                    : derivedMaxConnections())
    {}

    void onNewTcpConnection();
    void refuse(QTcpSocket* tcp, const HandshakeVerdict& verdict);
    void onSocketGone();
    void onAcceptError();
    void onHandshakeBytes(QTcpSocket* tcp);
    void onNewConnection();
    void onConnectionGone(Connection* connection);
    QTcpSocket* takeTransport(const QWebSocket* socket);

    Server* const q;
    const ServerOptions options;
    const FactoryMaker makeFactory;
    HBX::IHBXLogger& logger;
    PausableTcpServer* tcpServer;
    QWebSocketServer* webSocketServer;
    QTimer trimTimer;
    QTimer acceptBackoff;
    const int maxConnections;
    int openSockets = 0; // accepted TCP sockets still alive, handshakes included
    bool acceptPaused = false;
    QList<QPointer<QTcpSocket>> handshaking; // handed to webSocketServer to upgrade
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
    d->acceptBackoff.setSingleShot(true);
    d->acceptBackoff.setInterval(acceptBackoffMs);
    connect(&d->acceptBackoff, &QTimer::timeout, this, [this] { d->onSocketGone(); });
    connect(d->tcpServer, &QTcpServer::newConnection, this, [this] { d->onNewTcpConnection(); });
    connect(d->tcpServer, &QTcpServer::acceptError, this, [this] { d->onAcceptError(); });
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

namespace {

// The server side of TLS from PEM files; on failure returns false and says why.
bool loadTls(const ServerOptions& options, QSslConfiguration* configuration, QString* error)
{
    if (!QSslSocket::supportsSsl()) {
        *error = QStringLiteral("TLS is not available (no TLS backend)");
        return false;
    }
    const QList<QSslCertificate> chain =
        QSslCertificate::fromPath(options.tlsCertificateFile, QSsl::Pem);
    if (chain.isEmpty()) {
        *error = QStringLiteral("no certificate in %1").arg(options.tlsCertificateFile);
        return false;
    }
    QFile keyFile(options.tlsKeyFile);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        *error =
            QStringLiteral("cannot read %1: %2").arg(options.tlsKeyFile, keyFile.errorString());
        return false;
    }
    const QByteArray pem = keyFile.readAll();
    QSslKey key(pem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull()) {
        key = QSslKey(pem, QSsl::Ec, QSsl::Pem);
    }
    if (key.isNull()) {
        *error = QStringLiteral("no RSA or EC private key in %1").arg(options.tlsKeyFile);
        return false;
    }
    *configuration = QSslConfiguration::defaultConfiguration();
    configuration->setLocalCertificateChain(chain);
    configuration->setPrivateKey(key);
    configuration->setPeerVerifyMode(QSslSocket::VerifyNone);
    return true;
}

} // namespace

bool Server::listen(QString* error)
{
    QString reason;
    if (!d->options.tlsCertificateFile.isEmpty() || !d->options.tlsKeyFile.isEmpty()) {
        QSslConfiguration tls;
        if (d->options.tlsCertificateFile.isEmpty() || d->options.tlsKeyFile.isEmpty()) {
            reason = QStringLiteral("TLS needs both a certificate and a key");
        } else if (loadTls(d->options, &tls, &reason)) {
            d->tcpServer->setTlsConfiguration(tls);
        }
    }
    if (reason.isEmpty() && d->tcpServer->listen(d->options.host, d->options.port)) {
        return true;
    }
    if (error) {
        *error = reason.isEmpty() ? d->tcpServer->errorString() : reason;
    }
    return false;
}

QUrl Server::url() const
{
    QUrl url;
    url.setScheme(d->tcpServer->isSecure() ? QStringLiteral("wss") : QStringLiteral("ws"));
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

int Server::maxConnections() const
{
    return d->maxConnections;
}

// Out of descriptors (EMFILE, ENFILE) or another accept failure: Qt has paused accepting; try
// again a little later instead of spinning on a listener that stays readable.
void Server::Private::onAcceptError()
{
    KEMWEBSOCKET_LOG_WARNING(logger, "Accepting a connection failed:", tcpServer->errorString());
    tcpServer->pauseAccepting();
    acceptPaused = true;
    acceptBackoff.start();
}

// A socket has gone, or the accept back-off is over: accept again while below the cap.
void Server::Private::onSocketGone()
{
    if (acceptPaused && !shuttingDown && openSockets < maxConnections &&
        !acceptBackoff.isActive()) {
        acceptPaused = false;
        tcpServer->resumeAccepting();
    }
}

// Qt's handshake code turns a TCP socket into a QWebSocket and decodes at once whatever frames
// are already buffered behind the request: those messages would be emitted before anybody
// could connect to the new socket, and lost. So the server accepts TCP connections itself and
// hands a socket over only once its request is complete, with the bytes behind the request
// held back and the socket reading nothing further until its Connection is ready.
void Server::Private::onNewTcpConnection()
{
    while (QTcpSocket* tcp = tcpServer->nextPendingConnection()) {
        ++openSockets;
        QObject::connect(tcp, &QObject::destroyed, q, [this] {
            --openSockets;
            onSocketGone();
        });
        if (openSockets >= maxConnections && !acceptPaused) {
            // New clients wait in the kernel's backlog until a connection leaves.
            tcpServer->pauseAccepting();
            acceptPaused = true;
        }
        QObject::connect(tcp, &QTcpSocket::readyRead, q, [this, tcp] { onHandshakeBytes(tcp); });
        // A client that leaves during its handshake (TLS or WebSocket) frees its socket.
        QObject::connect(tcp, &QAbstractSocket::disconnected, tcp, &QObject::deleteLater);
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

void Server::Private::onHandshakeBytes(QTcpSocket* tcp)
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
    // From here on the socket belongs to Qt's handshake, then to its WebSocket.
    QObject::disconnect(tcp, &QAbstractSocket::disconnected, tcp, &QObject::deleteLater);
    const HandshakeVerdict verdict =
        checkHandshake(buffered.left(requestSize), options.allowedOrigins, tcpServer->isSecure());
    if (verdict.status != 0) {
        refuse(tcp, verdict);
        return;
    }
    if (buffered.size() > requestSize) {
        PauseControl* control = pauseControlOf(tcp);
        const QByteArray all = tcp->read(buffered.size());
        control->holdEarlyBytes(all.mid(requestSize));
        control->unread(all.left(requestSize));
    }
    tcp->setReadBufferSize(requestSize);
    // From here on Qt's own handshake timeout applies.
    delete tcp->findChild<QTimer*>(QLatin1String(handshakeTimerName), Qt::FindDirectChildrenOnly);
    handshaking.removeAll(nullptr);
    handshaking.append(tcp);
    webSocketServer->handleConnection(tcp);
}

// Answers a request that is no acceptable handshake with an HTTP error and closes; a client that
// does not take the answer is cut off.
void Server::Private::refuse(QTcpSocket* tcp, const HandshakeVerdict& verdict)
{
    delete tcp->findChild<QTimer*>(QLatin1String(handshakeTimerName), Qt::FindDirectChildrenOnly);
    tcp->write(httpResponse(verdict.status, verdict.reason));
    QObject::connect(tcp, &QAbstractSocket::disconnected, tcp, &QObject::deleteLater);
    QTimer::singleShot(refusedCloseMs, tcp, [tcp] {
        tcp->abort();
        tcp->deleteLater();
    });
    tcp->disconnectFromHost();
}

QTcpSocket* Server::Private::takeTransport(const QWebSocket* socket)
{
    handshaking.removeAll(nullptr);
    for (qsizetype i = 0; i < handshaking.size(); ++i) {
        QTcpSocket* tcp = handshaking.at(i);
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
