/*
 * Exercises EpollEventDispatcher as the dispatcher of a real Qt application: main() installs one
 * for the main thread, and the tests reach it through QTimer, QSocketNotifier, QEventLoop and
 * posted calls, or call processEvents() on it directly. Because the tests share that dispatcher,
 * most start with settle(), which works off whatever is still pending. From there runUntil() waits
 * for a condition under a deadline, turns() runs an exact number of turns so that deliveries can
 * be counted, and Watchdog bounds waits made directly on the dispatcher or in a QEventLoop. In the
 * socket pairs, end 0 is the watched one and end 1 plays the peer.
 */
#include <KemWebSocketServer/epoll_event_dispatcher.h>

#include "cross_thread_p.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using KemWebSocket::EpollEventDispatcher;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives the dispatcher of the calling thread, so a test that wants to wake the main thread from
// another one has to fetch the pointer before starting that thread.
QAbstractEventDispatcher* dispatcher()
{
    return QAbstractEventDispatcher::instance();
}

// Runs the thread's event loop until \a done() holds or \a timeoutMs pass; returns done(). A
// repeating guard timer ends every wait in time for the deadline to be seen, and the turns are
// counted, so that neither a missed event nor a busy loop can hold the test.
bool runUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer guard;
    guard.setTimerType(Qt::PreciseTimer);
    // A wait overshoots its deadline by about one guard interval at most: a 30 ms timeout gets a
    // 30 ms guard, a 5000 ms timeout a 100 ms guard.
    guard.start(std::min(timeoutMs, 100));
    // The condition is asked before the first turn, so one that already holds returns without
    // processing any event.
    for (int turn = 0; turn < 1000000 && !done() && !deadline.hasExpired(); ++turn) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // Asked once more, so that a condition met in the very turn in which the deadline passed still
    // counts as met.
    return done();
}

// Non-blocking turns until one reports nothing done, so that a test starts from a quiet loop.
void settle()
{
    // The loop condition does the work. The limit of 100 turns ends it even if events keep
    // arriving.
    for (int turn = 0; turn < 100 && dispatcher()->processEvents(QEventLoop::AllEvents); ++turn) {
    }
}

// Ignores what each turn reports and runs exactly count of them, which lets a test equate
// deliveries with turns. With the default flags no turn waits.
void turns(int count, QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents)
{
    for (int turn = 0; turn < count; ++turn) {
        dispatcher()->processEvents(flags);
    }
}

// Ends any wait after \a timeoutMs and records that it had to: a test that waits on the
// dispatcher directly asserts that it did not.
struct Watchdog
{
    // The timer is registered with the dispatcher of the constructing thread, so its timeout is
    // itself an event that ends a wait there. Pass a loop when the test sits in exec(): ending a
    // single wait would not make exec() return, so the loop is told to quit as well.
    explicit Watchdog(int timeoutMs = 10000, QEventLoop* loop = nullptr)
    {
        timer.setSingleShot(true);
        // The connection ends with the timer, which is a member, so the captured this cannot be
        // used after the watchdog is gone.
        QObject::connect(&timer, &QTimer::timeout, [this, loop] {
            fired = true;
            if (loop) {
                loop->quit();
            }
        });
        timer.start(timeoutMs);
    }
    QTimer timer;
    bool fired = false;
};

// A connected pair of local stream sockets, closed on destruction.
struct SocketPair
{
    // The ends are non-blocking, so a receive() with nothing to read fails its expectation and
    // does not hang the test.
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
    ~SocketPair()
    {
        closeEnd(0);
        closeEnd(1);
    }
    // A copy would close the same two descriptors a second time.
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // One byte makes end 0 readable, and one receive() takes it away again, so the two calls must
    // balance for the socket to fall quiet.
    void send(char byte = 'x') { EXPECT_EQ(::write(fds[1], &byte, 1), 1); }
    void receive()
    {
        char byte = 0;
        EXPECT_EQ(::read(fds[0], &byte, 1), 1);
    }
    void closeEnd(int end)
    {
        if (fds[end] >= 0) {
            ::close(fds[end]);
            // Marks the end as closed. A test may close an end early, and the destructor must not
            // then close a number the system has since given to something else.
            fds[end] = -1;
        }
    }

    int fds[2] = {-1, -1};
};

// A connected pair of TCP sockets on 127.0.0.1, made with the system calls alone so that
// urgent data can be sent; closed on destruction.
struct TcpPair
{
    TcpPair()
    {
        // A listener is needed only until the connection exists; it is closed at the end of the
        // constructor.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        // The port in the address is still zero, so the system picks a free one. getsockname()
        // then writes the chosen port back into the same address, which connect() uses below.
        EXPECT_EQ(::bind(listener, generic, length), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, generic, &length), 0);
        fds[1] = ::socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes the handshake through the listen backlog, so this blocking
        // connect() returns before accept() is called and one thread can do both.
        EXPECT_EQ(::connect(fds[1], generic, length), 0);
        fds[0] = ::accept(listener, nullptr, nullptr);
        EXPECT_GE(fds[0], 0);
        ::close(listener);
    }
    ~TcpPair()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;

    int fds[2] = {-1, -1};
};

// Records the timer events it receives, and lets a test act inside them.
class TimerRecorder : public QObject
{
public:
    // The timer ids in the order in which their events arrived.
    std::vector<int> ids;
    // Optional; runs inside timerEvent(), after the id has been recorded.
    std::function<void(TimerRecorder&, int id)> onTimer;

protected:
    void timerEvent(QTimerEvent* event) override
    {
        // Recorded before the callback runs, so a callback that sees ids.size() == 1 knows it is
        // in the first event.
        ids.push_back(event->timerId());
        if (onTimer) {
            onTimer(*this, event->timerId());
        }
    }
};

// Confirms that the dispatcher installed in main() is the one in use; otherwise the other tests
// would be measuring a different dispatcher.
TEST(EpollEventDispatcher, IsTheDispatcherOfTheMainThread)
{
    EXPECT_NE(dynamic_cast<EpollEventDispatcher*>(dispatcher()), nullptr);
}

TEST(EpollEventDispatcher, ClosesItsDescriptorsWhenDestroyed)
{
    // Counts the entries of /proc/self/fd. System is among the filters because many of these links
    // do not lead to ordinary files. Only differences between counts are used, so whatever the
    // listing itself opens cancels out.
    const auto openDescriptors = [] {
        return QDir(QStringLiteral("/proc/self/fd"))
            .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
            .size();
    };
    const qsizetype before = openDescriptors();
    {
        // The inner scope destroys the ten dispatchers before the last count. While they live, 10
        // dispatchers with 2 descriptors each account for the 20 expected.
        std::vector<std::unique_ptr<EpollEventDispatcher>> dispatchers;
        dispatchers.reserve(10);
        for (int i = 0; i < 10; ++i) {
            dispatchers.push_back(std::make_unique<EpollEventDispatcher>());
        }
        EXPECT_EQ(openDescriptors(), before + 20) << "an epoll descriptor and an eventfd each";
    }
    EXPECT_EQ(openDescriptors(), before);
}

// Timers

struct TimerKindCase
{
    // Becomes the last part of the test's name, so it has to be unique and made of characters
    // GoogleTest accepts in names, without spaces.
    const char* name;
    Qt::TimerType type;
    int intervalMs;
    int earliestMs; // what the kind's accuracy allows
};

class TimerKind : public ::testing::TestWithParam<TimerKindCase>
{};

TEST_P(TimerKind, FiresOnceAndNotEarlierThanItsKindAllows)
{
    const TimerKindCase& c = GetParam();
    settle();
    QTimer timer;
    timer.setTimerType(c.type);
    timer.setSingleShot(true);
    int fired = 0;
    qint64 firedAfterMs = -1;
    QElapsedTimer clock;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++fired;
        firedAfterMs = clock.elapsed();
    });
    // Started before the timer, so the time measured cannot come out shorter than the timer's own.
    clock.start();
    timer.start(c.intervalMs);

    // Lateness is tolerated up to 3 s, since a loaded machine can delay any timer. The check that
    // matters is the lower bound below.
    ASSERT_TRUE(runUntil([&] { return fired > 0; }, c.intervalMs + 3000));
    EXPECT_GE(firedAfterMs, c.earliestMs);
    // Keeps the loop running for another 30 ms, in which a second delivery would be counted. The
    // condition is constantly false, so the result says nothing and is dropped.
    runUntil([] { return false; }, 30);
    EXPECT_EQ(fired, 1);
}

// The lower bounds follow from each kind's accuracy. Five percent of 200 ms is 10 ms, which gives
// 190. A very coarse timer is rounded to a whole second, so 1000 ms started halfway between two
// seconds may end after 500.
const TimerKindCase timerKindCases[] = {
    {"PreciseTimerOf30msFiresNoEarlierThan30ms", Qt::PreciseTimer, 30, 30},
    {"CoarseTimerOf200msFiresWithinFivePercent", Qt::CoarseTimer, 200, 190},
    {"VeryCoarseTimerOf1sFiresOnTheNearestWholeSecond", Qt::VeryCoarseTimer, 1000, 500},
};
INSTANTIATE_TEST_SUITE_P(EpollEventDispatcher, TimerKind, ::testing::ValuesIn(timerKindCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(EpollEventDispatcherTimers, FireInTheOrderOfTheirDeadlines)
{
    // With intervals {300, 100, 200} the timer at index 1 is due first, then index 2, then index
    // 0. For coarse timers the five percent windows are 95 to 105, 190 to 210 and 285 to 315 ms,
    // so the order is fixed for them too.
    const struct
    {
        const char* name;
        Qt::TimerType type;
        std::vector<int> intervals;
        std::vector<int> expectedOrder; // indexes into intervals
    } cases[] = {
        // Deadlines 100 ms apart, so that a slow start (under valgrind) cannot reorder them.
        {"precise timers started longest first", Qt::PreciseTimer, {300, 100, 200}, {1, 2, 0}},
        {"coarse timers whose windows do not overlap", Qt::CoarseTimer, {300, 100, 200}, {1, 2, 0}},
        {"a zero-interval timer before a precise one", Qt::PreciseTimer, {100, 0}, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settle();
        std::vector<std::unique_ptr<QTimer>> timers;
        std::vector<int> order;
        for (std::size_t i = 0; i < c.intervals.size(); ++i) {
            auto timer = std::make_unique<QTimer>();
            timer->setTimerType(c.type);
            timer->setSingleShot(true);
            QObject::connect(timer.get(), &QTimer::timeout,
                             [&order, i] { order.push_back(static_cast<int>(i)); });
            timers.push_back(std::move(timer));
        }
        // Started in a loop of their own, after all have been created and connected, so that the
        // start times lie close together.
        for (std::size_t i = 0; i < c.intervals.size(); ++i) {
            timers[i]->start(c.intervals[i]);
        }
        // Ends once as many deliveries as timers are recorded. A timer that fired twice would take
        // another's place and show up in the comparison.
        EXPECT_TRUE(runUntil([&] { return order.size() == c.intervals.size(); }));
        EXPECT_EQ(order, c.expectedOrder);
    }
}

TEST(EpollEventDispatcherTimers, RepeatingTimerKeepsFiringAndSingleShotFiresOnce)
{
    settle();
    QTimer repeating;
    repeating.setTimerType(Qt::PreciseTimer);
    QTimer singleShot;
    singleShot.setTimerType(Qt::PreciseTimer);
    singleShot.setSingleShot(true);
    int repeats = 0;
    int singles = 0;
    QObject::connect(&repeating, &QTimer::timeout, [&] { ++repeats; });
    QObject::connect(&singleShot, &QTimer::timeout, [&] { ++singles; });
    repeating.start(5);
    singleShot.start(5);

    // Both timers have the same interval, so by the fourth repeat the single shot would have had
    // time to fire again.
    EXPECT_TRUE(runUntil([&] { return repeats >= 4; }));
    EXPECT_EQ(singles, 1);
}

TEST(EpollEventDispatcherTimers, ZeroIntervalTimerFiresOncePerTurn)
{
    settle();
    QTimer timer;
    int fired = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++fired; });
    timer.start(0);
    // Ten turns have to give ten deliveries: more would mean a turn serves the timer repeatedly,
    // fewer that a turn skips it.
    turns(10);
    EXPECT_EQ(fired, 10);

    timer.setSingleShot(true);
    timer.start(0);
    // Resetting after start() is fine because nothing is delivered until a turn runs.
    fired = 0;
    turns(5);
    EXPECT_EQ(fired, 1) << "a single-shot zero-interval timer fires once";
}

TEST(EpollEventDispatcherTimers, ZeroIntervalTimerStarvesNeitherTimersNorSockets)
{
    settle();
    QTimer idle;
    QObject::connect(&idle, &QTimer::timeout, [] {});
    // Due again in each turn, so the loop keeps finding work. The 20 ms timer and the socket have
    // to be served in between.
    idle.start(0);
    bool timerFired = false;
    const QObject scope; // ends the timer with the test, should the test end first
    QTimer::singleShot(20, Qt::PreciseTimer, &scope, [&] { timerFired = true; });
    SocketPair pair;
    QSocketNotifier notifier(pair.fds[0], QSocketNotifier::Read);
    bool socketFired = false;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        socketFired = true;
        // Takes the byte so that the notifier falls quiet; a second activation would find nothing
        // to read and fail the expectation in receive().
        pair.receive();
    });
    pair.send();

    EXPECT_TRUE(runUntil([&] { return timerFired && socketFired; }));
}

TEST(EpollEventDispatcherTimers, CanChangeThemselvesFromTheirOwnTimerEvent)
{
    const struct
    {
        const char* name;
        // Runs inside the first timerEvent, with the id of the timer that is firing.
        std::function<void(TimerRecorder&, int id)> onFirstEvent;
        // Judges all ids recorded by the end of the wait.
        std::function<bool(const std::vector<int>& ids)> expected;
    } cases[] = {
        {"a timer killed in its timerEvent fires once",
         [](TimerRecorder& r, int id) { r.killTimer(id); },
         [](const std::vector<int>& ids) { return ids.size() == 1; }},
        {"a timer killed and started again fires under the new id alone",
         [](TimerRecorder& r, int id) {
             r.killTimer(id);
             r.startTimer(5, Qt::PreciseTimer);
         },
         [](const std::vector<int>& ids) {
             // ids[0] belongs to the killed timer, and the others must all equal ids[1]. So 4, 9,
             // 9 passes and 4, 9, 4 does not. Whether the new id differs from the old is left
             // open, as a freed id may be given out again.
             return ids.size() >= 3 &&
                    std::all_of(ids.begin() + 1, ids.end(), [&](int id) { return id == ids[1]; });
         }},
        {"a timer registered again under its own id keeps firing",
         [](TimerRecorder& r, int id) { dispatcher()->registerTimer(id, 5, Qt::PreciseTimer, &r); },
         [](const std::vector<int>& ids) {
             // The handler passes the id straight to registerTimer(), so no new one is allocated
             // and the events before and after must carry the same number.
             return ids.size() >= 3 &&
                    std::all_of(ids.begin(), ids.end(), [&](int id) { return id == ids.front(); });
         }},
        {"a timer that starts a second one from its timerEvent fires with it",
         [](TimerRecorder& r, int) { r.startTimer(5, Qt::PreciseTimer); },
         [](const std::vector<int>& ids) {
             // Both timers now run every 5 ms, so among four events at least one has to carry the
             // second timer's id.
             return ids.size() >= 4 &&
                    std::any_of(ids.begin(), ids.end(), [&](int id) { return id != ids.front(); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settle();
        TimerRecorder recorder;
        // The id is recorded before this callback runs, so the change is made in the first event
        // only and later events are merely recorded.
        recorder.onTimer = [&](TimerRecorder& r, int id) {
            if (r.ids.size() == 1) {
                c.onFirstEvent(r, id);
            }
        };
        recorder.startTimer(5, Qt::PreciseTimer);
        // The result is ignored on purpose. The killed timer stops at one event and uses up the
        // 200 ms, while the others end the wait at the fourth; expected() decides which outcome is
        // right.
        runUntil([&] { return recorder.ids.size() >= 4; }, 200);
        EXPECT_TRUE(c.expected(recorder.ids)) << recorder.ids.size() << " events";
    }
}

TEST(EpollEventDispatcherTimers, AnswerWhatIsRegisteredAndRemovesAnObjectsTimers)
{
    // A dispatcher of its own, driven directly: the ids are the test's, not Qt's.
    EpollEventDispatcher own;
    TimerRecorder a;
    TimerRecorder b;
    // Registered directly with the dispatcher, one timer of each kind. The test unregisters all
    // three before the recorders are destroyed, so the dispatcher is not left with a pointer to a
    // dead object.
    own.registerTimer(101, 500, Qt::PreciseTimer, &a);
    own.registerTimer(102, 30000, Qt::CoarseTimer, &a);
    own.registerTimer(103, 0, Qt::VeryCoarseTimer, &b);

    const QList<QAbstractEventDispatcher::TimerInfo> timers = own.registeredTimers(&a);
    // The size is asserted before the entries are indexed. The checks below also expect the timers
    // in the order in which they were registered.
    ASSERT_EQ(timers.size(), 2);
    EXPECT_EQ(timers[0].timerId, 101);
    EXPECT_EQ(timers[0].interval, 500);
    EXPECT_EQ(timers[0].timerType, Qt::PreciseTimer);
    EXPECT_EQ(timers[1].timerId, 102);
    EXPECT_EQ(timers[1].interval, 30000);
    EXPECT_EQ(timers[1].timerType, Qt::CoarseTimer) << "the kind registered, not the one used";

    // Holds as long as less than 500 ms have passed since registration; nothing before this point
    // waits.
    EXPECT_GT(own.remainingTime(101), 0);
    EXPECT_LE(own.remainingTime(101), 500);
    EXPECT_GE(own.remainingTime(102), 29000) << "a whole second either side of 30 s";
    EXPECT_LE(own.remainingTime(102), 31000);
    EXPECT_EQ(own.remainingTime(103), 0) << "a zero-interval timer is always due";
    // An id that is not registered answers -1, which keeps it apart from 0 for a timer that is
    // due. The same holds further down for 101 once it is removed.
    EXPECT_EQ(own.remainingTime(999), -1);

    EXPECT_TRUE(own.unregisterTimers(&a));
    EXPECT_THAT(own.registeredTimers(&a), IsEmpty());
    // The return value tells whether anything was removed, so repeating the call gives false, and
    // so does removing 101 by its id.
    EXPECT_FALSE(own.unregisterTimers(&a));
    EXPECT_FALSE(own.unregisterTimer(101));
    EXPECT_EQ(own.remainingTime(101), -1);
    EXPECT_EQ(own.registeredTimers(&b).size(), 1);

    // One turn on this dispatcher delivers b's zero-interval timer exactly once, although it was
    // registered as very coarse.
    own.processEvents(QEventLoop::AllEvents);
    EXPECT_THAT(a.ids, IsEmpty());
    EXPECT_THAT(b.ids, ElementsAre(103));
    EXPECT_TRUE(own.unregisterTimer(103));
    EXPECT_FALSE(own.unregisterTimer(103));
}

TEST(EpollEventDispatcherTimers, UnregisterTimersOfOneObjectLeavesTheOthersRunning)
{
    settle();
    TimerRecorder removed;
    TimerRecorder kept;
    // The removed object has a precise, a coarse and a zero-interval timer, so that one call has
    // to clear all three kinds.
    removed.startTimer(5, Qt::PreciseTimer);
    removed.startTimer(7, Qt::CoarseTimer);
    removed.startTimer(0);
    kept.startTimer(5, Qt::PreciseTimer);

    EXPECT_TRUE(dispatcher()->unregisterTimers(&removed));
    EXPECT_THAT(dispatcher()->registeredTimers(&removed), IsEmpty());
    EXPECT_EQ(dispatcher()->registeredTimers(&kept).size(), 1);
    // Three events of a 5 ms timer take about 15 ms, which is past the time at which each of the
    // removed timers would have fired.
    EXPECT_TRUE(runUntil([&] { return kept.ids.size() >= 3; }));
    EXPECT_THAT(removed.ids, IsEmpty());
}

TEST(EpollEventDispatcherTimers, TimerIsNotSentAgainWhileItsTimerEventRunsANestedLoop)
{
    settle();
    TimerRecorder recorder;
    // How many of the recorder's timer events are running at this moment; 2 would mean one was
    // sent inside another.
    int depth = 0;
    int deepest = 0;
    int othersDuringNestedLoop = 0;
    bool inNestedLoop = false;
    QTimer other;
    other.setTimerType(Qt::PreciseTimer);
    QObject::connect(&other, &QTimer::timeout, [&] {
        if (inNestedLoop) {
            ++othersDuringNestedLoop;
        }
    });
    other.start(5);
    recorder.onTimer = [&](TimerRecorder& r, int) {
        ++depth;
        deepest = std::max(deepest, depth);
        if (r.ids.size() == 1) {
            QEventLoop nested;
            // The nested loop lasts 60 ms, in which a 5 ms timer falls due about twelve times. The
            // recorder's timer has to be held back throughout, while the other one keeps firing.
            QTimer::singleShot(60, Qt::PreciseTimer, &nested, [&] { nested.quit(); });
            inNestedLoop = true;
            nested.exec();
            inNestedLoop = false;
        }
        --depth;
    };
    recorder.startTimer(5, Qt::PreciseTimer);

    // Needs events after the nested loop too, so holding the timer back must not have stopped it
    // for good.
    EXPECT_TRUE(runUntil([&] { return recorder.ids.size() >= 3; }));
    EXPECT_EQ(deepest, 1);
    EXPECT_GE(othersDuringNestedLoop, 2) << "the nested loop runs the other timers";
}

// Event loops

TEST(EpollEventDispatcherLoops, NestedLoopRunsAndReturnsToTheOuterOne)
{
    settle();
    std::vector<std::string> steps;
    QEventLoop outer;
    // Declared after the loop it points to, so its timer is gone before the loop is.
    const Watchdog watchdog(10000, &outer);
    QTimer::singleShot(0, &outer, [&] {
        steps.push_back("nested starts");
        QEventLoop nested;
        QTimer::singleShot(20, &nested, [&] {
            steps.push_back("nested quits");
            nested.quit();
        });
        nested.exec();
        steps.push_back("nested returned");
        QTimer::singleShot(10, &outer, [&] {
            steps.push_back("outer quits");
            // An exit code of its own: the watchdog ends the loop with quit(), which makes exec()
            // return 0, so a 7 can only come from here.
            outer.exit(7);
        });
    });
    EXPECT_EQ(outer.exec(), 7);
    EXPECT_FALSE(watchdog.fired);
    EXPECT_THAT(steps,
                ElementsAre("nested starts", "nested quits", "nested returned", "outer quits"));
}

// A handler posts a call and runs a nested loop; the call posts another, which ends the nested
// loop. Posts a handler makes while the dispatcher delivers need no wake-up, but those made in a
// nested loop's own turns do, or the nested loop would sleep until something else woke it.
TEST(EpollEventDispatcherLoops, ANestedLoopWakesForWhatItsPostedCallsPost)
{
    settle();
    QEventLoop outer;
    const Watchdog watchdog(5000, &outer);
    QElapsedTimer nestedFor;
    qint64 nestedMs = -1;
    QTimer::singleShot(10, &outer, [&] {
        QEventLoop nested;
        // Lives in the handler, next to the nested loop that the posted calls refer to. Calls
        // still queued for it are dropped when it is destroyed.
        QObject context;
        QMetaObject::invokeMethod(
            &context,
            [&] {
                QMetaObject::invokeMethod(
                    &context, [&] { nested.quit(); }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
        // Timed from here because the first call is already posted and the nested loop should find
        // it at once.
        nestedFor.start();
        nested.exec();
        nestedMs = nestedFor.elapsed();
        outer.quit();
    });
    outer.exec();
    EXPECT_FALSE(watchdog.fired);
    EXPECT_GE(nestedMs, 0);
    // A nested loop that slept would be woken by the watchdog's timer after about 5000 ms, far
    // above this bound, so the two outcomes cannot be mistaken for each other.
    EXPECT_LT(nestedMs, 1000) << "the nested loop slept with a posted call waiting";
}

TEST(EpollEventDispatcherLoops, ExitingBothLoopsFromTheNestedOneReturnsFromBoth)
{
    settle();
    QEventLoop outer;
    const Watchdog watchdog(10000, &outer);
    bool nestedReturned = false;
    // Started from a posted event: after the nested loop, the outer turn is still ahead of its
    // wait, which must not block.
    QMetaObject::invokeMethod(
        &outer,
        [&] {
            QEventLoop nested;
            QTimer::singleShot(10, &nested, [&] {
                nested.exit();
                // The outer loop is told to exit while its own handler is still running. Its
                // exec() can return 3 only after nested.exec() has returned and the handler has
                // finished.
                outer.exit(3);
            });
            nested.exec();
            nestedReturned = true;
        },
        Qt::QueuedConnection);
    EXPECT_EQ(outer.exec(), 3);
    EXPECT_TRUE(nestedReturned);
    EXPECT_FALSE(watchdog.fired);
}

TEST(EpollEventDispatcherLoops, InterruptEndsTheNextCallBeforeItWaitsAndOnlyThatOne)
{
    settle();
    const Watchdog watchdog;
    // Called with no processEvents() running, so the request has to be remembered until the next
    // call.
    dispatcher()->interrupt();
    // Only the watchdog's timer is pending here. If the interrupt were ignored, this call would
    // sleep until that fires.
    EXPECT_FALSE(dispatcher()->processEvents(QEventLoop::WaitForMoreEvents));
    EXPECT_FALSE(watchdog.fired);

    bool timerFired = false;
    const QObject scope; // ends the timer with the test, should the test end first
    QTimer::singleShot(20, Qt::PreciseTimer, &scope, [&] { timerFired = true; });
    // The interrupt was used up by the call before, so this one has to sleep for the 20 ms and
    // deliver the timer.
    EXPECT_TRUE(dispatcher()->processEvents(QEventLoop::WaitForMoreEvents));
    EXPECT_TRUE(timerFired) << "the second call waited for the timer";
}

TEST(EpollEventDispatcherLoops, AboutToBlockAndAwakeSurroundTheWait)
{
    settle();
    std::vector<std::string> steps;
    const QMetaObject::Connection blocking = QObject::connect(
        dispatcher(), &QAbstractEventDispatcher::aboutToBlock, [&] { steps.push_back("block"); });
    const QMetaObject::Connection awake = QObject::connect(
        dispatcher(), &QAbstractEventDispatcher::awake, [&] { steps.push_back("awake"); });
    const QObject scope; // ends the timer with the test, should the test end first
    QTimer::singleShot(10, Qt::PreciseTimer, &scope, [&] { steps.push_back("timer"); });

    // A single call covers the whole sequence: it announces the wait, sleeps until the timer is
    // due, announces that it is awake, and only then delivers.
    dispatcher()->processEvents(QEventLoop::WaitForMoreEvents);
    // The dispatcher outlives this test and the handlers refer to the local steps, so both
    // connections must go before it does.
    QObject::disconnect(blocking);
    QObject::disconnect(awake);
    EXPECT_THAT(steps, ElementsAre("block", "awake", "timer"));
}

// The baseline: the caller has settled the loop, so nothing is pending. Like the four functions
// below it sets up one situation, runs one non-blocking turn and returns what that turn reported.
bool idleTurn(QAbstractEventDispatcher* d)
{
    return d->processEvents(QEventLoop::AllEvents);
}

bool socketTurn(QAbstractEventDispatcher* d)
{
    SocketPair pair;
    // Declared after the pair, so the notifier is unregistered before its descriptor is closed.
    // Other tests here keep the same order.
    QSocketNotifier notifier(pair.fds[0], QSocketNotifier::Read);
    pair.send();
    return d->processEvents(QEventLoop::AllEvents);
}

bool dueTimerTurn(QAbstractEventDispatcher* d)
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(1);
    // Sleeps past the 1 ms interval, so the timer is already due when the turn begins and a turn
    // that does not wait can find it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return d->processEvents(QEventLoop::AllEvents);
}

// The timer is due, yet the turn is expected to report false. That also lets settle() come to rest
// while such a timer is running.
bool zeroTimerTurn(QAbstractEventDispatcher* d)
{
    QTimer timer;
    timer.start(0);
    return d->processEvents(QEventLoop::AllEvents);
}

// No event is posted; answering the wake-up alone counts as having done something.
bool wakeUpTurn(QAbstractEventDispatcher* d)
{
    d->wakeUp();
    return d->processEvents(QEventLoop::AllEvents);
}

TEST(EpollEventDispatcherLoops, ProcessEventsReportsWhetherItDidAnything)
{
    const struct
    {
        const char* name;
        bool (*turn)(QAbstractEventDispatcher*);
        bool expected;
    } cases[] = {
        {"an idle turn did nothing", idleTurn, false},
        {"a turn that delivers a socket notifier did something", socketTurn, true},
        {"a turn that fires a due timer did something", dueTimerTurn, true},
        {"a turn with only a zero-interval timer did nothing", zeroTimerTurn, false},
        {"a turn that answers a wake-up did something", wakeUpTurn, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settle();
        EXPECT_EQ(c.turn(dispatcher()), c.expected);
    }
}

// Socket notifiers

TEST(EpollEventDispatcherSockets, EachNotifierTypeFiresForWhatItWatches)
{
    enum Pair
    {
        Local,
        Tcp
    };
    enum Action
    {
        Nothing,
        Write,
        SendUrgent,
        HangUp
    };
    const struct
    {
        const char* name;
        Pair pair;
        std::vector<QSocketNotifier::Type> watched;
        Action action;
        // Listed in the order of the enum's values (Read, Write, Exception), because the recorded
        // types are sorted before they are compared.
        std::vector<QSocketNotifier::Type> expectedToFire;
    } cases[] = {
        {"a read notifier stays quiet on an idle socket",
         Local,
         {QSocketNotifier::Read},
         Nothing,
         {}},
        {"a read notifier fires when the peer writes",
         Local,
         {QSocketNotifier::Read},
         Write,
         {QSocketNotifier::Read}},
        {"a write notifier fires while there is room to write",
         Local,
         {QSocketNotifier::Write},
         Nothing,
         {QSocketNotifier::Write}},
        {"an exception notifier stays quiet on ordinary data",
         Local,
         {QSocketNotifier::Exception},
         Write,
         {}},
        {"an exception notifier fires on urgent TCP data",
         Tcp,
         {QSocketNotifier::Exception},
         SendUrgent,
         {QSocketNotifier::Exception}},
        {"read and exception notifiers both fire when the peer hangs up",
         Local,
         {QSocketNotifier::Read, QSocketNotifier::Exception},
         HangUp,
         {QSocketNotifier::Read, QSocketNotifier::Exception}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settle();
        SocketPair local;
        TcpPair tcp;
        // Both pairs are made for each case and one is used; end 0 is watched and the action is
        // applied to end 1.
        const int* fds = c.pair == Local ? local.fds : tcp.fds;
        std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
        std::vector<QSocketNotifier::Type> fired;
        for (const QSocketNotifier::Type type : c.watched) {
            notifiers.push_back(std::make_unique<QSocketNotifier>(fds[0], type));
            QObject::connect(notifiers.back().get(), &QSocketNotifier::activated, [&fired, type] {
                // A notifier fires again in each turn while its condition lasts, so each type is
                // recorded once only.
                if (std::find(fired.begin(), fired.end(), type) == fired.end()) {
                    fired.push_back(type);
                }
            });
        }
        switch (c.action) {
        case Nothing:
            break;
        case Write:
            EXPECT_EQ(::write(fds[1], "x", 1), 1);
            break;
        case SendUrgent:
            // MSG_OOB marks the byte as urgent, which is reported as an exceptional condition and
            // not merely as ordinary data.
            EXPECT_EQ(::send(fds[1], "!", 1, MSG_OOB), 1);
            break;
        case HangUp:
            // Goes through closeEnd() so that the pair's destructor knows this end is closed
            // already.
            local.closeEnd(1);
            break;
        }
        // Waits for what should fire, and a little while when nothing should.
        runUntil([&] { return !fired.empty() && fired.size() == c.expectedToFire.size(); },
                 c.expectedToFire.empty() ? 50 : 2000);
        // Gives a notifier that should stay quiet three more chances to fire. The wait above
        // insists on a non-empty list because, with nothing expected, 0 == 0 would end it at once
        // and skip the 50 ms.
        turns(3);
        std::sort(fired.begin(), fired.end());
        EXPECT_EQ(fired, c.expectedToFire);
    }
}

TEST(EpollEventDispatcherSockets, NotifierIsLevelTriggeredAndFollowsEnableAndDisable)
{
    settle();
    SocketPair pair;
    QSocketNotifier notifier(pair.fds[0], QSocketNotifier::Read);
    int fired = 0;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] { ++fired; });
    pair.send();

    // The byte is left unread, so the condition lasts and three turns give three activations.
    turns(3);
    EXPECT_EQ(fired, 3) << "unread data fires on every turn";

    notifier.setEnabled(false);
    turns(3);
    EXPECT_EQ(fired, 3) << "a disabled notifier is quiet";

    // No new data has arrived since the notifier was disabled. The old byte alone has to make it
    // fire, which brings the count from 3 to 4.
    notifier.setEnabled(true);
    turns(1);
    EXPECT_EQ(fired, 4);

    pair.receive();
    turns(3);
    EXPECT_EQ(fired, 4) << "quiet once the data is read";
}

TEST(EpollEventDispatcherSockets, NotifiersOfOneDescriptorChangeIndependently)
{
    settle();
    SocketPair pair;
    // Held by pointer so that it can be deleted halfway while the writer stays.
    auto reader = std::make_unique<QSocketNotifier>(pair.fds[0], QSocketNotifier::Read);
    QSocketNotifier writer(pair.fds[0], QSocketNotifier::Write);
    int reads = 0;
    int writes = 0;
    QObject::connect(reader.get(), &QSocketNotifier::activated, [&] { ++reads; });
    QObject::connect(&writer, &QSocketNotifier::activated, [&] { ++writes; });

    // End 0 has nothing to read but room to write, so only the writer fires, once in each of the
    // two turns.
    turns(2);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(writes, 2);

    writer.setEnabled(false);
    pair.send();
    turns(2);
    EXPECT_EQ(reads, 2) << "disabling the writer leaves the reader watching";
    EXPECT_EQ(writes, 2);

    writer.setEnabled(true);
    // Deleted with the byte still unread: reads stays at 2 although the descriptor is readable,
    // while writes goes from 2 to 4.
    reader.reset();
    turns(2);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(writes, 4) << "deleting the reader leaves the writer watching";
}

TEST(EpollEventDispatcherSockets, NotifierDeletedInItsOwnHandlerIsNotTouchedAgain)
{
    settle();
    SocketPair pair;
    auto* notifier = new QSocketNotifier(pair.fds[0], QSocketNotifier::Read);
    int fired = 0;
    QObject::connect(notifier, &QSocketNotifier::activated, [&] {
        ++fired;
        // Nothing in the handler may use the notifier after this, and neither may the dispatcher
        // once the handler returns.
        delete notifier;
    });
    pair.send();
    // The byte is not read, so a dispatcher that still held the deleted notifier would call it
    // again in the second turn.
    turns(3);
    EXPECT_EQ(fired, 1);

    // The unread byte makes the successor ready as soon as it is registered, so one turn is
    // enough.
    QSocketNotifier successor(pair.fds[0], QSocketNotifier::Read);
    int successorFired = 0;
    QObject::connect(&successor, &QSocketNotifier::activated, [&] { ++successorFired; });
    turns(1);
    EXPECT_EQ(successorFired, 1) << "the descriptor can be watched again";
}

TEST(EpollEventDispatcherSockets, HandlerMayRemoveANotifierDueLaterInTheSameTurn)
{
    enum Action
    {
        Delete,
        Disable,
        Replace
    };
    const struct
    {
        const char* name;
        Action action;
    } cases[] = {
        {"the other notifier deleted", Delete},
        {"the other notifier disabled", Disable},
        {"the other notifier replaced by a new one on its descriptor", Replace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settle();
        SocketPair pairs[2];
        std::unique_ptr<QSocketNotifier> notifiers[2];
        int fired[2] = {0, 0};
        // The index of the notifier that was delivered first, or -1. The test does not assume
        // which it will be.
        int first = -1;
        int replacementFired = 0;
        std::unique_ptr<QSocketNotifier> replacement;
        for (int i = 0; i < 2; ++i) {
            notifiers[i] =
                std::make_unique<QSocketNotifier>(pairs[i].fds[0], QSocketNotifier::Read);
            QObject::connect(notifiers[i].get(), &QSocketNotifier::activated, [&, i] {
                ++fired[i];
                // Only the first handler to run acts on the other notifier; later activations are
                // just counted.
                if (first >= 0) {
                    return;
                }
                first = i;
                const int other = 1 - i;
                switch (c.action) {
                case Delete:
                    notifiers[other].reset();
                    break;
                case Disable:
                    notifiers[other]->setEnabled(false);
                    break;
                case Replace:
                    notifiers[other].reset();
                    // The descriptor still has its unread byte, so the new notifier is ready at
                    // once. It must not receive the activation that was due to the one it
                    // replaces.
                    replacement = std::make_unique<QSocketNotifier>(pairs[other].fds[0],
                                                                    QSocketNotifier::Read);
                    QObject::connect(replacement.get(), &QSocketNotifier::activated,
                                     [&] { ++replacementFired; });
                    break;
                }
            });
        }
        pairs[0].send();
        pairs[1].send();

        // Both sockets are readable before the turn starts, so both notifiers are due in it and
        // the first handler really does remove one that was still to come.
        dispatcher()->processEvents(QEventLoop::AllEvents);
        // The value is used as an index below, so the test stops here if neither notifier fired.
        ASSERT_GE(first, 0);
        EXPECT_EQ(fired[0] + fired[1], 1) << "the other one was not delivered in that turn";
        EXPECT_EQ(replacementFired, 0) << "a notifier made during a turn waits for the next";

        // The other socket is still readable. A deleted or disabled notifier has to stay quiet all
        // the same, and a replacement gets its first activation now.
        dispatcher()->processEvents(QEventLoop::AllEvents);
        EXPECT_EQ(fired[1 - first], 0);
        if (c.action == Replace) {
            EXPECT_EQ(replacementFired, 1);
        }
    }
}

TEST(EpollEventDispatcherSockets, OnlyTheReadyOneOfManyIdleNotifiersFires)
{
    settle();
    // Each pair takes two descriptors, so the test holds about 2000 at once, which is why main()
    // raises the limit.
    constexpr int count = 1000;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
    std::vector<int> fired(count, 0);
    for (int i = 0; i < count; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        // A failed socketpair() leaves the ends at -1, which must not be handed to a notifier.
        ASSERT_GE(pairs.back()->fds[0], 0) << "out of descriptors at pair " << i;
        notifiers.push_back(
            std::make_unique<QSocketNotifier>(pairs.back()->fds[0], QSocketNotifier::Read));
        QObject::connect(notifiers.back().get(), &QSocketNotifier::activated, [&, i] {
            ++fired[static_cast<std::size_t>(i)];
            pairs[static_cast<std::size_t>(i)]->receive();
        });
    }
    constexpr std::size_t ready = 617;
    pairs[ready]->send();
    EXPECT_TRUE(runUntil([&] { return fired[ready] == 1; }));
    // The byte has been read by now; two more turns show that the notifier does not fire again for
    // it.
    turns(2);
    EXPECT_EQ(fired[ready], 1);
    // 999 counters must still be zero, so no idle socket was reported along with the ready one.
    EXPECT_EQ(std::count(fired.begin(), fired.end(), 0), count - 1);
}

TEST(EpollEventDispatcherSockets, ExcludeSocketNotifiersNeitherDeliversNorWakes)
{
    settle();
    SocketPair pair;
    QSocketNotifier notifier(pair.fds[0], QSocketNotifier::Read);
    int fired = 0;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] { ++fired; });
    pair.send();

    turns(3, QEventLoop::ExcludeSocketNotifiers);
    EXPECT_EQ(fired, 0);

    bool timerFired = false;
    const QObject scope; // ends the timer with the test, should the test end first
    QTimer::singleShot(20, Qt::PreciseTimer, &scope, [&] { timerFired = true; });
    // The socket is readable during the whole wait. If it could end the wait, the call would
    // return before the 20 ms timer and timerFired would be false.
    dispatcher()->processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeSocketNotifiers);
    EXPECT_TRUE(timerFired) << "the ready socket did not end the wait";
    EXPECT_EQ(fired, 0);

    // Without the flag the same unread byte is delivered, so excluding the notifier has only put
    // it off.
    turns(1);
    EXPECT_EQ(fired, 1);
}

TEST(EpollEventDispatcherSockets, RegularFileCountsAsAlwaysReady)
{
    settle();
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    // epoll refuses to watch regular files, so this notifier cannot rest on an epoll registration.
    // It is still expected to fire once a turn, even though the file is empty, and to obey
    // setEnabled().
    QSocketNotifier notifier(file.handle(), QSocketNotifier::Read);
    int fired = 0;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] { ++fired; });

    turns(2);
    EXPECT_EQ(fired, 2);
    notifier.setEnabled(false);
    turns(2);
    EXPECT_EQ(fired, 2);
}

TEST(EpollEventDispatcherSockets, TcpServerAndSocketExchangeData)
{
    settle();
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    bool serverSawClose = false;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* accepted = server.nextPendingConnection();
        QObject::connect(accepted, &QTcpSocket::readyRead,
                         [accepted] { accepted->write(accepted->readAll()); });
        QObject::connect(accepted, &QTcpSocket::disconnected, [&, accepted] {
            serverSawClose = true;
            // Deleted later because the socket is still emitting the signal that runs this
            // handler.
            accepted->deleteLater();
        });
    });

    // Larger than the socket buffers, so that both sides wait for room to write.
    QByteArray payload(qsizetype(4) * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < payload.size(); ++i) {
        // The second term shifts the pattern from one 4096-byte block to the next: byte 0 is 0 and
        // byte 4096 is 1, as 4096 * 7 is a multiple of 256. Swapped or repeated neighbouring
        // blocks therefore show up in the comparison.
        payload[i] = static_cast<char>(i * 7 + i / 4096);
    }
    QTcpSocket client;
    QByteArray echoed;
    QObject::connect(&client, &QTcpSocket::readyRead, [&] { echoed += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    // The connection is not established yet; the socket buffers the data and sends it once it is.
    client.write(payload);

    // Also ends when more than the payload has come back, so that surplus bytes reach the
    // comparison and fail it.
    ASSERT_TRUE(runUntil([&] { return echoed.size() >= payload.size(); }, 20000));
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of data.
    EXPECT_TRUE(echoed == payload);

    client.disconnectFromHost();
    EXPECT_TRUE(runUntil([&] { return serverSawClose; }));
}

// Other threads

// Set by a call queued from another thread. The call captures nothing: whichever thread drops
// the last reference deletes the functor, and ThreadSanitizer cannot see Qt's atomic count.
std::atomic<bool> queuedCallRan{false};

TEST(EpollEventDispatcherThreads, AnotherThreadEndsTheWait)
{
    enum Action
    {
        QueuedCall,
        WakeUp,
        Interrupt
    };
    const struct
    {
        const char* name;
        Action action;
    } cases[] = {
        {"a queued call from another thread ends the wait and runs in it", QueuedCall},
        {"a bare wakeUp() from another thread ends the wait", WakeUp},
        {"an interrupt() from another thread ends the wait", Interrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settle();
        QObject receiver;
        const Watchdog watchdog;
        // The flag is shared by the cases, so a result from an earlier one has to be cleared.
        queuedCallRan = false;

        // Fetched here because dispatcher() called in the other thread would look up that thread's
        // dispatcher.
        QAbstractEventDispatcher* target = dispatcher();
        std::thread other([&] {
            // Gives the main thread time to enter its wait. Should it be late, the request stays
            // pending and ends the wait when it begins.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            switch (c.action) {
            case QueuedCall:
                QMetaObject::invokeMethod(
                    &receiver, [] { queuedCallRan = true; }, Qt::QueuedConnection);
                break;
            case WakeUp:
                target->wakeUp();
                break;
            case Interrupt:
                target->interrupt();
                break;
            }
        });
        // A single call has to do it all: for the queued call it must both wake up and run the
        // call before returning.
        dispatcher()->processEvents(QEventLoop::WaitForMoreEvents);
        // Joined inside the iteration because the thread refers to the case and the receiver by
        // reference.
        other.join();
        EXPECT_FALSE(watchdog.fired);
        if (c.action == QueuedCall) {
            EXPECT_TRUE(queuedCallRan);
        }
    }
}

TEST(EpollEventDispatcherThreads, WakeUpsCoalesceAndAreAllAnswered)
{
    settle();
    QAbstractEventDispatcher* target = dispatcher();
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([target] {
            for (int i = 0; i < 1000; ++i) {
                target->wakeUp();
            }
        });
    }
    // All 4000 wake-ups have been made before the main thread waits, so the next call meets them
    // as one pending request.
    for (std::thread& thread : threads) {
        thread.join();
    }
    const Watchdog watchdog;
    EXPECT_TRUE(dispatcher()->processEvents(QEventLoop::WaitForMoreEvents));
    EXPECT_FALSE(watchdog.fired) << "the wake-ups ended the wait";

    bool timerFired = false;
    const QObject scope; // ends the timer with the test, should the test end first
    QTimer::singleShot(20, Qt::PreciseTimer, &scope, [&] { timerFired = true; });
    // One wake-up left over from the 4000 would return this call before the 20 ms are up, with
    // timerFired still false.
    dispatcher()->processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_TRUE(timerFired) << "no wake-up was left over to end this wait early";
}

// Calls posted from other threads while the dispatcher drains its wake-ups: whatever the
// interleaving, the last of them must end a wait; none may be left for a timer to find.
// Receives the calls the way the server host hands them across threads (see cross_thread.h).
class CallReceiver : public QObject
{
protected:
    void customEvent(QEvent* event) override
    {
        // Events that do not carry a call go on to the base class.
        if (!KemWebSocket::CallEvent::runIfCall(event)) {
            QObject::customEvent(event);
        }
    }
};

TEST(EpollEventDispatcherThreads, WakeUpsRacingTheDrainAreNeverLost)
{
    settle();
    CallReceiver receiver;
    std::atomic<int> delivered{0};
    constexpr int perThread = 20000;
    constexpr int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        // The counter runs on through the rounds: 2 * 20000 gives a target of 40000 in the first
        // and 80000 in the second. The check at the end of each round guarantees that the next
        // starts from an exact total.
        const int expected = delivered.load() + 2 * perThread;
        std::vector<std::thread> posters;
        for (int t = 0; t < 2; ++t) {
            posters.emplace_back([&] {
                for (int i = 0; i < perThread; ++i) {
                    KemWebSocket::postTo(&receiver, [&delivered] { ++delivered; });
                    if (i % 64 == 0) {
                        // Gives up the processor at every 64th post, so that the main thread gets
                        // chances to drain in the middle of the posting.
                        std::this_thread::yield();
                    }
                }
            });
        }
        // The watchdog's timer is the only one: a lost wake-up leaves the wait to it.
        const Watchdog watchdog(5000);
        // One turn may deliver any number of calls, so it is the calls that are counted and not
        // the turns.
        while (delivered.load() < expected && !watchdog.fired) {
            dispatcher()->processEvents(QEventLoop::WaitForMoreEvents);
        }
        // Joined before the assertion, because leaving the scope with a running std::thread would
        // end the whole program.
        for (std::thread& poster : posters) {
            poster.join();
        }
        ASSERT_FALSE(watchdog.fired) << "a wake-up was lost: " << delivered.load() << " of "
                                     << expected << " calls delivered";
    }
}

TEST(EpollEventDispatcherThreads, WorkerThreadRunsTimersAndSocketsOnItsOwnDispatcher)
{
    SocketPair pair;
    std::atomic<bool> onEpoll{false};
    std::atomic<int> timerFires{0};
    std::atomic<bool> socketRead{false};
    std::promise<void> setUp;

    QThread thread;
    // Must be set before the thread starts, or it would create a default dispatcher. The thread
    // takes ownership.
    thread.setEventDispatcher(new EpollEventDispatcher);
    // Has no parent, since an object with a parent cannot be moved to another thread.
    auto* context = new QObject;
    context->moveToThread(&thread);
    // Set up from the worker's own started() signal rather than a call posted from here:
    // ThreadSanitizer cannot see the hand-over inside Qt, only the promise.
    QObject::connect(&thread, &QThread::started, context, [&] {
        // Runs in the worker, because context lives there, so instance() answers for the worker
        // and not for the main thread.
        onEpoll =
            dynamic_cast<EpollEventDispatcher*>(QAbstractEventDispatcher::instance()) != nullptr;
        // Created in the worker as a child of context, like the notifier below, so both belong to
        // that thread and are deleted with context.
        auto* timer = new QTimer(context);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, [&, timer] {
            // Stops at exactly three, which the main thread checks for equality, and leaves the
            // worker with nothing to do before quit().
            if (++timerFires == 3) {
                timer->stop();
            }
        });
        timer->start(5);
        auto* notifier = new QSocketNotifier(pair.fds[0], QSocketNotifier::Read, context);
        QObject::connect(notifier, &QSocketNotifier::activated, [&] {
            pair.receive();
            socketRead = true;
        });
        // Fulfilled last, so the main thread goes on only when the timer and the notifier are in
        // place.
        setUp.set_value();
    });
    // The worker's objects are deleted in the worker, before its dispatcher.
    QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
    thread.start();

    // Waits 5 s at most, so a worker that does not start fails the test and does not hang it.
    EXPECT_EQ(setUp.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    pair.send();
    // The main thread runs no event loop here; it polls the atomics for up to 1000 * 5 ms, that is
    // 5 s, and leaves as soon as both results are in.
    for (int i = 0; i < 1000 && (timerFires < 3 || !socketRead); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(onEpoll);
    EXPECT_EQ(timerFires, 3);
    EXPECT_TRUE(socketRead);

    // The timer has stopped: quit() reaches the worker while it waits idle.
    thread.quit();
    EXPECT_TRUE(thread.wait(5000));
}

} // namespace

// Sets up the process in an order that matters: descriptor limit, dispatcher, application object,
// then the tests. exec() is not called, as the tests run the loop themselves.
int main(int argc, char** argv)
{
    // One test watches a thousand socket pairs; the default limit of descriptors may be lower.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 8192) {
        // Raises the soft limit as far as the hard limit permits: a hard limit of 4096 gives 4096,
        // not 8192. A soft limit that is already high enough is left alone.
        limit.rlim_cur = std::min<rlim_t>(8192, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Installed before the application object exists, so that every test runs on it.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    // Takes up the dispatcher installed above, and stays alive until all tests have run.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
