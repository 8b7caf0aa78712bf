#include "server_worker_p.h"

#include "cross_thread_p.h"
#include "http_p.h"
#include "server_shared_p.h"
#include "topic_registry_p.h"
#include "websocket_p.h"

#include <KemWebSocketServer/connection.h>

#include <KemWebSocket/logger.h>

#include <QPointer>

#include <algorithm>
#include <csignal>
#include <malloc.h>
#include <pthread.h>
#include <utility>

namespace KemWebSocket {

namespace {

constexpr int trimDelayMs = 1000;
constexpr int lagIntervalMs = 1000;
constexpr int refusedCloseMs = 2000;
constexpr qsizetype maxHandshakeBytes = qsizetype{16} << 10;
// What one read of a serving thread takes at most, into the buffer its connections share: a
// connection flooding the server gets this much of a turn.
constexpr qsizetype readBufferBytes = qsizetype{256} << 10;
const char* const handshakeTimerName = "kemHandshakeTimer";

QTimer* handshakeTimerOf(QObject* socket)
{
    return socket->findChild<QTimer*>(QLatin1String(handshakeTimerName),
                                      Qt::FindDirectChildrenOnly);
}

// Ends the handshake's timeout; later, since this may run in the timer's own signal.
void stopHandshakeTimer(QObject* socket)
{
    if (QTimer* timer = handshakeTimerOf(socket)) {
        timer->stop();
        timer->setObjectName(QString());
        timer->deleteLater();
    }
}

} // namespace

ServerWorker::ServerWorker(ServerShared& shared, int index)
    : m_shared(shared)
    , m_topics(new ThreadTopics(shared.topics, index))
    , m_logger(getLogger("Server"))
{
    m_trimTimer->setSingleShot(true);
    m_trimTimer->setInterval(trimDelayMs);
    connect(m_trimTimer, &QTimer::timeout, this, [] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // (A sanitizer's allocator replaces glibc's, whose trim then walks arenas that the
        // sanitizer left half made, and crashes.)
        ::malloc_trim(0);
#endif
    });
    // How late a once-a-second timer fires tells how busy this thread's event loop is.
    m_lagTimer->setTimerType(Qt::PreciseTimer);
    m_lagTimer->setInterval(lagIntervalMs);
    connect(m_lagTimer, &QTimer::timeout, this, [this] {
        const qint64 lateMicros =
            m_sinceLagTick.nsecsElapsed() / 1000 - qint64{lagIntervalMs} * 1000;
        m_metrics.loopLagMicros.store(std::max<qint64>(0, lateMicros), std::memory_order_relaxed);
        m_sinceLagTick.start();
    });
}

ServerWorker::~ServerWorker()
{
    // Decisions that come from now on find nobody to take them.
    for (const auto& request : std::as_const(m_deciding)) {
        const std::lock_guard<std::mutex> lock(request->mutex);
        request->receiver = nullptr;
    }
    // Connections are children of the worker; delete them while the rest still stands.
    const QSet<Connection*> open = std::exchange(m_connections, {});
    qDeleteAll(open);
    const QSet<WebSocket*> handshakes = std::exchange(m_handshakes, {});
    qDeleteAll(handshakes);
    delete m_topics;
}

int ServerWorker::connectionCount() const
{
    return static_cast<int>(m_metrics.connectionsOpen.load(std::memory_order_relaxed));
}

void ServerWorker::start()
{
    // A write to a peer that has gone raises SIGPIPE, which would end the process. The host's
    // own writes say MSG_NOSIGNAL, but OpenSSL writes with plain write(): on the serving threads
    // the signal is blocked, so such a write fails with EPIPE instead. (A blocked SIGPIPE stays
    // pending for the thread, once, and does nothing.)
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    m_sinceLagTick.start();
    m_lagTimer->start();
}

void ServerWorker::customEvent(QEvent* event)
{
    if (!CallEvent::runIfCall(event)) {
        QObject::customEvent(event);
    }
}

void ServerWorker::adopt(int descriptor, AdmissionToken token)
{
    if (!m_readBuffer) {
        // Messages in fragments grow to the size limit; glibc would serve such buffers from its
        // heaps once the first were freed (it raises its mmap threshold then) and keep what they
        // leave, so large buffers are always mapped of their own and handed back when freed.
        static const bool mapsLargeBuffers = ::mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1;
        Q_UNUSED(mapsLargeBuffers);
        m_readBuffer = std::make_unique<ReadBuffer>(readBufferBytes);
    }
    const ServerOptions& options = m_shared.options;
    if (options.permessageDeflate && !m_deflate) {
        m_deflate = std::make_unique<DeflateThread>(
            options.deflateContext == ServerOptions::DeflateContext::PerConnection,
            options.deflateMinBytes, std::clamp(options.deflateLevel, 1, 9));
    }
    auto* socket = new WebSocket(descriptor, m_shared.tls.get(), *m_readBuffer,
                                 options.maxMessageBytes, maxHandshakeBytes, m_deflate.get(), this);
    socket->holdWhileAlive(std::make_shared<AdmissionToken>(std::move(token)));
    if (m_shuttingDown) {
        socket->drop();
        socket->deleteLater();
        return;
    }
    m_handshakes.insert(socket);
    WebSocket::HandshakeEvents events;
    events.onHead = [this, socket](const QByteArray& head) { onHead(socket, head); };
    events.onHeadTooLarge = [this, socket] {
        m_metrics.countRefusal(Refusal::HandshakeTooLarge);
        refuse(socket, httpResponse(431, "The request head is too large"));
    };
    events.onGone = [this, socket] {
        endHandshake(socket);
        socket->deleteLater();
    };
    socket->setHandshakeEvents(std::move(events));
    // A child of the socket, so that it goes with a socket that goes early.
    auto* timeout = new QTimer(socket);
    timeout->setObjectName(QLatin1String(handshakeTimerName));
    timeout->setSingleShot(true);
    connect(timeout, &QTimer::timeout, socket, [this, socket] {
        m_metrics.countRefusal(Refusal::HandshakeTimeout);
        endHandshake(socket);
        socket->drop();
        socket->deleteLater();
    });
    timeout->start(m_shared.options.handshakeTimeoutMs);
}

void ServerWorker::endHandshake(WebSocket* socket)
{
    m_handshakes.remove(socket);
    stopHandshakeTimer(socket);
}

void ServerWorker::onHead(WebSocket* socket, const QByteArray& head)
{
    if (const std::optional<QByteArray> response = refusalOf(head)) {
        refuse(socket, *response);
        return;
    }
    if (m_shared.options.onHandshake) {
        askApplication(socket, head);
        return;
    }
    upgrade(socket, {});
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
void ServerWorker::askApplication(WebSocket* socket, const QByteArray& head)
{
    auto request = std::make_shared<HandshakeRequest::Shared>();
    request->peerAddress = socket->peerAddress();
    request->peerPort = socket->peerPort();
    request->head = head;
    request->secure = m_shared.isSecure();
    request->receiver = this;
    const QPointer<WebSocket> guarded(socket);
    request->onDecision = [this, guarded](HandshakeDecision decision) {
        if (guarded) {
            onDecision(guarded, std::move(decision));
        }
    };
    m_deciding.insert(socket, request);
    // A client that goes, or a timeout, ends the wait; a decision after that is refused.
    connect(socket, &QObject::destroyed, this, [this, socket] { endDecision(socket); });
    if (QTimer* timeout = handshakeTimerOf(socket)) {
        disconnect(timeout, &QTimer::timeout, socket, nullptr);
        connect(timeout, &QTimer::timeout, socket, [this, socket] {
            endDecision(socket);
            m_metrics.countRefusal(Refusal::Undecided);
            refuse(socket, httpResponse(503, "The handshake was not decided in time"));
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

void ServerWorker::onDecision(WebSocket* socket, HandshakeDecision decision)
{
    m_deciding.remove(socket);
    disconnect(socket, &QObject::destroyed, this, nullptr);
    if (m_shuttingDown) {
        endHandshake(socket);
        socket->drop();
        socket->deleteLater();
        return;
    }
    if (!decision.accepted) {
        m_metrics.countRefusal(Refusal::Application);
        m_metrics.countApplicationRefusal(decision.status);
        refuse(socket, httpResponse(decision.status, decision.body, "text/plain; charset=utf-8",
                                    true, decision.headerLines));
        return;
    }
    upgrade(socket, std::move(decision.userData));
}

// Answers and closes; what the client sent behind its request is dropped unread, and a client
// that does not take the answer is cut off.
void ServerWorker::refuse(WebSocket* socket, const QByteArray& response)
{
    stopHandshakeTimer(socket);
    socket->refuse(response, refusedCloseMs);
}

// The socket answers 101 and becomes a Connection, served from here on.
void ServerWorker::upgrade(WebSocket* socket, std::any userData)
{
    endHandshake(socket);
    socket->upgrade();
    if (!socket->isConnected()) {
        socket->deleteLater(); // gone while the answer went out
        return;
    }
    socket->setParent(nullptr); // its Connection owns it from here on
    const QHostAddress peer = socket->peerAddress();
    auto* connection = new Connection(std::unique_ptr<Wire>(socket), m_shared.options, m_logger,
                                      m_metrics, *m_topics, this);
    connection->userData() = std::move(userData);
    connection->shareLogBudgets(m_shared.logBudget, m_shared.peerLogBudget(peer));
    m_connections.insert(connection);
    WorkerMetrics::add(m_metrics.accepted);
    WorkerMetrics::add(m_metrics.connectionsOpen);
    connection->setOnGone([this, connection] { onConnectionGone(connection); });
    connection->start(m_shared.makeFactory);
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
    // Still in their handshake: nothing to close politely.
    const QSet<WebSocket*> handshakes = std::exchange(m_handshakes, {});
    for (WebSocket* socket : handshakes) {
        endDecision(socket);
        stopHandshakeTimer(socket);
        socket->drop();
        socket->deleteLater();
    }
    const QSet<Connection*> open = m_connections;
    for (Connection* connection : open) {
        connection->close(1001, QStringLiteral("Server shutting down"));
    }
    finishIfDone();
}

void ServerWorker::finishIfDone()
{
    if (m_shuttingDown && m_onShutdownFinished && m_connections.isEmpty()) {
        std::exchange(m_onShutdownFinished, {})();
    }
}

} // namespace KemWebSocket
