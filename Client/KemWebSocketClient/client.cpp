/*
 * Exchanges JSON requests, replies and pushes over a QWebSocket and opens the socket again after
 * it drops. Calls from other threads are posted to the client's thread, where ClientPrivate does
 * the work. A request enters in start(), goes out in send(), at once or when socketConnected()
 * drains the waiting list, and ends in finish(), be it by a reply, an error, a timeout, an abort
 * or a lost connection. connectSocket() begins an attempt and socketEnded() ends it, choosing
 * between a delayed retry and Unconnected. Signals and callbacks may call back into the client, so
 * the state is re-checked after them.
 */
#include "client.h"

#include "backoff_p.h"
#include "client_p.h"
#include "incoming_p.h"

#include <QCoreApplication>
#include <QEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QPromise>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>

#include <algorithm>
#include <utility>

#if defined(__SANITIZE_THREAD__)
// Declared by hand: both come from ThreadSanitizer's runtime. They pair up by address, here that
// of the event handed over.
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace KemWebSocket {

namespace {

// Requests given up on one connection whose uuids are remembered, to tell a late error reply
// from an unmatched one.
constexpr int kAbandonedKept = 4096;
// How often pending requests of the QFuture form are looked at for a cancelled future.
constexpr int kCancelSweepMs = 20;

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// QWebSocket reports a refused handshake only in its error text ("... status code: 401 ...").
int statusOfRefusal(const QString& error)
{
    // Static, so that the expression is compiled once and not on each refusal.
    static const QRegularExpression status(QStringLiteral("status code: (\\d{3})"));
    const QRegularExpressionMatch match = status.match(error);
    // 0 stands for no status found. It is neither 401 nor 403, so socketEnded() takes such a
    // failure for an ordinary one and not for a refusal.
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// An event that carries a call from another thread to the client's. Qt's queue orders the call
// after everything its sender did, but Qt's mutexes are invisible to ThreadSanitizer, so in such
// a build the hand-over is annotated as the release and acquire it is.
class CallEvent final : public QEvent
{
public:
    explicit CallEvent(std::function<void()> call)
        : QEvent(type())
        , m_call(std::move(call))
    {}
    // Static, so that the constructor can call it before the QEvent base exists. It hides
    // QEvent::type(), which customEvent() still reaches through its QEvent pointer.
    static QEvent::Type type()
    {
        // Registered once per process: a function-local static is initialised exactly once, even
        // when several threads post their first call together.
        static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
        return registered;
    }
    void run() { m_call(); }

private:
    std::function<void()> m_call;
};

// The receiver of CallEvents: a child of the client, so that it moves with it and goes with it
// (its calls then go uncalled).
class Mailbox final : public QObject
{
public:
    explicit Mailbox(QObject* parent)
        : QObject(parent)
    {}

protected:
    void customEvent(QEvent* event) override
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(event);
#endif
        // The cast below holds only for events of the registered type, so any other custom event
        // is ignored.
        if (event->type() == CallEvent::type()) {
            static_cast<CallEvent*>(event)->run();
        }
    }
};

} // namespace

ClientPrivate::ClientPrivate(Client* client, QUrl serverUrl, ClientOptions clientOptions)
    : q(client)
    , url(std::move(serverUrl))
    , options(std::move(clientOptions))
    // Children of the client, so that they move with it to another thread.
    , m_socketTimer(new QTimer(client))
    , m_retryTimer(new QTimer(client))
    , m_deadlineTimer(new QTimer(client))
    , m_cancelTimer(new QTimer(client))
    , m_mailbox(new Mailbox(client))
{
    // Deadlines are counted on this clock, in milliseconds since construction, so it has to run
    // before the first request.
    m_clock.start();
    // m_cancelTimer is left out: it repeats every kCancelSweepMs for as long as start() and
    // finish() keep it running.
    for (QTimer* timer : {m_socketTimer, m_retryTimer, m_deadlineTimer}) {
        timer->setSingleShot(true);
    }
    QObject::connect(m_socketTimer, &QTimer::timeout, q, [this] { socketTimedOut(); });
    QObject::connect(m_retryTimer, &QTimer::timeout, q, [this] {
        // close() called from a handler of stateChanged() can leave Reconnecting just before
        // socketEnded() starts this timer, so the state is checked again before a socket is made.
        if (state == Client::State::Reconnecting) {
            connectSocket();
        }
    });
    QObject::connect(m_deadlineTimer, &QTimer::timeout, q, [this] { deadlinesReached(); });
    m_cancelTimer->setInterval(kCancelSweepMs);
    QObject::connect(m_cancelTimer, &QTimer::timeout, q, [this] { sweepCancelled(); });
}

// Runs the call at once on the client's thread and posts it from any other. Code behind it may
// therefore run inside the caller: abort() on the client's thread calls the request's callback
// before it returns.
void ClientPrivate::onClientThread(std::function<void()> call)
{
    if (QThread::currentThread() == q->thread()) {
        call();
        return;
    }
    auto* event = new CallEvent(std::move(call));
#if defined(__SANITIZE_THREAD__)
    __tsan_release(event);
#endif
    // Posting hands the event to Qt, which deletes it after delivery, or undelivered when the
    // mailbox is destroyed.
    QCoreApplication::postEvent(m_mailbox, event);
}

void ClientPrivate::setState(Client::State next)
{
    // The exchange stores the new state before the signal goes out, so a handler that reads
    // state() sees it, and moving to the current state emits nothing.
    if (state.exchange(next) != next) {
        Q_EMIT q->stateChanged(next);
    }
}

void ClientPrivate::open()
{
    if (state != Client::State::Unconnected) {
        return;
    }
    // Forgets the previous session: retries are allowed again, the next connection does not count
    // as a reconnection, and the back-off starts from its first step.
    m_userClosed = false;
    m_hadConnection = false;
    m_attempt = 0;
    setState(Client::State::Connecting);
    connectSocket();
}

// Three cases: an open connection gets a closing handshake, a socket that is not open is aborted,
// and with no socket (between two attempts) only the state changes and the waiting requests fail.
void ClientPrivate::close(int code, const QString& reason)
{
    // Set before anything can reach socketEnded(), which reads it to decide against a retry.
    m_userClosed = true;
    m_retryTimer->stop();
    if (m_socket && m_socketOpened && m_socket->state() == QAbstractSocket::ConnectedState) {
        setState(Client::State::Closing);
        // A server that never answers the close does not keep the client Closing.
        m_socketTimer->start(std::max(0, options.openTimeoutMs));
        m_socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
    } else if (m_socket) {
        // abort() may emit disconnected() before it returns, and that handler already runs
        // socketEnded(). The copied pointer shows whether this happened, so that the end is
        // handled once.
        QWebSocket* socket = m_socket;
        socket->abort();
        if (m_socket == socket) {
            socketEnded();
        }
    } else if (state != Client::State::Unconnected) {
        setState(Client::State::Unconnected);
        failWaiting();
    }
}

// Begins one attempt with a fresh socket. The per-connection fields are reset first, since
// socketEnded() works out the close code, the reason and the refusal from them.
void ClientPrivate::connectSocket()
{
    m_socketOpened = false;
    m_closingHandshake = false;
    m_handshakeStatus = 0;
    m_socketError.clear();
    auto* socket = new QWebSocket(options.origin, QWebSocketProtocol::VersionLatest, q);
    m_socket = socket;
    // Every handler checks that its socket is still the current one: an old socket's signals,
    // queued before it was replaced, are ignored.
    QObject::connect(socket, &QWebSocket::connected, q, [this, socket] {
        if (m_socket == socket) {
            socketConnected();
        }
    });
    QObject::connect(socket, &QWebSocket::disconnected, q, [this, socket] {
        if (m_socket == socket) {
            socketEnded();
        }
    });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), q,
                     [this, socket] {
                         if (m_socket == socket) {
                             socketError();
                         }
                     });
    // Tells a close from a plain drop: socketEnded() takes the code and reason from the socket
    // only when this flag is set, and reports 1006 for an open connection otherwise.
    QObject::connect(socket, &QWebSocket::aboutToClose, q, [this, socket] {
        if (m_socket == socket) {
            m_closingHandshake = true;
        }
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, q,
                     [this, socket](const QString& text) {
                         if (m_socket == socket) {
                             textReceived(text);
                         }
                     });
    QNetworkRequest request(url);
    for (const auto& header : options.headers) {
        request.setRawHeader(header.first, header.second);
    }
    // A timeout of 0 or less fires at the next turn of the event loop; unlike requestTimeoutMs, it
    // does not switch the limit off.
    m_socketTimer->start(std::max(0, options.openTimeoutMs));
    socket->open(request);
}

void ClientPrivate::socketConnected()
{
    QWebSocket* socket = m_socket;
    m_socketTimer->stop();
    m_socketOpened = true;
    // A success ends the run of failures, so the next drop starts again at attempt 1 and the
    // initial delay.
    m_attempt = 0;
    // Read before the flag is set: false for the first connection after open(), true for later
    // ones.
    const bool again = m_hadConnection;
    m_hadConnection = true;
    setState(Client::State::Connected);
    // A handler may close the client: each step checks that it is still this connection.
    const auto stillOpen = [this, socket] {
        return m_socket == socket && state == Client::State::Connected;
    };
    Q_EMIT q->opened();
    if (again && stillOpen()) {
        ++reconnects;
        if (options.onReconnected) {
            options.onReconnected(*q);
        }
        if (stillOpen()) {
            Q_EMIT q->reconnected();
        }
    }
    // Goes out in the order the requests were made. If a handler ends the connection midway, the
    // rest stays in m_waiting for the next connection or for failWaiting().
    while (!m_waiting.isEmpty() && stillOpen()) {
        // Taken off the list and uncounted before sending. finish() later sees the request as sent
        // and lowers inFlight instead, so neither counter moves twice.
        const QString uuid = m_waiting.takeFirst();
        --waitingCount;
        if (const auto found = m_pending.find(uuid); found != m_pending.end()) {
            send(uuid, *found);
        }
    }
}

void ClientPrivate::socketError()
{
    m_socketError = m_socket->errorString();
    if (!m_socketOpened) {
        // Only a failed handshake can carry an HTTP status; after opening, refusals are told by
        // the close code.
        m_handshakeStatus = statusOfRefusal(m_socketError);
    }
    // Whether disconnected() follows an error depends on where it happened. An attempt that
    // failed (refused, or its handshake answered with an HTTP error) and a socket already
    // unconnected end here, after what is already queued.
    if (!m_socketOpened || m_socket->state() == QAbstractSocket::UnconnectedState) {
        QWebSocket* socket = m_socket;
        QMetaObject::invokeMethod(
            q,
            [this, socket] {
                // By the time this runs, disconnected() may have ended the socket, and abort() may
                // do so as well, hence a check before each step.
                if (m_socket == socket) {
                    socket->abort();
                }
                if (m_socket == socket) {
                    socketEnded();
                }
            },
            Qt::QueuedConnection);
    }
}

// Serves both limits on m_socketTimer: a handshake that takes too long and a close that the server
// does not answer. Only the first sets an error text, as nothing else would explain the failure.
void ClientPrivate::socketTimedOut()
{
    QWebSocket* socket = m_socket;
    if (!socket) {
        return;
    }
    if (!m_socketOpened) {
        m_socketError = QStringLiteral("no handshake within %1 ms").arg(options.openTimeoutMs);
    }
    socket->abort();
    if (m_socket == socket) {
        socketEnded();
    }
}

// Where a socket's life ends, whether it ever opened or not. It needs a current m_socket, so
// callers check that first.
void ClientPrivate::socketEnded()
{
    // Cleared first, so that the handlers' comparison with m_socket fails for anything this socket
    // still emits.
    QWebSocket* socket = std::exchange(m_socket, nullptr);
    QObject::disconnect(socket, nullptr, q, nullptr);
    // Deleted later because this often runs inside one of the socket's own signals; it also keeps
    // closeCode() and closeReason() readable below.
    socket->deleteLater();
    m_socketTimer->stop();

    int code = 1006;
    QString reason = m_socketError.isEmpty() ? QStringLiteral("could not connect") : m_socketError;
    if (m_socketOpened && m_closingHandshake) {
        code = socket->closeCode();
        reason = socket->closeReason();
    } else if (m_socketOpened) {
        // QWebSocket says 1000 for a connection that dropped without a close frame.
        reason = m_socketError.isEmpty() ? QStringLiteral("the connection dropped") : m_socketError;
    }
    // A refusal is judged by the close code once the socket was open, and by the HTTP status
    // before that.
    const bool refused = m_socketOpened ? code == 1008 || code == 1003
                                        : m_handshakeStatus == 401 || m_handshakeStatus == 403;

    // What was in flight on this connection fails once the state says what comes next, so that
    // a request made from a callback waits for the next connection or fails as it should.
    QList<QString> lost;
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
        // Requests not sent yet are left alone: they wait for the next connection, or
        // failWaiting() ends them.
        if (it->sent) {
            lost.append(it.key());
        }
    }
    // Late errors can only come over the connection that carried the request, so nothing
    // remembered here is of use to the next one.
    m_abandoned.clear();
    m_abandonedOrder.clear();

    Q_EMIT q->closed(code, reason);
    // Worked out after closed() is emitted, so that close() called from its handler still prevents
    // the retry. With maxAttempts 3, a drop finds m_attempt at 0 and three failed attempts raise
    // it to 3, where 3 < 3 ends the retries.
    const bool retry = !m_userClosed && options.reconnect && (!refused || options.retryRefusals) &&
                       (options.maxAttempts <= 0 || m_attempt < options.maxAttempts);
    if (retry) {
        // generateDouble() lies in [0, 1), so the unit lies in [-1, 1). With the default options
        // attempt 1 waits 200 to 300 ms and attempt 2 waits 400 to 600 ms.
        const int delay = ClientDetail::reconnectDelayMs(
            options, ++m_attempt, QRandomGenerator::global()->generateDouble() * 2.0 - 1.0);
        setState(Client::State::Reconnecting);
        m_retryTimer->start(delay);
        Q_EMIT q->reconnecting(m_attempt, delay);
    } else {
        m_retryTimer->stop();
        setState(Client::State::Unconnected);
        failWaiting();
    }
    // A handler may have aborted some of these meanwhile; finish() does nothing for a uuid that is
    // no longer pending.
    for (const QString& uuid : lost) {
        finish(uuid,
               Result{QJsonValue(),
                      RequestFailure(
                          RequestFailure::ConnectionLost, uuid, 0,
                          QStringLiteral("the connection dropped (%1 %2)").arg(code).arg(reason))});
    }
}

void ClientPrivate::textReceived(const QString& text)
{
    const ClientDetail::Incoming in = ClientDetail::parseIncoming(text.toUtf8());
    using Kind = ClientDetail::Incoming::Kind;
    const auto found = m_pending.constFind(in.uuid);
    // A request still waiting cannot be answered, so a message that names its uuid is treated as
    // answering nothing.
    const bool answers = found != m_pending.cend() && found->sent;
    if (answers && found->future && found->future->isCanceled()) {
        // Cancelled before the sweep saw it: aborted, and what came is late.
        abort(in.uuid);
        // abort() has just remembered the uuid for a late message, and this is that message, so it
        // is forgotten and counted here.
        m_abandoned.remove(in.uuid);
        ++lateReplies;
        return;
    }
    switch (in.kind) {
    case Kind::Reply:
        if (answers) {
            finish(in.uuid, Result{in.data, std::nullopt});
        } else {
            // A reply without a request counts as late whether its uuid is remembered or not. Only
            // errors depend on m_abandoned.
            m_abandoned.remove(in.uuid);
            ++lateReplies;
        }
        break;
    case Kind::Error:
        if (answers) {
            finish(in.uuid, Result{QJsonValue(), RequestFailure(RequestFailure::ErrorReply, in.uuid,
                                                                in.errorClass, in.errorMessage)});
        } else if (!in.uuid.isEmpty() && m_abandoned.remove(in.uuid)) {
            ++lateReplies;
        } else {
            ++unmatchedErrors;
            Q_EMIT q->errorReceived(in.errorClass, in.errorMessage, in.uuid);
        }
        break;
    case Kind::Push:
        Q_EMIT q->pushReceived(in.type, in.data);
        break;
    case Kind::Invalid:
        break; // not the server's envelope: nothing it could answer
    }
}

// Admits a request: it is refused, sent or put in the waiting list. Refusals go through
// failLater(), so that the callback does not run inside request().
void ClientPrivate::start(const QString& uuid, const QString& type, const QJsonValue& data,
                          Done done, int timeoutMs, std::optional<QFuture<QJsonValue>> future)
{
    const Client::State now = state;
    if (now != Client::State::Connected) {
        const bool canWait =
            options.whileDisconnected == ClientOptions::WhileDisconnected::Wait &&
            (now == Client::State::Connecting || now == Client::State::Reconnecting);
        if (!canWait) {
            failLater(done, RequestFailure::NotConnected, uuid, QStringLiteral("not connected"));
            return;
        }
        // With maxWaiting 100, the request that finds 100 waiting is refused; 0 lets none wait.
        if (m_waiting.size() >= options.maxWaiting) {
            failLater(done, RequestFailure::NotConnected, uuid,
                      QStringLiteral("not connected, and %1 requests wait already")
                          .arg(m_waiting.size()));
            return;
        }
    }

    Pending& request = m_pending[uuid];
    request.type = type;
    request.data = data;
    request.done = std::move(done);
    // A negative value takes the option's timeout and 0 means none. The time spent waiting for a
    // connection counts: with 10000 ms at clock 5000, the deadline is 15000 even if the request
    // goes out at 12000.
    const int timeout = timeoutMs < 0 ? options.requestTimeoutMs : timeoutMs;
    if (timeout > 0) {
        request.hasDeadline = true;
        // The iterator is kept so that finish() can erase this very entry without a search.
        request.deadline = m_deadlines.emplace(m_clock.elapsed() + timeout, uuid);
        // The timer is set for the earliest deadline, so it needs setting again only when the new
        // one comes first.
        if (request.deadline == m_deadlines.begin()) {
            armDeadlines();
        }
    }
    if (future) {
        // Qt 6.4 tells a future's cancellation only to a QFutureWatcher, whose events would cost
        // more than the rest of the request; a timer looks for cancelled futures instead, and
        // runs only while such requests are pending.
        request.future = std::move(future);
        if (m_futures++ == 0) {
            m_cancelTimer->start();
        }
    }
    if (now == Client::State::Connected) {
        send(uuid, request);
    } else {
        m_waiting.append(uuid);
        ++waitingCount;
    }
}

// Needs an open m_socket and a request not sent before. A default QJsonValue as data is written as
// null.
void ClientPrivate::send(const QString& uuid, Pending& request)
{
    const QJsonObject message{{QStringLiteral("type"), request.type},
                              {QStringLiteral("uuid"), uuid},
                              {QStringLiteral("data"), request.data}};
    // The message holds its own copy of the data, so a large payload is not kept until the reply
    // comes.
    request.data = QJsonValue();
    request.sent = true;
    ++inFlight;
    m_socket->sendTextMessage(
        QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

// The one way out of m_pending. The first outcome wins: a later call for the same uuid finds
// nothing, which is what keeps a callback from being called twice.
void ClientPrivate::finish(const QString& uuid, const Result& result)
{
    const auto found = m_pending.find(uuid);
    if (found == m_pending.end()) {
        return;
    }
    // Moved out and erased before the callback runs, because the callback may start or abort
    // requests and so change m_pending.
    Pending request = std::move(*found);
    m_pending.erase(found);
    if (request.sent) {
        --inFlight;
    } else if (m_waiting.removeOne(uuid)) {
        --waitingCount;
    }
    if (request.hasDeadline) {
        // The timer is not set again here. If this was the earliest deadline, the timer fires with
        // nothing due and deadlinesReached() arms it for the next one.
        m_deadlines.erase(request.deadline);
    }
    if (request.future && --m_futures == 0) {
        m_cancelTimer->stop();
    }
    request.done(result);
}

void ClientPrivate::failLater(const Done& done, RequestFailure::Kind kind, const QString& uuid,
                              const QString& message)
{
    QMetaObject::invokeMethod(
        q,
        [done, failure = RequestFailure(kind, uuid, 0, message)] {
            done(Result{QJsonValue(), failure});
        },
        Qt::QueuedConnection);
}

void ClientPrivate::failWaiting()
{
    // A copy, since finish() removes each uuid from m_waiting and callbacks may change the list
    // too.
    const QList<QString> waiting = m_waiting;
    for (const QString& uuid : waiting) {
        finish(uuid, Result{QJsonValue(),
                            RequestFailure(RequestFailure::NotConnected, uuid, 0,
                                           QStringLiteral("the client is not connected and does "
                                                          "not reconnect"))});
    }
}

void ClientPrivate::abort(const QString& uuid)
{
    const auto found = m_pending.constFind(uuid);
    if (found == m_pending.cend()) {
        return;
    }
    // Only a request that went out can still draw an error reply worth remembering; a waiting one
    // simply ends.
    if (found->sent) {
        abandon(uuid);
    }
    finish(uuid, Result{QJsonValue(), RequestFailure(RequestFailure::Aborted, uuid, 0,
                                                     QStringLiteral("aborted"))});
}

// Runs from the destructor while ClientPrivate is still whole, as the callbacks of the pending
// requests are called from here.
void ClientPrivate::shutdown()
{
    m_userClosed = true;
    for (QTimer* timer : {m_socketTimer, m_retryTimer, m_deadlineTimer, m_cancelTimer}) {
        timer->stop();
    }
    // No signal of the socket reaches a client being destroyed; the close frame is written
    // before the socket goes.
    if (QWebSocket* socket = std::exchange(m_socket, nullptr)) {
        QObject::disconnect(socket, nullptr, q, nullptr);
        if (socket->state() == QAbstractSocket::ConnectedState) {
            socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("client gone"));
            // No event loop turn will serve this socket again, so the close frame is pushed out by
            // hand before the delete.
            socket->flush();
        }
        delete socket;
    }
    const QList<QString> uuids = m_pending.keys();
    for (const QString& uuid : uuids) {
        finish(uuid, Result{QJsonValue(), RequestFailure(RequestFailure::Aborted, uuid, 0,
                                                         QStringLiteral("the client is gone"))});
    }
}

void ClientPrivate::armDeadlines()
{
    if (m_deadlines.empty()) {
        m_deadlineTimer->stop();
        return;
    }
    // A deadline already past gives a negative wait, raised to 0. The upper bound of 24 hours
    // (86400000 ms) fits an int; a longer wait wakes early, finds nothing due and is armed again.
    const qint64 wait = m_deadlines.begin()->first - m_clock.elapsed();
    m_deadlineTimer->start(static_cast<int>(std::clamp<qint64>(wait, 0, 24 * 3600 * 1000)));
}

void ClientPrivate::deadlinesReached()
{
    const qint64 now = m_clock.elapsed();
    // Each turn ends in finish(), which erases the entry it looked at. The loop relies on this: a
    // deadline exists only as long as its request is pending.
    while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
        // A copy, because finish() erases the entry that holds the string.
        const QString uuid = m_deadlines.begin()->second;
        const auto found = m_pending.constFind(uuid);
        if (found != m_pending.cend() && found->sent) {
            abandon(uuid);
        }
        finish(uuid, Result{QJsonValue(), RequestFailure(RequestFailure::Timeout, uuid, 0,
                                                         QStringLiteral("no reply in time"))});
    }
    armDeadlines();
}

void ClientPrivate::sweepCancelled()
{
    // Collected first, because abort() erases from m_pending and would upset the iteration.
    QList<QString> cancelled;
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
        if (it->future && it->future->isCanceled()) {
            cancelled.append(it.key());
        }
    }
    for (const QString& uuid : cancelled) {
        abort(uuid);
    }
}

// Remembers a uuid given up after sending, so that a late error is not reported as unmatched. The
// set answers the lookup and the list keeps the order, by which the oldest is dropped beyond
// kAbandonedKept.
void ClientPrivate::abandon(const QString& uuid)
{
    m_abandoned.insert(uuid);
    m_abandonedOrder.append(uuid);
    while (m_abandonedOrder.size() > kAbandonedKept) {
        // The uuid may have left the set already, when its late message came; removing it again
        // does nothing.
        m_abandoned.remove(m_abandonedOrder.takeFirst());
    }
}

Client::Client(QUrl url, Options options, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<ClientPrivate>(this, std::move(url), std::move(options)))
{}

Client::~Client()
{
    d->shutdown();
}

QUrl Client::url() const
{
    return d->url;
}

const Client::Options& Client::options() const
{
    return d->options;
}

Client::State Client::state() const noexcept
{
    return d->state;
}

void Client::open()
{
    d->open();
}

void Client::close(int code, const QString& reason)
{
    d->close(code, reason);
}

QFuture<QJsonValue> Client::request(const QString& type, const QJsonValue& data, int timeoutMs)
{
    // Shared because std::function needs a copyable callable and QPromise can only be moved.
    auto promise = std::make_shared<QPromise<QJsonValue>>();
    promise->start();
    QFuture<QJsonValue> future = promise->future();
    auto done = [promise](const Result& result) {
        if (result.failure) {
            promise->setException(*result.failure);
        } else {
            promise->addResult(result.data);
        }
        promise->finish();
    };
    // The future goes along so that the sweep and textReceived() can see it cancelled.
    d->onClientThread([this, uuid = newUuid(), type, data, done, timeoutMs, future] {
        d->start(uuid, type, data, done, timeoutMs, future);
    });
    return future;
}

QString Client::request(const QString& type, const QJsonValue& data,
                        std::function<void(const Result&)> done, int timeoutMs)
{
    // Made on the calling thread, so it can be returned before the request has started. An abort()
    // from the same thread is posted after the start and finds the request.
    QString uuid = newUuid();
    d->onClientThread([this, uuid, type, data, done = std::move(done), timeoutMs] {
        d->start(uuid, type, data, done, timeoutMs, std::nullopt);
    });
    return uuid;
}

void Client::abort(const QString& uuid)
{
    d->onClientThread([this, uuid] { d->abort(uuid); });
}

QMetaObject::Connection Client::onPush(const QString& type, const QObject* context,
                                       std::function<void(const QJsonValue&)> handler)
{
    // Each handler is its own connection and compares the type itself, so several handlers for one
    // type all run, and a push without a matching handler passes silently.
    return connect(
        this, &Client::pushReceived, context,
        [type, handler = std::move(handler)](const QString& pushed, const QJsonValue& data) {
            if (pushed == type) {
                handler(data);
            }
        });
}

int Client::inFlight() const noexcept
{
    return d->inFlight;
}

int Client::waiting() const noexcept
{
    return d->waitingCount;
}

qint64 Client::lateReplies() const noexcept
{
    return d->lateReplies;
}

qint64 Client::unmatchedErrors() const noexcept
{
    return d->unmatchedErrors;
}

qint64 Client::reconnects() const noexcept
{
    return d->reconnects;
}

} // namespace KemWebSocket
