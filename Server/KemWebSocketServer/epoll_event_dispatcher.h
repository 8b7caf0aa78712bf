/// \file
/// An event dispatcher on Linux epoll: a turn costs what is ready and due, not what is registered.
/// wakeUp() and interrupt() are thread-safe; everything else runs on the dispatcher's own thread.
#pragma once

#include <KemWebSocketServer/kemwebsocketserver_export.h>

#include <QAbstractEventDispatcher>

#include <memory>

namespace KemWebSocket {

/// Qt's event dispatcher interface on epoll(7), for a thread holding thousands of mostly idle
/// connections: one turn costs in proportion to the ready sockets and the due timers, where
/// Qt's own dispatchers poll every registered socket on every turn.
///
/// Install it before the thread's first event loop: QCoreApplication::setEventDispatcher()
/// before the application object is made, QThread::setEventDispatcher() before start(). Either
/// takes ownership.
///
/// A turn of processEvents() sends the posted events, waits when asked to, then delivers the
/// socket notifiers whose descriptors are ready (QEvent::SockAct, level-triggered: a notifier
/// keeps firing while its condition holds) and the due timers (QTimerEvent), each through
/// QCoreApplication::sendEvent(). Hang-ups and errors reach every notifier of the descriptor,
/// as with poll(). Timers follow Qt's kinds: precise to the millisecond, coarse within 5% of
/// the interval (aligned to round times so that timers share wake-ups), very coarse in whole
/// seconds; a zero interval fires on every turn.
class KEMWEBSOCKETSERVER_EXPORT EpollEventDispatcher final : public QAbstractEventDispatcher
{
    Q_OBJECT

public:
    /// Opens the epoll and wake-up descriptors; failing to open them is fatal (qFatal).
    explicit EpollEventDispatcher(QObject* parent = nullptr);
    /// Closes both descriptors. Notifiers and timers still registered are forgotten.
    ~EpollEventDispatcher() override;

    /// One turn. Returns whether it delivered a socket notifier, fired a timer of nonzero
    /// interval, or was woken; zero-interval timers do not count, so that a loop running
    /// "while there is work" ends. Ends early, having consumed one, while an interrupt() is
    /// outstanding.
    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    /// Several notifiers of different types on one descriptor share its epoll registration. A
    /// second notifier of the same type replaces the first, with a warning. A descriptor that
    /// epoll refuses (a regular file) counts as always readable and writable, as poll() says.
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    /// Also cancels the notifier's delivery if it is due later in the current turn, so that a
    /// handler may disable or delete another notifier of the same turn.
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    using QAbstractEventDispatcher::registerTimer;
    /// \a interval is in milliseconds; registering an id again replaces its timer. A timer is
    /// not sent again while its own timerEvent() runs (in a nested event loop).
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject* object) override;
    /// Returns whether \a timerId was registered.
    bool unregisterTimer(int timerId) override;
    /// Returns whether \a object had timers.
    bool unregisterTimers(QObject* object) override;
    /// The timers of \a object as they were registered, by id.
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    /// Milliseconds until the timer fires, rounded up; 0 when due, -1 for an unknown id.
    int remainingTime(int timerId) override;

    /// Makes the current or next wait return. Cheap and coalesced: while a wake-up is
    /// outstanding, further calls write nothing. Thread-safe.
    void wakeUp() override;
    /// Makes the current processEvents() return at its next step, or the next one return
    /// before it waits; each call ends one processEvents(). Thread-safe.
    void interrupt() override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace KemWebSocket
