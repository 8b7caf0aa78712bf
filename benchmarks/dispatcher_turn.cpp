// One event-loop turn that delivers a single ready socket among N idle ones, on the epoll
// dispatcher and on Qt's two dispatchers for Linux, in the same binary:
//   dispatcher_turn/epoll/N   KemWebSocket::EpollEventDispatcher
//   dispatcher_turn/glib/N    Qt's default, on glib's main context
//   dispatcher_turn/unix/N    Qt's own poll() dispatcher (what QT_NO_GLIB=1 selects)
// A worker thread on the dispatcher owns N socket pairs with a read notifier on each. For every
// iteration it makes one pair readable, then times processEvents() until the notifier has read
// the byte: one turn, which "turns" confirms. The hand-over between the benchmark's thread and
// the worker is outside the time (manual timing).
#include <KemWebSocketServer/epoll_event_dispatcher.h>

#include <benchmark/benchmark.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum class Kind
{
    Epoll,
    Glib,
    Unix
};

// The worker thread: N idle socket pairs under one dispatcher, and one timed turn on request.
class TurnRig final : public QThread
{
public:
    struct Turn
    {
        double seconds = 0;
        int turns = 0;
        bool delivered = false;
    };

    TurnRig(Kind kind, int pairs)
        : m_kind(kind)
        , m_pairs(pairs)
    {
        if (kind == Kind::Epoll) {
            setEventDispatcher(new KemWebSocket::EpollEventDispatcher);
        } else if (kind == Kind::Unix) {
            qputenv("QT_NO_GLIB", "1"); // read when the thread makes its dispatcher
        }
        start();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_ready; });
        if (kind == Kind::Unix) {
            qunsetenv("QT_NO_GLIB");
        }
    }

    ~TurnRig() override
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        wait();
    }

    TurnRig(const TurnRig&) = delete;
    TurnRig& operator=(const TurnRig&) = delete;

    Kind kind() const { return m_kind; }
    int pairs() const { return m_pairs; }
    // The class of the dispatcher the worker ended up with, or why it has none.
    const std::string& dispatcherName() const { return m_dispatcherName; }
    bool isReady() const { return m_setUp; }

    // Makes pair \a index readable and times the worker's turns until it is read.
    Turn timeOneTurn(int index)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_request = index;
        m_answered = false;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_answered; });
        return m_turn;
    }

protected:
    void run() override
    {
        QEventLoop makesTheDispatcher; // a thread gets its dispatcher with its first loop
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        std::vector<int> fds; // reading end, writing end, for each pair
        std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
        bool read = false;
        m_setUp = dispatcher != nullptr;
        m_dispatcherName = dispatcher ? dispatcher->metaObject()->className() : "none";
        for (int i = 0; m_setUp && i < m_pairs; ++i) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) {
                m_setUp = false;
                m_dispatcherName = "out of descriptors";
                break;
            }
            fds.push_back(pair[0]);
            fds.push_back(pair[1]);
            auto notifier = std::make_unique<QSocketNotifier>(pair[0], QSocketNotifier::Read);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, [&read, fd = pair[0]] {
                char byte = 0;
                read = ::read(fd, &byte, 1) == 1;
            });
            notifiers.push_back(std::move(notifier));
        }

        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready = true;
        m_changed.notify_all();
        for (;;) {
            m_changed.wait(lock, [this] { return m_stop || m_request >= 0; });
            if (m_stop) {
                break;
            }
            const auto index = static_cast<std::size_t>(m_request);
            m_request = -1;
            Turn turn;
            const char byte = 'x';
            if (m_setUp && ::write(fds[2 * index + 1], &byte, 1) == 1) {
                read = false;
                const auto start = std::chrono::steady_clock::now();
                while (!read && turn.turns < 100) {
                    dispatcher->processEvents(QEventLoop::AllEvents);
                    ++turn.turns;
                }
                turn.seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                turn.delivered = read;
            }
            m_turn = turn;
            m_answered = true;
            m_changed.notify_all();
        }
        lock.unlock();

        notifiers.clear();
        for (const int fd : fds) {
            ::close(fd);
        }
    }

private:
    const Kind m_kind;
    const int m_pairs;
    std::string m_dispatcherName;
    bool m_setUp = false;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready = false;
    bool m_stop = false;
    int m_request = -1;
    bool m_answered = false;
    Turn m_turn;
};

// Setting up 10,000 pairs takes longer than the turns; Google Benchmark calls a benchmark
// several times, so the latest rig is kept for the calls that follow. One at a time, so that
// the descriptors of one case are free for the next.
std::unique_ptr<TurnRig> latestRig;

TurnRig& rigFor(Kind kind, int pairs)
{
    if (!latestRig || latestRig->kind() != kind || latestRig->pairs() != pairs) {
        latestRig.reset();
        latestRig = std::make_unique<TurnRig>(kind, pairs);
    }
    return *latestRig;
}

void dispatcherTurn(benchmark::State& state, Kind kind)
{
    const int pairs = static_cast<int>(state.range(0));
    TurnRig& rig = rigFor(kind, pairs);
    if (!rig.isReady()) {
        state.SkipWithError(rig.dispatcherName().c_str());
        return;
    }
    state.SetLabel(rig.dispatcherName());
    long long turns = 0;
    long long index = 0;
    for (auto _ : state) {
        // A different pair each time, spread over the whole set.
        index = (index + 7919) % pairs;
        const TurnRig::Turn turn = rig.timeOneTurn(static_cast<int>(index));
        if (!turn.delivered) {
            state.SkipWithError("the ready socket was not delivered within 100 turns");
            break;
        }
        state.SetIterationTime(turn.seconds);
        turns += turn.turns;
    }
    state.counters["turns"] =
        benchmark::Counter(static_cast<double>(turns), benchmark::Counter::kAvgIterations);
}

} // namespace

int main(int argc, char** argv)
{
    // 10,000 pairs are 20,000 descriptors: the soft limit goes up to the hard one, and the
    // hard one too where the process may raise it (as root). A case that still runs out of
    // descriptors reports so.
    constexpr rlim_t wanted = 20000 + 1024;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_max < wanted) {
            const rlimit raised{wanted, wanted};
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
                limit = raised;
            }
        }
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    const struct
    {
        const char* name;
        Kind kind;
    } kinds[] = {
        {"dispatcher_turn/epoll", Kind::Epoll},
        {"dispatcher_turn/glib", Kind::Glib},
        {"dispatcher_turn/unix", Kind::Unix},
    };
    for (const auto& k : kinds) {
        benchmark::RegisterBenchmark(k.name, dispatcherTurn, k.kind)
            ->Arg(100)
            ->Arg(1000)
            ->Arg(10000)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    latestRig.reset();
    return 0;
}
