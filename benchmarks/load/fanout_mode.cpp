// kem-load-client fanout: the load side of the publish/subscribe fan-out benchmark. Opens N
// subscriber connections, subscribes each to one topic and waits for every subscribe reply; then
// one more connection publishes to the topic, and every subscriber must get every push exactly
// once and in publish order. At most --window publishes are in flight: sent, and not both
// replied to and delivered to every subscriber. Prints one JSON line on stdout.
//
//   --mode throughput  publishes as fast as the server fans out; after --warmup-seconds it
//                      counts the pushes delivered over --seconds, and the CPU time of the
//                      servers (--server-pid), Redis (--redis-pid) and this client's threads.
//   --mode latency     publishes at --rate per second; every push carries its send time, and
//                      each is timed to its arrival on the socket (the kernel's receive time,
//                      SO_TIMESTAMPNS) and to its read, both on CLOCK_REALTIME.
//
// Any failure (a refused connection, a wrong reply, a push lost, duplicated or out of order, a
// closed connection, the time running out) ends the program with exit code 1 and a reason on
// stderr. The subscribers are spread over --threads threads, each with its own client loop; the
// publisher runs on the main thread. With K --url (servers that carry publishes to each other)
// thread t serves server t % K; the publisher is on the first, whose subscribers its replies
// count. --protocol socketio speaks Engine.IO 4 over WebSocket, the messages travelling as
// "message" events of the main namespace: 42["message",<message>], both ways.
#include "bench_support.h"
#include "load_modes.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <thread>

using namespace KemBenchSupport;
using namespace KemLoad;

namespace {

// A push is {"data":{"text":"<T>"},"type":"push","typeId":101}, 100 bytes; T is
// "s<sequence> t<sent ns>" in fixed widths, padded with dots.
constexpr char pushPrefix[] = R"({"data":{"text":")";
constexpr char pushSuffix[] = R"("},"type":"push","typeId":101})";
constexpr int pushBytes = 100;
constexpr int textBytes = pushBytes - int(sizeof(pushPrefix) - 1) - int(sizeof(pushSuffix) - 1);
constexpr int sequenceDigits = 12;
constexpr int timeDigits = 19;
constexpr char socketIoPrefix[] = R"(42["message",)";

/// What every thread reads of the command line; the publisher reads the rest itself.
struct Options
{
    std::vector<Server> servers; ///< the publisher is on the first
    bool socketIo;
    bool latency;
    int subscribers;
    int threads;
    int window;
    int warmupPublishes;
    QByteArray topic;
    int replySubscribers; ///< the first server's subscribers, whom every reply counts
    int sourceAddresses;
};

int cpusAllowed()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof(set), &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

int threadId()
{
    return static_cast<int>(::syscall(SYS_gettid));
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// utime + stime of a /proc/.../stat file, in clock ticks; -1 when it cannot be read.
qint64 statTicks(const QString& statPath)
{
    // The command name, in parentheses, may hold spaces: the fields are counted after it.
    const QByteArray text = contents(statPath);
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return text.contains(')') && fields.size() > 12
               ? fields[11].toLongLong() + fields[12].toLongLong()
               : -1;
}

double seconds(qint64 ticks)
{
    static const double perSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return static_cast<double>(ticks) / perSecond;
}

/// What the publisher reads at the edges of the measured window.
struct Snapshot
{
    qint64 ns = 0;
    quint64 delivered = 0;
    qint64 published = 0;
    std::vector<qint64> processTicks;  ///< by --server-pid, then --redis-pid; -1 where unreadable
    std::map<int, qint64> threadTicks; ///< this process's threads, by id
    std::map<int, std::pair<qint64, qint64>> cpuTicks; ///< by CPU: all of it, and the stolen

    void readMachine(const std::vector<int>& pids)
    {
        for (const int pid : pids) {
            processTicks.push_back(statTicks(QStringLiteral("/proc/%1/stat").arg(pid)));
        }
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            threadTicks[tid.toInt()] = statTicks(tasks.filePath(tid) + QStringLiteral("/stat"));
        }
        // "cpu<N> user nice system idle iowait irq softirq steal ...": all of it, and the stolen.
        for (const QByteArray& line : contents(QStringLiteral("/proc/stat")).split('\n')) {
            const QList<QByteArray> f = line.simplified().split(' ');
            bool isCpu = false;
            const int cpu = f.size() > 8 && f[0].startsWith("cpu") ? f[0].mid(3).toInt(&isCpu) : 0;
            for (qsizetype i = 1; isCpu && i <= 8; ++i) {
                cpuTicks[cpu].first += f[i].toLongLong();
            }
            if (isCpu) {
                cpuTicks[cpu].second = f[8].toLongLong();
            }
        }
    }
};

/// The text of push \a sequence published at \a sentNs.
QByteArray pushText(qint64 sequence, qint64 sentNs)
{
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "s%0*lld t%0*lld", sequenceDigits,
                  static_cast<long long>(sequence), timeDigits, static_cast<long long>(sentNs));
    QByteArray text(stamp);
    text.append(textBytes - text.size(), '.');
    return text;
}

/// The sequence of a text pushText() made, and its send time in \a sentNs; -1 for any other.
qint64 readPushText(const QByteArray& text, qint64& sentNs)
{
    static const QByteArray form = pushText(0, 0);
    if (text.size() != textBytes) {
        return -1;
    }
    for (qsizetype i = 0; i < textBytes; ++i) {
        const bool digit = form[i] == '0' && i != 0;
        if (digit ? (text[i] < '0' || text[i] > '9') : text[i] != form[i]) {
            return -1;
        }
    }
    sentNs = text.mid(3 + sequenceDigits, timeDigits).toLongLong();
    return text.mid(1, sequenceDigits).toLongLong();
}

/// Whether \a payload is the reply \a expected, or the same members in another layout.
bool isReply(const QByteArray& payload, const QByteArray& expected)
{
    return payload == expected ||
           QJsonDocument::fromJson(payload).object() == QJsonDocument::fromJson(expected).object();
}

/// One thread's connections, all on one server, speaking --protocol: onReady() once a
/// connection may carry the benchmark's messages, onMessage() with each of them.
class Loop : public ClientLoop
{
public:
    Loop(const Options& options, const Server& server, std::vector<int> numbers)
        : ClientLoop(server, std::move(numbers), options.sourceAddresses)
        , m_options(options)
        , m_stages(m_connections.size(), 0)
    {
        m_readTimes = true;
    }

protected:
    virtual void onReady(int index) = 0;
    virtual void onMessage(int index, const QByteArray& payload, qint64 arrivedNs,
                           qint64 readNs) = 0;

    void sendMessage(int index, const QByteArray& message)
    {
        sendText(index, m_options.socketIo ? socketIoPrefix + message + ']' : message);
    }

    QString where(int index) const override
    {
        const int number = m_connections[size_t(index)].number;
        return number == m_options.subscribers ? QStringLiteral("the publisher")
                                               : QStringLiteral("subscriber %1").arg(number);
    }

    const Options& m_options;
    int m_ready = 0; ///< connections onReady() was called for

private:
    void onOpen(int index) final
    {
        if (!m_options.socketIo) {
            ready(index);
        }
    }

    void onText(int index, const QByteArray& payload, qint64 arrivedNs, qint64 readNs) final
    {
        // socket.io: 0 (the open packet), then 40 (the namespace's answer to ours), then events.
        int& stage = m_stages[size_t(index)];
        const qsizetype prefix = sizeof(socketIoPrefix) - 1;
        if (!m_options.socketIo) {
            onMessage(index, payload, arrivedNs, readNs);
        } else if (stage == 2 && payload.startsWith(socketIoPrefix) && payload.endsWith(']')) {
            onMessage(
                index,
                QByteArray::fromRawData(payload.constData() + prefix, payload.size() - prefix - 1),
                arrivedNs, readNs);
        } else if (payload == "2") {
            // The server's ping: unanswered, it closes the connection after its ping timeout.
            sendText(index, "3");
        } else if (stage == 0 && payload.startsWith('0')) {
            stage = 1;
            sendText(index, "40");
        } else if (stage == 1 && payload.startsWith("40")) {
            // Events sent before this answer would reach no socket on the server.
            stage = 2;
            ready(index);
        } else {
            fail(1, QStringLiteral("%1 got %2, which is not what a socket.io server sends there")
                        .arg(where(index), quoted(payload)));
        }
    }

    void ready(int index)
    {
        ++m_ready;
        onReady(index);
    }

    std::vector<int> m_stages;
};

/// What the subscribers of a thread got, and with every thread's added, of all of them.
struct Pushes
{
    quint64 otherForm = 0; ///< the same members in another layout (spacing, order)
    quint64 unstamped = 0; ///< measured without a kernel receive time
    qsizetype smallest = std::numeric_limits<qsizetype>::max();
    qsizetype largest = 0;
    std::vector<qint64> arrivals; ///< latencies to the arrival on the socket
    std::vector<qint64> reads;    ///< latencies to the read by this client

    void add(const Pushes& other)
    {
        otherForm += other.otherForm;
        unstamped += other.unstamped;
        smallest = std::min(smallest, other.smallest);
        largest = std::max(largest, other.largest);
        arrivals.insert(arrivals.end(), other.arrivals.begin(), other.arrivals.end());
        reads.insert(reads.end(), other.reads.begin(), other.reads.end());
    }
};

/// The subscribers of one thread: each must get push 1, 2, 3, ... in that order, each once.
class Receiver final : public Loop
{
public:
    Receiver(const Options& options, const Server& server, std::vector<int> numbers, int wakeFd)
        : Loop(options, server, std::move(numbers))
        , m_wakeFd(wakeFd)
        , m_last(m_connections.size(), -1)
    {
        size_t ring = 1;
        while (ring < size_t(options.window) * 2 + 2) {
            ring *= 2;
        }
        m_counts.resize(ring);
        m_kernelTimestamps = options.latency;
    }

    void run()
    {
        tid.store(threadId());
        const int count = static_cast<int>(m_connections.size());
        const int inFlight = std::max(1, 64 / m_options.threads);
        for (int next = 0; !stop.load(std::memory_order_relaxed);) {
            for (; next < count && m_started - subscribed.load() < inFlight; ++next) {
                startConnection(next);
            }
            waitOnce(20);
            if (m_changed) {
                m_changed = false;
                const uint64_t one = 1;
                // A full counter still wakes the main thread; nothing is lost by a failed write.
                (void)!::write(m_wakeFd, &one, sizeof(one));
            }
        }
    }

    // Read by the main thread while this one runs.
    std::atomic<qint64> done{0};       ///< every subscriber here has every push up to this
    std::atomic<quint64> delivered{0}; ///< pushes received and checked
    std::atomic<int> subscribed{0};
    std::atomic<int> tid{0};
    std::atomic<bool> stop{false};
    Pushes pushes; ///< read by the main thread once this one ended

private:
    void onReady(int index) override
    {
        sendMessage(index, R"({"type":"subscribe","uuid":"s)" +
                               QByteArray::number(m_connections[size_t(index)].number) +
                               R"(","data":{"topic":")" + m_options.topic + "\"}}");
    }

    void onMessage(int index, const QByteArray& payload, qint64 arrivedNs, qint64 readNs) override;

    /// The sequence and send time of a push, in its own layout or another; -1 when it is none.
    qint64 readPush(const QByteArray& payload, qint64& sentNs)
    {
        if (payload.size() == pushBytes && payload.startsWith(pushPrefix) &&
            payload.endsWith(pushSuffix)) {
            return readPushText(payload.mid(sizeof(pushPrefix) - 1, textBytes), sentNs);
        }
        const QJsonObject push = QJsonDocument::fromJson(payload).object();
        const QJsonObject data = push.value(QStringLiteral("data")).toObject();
        const qint64 sequence =
            push.size() == 3 && push.value(QStringLiteral("type")) == QLatin1String("push") &&
                    push.value(QStringLiteral("typeId")) == 101 && data.size() == 1
                ? readPushText(data.value(QStringLiteral("text")).toString().toUtf8(), sentNs)
                : -1;
        pushes.otherForm += sequence >= 0 ? 1 : 0;
        return sequence;
    }

    int m_wakeFd;
    std::vector<qint64> m_last; ///< by connection: the last push, -1 before the subscribe reply
    /// How many subscribers here got push s, at m_counts[s % size], for the pushes after m_done:
    /// with at most --window publishes in flight no two such pushes share a slot.
    std::vector<int> m_counts;
    qint64 m_done = 0;
    bool m_changed = false;
};

void Receiver::onMessage(int index, const QByteArray& payload, qint64 arrivedNs, qint64 readNs)
{
    qint64& last = m_last[size_t(index)];
    if (last < 0) {
        const QByteArray uuid = 's' + QByteArray::number(m_connections[size_t(index)].number);
        if (!isReply(payload, R"({"data":{"topic":")" + m_options.topic +
                                  R"("},"type":"subscribe","typeId":1,"uuid":")" + uuid + "\"}")) {
            fail(1, QStringLiteral("%1 sent a subscribe message and got %2, not its reply")
                        .arg(where(index), quoted(payload)));
        }
        last = 0;
        subscribed.fetch_add(1);
        m_changed = true;
        return;
    }
    qint64 sentNs = 0;
    const qint64 sequence = readPush(payload, sentNs);
    if (sequence < 0) {
        fail(1, QStringLiteral("%1 got %2, which is not a push of this benchmark")
                    .arg(where(index), quoted(payload)));
    }
    if (sequence != last + 1) {
        fail(1, QStringLiteral("%1 got push %2 after push %3: %4")
                    .arg(where(index), QString::number(sequence), QString::number(last),
                         sequence <= last ? QStringLiteral("a duplicate or out of order")
                                          : QStringLiteral("%1 push(es) lost or out of order")
                                                .arg(sequence - last - 1)));
    }
    const auto ring = static_cast<qint64>(m_counts.size());
    if (sequence - m_done >= ring) {
        fail(1, QStringLiteral("%1 got push %2 while push %3 has not reached every subscriber "
                               "of its thread: more than --window publishes were in flight")
                    .arg(where(index), QString::number(sequence), QString::number(m_done + 1)));
    }
    last = sequence;
    pushes.smallest = std::min(pushes.smallest, payload.size());
    pushes.largest = std::max(pushes.largest, payload.size());
    if (m_options.latency && sequence > m_options.warmupPublishes) {
        pushes.reads.push_back(readNs - sentNs);
        if (arrivedNs >= 0) {
            pushes.arrivals.push_back(arrivedNs - sentNs);
        } else {
            ++pushes.unstamped;
        }
    }
    delivered.store(delivered.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    ++m_counts[size_t(sequence % ring)];
    while (m_counts[size_t((m_done + 1) % ring)] == static_cast<int>(m_connections.size())) {
        m_counts[size_t((m_done + 1) % ring)] = 0;
        ++m_done;
        m_changed = true;
        done.store(m_done, std::memory_order_release);
    }
}

/// The publisher, on the main thread, and the driver of the whole run.
class Publisher final : public Loop
{
public:
    Publisher(const Options& options, const CommandLine& line,
              std::vector<std::unique_ptr<Receiver>>& receivers, int wakeFd)
        : Loop(options, options.servers.front(), {options.subscribers})
        , m_receivers(receivers)
        , m_wakeFd(wakeFd)
        , m_timeoutSeconds(static_cast<int>(line.number("timeout", 1, qint64{24} * 3600)))
        , m_deadlineNs(nowNs() + qint64(m_timeoutSeconds) * 1000000000)
        , m_warmupSeconds(line.decimal("warmup-seconds", 0.0))
        , m_seconds(line.decimal("seconds", 0.01))
        , m_rate(line.decimal("rate", 0.001))
        , m_publishes(line.number("publishes", 1))
    {
        for (const QString& pid : line.value("server-pid").split(u',', Qt::SkipEmptyParts)) {
            bool ok = false;
            const int number = pid.trimmed().toInt(&ok);
            if (!ok || number < 0) {
                fail(2, QStringLiteral("--server-pid needs process ids, not \"%1\"").arg(pid));
            }
            if (number > 0) {
                m_pids.push_back(number);
            }
        }
        m_servers = m_pids.size();
        // Process 0 has no stat file: without --redis-pid, Redis's time is unknown.
        m_pids.push_back(static_cast<int>(line.number("redis-pid", 0)));
        if (!watchOther(wakeFd)) {
            fail(1, QStringLiteral("epoll_ctl: %1").arg(systemError(errno)));
        }
    }

    /// Waits for every subscriber; with \a startOnStdin, then prints {"subscribed":N} and waits
    /// for a line on stdin. Opens the publisher's connection.
    void prepare(bool startOnStdin)
    {
        const qint64 startNs = nowNs();
        while (subscribed() < m_options.subscribers) {
            step(100000000, "subscribing");
        }
        subscribeNs = nowNs() - startNs;
        if (startOnStdin) {
            std::printf("{\"subscribed\":%d}\n", m_options.subscribers);
            std::fflush(stdout);
            char line[64];
            if (std::fgets(line, sizeof(line), stdin) == nullptr) {
                fail(1, QStringLiteral("stdin ended before the line that starts the publisher"));
            }
        }
        startConnection(0);
        while (m_ready == 0) {
            step(100000000, "opening the publisher connection");
        }
    }

    /// Publishes (measuring the window) and waits for every reply and push.
    void run();
    QJsonObject window() const;

    qint64 subscribeNs = 0;
    qint64 sent = 0;
    qint64 late = 0; ///< latency mode: publishes more than 1 ms behind the schedule
    /// Latency mode: publishes per second.
    double rate() const { return m_rate; }
    std::vector<qint64> replyLatencies;

private:
    void onReady(int) override {}
    void onMessage(int index, const QByteArray& payload, qint64, qint64 readNs) override;
    void onOther() override
    {
        uint64_t count = 0;
        (void)!::read(m_wakeFd, &count, sizeof(count));
    }

    void publish()
    {
        const qint64 sequence = ++sent;
        const qint64 sentNs = wallNs();
        if (m_options.latency) {
            m_sentNs.push_back(sentNs);
        }
        sendMessage(0, R"({"type":"publish","uuid":"p)" + QByteArray::number(sequence) +
                           R"(","data":{"topic":")" + m_options.topic + R"(","text":")" +
                           pushText(sequence, sentNs) + "\"}}");
    }

    qint64 everywhereDone() const
    {
        qint64 done = std::numeric_limits<qint64>::max();
        for (const auto& receiver : m_receivers) {
            done = std::min(done, receiver->done.load(std::memory_order_acquire));
        }
        return done;
    }

    int subscribed() const
    {
        int count = 0;
        for (const auto& receiver : m_receivers) {
            count += receiver->subscribed.load();
        }
        return count;
    }

    bool mayPublish() const
    {
        return sent - m_replied < m_options.window && sent - everywhereDone() < m_options.window;
    }

    /// waitOnce() for at most 100 ms, failing past the deadline with what was awaited.
    void step(qint64 timeoutNs, const char* phase)
    {
        if (!waitBefore(m_deadlineNs, std::min<qint64>(timeoutNs, 100000000))) {
            fail(1, QStringLiteral("timed out after %1 s %2: %3 of %4 subscribed, %5 published, "
                                   "%6 replied to, %7 delivered to every subscriber")
                        .arg(QString::number(m_timeoutSeconds), QLatin1String(phase),
                             QString::number(subscribed()), QString::number(m_options.subscribers),
                             QString::number(sent), QString::number(m_replied),
                             QString::number(sent > 0 ? everywhereDone() : 0)));
        }
    }

    Snapshot snapshot() const
    {
        Snapshot snapshot;
        snapshot.ns = nowNs();
        for (const auto& receiver : m_receivers) {
            snapshot.delivered += receiver->delivered.load(std::memory_order_relaxed);
        }
        snapshot.published = sent;
        snapshot.readMachine(m_pids);
        return snapshot;
    }

    std::vector<std::unique_ptr<Receiver>>& m_receivers;
    int m_wakeFd;
    int m_timeoutSeconds;
    qint64 m_deadlineNs;
    double m_warmupSeconds; ///< throughput mode
    double m_seconds;
    double m_rate; ///< latency mode, and m_publishes
    qint64 m_publishes;
    std::vector<int> m_pids; ///< the servers', then Redis's or 0
    size_t m_servers = 0;    ///< how many of m_pids are servers
    qint64 m_replied = 0;
    std::vector<qint64> m_sentNs; ///< latency mode: when each publish was sent, by sequence
    Snapshot m_start;
    Snapshot m_end;
};

void Publisher::onMessage(int index, const QByteArray& payload, qint64, qint64 readNs)
{
    if (m_replied >= sent) {
        fail(1, QStringLiteral("%1 got %2 with no publish unanswered (the publisher is not a "
                               "subscriber)")
                    .arg(where(index), quoted(payload)));
    }
    const qint64 sequence = ++m_replied;
    const QByteArray expected =
        R"({"data":{"subscribers":)" + QByteArray::number(m_options.replySubscribers) +
        R"(},"type":"publish","typeId":2,"uuid":"p)" + QByteArray::number(sequence) + "\"}";
    if (!isReply(payload, expected)) {
        fail(1,
             QStringLiteral("publish %1 was answered with %2, not %3")
                 .arg(QString::number(sequence), quoted(payload), QString::fromLatin1(expected)));
    }
    if (m_options.latency && sequence > m_options.warmupPublishes) {
        replyLatencies.push_back(readNs - m_sentNs[size_t(sequence - 1)]);
    }
}

void Publisher::run()
{
    const qint64 startNs = nowNs();
    if (!m_options.latency) {
        const qint64 fromNs = startNs + static_cast<qint64>(m_warmupSeconds * 1e9);
        for (qint64 untilNs = std::numeric_limits<qint64>::max(); nowNs() < untilNs;) {
            while (mayPublish()) {
                publish();
            }
            if (m_start.ns == 0 && nowNs() >= fromNs) {
                m_start = snapshot();
                untilNs = m_start.ns + static_cast<qint64>(m_seconds * 1e9);
            }
            step((m_start.ns == 0 ? fromNs : untilNs) - nowNs(), "publishing");
        }
        m_end = snapshot();
    }
    const qint64 total = qint64(m_options.warmupPublishes) + m_publishes;
    while (m_options.latency && sent < total) {
        if (sent == m_options.warmupPublishes && m_start.ns == 0) {
            m_start = snapshot();
        }
        const qint64 dueNs = startNs + static_cast<qint64>(double(sent) * 1e9 / m_rate);
        const qint64 now = nowNs();
        if (now < dueNs || !mayPublish()) {
            step(std::max<qint64>(dueNs - now, 1000000), "publishing");
            continue;
        }
        late += now - dueNs > 1000000 ? 1 : 0;
        publish();
    }
    while (m_replied < sent || everywhereDone() < sent) {
        step(100000000, "waiting for the last pushes and replies");
    }
    // A push that comes after the last one would be a duplicate: give it a moment to show.
    for (const qint64 quietUntilNs = nowNs() + 200000000; nowNs() < quietUntilNs;) {
        step(20000000, "waiting for stray pushes");
    }
    if (m_options.latency) {
        m_end = snapshot();
    }
}

QJsonObject Publisher::window() const
{
    const double span = static_cast<double>(m_end.ns - m_start.ns) / 1e9;
    const auto delivered = static_cast<double>(m_end.delivered - m_start.delivered);
    auto spent = [this](size_t i) {
        const qint64 before = m_start.processTicks[i];
        const qint64 after = m_end.processTicks[i];
        return before >= 0 && after >= 0 ? QJsonValue(seconds(after - before)) : QJsonValue();
    };
    QJsonArray serverEach;
    QJsonValue serverSeconds = m_servers > 0 ? QJsonValue(0.0) : QJsonValue();
    for (size_t i = 0; i < m_servers; ++i) {
        serverEach.append(spent(i));
        serverSeconds = serverSeconds.isDouble() && serverEach.last().isDouble()
                            ? QJsonValue(serverSeconds.toDouble() + serverEach.last().toDouble())
                            : QJsonValue();
    }
    // Each thread of this process over the window; the receivers in their order.
    auto threadSeconds = [this](int tid) {
        const auto before = m_start.threadTicks.find(tid);
        const auto after = m_end.threadTicks.find(tid);
        return before == m_start.threadTicks.end() || after == m_end.threadTicks.end()
                   ? 0.0
                   : seconds(after->second - before->second);
    };
    double total = 0;
    for (const auto& thread : m_end.threadTicks) {
        total += threadSeconds(thread.first);
    }
    QJsonArray receivers;
    for (const auto& receiver : m_receivers) {
        receivers.append(threadSeconds(receiver->tid.load()));
    }
    // Per CPU of the machine: the share of the window the hypervisor gave to something else.
    QJsonObject steal;
    for (const auto& [cpu, after] : m_end.cpuTicks) {
        const auto before = m_start.cpuTicks.find(cpu);
        if (before != m_start.cpuTicks.end() && after.first > before->second.first) {
            steal.insert(QString::number(cpu), double(after.second - before->second.second) /
                                                   double(after.first - before->second.first));
        }
    }
    return QJsonObject{{QStringLiteral("seconds"), span},
                       {QStringLiteral("publishes"), double(m_end.published - m_start.published)},
                       {QStringLiteral("delivered"), delivered},
                       {QStringLiteral("deliveredPerSecond"), delivered / span},
                       {QStringLiteral("serverCpuSeconds"), serverSeconds},
                       {QStringLiteral("serverCpuSecondsEach"), serverEach},
                       {QStringLiteral("redisCpuSeconds"), spent(m_servers)},
                       {QStringLiteral("clientCpuSeconds"), total},
                       {QStringLiteral("publisherThreadCpuSeconds"), threadSeconds(threadId())},
                       {QStringLiteral("receiverThreadCpuSeconds"), receivers},
                       {QStringLiteral("cpuStealShare"), steal}};
}

Options parseOptions(const CommandLine& line)
{
    Options options;
    for (const QString& url :
         line.isSet("url") ? line.values("url") : QStringList{line.value("url")}) {
        options.servers.push_back(loopbackServer(url));
    }
    const QString protocol = line.value("protocol");
    const QString mode = line.value("mode");
    if ((protocol != QLatin1String("plain") && protocol != QLatin1String("socketio")) ||
        (mode != QLatin1String("throughput") && mode != QLatin1String("latency"))) {
        fail(2, QStringLiteral("--protocol is plain or socketio and --mode throughput or latency, "
                               "not \"%1\" and \"%2\"")
                    .arg(protocol, mode));
    }
    options.socketIo = protocol == QLatin1String("socketio");
    options.latency = mode == QLatin1String("latency");
    const int serverCount = static_cast<int>(options.servers.size());
    options.subscribers = static_cast<int>(line.number("subscribers", serverCount, 1000000));
    options.threads = static_cast<int>(line.number("threads", 0, 1024));
    options.threads =
        std::min(options.threads == 0 ? cpusAllowed() : options.threads, options.subscribers);
    // Every thread serves one server: a multiple of their number spreads the subscribers evenly.
    options.threads = (options.threads + serverCount - 1) / serverCount * serverCount;
    options.replySubscribers = (options.subscribers + serverCount - 1) / serverCount;
    options.window = static_cast<int>(line.number("window", 1, 1 << 20));
    options.warmupPublishes = static_cast<int>(line.number("warmup-publishes", 0));
    options.topic = line.value("topic").toLatin1();
    if (options.topic.isEmpty() || !std::all_of(options.topic.cbegin(), options.topic.cend(),
                                                [](char c) { return std::isalnum(uchar(c)); })) {
        fail(2, QStringLiteral("--topic needs letters and digits only"));
    }
    options.sourceAddresses = sourceAddressesFor(qint64(options.subscribers) + 1);
    return options;
}

} // namespace

int runFanout(const QStringList& arguments)
{
    const CommandLine line(
        arguments,
        "Subscribes N connections to one topic, publishes to it over one more, checks that every "
        "subscriber gets every push once and in order, and measures the delivery rate or the "
        "push latency.",
        {{"url", "URL", "ws://127.0.0.1:8765/",
          "Server on a loopback address (default ws://127.0.0.1:8765/); once per server when "
          "there are several, the publisher's first."},
         {"protocol", "P", "plain",
          "plain, or socketio: socket.io \"message\" events, the URL naming "
          "/socket.io/?EIO=4&transport=websocket (default plain)."},
         {"mode", "MODE", "throughput", "throughput or latency (default throughput)."},
         {"subscribers", "N", "1000", "Subscriber connections (default 1000)."},
         {"threads", "T", "0", "Subscriber threads; 0: one per CPU this process may use."},
         {"window", "W", "16", "Publishes in flight at most (default 16)."},
         {"warmup-seconds", "SECONDS", "1", "Throughput: seconds before measuring (default 1)."},
         {"seconds", "SECONDS", "5", "Throughput: seconds measured (default 5)."},
         {"rate", "R", "200", "Latency: publishes per second (default 200)."},
         {"publishes", "M", "1000", "Latency: publishes measured (default 1000)."},
         {"warmup-publishes", "M", "50", "Latency: publishes before measuring (default 50)."},
         {"topic", "NAME", "bench", "Topic to subscribe and publish to (default bench)."},
         {"server-pid", "PIDS", "", "The servers' process ids, comma-separated: their CPU time."},
         {"redis-pid", "PID", "0", "A Redis between the servers: its CPU time, apart."},
         {"start-on-stdin", nullptr, nullptr,
          "Once all are subscribed, print {\"subscribed\":N} and publish after a line on stdin."},
         {"timeout", "SECONDS", "120", "Seconds the whole run may take (default 120)."},
         {"json", "PATH", "", "Also write the figures to this file."}});
    const Options options = parseOptions(line);
    allowOpenFiles(qint64(options.subscribers) + 1);
    const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        fail(1, QStringLiteral("eventfd: %1").arg(systemError(errno)));
    }
    // Subscriber i goes to thread i % T, thread t serves server t % K: subscriber i is on
    // server i % K, since K divides T.
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int t = 0; t < options.threads; ++t) {
        std::vector<int> numbers;
        for (int i = t; i < options.subscribers; i += options.threads) {
            numbers.push_back(i);
        }
        receivers.push_back(std::make_unique<Receiver>(
            options, options.servers[size_t(t) % options.servers.size()], numbers, wakeFd));
    }
    Publisher publisher(options, line, receivers, wakeFd);
    std::vector<std::thread> threads;
    threads.reserve(receivers.size());
    for (auto& receiver : receivers) {
        threads.emplace_back([&receiver] { receiver->run(); });
    }
    publisher.prepare(line.isSet("start-on-stdin"));
    publisher.run();
    for (auto& receiver : receivers) {
        receiver->stop.store(true);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    // Every subscriber got every push: the drain waited for that, and the counts must agree.
    quint64 delivered = 0;
    Pushes pushes;
    for (const auto& receiver : receivers) {
        delivered += receiver->delivered.load();
        pushes.add(receiver->pushes);
    }
    if (delivered != quint64(publisher.sent) * quint64(options.subscribers)) {
        fail(1, QStringLiteral("%1 pushes were delivered, not %2 publishes times %3 subscribers")
                    .arg(QString::number(delivered), QString::number(publisher.sent),
                         QString::number(options.subscribers)));
    }
    QJsonObject figures{
        {QStringLiteral("mode"),
         options.latency ? QStringLiteral("latency") : QStringLiteral("throughput")},
        {QStringLiteral("url"), options.servers.front().url.toString()},
        {QStringLiteral("servers"), static_cast<int>(options.servers.size())},
        {QStringLiteral("protocol"),
         options.socketIo ? QStringLiteral("socketio") : QStringLiteral("plain")},
        {QStringLiteral("replySubscribers"), options.replySubscribers},
        {QStringLiteral("subscribers"), options.subscribers},
        {QStringLiteral("receiverThreads"), options.threads},
        {QStringLiteral("clientCpus"), cpusAllowed()},
        {QStringLiteral("window"), options.window},
        {QStringLiteral("pushBytes"), pushBytes},
        {QStringLiteral("pushBytesSeen"),
         QJsonObject{{QStringLiteral("min"), double(pushes.smallest)},
                     {QStringLiteral("max"), double(pushes.largest)}}},
        {QStringLiteral("otherFormPushes"), double(pushes.otherForm)},
        {QStringLiteral("subscribeSeconds"), double(publisher.subscribeNs) / 1e9},
        {QStringLiteral("published"), double(publisher.sent)},
        {QStringLiteral("delivered"), double(delivered)},
        {QStringLiteral("measured"), publisher.window()},
    };
    if (options.latency) {
        const QStringList keys{QStringLiteral("samples"), QStringLiteral("p50"),
                               QStringLiteral("p99"), QStringLiteral("max")};
        figures.insert(QStringLiteral("rate"), publisher.rate());
        figures.insert(QStringLiteral("latePublishes"), double(publisher.late));
        figures.insert(QStringLiteral("latencyUs"), spread(std::move(pushes.arrivals), 1e3, keys));
        figures.insert(QStringLiteral("readLatencyUs"), spread(std::move(pushes.reads), 1e3, keys));
        figures.insert(QStringLiteral("replyLatencyUs"),
                       spread(publisher.replyLatencies, 1e3, keys));
        figures.insert(QStringLiteral("pushesWithoutKernelTime"), double(pushes.unstamped));
    }
    printFigures(figures, line.value("json"));
    ::close(wakeFd);
    return 0;
}
