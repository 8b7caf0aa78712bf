// kem-load-client echo: load for a WebSocket server that answers "echo" messages. N connections
// each keep K messages in flight until a fixed number of messages is answered; every reply must
// carry the uuid of a message outstanding on its own connection, type "echo", typeId 1 and the
// data sent. Any other reply, a reply that never comes or a connection that closes early ends the
// run with exit code 1. Reports messages per second and latency (send to reply) percentiles.
//
// The connections are spread over --threads threads, each with its own client loop; only the
// message budget and the progress counters are shared between the threads.
#include "bench_support.h"
#include "load_modes.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <thread>

using namespace KemBenchSupport;
using namespace KemLoad;

namespace {

/// What the threads share. The messages are numbered from 0; the first load.warmup are not
/// measured.
struct Progress
{
    // Each sendNext() draws one number, so no two threads send the same message. A loop draws at
    // most one number past the last before it stops, so this ends no higher than the total plus
    // the thread count.
    std::atomic<qint64> next{0};
    // A start barrier: run() raises it once and then waits until it equals the thread count.
    std::atomic<int> opened{0};   ///< threads with every connection open
    // Raised as the last act of run(), after its final write to result; runEchoLoad() polls it.
    std::atomic<int> finished{0}; ///< threads with every reply in
};

/// The connections of one thread, each with up to inFlight messages outstanding, every reply
/// matched by uuid to the message it answers and checked.
class EchoLoop final : public ClientLoop
{
public:
    // The data text is parsed inside an array so that at(0) gives it as a plain JSON value. The
    // load and the progress are kept by reference and must outlive the loop.
    EchoLoop(const EchoLoad& load, Progress& progress, int first, int count)
        : ClientLoop(*load.server, numbersFrom(first, count), load.sourceAddresses)
        , m_load(load)
        , m_data(QJsonDocument::fromJson("[" + load.dataText + "]").array().at(0))
        , m_progress(progress)
        , m_outstanding(static_cast<size_t>(count))
    {}

    void run();

    // The extremes start reversed, so the first measured reply replaces both, and a thread that
    // measured nothing changes neither when the results are merged.
    EchoResult result{{}, std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min()};
    // A copy of m_pending that the main thread can read for its timeout message while this thread
    // runs.
    std::atomic<qint64> pending{0}; ///< messages sent here and not answered yet

private:
    void onText(int index, const QByteArray& payload, qint64, qint64) override;
    // Sends the next message of the shared budget on the connection; false once the budget is used
    // up.
    bool sendNext(int index);
    [[noreturn]] void failReply(int index, const char* what, const QByteArray& payload) const
    {
        fail(1, QStringLiteral("%1 got a reply %2: %3")
                    .arg(where(index), QLatin1String(what), quoted(payload)));
    }

    const EchoLoad& m_load;
    // Compared as a value, so a server may answer with other spacing or member order.
    const QJsonValue m_data;
    Progress& m_progress;
    std::vector<QHash<qint64, qint64>> m_outstanding; ///< by connection: number to send time
    qint64 m_pending = 0;
    // Set when this thread first draws a number past the budget; from then on it draws no more.
    bool m_exhausted = false;
    /// A checked reply cut around its uuid: a reply of exactly these bytes around a uuid that is
    /// outstanding is the echo of its message, without reading it as JSON.
    QByteArray m_replyHead;
    QByteArray m_replyTail;
};

// The body of one thread: connect, wait for the other threads, fill every connection, then let
// onText() replace each answered message until the budget is gone and the last reply is in.
void EchoLoop::run()
{
    const int count = static_cast<int>(m_connections.size());
    for (int i = 0; i < count; ++i) {
        startConnection(i);
    }
    while (m_open < count) {
        waitOnce(100);
    }
    // Every connection of every thread is open before the first message goes out.
    m_progress.opened.fetch_add(1);
    // Waiting in the loop rather than sleeping keeps this thread's sockets served; the 1 ms limit
    // lets it notice the last thread soon.
    while (m_progress.opened.load() < m_load.threads) {
        waitOnce(1);
    }
    // Sends up to inFlight messages per connection, stopping early when the budget runs out. They
    // are only queued here and leave in the first waitOnce() below.
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < m_load.inFlight && sendNext(i); ++k) {
        }
    }
    // An exhausted budget is not enough to stop, since messages already sent still need their
    // replies checked.
    while (!m_exhausted || m_pending > 0) {
        waitOnce(100);
    }
    closeAll();
    m_progress.finished.fetch_add(1);
}

bool EchoLoop::sendNext(int index)
{
    const qint64 total = m_load.warmup + m_load.messages;
    // With 20000 warm-up and 200000 measured messages the valid numbers are 0 to 219999; drawing
    // 220000 or more means there is nothing left to send.
    const qint64 message = m_exhausted ? total : m_progress.next.fetch_add(1);
    if (message >= total) {
        m_exhausted = true;
        return false;
    }
    // The clock is read before the message is queued, so the latency includes the time it waits
    // for the next waitOnce() to write it.
    m_outstanding[size_t(index)].insert(message, nowNs());
    pending.store(++m_pending, std::memory_order_relaxed);
    // The uuid is the connection's number, a dash and the message number, such as 3-20017. That
    // lets onText() tell a reply on the wrong connection from one answered twice.
    sendText(index, R"({"type":"echo","typeId":1,"uuid":")" +
                        QByteArray::number(m_connections[size_t(index)].number) + '-' +
                        QByteArray::number(message) + R"(","data":)" + m_load.dataText + '}');
    return true;
}

// Finds the uuid by cutting off the known head and tail or, failing that, by reading JSON; then
// matches it to an outstanding message, records the latency and sends a replacement.
void EchoLoop::onText(int index, const QByteArray& payload, qint64, qint64)
{
    // Read before any parsing, so the cost of checking this reply stays out of its latency.
    const qint64 receivedNs = nowNs();
    // What is left for the uuid: a 167-byte reply with a 40-byte head and a 120-byte tail leaves
    // 7, as in 3-20017. A payload shorter than both gives a negative size, and the test for more
    // than 0 also keeps head and tail from overlapping.
    const qsizetype uuidSize = payload.size() - m_replyHead.size() - m_replyTail.size();
    const bool knownForm = !m_replyHead.isEmpty() && uuidSize > 0 &&
                           payload.startsWith(m_replyHead) && payload.endsWith(m_replyTail);
    QJsonObject reply;
    QByteArray uuid;
    if (knownForm) {
        uuid = payload.mid(m_replyHead.size(), uuidSize);
    } else {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            failReply(index, "that is not a JSON object", payload);
        }
        reply = document.object();
        // A missing uuid, or one that is not a string, becomes empty here and fails the prefix
        // test below.
        uuid = reply.value(QStringLiteral("uuid")).toString().toUtf8();
    }
    // The dash belongs to the prefix: without it connection 1 would take 12-5 for its own.
    const QByteArray prefix = QByteArray::number(m_connections[size_t(index)].number) + '-';
    bool isNumber = false;
    const qint64 message =
        uuid.startsWith(prefix) ? uuid.mid(prefix.size()).toLongLong(&isNumber) : -1;
    QHash<qint64, qint64>& outstanding = m_outstanding[size_t(index)];
    // Printing the number again and comparing rejects other spellings: 3-007 parses as 7 but
    // prints as 7, not 007, so it matches no message.
    const auto found = isNumber && QByteArray::number(message) == uuid.mid(prefix.size())
                           ? outstanding.constFind(message)
                           : outstanding.constEnd();
    if (found == outstanding.constEnd()) {
        failReply(index,
                  uuid.startsWith(prefix) ? "with a uuid of this connection that is not "
                                            "outstanding (answered twice or never sent)"
                                          : "with a uuid that is not this connection's",
                  payload);
    }
    if (!knownForm) {
        if (reply.value(QStringLiteral("type")) != QLatin1String("echo") ||
            reply.value(QStringLiteral("typeId")) != 1 ||
            reply.value(QStringLiteral("data")) != m_data) {
            failReply(index, "that is not the echo of its message", payload);
        }
        // The 8 is the length of the quoted member name, the colon and the opening quote. The
        // layout is kept only if the uuid occurs exactly once; a second copy in the head or tail
        // would tie them to this one message. A server that puts a space after the colon is never
        // matched here, so each of its replies is read as JSON.
        const qsizetype at = payload.indexOf("\"uuid\":\"" + uuid + '"');
        if (at >= 0 && payload.indexOf(uuid) == at + 8 && payload.lastIndexOf(uuid) == at + 8) {
            m_replyHead = payload.left(at + 8);
            m_replyTail = payload.mid(at + 8 + uuid.size());
        }
    }
    // The send time is copied out first because erasing invalidates the iterator. Once erased, a
    // second reply with this uuid fails the lookup above.
    const qint64 sentNs = found.value();
    outstanding.erase(found);
    pending.store(--m_pending, std::memory_order_relaxed);
    // Warm-up is cut off by message number, not by time: a late warm-up reply stays unmeasured
    // even after measured ones have come in.
    if (message >= m_load.warmup) {
        result.latenciesNs.push_back(receivedNs - sentNs);
        result.firstSendNs = std::min(result.firstSendNs, sentNs);
        result.lastReplyNs = std::max(result.lastReplyNs, receivedNs);
    }
    // One reply makes room for one message, which holds the connection at inFlight until the
    // budget ends; the result needs no check because run() watches m_exhausted.
    sendNext(index);
}

} // namespace

// Runs one EchoLoop per thread, watches the deadline from the calling thread and merges the
// results. It needs at least one thread, and no more threads than connections if each is to have
// one.
EchoResult runEchoLoad(const EchoLoad& load)
{
    Progress progress;
    std::vector<std::unique_ptr<EchoLoop>> loops;
    int first = load.firstConnection;
    // Ten connections on four threads give counts of 3, 3, 2 and 2, starting at offsets 0, 3, 6
    // and 8 from firstConnection.
    for (int t = 0; t < load.threads; ++t) {
        // Connections spread as evenly as they go: the first threads take one more.
        const int count = load.connections / load.threads + (t < load.connections % load.threads);
        loops.push_back(std::make_unique<EchoLoop>(load, progress, first, count));
        first += count;
    }
    std::vector<std::thread> threads;
    threads.reserve(loops.size());
    for (auto& loop : loops) {
        // The lambda refers to the element inside loops, so that vector must not change until the
        // threads are joined.
        threads.emplace_back([&loop] { loop->run(); });
    }
    // The time limit covers opening the connections as well as the messages. Widening to 64 bits
    // comes before the multiplication, which would overflow an int from 3 seconds on.
    const qint64 deadlineNs = nowNs() + qint64(load.timeoutSeconds) * 1000000000;
    while (progress.finished.load() < load.threads) {
        if (nowNs() > deadlineNs) {
            qint64 outstanding = 0;
            for (const auto& loop : loops) {
                outstanding += loop->pending.load(std::memory_order_relaxed);
            }
            fail(1, QStringLiteral("timed out after %1 s: %2 of %3 client threads had every "
                                   "connection open, %4 replies outstanding")
                        .arg(load.timeoutSeconds)
                        .arg(std::min(progress.opened.load(), load.threads))
                        .arg(load.threads)
                        .arg(outstanding));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This copy comes before the join, but each thread raised finished after its last write to
    // result, and the loop above has seen all of them do so.
    EchoResult all = loops.front()->result;
    for (size_t t = 0; t < loops.size(); ++t) {
        threads[t].join();
        const EchoResult& part = loops[t]->result;
        if (t > 0) {
            all.latenciesNs.insert(all.latenciesNs.end(), part.latenciesNs.begin(),
                                   part.latenciesNs.end());
            // The merged window runs from the earliest measured send to the latest measured reply
            // of any thread, so the rate is that of all threads together.
            all.firstSendNs = std::min(all.firstSendNs, part.firstSendNs);
            all.lastReplyNs = std::max(all.lastReplyNs, part.lastReplyNs);
        }
    }
    // Each number is drawn once and each reply accepted once, so any other count means the
    // bookkeeping broke.
    if (static_cast<qint64>(all.latenciesNs.size()) != load.messages) {
        fail(1, QStringLiteral("%1 measured replies, expected %2")
                    .arg(all.latenciesNs.size())
                    .arg(load.messages));
    }
    return all;
}

int runEcho(const QStringList& arguments)
{
    const CommandLine line(
        arguments, "Load client for WebSocket servers that answer \"echo\" messages.",
        {{"url", "URL", "ws://127.0.0.1:8765", "Server to load (default ws://127.0.0.1:8765)."},
         {"connections", "N", "16", "Connections (default 16)."},
         {"in-flight", "K", "32", "Messages each connection keeps outstanding (default 32)."},
         {"messages", "N", "200000", "Messages measured (default 200000)."},
         {"warmup", "N", "20000",
          "Messages sent and checked before measuring starts (default 20000)."},
         {"data-bytes", "BYTES", "100",
          "Size of each message's \"data\" member, at least 11 (default 100)."},
         {"threads", "N", "4",
          "Threads the connections are spread over (default 4, at most one per connection)."},
         {"timeout", "SECONDS", "120",
          "Seconds after which outstanding replies count as lost (default 120)."},
         {"json", "PATH", "", "Also write the figures as JSON to this file."}});
    constexpr qint64 unbounded = std::numeric_limits<qint64>::max();
    // Must live until the run ends: the load holds a pointer to it and every loop a reference.
    const Server server = loopbackServer(line.value("url"));
    EchoLoad load;
    load.server = &server;
    load.connections = static_cast<int>(line.number("connections", 1, 1000000));
    load.inFlight = static_cast<int>(line.number("in-flight", 1, 1 << 20));
    load.messages = line.number("messages", 1, unbounded);
    load.warmup = line.number("warmup", 0, unbounded);
    const int dataBytes = static_cast<int>(line.number("data-bytes", 11, 1 << 24));
    // Capped at the connection count so that no thread is left without one.
    load.threads = static_cast<int>(std::min<qint64>(load.connections, line.number("threads", 1)));
    load.timeoutSeconds = static_cast<int>(line.number("timeout", 1, qint64{24} * 3600));
    load.sourceAddresses = sourceAddressesFor(load.connections);
    // The JSON around the text takes 11 bytes, hence the minimum. For 100 bytes the 36 characters
    // are repeated 3 times to 108 and cut to 89, and 89 + 11 = 100.
    load.dataText = "{\"text\":\"" +
                    QByteArray("abcdefghijklmnopqrstuvwxyz0123456789")
                        .repeated(dataBytes / 36 + 1)
                        .left(dataBytes - 11) +
                    "\"}";
    // Has to come before the run, which opens one socket per connection.
    allowOpenFiles(load.connections);
    EchoResult result = runEchoLoad(load);

    const double seconds = static_cast<double>(result.lastReplyNs - result.firstSendNs) / 1e9;
    const double rate = static_cast<double>(load.messages) / seconds;
    // The latencies are moved out, so result.latenciesNs must not be used after this; 1000.0 turns
    // nanoseconds into microseconds.
    const QJsonObject latency =
        spread(std::move(result.latenciesNs), 1000.0,
               {QStringLiteral("p50"), QStringLiteral("p90"), QStringLiteral("p99"),
                QStringLiteral("max"), QStringLiteral("mean")});
    const QString url = server.url.toString();
    std::printf("%s: %lld messages (after %lld warm-up) over %d connections x %d in flight, "
                "%d-byte data, %d client threads\n",
                qPrintable(url), static_cast<long long>(load.messages),
                static_cast<long long>(load.warmup), load.connections, load.inFlight, dataBytes,
                load.threads);
    auto us = [&latency](const char* key) { return latency.value(QLatin1String(key)).toDouble(); };
    std::printf("  %.0f messages/s in %.3f s; latency us: p50 %.1f  p90 %.1f  p99 %.1f  "
                "max %.1f  mean %.1f\n",
                rate, seconds, us("p50"), us("p90"), us("p99"), us("max"), us("mean"));
    printFigures(QJsonObject{{QStringLiteral("url"), url},
                             {QStringLiteral("connections"), load.connections},
                             {QStringLiteral("inFlight"), load.inFlight},
                             {QStringLiteral("threads"), load.threads},
                             {QStringLiteral("messages"), load.messages},
                             {QStringLiteral("warmup"), load.warmup},
                             {QStringLiteral("dataBytes"), dataBytes},
                             {QStringLiteral("seconds"), seconds},
                             {QStringLiteral("messagesPerSecond"), rate},
                             {QStringLiteral("latencyUs"), latency}},
                 line.value("json"));
    return 0;
}
