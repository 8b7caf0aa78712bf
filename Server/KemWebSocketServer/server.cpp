#include <KemWebSocketServer/server.h>

#include "admission_state.h"
#include "cross_thread.h"
#include "handshake.h"
#include "metrics.h"
#include "qt_wire_p.h"
#include "tls_p.h"
#include "topic_registry.h"
#include "transport.h"
#include "websocket_p.h"

#include <KemWebSocketServer/rate_limited_logger.h>

#include <KemWebSocketServer/epoll_event_dispatcher.h>

#include <KemWebSocket/logger.h>

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <malloc.h>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace KemWebSocket {

namespace {

constexpr int trimDelayMs = 1000;
constexpr int lagIntervalMs = 1000;
constexpr int acceptBackoffMs = 200;
constexpr int refusedCloseMs = 2000;
constexpr qsizetype maxHandshakeBytes = qsizetype{16} << 10;
// What one read of a serving thread takes at most, into the buffer its connections share: a
// connection flooding the server gets this much of a turn.
constexpr qsizetype readBufferBytes = qsizetype{256} << 10;
const char* const handshakeTimerName = "kemHandshakeTimer";
// Descriptors kept for everything but connections when the cap is derived from the limit.
constexpr rlim_t reservedDescriptors = 64;

// The system's cap on a listener's backlog, which a larger request is cut to anyway.
int systemListenBacklog()
{
    QFile file(QStringLiteral("/proc/sys/net/core/somaxconn"));
    bool ok = false;
    const int value = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt(&ok) : 0;
    return ok && value > 0 ? value : 4096;
}

bool ownLayerChosen(ServerOptions::WebSocketLayer layer)
{
    if (layer == ServerOptions::WebSocketLayer::Default) {
        return qgetenv("KEMWS_WEBSOCKET_LAYER") != "qt";
    }
    return layer == ServerOptions::WebSocketLayer::Own;
}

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

// The console page, compiled into the library: no request path ever reaches the file system.
QByteArray consolePage()
{
    static const QByteArray page = [] {
        QFile file(QStringLiteral(":/kemwebsocketserver/console/index.html"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    return page;
}

} // namespace

// What the server's thread and the workers share.
struct ServerShared
{
    ServerShared(ServerOptions serverOptions, FactoryMaker maker)
        : options(std::move(serverOptions))
        , makeFactory(std::move(maker))
        , maxConnections(options.maxConnections > 0 ? options.maxConnections
                                                    : derivedMaxConnections())
    {}

    const ServerOptions options;
    const FactoryMaker makeFactory;
    const int maxConnections;
    // Whether the serving threads speak WebSocket themselves rather than through Qt.
    const bool ownLayer = ownLayerChosen(options.webSocketLayer);
    Topics topics;
    // The names the server answers to in the Host header.
    const HostNames hostNames = hostNamesFor(options.host, options.serverNames);
    // What all connections together may log.
    const std::shared_ptr<SharedLogBudget> logBudget = std::make_shared<SharedLogBudget>(
        LogRateLimit{options.serverLogBurst, options.serverLogPerSecond});

    // What the connections of \a peer together may log: one budget while any of them is open.
    std::shared_ptr<SharedLogBudget> peerLogBudget(const QHostAddress& peer)
    {
        const std::lock_guard<std::mutex> lock(peerBudgetsMutex);
        const QString key = peer.toString();
        if (std::shared_ptr<SharedLogBudget> budget = peerBudgets.value(key).lock()) {
            return budget;
        }
        // The table holds little beyond the addresses with open connections: those gone are
        // swept out whenever it has doubled since the last sweep.
        if (peerBudgets.size() >= 2 * peerBudgetsAfterSweep) {
            peerBudgets.removeIf([](const auto& entry) { return entry.value().expired(); });
            peerBudgetsAfterSweep = std::max<qsizetype>(peerBudgets.size(), 64);
        }
        auto budget = std::make_shared<SharedLogBudget>(
            LogRateLimit{options.peerLogBurst, options.peerLogPerSecond});
        peerBudgets.insert(key, budget);
        return budget;
    }
    std::mutex peerBudgetsMutex;
    QHash<QString, std::weak_ptr<SharedLogBudget>> peerBudgets;
    qsizetype peerBudgetsAfterSweep = 64;
    std::optional<QSslConfiguration> tls;   // set before any worker starts (the Qt layer)
    std::unique_ptr<TlsContext> tlsContext; // the same for the own layer

    bool isSecure() const { return tls.has_value() || tlsContext != nullptr; }
    std::atomic<int> openSockets{0}; // accepted sockets still alive, handshakes included
    std::atomic<bool> acceptPaused{false};
    std::atomic<bool> draining{false};
    std::function<void()> socketGone;          // posts a check of the cap to the server's thread
    std::vector<const WorkerMetrics*> metrics; // one per worker, set before they start

    // The serving threads' halves of the topics; empty before the threads go.
    void setTopicThreads(std::vector<ThreadTopics*> halves)
    {
        topics.d->setThreads(std::move(halves));
    }

    QByteArray renderMetrics() const
    {
        TopicFigures figures;
        figures.topics = topics.topicCount();
        figures.subscriptions = topics.subscriptionCount();
        figures.publishes = topics.d->publishes.load(std::memory_order_relaxed);
        return KemWebSocket::renderMetrics(metrics, RateLimitedLogger::suppressedTotal(),
                                           maxConnections, draining.load(), figures);
    }

    // The plain HTTP routes of a listener.
    enum class Listener
    {
        Main,    // the WebSocket port: /healthz and /metrics unless moved or turned off, console
        Metrics, // the operators' own listener: /metrics and /healthz, nothing else
    };

    // The answer to a plain HTTP request on \a listener: its routes, or 404.
    QByteArray answerPlain(const PlainRequest& request, Listener listener) const
    {
        const bool head = request.method == "HEAD";
        const bool operators = listener == Listener::Metrics || options.httpEndpoints;
        if (operators && (head || request.method == "GET")) {
            if (request.path == "/healthz") {
                return draining ? httpResponse(503, "draining", "text/plain; charset=utf-8", !head)
                                : httpResponse(200, "ok", "text/plain; charset=utf-8", !head);
            }
            const bool metricsHere = listener == Listener::Metrics || options.metricsPort < 0;
            if (request.path == "/metrics" && metricsHere) {
                return httpResponse(200, renderMetrics(),
                                    "text/plain; version=0.0.4; charset=utf-8", !head);
            }
        }
        if (listener != Listener::Main) {
            return httpResponse(404, "Not found", "text/plain; charset=utf-8", !head);
        }
        if (options.console && (head || request.method == "GET")) {
            if (request.path == "/") {
                return httpResponse(200, consolePage(), "text/html; charset=utf-8", !head,
                                    "Content-Security-Policy: default-src 'none'; "
                                    "script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                    "connect-src 'self'\r\n"
                                    "X-Content-Type-Options: nosniff\r\n"
                                    "X-Frame-Options: DENY\r\nCache-Control: no-store\r\n");
            }
            if (request.path == "/kinds") {
                return httpResponse(200,
                                    QJsonDocument(QJsonArray::fromStringList(options.consoleKinds))
                                        .toJson(QJsonDocument::Compact),
                                    "application/json", !head, "Cache-Control: no-store\r\n");
            }
        }
        return httpResponse(404, "Not found", "text/plain; charset=utf-8", !head);
    }
};

// The connections of one thread: their handshakes, their WebSockets and their Connections.
// Lives on its own thread; every member function runs there.
class ServerWorker : public QObject
{
public:
    ServerWorker(ServerShared& shared, int index)
        : m_shared(shared)
        , m_topics(new ThreadTopics(shared.topics, index))
        , m_logger(getLogger("Server"))
        , m_webSocketServer(new QWebSocketServer(QStringLiteral("KemWebSocketServer"),
                                                 QWebSocketServer::NonSecureMode, this))
    {
        m_trimTimer->setSingleShot(true);
        m_trimTimer->setInterval(trimDelayMs);
        connect(m_trimTimer, &QTimer::timeout, this, [] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
            // (A sanitizer's allocator replaces glibc's, whose trim then walks arenas that
            // the sanitizer left half made, and crashes.)
            ::malloc_trim(0);
#endif
        });
        connect(m_webSocketServer, &QWebSocketServer::newConnection, this,
                &ServerWorker::onNewConnection);
        // How late a once-a-second timer fires tells how busy this thread's event loop is.
        m_lagTimer->setTimerType(Qt::PreciseTimer);
        m_lagTimer->setInterval(lagIntervalMs);
        connect(m_lagTimer, &QTimer::timeout, this, [this] {
            const qint64 lateMicros =
                m_sinceLagTick.nsecsElapsed() / 1000 - qint64{lagIntervalMs} * 1000;
            m_metrics.loopLagMicros.store(std::max<qint64>(0, lateMicros),
                                          std::memory_order_relaxed);
            m_sinceLagTick.start();
        });
    }

    const WorkerMetrics& metrics() const
    {
        return m_metrics;
    }

    ThreadTopics* topics() const
    {
        return m_topics;
    }

    // Starts the worker's own timers; on its thread.
    void start()
    {
        m_sinceLagTick.start();
        m_lagTimer->start();
    }

    ~ServerWorker() override
    {
        // Decisions that come from now on find nobody to take them.
        for (const auto& request : std::as_const(m_deciding)) {
            const std::lock_guard<std::mutex> lock(request->mutex);
            request->receiver = nullptr;
        }
        // Connections are children of the worker; delete them while the rest still stands.
        const QSet<Connection*> open = std::exchange(m_connections, {});
        qDeleteAll(open);
        delete m_topics;
    }

    int load() const
    {
        return m_load->load(std::memory_order_relaxed);
    }

protected:
    void customEvent(QEvent* event) override
    {
        if (!CallEvent::runIfCall(event)) {
            QObject::customEvent(event);
        }
    }

public:
    int connectionCount() const
    {
        return static_cast<int>(m_metrics.connectionsOpen.load(std::memory_order_relaxed));
    }

    // Called on the server's thread when a socket is handed to this worker.
    void expectSocket()
    {
        m_load->fetch_add(1, std::memory_order_relaxed);
    }

    void adopt(qintptr descriptor);
    void shutdown(std::function<void()> onFinished);

private:
    // The own layer's handshakes.
    void adoptOwn(int descriptor);
    void onOwnHead(WebSocket* socket, const QByteArray& head);
    void onOwnDecision(WebSocket* socket, HandshakeDecision decision);
    void refuseOwn(WebSocket* socket, const QByteArray& response);
    void upgradeOwn(WebSocket* socket, std::any userData);
    void endOwnHandshake(WebSocket* socket);
    // The response to \a head when the request is refused (a plain HTTP request included),
    // counted; none for a handshake the host accepts.
    std::optional<QByteArray> refusalOf(const QByteArray& head);
    // Asks the application about the handshake of \a socket; \a apply runs its decision and
    // \a onUndecided the timeout.
    void askApplication(QObject* socket, const QHostAddress& peerAddress, quint16 peerPort,
                        const QByteArray& head, std::function<void(HandshakeDecision)> apply,
                        std::function<void()> onUndecided);
    void serve(std::unique_ptr<Wire> wire, std::any userData);
    void onHandshakeBytes(QTcpSocket* tcp);
    void onDecision(QTcpSocket* tcp, HandshakeDecision decision);
    void endDecision(QObject* socket);
    void upgrade(QTcpSocket* tcp);
    void answer(QTcpSocket* tcp, const QByteArray& response);
    void onNewConnection();
    void onConnectionGone(Connection* connection);
    QTcpSocket* takeTransport(const QWebSocket* socket);
    void finishIfDone();

    ServerShared& m_shared;
    // Not a child: it must outlive the connections, which the destructor deletes first.
    ThreadTopics* m_topics;
    HBX::IHBXLogger& m_logger;
    QWebSocketServer* m_webSocketServer;
    WorkerMetrics m_metrics;
    // Children, so that they move to the worker's thread with it.
    QTimer* m_trimTimer = new QTimer(this);
    QTimer* m_lagTimer = new QTimer(this);
    QElapsedTimer m_sinceLagTick;
    QList<QPointer<QTcpSocket>> m_pending;     // sending their handshake request
    QList<QPointer<QTcpSocket>> m_handshaking; // handed to m_webSocketServer to upgrade
    // Waiting for the application's decision.
    QHash<QObject*, std::shared_ptr<HandshakeRequest::Shared>> m_deciding;
    QSet<WebSocket*> m_ownHandshakes;         // the own layer's, before their upgrade
    std::unique_ptr<ReadBuffer> m_readBuffer; // the own layer's, shared by its connections
    QSet<Connection*> m_connections;
    // Sockets of this worker, handshakes included. Shared with the sockets' destruction hooks,
    // which the worker's own children run after the worker's members are gone.
    std::shared_ptr<std::atomic<int>> m_load = std::make_shared<std::atomic<int>>(0);
    std::function<void()> m_onShutdownFinished;
    bool m_shuttingDown = false;
};

void ServerWorker::adopt(qintptr descriptor)
{
    if (m_shared.ownLayer) {
        adoptOwn(static_cast<int>(descriptor));
        return;
    }
    QTcpSocket* tcp = nullptr;
    if (m_shared.tls) {
        auto* ssl = new PausableSslSocket(this);
        if (ssl->setSocketDescriptor(descriptor)) {
            // The request becomes readable once the TLS handshake is over; a failed handshake
            // disconnects the socket.
            ssl->setSslConfiguration(*m_shared.tls);
            ssl->startServerEncryption();
        }
        tcp = ssl;
    } else {
        tcp = new PausableSocket(this);
        tcp->setSocketDescriptor(descriptor);
    }
    // Counted out when the socket goes, after its connection or during its handshake. Qt's
    // handshake cuts the socket's signal connections, so this does not rely on destroyed().
    pauseControlOf(tcp)->setOnDestroyed([load = m_load, &shared = m_shared] {
        load->fetch_sub(1, std::memory_order_relaxed);
        shared.openSockets.fetch_sub(1);
        if (shared.acceptPaused.load()) {
            shared.socketGone();
        }
    });
    if (tcp->state() != QAbstractSocket::ConnectedState || m_shuttingDown) {
        tcp->deleteLater();
        return;
    }
    // The host writes whole messages, and the replies of one turn together: waiting for more
    // (Nagle's algorithm) would only delay them.
    tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_pending.removeAll(nullptr);
    m_pending.append(tcp);
    connect(tcp, &QTcpSocket::readyRead, this, [this, tcp] { onHandshakeBytes(tcp); });
    // A client that leaves during its handshake (TLS or WebSocket) frees its socket.
    connect(tcp, &QAbstractSocket::disconnected, tcp, &QObject::deleteLater);
    // A child of the socket, so that it goes with a socket that goes early.
    auto* timeout = new QTimer(tcp);
    timeout->setObjectName(QLatin1String(handshakeTimerName));
    timeout->setSingleShot(true);
    connect(timeout, &QTimer::timeout, tcp, [this, tcp] {
        m_metrics.countRefusal(Refusal::HandshakeTimeout);
        tcp->abort();
        tcp->deleteLater();
    });
    timeout->start(m_shared.options.handshakeTimeoutMs);
    onHandshakeBytes(tcp);
}

// Qt's handshake code turns a TCP socket into a QWebSocket and decodes at once whatever frames
// are already buffered behind the request: those messages would be emitted before anybody
// could connect to the new socket, and lost. So the host accepts TCP connections itself and
// hands a socket over only once its request is complete and acceptable, with the bytes behind
// the request held back and the socket reading nothing further until its Connection is ready.
void ServerWorker::onHandshakeBytes(QTcpSocket* tcp)
{
    const QByteArray buffered = tcp->peek(tcp->bytesAvailable());
    // The head ends at its first empty line, whether its lines end in CRLF or, wrongly, in a
    // bare LF: such a request is answered (400) rather than waited on until the timeout.
    const qsizetype crlfEnd = buffered.indexOf("\n\r\n");
    const qsizetype lfEnd = buffered.indexOf("\n\n");
    qsizetype requestSize = -1;
    if (crlfEnd >= 0 && (lfEnd < 0 || crlfEnd < lfEnd)) {
        requestSize = crlfEnd + 3;
    } else if (lfEnd >= 0) {
        requestSize = lfEnd + 2;
    }
    const bool tooLarge = (requestSize < 0 ? buffered.size() : requestSize) > maxHandshakeBytes;
    if (requestSize < 0 && !tooLarge) {
        return;
    }
    disconnect(tcp, &QTcpSocket::readyRead, this, nullptr);
    m_pending.removeAll(tcp);
    if (tooLarge) {
        // Over the cap whether or not its end has arrived.
        m_metrics.countRefusal(Refusal::HandshakeTooLarge);
        answer(tcp, httpResponse(431, "The request head is too large"));
        return;
    }
    const QByteArray head = buffered.left(requestSize);
    if (const std::optional<QByteArray> response = refusalOf(head)) {
        answer(tcp, *response);
        return;
    }
    // What came behind the request waits, unread, until the connection is ready to serve it;
    // the socket reads nothing more from the system meanwhile.
    if (buffered.size() > requestSize) {
        PauseControl* control = pauseControlOf(tcp);
        const QByteArray all = tcp->read(buffered.size());
        control->holdEarlyBytes(all.mid(requestSize));
        control->unread(all.left(requestSize));
    }
    tcp->setReadBufferSize(requestSize);
    if (m_shared.options.onHandshake) {
        const QPointer<QTcpSocket> socket(tcp);
        askApplication(
            tcp, tcp->peerAddress(), tcp->peerPort(), head,
            [this, socket](HandshakeDecision decision) {
                if (socket) {
                    onDecision(socket, std::move(decision));
                }
            },
            [this, tcp] {
                answer(tcp, httpResponse(503, "The handshake was not decided in time"));
            });
        return;
    }
    upgrade(tcp);
}

std::optional<QByteArray> ServerWorker::refusalOf(const QByteArray& head)
{
    const PlainRequest request = readRequestLine(head);
    if (request.isHttp && !request.asksToUpgrade) {
        return m_shared.answerPlain(request, ServerShared::Listener::Main);
    }
    if (m_shared.draining) {
        m_metrics.countRefusal(Refusal::Draining);
        return httpResponse(503, "The server is draining; connect again");
    }
    HandshakeVerdict verdict =
        checkHandshake(head, m_shared.options.allowedOrigins, m_shared.isSecure());
    Refusal why = verdict.status == 403   ? Refusal::Origin
                  : verdict.status == 426 ? Refusal::Version
                                          : Refusal::BadRequest;
    if (verdict.status == 0) {
        verdict = checkHost(head, m_shared.hostNames);
        why = verdict.status == 403 ? Refusal::Host : Refusal::BadRequest;
    }
    if (verdict.status != 0) {
        m_metrics.countRefusal(why);
        return httpResponse(verdict.status, verdict.reason);
    }
    return std::nullopt;
}

// The application decides, within the handshake timeout, which keeps running meanwhile.
void ServerWorker::askApplication(QObject* socket, const QHostAddress& peerAddress,
                                  quint16 peerPort, const QByteArray& head,
                                  std::function<void(HandshakeDecision)> apply,
                                  std::function<void()> onUndecided)
{
    auto request = std::make_shared<HandshakeRequest::Shared>();
    request->peerAddress = peerAddress;
    request->peerPort = peerPort;
    request->head = head;
    request->secure = m_shared.isSecure();
    request->receiver = this;
    request->onDecision = std::move(apply);
    m_deciding.insert(socket, request);
    // A client that goes, or a timeout, ends the wait; a decision after that is refused.
    connect(socket, &QObject::destroyed, this, [this, socket] { endDecision(socket); });
    auto* timeout =
        socket->findChild<QTimer*>(QLatin1String(handshakeTimerName), Qt::FindDirectChildrenOnly);
    if (timeout) {
        disconnect(timeout, &QTimer::timeout, socket, nullptr);
        connect(timeout, &QTimer::timeout, socket,
                [this, socket, undecided = std::move(onUndecided)] {
                    endDecision(socket);
                    m_metrics.countRefusal(Refusal::Undecided);
                    undecided();
                });
    }
    try {
        m_shared.options.onHandshake(HandshakeRequest(request));
    } catch (const std::exception& e) {
        KEMWEBSOCKET_LOG_WARNING(m_logger, "The handshake hook threw:", e.what());
        HandshakeRequest(request).refuse(500, "Internal error");
    } catch (...) {
        KEMWEBSOCKET_LOG_WARNING(m_logger, "The handshake hook threw");
        HandshakeRequest(request).refuse(500, "Internal error");
    }
}

void ServerWorker::endDecision(QObject* socket)
{
    const std::shared_ptr<HandshakeRequest::Shared> request = m_deciding.take(socket);
    if (request) {
        const std::lock_guard<std::mutex> lock(request->mutex);
        request->receiver = nullptr;
    }
}

void ServerWorker::onDecision(QTcpSocket* tcp, HandshakeDecision decision)
{
    m_deciding.remove(tcp);
    disconnect(tcp, &QObject::destroyed, this, nullptr);
    if (m_shuttingDown) {
        tcp->abort();
        tcp->deleteLater();
        return;
    }
    if (!decision.accepted) {
        m_metrics.countRefusal(Refusal::Application);
        m_metrics.countApplicationRefusal(decision.status);
        // What the client sent behind its request is dropped with the socket, unread.
        pauseControlOf(tcp)->holdEarlyBytes(QByteArray());
        answer(tcp, httpResponse(decision.status, decision.body, "text/plain; charset=utf-8", true,
                                 decision.headerLines));
        return;
    }
    pauseControlOf(tcp)->setAcceptedData(std::move(decision.userData));
    upgrade(tcp);
}

// Hands the socket to Qt's handshake, which answers 101; the WebSocket it makes becomes a
// Connection in onNewConnection().
void ServerWorker::upgrade(QTcpSocket* tcp)
{
    // From here on the socket belongs to Qt's handshake, then to its WebSocket.
    disconnect(tcp, &QAbstractSocket::disconnected, tcp, &QObject::deleteLater);
    // From here on Qt's own handshake timeout applies.
    delete tcp->findChild<QTimer*>(QLatin1String(handshakeTimerName), Qt::FindDirectChildrenOnly);
    m_handshaking.removeAll(nullptr);
    m_handshaking.append(tcp);
    m_webSocketServer->handleConnection(tcp);
}

// Answers a plain HTTP request, or one that is no acceptable handshake, and closes; a client
// that does not take the answer is cut off.
void ServerWorker::answer(QTcpSocket* tcp, const QByteArray& response)
{
    delete tcp->findChild<QTimer*>(QLatin1String(handshakeTimerName), Qt::FindDirectChildrenOnly);
    tcp->write(response);
    QTimer::singleShot(refusedCloseMs, tcp, [tcp] {
        tcp->abort();
        tcp->deleteLater();
    });
    tcp->disconnectFromHost();
}

QTcpSocket* ServerWorker::takeTransport(const QWebSocket* socket)
{
    m_handshaking.removeAll(nullptr);
    for (qsizetype i = 0; i < m_handshaking.size(); ++i) {
        QTcpSocket* tcp = m_handshaking.at(i);
        if (tcp->peerPort() == socket->peerPort() && tcp->peerAddress() == socket->peerAddress() &&
            tcp->localPort() == socket->localPort() &&
            tcp->localAddress() == socket->localAddress()) {
            m_handshaking.removeAt(i);
            return tcp;
        }
    }
    return nullptr;
}

void ServerWorker::onNewConnection()
{
    while (QWebSocket* socket = m_webSocketServer->nextPendingConnection()) {
        if (m_shuttingDown) {
            socket->close(QWebSocketProtocol::CloseCodeGoingAway,
                          QStringLiteral("Server shutting down"));
            socket->deleteLater();
            continue;
        }
        QTcpSocket* transport = takeTransport(socket);
        if (!transport) {
            // Every WebSocket comes from a socket this worker handed over; one that does not
            // cannot be paused or written to the host's way.
            KEMWEBSOCKET_LOG_WARNING(m_logger, "A WebSocket without its TCP socket; closing it");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        std::any userData = pauseControlOf(transport)->takeAcceptedData();
        serve(std::make_unique<QtWire>(socket, transport, m_shared.options.maxMessageBytes),
              std::move(userData));
    }
}

// A WebSocket becomes a Connection, served from here on.
void ServerWorker::serve(std::unique_ptr<Wire> wire, std::any userData)
{
    const QHostAddress peer = wire->peerAddress();
    auto* connection =
        new Connection(std::move(wire), m_shared.options, m_logger, m_metrics, *m_topics, this);
    connection->userData() = std::move(userData);
    connection->shareLogBudgets(m_shared.logBudget, m_shared.peerLogBudget(peer));
    m_connections.insert(connection);
    WorkerMetrics::add(m_metrics.accepted);
    WorkerMetrics::add(m_metrics.connectionsOpen);
    connect(connection, &Connection::disconnected, this,
            [this, connection] { onConnectionGone(connection); });
    connection->start(m_shared.makeFactory);
}

void ServerWorker::adoptOwn(int descriptor)
{
    if (!m_readBuffer) {
        // Messages in fragments grow to the size limit; glibc would serve such buffers from its
        // heaps once the first were freed (it raises its mmap threshold then) and keep what they
        // leave, so large buffers are always mapped of their own and handed back when freed.
        static const bool mapsLargeBuffers = ::mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1;
        Q_UNUSED(mapsLargeBuffers);
        m_readBuffer = std::make_unique<ReadBuffer>(readBufferBytes);
    }
    auto* socket = new WebSocket(descriptor, m_shared.tlsContext.get(), *m_readBuffer,
                                 m_shared.options.maxMessageBytes, maxHandshakeBytes, this);
    // Counted out when the socket goes, after its connection or during its handshake.
    connect(socket, &QObject::destroyed, [load = m_load, &shared = m_shared] {
        load->fetch_sub(1, std::memory_order_relaxed);
        shared.openSockets.fetch_sub(1);
        if (shared.acceptPaused.load()) {
            shared.socketGone();
        }
    });
    if (m_shuttingDown) {
        socket->drop();
        socket->deleteLater();
        return;
    }
    m_ownHandshakes.insert(socket);
    WebSocket::HandshakeEvents events;
    events.onHead = [this, socket](const QByteArray& head) { onOwnHead(socket, head); };
    events.onHeadTooLarge = [this, socket] {
        m_metrics.countRefusal(Refusal::HandshakeTooLarge);
        refuseOwn(socket, httpResponse(431, "The request head is too large"));
    };
    events.onGone = [this, socket] {
        endOwnHandshake(socket);
        socket->deleteLater();
    };
    socket->setHandshakeEvents(std::move(events));
    // A child of the socket, so that it goes with a socket that goes early.
    auto* timeout = new QTimer(socket);
    timeout->setObjectName(QLatin1String(handshakeTimerName));
    timeout->setSingleShot(true);
    connect(timeout, &QTimer::timeout, socket, [this, socket] {
        m_metrics.countRefusal(Refusal::HandshakeTimeout);
        endOwnHandshake(socket);
        socket->drop();
        socket->deleteLater();
    });
    timeout->start(m_shared.options.handshakeTimeoutMs);
}

void ServerWorker::endOwnHandshake(WebSocket* socket)
{
    m_ownHandshakes.remove(socket);
    delete socket->findChild<QTimer*>(QLatin1String(handshakeTimerName),
                                      Qt::FindDirectChildrenOnly);
}

void ServerWorker::onOwnHead(WebSocket* socket, const QByteArray& head)
{
    if (const std::optional<QByteArray> response = refusalOf(head)) {
        refuseOwn(socket, *response);
        return;
    }
    if (!m_shared.options.onHandshake) {
        upgradeOwn(socket, {});
        return;
    }
    const QPointer<WebSocket> guarded(socket);
    askApplication(
        socket, socket->peerAddress(), socket->peerPort(), head,
        [this, guarded](HandshakeDecision decision) {
            if (guarded) {
                onOwnDecision(guarded, std::move(decision));
            }
        },
        [this, socket] {
            refuseOwn(socket, httpResponse(503, "The handshake was not decided in time"));
        });
}

void ServerWorker::onOwnDecision(WebSocket* socket, HandshakeDecision decision)
{
    m_deciding.remove(socket);
    disconnect(socket, &QObject::destroyed, this, nullptr);
    if (m_shuttingDown) {
        endOwnHandshake(socket);
        socket->drop();
        socket->deleteLater();
        return;
    }
    if (!decision.accepted) {
        m_metrics.countRefusal(Refusal::Application);
        m_metrics.countApplicationRefusal(decision.status);
        refuseOwn(socket, httpResponse(decision.status, decision.body, "text/plain; charset=utf-8",
                                       true, decision.headerLines));
        return;
    }
    upgradeOwn(socket, std::move(decision.userData));
}

// Answers and closes; what the client sent behind its request is dropped unread, and a client
// that does not take the answer is cut off.
void ServerWorker::refuseOwn(WebSocket* socket, const QByteArray& response)
{
    delete socket->findChild<QTimer*>(QLatin1String(handshakeTimerName),
                                      Qt::FindDirectChildrenOnly);
    socket->refuse(response, refusedCloseMs);
}

void ServerWorker::upgradeOwn(WebSocket* socket, std::any userData)
{
    endOwnHandshake(socket);
    socket->upgrade();
    if (!socket->isConnected()) {
        socket->deleteLater(); // gone while the answer went out
        return;
    }
    socket->setParent(nullptr); // its Connection owns it from here on
    serve(std::unique_ptr<Wire>(socket), std::move(userData));
}

void ServerWorker::onConnectionGone(Connection* connection)
{
    if (m_connections.remove(connection)) {
        m_metrics.connectionsOpen.fetch_sub(1, std::memory_order_relaxed);
        m_metrics.countClose(connection->closeCode());
        connection->deleteLater();
        // The heap keeps what closed connections freed; hand it back to the system once the
        // closing settles, so that a burst of clients does not leave the process large.
        m_trimTimer->start();
    }
    finishIfDone();
}

void ServerWorker::shutdown(std::function<void()> onFinished)
{
    m_shuttingDown = true;
    m_onShutdownFinished = std::move(onFinished);
    // Still sending their handshake request: nothing to close politely.
    const QList<QPointer<QTcpSocket>> pending = std::exchange(m_pending, {});
    for (QTcpSocket* tcp : pending) {
        if (tcp) {
            tcp->abort();
            tcp->deleteLater();
        }
    }
    const QSet<WebSocket*> handshakes = std::exchange(m_ownHandshakes, {});
    for (WebSocket* socket : handshakes) {
        endDecision(socket);
        socket->drop();
        socket->deleteLater();
    }
    for (QObject* socket : m_deciding.keys()) {
        endDecision(socket);
        if (auto* tcp = qobject_cast<QTcpSocket*>(socket)) {
            tcp->abort();
            tcp->deleteLater();
        }
    }
    const QSet<Connection*> open = m_connections;
    for (Connection* connection : open) {
        connection->close(QWebSocketProtocol::CloseCodeGoingAway,
                          QStringLiteral("Server shutting down"));
    }
    finishIfDone();
}

void ServerWorker::finishIfDone()
{
    if (m_shuttingDown && m_onShutdownFinished && m_connections.isEmpty()) {
        std::exchange(m_onShutdownFinished, {})();
    }
}

struct KEMWEBSOCKETSERVER_NO_EXPORT Server::Private
{
    Private(Server* server, ServerOptions serverOptions, FactoryMaker maker)
        : q(server)
        , shared(std::move(serverOptions), std::move(maker))
        , logger(getLogger("Server"))
        , acceptor(new QTcpServer(server))
    {}

    void handOff(qintptr descriptor);
    void pauseAccepting();
    void acceptPending();
    void stopAccepting();
    void checkCap();
    void startWorkers();
    void setTopicThreads();
    void stopWorkers();
    void workerFinished();

    void closeAll();
    void answerMetricsRequest(QTcpSocket* socket);

    Server* const q;
    ServerShared shared;
    HBX::IHBXLogger& logger;
    QTcpServer* acceptor; // listens; the host accepts from its descriptor itself
    // Readable while connections wait to be accepted; disabled while accepting is paused.
    QSocketNotifier* acceptNotifier = nullptr;
    QElapsedTimer sinceAcceptErrorLog;
    int acceptErrorsUnlogged = 0;
    QTcpServer* metricsListener = nullptr;
    QTimer acceptBackoff;
    std::vector<QThread*> threads;
    std::vector<ServerWorker*> workers;
    int workersFinished = 0;
    bool shuttingDown = false;
    bool finished = false;
};

Server::Server(ServerOptions options, FactoryMaker makeFactory, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this, std::move(options), std::move(makeFactory)))
{
    d->acceptBackoff.setSingleShot(true);
    d->acceptBackoff.setInterval(acceptBackoffMs);
    connect(&d->acceptBackoff, &QTimer::timeout, this, [this] { d->checkCap(); });
    d->shared.socketGone = [this] { postTo(this, [this] { d->checkCap(); }); };
}

void Server::customEvent(QEvent* event)
{
    if (!CallEvent::runIfCall(event)) {
        QObject::customEvent(event);
    }
}

Server::~Server()
{
    d->stopAccepting();
    d->stopWorkers();
}

void Server::Private::startWorkers()
{
    int count = shared.options.threads > 0 ? shared.options.threads : QThread::idealThreadCount();
    count = std::max(1, count);
    for (int i = 0; i < count; ++i) {
        auto* thread = new QThread;
        thread->setObjectName(QStringLiteral("KemWebSocketServer %1").arg(i));
        if (shared.options.eventDispatcher == ServerOptions::EventDispatcher::Epoll) {
            thread->setEventDispatcher(new EpollEventDispatcher);
        }
        auto* worker = new ServerWorker(shared, i);
        shared.metrics.push_back(&worker->metrics());
        worker->moveToThread(thread);
        worker->topics()->moveToThread(thread);
        QObject::connect(thread, &QThread::started, worker, [worker] { worker->start(); });
        QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        thread->start();
        threads.push_back(thread);
        workers.push_back(worker);
    }
}

void Server::Private::setTopicThreads()
{
    std::vector<ThreadTopics*> halves;
    for (ServerWorker* worker : workers) {
        halves.push_back(worker->topics());
    }
    shared.setTopicThreads(std::move(halves));
}

void Server::Private::stopWorkers()
{
    // No publish reaches a thread's half once its thread begins to go.
    shared.setTopicThreads({});
    for (std::size_t i = 0; i < workers.size(); ++i) {
        // The worker and its connections are deleted on their own thread, which then ends.
        ServerWorker* worker = workers[i];
        runOn(worker, [worker] { delete worker; });
        threads[i]->quit();
        threads[i]->wait();
        delete threads[i];
    }
    workers.clear();
    threads.clear();
}

bool Server::listen(QString* error)
{
    QString reason;
    if (!d->shared.options.tlsCertificateFile.isEmpty() ||
        !d->shared.options.tlsKeyFile.isEmpty()) {
        QSslConfiguration tls;
        if (d->shared.options.tlsCertificateFile.isEmpty() ||
            d->shared.options.tlsKeyFile.isEmpty()) {
            reason = QStringLiteral("TLS needs both a certificate and a key");
        } else if (d->shared.ownLayer) {
            d->shared.tlsContext = TlsContext::load(d->shared.options.tlsCertificateFile,
                                                    d->shared.options.tlsKeyFile, &reason);
        } else if (loadTls(d->shared.options, &tls, &reason)) {
            d->shared.tls = tls;
        }
    }
    if (reason.isEmpty() && d->shared.options.metricsPort >= 0 && !d->metricsListener) {
        d->metricsListener = new QTcpServer(this);
        connect(d->metricsListener, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = d->metricsListener->nextPendingConnection()) {
                d->answerMetricsRequest(socket);
            }
        });
        if (!d->metricsListener->listen(d->shared.options.metricsHost,
                                        static_cast<quint16>(d->shared.options.metricsPort))) {
            reason = QStringLiteral("metrics listener: ") + d->metricsListener->errorString();
            delete std::exchange(d->metricsListener, nullptr);
        }
    }
    const int backlog = d->shared.options.listenBacklog > 0 ? d->shared.options.listenBacklog
                                                            : systemListenBacklog();
    d->acceptor->setListenBacklogSize(backlog);
    if (reason.isEmpty() && d->acceptor->listen(d->shared.options.host, d->shared.options.port)) {
        // Qt 6.4 reports no error when accepting fails for want of descriptors (EMFILE), and
        // would spin on a listener that stays readable: the host accepts itself.
        d->acceptor->pauseAccepting();
        delete d->acceptNotifier;
        d->acceptNotifier =
            new QSocketNotifier(d->acceptor->socketDescriptor(), QSocketNotifier::Read, this);
        connect(d->acceptNotifier, &QSocketNotifier::activated, this,
                [this] { d->acceptPending(); });
        d->acceptNotifier->setEnabled(!d->shared.acceptPaused);
        if (d->workers.empty()) {
            d->startWorkers();
            d->setTopicThreads();
        }
        return true;
    }
    if (error) {
        *error = reason.isEmpty() ? d->acceptor->errorString() : reason;
    }
    return false;
}

QUrl Server::url() const
{
    QUrl url;
    url.setScheme(d->shared.isSecure() ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(d->acceptor->serverAddress().toString());
    url.setPort(d->acceptor->serverPort());
    return url;
}

QUrl Server::metricsUrl() const
{
    if (!d->metricsListener) {
        return QUrl();
    }
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(d->metricsListener->serverAddress().toString());
    url.setPort(d->metricsListener->serverPort());
    url.setPath(QStringLiteral("/metrics"));
    return url;
}

// One plain request on the metrics listener: read its head, answer, close.
void Server::Private::answerMetricsRequest(QTcpSocket* socket)
{
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(shared.options.handshakeTimeoutMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    const auto onBytes = [this, socket] {
        const QByteArray buffered = socket->peek(socket->bytesAvailable());
        if (buffered.indexOf("\r\n\r\n") < 0) {
            if (buffered.size() > maxHandshakeBytes) {
                socket->abort();
            }
            return;
        }
        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        const PlainRequest request = readRequestLine(buffered);
        socket->write(request.isHttp ? shared.answerPlain(request, ServerShared::Listener::Metrics)
                                     : httpResponse(400, "Not an HTTP request"));
        socket->disconnectFromHost();
    };
    QObject::connect(socket, &QTcpSocket::readyRead, socket, onBytes);
    onBytes();
}

void Server::drain()
{
    d->shared.draining = true;
}

bool Server::isDraining() const
{
    return d->shared.draining;
}

const ServerOptions& Server::options() const
{
    return d->shared.options;
}

int Server::connectionCount() const
{
    int count = 0;
    for (const ServerWorker* worker : d->workers) {
        count += worker->connectionCount();
    }
    return count;
}

int Server::maxConnections() const
{
    return d->shared.maxConnections;
}

int Server::threadCount() const
{
    return static_cast<int>(d->workers.size());
}

Topics& Server::topics() const
{
    return d->shared.topics;
}

// Each accepted socket goes to the worker with the fewest; at the cap the listener pauses, and
// new clients wait in the kernel's backlog until a connection leaves.
void Server::Private::handOff(qintptr descriptor)
{
    ServerWorker* worker =
        *std::min_element(workers.begin(), workers.end(),
                          [](const auto* a, const auto* b) { return a->load() < b->load(); });
    worker->expectSocket();
    if (shared.openSockets.fetch_add(1) + 1 >= shared.maxConnections) {
        pauseAccepting();
    }
    postTo(worker, [worker, descriptor] { worker->adopt(descriptor); });
}

void Server::Private::pauseAccepting()
{
    if (!shared.acceptPaused.exchange(true) && acceptNotifier) {
        acceptNotifier->setEnabled(false);
    }
}

// Accepts what waits, until the kernel has no more, the cap pauses accepting, or descriptors
// run out; then the listener rests for the back-off instead of spinning, and says so in the log
// (once in ten seconds at most, with how many failures it left out).
void Server::Private::acceptPending()
{
    const int listener = static_cast<int>(acceptor->socketDescriptor());
    while (!shared.acceptPaused && !shuttingDown) {
        const int descriptor = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor >= 0) {
            handOff(descriptor);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return;
        }
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) {
            continue; // that client is gone; the others still wait
        }
        if (!sinceAcceptErrorLog.isValid() || sinceAcceptErrorLog.elapsed() >= 10000) {
            KEMWEBSOCKET_LOG_WARNING(logger, "Accepting a connection failed:", std::strerror(error),
                                     "; resting", acceptBackoff.interval(),
                                     "ms; failures left out of the log:", acceptErrorsUnlogged);
            sinceAcceptErrorLog.start();
            acceptErrorsUnlogged = 0;
        } else {
            ++acceptErrorsUnlogged;
        }
        pauseAccepting();
        acceptBackoff.start();
        return;
    }
}

void Server::Private::stopAccepting()
{
    delete std::exchange(acceptNotifier, nullptr);
    acceptor->close();
}

// A socket has gone, or the accept back-off is over: accept again while below the cap.
void Server::Private::checkCap()
{
    if (shared.acceptPaused && !shuttingDown && !acceptBackoff.isActive() &&
        shared.openSockets < shared.maxConnections) {
        shared.acceptPaused = false;
        if (acceptNotifier) {
            acceptNotifier->setEnabled(true);
            // What waited meanwhile raises no new notification of its own.
            acceptPending();
        }
    }
}

void Server::Private::workerFinished()
{
    if (++workersFinished == static_cast<int>(workers.size()) && !finished) {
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
    if (d->shared.options.drainMs > 0 && !d->workers.empty()) {
        drain();
        QTimer::singleShot(d->shared.options.drainMs, this, [this] { d->closeAll(); });
        return;
    }
    d->closeAll();
}

void Server::Private::closeAll()
{
    Server* const self = q;
    stopAccepting();
    if (metricsListener) {
        metricsListener->close();
    }
    const auto finish = [this] {
        if (!finished) {
            finished = true;
            Q_EMIT q->shutdownFinished();
        }
    };
    if (workers.empty()) {
        QTimer::singleShot(0, self, finish);
        return;
    }
    for (ServerWorker* worker : workers) {
        postTo(worker, [this, self, worker] {
            worker->shutdown([this, self] { postTo(self, [this] { workerFinished(); }); });
        });
    }
    QTimer::singleShot(shared.options.shutdownGraceMs, self, finish);
}

} // namespace KemWebSocket
