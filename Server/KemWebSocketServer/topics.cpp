#include "reply_text_p.h"
#include "topic_registry_p.h"

#include "cross_thread_p.h"
#include "redis_p.h"
#include "websocket_deflate_p.h"
#include "websocket_frames_p.h"

#include <KemWebSocketServer/message_registry.h>

#include <mutex>
#include <utility>

namespace KemWebSocket {

Topics::Topics()
    : d(std::make_unique<Private>())
{}

Topics::~Topics() = default;

int Topics::publish(const QString& topic, const ReplyMessage& reply, const ConnectionHandle& except)
{
    // Serialised and framed once, outside the lock; every subscriber's queue shares the frame.
    const QByteArray text = replyText(reply);
    const QByteArray frame = textFrame(text);
    if (d->link) {
        // Whether or not this process has subscribers: the others may.
        d->link->publish(topic, text);
    }
    const std::shared_lock<std::shared_mutex> lock(d->mutex);
    const auto found = d->topics.constFind(topic);
    if (found == d->topics.cend()) {
        return 0;
    }
    d->publishes.fetch_add(1, std::memory_order_relaxed);
    d->post(topic, *found, text, frame, except.m_shared);
    return found->total;
}

void Topics::Private::post(const QString& topic, const Entry& entry, const QByteArray& text,
                           const QByteArray& frame,
                           const std::shared_ptr<ConnectionHandle::Shared>& except,
                           const std::shared_ptr<std::atomic<qint64>>& waiting)
{
    for (std::size_t i = 0; i < threads.size(); ++i) {
        if (entry.perThread[i] == 0) {
            continue;
        }
        // Posted under the lock, so that no thread's half is destroyed while a post is on its
        // way; Qt's queue of each thread keeps the posts of one publisher in order.
        ThreadTopics* thread = threads[i];
        postTo(thread, [thread, topic, text, frame, skip = except, waiting] {
            thread->deliver(topic, text, frame, skip.get());
            if (waiting) {
                waiting->fetch_sub(frame.size(), std::memory_order_relaxed);
            }
        });
    }
}

bool Topics::Private::deliverRemote(const QString& topic, const QByteArray& text)
{
    const QByteArray frame = textFrame(text);
    const std::shared_lock<std::shared_mutex> lock(mutex);
    const auto found = topics.constFind(topic);
    if (found == topics.cend()) {
        return true;
    }
    // Counted until every thread has queued it on its subscribers: a serving thread that falls
    // behind makes the link drop, not the process grow.
    qint64 bytes = 0;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        bytes += found->perThread[i] > 0 ? frame.size() : 0;
    }
    if (remoteWaiting->fetch_add(bytes, std::memory_order_relaxed) + bytes > remoteMax) {
        remoteWaiting->fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    publishes.fetch_add(1, std::memory_order_relaxed);
    post(topic, *found, text, frame, nullptr, remoteWaiting);
    return true;
}

int Topics::publish(const QString& topic, const QString& type, int typeId, const QJsonValue& data,
                    const ConnectionHandle& except)
{
    return publish(topic, DataReply(type, typeId, QString(), data), except);
}

int Topics::subscriberCount(const QString& topic) const
{
    const std::shared_lock<std::shared_mutex> lock(d->mutex);
    return d->topics.value(topic).total;
}

int Topics::topicCount() const
{
    const std::shared_lock<std::shared_mutex> lock(d->mutex);
    return static_cast<int>(d->topics.size());
}

qint64 Topics::subscriptionCount() const
{
    const std::shared_lock<std::shared_mutex> lock(d->mutex);
    return d->subscriptions;
}

void Topics::Private::added(const QString& topic, int thread)
{
    const std::unique_lock<std::shared_mutex> lock(mutex);
    const auto index = static_cast<std::size_t>(thread);
    if (index >= threads.size()) {
        return; // the server is going: no publish reaches any thread from now on
    }
    Entry& entry = topics[topic];
    if (entry.perThread.empty()) {
        entry.perThread.resize(threads.size());
    }
    ++entry.perThread[index];
    ++subscriptions;
    if (++entry.total == 1 && link) {
        link->want(topic, true); // under the lock: the link sees a topic's changes in order
    }
}

void Topics::Private::removed(const QString& topic, int thread)
{
    const std::unique_lock<std::shared_mutex> lock(mutex);
    const auto found = topics.find(topic);
    if (found == topics.end() || static_cast<std::size_t>(thread) >= found->perThread.size()) {
        return;
    }
    --found->perThread[static_cast<std::size_t>(thread)];
    --subscriptions;
    if (--found->total == 0) {
        topics.erase(found);
        if (link) {
            link->want(topic, false);
        }
    }
}

void Topics::Private::setThreads(std::vector<ThreadTopics*> all)
{
    const std::unique_lock<std::shared_mutex> lock(mutex);
    threads = std::move(all);
    if (threads.empty()) {
        if (link) {
            for (auto it = topics.cbegin(); it != topics.cend(); ++it) {
                link->want(it.key(), false);
            }
        }
        topics.clear();
        subscriptions = 0;
    }
}

void ThreadTopics::subscribe(const QString& topic, Connection* connection)
{
    m_subscribers[topic].append(connection);
    m_topics.d->added(topic, m_index);
}

void ThreadTopics::unsubscribe(const QString& topic, Connection* connection)
{
    const auto found = m_subscribers.find(topic);
    if (found == m_subscribers.end() || !found->removeOne(connection)) {
        return;
    }
    if (found->isEmpty()) {
        m_subscribers.erase(found);
    }
    m_topics.d->removed(topic, m_index);
}

void ThreadTopics::deliver(const QString& topic, const QByteArray& text, const QByteArray& frame,
                           const ConnectionHandle::Shared* except)
{
    // A copy of the list (shared until written): a subscriber that is closed for being too slow
    // leaves its topics in the middle of this loop. It is deleted later, from the event loop.
    const QList<Connection*> subscribers = m_subscribers.value(topic);
    OutgoingText outgoing(text, frame);
    for (Connection* connection : subscribers) {
        connection->pushText(outgoing, except);
    }
}

void ThreadTopics::customEvent(QEvent* event)
{
    if (!CallEvent::runIfCall(event)) {
        QObject::customEvent(event);
    }
}

} // namespace KemWebSocket
