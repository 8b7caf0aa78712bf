// kem-fanout-client: the load side of the publish/subscribe fan-out benchmark. Opens N
// subscriber connections, subscribes each to one topic and waits for every subscribe reply; then
// one more connection publishes to the topic, and every subscriber must get every push exactly
// once and in publish order. Prints one JSON line on stdout with what it measured.
//
//   --mode throughput  publishes as fast as the server fans out, with at most --window publishes
//                      in flight: a publish counts as in flight until its reply came and every
//                      subscriber got its push. So the pushes the server holds stay bounded
//                      whatever it does with them. After --warmup-seconds it measures for
//                      --seconds: pushes delivered, and the CPU time of the server (--server-pid,
//                      from /proc) and of each of this client's own threads over that window.
//   --mode latency     publishes at --rate per second (still at most --window in flight) and
//                      measures, for every push a subscriber gets, the time from just before its
//                      publish was written to the socket to the push's arrival on the
//                      subscriber's socket (the kernel's receive time, SO_TIMESTAMPNS), and to
//                      when this client read it. The publish carries its time; both ends are in
//                      this process, on one clock (CLOCK_REALTIME, the kernel stamps with it).
//
// Any failure (a refused connection or handshake, a wrong reply, a push lost, duplicated or out
// of order, the server closing a connection, the time running out) ends the program with exit
// code 1 and a reason on stderr.
//
// The subscribers are spread over --threads threads, each with its own epoll set, so that the
// client can keep up with a server on several threads; the publisher runs on the main thread.
// Qt Core serves only for the options and JSON; the wire format and the connection loop are
// benchmarks/idle's.
//
// Several servers: --url once for each (processes of one deployment that carry publishes to each
// other, through Redis say). Thread t serves the subscribers of server t % K, so subscriber i is
// on server i % K (the thread count is rounded up to a multiple of K); the publisher is on the
// first, and its replies must count that server's subscribers only.
//
// --protocol socketio speaks socket.io (Engine.IO 4 over WebSocket, the main namespace): every
// connection waits for the open packet, connects the namespace ("40") and answers pings; the
// benchmark's messages travel as the data of "message" events, 42["message",<message>], both
// ways.
#include "bench_support.h"
#include "client_loop.h"
#include "websocket_wire.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <dirent.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using namespace KemBenchSupport;
using namespace KemIdleBench;

namespace {

// A push is {"data":{"text":"<T>"},"type":"push","typeId":101}; T is "s<sequence> t<sent ns>"
// in fixed widths, padded with dots to make the push --push-bytes long.
constexpr char pushPrefix[] = R"({"data":{"text":")";
constexpr char pushSuffix[] = R"("},"type":"push","typeId":101})";
constexpr int pushPrefixBytes = sizeof(pushPrefix) - 1;
constexpr int pushSuffixBytes = sizeof(pushSuffix) - 1;
constexpr int sequenceDigits = 12;
constexpr int timeDigits = 19;
constexpr int minTextBytes = 1 + sequenceDigits + 2 + timeDigits;
constexpr char textPadding = '.';

enum class Mode
{
    Throughput,
    Latency,
};

/// How the benchmark's JSON messages travel in WebSocket text messages.
enum class Protocol
{
    Plain,    ///< each message is one WebSocket message
    SocketIo, ///< each is a socket.io "message" event: 42["message",<message>]
};

// A socket.io "message" event around one of the benchmark's messages.
constexpr char socketIoEventPrefix[] = R"(42["message",)";
constexpr char socketIoEventSuffix[] = "]";
constexpr int socketIoEventPrefixBytes = sizeof(socketIoEventPrefix) - 1;
constexpr int socketIoEventSuffixBytes = sizeof(socketIoEventSuffix) - 1;

struct Options
{
    std::vector<ServerAddress> servers; ///< the publisher is on the first
    Protocol protocol = Protocol::Plain;
    Mode mode = Mode::Throughput;
    int subscribers = 1000;
    int threads = 0; ///< 0: one per CPU the process may run on
    int handshakes = 64;
    int window = 16;
    double warmupSeconds = 1.0;
    double seconds = 5.0;
    double rate = 200.0;
    int publishes = 1000;
    int warmupPublishes = 50;
    int pushBytes = 100;
    int textBytes = 0;
    QByteArray topic = "bench";
    std::vector<int> serverPids;
    int redisPid = 0;
    bool startOnStdin = false;
    /// The subscribers of the first server, whom every publish reply must count.
    int replySubscribers = 0;
    int sourceAddresses = 0;
    int timeoutSeconds = 120;
    QString jsonPath;
};

// The utime and stime of a /proc/.../stat file, in clock ticks; -1 when it cannot be read.
qint64 cpuTicks(const QByteArray& statPath)
{
    std::FILE* file = std::fopen(statPath.constData(), "r");
    if (file == nullptr) {
        return -1;
    }
    char text[2048];
    const size_t size = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    text[size] = '\0';
    // The command name, in parentheses, may hold spaces: the fields are counted after it.
    const char* field = std::strrchr(text, ')');
    if (field == nullptr) {
        return -1;
    }
    long long utime = 0;
    long long stime = 0;
    // Fields 3 (state) to 13 are skipped; 14 is utime, 15 stime.
    if (std::sscanf(field + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime,
                    &stime) != 2) {
        return -1;
    }
    return utime + stime;
}

double ticksToSeconds(qint64 ticks)
{
    static const double perSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return static_cast<double>(ticks) / perSecond;
}

/// One CPU's time from /proc/stat, in clock ticks: all of it, and what the hypervisor stole.
struct CpuTicks
{
    qint64 total = 0;
    qint64 steal = 0;
};

/// Every CPU's line of /proc/stat, by CPU number.
std::map<int, CpuTicks> cpuTicks()
{
    std::map<int, CpuTicks> cpus;
    std::FILE* file = std::fopen("/proc/stat", "r");
    if (file == nullptr) {
        return cpus;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        int cpu = 0;
        long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                  steal = 0;
        if (std::sscanf(line, "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &user, &nice,
                        &system, &idle, &iowait, &irq, &softirq, &steal) == 9) {
            cpus[cpu] =
                CpuTicks{user + nice + system + idle + iowait + irq + softirq + steal, steal};
        }
    }
    std::fclose(file);
    return cpus;
}

/// CPU ticks of every thread of this process, by thread id.
std::map<int, qint64> threadTicks()
{
    std::map<int, qint64> ticks;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return ticks;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        const int tid = std::atoi(entry->d_name);
        if (tid > 0) {
            ticks[tid] = cpuTicks("/proc/self/task/" + QByteArray::number(tid) + "/stat");
        }
    }
    ::closedir(tasks);
    return ticks;
}

int currentThreadId()
{
    return static_cast<int>(::syscall(SYS_gettid));
}

int cpusAllowed()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) {
        return 1;
    }
    return std::max(1, CPU_COUNT(&set));
}

Options parseOptions(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Subscribes N connections to one topic, publishes to it over one more, "
                       "checks that every subscriber gets every push once and in order, and "
                       "measures the delivery rate or the push latency."));
    parser.addHelpOption();
    const QCommandLineOption url(
        QStringLiteral("url"),
        QStringLiteral("Server, on a loopback address (default ws://127.0.0.1:8765/); once per "
                       "server when there are several, the publisher's first."),
        QStringLiteral("URL"), QStringLiteral("ws://127.0.0.1:8765/"));
    const QCommandLineOption protocol(
        QStringLiteral("protocol"),
        QStringLiteral("plain (the messages as they are) or socketio (as socket.io \"message\" "
                       "events; the URL then names /socket.io/?EIO=4&transport=websocket) "
                       "(default plain)."),
        QStringLiteral("P"), QStringLiteral("plain"));
    const QCommandLineOption mode(QStringLiteral("mode"),
                                  QStringLiteral("throughput or latency (default throughput)."),
                                  QStringLiteral("MODE"), QStringLiteral("throughput"));
    const QCommandLineOption subscribers(QStringLiteral("subscribers"),
                                         QStringLiteral("Subscriber connections (default 1000)."),
                                         QStringLiteral("N"), QStringLiteral("1000"));
    const QCommandLineOption threads(
        QStringLiteral("threads"),
        QStringLiteral("Threads the subscribers are spread over; 0 takes one per CPU this "
                       "process may run on (default 0)."),
        QStringLiteral("T"), QStringLiteral("0"));
    const QCommandLineOption handshakes(
        QStringLiteral("handshakes"),
        QStringLiteral("Subscribers opening and subscribing at once, over all threads "
                       "(default 64)."),
        QStringLiteral("K"), QStringLiteral("64"));
    const QCommandLineOption window(
        QStringLiteral("window"),
        QStringLiteral("Publishes in flight at most: sent, and not both replied to and "
                       "delivered to every subscriber (default 16)."),
        QStringLiteral("W"), QStringLiteral("16"));
    const QCommandLineOption warmupSeconds(
        QStringLiteral("warmup-seconds"),
        QStringLiteral("Throughput: seconds of publishing before measuring (default 1)."),
        QStringLiteral("SECONDS"), QStringLiteral("1"));
    const QCommandLineOption seconds(QStringLiteral("seconds"),
                                     QStringLiteral("Throughput: seconds measured (default 5)."),
                                     QStringLiteral("SECONDS"), QStringLiteral("5"));
    const QCommandLineOption rate(QStringLiteral("rate"),
                                  QStringLiteral("Latency: publishes per second (default 200)."),
                                  QStringLiteral("R"), QStringLiteral("200"));
    const QCommandLineOption publishes(
        QStringLiteral("publishes"), QStringLiteral("Latency: publishes measured (default 1000)."),
        QStringLiteral("M"), QStringLiteral("1000"));
    const QCommandLineOption warmupPublishes(
        QStringLiteral("warmup-publishes"),
        QStringLiteral("Latency: publishes before measuring, checked but not timed "
                       "(default 50)."),
        QStringLiteral("M"), QStringLiteral("50"));
    const QCommandLineOption pushBytes(
        QStringLiteral("push-bytes"),
        QStringLiteral("Length of every push message the server sends (default 100)."),
        QStringLiteral("BYTES"), QStringLiteral("100"));
    const QCommandLineOption topic(QStringLiteral("topic"),
                                   QStringLiteral("Topic to subscribe and publish to "
                                                  "(default bench; letters and digits)."),
                                   QStringLiteral("NAME"), QStringLiteral("bench"));
    const QCommandLineOption serverPid(
        QStringLiteral("server-pid"),
        QStringLiteral("The server's process id, whose CPU time is read from /proc at the "
                       "edges of the measured window; several, comma-separated, are added up "
                       "(default: none)."),
        QStringLiteral("PIDS"), QStringLiteral("0"));
    const QCommandLineOption redisPid(
        QStringLiteral("redis-pid"),
        QStringLiteral("The process id of a Redis between the servers, whose CPU time is read "
                       "like theirs and reported apart (default: none)."),
        QStringLiteral("PID"), QStringLiteral("0"));
    const QCommandLineOption startOnStdin(
        QStringLiteral("start-on-stdin"),
        QStringLiteral("Once every subscriber is subscribed, print {\"subscribed\":N} on a line "
                       "of its own and publish only after a line came on stdin (when the "
                       "servers need a moment to link up, say)."));
    const QCommandLineOption sourceAddresses(
        QStringLiteral("source-addresses"),
        QStringLiteral("Spread the connections over this many source addresses 127.0.0.1, "
                       "127.0.0.2, ...; 0 takes as many as the connections need (default 0)."),
        QStringLiteral("A"), QStringLiteral("0"));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"), QStringLiteral("Seconds the whole run may take (default 120)."),
        QStringLiteral("SECONDS"), QStringLiteral("120"));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("Also write the figures to this file."),
                                  QStringLiteral("PATH"));
    parser.addOptions(
        {url,       protocol,      mode,      subscribers, threads,      handshakes,
         window,    warmupSeconds, seconds,   rate,        publishes,    warmupPublishes,
         pushBytes, topic,         serverPid, redisPid,    startOnStdin, sourceAddresses,
         timeout,   json});
    if (const QString error = readCommandLine(parser, app); !error.isEmpty()) {
        fail(2, error);
    }

    Options options;
    for (const QString& value : parser.values(url)) {
        options.servers.push_back(loopbackServer(value));
    }
    if (options.servers.empty()) {
        options.servers.push_back(loopbackServer(parser.value(url)));
    }
    if (parser.value(protocol) == QLatin1String("plain")) {
        options.protocol = Protocol::Plain;
    } else if (parser.value(protocol) == QLatin1String("socketio")) {
        options.protocol = Protocol::SocketIo;
    } else {
        fail(2, QStringLiteral("--protocol is plain or socketio, not \"%1\"")
                    .arg(parser.value(protocol)));
    }
    if (parser.value(mode) == QLatin1String("throughput")) {
        options.mode = Mode::Throughput;
    } else if (parser.value(mode) == QLatin1String("latency")) {
        options.mode = Mode::Latency;
    } else {
        fail(2,
             QStringLiteral("--mode is throughput or latency, not \"%1\"").arg(parser.value(mode)));
    }
    options.subscribers = numberOption(parser, subscribers, 1, 1000000);
    options.threads = numberOption(parser, threads, 0, 1024);
    if (options.threads == 0) {
        options.threads = cpusAllowed();
    }
    options.threads = std::min(options.threads, options.subscribers);
    const int serverCount = static_cast<int>(options.servers.size());
    if (options.subscribers < serverCount) {
        fail(2, QStringLiteral("%1 servers need at least as many subscribers").arg(serverCount));
    }
    // Every thread serves one server: a multiple of their number spreads the subscribers evenly.
    options.threads = (options.threads + serverCount - 1) / serverCount * serverCount;
    options.replySubscribers = (options.subscribers + serverCount - 1) / serverCount;
    options.handshakes = numberOption(parser, handshakes, 1);
    options.window = numberOption(parser, window, 1, 1 << 20);
    options.warmupSeconds = decimalOption(parser, warmupSeconds, 0.0);
    options.seconds = decimalOption(parser, seconds, 0.01);
    options.rate = decimalOption(parser, rate, 0.001);
    options.publishes = numberOption(parser, publishes, 1);
    options.warmupPublishes = numberOption(parser, warmupPublishes, 0);
    options.pushBytes =
        numberOption(parser, pushBytes, pushPrefixBytes + minTextBytes + pushSuffixBytes, 125);
    options.textBytes = options.pushBytes - pushPrefixBytes - pushSuffixBytes;
    options.topic = parser.value(topic).toLatin1();
    if (options.topic.isEmpty() ||
        !std::all_of(options.topic.cbegin(), options.topic.cend(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        })) {
        fail(2, QStringLiteral("--topic needs letters and digits only"));
    }
    for (const QString& pid : parser.value(serverPid).split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int number = pid.trimmed().toInt(&ok);
        if (!ok || number < 0) {
            fail(2, QStringLiteral("--server-pid needs process ids, not \"%1\"")
                        .arg(parser.value(serverPid)));
        }
        if (number > 0) {
            options.serverPids.push_back(number);
        }
    }
    options.redisPid = numberOption(parser, redisPid, 0);
    options.startOnStdin = parser.isSet(startOnStdin);
    options.sourceAddresses = numberOption(parser, sourceAddresses, 0);
    options.timeoutSeconds = numberOption(parser, timeout, 1, 24 * 3600);
    options.jsonPath = parser.value(json);

    if (options.sourceAddresses == 0) {
        for (const ServerAddress& server : options.servers) {
            options.sourceAddresses =
                std::max(options.sourceAddresses,
                         sourceAddressesNeeded(server, qint64(options.subscribers) + 1));
        }
    }
    for (const ServerAddress& server : options.servers) {
        if (options.sourceAddresses > 1 && !server.isIpv4()) {
            fail(2, QStringLiteral("more than one source address needs servers on 127.x.x.x"));
        }
    }
    if (options.sourceAddresses > 250) {
        fail(2, QStringLiteral("--source-addresses: at most 250"));
    }
    return options;
}

// Raises the soft limit on open files so that every connection fits.
void allowOpenFiles(int connections)
{
    const FileLimit limit = raiseFileLimit(connections, SoftLimit::ToHardLimitWhenShort);
    if (limit.error != 0) {
        fail(1, QStringLiteral("RLIMIT_NOFILE allows %1 open files, too few for %2 "
                               "connections, and cannot be raised: %3")
                    .arg(limit.hard)
                    .arg(connections)
                    .arg(systemError(limit.error)));
    }
}

bool isDigits(const char* text, int count)
{
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

qint64 readDigits(const char* text, int count)
{
    qint64 value = 0;
    for (int i = 0; i < count; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

/// The text of push \a sequence, published at \a sentNs: exactly \a textBytes long.
QByteArray pushText(qint64 sequence, qint64 sentNs, int textBytes)
{
    char head[64];
    const int written =
        std::snprintf(head, sizeof(head), "s%0*lld t%0*lld", sequenceDigits,
                      static_cast<long long>(sequence), timeDigits, static_cast<long long>(sentNs));
    if (written != minTextBytes) {
        fail(1, QStringLiteral("push %1 at %2 ns does not fit the push text")
                    .arg(sequence)
                    .arg(sentNs));
    }
    QByteArray text(head, minTextBytes);
    text.append(textBytes - minTextBytes, textPadding);
    return text;
}

/// Reads a text pushText() made; false when \a text is anything else.
bool readPushText(const char* text, qsizetype size, int textBytes, qint64& sequence, qint64& sentNs)
{
    if (size != textBytes || text[0] != 's' || !isDigits(text + 1, sequenceDigits) ||
        text[1 + sequenceDigits] != ' ' || text[2 + sequenceDigits] != 't' ||
        !isDigits(text + 3 + sequenceDigits, timeDigits)) {
        return false;
    }
    for (qsizetype i = minTextBytes; i < size; ++i) {
        if (text[i] != textPadding) {
            return false;
        }
    }
    sequence = readDigits(text + 1, sequenceDigits);
    sentNs = readDigits(text + 3 + sequenceDigits, timeDigits);
    return true;
}

/// A JSON object, or an empty one when \a payload is not one.
QJsonObject jsonObject(const QByteArray& payload)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    return error.error == QJsonParseError::NoError ? document.object() : QJsonObject();
}

/// Whether \a payload is the reply \a expected, or the same members in another layout: \a type,
/// \a typeId, \a uuid, and \a value as the data's \a member.
bool isReply(const QByteArray& payload, const QByteArray& expected, const char* type, int typeId,
             const QByteArray& uuid, const char* member, const QJsonValue& value)
{
    if (payload == expected) {
        return true;
    }
    const QJsonObject reply = jsonObject(payload);
    const QJsonObject data = reply.value(QStringLiteral("data")).toObject();
    return reply.value(QStringLiteral("type")) == QLatin1String(type) &&
           reply.value(QStringLiteral("typeId")) == typeId &&
           reply.value(QStringLiteral("uuid")) == QString::fromLatin1(uuid) &&
           data.value(QLatin1String(member)) == value;
}

/// The client loop of one thread of this benchmark: its subscribers, or the publisher, all on
/// one server. Speaks --protocol: onReady() once a connection may carry the benchmark's
/// messages, onMessage() with each of them, sendMessage() to send one.
class Loop : public ClientLoop
{
public:
    /// \a numbers: the subscribers' numbers, or Options::subscribers for the publisher.
    Loop(const Options& options, const ServerAddress& server, std::vector<int> numbers)
        : ClientLoop(server, options.sourceAddresses, std::move(numbers), 512)
        , m_options(options)
        , m_stages(m_connections.size(), Stage::AwaitingOpenPacket)
    {
        m_readTimes = true;
    }

protected:
    /// Connection \a index may carry the benchmark's messages now.
    virtual void onReady(int index) = 0;
    /// One of the benchmark's messages came on connection \a index; onText()'s times.
    virtual void onMessage(int index, const QByteArray& payload, qint64 arrivedNs,
                           qint64 readNs) = 0;

    void sendMessage(int index, const QByteArray& message)
    {
        if (m_options.protocol == Protocol::Plain) {
            send(index, clientFrame(Opcode::Text, message, maskKey()));
            return;
        }
        send(index, clientFrame(Opcode::Text, socketIoEventPrefix + message + socketIoEventSuffix,
                                maskKey()));
    }

    QString where(int index) const override
    {
        const int number = m_connections[static_cast<size_t>(index)].number;
        return number == m_options.subscribers ? QStringLiteral("the publisher")
                                               : QStringLiteral("subscriber %1").arg(number);
    }
    QString outOfPortsAdvice() const override
    {
        return QStringLiteral(" (out of local ports: use more --source-addresses)");
    }

    const Options& m_options;
    /// Connections onReady() was called for.
    int m_ready = 0;

private:
    /// Where a socket.io connection is.
    enum class Stage : quint8
    {
        AwaitingOpenPacket, ///< the Engine.IO open packet, 0{"sid":...}
        AwaitingConnect,    ///< the main namespace's answer to 40
        Ready,
    };

    void onOpen(int index) final
    {
        if (m_options.protocol == Protocol::Plain) {
            ready(index);
        }
    }

    void onText(int index, const QByteArray& payload, qint64 arrivedNs, qint64 readNs) final
    {
        if (m_options.protocol == Protocol::Plain) {
            onMessage(index, payload, arrivedNs, readNs);
            return;
        }
        Stage& stage = m_stages[static_cast<size_t>(index)];
        if (payload.size() >= socketIoEventPrefixBytes + socketIoEventSuffixBytes &&
            stage == Stage::Ready && payload.startsWith(socketIoEventPrefix) &&
            payload.endsWith(socketIoEventSuffix)) {
            // Read in place: the message lives only as long as this call.
            onMessage(index,
                      QByteArray::fromRawData(payload.constData() + socketIoEventPrefixBytes,
                                              payload.size() - socketIoEventPrefixBytes -
                                                  socketIoEventSuffixBytes),
                      arrivedNs, readNs);
        } else if (payload == "2") {
            // The server's ping: unanswered, it closes the connection after its ping timeout.
            send(index, clientFrame(Opcode::Text, "3", maskKey()));
        } else if (stage == Stage::AwaitingOpenPacket && payload.startsWith('0')) {
            stage = Stage::AwaitingConnect;
            send(index, clientFrame(Opcode::Text, "40", maskKey()));
        } else if (stage == Stage::AwaitingConnect && payload.startsWith("40")) {
            // Events sent before this answer would reach no socket on the server.
            stage = Stage::Ready;
            ready(index);
        } else {
            fail(1, QStringLiteral("%1 got %2, which is not what a socket.io server sends "
                                   "there")
                        .arg(where(index), quoted(payload)));
        }
    }

    void ready(int index)
    {
        ++m_ready;
        onReady(index);
    }

    std::vector<Stage> m_stages;
};

/// The subscribers of one thread. Opens and subscribes them, then checks every push: each
/// subscriber must get push 1, 2, 3, ... in that order, each once.
class Receiver final : public Loop
{
public:
    Receiver(const Options& options, const ServerAddress& server, std::vector<int> numbers,
             int wakeFd)
        : Loop(options, server, std::move(numbers))
        , m_wakeFd(wakeFd)
        , m_subscriptions(m_connections.size())
        , m_counts(ringSize(options.window))
    {
        if (options.mode == Mode::Latency) {
            m_kernelTimestamps = true;
            m_arrivals.reserve(static_cast<size_t>(options.publishes) * m_connections.size());
            m_reads.reserve(static_cast<size_t>(options.publishes) * m_connections.size());
        }
    }

    void run();

    int subscriberCount() const { return static_cast<int>(m_connections.size()); }

    // Read by the main thread while this one runs.
    std::atomic<qint64> done{0};       ///< every subscriber here has every push up to this
    std::atomic<quint64> delivered{0}; ///< pushes received and checked
    std::atomic<int> subscribed{0};    ///< subscribe replies received
    std::atomic<int> threadId{0};
    std::atomic<bool> stop{false};

    // Read by the main thread once this one ended.
    std::vector<qint64> m_arrivals; ///< push latencies to the arrival on the socket
    std::vector<qint64> m_reads;    ///< push latencies to the read by this client
    quint64 m_unstamped = 0;        ///< pushes measured without a kernel receive time
    qsizetype m_smallestPush = std::numeric_limits<qsizetype>::max();
    qsizetype m_largestPush = 0;
    quint64 m_otherFormPushes = 0;

private:
    static size_t ringSize(int window)
    {
        size_t size = 1;
        while (size < static_cast<size_t>(window) * 2 + 2) {
            size *= 2;
        }
        return size;
    }

    void onReady(int index) override;
    void onMessage(int index, const QByteArray& payload, qint64 arrivedNs, qint64 readNs) override;
    void readSubscribeReply(int index, const QByteArray& payload);
    bool readPush(const QByteArray& payload, qint64& sequence, qint64& sentNs);
    void wakeMain();

    /// What a subscriber has got so far, by connection index.
    struct Subscription
    {
        bool subscribed = false;
        qint64 lastSequence = 0;
    };

    int m_wakeFd;
    std::vector<Subscription> m_subscriptions;
    /// How many subscribers here got push s, at m_counts[s % size], for the pushes after done:
    /// with at most --window publishes in flight no two such pushes share a slot.
    std::vector<int> m_counts;
    qint64 m_done = 0;
    int m_subscribed = 0;
    bool m_changed = false;
};

void Receiver::run()
{
    threadId.store(currentThreadId());
    const int count = subscriberCount();
    const int inFlight = std::max(1, m_options.handshakes / std::max(1, m_options.threads));
    int next = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        while (next < count && m_started - m_subscribed < inFlight) {
            startConnection(next++);
        }
        waitOnce(20);
        if (m_changed) {
            m_changed = false;
            wakeMain();
        }
    }
}

void Receiver::wakeMain()
{
    const uint64_t one = 1;
    // A full counter still wakes the main thread; nothing is lost by a failed write.
    (void)!::write(m_wakeFd, &one, sizeof(one));
}

void Receiver::onReady(int index)
{
    const Connection& connection = m_connections[static_cast<size_t>(index)];
    const QByteArray message = R"({"type":"subscribe","uuid":"s)" +
                               QByteArray::number(connection.number) + R"(","data":{"topic":")" +
                               m_options.topic + "\"}}";
    sendMessage(index, message);
}

void Receiver::readSubscribeReply(int index, const QByteArray& payload)
{
    const Connection& connection = m_connections[static_cast<size_t>(index)];
    const QByteArray uuid = 's' + QByteArray::number(connection.number);
    const QByteArray expected = R"({"data":{"topic":")" + m_options.topic +
                                R"("},"type":"subscribe","typeId":1,"uuid":")" + uuid + "\"}";
    if (!isReply(payload, expected, "subscribe", 1, uuid, "topic",
                 QString::fromLatin1(m_options.topic))) {
        fail(1, QStringLiteral("%1 sent a subscribe message and got %2, not its reply")
                    .arg(where(index), quoted(payload)));
    }
    m_subscriptions[static_cast<size_t>(index)].subscribed = true;
    ++m_subscribed;
    subscribed.store(m_subscribed, std::memory_order_release);
    m_changed = true;
}

bool Receiver::readPush(const QByteArray& payload, qint64& sequence, qint64& sentNs)
{
    if (payload.size() == m_options.pushBytes && payload.startsWith(pushPrefix) &&
        payload.endsWith(pushSuffix)) {
        return readPushText(payload.constData() + pushPrefixBytes,
                            payload.size() - pushPrefixBytes - pushSuffixBytes, m_options.textBytes,
                            sequence, sentNs);
    }
    // The same members in another layout (spacing, order) are a push too; counted apart.
    const QJsonObject push = jsonObject(payload);
    const QJsonObject data = push.value(QStringLiteral("data")).toObject();
    const QJsonValue text = data.value(QStringLiteral("text"));
    if (push.size() != 3 || push.value(QStringLiteral("type")) != QLatin1String("push") ||
        push.value(QStringLiteral("typeId")) != 101 || data.size() != 1 || !text.isString()) {
        return false;
    }
    const QByteArray bytes = text.toString().toUtf8();
    if (!readPushText(bytes.constData(), bytes.size(), m_options.textBytes, sequence, sentNs)) {
        return false;
    }
    ++m_otherFormPushes;
    return true;
}

void Receiver::onMessage(int index, const QByteArray& payload, qint64 arrivedNs, qint64 readNs)
{
    Subscription& subscription = m_subscriptions[static_cast<size_t>(index)];
    if (!subscription.subscribed) {
        readSubscribeReply(index, payload);
        return;
    }
    qint64 sequence = 0;
    qint64 sentNs = 0;
    if (!readPush(payload, sequence, sentNs)) {
        fail(1, QStringLiteral("%1 got %2, which is not a push of this benchmark")
                    .arg(where(index), quoted(payload)));
    }
    const qint64 last = subscription.lastSequence;
    if (sequence != last + 1) {
        fail(1, QStringLiteral("%1 got push %2 after push %3: %4")
                    .arg(where(index))
                    .arg(sequence)
                    .arg(last)
                    .arg(sequence <= last ? QStringLiteral("a duplicate or out of order")
                                          : QStringLiteral("%1 push(es) lost or out of order")
                                                .arg(sequence - last - 1)));
    }
    const auto ring = static_cast<qint64>(m_counts.size());
    if (sequence - m_done >= ring) {
        fail(1, QStringLiteral("%1 got push %2 while push %3 has not reached every subscriber "
                               "of its thread: more than --window publishes were in flight")
                    .arg(where(index))
                    .arg(sequence)
                    .arg(m_done + 1));
    }
    subscription.lastSequence = sequence;
    m_smallestPush = std::min(m_smallestPush, payload.size());
    m_largestPush = std::max(m_largestPush, payload.size());
    if (m_options.mode == Mode::Latency && sequence > m_options.warmupPublishes) {
        m_reads.push_back(readNs - sentNs);
        if (arrivedNs >= 0) {
            m_arrivals.push_back(arrivedNs - sentNs);
        } else {
            ++m_unstamped;
        }
    }
    delivered.store(delivered.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    ++m_counts[static_cast<size_t>(sequence % ring)];
    const int subscribers = subscriberCount();
    while (m_counts[static_cast<size_t>((m_done + 1) % ring)] == subscribers) {
        m_counts[static_cast<size_t>((m_done + 1) % ring)] = 0;
        ++m_done;
        m_changed = true;
    }
    if (m_changed) {
        done.store(m_done, std::memory_order_release);
    }
}

/// A snapshot taken at an edge of the measured window.
struct Snapshot
{
    qint64 ns = 0;
    quint64 delivered = 0;
    qint64 published = 0;
    qint64 serverTicks = -1;
    std::vector<qint64> serverTicksEach; ///< by --server-pid, -1 where unreadable
    qint64 redisTicks = -1;
    std::map<int, qint64> clientTicks;
    std::map<int, CpuTicks> cpus;
};

/// The publisher, on the main thread, and the driver of the whole run.
class Publisher final : public Loop
{
public:
    Publisher(const Options& options, std::vector<std::unique_ptr<Receiver>>& receivers, int wakeFd)
        : Loop(options, options.servers.front(), {options.subscribers})
        , m_receivers(receivers)
        , m_wakeFd(wakeFd)
        , m_deadlineNs(nowNs() + qint64(options.timeoutSeconds) * 1000000000)
    {
        if (!watchOther(wakeFd, EPOLLIN)) {
            fail(1, QStringLiteral("epoll_ctl: %1").arg(systemError(errno)));
        }
    }

    void waitForSubscribers();
    void openPublisher();
    void runThroughput();
    void runLatency();
    void drain();
    QJsonObject window() const;

    qint64 subscribeNs() const { return m_subscribeNs; }
    /// Prints {"subscribed":N} and waits for a line on stdin (--start-on-stdin).
    void awaitStart() const;
    const std::vector<qint64>& replyLatencies() const { return m_replyLatencies; }
    qint64 published() const { return m_sent; }
    qint64 latePublishes() const { return m_late; }

private:
    void onReady(int) override {}
    void onMessage(int index, const QByteArray& payload, qint64 arrivedNs, qint64 readNs) override;
    /// The receivers' wake-ups: something changed.
    void onOther() override;
    void publish();
    bool mayPublish() const;
    qint64 everywhereDone() const;
    int subscribedCount() const;
    /// waitOnce(), failing past the deadline with what was awaited.
    void step(int timeoutMs, const char* phase);
    Snapshot snapshot() const;

    std::vector<std::unique_ptr<Receiver>>& m_receivers;
    int m_wakeFd;
    qint64 m_deadlineNs;
    qint64 m_subscribeNs = 0;
    qint64 m_sent = 0;
    qint64 m_replied = 0;
    qint64 m_late = 0;
    std::vector<qint64> m_sentNs; ///< latency mode: when each publish was sent, by sequence
    std::vector<qint64> m_replyLatencies;
    Snapshot m_start;
    Snapshot m_end;
};

void Publisher::onOther()
{
    uint64_t count = 0;
    (void)!::read(m_wakeFd, &count, sizeof(count));
}

int Publisher::subscribedCount() const
{
    int count = 0;
    for (const auto& receiver : m_receivers) {
        count += receiver->subscribed.load(std::memory_order_acquire);
    }
    return count;
}

qint64 Publisher::everywhereDone() const
{
    qint64 done = std::numeric_limits<qint64>::max();
    for (const auto& receiver : m_receivers) {
        done = std::min(done, receiver->done.load(std::memory_order_acquire));
    }
    return done;
}

bool Publisher::mayPublish() const
{
    return m_sent - m_replied < m_options.window && m_sent - everywhereDone() < m_options.window;
}

void Publisher::step(int timeoutMs, const char* phase)
{
    if (nowNs() > m_deadlineNs) {
        fail(1, QStringLiteral("timed out after %1 s %2: %3 of %4 subscribed, %5 published, "
                               "%6 replied to, %7 delivered to every subscriber")
                    .arg(m_options.timeoutSeconds)
                    .arg(QLatin1String(phase))
                    .arg(subscribedCount())
                    .arg(m_options.subscribers)
                    .arg(m_sent)
                    .arg(m_replied)
                    .arg(m_sent > 0 ? everywhereDone() : 0));
    }
    waitOnce(timeoutMs);
}

void Publisher::waitForSubscribers()
{
    const qint64 startNs = nowNs();
    while (subscribedCount() < m_options.subscribers) {
        step(100, "subscribing");
    }
    m_subscribeNs = nowNs() - startNs;
}

void Publisher::awaitStart() const
{
    std::printf("{\"subscribed\":%d}\n", m_options.subscribers);
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof(line), stdin) == nullptr) {
        fail(1, QStringLiteral("stdin ended before the line that starts the publisher"));
    }
}

void Publisher::openPublisher()
{
    startConnection(0);
    while (m_ready == 0) {
        step(100, "opening the publisher connection");
    }
}

void Publisher::publish()
{
    const qint64 sequence = m_sent + 1;
    const qint64 sentNs = wallNs();
    const QByteArray message = R"({"type":"publish","uuid":"p)" + QByteArray::number(sequence) +
                               R"(","data":{"topic":")" + m_options.topic + R"(","text":")" +
                               pushText(sequence, sentNs, m_options.textBytes) + "\"}}";
    m_sent = sequence;
    if (m_options.mode == Mode::Latency) {
        m_sentNs.push_back(sentNs);
    }
    sendMessage(0, message);
}

void Publisher::onMessage(int index, const QByteArray& payload, qint64, qint64 readNs)
{
    if (m_replied >= m_sent) {
        fail(1, QStringLiteral("%1 got %2 with no publish unanswered (the publisher is not a "
                               "subscriber)")
                    .arg(where(index), quoted(payload)));
    }
    const qint64 sequence = m_replied + 1;
    const QByteArray uuid = 'p' + QByteArray::number(sequence);
    const QByteArray expected = R"({"data":{"subscribers":)" +
                                QByteArray::number(m_options.replySubscribers) +
                                R"(},"type":"publish","typeId":2,"uuid":")" + uuid + "\"}";
    if (!isReply(payload, expected, "publish", 2, uuid, "subscribers",
                 m_options.replySubscribers)) {
        fail(1, QStringLiteral("publish %1 was answered with %2, not {\"data\":"
                               "{\"subscribers\":%3},\"type\":\"publish\",\"typeId\":2,"
                               "\"uuid\":\"%4\"}")
                    .arg(sequence)
                    .arg(quoted(payload))
                    .arg(m_options.replySubscribers)
                    .arg(QString::fromLatin1(uuid)));
    }
    m_replied = sequence;
    if (m_options.mode == Mode::Latency && sequence > m_options.warmupPublishes) {
        m_replyLatencies.push_back(readNs - m_sentNs[static_cast<size_t>(sequence - 1)]);
    }
}

Snapshot Publisher::snapshot() const
{
    Snapshot snapshot;
    snapshot.ns = nowNs();
    for (const auto& receiver : m_receivers) {
        snapshot.delivered += receiver->delivered.load(std::memory_order_relaxed);
    }
    snapshot.published = m_sent;
    if (!m_options.serverPids.empty()) {
        snapshot.serverTicks = 0;
        for (const int pid : m_options.serverPids) {
            const qint64 ticks = cpuTicks("/proc/" + QByteArray::number(pid) + "/stat");
            snapshot.serverTicksEach.push_back(ticks);
            snapshot.serverTicks =
                ticks < 0 || snapshot.serverTicks < 0 ? -1 : snapshot.serverTicks + ticks;
        }
    }
    if (m_options.redisPid > 0) {
        snapshot.redisTicks = cpuTicks("/proc/" + QByteArray::number(m_options.redisPid) + "/stat");
    }
    snapshot.clientTicks = threadTicks();
    snapshot.cpus = cpuTicks();
    return snapshot;
}

void Publisher::runThroughput()
{
    const qint64 startNs = nowNs();
    const qint64 measureFromNs = startNs + static_cast<qint64>(m_options.warmupSeconds * 1e9);
    const qint64 measureForNs = static_cast<qint64>(m_options.seconds * 1e9);
    qint64 measureUntilNs = std::numeric_limits<qint64>::max();
    bool measuring = false;
    for (;;) {
        while (mayPublish()) {
            publish();
        }
        const qint64 now = nowNs();
        if (!measuring && now >= measureFromNs) {
            m_start = snapshot();
            measuring = true;
            measureUntilNs = m_start.ns + measureForNs;
        } else if (measuring && now >= measureUntilNs) {
            m_end = snapshot();
            return;
        }
        const qint64 edge = measuring ? measureUntilNs : measureFromNs;
        step(static_cast<int>(std::min<qint64>(100, (edge - now) / 1000000 + 1)), "publishing");
    }
}

void Publisher::runLatency()
{
    const qint64 total = qint64(m_options.warmupPublishes) + m_options.publishes;
    const double intervalNs = 1e9 / m_options.rate;
    const qint64 startNs = nowNs();
    while (m_sent < total) {
        if (m_sent == m_options.warmupPublishes && m_start.ns == 0) {
            m_start = snapshot();
        }
        const qint64 dueNs =
            startNs + static_cast<qint64>(static_cast<double>(m_sent) * intervalNs);
        const qint64 now = nowNs();
        if (now < dueNs) {
            step(static_cast<int>((dueNs - now + 999999) / 1000000), "publishing");
            continue;
        }
        if (!mayPublish()) {
            step(1, "publishing");
            continue;
        }
        // More than a millisecond behind the schedule: the rate was not kept.
        if (now - dueNs > 1000000) {
            ++m_late;
        }
        publish();
    }
    drain();
    m_end = snapshot();
}

void Publisher::drain()
{
    while (m_replied < m_sent || everywhereDone() < m_sent) {
        step(100, "waiting for the last pushes and replies");
    }
    // A push that comes after the last one would be a duplicate: give it a moment to show.
    const qint64 quietUntilNs = nowNs() + 200000000;
    while (nowNs() < quietUntilNs) {
        step(20, "waiting for stray pushes");
    }
}

QJsonObject Publisher::window() const
{
    const double seconds = static_cast<double>(m_end.ns - m_start.ns) / 1e9;
    const quint64 delivered = m_end.delivered - m_start.delivered;
    QJsonObject window{
        {QStringLiteral("seconds"), seconds},
        {QStringLiteral("publishes"), static_cast<double>(m_end.published - m_start.published)},
        {QStringLiteral("delivered"), static_cast<double>(delivered)},
        {QStringLiteral("deliveredPerSecond"), static_cast<double>(delivered) / seconds},
    };
    window.insert(QStringLiteral("serverCpuSeconds"),
                  m_start.serverTicks >= 0 && m_end.serverTicks >= 0
                      ? QJsonValue(ticksToSeconds(m_end.serverTicks - m_start.serverTicks))
                      : QJsonValue());
    QJsonArray serverEach;
    for (size_t i = 0; i < m_end.serverTicksEach.size() && i < m_start.serverTicksEach.size();
         ++i) {
        const qint64 before = m_start.serverTicksEach[i];
        const qint64 after = m_end.serverTicksEach[i];
        serverEach.append(before >= 0 && after >= 0 ? QJsonValue(ticksToSeconds(after - before))
                                                    : QJsonValue());
    }
    window.insert(QStringLiteral("serverCpuSecondsEach"), serverEach);
    window.insert(QStringLiteral("redisCpuSeconds"),
                  m_start.redisTicks >= 0 && m_end.redisTicks >= 0
                      ? QJsonValue(ticksToSeconds(m_end.redisTicks - m_start.redisTicks))
                      : QJsonValue());
    // Each thread of this process over the window; the receivers in their order.
    auto spent = [this](int tid) {
        const auto before = m_start.clientTicks.find(tid);
        const auto after = m_end.clientTicks.find(tid);
        if (before == m_start.clientTicks.end() || after == m_end.clientTicks.end()) {
            return 0.0;
        }
        return ticksToSeconds(after->second - before->second);
    };
    double total = 0;
    for (const auto& [tid, ticks] : m_end.clientTicks) {
        (void)ticks;
        total += spent(tid);
    }
    QJsonArray receivers;
    for (const auto& receiver : m_receivers) {
        receivers.append(spent(receiver->threadId.load()));
    }
    window.insert(QStringLiteral("clientCpuSeconds"), total);
    window.insert(QStringLiteral("publisherThreadCpuSeconds"), spent(currentThreadId()));
    window.insert(QStringLiteral("receiverThreadCpuSeconds"), receivers);
    // Per CPU of the machine: the share of the window the hypervisor gave to something else.
    QJsonObject steal;
    for (const auto& [cpu, after] : m_end.cpus) {
        const auto before = m_start.cpus.find(cpu);
        if (before != m_start.cpus.end() && after.total > before->second.total) {
            steal.insert(QString::number(cpu),
                         static_cast<double>(after.steal - before->second.steal) /
                             static_cast<double>(after.total - before->second.total));
        }
    }
    window.insert(QStringLiteral("cpuStealShare"), steal);
    return window;
}

QJsonObject latencyFigures(std::vector<qint64> all)
{
    if (all.empty()) {
        return QJsonObject{{QStringLiteral("samples"), 0}};
    }
    std::sort(all.begin(), all.end());
    return QJsonObject{{QStringLiteral("samples"), static_cast<double>(all.size())},
                       {QStringLiteral("p50"), percentile(all, 0.50, 1000.0)},
                       {QStringLiteral("p99"), percentile(all, 0.99, 1000.0)},
                       {QStringLiteral("max"), static_cast<double>(all.back()) / 1000.0}};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kem-fanout-client"));
    const Options options = parseOptions(app);
    allowOpenFiles(options.subscribers + 1);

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
        const ServerAddress& server =
            options.servers[static_cast<size_t>(t) % options.servers.size()];
        receivers.push_back(
            std::make_unique<Receiver>(options, server, std::move(numbers), wakeFd));
    }
    Publisher publisher(options, receivers, wakeFd);
    std::vector<std::thread> threads;
    for (auto& receiver : receivers) {
        threads.emplace_back([&receiver] { receiver->run(); });
    }

    publisher.waitForSubscribers();
    if (options.startOnStdin) {
        publisher.awaitStart();
    }
    publisher.openPublisher();
    if (options.mode == Mode::Throughput) {
        publisher.runThroughput();
        publisher.drain();
    } else {
        publisher.runLatency();
    }
    for (auto& receiver : receivers) {
        receiver->stop.store(true);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    // Every subscriber got every push: the drain waited for that, and the counts agree.
    quint64 delivered = 0;
    qsizetype smallest = std::numeric_limits<qsizetype>::max();
    qsizetype largest = 0;
    quint64 otherForm = 0;
    for (const auto& receiver : receivers) {
        delivered += receiver->delivered.load();
        smallest = std::min(smallest, receiver->m_smallestPush);
        largest = std::max(largest, receiver->m_largestPush);
        otherForm += receiver->m_otherFormPushes;
    }
    const quint64 expected =
        static_cast<quint64>(publisher.published()) * static_cast<quint64>(options.subscribers);
    if (delivered != expected) {
        fail(1, QStringLiteral("%1 pushes were delivered, not %2 publishes times %3 subscribers")
                    .arg(delivered)
                    .arg(publisher.published())
                    .arg(options.subscribers));
    }

    QJsonObject figures{
        {QStringLiteral("mode"), options.mode == Mode::Throughput ? QStringLiteral("throughput")
                                                                  : QStringLiteral("latency")},
        {QStringLiteral("url"), options.servers.front().url.toString()},
        {QStringLiteral("servers"), static_cast<int>(options.servers.size())},
        {QStringLiteral("protocol"), options.protocol == Protocol::Plain
                                         ? QStringLiteral("plain")
                                         : QStringLiteral("socketio")},
        {QStringLiteral("replySubscribers"), options.replySubscribers},
        {QStringLiteral("subscribers"), options.subscribers},
        {QStringLiteral("receiverThreads"), options.threads},
        {QStringLiteral("clientCpus"), cpusAllowed()},
        {QStringLiteral("window"), options.window},
        {QStringLiteral("pushBytes"), options.pushBytes},
        {QStringLiteral("pushBytesSeen"),
         QJsonObject{{QStringLiteral("min"), static_cast<double>(smallest)},
                     {QStringLiteral("max"), static_cast<double>(largest)}}},
        {QStringLiteral("otherFormPushes"), static_cast<double>(otherForm)},
        {QStringLiteral("subscribeSeconds"), static_cast<double>(publisher.subscribeNs()) / 1e9},
        {QStringLiteral("published"), static_cast<double>(publisher.published())},
        {QStringLiteral("delivered"), static_cast<double>(delivered)},
        {QStringLiteral("measured"), publisher.window()},
    };
    if (options.mode == Mode::Latency) {
        figures.insert(QStringLiteral("rate"), options.rate);
        figures.insert(QStringLiteral("latePublishes"),
                       static_cast<double>(publisher.latePublishes()));
        quint64 unstamped = 0;
        for (const auto& receiver : receivers) {
            unstamped += receiver->m_unstamped;
        }
        std::vector<qint64> arrivals;
        std::vector<qint64> reads;
        for (const auto& receiver : receivers) {
            arrivals.insert(arrivals.end(), receiver->m_arrivals.begin(),
                            receiver->m_arrivals.end());
            reads.insert(reads.end(), receiver->m_reads.begin(), receiver->m_reads.end());
        }
        figures.insert(QStringLiteral("latencyUs"), latencyFigures(std::move(arrivals)));
        figures.insert(QStringLiteral("readLatencyUs"), latencyFigures(std::move(reads)));
        figures.insert(QStringLiteral("replyLatencyUs"),
                       latencyFigures(publisher.replyLatencies()));
        figures.insert(QStringLiteral("pushesWithoutKernelTime"), static_cast<double>(unstamped));
    }
    printFigures(figures, options.jsonPath);
    ::close(wakeFd);
    return 0;
}
