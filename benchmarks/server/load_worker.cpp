/*
 * Drives echo messages over one thread's share of the WebSocket connections and records the
 * latency of the measured ones. open() creates and opens the connections; start(), called when the
 * whole run is connected, fills each connection's window. From then on every accepted reply
 * triggers the next send, until the budget shared with the other workers is used up. A connection
 * then waits for its remaining replies and closes itself, and the worker reports finished() when
 * its last connection has closed.
 */
#include "load_worker.h"

#include <QAbstractSocket>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QWebSocket>

#include <chrono>

namespace KemServerBench {

namespace {

// A steady clock does not jump when the system time is set, and its stamps can be compared between
// threads.
qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Replies are quoted in failure messages; a long one is cut.
QString quoted(const QString& text)
{
    constexpr int limit = 300;
    return QLatin1Char('\'') +
           (text.size() > limit ? text.left(limit) + QStringLiteral("...") : text) +
           QLatin1Char('\'');
}

} // namespace

// Copies the plan but only refers to the budget. No connection is created here, because the
// constructor runs before the worker is moved to its thread.
LoadWorker::LoadWorker(const LoadPlan& plan, MessageBudget& budget, int firstConnection, int count)
    : m_plan(plan)
    , m_budget(budget)
    , m_firstConnection(firstConnection)
    , m_count(count)
{}

LoadWorker::~LoadWorker() = default;

void LoadWorker::open()
{
    for (int i = 0; i < m_count; ++i) {
        // The worker is the parent and deletes its connections; the vector does not own them.
        m_connections.push_back(new LoadConnection(*this, m_firstConnection + i));
    }
    for (LoadConnection* connection : m_connections) {
        connection->open();
    }
}

void LoadWorker::start()
{
    for (LoadConnection* connection : m_connections) {
        connection->start();
    }
}

// Moves the latencies out, so a second call would find none.
LoadResult LoadWorker::takeResult()
{
    return std::move(m_result);
}

void LoadWorker::connectionOpened()
{
    if (++m_open == m_count) {
        Q_EMIT opened();
    }
}

void LoadWorker::connectionDone()
{
    if (++m_done == m_count) {
        Q_EMIT finished();
    }
}

void LoadWorker::fail(const QString& message)
{
    // The first failure is the one worth reporting; what follows from it is noise.
    if (m_failed) {
        return;
    }
    m_failed = true;
    Q_EMIT failed(message);
}

LoadConnection::LoadConnection(LoadWorker& worker, int index)
    : QObject(&worker)
    , m_worker(worker)
    , m_index(index)
    , m_uuidPrefix(QString::number(index) + QLatin1Char('-'))
    , m_socket(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this))
{
    m_outstanding.reserve(worker.plan().inFlight * 2);
    connect(m_socket, &QWebSocket::connected, this, [this] {
        // Lets onDisconnected() tell a failed opening from a later loss.
        m_connected = true;
        m_worker.connectionOpened();
    });
    connect(m_socket, &QWebSocket::textMessageReceived, this, &LoadConnection::onTextMessage);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, [this] {
        m_worker.fail(QStringLiteral("connection %1 got a binary message").arg(m_index));
    });
    connect(m_socket, &QWebSocket::disconnected, this, &LoadConnection::onDisconnected);
    // The overload has to be picked because error is also the name of a getter.
    connect(
        m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
        [this](QAbstractSocket::SocketError) {
            // Errors after our own close are part of shutting down, not failures.
            if (!m_closing) {
                m_worker.fail(
                    QStringLiteral("connection %1: %2").arg(m_index).arg(m_socket->errorString()));
            }
        });
}

void LoadConnection::open()
{
    m_socket->open(m_worker.plan().url);
}

void LoadConnection::start()
{
    for (int i = 0; i < m_worker.plan().inFlight; ++i) {
        if (!sendNext()) {
            break;
        }
    }
    // Other connections may have used up the budget before this one got a message. No reply would
    // then come to trigger the close, so it is checked here too.
    finishIfDone();
}

// Sends one message, or returns false once the budget is spent; m_exhausted then stops further
// claims.
bool LoadConnection::sendNext()
{
    if (m_exhausted) {
        return false;
    }
    const qint64 index = m_worker.budget().claim();
    if (index < 0) {
        m_exhausted = true;
        return false;
    }
    const QString uuid = m_uuidPrefix + QString::number(index);
    // The uuid holds only digits and a hyphen, such as "3-57" for message 57 on connection 3, so
    // it needs no escaping.
    const QString text = QStringLiteral("{\"type\":\"echo\",\"typeId\":1,\"uuid\":\"") + uuid +
                         QStringLiteral("\",\"data\":") + m_worker.plan().dataText +
                         QLatin1Char('}');
    // Relaxed order is enough: this is a mere count, and no other data is published through it.
    m_worker.budget().outstanding.fetch_add(1, std::memory_order_relaxed);
    // Taken after the text is built, so latency covers the send but not the building.
    const qint64 sentNs = nowNs();
    m_outstanding.insert(uuid, Outstanding{index, sentNs});
    m_socket->sendTextMessage(text);
    return true;
}

void LoadConnection::onTextMessage(const QString& text)
{
    // Taken before parsing, so the client's own checks do not add to the latency.
    const qint64 receivedNs = nowNs();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        m_worker.fail(QStringLiteral("connection %1 got a reply that is not a JSON object: %2")
                          .arg(m_index)
                          .arg(quoted(text)));
        return;
    }
    const QJsonObject reply = document.object();
    const QString uuid = reply.value(QStringLiteral("uuid")).toString();
    const auto found = m_outstanding.constFind(uuid);
    if (found == m_outstanding.constEnd()) {
        // The hyphen in the prefix matters: without it, connection 1 would take "12-7" for its
        // own.
        const QString whose = uuid.startsWith(m_uuidPrefix)
                                  ? QStringLiteral("a uuid of this connection that is not "
                                                   "outstanding (answered twice or never sent)")
                                  : QStringLiteral("a uuid that is not this connection's");
        m_worker.fail(QStringLiteral("connection %1 got a reply with %2: %3")
                          .arg(m_index)
                          .arg(whose, quoted(text)));
        return;
    }
    // toInt() gives 0 for anything but a number, so a typeId sent as the string "1" is refused.
    if (reply.value(QStringLiteral("type")).toString() != QLatin1String("echo") ||
        reply.value(QStringLiteral("typeId")).toInt() != 1 ||
        reply.value(QStringLiteral("data")) != m_worker.plan().data) {
        m_worker.fail(QStringLiteral("connection %1 got a reply that is not the echo of its "
                                     "message: %2")
                          .arg(m_index)
                          .arg(quoted(text)));
        return;
    }
    // Copied first, because erase() invalidates the iterator.
    const Outstanding message = found.value();
    m_outstanding.erase(found);
    m_worker.budget().outstanding.fetch_sub(1, std::memory_order_relaxed);
    // With a warm-up of 20000, message 19999 is only checked and message 20000 is the first one
    // recorded.
    if (m_worker.budget().isMeasured(message.index)) {
        LoadResult& result = m_worker.result();
        result.latenciesNs.push_back(receivedNs - message.sentNs);
        result.firstMeasuredSendNs = std::min(result.firstMeasuredSendNs, message.sentNs);
        result.lastMeasuredReplyNs = std::max(result.lastMeasuredReplyNs, receivedNs);
    }
    // One send per reply keeps the window full. The return value is not needed, since
    // finishIfDone() looks at m_exhausted.
    sendNext();
    finishIfDone();
}

void LoadConnection::finishIfDone()
{
    if (m_closing || !m_exhausted || !m_outstanding.isEmpty()) {
        return;
    }
    // Set before close(), so that the signals it causes are taken as expected.
    m_closing = true;
    m_socket->close(QWebSocketProtocol::CloseCodeNormal);
}

void LoadConnection::onDisconnected()
{
    if (!m_connected) {
        m_worker.fail(QStringLiteral("connection %1 could not open %2: %3")
                          .arg(m_index)
                          .arg(m_worker.plan().url.toString(), m_socket->errorString()));
        return;
    }
    if (!m_closing) {
        m_worker.fail(QStringLiteral("connection %1 was closed with %2 replies outstanding "
                                     "(close code %3, reason '%4')")
                          .arg(m_index)
                          .arg(m_outstanding.size())
                          .arg(static_cast<int>(m_socket->closeCode()))
                          .arg(m_socket->closeReason()));
        return;
    }
    // Reached only after a close this side began, so finished() implies that every connection here
    // got all its replies.
    m_worker.connectionDone();
}

} // namespace KemServerBench
