// Calls handed from one thread to another through Qt's event queues (internal). The call
// travels inside the event it is posted as, so nothing but the event crosses threads; the
// receiver runs it from customEvent(). Qt's queue orders the call after everything its sender
// did, but Qt's mutexes are invisible to ThreadSanitizer, so in such a build the hand-over is
// annotated as the release and acquire it is.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace KemWebSocket {

/// An event that carries a call. Destroyed uncalled when its receiver goes first.
class CallEvent : public QEvent
{
public:
    static QEvent::Type eventType()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

    /// Runs the call; what a receiver's customEvent() does with an event of eventType().
    static bool runIfCall(QEvent* event)
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(event);
#endif
        if (event->type() != eventType()) {
            return false;
        }
        static_cast<CallEvent*>(event)->run();
        return true;
    }

protected:
    CallEvent()
        : QEvent(eventType())
    {}
    virtual void run() = 0;
};

namespace Detail {
template <typename Call>
class CallEventOf final : public CallEvent
{
public:
    explicit CallEventOf(Call&& call)
        : m_call(std::move(call))
    {}

private:
    void run() override { m_call(); }
    Call m_call;
};
} // namespace Detail

/// Runs \a call on \a receiver's thread, from its event loop, unless \a receiver is destroyed
/// first (then \a call is destroyed uncalled). \a receiver's customEvent() must pass events to
/// CallEvent::runIfCall(). Safe from any thread.
template <typename Call>
void postTo(QObject* receiver, Call call)
{
    auto* event = new Detail::CallEventOf<Call>(std::move(call));
#if defined(__SANITIZE_THREAD__)
    __tsan_release(event);
#endif
    QCoreApplication::postEvent(receiver, event);
}

/// postTo(), then waits until \a call has run. Never from \a receiver's own thread. The wait is
/// a mutex and a condition variable, which ThreadSanitizer sees, rather than a future.
template <typename Call>
void runOn(QObject* receiver, Call call)
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    postTo(receiver, [&, run = std::move(call)]() mutable {
        run();
        const std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&done] { return done; });
}

} // namespace KemWebSocket
