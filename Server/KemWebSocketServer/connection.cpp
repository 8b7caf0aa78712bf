#include <KemWebSocketServer/connection.h>

#include "cross_thread_p.h"
#include "metrics_p.h"
#include "reply_text_p.h"
#include "topic_registry_p.h"
#include "websocket_deflate_p.h"
#include "wire_p.h"

#include <KemWebSocketServer/message_registry.h>
#include <KemWebSocketServer/rate_limited_logger.h>
#include <KemWebSocketServer/server_options.h>

#include <KemWebSocket/logger.h>

#include <QBasicTimer>
#include <QThread>
#include <QTimerEvent>

#include <QElapsedTimer>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

namespace KemWebSocket {

namespace {
constexpr int closeGraceMs = 2000;
// A client closed for reading too slowly has this long, in all, to take what is already in its
// socket and the close frame behind it; then the connection is cut.
constexpr int tooSlowGraceMs = 1000;
// However much a closing peer takes, its connection is cut this long after the close began.
constexpr qint64 closeTotalMs = 10000;
// The close codes of RFC 6455 that the host uses.
constexpr int closeGoingAway = 1001;
constexpr int closePolicyViolated = 1008;
} // namespace

// What a handle shares with its connection: the connection while it takes replies, cleared
// under the mutex when it starts closing and when it is destroyed.
struct KEMWEBSOCKETSERVER_NO_EXPORT ConnectionHandle::Shared
{
    std::mutex mutex;
    Connection* connection = nullptr;
    std::atomic<qint64> unsentBytes{0}; // written by the connection's thread
};

ConnectionHandle::ConnectionHandle(std::shared_ptr<Shared> shared)
    : m_shared(std::move(shared))
{}

bool ConnectionHandle::send(std::unique_ptr<ReplyMessage> reply) const
{
    if (!m_shared || !reply) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    Connection* connection = m_shared->connection;
    if (!connection) {
        return false;
    }
    // The connection cannot be destroyed while the mutex is held. Once posted, the call runs on
    // the connection's thread while the connection lives; a connection destroyed first discards
    // the call, and the reply with it.
    postTo(connection, [connection, message = std::move(reply)]() mutable {
        connection->deliver(std::move(message));
    });
    return true;
}

bool ConnectionHandle::isOpen() const
{
    if (!m_shared) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->connection != nullptr;
}

bool ConnectionHandle::close(int code, const QString& reason) const
{
    if (!m_shared) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    Connection* connection = m_shared->connection;
    if (!connection) {
        return false;
    }
    postTo(connection, [connection, code, reason] { connection->close(code, reason); });
    return true;
}

qint64 ConnectionHandle::unsentBytes() const
{
    return m_shared ? m_shared->unsentBytes.load(std::memory_order_relaxed) : 0;
}

struct KEMWEBSOCKETSERVER_NO_EXPORT Connection::Private : WireEvents
{
    Private(Connection* connection, std::unique_ptr<Wire> webSocket, const ServerOptions& options,
            HBX::IHBXLogger& log, WorkerMetrics& workerMetrics, ThreadTopics& threadTopics)
        : q(connection)
        , wire(std::move(webSocket))
        , topics(threadTopics)
        , maxUnsentBytes(options.maxUnsentBytes)
        , dropPushes(options.slowClients == ServerOptions::SlowClients::DropPushes)
        , onDisconnected(options.onDisconnected)
        , maxMessageBytes(options.maxMessageBytes)
        , idleTimeoutMs(options.idleTimeoutMs)
        , messagesPerTurn(std::max(1, options.messagesPerTurn))
        , charactersPerTurn(std::max<qint64>(1, options.charactersPerTurn))
        , stallTimeoutMs(options.stallTimeoutMs)
        , messageTimeoutMs(options.messageTimeoutMs)
        , logger(log, LogRateLimit{options.logBurst, options.logPerSecond})
        , shared(std::make_shared<ConnectionHandle::Shared>())
        , metrics(workerMetrics)
    {}

    // Reading stops while the client leaves too many replies unread, and for the rest of an
    // event-loop turn once the connection has served its share of messages in it.
    void updateReading() const
    {
        // A closing connection must read its client's answer to the close, but in turns.
        wire->setPaused(yielding || (backPressured && !closing));
    }

    void publishUnsent() const
    {
        shared->unsentBytes.store(wire->unsentBytes(), std::memory_order_relaxed);
    }

    // WireEvents
    void onText(const QString& text) override { q->onTextMessage(text); }
    void onFragment(bool last) override
    {
        // A message in fragments must be whole within the message timeout.
        if (last) {
            messageTimer.stop();
        } else if (!messageTimer.isActive()) {
            messageTimer.start(messageTimeoutMs, q);
        }
    }
    void onReceived(qint64 bytes, bool compressed) override
    {
        WorkerMetrics::add(metrics.bytesReceived, static_cast<std::uint64_t>(bytes));
        if (compressed) {
            WorkerMetrics::add(metrics.compressedReceived);
        }
    }
    void onReadDone() override { q->onReadDone(); }
    void onSent(qint64 bytes) override { q->onSent(bytes); }
    void onGone() override { q->onGone(); }

    Connection* const q;
    std::unique_ptr<Wire> wire;
    ThreadTopics& topics;
    QSet<QString> subscriptions;
    const qint64 maxUnsentBytes;
    const bool dropPushes;
    // The application's hook, in the server's options, which outlive every connection.
    const std::function<void(Connection&)>& onDisconnected;
    std::function<void()> onGoneForThread; // the serving thread's
    const qint64 maxMessageBytes;
    const int idleTimeoutMs;
    const int messagesPerTurn;
    const qint64 charactersPerTurn;
    const int stallTimeoutMs;
    const int messageTimeoutMs;
    // What this connection makes the server log, limited so that one client cannot flood it.
    RateLimitedLogger logger;
    std::unique_ptr<AbstractClientMessageFactory> factory;
    std::shared_ptr<ConnectionHandle::Shared> shared;
    WorkerMetrics& metrics; // the counters of the thread that serves this connection
    // Plain timer ids rather than QTimer objects: a connection keeps four, and an idle
    // connection should cost little.
    QBasicTimer stallTimer;
    QBasicTimer closeTimer;
    QBasicTimer idleTimer;
    QBasicTimer messageTimer;
    QElapsedTimer sinceActivity;
    QElapsedTimer closingSince;
    std::any userData;
    int servedThisTurn = 0;
    qint64 charactersThisTurn = 0;
    bool backPressured = false;
    bool yielding = false;
    bool closing = false;
    bool serving = false;         // inside a message's createMessage() and process()
    bool flushScheduled = false;  // a flushOutput() is posted
    bool closeGraceFixed = false; // the close grace is not extended by progress
    bool topicsLeft = false;      // closing or gone: no longer among the topics' subscribers
    bool goneReported = false;    // the application's onDisconnected has run
};

Connection::Connection(std::unique_ptr<Wire> wire, const ServerOptions& options,
                       HBX::IHBXLogger& logger, WorkerMetrics& metrics, ThreadTopics& topics,
                       QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this, std::move(wire), options, logger, metrics, topics))
{
    d->wire->setEvents(d.get());
}

void Connection::onSent(qint64 bytes)
{
    WorkerMetrics::add(d->metrics.bytesSent, static_cast<std::uint64_t>(bytes));
    if (d->closing) {
        // The peer is still taking data: give it the whole grace again, but never beyond the
        // total a close may take, so that a client reading a trickle cannot hold it.
        const qint64 left = closeTotalMs - d->closingSince.elapsed();
        if (!d->closeGraceFixed && left > 0) {
            d->closeTimer.start(static_cast<int>(std::min<qint64>(closeGraceMs, left)), this);
        }
        return;
    }
    d->publishUnsent();
    // The stall timer runs from when reading stopped, not from the last progress: a client that
    // keeps its backlog over the bound for the whole stall timeout is closed even if it reads a
    // trickle.
    if (d->backPressured && d->wire->unsentBytes() <= d->maxUnsentBytes / 2) {
        d->stallTimer.stop();
        d->backPressured = false;
        d->updateReading();
    }
}

void Connection::onGone()
{
    {
        const std::lock_guard<std::mutex> lock(d->shared->mutex);
        d->shared->connection = nullptr;
    }
    reportGone();
    d->publishUnsent();
    Q_EMIT disconnected();
    // Gone in a nested event loop that a message's process() runs: the serving thread hears of
    // it once that message is done, so that the connection is not deleted under it.
    if (!d->serving) {
        tellThreadGone();
    }
}

void Connection::tellThreadGone()
{
    if (d->onGoneForThread) {
        std::exchange(d->onGoneForThread, nullptr)();
    }
}

void Connection::setOnGone(std::function<void()> onGone)
{
    d->onGoneForThread = std::move(onGone);
}

void Connection::onReadDone()
{
    // One read is one turn: unless the connection yields for the rest of it, the next read
    // starts a turn of its own.
    if (!d->yielding) {
        d->servedThisTurn = 0;
        d->charactersThisTurn = 0;
    }
    // Anything the client sends, pings included, is activity.
    d->sinceActivity.start();
    flushOutput();
    if (!d->closing && d->wire->unsentBytes() > d->maxUnsentBytes) {
        pauseReading();
    }
}

Connection::~Connection()
{
    {
        const std::lock_guard<std::mutex> lock(d->shared->mutex);
        d->shared->connection = nullptr;
    }
    // Deleted while still open (its server going): the application hears of it all the same.
    reportGone();
    // The wire goes while d still stands, and says nothing more to this connection.
    d->wire->setEvents(nullptr);
    d->wire.reset();
}

void Connection::start(const FactoryMaker& makeFactory)
{
    {
        // Open for handles from here on, so that the FactoryMaker may hand this connection's
        // handle on; close() in it shuts the handle again.
        const std::lock_guard<std::mutex> lock(d->shared->mutex);
        d->shared->connection = this;
    }
    d->factory = makeFactory(*this);
    Q_ASSERT_X(d->factory, "Connection::start", "a FactoryMaker returned no factory");
    if (!d->closing) {
        d->sinceActivity.start();
        d->idleTimer.start(d->idleTimeoutMs, this);
    }
    // Closed by the FactoryMaker: what the client sent with its handshake is not served.
    d->wire->start(!d->closing);
}

void Connection::onTextMessage(const QString& text)
{
    ++d->servedThisTurn;
    // A closing connection serves nothing, but what a client floods it with while it closes
    // still waits for the other connections' turns.
    if (!d->closing) {
        QString type;
        d->serving = true;
        serveCountedText(*d->factory, *this, text, d->logger, &type);
        d->serving = false;
        if (!d->wire->isConnected()) {
            tellThreadGone(); // gone while it was served
        }
        d->metrics.countMessage(type.isEmpty() ? QStringLiteral("invalid") : type);
    }
    d->charactersThisTurn += text.size();
    if ((d->servedThisTurn >= d->messagesPerTurn ||
         d->charactersThisTurn >= d->charactersPerTurn) &&
        !d->yielding) {
        // What is left of the read waits until the event loop has served the others.
        d->yielding = true;
        d->updateReading();
        QMetaObject::invokeMethod(this, &Connection::endTurn, Qt::QueuedConnection);
    }
}

void Connection::endTurn()
{
    d->servedThisTurn = 0;
    d->charactersThisTurn = 0;
    flushOutput();
    if (d->yielding) {
        d->yielding = false;
        d->updateReading();
    }
}

void Connection::customEvent(QEvent* event)
{
    if (!CallEvent::runIfCall(event)) {
        QObject::customEvent(event);
    }
}

void Connection::timerEvent(QTimerEvent* event)
{
    const int id = event->timerId();
    // Each timer fires once per start.
    if (id == d->idleTimer.timerId()) {
        d->idleTimer.stop();
        onIdleTimer();
    } else if (id == d->stallTimer.timerId()) {
        d->stallTimer.stop();
        onStalled();
    } else if (id == d->messageTimer.timerId()) {
        d->messageTimer.stop();
        close(closePolicyViolated, QStringLiteral("Message not finished in time"));
    } else if (id == d->closeTimer.timerId()) {
        d->closeTimer.stop();
        // Cut off, with a reset: what waits for a peer that reads a trickle is dropped.
        d->wire->abort();
    } else {
        QObject::timerEvent(event);
    }
}

void Connection::onIdleTimer()
{
    const qint64 idleMs = d->sinceActivity.elapsed();
    // A connection that stopped reading for back-pressure hears nothing from its client; the
    // stall timeout looks after it.
    if (idleMs < d->idleTimeoutMs || d->backPressured || d->closing) {
        d->idleTimer.start(static_cast<int>(std::max<qint64>(1, d->idleTimeoutMs - idleMs)), this);
        return;
    }
    close(closeGoingAway, QStringLiteral("Idle timeout"));
}

void Connection::pauseReading()
{
    if (!d->backPressured) {
        d->backPressured = true;
        d->updateReading();
        d->stallTimer.start(d->stallTimeoutMs, this);
    }
}

void Connection::onStalled()
{
    KEMWEBSOCKET_LOG_WARNING(d->logger,
                             "Closing a connection whose client does not read its replies:",
                             d->wire->unsentBytes(), "bytes unsent");
    close(closePolicyViolated, QStringLiteral("Replies are not being read"));
}

void Connection::handleReply(ReplyMessage* message)
{
    const std::unique_ptr<ReplyMessage> reply(message);
    Q_ASSERT_X(QThread::currentThread() == thread(), "Connection::handleReply",
               "replies are sent on the connection's own thread; other threads use "
               "ConnectionHandle::send()");
    if (d->closing) {
        return;
    }
    std::size_t bucket = 0;
    if (dynamic_cast<const ErrorMessage*>(reply.get())) {
        const int errorClass = reply->json()
                                   .value(QStringLiteral("data"))
                                   .toObject()
                                   .value(QStringLiteral("errorClass"))
                                   .toInt(-1);
        bucket = errorClass >= 1 && errorClass <= 3 ? static_cast<std::size_t>(errorClass) : 4;
    }
    WorkerMetrics::add(d->metrics.replies[bucket]);
    OutgoingText text(replyText(*reply));
    queueText(text, false);
}

void Connection::pushText(OutgoingText& text, const ConnectionHandle::Shared* except)
{
    if (d->closing || d->topicsLeft || d->shared.get() == except) {
        return;
    }
    if (queueText(text, true)) {
        WorkerMetrics::add(d->metrics.pushes);
    }
}

bool Connection::queueText(OutgoingText& text, bool isPush)
{
    if (!d->wire->isConnected()) {
        return false;
    }
    // The reply of a message being served is always queued: reading stops once too much waits
    // (pauseReading()), which bounds what a client's own requests can pile up. Whatever else
    // arrives (pushes, late replies) must fit within maxUnsentBytes, unless nothing waits at
    // all, so that one message larger than the bound can still go out.
    // Compressing first would cost the time it saves a client that is dropped anyway, and a
    // connection that keeps its context must send whatever it compressed.
    const qint64 unsent = d->wire->unsentBytes();
    const qint64 size = text.plainFrameSize();
    if (!d->serving && unsent > 0 && unsent + size > d->maxUnsentBytes) {
        if (isPush && d->dropPushes) {
            WorkerMetrics::add(d->metrics.pushesDropped);
            return false;
        }
        closeTooSlow(unsent + size);
        return false;
    }
    if (const qint64 compressed = d->wire->queueText(text); compressed > 0) {
        WorkerMetrics::add(d->metrics.compressedSent);
        WorkerMetrics::add(d->metrics.compressedSentTextBytes,
                           static_cast<std::uint64_t>(text.utf8().size()));
        WorkerMetrics::add(d->metrics.compressedSentFrameBytes,
                           static_cast<std::uint64_t>(compressed));
    }
    if (d->serving) {
        // Sent when the WebSocket has decoded what arrived, or at the end of the turn.
        if (d->wire->unsentBytes() > d->maxUnsentBytes) {
            pauseReading();
        }
    } else if (!d->flushScheduled) {
        // Gathers what other threads and timers send in this turn into one write.
        d->flushScheduled = true;
        QMetaObject::invokeMethod(this, &Connection::flushOutput, Qt::QueuedConnection);
    }
    d->publishUnsent();
    return true;
}

void Connection::flushOutput()
{
    d->flushScheduled = false;
    if (d->wire->hasQueued()) {
        d->wire->flush();
        d->publishUnsent();
    }
}

void Connection::closeTooSlow(qint64 wouldWait)
{
    KEMWEBSOCKET_LOG_WARNING(d->logger,
                             "Closing a connection whose client reads too slowly:", wouldWait,
                             "bytes would wait, more than", d->maxUnsentBytes);
    // What waits in the queue is dropped: the close frame goes right behind what the socket
    // holds already, and the client has a second to take both.
    d->wire->dropQueued();
    d->closeGraceFixed = true;
    close(closePolicyViolated,
          QStringLiteral("Client too slow: more than %1 bytes waiting").arg(d->maxUnsentBytes));
}

void Connection::shareLogBudgets(std::shared_ptr<SharedLogBudget> server,
                                 std::shared_ptr<SharedLogBudget> peer)
{
    d->logger.shareBudget(std::move(server));
    d->logger.shareBudget(std::move(peer));
}

bool Connection::subscribe(const QString& topic)
{
    if (d->closing || d->topicsLeft || d->subscriptions.contains(topic)) {
        return false;
    }
    d->subscriptions.insert(topic);
    d->topics.subscribe(topic, this);
    return true;
}

bool Connection::unsubscribe(const QString& topic)
{
    if (!d->subscriptions.remove(topic)) {
        return false;
    }
    if (!d->topicsLeft) {
        d->topics.unsubscribe(topic, this);
    }
    return true;
}

bool Connection::isSubscribed(const QString& topic) const
{
    return d->subscriptions.contains(topic);
}

QStringList Connection::subscriptions() const
{
    return QStringList(d->subscriptions.cbegin(), d->subscriptions.cend());
}

// Leaves the topics and tells the application's hook, once.
void Connection::reportGone()
{
    leaveAllTopics();
    if (std::exchange(d->goneReported, true) || !d->onDisconnected) {
        return;
    }
    try {
        d->onDisconnected(*this);
    } catch (const std::exception& e) {
        KEMWEBSOCKET_LOG_WARNING(d->logger, "The disconnection hook threw:", e.what());
    } catch (...) {
        KEMWEBSOCKET_LOG_WARNING(d->logger, "The disconnection hook threw");
    }
}

// The topics stop counting this connection and publish nothing more to it; its list stays, so
// that whoever hears it go knows what it was in.
void Connection::leaveAllTopics()
{
    if (std::exchange(d->topicsLeft, true)) {
        return;
    }
    for (const QString& topic : std::as_const(d->subscriptions)) {
        d->topics.unsubscribe(topic, this);
    }
}

Topics& Connection::topics() const
{
    return d->topics.topics();
}

Redis& Connection::redis() const
{
    return *d->topics.topics().d->redis;
}

qint64 Connection::unsentBytes() const
{
    return d->wire->unsentBytes();
}

void Connection::deliver(std::unique_ptr<ReplyMessage> reply)
{
    handleReply(reply.release());
}

int Connection::closeCode() const
{
    return d->wire->closeCode();
}

ConnectionHandle Connection::handle() const
{
    return ConnectionHandle(d->shared);
}

QHostAddress Connection::peerAddress() const
{
    return d->wire->peerAddress();
}

quint16 Connection::peerPort() const
{
    return d->wire->peerPort();
}

QUrl Connection::requestUrl() const
{
    return d->wire->requestUrl();
}

QString Connection::path() const
{
    return d->wire->requestUrl().path();
}

QUrlQuery Connection::query() const
{
    return QUrlQuery(d->wire->requestUrl());
}

QByteArray Connection::requestHeader(const QByteArray& name) const
{
    return d->wire->requestHeader(name);
}

QString Connection::origin() const
{
    return d->wire->origin();
}

std::any& Connection::userData()
{
    return d->userData;
}

HBX::IHBXLogger& Connection::logger() const
{
    return d->logger;
}

bool Connection::isOpen() const
{
    return !d->closing && d->wire->isConnected();
}

void Connection::close(int code, const QString& reason)
{
    if (d->closing) {
        return;
    }
    d->closing = true;
    d->closingSince.start();
    {
        const std::lock_guard<std::mutex> lock(d->shared->mutex);
        d->shared->connection = nullptr;
    }
    leaveAllTopics();
    d->stallTimer.stop();
    d->idleTimer.stop();
    d->messageTimer.stop();
    // The client's answer to the close must be read.
    d->updateReading();
    // What was sent before the close goes out ahead of it.
    d->wire->close(code, reason);
    d->publishUnsent();
    d->closeTimer.start(d->closeGraceFixed ? tooSlowGraceMs : closeGraceMs, this);
}

} // namespace KemWebSocket
