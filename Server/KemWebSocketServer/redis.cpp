#include "redis_p.h"

#include "cross_thread_p.h"
#include "epoll_event_dispatcher.h"
#include "utf8_validator_p.h"

#include <KemWebSocket/logger.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMetaObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace KemWebSocket {

namespace {

constexpr int processLifetime = 9000;  // ms a process key lives without renewal
constexpr int processRefresh = 2000;   // ms between renewals
constexpr int attemptTimeoutMs = 5000; // a connection not up by then is given up and retried
constexpr qint64 heartbeatDeadlineMs =
    qint64{3} * processRefresh; // no heartbeat back for this long: down
constexpr int firstBackoffMs = 100;
constexpr int maxBackoffMs = 5000;
constexpr int logIntervalMs = 10000;   // outages beyond one per interval are counted, not logged
constexpr qint64 commandOverhead = 64; // bytes counted for a command beside its arguments
constexpr qsizetype idSize = 16;       // hex digits of a process id, in front of each publish

// The names in the deployment's prefix: the topics' channels, each process's own channel and
// key, and the application's keys.
const QByteArray topicSpace = QByteArrayLiteral("topic:");
const QByteArray processSpace = QByteArrayLiteral("process:");
const QByteArray appSpace = QByteArrayLiteral("app:");

// Tells the reply to AUTH from the other set-up replies.
char authStep;

QByteArray newProcessId()
{
    const quint64 value = QRandomGenerator::system()->generate64();
    return QByteArray::number(value, 16).rightJustified(idSize, '0');
}

RedisReply converted(const redisReply* reply)
{
    RedisReply out;
    switch (reply->type) {
    case REDIS_REPLY_STATUS:
        out.type = RedisReply::Type::Status;
        out.text = QByteArray(reply->str, static_cast<qsizetype>(reply->len));
        break;
    case REDIS_REPLY_ERROR:
        out.type = RedisReply::Type::Error;
        out.text = QByteArray(reply->str, static_cast<qsizetype>(reply->len));
        break;
    case REDIS_REPLY_INTEGER:
        out.type = RedisReply::Type::Integer;
        out.integer = reply->integer;
        break;
    case REDIS_REPLY_STRING:
        out.type = RedisReply::Type::String;
        out.text = QByteArray(reply->str, static_cast<qsizetype>(reply->len));
        break;
    case REDIS_REPLY_ARRAY:
        out.type = RedisReply::Type::Array;
        out.elements.reserve(static_cast<qsizetype>(reply->elements));
        for (size_t i = 0; i < reply->elements; ++i) {
            out.elements.append(converted(reply->element[i]));
        }
        break;
    default:
        break; // nil
    }
    return out;
}

RedisReply hostError(const char* text)
{
    RedisReply reply;
    reply.type = RedisReply::Type::Error;
    reply.text = text;
    return reply;
}

// Receives a command's reply on its context's thread.
class ReplyRelay : public QObject
{
protected:
    void customEvent(QEvent* event) override
    {
        if (!CallEvent::runIfCall(event)) {
            QObject::customEvent(event);
        }
    }
};

// Where a command's reply goes: a relay on the caller's context's thread (a child of the context
// when made on its thread, so that it goes with it), and the context while it lives. The context's
// destruction and the link's delivery take the mutex, so that nothing is posted to a relay that is
// being destroyed.
struct ReplyRoute : std::enable_shared_from_this<ReplyRoute>
{
    std::mutex mutex;
    QObject* context = nullptr;
    ReplyRelay* relay = nullptr;
    Redis::ReplyCallback done;

    static std::shared_ptr<ReplyRoute> to(QObject* context, Redis::ReplyCallback done)
    {
        auto route = std::make_shared<ReplyRoute>();
        route->context = context;
        route->done = std::move(done);
        route->relay = new ReplyRelay;
        const bool child = context->thread() == QThread::currentThread();
        if (child) {
            route->relay->setParent(context);
        } else {
            route->relay->moveToThread(context->thread());
        }
        QObject::connect(
            context, &QObject::destroyed, route->relay,
            [route, child] {
                const std::lock_guard<std::mutex> lock(route->mutex);
                route->context = nullptr;
                if (child) {
                    // Destroyed with its parent, the context, whether or not it has delivered.
                    route->relay = nullptr;
                }
            },
            Qt::DirectConnection);
        return route;
    }

    // Called once, on any thread.
    void deliver(const RedisReply& reply)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!relay) {
            return;
        }
        ReplyRelay* target = relay;
        postTo(target, [self = shared_from_this(), target, reply] {
            // On the context's thread: it cannot go while this runs.
            bool alive = false;
            {
                const std::lock_guard<std::mutex> hold(self->mutex);
                alive = self->context != nullptr;
                self->relay = nullptr;
            }
            // Before the callback, which may destroy the context and with it this relay.
            target->deleteLater();
            if (alive) {
                self->done(reply);
            }
        });
    }
};

} // namespace

bool parseRedisUrl(const QString& text, RedisAddress* address, QString* error)
{
    const QUrl url(text, QUrl::StrictMode);
    const auto fail = [error](const QString& why) {
        *error = why;
        return false;
    };
    if (!url.isValid() || url.scheme() != QLatin1String("redis") || url.host().isEmpty()) {
        return fail(QStringLiteral("expected redis://HOST[:PORT][/DB]"));
    }
    if (!url.password().isEmpty()) {
        return fail(QStringLiteral("a password does not belong in the URL: put it in a file for "
                                   "--redis-password-file"));
    }
    if (url.hasQuery() || url.hasFragment()) {
        return fail(QStringLiteral("expected redis://HOST[:PORT][/DB], without a query"));
    }
    address->host = url.host();
    address->port = url.port(6379);
    address->user = url.userName().toUtf8();
    address->db = 0;
    const QString path = url.path();
    if (!path.isEmpty() && path != QLatin1String("/")) {
        bool ok = false;
        address->db = path.mid(1).toInt(&ok);
        if (!ok || address->db < 0 || !path.mid(1).front().isDigit()) {
            return fail(
                QStringLiteral("the database after the port is a number: redis://HOST:PORT/0"));
        }
    }
    if (address->port <= 0) {
        return fail(QStringLiteral("bad port"));
    }
    return true;
}

QByteArray escapeRedisName(const QString& name)
{
    return name.toUtf8().toPercentEncoding();
}

// The link: two connections to Redis, one for publishes and commands, one subscribed to the
// topics' channels, on a thread of their own. Everything here runs on that thread.
class RedisLink : public QObject
{
public:
    explicit RedisLink(Redis::Private& owner);
    ~RedisLink() override;

    void begin() { attempt(); }
    void publish(const QByteArray& channel, const QByteArray& payload, qint64 bytes);
    void command(const QList<QByteArray>& arguments, const std::shared_ptr<ReplyRoute>& route,
                 qint64 bytes);
    void sendCommand(const QList<QByteArray>& arguments, const std::shared_ptr<ReplyRoute>& route,
                     qint64 bytes);
    void sendHeld();
    void want(const QString& topic, bool wanted);
    void goodbye();

protected:
    void customEvent(QEvent* event) override
    {
        if (!CallEvent::runIfCall(event)) {
            QObject::customEvent(event);
        }
    }

private:
    // One hiredis connection and what the link knows of it.
    struct Side
    {
        RedisLink* link = nullptr;
        redisAsyncContext* context = nullptr;
        bool ready = false;
    };

    // A topic's channel: whether this process wants it, whether Redis has it subscribed, and
    // whether a SUBSCRIBE or UNSUBSCRIBE is on its way (one at a time, so that hiredis's table of
    // subscriptions follows Redis's).
    struct Channel
    {
        QString topic;
        bool wanted = false;
        bool subscribed = false;
        bool changing = false;
    };

    // hiredis's hooks into the event loop: two socket notifiers per connection.
    struct Notifiers
    {
        redisAsyncContext* context;
        QSocketNotifier* read;
        QSocketNotifier* write;
    };
    static void attach(redisAsyncContext* context);

    static void onConnected(const redisAsyncContext* context, int status);
    static void onDisconnected(const redisAsyncContext* context, int status);
    static void onSetupReply(redisAsyncContext* context, void* reply, void* data);
    static void onSubscriberReply(redisAsyncContext* context, void* reply, void* data);
    static void onPublished(redisAsyncContext* context, void* reply, void* data);
    static void onCommandReply(redisAsyncContext* context, void* reply, void* data);

    void attempt();
    bool open(Side& side);
    void setUp(Side& side);
    void sideReady(Side& side);
    void fail(const QByteArray& reason);
    void reconcile(const QByteArray& channel);
    void message(const QByteArray& channel, const QByteArray& payload);
    void refreshProcessKey();
    bool send(Side& side, const QList<QByteArray>& arguments, redisCallbackFn* callback,
              void* data);
    static Side* sideOf(const redisAsyncContext* context)
    {
        return static_cast<Side*>(context->data);
    }
    bool isUp() const { return m_commands.ready && m_subscriber.ready; }

    Redis::Private& m_owner;
    HBX::IHBXLogger& m_logger;
    Side m_commands;
    Side m_subscriber;
    QHash<QByteArray, Channel> m_channels;
    std::deque<qint64> m_publishSizes; // of the publishes sent and not answered yet, in order
    // Commands waiting for the SUBSCRIBEs sent before them to be confirmed.
    struct HeldCommand
    {
        QList<QByteArray> arguments;
        std::shared_ptr<ReplyRoute> route;
        qint64 bytes;
        std::uint64_t barrier; // SUBSCRIBEs sent when it came
    };
    std::deque<HeldCommand> m_held;
    std::uint64_t m_subscribesSent = 0;
    std::uint64_t m_subscribesConfirmed = 0;
    QByteArray m_ownChannel; // keeps the subscriber in pub/sub mode however many topics it has
    // Children, so that they move to the link's thread with it.
    QTimer* m_retry = new QTimer(this);
    QTimer* m_attemptTimeout = new QTimer(this);
    QTimer* m_refresh = new QTimer(this);
    int m_backoffMs = firstBackoffMs;
    bool m_failing = false;
    bool m_stopping = false;
    bool m_inOutage = false; // since the failure that was logged, until the link is up again
    QElapsedTimer m_downSince;
    QElapsedTimer m_lastBeat; // since the subscriber last heard this process's own heartbeat
    qint64 m_upSinceMs = 0;   // when the link last came up, in ms since the epoch
    QElapsedTimer m_sinceLog;
    int m_outagesUnlogged = 0;
    std::uint64_t m_lostAtDown = 0;
};

RedisLink::RedisLink(Redis::Private& owner)
    : m_owner(owner)
    , m_logger(getLogger("Redis"))
    , m_ownChannel(owner.prefix + processSpace + owner.processId)
{
    m_commands.link = this;
    m_subscriber.link = this;
    m_retry->setSingleShot(true);
    m_attemptTimeout->setSingleShot(true);
    connect(m_retry, &QTimer::timeout, this, [this] { attempt(); });
    connect(m_attemptTimeout, &QTimer::timeout, this,
            [this] { fail(QByteArrayLiteral("no answer within 5 s")); });
    connect(m_refresh, &QTimer::timeout, this, [this] { refreshProcessKey(); });
}

RedisLink::~RedisLink()
{
    m_stopping = true;
    for (Side* side : {&m_commands, &m_subscriber}) {
        if (redisAsyncContext* context = std::exchange(side->context, nullptr)) {
            redisAsyncFree(context);
        }
    }
}

void RedisLink::attach(redisAsyncContext* context)
{
    auto* notifiers =
        new Notifiers{context, new QSocketNotifier(context->c.fd, QSocketNotifier::Read),
                      new QSocketNotifier(context->c.fd, QSocketNotifier::Write)};
    notifiers->read->setEnabled(false);
    notifiers->write->setEnabled(false);
    QObject::connect(notifiers->read, &QSocketNotifier::activated, notifiers->read,
                     [context] { redisAsyncHandleRead(context); });
    QObject::connect(notifiers->write, &QSocketNotifier::activated, notifiers->write,
                     [context] { redisAsyncHandleWrite(context); });
    context->ev.data = notifiers;
    context->ev.addRead = [](void* data) { static_cast<Notifiers*>(data)->read->setEnabled(true); };
    context->ev.delRead = [](void* data) {
        static_cast<Notifiers*>(data)->read->setEnabled(false);
    };
    context->ev.addWrite = [](void* data) {
        static_cast<Notifiers*>(data)->write->setEnabled(true);
    };
    context->ev.delWrite = [](void* data) {
        static_cast<Notifiers*>(data)->write->setEnabled(false);
    };
    // hiredis frees the context right after, possibly from inside one of these notifiers'
    // handlers: they are switched off now and deleted from the event loop.
    context->ev.cleanup = [](void* data) {
        auto* attached = static_cast<Notifiers*>(data);
        for (QSocketNotifier* notifier : {attached->read, attached->write}) {
            notifier->setEnabled(false);
            notifier->disconnect();
            notifier->deleteLater();
        }
        delete attached;
    };
}

bool RedisLink::send(Side& side, const QList<QByteArray>& arguments, redisCallbackFn* callback,
                     void* data)
{
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    argv.reserve(static_cast<std::size_t>(arguments.size()));
    lengths.reserve(static_cast<std::size_t>(arguments.size()));
    for (const QByteArray& argument : arguments) {
        argv.push_back(argument.constData());
        lengths.push_back(static_cast<size_t>(argument.size()));
    }
    return side.context &&
           redisAsyncCommandArgv(side.context, callback, data, static_cast<int>(argv.size()),
                                 argv.data(), lengths.data()) == REDIS_OK;
}

void RedisLink::attempt()
{
    if (m_stopping) {
        return;
    }
    m_attemptTimeout->start(attemptTimeoutMs);
    if (open(m_commands)) {
        open(m_subscriber);
    }
}

bool RedisLink::open(Side& side)
{
    // The name is resolved here, on the link's own thread, so a slow resolver holds up no one
    // else.
    const QByteArray host = m_owner.address.host.toUtf8();
    redisAsyncContext* context = redisAsyncConnect(host.constData(), m_owner.address.port);
    if (!context || context->err) {
        const QByteArray reason = context ? QByteArray(context->errstr) : "out of memory";
        if (context) {
            redisAsyncFree(context);
        }
        fail(reason);
        return false;
    }
    // A peer that vanished without closing is noticed by TCP keepalive too.
    redisEnableKeepAlive(&context->c);
    context->data = &side;
    side.context = context;
    side.ready = false;
    attach(context);
    redisAsyncSetConnectCallback(context, &RedisLink::onConnected);
    redisAsyncSetDisconnectCallback(context, &RedisLink::onDisconnected);
    if (m_owner.password.isEmpty()) {
        setUp(side);
    } else {
        // The password goes to Redis and nowhere else: no log, no error text carries it.
        QList<QByteArray> auth{QByteArrayLiteral("AUTH")};
        if (!m_owner.address.user.isEmpty()) {
            auth.append(m_owner.address.user);
        }
        auth.append(m_owner.password);
        send(side, auth, &RedisLink::onSetupReply, &authStep);
    }
    return true;
}

// After AUTH: the command connection picks its database and answers a PING; the subscriber
// subscribes its own channel, then the topics'.
void RedisLink::setUp(Side& side)
{
    if (&side == &m_commands) {
        if (m_owner.address.db != 0) {
            send(side, {QByteArrayLiteral("SELECT"), QByteArray::number(m_owner.address.db)},
                 &RedisLink::onSetupReply, nullptr);
        }
        send(side, {QByteArrayLiteral("PING")}, &RedisLink::onSetupReply, &side);
    } else {
        send(side, {QByteArrayLiteral("SUBSCRIBE"), m_ownChannel}, &RedisLink::onSubscriberReply,
             nullptr);
    }
}

void RedisLink::onConnected(const redisAsyncContext* context, int status)
{
    Side* side = sideOf(context);
    if (status != REDIS_OK && side->context == context) {
        side->context = nullptr; // hiredis frees it
        side->link->fail(QByteArray(context->errstr));
    }
}

void RedisLink::onDisconnected(const redisAsyncContext* context, int status)
{
    Side* side = sideOf(context);
    if (side->context != context) {
        return; // given up on already
    }
    side->context = nullptr;
    side->link->fail(status == REDIS_OK ? QByteArrayLiteral("connection closed")
                                        : QByteArray(context->errstr));
}

void RedisLink::onSetupReply(redisAsyncContext* context, void* reply, void* data)
{
    Side* side = sideOf(context);
    const auto* answer = static_cast<const redisReply*>(reply);
    if (!answer || side->context != context) {
        return;
    }
    if (answer->type == REDIS_REPLY_ERROR) {
        side->link->fail(QByteArrayLiteral("Redis refused the set-up: ") +
                         QByteArray(answer->str, static_cast<qsizetype>(answer->len)));
        return;
    }
    if (data == &authStep) {
        side->link->setUp(*side);
    } else if (data == side) {
        side->link->sideReady(*side); // the PING, after the rest
    }
}

void RedisLink::sideReady(Side& side)
{
    side.ready = true;
    if (!isUp()) {
        return;
    }
    m_attemptTimeout->stop();
    m_backoffMs = firstBackoffMs;
    m_owner.up.store(true);
    m_owner.connects.fetch_add(1, std::memory_order_relaxed);
    if (m_inOutage) {
        const std::uint64_t lost = m_owner.droppedAway.load() - m_lostAtDown;
        KEMWEBSOCKET_LOG_WARNING(m_logger, "Redis at", m_owner.address.host.toStdString(),
                                 m_owner.address.port, "is back after",
                                 static_cast<double>(m_downSince.elapsed()) / 1000.0,
                                 "s; publishes that reached this process only meanwhile:", lost);
        m_inOutage = false;
    }
    m_upSinceMs = QDateTime::currentMSecsSinceEpoch();
    m_lastBeat.start();
    // reconcile() may erase the entry it looks at: the keys are taken first.
    const QList<QByteArray> channels = m_channels.keys();
    for (const QByteArray& channel : channels) {
        reconcile(channel);
    }
    refreshProcessKey();
    m_refresh->start(processRefresh);
}

void RedisLink::fail(const QByteArray& reason)
{
    if (m_failing || m_stopping) {
        return;
    }
    m_failing = true;
    const bool wasUp = isUp();
    m_owner.up.store(false);
    m_commands.ready = false;
    m_subscriber.ready = false;
    // Whatever is still open goes too: the link is up only with both connections.
    for (Side* side : {&m_commands, &m_subscriber}) {
        if (redisAsyncContext* context = std::exchange(side->context, nullptr)) {
            redisAsyncFree(context);
        }
    }
    for (auto it = m_channels.begin(); it != m_channels.end();) {
        it->subscribed = false;
        it->changing = false;
        it = it->wanted ? std::next(it) : m_channels.erase(it);
    }
    m_owner.channels.store(0);
    m_subscribesSent = 0;
    m_subscribesConfirmed = 0;
    for (const HeldCommand& held : m_held) {
        m_owner.release(held.bytes);
        held.route->deliver(hostError("Redis connection lost"));
    }
    m_held.clear();
    m_refresh->stop();
    m_attemptTimeout->stop();
    if (wasUp) {
        m_owner.disconnects.fetch_add(1, std::memory_order_relaxed);
    }
    if (!m_inOutage) {
        // One record per outage (the first failure to connect included); the later failed
        // attempts of an outage are not logged; at most one record per interval.
        if (!m_sinceLog.isValid() || m_sinceLog.elapsed() >= logIntervalMs) {
            KEMWEBSOCKET_LOG_WARNING(
                m_logger, "Redis at", m_owner.address.host.toStdString(), m_owner.address.port,
                "is unreachable:", reason.toStdString(),
                "; topics reach this process's subscribers only until it is back, retrying; "
                "outages left out of the log:",
                m_outagesUnlogged);
            m_sinceLog.start();
            m_outagesUnlogged = 0;
        } else {
            ++m_outagesUnlogged;
        }
        m_downSince.start();
        m_lostAtDown = m_owner.droppedAway.load();
        m_inOutage = true;
    }
    // Back-off with jitter, so that the processes of a deployment do not all come back at once.
    const int jitter = static_cast<int>(QRandomGenerator::global()->bounded(m_backoffMs / 4 + 1));
    m_retry->start(m_backoffMs - m_backoffMs / 8 + jitter);
    m_backoffMs = std::min(m_backoffMs * 2, maxBackoffMs);
    m_failing = false;
}

void RedisLink::reconcile(const QByteArray& channel)
{
    const auto it = m_channels.find(channel);
    if (it == m_channels.end() || it->changing || !isUp()) {
        return;
    }
    if (it->wanted == it->subscribed) {
        if (!it->wanted) {
            m_channels.erase(it);
        }
        return;
    }
    it->changing = true;
    if (it->wanted) {
        ++m_subscribesSent;
        send(m_subscriber, {QByteArrayLiteral("SUBSCRIBE"), channel}, &RedisLink::onSubscriberReply,
             nullptr);
    } else {
        // No callback of its own: the confirmation reaches the channel's SUBSCRIBE callback.
        send(m_subscriber, {QByteArrayLiteral("UNSUBSCRIBE"), channel}, nullptr, nullptr);
    }
}

void RedisLink::onSubscriberReply(redisAsyncContext* context, void* reply, void*)
{
    Side* side = sideOf(context);
    const auto* answer = static_cast<const redisReply*>(reply);
    if (!answer || side->context != context) {
        return;
    }
    RedisLink* link = side->link;
    if (answer->type == REDIS_REPLY_ERROR) {
        link->fail(QByteArrayLiteral("Redis refused a subscription: ") +
                   QByteArray(answer->str, static_cast<qsizetype>(answer->len)));
        return;
    }
    if (answer->type != REDIS_REPLY_ARRAY || answer->elements < 3 ||
        answer->element[0]->type != REDIS_REPLY_STRING ||
        answer->element[1]->type != REDIS_REPLY_STRING) {
        return;
    }
    const QByteArray kind(answer->element[0]->str, static_cast<qsizetype>(answer->element[0]->len));
    const QByteArray channel(answer->element[1]->str,
                             static_cast<qsizetype>(answer->element[1]->len));
    if (kind == "message") {
        if (channel == link->m_ownChannel) {
            link->m_lastBeat.start();
        } else if (answer->element[2]->type == REDIS_REPLY_STRING) {
            link->message(channel, QByteArray(answer->element[2]->str,
                                              static_cast<qsizetype>(answer->element[2]->len)));
        }
        return;
    }
    const bool subscribed = kind == "subscribe";
    if (!subscribed && kind != "unsubscribe") {
        return;
    }
    if (channel == link->m_ownChannel) {
        if (subscribed) {
            link->sideReady(*side);
        }
        return;
    }
    if (subscribed) {
        ++link->m_subscribesConfirmed; // in the order they were sent: one connection
        link->sendHeld();
    }
    const auto it = link->m_channels.find(channel);
    if (it == link->m_channels.end()) {
        return;
    }
    it->changing = false;
    if (it->subscribed != subscribed) {
        it->subscribed = subscribed;
        link->m_owner.channels.fetch_add(subscribed ? 1 : -1, std::memory_order_relaxed);
    }
    link->reconcile(channel);
}

void RedisLink::message(const QByteArray& channel, const QByteArray& payload)
{
    const auto it = m_channels.constFind(channel);
    if (it == m_channels.cend() || !it->subscribed) {
        return; // the process's own channel, or a topic left since
    }
    if (payload.size() > idSize && payload.startsWith(m_owner.processId)) {
        return; // this process's own publish, delivered here already
    }
    // Anyone who can reach this Redis can publish on the channel: only a text that is valid
    // UTF-8 behind a process id goes on to the clients.
    Utf8Validator utf8;
    const auto* text = reinterpret_cast<const uchar*>(payload.constData()) + idSize;
    if (payload.size() <= idSize || !utf8.feed(text, payload.size() - idSize) ||
        !utf8.isComplete()) {
        m_owner.droppedInvalid.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    m_owner.received.fetch_add(1, std::memory_order_relaxed);
    if (!m_owner.onMessage || !m_owner.onMessage(it->topic, payload.mid(idSize))) {
        m_owner.droppedBusy.fetch_add(1, std::memory_order_relaxed);
    }
}

void RedisLink::want(const QString& topic, bool wanted)
{
    const QByteArray channel = m_owner.channelFor(topic);
    Channel& entry = m_channels[channel];
    entry.topic = topic;
    entry.wanted = wanted;
    reconcile(channel);
}

void RedisLink::publish(const QByteArray& channel, const QByteArray& payload, qint64 bytes)
{
    if (!isUp()) {
        m_owner.release(bytes);
        m_owner.droppedAway.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!send(m_commands, {QByteArrayLiteral("PUBLISH"), channel, payload}, &RedisLink::onPublished,
              nullptr)) {
        m_owner.release(bytes);
        m_owner.droppedAway.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    m_publishSizes.push_back(bytes);
    m_owner.published.fetch_add(1, std::memory_order_relaxed);
}

void RedisLink::onPublished(redisAsyncContext* context, void*, void*)
{
    // Called with the reply, or without one when the connection went first; either way in the
    // order the publishes were sent.
    RedisLink* link = sideOf(context)->link;
    link->m_owner.release(link->m_publishSizes.front());
    link->m_publishSizes.pop_front();
}

namespace {
struct PendingCommand
{
    std::shared_ptr<ReplyRoute> route;
    qint64 bytes;
};
} // namespace

void RedisLink::command(const QList<QByteArray>& arguments,
                        const std::shared_ptr<ReplyRoute>& route, qint64 bytes)
{
    if (!isUp()) {
        m_owner.release(bytes);
        route->deliver(hostError("Redis unavailable"));
        return;
    }
    // A command follows the subscriptions asked for before it: it waits until Redis has
    // confirmed the SUBSCRIBEs sent so far, so that whatever its reply leads others to publish
    // reaches this process's new subscribers (a member that joins a room and is answered hears
    // the next member's joined).
    const std::uint64_t barrier = m_subscribesSent;
    if (m_subscribesConfirmed >= barrier && m_held.empty()) {
        sendCommand(arguments, route, bytes);
    } else {
        m_held.push_back(HeldCommand{arguments, route, bytes, barrier});
    }
}

void RedisLink::sendCommand(const QList<QByteArray>& arguments,
                            const std::shared_ptr<ReplyRoute>& route, qint64 bytes)
{
    auto* pending = new PendingCommand{route, bytes};
    if (!send(m_commands, arguments, &RedisLink::onCommandReply, pending)) {
        delete pending;
        m_owner.release(bytes);
        route->deliver(hostError("Redis unavailable"));
    }
}

void RedisLink::sendHeld()
{
    while (!m_held.empty() && m_subscribesConfirmed >= m_held.front().barrier) {
        const HeldCommand held = std::move(m_held.front());
        m_held.pop_front();
        sendCommand(held.arguments, held.route, held.bytes);
    }
}

void RedisLink::onCommandReply(redisAsyncContext* context, void* reply, void* data)
{
    std::unique_ptr<PendingCommand> pending(static_cast<PendingCommand*>(data));
    sideOf(context)->link->m_owner.release(pending->bytes);
    pending->route->deliver(reply ? converted(static_cast<const redisReply*>(reply))
                                  : hostError("Redis connection lost"));
}

void RedisLink::refreshProcessKey()
{
    // A Redis that stopped answering (stalled, or gone without a word on the network) shows in
    // the heartbeat: each renewal also publishes on this process's own channel, which the
    // subscriber gets back through Redis.
    if (m_lastBeat.elapsed() > heartbeatDeadlineMs) {
        fail(QByteArrayLiteral("no answer for ") + QByteArray::number(m_lastBeat.elapsed() / 1000) +
             " s");
        return;
    }
    const QByteArray key = m_owner.prefix + processSpace + m_owner.processId;
    send(m_commands,
         {QByteArrayLiteral("SET"), key, QByteArray::number(m_upSinceMs), QByteArrayLiteral("PX"),
          QByteArray::number(processLifetime)},
         nullptr, nullptr);
    send(m_commands, {QByteArrayLiteral("PUBLISH"), m_ownChannel, QByteArrayLiteral("beat")},
         nullptr, nullptr);
}

void RedisLink::goodbye()
{
    // The process key goes at once, so that the other processes need not wait for it to expire.
    // Written out now, without waiting for the answer: the connection is freed right after.
    m_stopping = true;
    if (isUp() && m_commands.context) {
        send(m_commands,
             {QByteArrayLiteral("DEL"), m_owner.prefix + processSpace + m_owner.processId}, nullptr,
             nullptr);
        redisAsyncHandleWrite(m_commands.context);
    }
}

// ---------------------------------------------------------------------------------------------

Redis::Private::Private()
    : processId(newProcessId())
{}

Redis::Private::~Private()
{
    stop();
}

QString Redis::Private::configure(const ServerOptions& options)
{
    prefix = options.redisPrefix.toUtf8();
    maxQueued = std::max<qint64>(options.redisMaxQueuedBytes, 1024);
    ownEventLoop = options.eventDispatcher == ServerOptions::EventDispatcher::Epoll;
    if (options.redisUrl.isEmpty()) {
        return QString();
    }
    QString error;
    if (!parseRedisUrl(options.redisUrl, &address, &error)) {
        return configurationError = QStringLiteral("Redis URL: ") + error;
    }
    if (!options.redisPasswordFile.isEmpty()) {
        QFile file(options.redisPasswordFile);
        if (!file.open(QIODevice::ReadOnly)) {
            return configurationError =
                       QStringLiteral("Redis password file: ") + file.errorString();
        }
        // The first line without its line ending; spaces are the password's own.
        password = file.readLine();
        while (password.endsWith('\n') || password.endsWith('\r')) {
            password.chop(1);
        }
        if (password.isEmpty()) {
            return configurationError =
                       QStringLiteral("Redis password file: the first line is empty");
        }
    }
    enabled = true;
    return QString();
}

void Redis::Private::start()
{
    if (!enabled || thread) {
        return;
    }
    thread = new QThread;
    thread->setObjectName(QStringLiteral("KemWebSocketServer Redis"));
    if (ownEventLoop) {
        thread->setEventDispatcher(new EpollEventDispatcher);
    }
    link = new RedisLink(*this);
    link->moveToThread(thread);
    QObject::connect(thread, &QThread::started, link, [this] { link->begin(); });
    thread->start();
}

void Redis::Private::stop()
{
    if (!thread) {
        return;
    }
    up.store(false);
    RedisLink* const current = link;
    runOn(current, [current] {
        current->goodbye();
        delete current;
    });
    link = nullptr;
    thread->quit();
    thread->wait();
    delete thread;
    thread = nullptr;
}

QByteArray Redis::Private::channelFor(const QString& topic) const
{
    return prefix + topicSpace + escapeRedisName(topic);
}

bool Redis::Private::reserve(qint64 bytes)
{
    if (queued.fetch_add(bytes, std::memory_order_relaxed) + bytes > maxQueued) {
        queued.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void Redis::Private::publish(const QString& topic, const QByteArray& text)
{
    if (!link) {
        return;
    }
    if (!up.load(std::memory_order_relaxed)) {
        droppedAway.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    QByteArray channel = channelFor(topic);
    QByteArray payload = processId + text;
    const qint64 bytes = channel.size() + payload.size() + commandOverhead;
    if (!reserve(bytes)) {
        droppedBusy.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    RedisLink* const target = link;
    postTo(target, [target, channel = std::move(channel), payload = std::move(payload), bytes] {
        target->publish(channel, payload, bytes);
    });
}

void Redis::Private::want(const QString& topic, bool wanted) const
{
    if (link) {
        RedisLink* const target = link;
        postTo(target, [target, topic, wanted] { target->want(topic, wanted); });
    }
}

QByteArray Redis::Private::renderMetrics() const
{
    if (!enabled) {
        return QByteArray();
    }
    QByteArray out;
    const auto family = [&out](const char* name, const char* type, const char* help) {
        out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    };
    const auto value = [&out](const char* name, std::uint64_t number) {
        out += QByteArray(name) + ' ' + QByteArray::number(number) + '\n';
    };
    family("kem_redis_up", "gauge", "1 while the link to Redis is up, 0 while it is away.");
    value("kem_redis_up", up.load() ? 1 : 0);
    family("kem_redis_connects_total", "counter", "Times the link to Redis came up.");
    value("kem_redis_connects_total", connects.load());
    family("kem_redis_disconnects_total", "counter", "Times the link to Redis was lost.");
    value("kem_redis_disconnects_total", disconnects.load());
    family("kem_redis_published_total", "counter",
           "Publishes sent to Redis for the other processes.");
    value("kem_redis_published_total", published.load());
    family("kem_redis_received_total", "counter",
           "Publishes of other processes received from Redis.");
    value("kem_redis_received_total", received.load());
    family("kem_redis_dropped_total", "counter",
           "Publishes that did not cross: Redis away, too much waiting, or not a valid text.");
    value("kem_redis_dropped_total{reason=\"away\"}", droppedAway.load());
    value("kem_redis_dropped_total{reason=\"busy\"}", droppedBusy.load());
    value("kem_redis_dropped_total{reason=\"invalid\"}", droppedInvalid.load());
    family("kem_redis_channels", "gauge", "Topics' channels subscribed in Redis now.");
    value("kem_redis_channels", static_cast<std::uint64_t>(std::max(0, channels.load())));
    family("kem_redis_queued_bytes", "gauge",
           "Bytes of publishes and commands waiting for Redis or its answer.");
    value("kem_redis_queued_bytes", static_cast<std::uint64_t>(std::max<qint64>(0, queued.load())));
    return out;
}

// ---------------------------------------------------------------------------------------------

Redis::Redis()
    : d(std::make_unique<Private>())
{}

Redis::~Redis() = default;

bool Redis::isEnabled() const
{
    return d->enabled;
}

bool Redis::isConnected() const
{
    return d->up.load();
}

QByteArray Redis::processId() const
{
    return d->processId;
}

QByteArray Redis::processKey(const QByteArray& id) const
{
    return d->prefix + processSpace + id;
}

int Redis::processLifetimeMs()
{
    return processLifetime;
}

int Redis::processRefreshMs()
{
    return processRefresh;
}

QByteArray Redis::key(const QStringList& parts) const
{
    QByteArray out = d->prefix + appSpace;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += ':';
        }
        out += escapeRedisName(parts[i]);
    }
    return out;
}

void Redis::command(const QList<QByteArray>& arguments, QObject* context, ReplyCallback done)
{
    if (!context || !done) {
        return;
    }
    auto route = ReplyRoute::to(context, std::move(done));
    if (!d->link || arguments.isEmpty()) {
        route->deliver(hostError(d->enabled ? "Redis unavailable" : "Redis is not configured"));
        return;
    }
    if (!d->up.load(std::memory_order_relaxed)) {
        route->deliver(hostError("Redis unavailable"));
        return;
    }
    qint64 bytes = commandOverhead;
    for (const QByteArray& argument : arguments) {
        bytes += argument.size() + 16;
    }
    if (!d->reserve(bytes)) {
        route->deliver(hostError("Redis busy: too much is waiting for it"));
        return;
    }
    RedisLink* const target = d->link;
    postTo(target, [target, arguments, route, bytes] { target->command(arguments, route, bytes); });
}

} // namespace KemWebSocket
