#include <KemWebSocketServer/epoll_event_dispatcher.h>

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace KemWebSocket {

namespace {

using Nanoseconds = std::int64_t;
constexpr Nanoseconds nanosecondsPerMillisecond = 1000000;
constexpr Nanoseconds nanosecondsPerSecond = 1000 * nanosecondsPerMillisecond;

Nanoseconds monotonicNow()
{
    // steady_clock is CLOCK_MONOTONIC on Linux: no jumps when the wall clock is set.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whole milliseconds from \a now until \a deadline, rounded up so that a wait never ends
// before the deadline; 0 when due.
int millisecondsUntil(Nanoseconds deadline, Nanoseconds now)
{
    if (deadline <= now) {
        return 0;
    }
    const Nanoseconds ms =
        (deadline - now + nanosecondsPerMillisecond - 1) / nanosecondsPerMillisecond;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The epoll events each notifier type asks for, indexed by QSocketNotifier::Type.
constexpr int notifierTypeCount = 3;
constexpr std::uint32_t interestOf[notifierTypeCount] = {EPOLLIN, EPOLLOUT, EPOLLPRI};
// The events each type is delivered for: hang-ups and errors wake every type, as with poll().
constexpr std::uint32_t brokenEvents = EPOLLHUP | EPOLLERR;
constexpr std::uint32_t deliveredOn[notifierTypeCount] = {
    EPOLLIN | brokenEvents, EPOLLOUT | brokenEvents, EPOLLPRI | brokenEvents};

constexpr std::uint8_t typeBit(int type)
{
    return static_cast<std::uint8_t>(1U << static_cast<unsigned>(type));
}

const char* typeName(int type)
{
    static const char* const names[notifierTypeCount] = {"Read", "Write", "Exception"};
    return names[type];
}

// Rounds a coarse timer's deadline to the roundest time within 5% of its interval, so that
// timers of similar intervals fall due together and the thread wakes less often.
Nanoseconds alignCoarse(Nanoseconds ideal, Nanoseconds period)
{
    static constexpr Nanoseconds boundaries[] = {
        1000 * nanosecondsPerMillisecond, 500 * nanosecondsPerMillisecond,
        250 * nanosecondsPerMillisecond,  100 * nanosecondsPerMillisecond,
        50 * nanosecondsPerMillisecond,   25 * nanosecondsPerMillisecond,
        10 * nanosecondsPerMillisecond,   5 * nanosecondsPerMillisecond,
        nanosecondsPerMillisecond};
    const Nanoseconds slack = period / 20;
    for (const Nanoseconds boundary : boundaries) {
        const Nanoseconds rounded = (ideal + boundary / 2) / boundary * boundary;
        if (rounded >= ideal - slack && rounded <= ideal + slack) {
            return rounded;
        }
    }
    return ideal;
}

Nanoseconds nearestSecond(Nanoseconds t)
{
    return (t + nanosecondsPerSecond / 2) / nanosecondsPerSecond * nanosecondsPerSecond;
}

// The longest interval scheduled as given, about 73 years; longer ones are cut to it, so that
// deadlines in nanoseconds cannot overflow.
constexpr qint64 maxIntervalMilliseconds = INT64_MAX / nanosecondsPerMillisecond / 4;

// What one turn reads from epoll at most; more ready descriptors wait for the next turn,
// which epoll serves round-robin.
constexpr int maxEventsPerTurn = 256;

} // namespace

class KEMWEBSOCKETSERVER_NO_EXPORT EpollEventDispatcher::Private
{
public:
    // The notifiers of one descriptor, which share its epoll registration.
    struct Socket
    {
        QSocketNotifier* notifiers[notifierTypeCount] = {};
        // The events the epoll registration asks for; 0 when not registered.
        std::uint32_t interest = 0;
        // Bit t: notifiers[t] waits in the delivery queue in this turn.
        std::uint8_t pending = 0;
        // epoll refused the descriptor (a regular file): ready on every turn, as poll() says.
        bool alwaysReady = false;
    };

    // One notifier's turn in the delivery queue, found again by descriptor and type, so that
    // an unregistered notifier is never reached through it.
    struct Delivery
    {
        int fd;
        int type;
    };

    struct Timer
    {
        QObject* object = nullptr;
        qint64 interval = 0;                       // as registered, in milliseconds
        Qt::TimerType type = Qt::CoarseTimer;      // as registered
        Qt::TimerType behaviour = Qt::CoarseTimer; // how it is scheduled
        Nanoseconds period = 0;
        Nanoseconds ideal = 0; // a coarse timer's deadline before its alignment
        Nanoseconds deadline = 0;
        std::uint64_t order = 0;        // first among equal deadlines fires first
        std::uint64_t registration = 0; // tells this timer from a later one of the same id
        std::uint64_t pass = 0;         // the latest activation pass that fired it
        bool active = false;            // its timerEvent() runs: not sent again meanwhile
    };

    // The timers in the order they fall due.
    struct QueueKey
    {
        Nanoseconds deadline;
        std::uint64_t order;
        int id;
        bool operator<(const QueueKey& other) const
        {
            return std::tie(deadline, order) < std::tie(other.deadline, other.order);
        }
    };

    Private();
    ~Private();
    Private(const Private&) = delete;
    Private& operator=(const Private&) = delete;

    void setInterest(int fd, Socket& socket);
    void forget(std::unordered_map<int, Socket>::iterator it);
    void queueReady(int fd, std::uint32_t events);
    int deliverSockets(bool& interrupted);
    void dropDeliveries();

    void schedule(int id, Timer& timer, Nanoseconds now);
    void reschedule(int id, Timer& timer, Nanoseconds now);
    void removeTimer(std::unordered_map<int, Timer>::iterator it);
    int activateTimers();

    void drainWakeUps();
    bool takeInterrupt();

    int epollFd = -1;
    int wakeFd = -1;
    std::atomic<bool> wakeUpPending{false};
    std::atomic<unsigned> interrupts{0};

    std::unordered_map<int, Socket> sockets;
    std::vector<int> alwaysReady;
    // Shared by nested turns: a turn inside a handler carries on with the outer turn's queue.
    std::vector<Delivery> deliveries;
    std::size_t nextDelivery = 0;

    std::unordered_map<int, Timer> timers;
    std::set<QueueKey> timerQueue;
    std::set<std::pair<QObject*, int>> timersByObject;
    std::uint64_t nextOrder = 0;
    std::uint64_t nextRegistration = 0;
    std::uint64_t activationPass = 0;
};

EpollEventDispatcher::Private::Private()
{
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        qFatal("EpollEventDispatcher: cannot create an epoll descriptor: %s", std::strerror(errno));
    }
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        qFatal("EpollEventDispatcher: cannot create an eventfd: %s", std::strerror(errno));
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wakeFd;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
        qFatal("EpollEventDispatcher: cannot watch the eventfd: %s", std::strerror(errno));
    }
}

EpollEventDispatcher::Private::~Private()
{
    ::close(wakeFd);
    ::close(epollFd);
}

// Brings the descriptor's epoll registration in line with its notifiers.
void EpollEventDispatcher::Private::setInterest(int fd, Socket& socket)
{
    std::uint32_t wanted = 0;
    for (int type = 0; type < notifierTypeCount; ++type) {
        if (socket.notifiers[type]) {
            wanted |= interestOf[type];
        }
    }
    if (wanted == socket.interest) {
        return;
    }
    if (socket.alwaysReady) {
        socket.interest = wanted;
        return;
    }

    epoll_event event{};
    event.events = wanted;
    event.data.fd = fd;
    int op = socket.interest == 0 ? EPOLL_CTL_ADD : (wanted == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD);
    int result = ::epoll_ctl(epollFd, op, fd, &event);
    // Our view and the kernel's part when a descriptor is closed while registered (epoll
    // forgets it) and its number comes back: try the other operation.
    if (result != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) {
        op = EPOLL_CTL_MOD;
        result = ::epoll_ctl(epollFd, op, fd, &event);
    } else if (result != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) {
        op = EPOLL_CTL_ADD;
        result = ::epoll_ctl(epollFd, op, fd, &event);
    }

    if (result == 0 || op == EPOLL_CTL_DEL) {
        // A failed removal means the descriptor is gone already, which is what was wanted.
        socket.interest = wanted;
    } else if (errno == EPERM) {
        socket.alwaysReady = true;
        socket.interest = wanted;
        alwaysReady.push_back(fd);
    } else {
        qWarning("EpollEventDispatcher: cannot watch descriptor %d: %s", fd, std::strerror(errno));
        socket.interest = 0;
    }
}

// Drops the entry of a descriptor whose last notifier went; its registration is gone already.
void EpollEventDispatcher::Private::forget(std::unordered_map<int, Socket>::iterator it)
{
    if (it->second.alwaysReady) {
        for (std::size_t i = 0; i < alwaysReady.size(); ++i) {
            if (alwaysReady[i] == it->first) {
                alwaysReady[i] = alwaysReady.back();
                alwaysReady.pop_back();
                break;
            }
        }
    }
    sockets.erase(it);
}

// Queues the notifiers of \a fd that \a events concern, each once per turn.
void EpollEventDispatcher::Private::queueReady(int fd, std::uint32_t events)
{
    const auto it = sockets.find(fd);
    if (it == sockets.end()) {
        // Left behind when a removal failed: level-triggered, it would end every wait. (When
        // the number was closed while a duplicate keeps the socket open, nothing can remove
        // it until the duplicate closes; close a socket after disabling its notifiers.)
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        return;
    }
    Socket& socket = it->second;
    for (int type = 0; type < notifierTypeCount; ++type) {
        if (socket.notifiers[type] && (events & deliveredOn[type]) &&
            !(socket.pending & typeBit(type))) {
            socket.pending |= typeBit(type);
            deliveries.push_back({fd, type});
        }
    }
}

// Sends the queued notifiers their events. Stops when an interrupt() is outstanding, which it
// consumes; what is left is dropped, and what is still ready shows again on the next turn.
int EpollEventDispatcher::Private::deliverSockets(bool& interrupted)
{
    int delivered = 0;
    while (nextDelivery < deliveries.size()) {
        if (takeInterrupt()) {
            interrupted = true;
            dropDeliveries();
            return delivered;
        }
        const Delivery item = deliveries[nextDelivery++];
        const auto it = sockets.find(item.fd);
        if (it == sockets.end() || !(it->second.pending & typeBit(item.type))) {
            continue; // unregistered since it was queued
        }
        it->second.pending &= static_cast<std::uint8_t>(~typeBit(item.type));
        QEvent event(QEvent::SockAct);
        // May unregister or delete any notifier, this one included, or run a nested turn.
        QCoreApplication::sendEvent(it->second.notifiers[item.type], &event);
        ++delivered;
    }
    deliveries.clear();
    nextDelivery = 0;
    return delivered;
}

void EpollEventDispatcher::Private::dropDeliveries()
{
    for (std::size_t i = nextDelivery; i < deliveries.size(); ++i) {
        const auto it = sockets.find(deliveries[i].fd);
        if (it != sockets.end()) {
            it->second.pending = 0;
        }
    }
    deliveries.clear();
    nextDelivery = 0;
}

// Sets a new timer's first deadline and queues it.
void EpollEventDispatcher::Private::schedule(int id, Timer& timer, Nanoseconds now)
{
    const qint64 ms = timer.interval < 0 ? 0 : std::min(timer.interval, maxIntervalMilliseconds);
    timer.behaviour = timer.type;
    // 5% of 20 ms is below a millisecond, and 5% of 20 s is a second: below and above, a
    // coarse timer is scheduled as the precise or very coarse one it amounts to.
    if (timer.behaviour == Qt::CoarseTimer) {
        if (ms <= 20) {
            timer.behaviour = Qt::PreciseTimer;
        } else if (ms >= 20000) {
            timer.behaviour = Qt::VeryCoarseTimer;
        }
    }
    if (ms == 0) {
        timer.behaviour = Qt::PreciseTimer;
    }

    switch (timer.behaviour) {
    case Qt::PreciseTimer:
        timer.period = ms * nanosecondsPerMillisecond;
        timer.deadline = now + timer.period;
        break;
    case Qt::CoarseTimer:
        timer.period = ms * nanosecondsPerMillisecond;
        timer.ideal = now + timer.period;
        timer.deadline = alignCoarse(timer.ideal, timer.period);
        break;
    case Qt::VeryCoarseTimer: {
        const qint64 seconds = (ms + 500) / 1000;
        timer.period = (seconds < 1 ? 1 : seconds) * nanosecondsPerSecond;
        timer.deadline = nearestSecond(now) + timer.period;
        break;
    }
    }
    timer.order = nextOrder++;
    timerQueue.insert({timer.deadline, timer.order, id});
}

// Moves a timer that fell due to its next deadline. A timer behind by more than a period
// skips the firings it missed rather than catching up in a burst.
void EpollEventDispatcher::Private::reschedule(int id, Timer& timer, Nanoseconds now)
{
    timerQueue.erase({timer.deadline, timer.order, id});
    switch (timer.behaviour) {
    case Qt::PreciseTimer:
        timer.deadline += timer.period;
        if (timer.deadline < now) {
            timer.deadline = now + timer.period;
        }
        break;
    case Qt::CoarseTimer:
        timer.ideal += timer.period;
        if (timer.ideal < now) {
            timer.ideal = now + timer.period;
        }
        timer.deadline = alignCoarse(timer.ideal, timer.period);
        break;
    case Qt::VeryCoarseTimer:
        timer.deadline += timer.period;
        if (timer.deadline < now) {
            timer.deadline = nearestSecond(now) + timer.period;
        }
        break;
    }
    timer.order = nextOrder++;
    timerQueue.insert({timer.deadline, timer.order, id});
}

void EpollEventDispatcher::Private::removeTimer(std::unordered_map<int, Timer>::iterator it)
{
    const Timer& timer = it->second;
    timerQueue.erase({timer.deadline, timer.order, it->first});
    timersByObject.erase({timer.object, it->first});
    timers.erase(it);
}

// Fires each due timer once. A timer due again within the pass (a zero interval, or a late
// one) waits for the next turn, so that a pass ends; it is then last among the due ones, and
// the pass stops when it comes first.
int EpollEventDispatcher::Private::activateTimers()
{
    if (timerQueue.empty()) {
        return 0;
    }
    const Nanoseconds now = monotonicNow();
    const std::uint64_t pass = ++activationPass;
    int fired = 0;
    while (!timerQueue.empty()) {
        const QueueKey first = *timerQueue.begin();
        if (first.deadline > now) {
            break;
        }
        const auto it = timers.find(first.id);
        Timer& timer = it->second;
        if (timer.pass == pass) {
            break;
        }
        timer.pass = pass;
        reschedule(first.id, timer, now);
        if (timer.active) {
            continue; // inside its own timerEvent(), in a nested loop
        }
        if (timer.period > 0) {
            ++fired;
        }
        timer.active = true;
        const std::uint64_t registration = timer.registration;
        QTimerEvent event(first.id);
        // May unregister this timer or any other, register one under the same id, or run a
        // nested turn: look the timer up again afterwards.
        QCoreApplication::sendEvent(timer.object, &event);
        const auto after = timers.find(first.id);
        if (after != timers.end() && after->second.registration == registration) {
            after->second.active = false;
        }
        if (interrupts.load(std::memory_order_relaxed) != 0) {
            break;
        }
    }
    return fired;
}

void EpollEventDispatcher::Private::drainWakeUps()
{
    std::uint64_t count = 0;
    while (::read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    // Cleared after the read, never before: cleared first, a wakeUp() in between would write
    // and have its write swallowed by this read while leaving the flag set, and every wakeUp()
    // after it would then write nothing. A wakeUp() that finds the flag still set here wrote
    // nothing, but what it announced was posted before it, and posted events are sent after
    // this (in this turn or at the start of the next).
    wakeUpPending.store(false);
}

// Consumes one outstanding interrupt(), if any. The call then returns without waiting, which
// answers every wake-up so far, the interrupt's own included: they are drained, so that the
// next call waits.
bool EpollEventDispatcher::Private::takeInterrupt()
{
    unsigned outstanding = interrupts.load(std::memory_order_acquire);
    while (outstanding != 0) {
        if (interrupts.compare_exchange_weak(outstanding, outstanding - 1,
                                             std::memory_order_acquire)) {
            drainWakeUps();
            return true;
        }
    }
    return false;
}

EpollEventDispatcher::EpollEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent)
    , d(std::make_unique<Private>())
{}

EpollEventDispatcher::~EpollEventDispatcher() = default;

namespace {
// The dispatcher of this thread while it delivers sockets and timers. What its handlers post to
// this thread needs no wake-up: every call of processEvents() sends the posted events before it
// waits.
thread_local const void* delivering = nullptr;

// Sets which dispatcher of this thread delivers now, and restores the outer value on the way out,
// also when a handler runs a nested loop of its own.
class DeliveringNow
{
public:
    explicit DeliveringNow(const void* dispatcher)
        : m_outer(std::exchange(delivering, dispatcher))
    {}
    ~DeliveringNow() { delivering = m_outer; }
    DeliveringNow(const DeliveringNow&) = delete;
    DeliveringNow& operator=(const DeliveringNow&) = delete;

private:
    const void* const m_outer;
};

} // namespace

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    // A nested loop run by a handler sends posted events and waits like any other: what is
    // posted meanwhile (by the posted events' own handlers, say) must wake it.
    const DeliveringNow notDelivering(nullptr);
    // A wake-up stays readable until a wait sees it, or until a call returns without waiting:
    // one that came before this call ends its wait, however early it came.
    QCoreApplication::sendPostedEvents();
    if (d->takeInterrupt()) {
        return false;
    }

    const bool includeSockets = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool includeTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool mayWait = flags & QEventLoop::WaitForMoreEvents;
    if (mayWait) {
        Q_EMIT aboutToBlock();
        if (d->takeInterrupt()) {
            return false;
        }
    }

    int timeout = 0;
    if (mayWait && (!includeSockets || d->alwaysReady.empty())) {
        timeout = includeTimers && !d->timerQueue.empty()
                      ? millisecondsUntil(d->timerQueue.begin()->deadline, monotonicNow())
                      : -1;
    }

    std::array<epoll_event, maxEventsPerTurn> events;
    int ready = 0;
    bool woken = false;
    if (includeSockets) {
        ready = ::epoll_wait(d->epollFd, events.data(), maxEventsPerTurn, timeout);
    } else {
        // Waits for the wake-up descriptor alone, so that ready sockets cannot end the wait.
        pollfd wake{d->wakeFd, POLLIN, 0};
        woken = ::poll(&wake, 1, timeout) > 0;
    }
    if (ready < 0) {
        if (errno != EINTR) {
            qWarning("EpollEventDispatcher: epoll_wait failed: %s", std::strerror(errno));
        }
        ready = 0;
    }
    Q_EMIT awake();

    for (int i = 0; i < ready; ++i) {
        if (events[static_cast<std::size_t>(i)].data.fd == d->wakeFd) {
            woken = true;
        }
    }
    if (woken) {
        d->drainWakeUps();
        QCoreApplication::sendPostedEvents();
        if (d->takeInterrupt()) {
            return true;
        }
    }

    int activity = woken ? 1 : 0;
    const DeliveringNow deliveringNow(d.get());
    if (includeSockets) {
        for (int i = 0; i < ready; ++i) {
            const epoll_event& event = events[static_cast<std::size_t>(i)];
            if (event.data.fd != d->wakeFd) {
                d->queueReady(event.data.fd, event.events);
            }
        }
        for (const int fd : d->alwaysReady) {
            d->queueReady(fd, EPOLLIN | EPOLLOUT);
        }
        bool interrupted = false;
        activity += d->deliverSockets(interrupted);
        if (interrupted) {
            return activity > 0;
        }
    }

    if (includeTimers) {
        activity += d->activateTimers();
    }
    d->takeInterrupt(); // one that came during this turn has ended it
    return activity > 0;
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const qintptr descriptor = notifier->socket();
    const int type = static_cast<int>(notifier->type());
    if (descriptor < 0 || descriptor > INT_MAX || type < 0 || type >= notifierTypeCount) {
        qWarning("EpollEventDispatcher: cannot watch descriptor %lld",
                 static_cast<long long>(descriptor));
        return;
    }
    const int fd = static_cast<int>(descriptor);
    Private::Socket& socket = d->sockets[fd];
    if (socket.notifiers[type] && socket.notifiers[type] != notifier) {
        qWarning("EpollEventDispatcher: multiple socket notifiers for descriptor %d and type %s",
                 fd, typeName(type));
        // The old one may belong to a descriptor closed while registered, whose number came
        // back: registering anew brings the kernel's view in line.
        socket.interest = 0;
    }
    socket.notifiers[type] = notifier;
    socket.pending &= static_cast<std::uint8_t>(~typeBit(type));
    d->setInterest(fd, socket);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    const qintptr descriptor = notifier->socket();
    const int type = static_cast<int>(notifier->type());
    if (descriptor < 0 || descriptor > INT_MAX || type < 0 || type >= notifierTypeCount) {
        return;
    }
    const int fd = static_cast<int>(descriptor);
    const auto it = d->sockets.find(fd);
    if (it == d->sockets.end() || it->second.notifiers[type] != notifier) {
        return;
    }
    Private::Socket& socket = it->second;
    socket.notifiers[type] = nullptr;
    socket.pending &= static_cast<std::uint8_t>(~typeBit(type));
    d->setInterest(fd, socket);
    if (!socket.notifiers[0] && !socket.notifiers[1] && !socket.notifiers[2]) {
        d->forget(it);
    }
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject* object)
{
    const auto existing = d->timers.find(timerId);
    if (existing != d->timers.end()) {
        d->removeTimer(existing);
    }
    Private::Timer& timer = d->timers[timerId];
    timer.object = object;
    timer.interval = interval;
    timer.type = timerType;
    timer.registration = d->nextRegistration++;
    d->schedule(timerId, timer, monotonicNow());
    d->timersByObject.insert({object, timerId});
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto it = d->timers.find(timerId);
    if (it == d->timers.end()) {
        return false;
    }
    d->removeTimer(it);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object)
{
    auto it = d->timersByObject.lower_bound({object, INT_MIN});
    if (it == d->timersByObject.end() || it->first != object) {
        return false;
    }
    while (it != d->timersByObject.end() && it->first == object) {
        const int id = it->second;
        ++it; // removeTimer() erases the entry behind
        d->removeTimer(d->timers.find(id));
    }
    return true;
}

QList<QAbstractEventDispatcher::TimerInfo>
EpollEventDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> list;
    for (auto it = d->timersByObject.lower_bound({object, INT_MIN});
         it != d->timersByObject.end() && it->first == object; ++it) {
        const Private::Timer& timer = d->timers.at(it->second);
        const qint64 interval = timer.interval > INT_MAX ? INT_MAX : timer.interval;
        list.append(TimerInfo(it->second, static_cast<int>(interval), timer.type));
    }
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto it = d->timers.find(timerId);
    if (it == d->timers.end()) {
        return -1;
    }
    return millisecondsUntil(it->second.deadline, monotonicNow());
}

void EpollEventDispatcher::wakeUp()
{
    if (delivering == d.get()) {
        return; // posted by this thread's own handlers: sent before the next wait
    }
    if (d->wakeUpPending.exchange(true)) {
        return; // the outstanding one is enough
    }
    const std::uint64_t one = 1;
    while (::write(d->wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void EpollEventDispatcher::interrupt()
{
    d->interrupts.fetch_add(1, std::memory_order_release);
    wakeUp();
}

} // namespace KemWebSocket
