// The topics' bookkeeping (internal): server-wide, how many subscribers each topic has on each
// serving thread, behind a reader-writer lock that publishes share; per thread, the subscribed
// connections themselves, touched by that thread alone. A publish is one posted event per
// thread that has subscribers, carrying the text and one frame of it that every subscriber's
// queue shares (compressed ones are made once per thread as the subscribers need them). With a
// Redis link, a publish also goes to the other processes, and theirs arrive through the link.
#pragma once

#include <KemWebSocketServer/connection.h>
#include <KemWebSocketServer/kemwebsocketserver_export.h>
#include <KemWebSocketServer/redis.h>
#include <KemWebSocketServer/topics.h>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

namespace KemWebSocket {

class ThreadTopics;

struct KEMWEBSOCKETSERVER_NO_EXPORT Topics::Private
{
    struct Entry
    {
        std::vector<int> perThread; // subscribers on each serving thread
        int total = 0;
    };

    // Called when a connection on \a thread subscribes to \a topic or leaves it.
    void added(const QString& topic, int thread);
    void removed(const QString& topic, int thread);

    // The serving threads' halves, set before any connection and cleared before the threads go.
    void setThreads(std::vector<ThreadTopics*> all);

    // Hands \a text, framed as \a frame, to the subscribers of \a topic on every thread but
    // those of \a except; under the lock, shared or not. Each thread takes the frame's size off
    // \a waiting (when given) once it has queued it.
    void post(const QString& topic, const Entry& entry, const QByteArray& text,
              const QByteArray& frame, const std::shared_ptr<ConnectionHandle::Shared>& except,
              const std::shared_ptr<std::atomic<qint64>>& waiting = nullptr);

    // Delivers \a text that another process published to \a topic; false when what waits for
    // the serving threads from Redis is at its bound (the text is dropped). The link's thread.
    bool deliverRemote(const QString& topic, const QByteArray& text);

    // The server's Redis link (set before any connection; its Private is null while disabled).
    Redis* redis = nullptr;
    Redis::Private* link = nullptr;
    // Bytes of other processes' publishes posted to the serving threads and not delivered yet.
    std::shared_ptr<std::atomic<qint64>> remoteWaiting = std::make_shared<std::atomic<qint64>>(0);
    qint64 remoteMax = 0;

    mutable std::shared_mutex mutex;
    QHash<QString, Entry> topics;
    std::vector<ThreadTopics*> threads;
    qint64 subscriptions = 0;
    std::atomic<std::uint64_t> publishes{0};
};

/// The subscribers of one serving thread. Lives on that thread; subscribe(), unsubscribe() and
/// the deliveries run there.
class ThreadTopics : public QObject
{
public:
    ThreadTopics(Topics& topics, int index)
        : m_topics(topics)
        , m_index(index)
    {}

    Topics& topics() const { return m_topics; }

    void subscribe(const QString& topic, Connection* connection);
    void unsubscribe(const QString& topic, Connection* connection);

    // Queues \a text (\a frame plainly) on every local subscriber of \a topic but the one
    // \a except shares.
    void deliver(const QString& topic, const QByteArray& text, const QByteArray& frame,
                 const ConnectionHandle::Shared* except);

protected:
    void customEvent(QEvent* event) override;

private:
    Topics& m_topics;
    const int m_index;
    QHash<QString, QList<Connection*>> m_subscribers;
};

} // namespace KemWebSocket
