// The load of kem-load-client: connections that each keep a number of "echo" messages in flight
// and check every reply. A LoadWorker and its connections live on one thread; only the shared
// budget is touched by several threads.
#pragma once

#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

class QWebSocket;

namespace KemServerBench {

/// What every connection does, the same for all.
struct LoadPlan
{
    QUrl url;
    int inFlight = 32;
    /// The "data" member of every message, as JSON text, and the value the reply must carry.
    QString dataText;
    QJsonValue data;
};

/// The messages of the whole run, numbered from 0; the first \c warmup are not measured.
/// Thread-safe.
class MessageBudget
{
public:
    MessageBudget(qint64 warmup, qint64 measured)
        : m_warmup(warmup)
        , m_total(warmup + measured)
    {}

    /// The number of the next message to send, or -1 when all have been handed out.
    qint64 claim()
    {
        const qint64 index = m_next.fetch_add(1, std::memory_order_relaxed);
        return index < m_total ? index : -1;
    }
    bool isMeasured(qint64 index) const { return index >= m_warmup; }

    /// Messages sent and not answered yet, over all connections.
    std::atomic<qint64> outstanding{0};

private:
    const qint64 m_warmup;
    const qint64 m_total;
    std::atomic<qint64> m_next{0};
};

/// What one worker measured. Times are std::chrono::steady_clock nanoseconds.
struct LoadResult
{
    std::vector<qint64> latenciesNs; ///< one per measured message
    qint64 firstMeasuredSendNs = std::numeric_limits<qint64>::max();
    qint64 lastMeasuredReplyNs = std::numeric_limits<qint64>::min();
};

class LoadConnection;

/// Runs connections number \a firstConnection .. \a firstConnection + \a count - 1.
/// open() and start() are called on the worker's thread; opened(), finished() and failed() tell
/// the main thread how far it got.
class LoadWorker : public QObject
{
    Q_OBJECT
public:
    LoadWorker(const LoadPlan& plan, MessageBudget& budget, int firstConnection, int count);
    ~LoadWorker() override;

    /// Opens every connection; emits opened() once all are open.
    void open();
    /// Sends the first messages on every connection; emits finished() once every message that
    /// was claimed here is answered and every connection is closed.
    void start();

    /// What was measured; valid after finished().
    LoadResult takeResult();

    // Called by the connections.
    void connectionOpened();
    void connectionDone();
    void fail(const QString& message);
    LoadResult& result() { return m_result; }
    const LoadPlan& plan() const { return m_plan; }
    MessageBudget& budget() { return m_budget; }

Q_SIGNALS:
    void opened();
    void finished();
    void failed(const QString& message);

private:
    LoadPlan m_plan;
    MessageBudget& m_budget;
    int m_firstConnection;
    int m_count;
    std::vector<LoadConnection*> m_connections;
    int m_open = 0;
    int m_done = 0;
    bool m_failed = false;
    LoadResult m_result;
};

/// One WebSocket connection: keeps up to plan().inFlight messages outstanding, matches each reply
/// to the message it answers by uuid, and checks the reply's members.
class LoadConnection : public QObject
{
public:
    LoadConnection(LoadWorker& worker, int index);

    void open();
    void start();

private:
    struct Outstanding
    {
        qint64 index;
        qint64 sentNs;
    };

    bool sendNext();
    void onTextMessage(const QString& text);
    void onDisconnected();
    void finishIfDone();

    LoadWorker& m_worker;
    int m_index;
    QString m_uuidPrefix;
    QWebSocket* m_socket;
    QHash<QString, Outstanding> m_outstanding;
    bool m_connected = false;
    bool m_exhausted = false;
    bool m_closing = false;
};

} // namespace KemServerBench
