// kem-load-client: load for a WebSocket server that answers "echo" messages. N connections each
// keep K messages in flight until a fixed number of messages is answered; every reply must carry
// the uuid of a message outstanding on its own connection, type "echo", typeId 1 and the data
// sent. Any other reply, a reply that never comes or a connection that closes early ends the run
// with exit code 1. Reports messages per second and latency (send to reply) percentiles.
//
// The connections are spread over a few threads, each with its own event loop, so that the client
// can outrun a server that serves everything on one thread.
#include "bench_support.h"
#include "load_worker.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

using namespace KemBenchSupport;
using namespace KemServerBench;

namespace {

// Filled in by parseOptions(), which overwrites these defaults with parsed values. The same
// numbers stand there as option defaults and in the help texts, so change them together.
struct Options
{
    LoadPlan plan;
    int connections = 16;
    int threads = 4;
    qint64 messages = 200000;
    // Warm-up messages come out of the same budget as the measured ones and are sent first: with
    // the defaults 220000 messages go out in all.
    qint64 warmup = 20000;
    int dataBytes = 100;
    int timeoutSeconds = 120;
    QString jsonPath;
};

// Reads a numeric option. Empty text, trailing characters and numbers too large for 64 bits all
// leave ok false and are refused like a value below the minimum. Zero passes when \a smallest is
// 0, as it is for --warmup.
qint64 positiveNumber(const QCommandLineParser& parser, const QCommandLineOption& option,
                      qint64 smallest)
{
    bool ok = false;
    const qint64 value = parser.value(option).toLongLong(&ok);
    if (!ok || value < smallest) {
        // Code 2 marks a bad command line; a run that goes wrong uses 1.
        fail(2, QStringLiteral("--%1 needs a whole number of at least %2, not \"%3\"")
                    .arg(option.names().constFirst())
                    .arg(smallest)
                    .arg(parser.value(option)));
    }
    return value;
}

// The data of every message: {"text":"..."} of exactly \a bytes bytes (at least the 11 of an
// empty text).
QString dataText(int bytes)
{
    // ASCII characters that need no JSON escape, so the number of characters is also the number of
    // bytes sent.
    static const QLatin1String alphabet("abcdefghijklmnopqrstuvwxyz0123456789");
    // The wrapper takes 9 characters before the text and 2 after it. 100 bytes therefore leave 89
    // for the filler, and 11 bytes leave none.
    const int fillerLength = std::max(0, bytes - 11);
    QString filler;
    filler.reserve(fillerLength);
    for (int i = 0; i < fillerLength; ++i) {
        // The alphabet repeats every 36 characters: 89 characters are two full rounds and then "a"
        // to "q".
        filler.append(alphabet.at(i % alphabet.size()));
    }
    return QStringLiteral("{\"text\":\"") + filler + QStringLiteral("\"}");
}

// Turns the command line into checked options and builds the payload once, so that workers and
// connections need no checks of their own.
Options parseOptions(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Load client for WebSocket servers that answer \"echo\" messages."));
    parser.addHelpOption();
    const QCommandLineOption url(QStringLiteral("url"),
                                 QStringLiteral("Server to load (default ws://127.0.0.1:8765)."),
                                 QStringLiteral("URL"), QStringLiteral("ws://127.0.0.1:8765"));
    const QCommandLineOption connections(QStringLiteral("connections"),
                                         QStringLiteral("Connections (default 16)."),
                                         QStringLiteral("N"), QStringLiteral("16"));
    const QCommandLineOption inFlight(
        QStringLiteral("in-flight"),
        QStringLiteral("Messages each connection keeps outstanding (default 32)."),
        QStringLiteral("K"), QStringLiteral("32"));
    const QCommandLineOption messages(QStringLiteral("messages"),
                                      QStringLiteral("Messages measured (default 200000)."),
                                      QStringLiteral("N"), QStringLiteral("200000"));
    const QCommandLineOption warmup(
        QStringLiteral("warmup"),
        QStringLiteral("Messages sent and checked before measuring starts (default 20000)."),
        QStringLiteral("N"), QStringLiteral("20000"));
    const QCommandLineOption dataBytes(
        QStringLiteral("data-bytes"),
        QStringLiteral("Size of each message's \"data\" member, at least 11 (default 100)."),
        QStringLiteral("BYTES"), QStringLiteral("100"));
    const QCommandLineOption threads(
        QStringLiteral("threads"),
        QStringLiteral("Threads the connections are spread over (default 4, at most one per "
                       "connection)."),
        QStringLiteral("N"), QStringLiteral("4"));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("Seconds after which outstanding replies count as lost (default 120)."),
        QStringLiteral("SECONDS"), QStringLiteral("120"));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("Also write the figures as JSON to this file."),
                                  QStringLiteral("PATH"));
    parser.addOptions(
        {url, connections, inFlight, messages, warmup, dataBytes, threads, timeout, json});
    if (const QString error = readCommandLine(parser, app); !error.isEmpty()) {
        fail(2, error);
    }

    Options options;
    options.plan.url = QUrl(parser.value(url));
    if (!options.plan.url.isValid() || (options.plan.url.scheme() != QLatin1String("ws") &&
                                        options.plan.url.scheme() != QLatin1String("wss"))) {
        fail(
            2,
            QStringLiteral("--url needs a ws:// or wss:// URL, not \"%1\"").arg(parser.value(url)));
    }
    // Kept as qint64 so that limits are applied before the casts to int: 3000000000 becomes
    // 2147483647 instead of wrapping to a negative number.
    constexpr qint64 intMax = std::numeric_limits<int>::max();
    options.connections =
        static_cast<int>(std::min(intMax, positiveNumber(parser, connections, 1)));
    options.plan.inFlight = static_cast<int>(std::min(intMax, positiveNumber(parser, inFlight, 1)));
    options.messages = positiveNumber(parser, messages, 1);
    options.warmup = positiveNumber(parser, warmup, 0);
    options.dataBytes = static_cast<int>(std::min(intMax, positiveNumber(parser, dataBytes, 11)));
    // Each thread needs at least one connection. A worker without any would never count up to its
    // opened() signal, and main() would wait for it until the timeout. With 3 connections, the
    // default of 4 threads becomes 3.
    options.threads =
        static_cast<int>(std::min<qint64>(options.connections, positiveNumber(parser, threads, 1)));
    // main() multiplies this by 1000 in int arithmetic, so it is capped at 2147483 seconds.
    options.timeoutSeconds =
        static_cast<int>(std::min(intMax / 1000, positiveNumber(parser, timeout, 1)));
    options.jsonPath = parser.value(json);
    options.plan.dataText = dataText(options.dataBytes);
    // Parsed from the very text that is sent, so replies are compared as JSON values: different
    // spacing or member order in an echo does not count as a difference.
    options.plan.data = QJsonDocument::fromJson(options.plan.dataText.toUtf8()).object();
    return options;
}

// Merges the workers' results into one set of figures. The rate is taken over the span from the
// earliest measured send to the latest measured reply of any worker, not from per-thread rates.
void report(const Options& options, std::vector<LoadResult>& results)
{
    // Starts with the largest possible first send and the smallest possible last reply, so the
    // merge below also works with a worker that measured nothing.
    LoadResult all;
    for (LoadResult& result : results) {
        all.latenciesNs.insert(all.latenciesNs.end(), result.latenciesNs.begin(),
                               result.latenciesNs.end());
        all.firstMeasuredSendNs = std::min(all.firstMeasuredSendNs, result.firstMeasuredSendNs);
        all.lastMeasuredReplyNs = std::max(all.lastMeasuredReplyNs, result.lastMeasuredReplyNs);
    }
    // As --messages is at least 1, passing this check also means the list is not empty, which
    // back() and the mean below depend on.
    if (static_cast<qint64>(all.latenciesNs.size()) != options.messages) {
        fail(1, QStringLiteral("%1 measured replies, expected %2")
                    .arg(all.latenciesNs.size())
                    .arg(options.messages));
    }
    // Sorted ascending, so that back() further down is the slowest reply.
    std::sort(all.latenciesNs.begin(), all.latenciesNs.end());
    // Stamps from different threads can be subtracted because they come from one steady clock. A
    // first send at 2.0 s and a last reply at 4.5 s give 2.5 s, or 80000 messages/s for 200000
    // messages.
    const double seconds =
        static_cast<double>(all.lastMeasuredReplyNs - all.firstMeasuredSendNs) / 1e9;
    const double rate = static_cast<double>(options.messages) / seconds;
    double sumNs = 0;
    for (const qint64 latency : all.latenciesNs) {
        sumNs += static_cast<double>(latency);
    }
    const double meanUs = sumNs / static_cast<double>(all.latenciesNs.size()) / 1000.0;
    const double p50 = percentile(all.latenciesNs, 0.50, 1000.0);
    const double p90 = percentile(all.latenciesNs, 0.90, 1000.0);
    const double p99 = percentile(all.latenciesNs, 0.99, 1000.0);
    const double maxUs = static_cast<double>(all.latenciesNs.back()) / 1000.0;

    std::printf("%s: %lld messages (after %lld warm-up) over %d connections x %d in flight, "
                "%d-byte data, %d client threads\n",
                qPrintable(options.plan.url.toString()), static_cast<long long>(options.messages),
                static_cast<long long>(options.warmup), options.connections, options.plan.inFlight,
                options.dataBytes, options.threads);
    std::printf("  %.0f messages/s in %.3f s; latency us: p50 %.1f  p90 %.1f  p99 %.1f  "
                "max %.1f  mean %.1f\n",
                rate, seconds, p50, p90, p99, maxUs, meanUs);

    // The same figures as printed above, but not rounded.
    const QJsonObject figures{
        {QStringLiteral("url"), options.plan.url.toString()},
        {QStringLiteral("connections"), options.connections},
        {QStringLiteral("inFlight"), options.plan.inFlight},
        {QStringLiteral("threads"), options.threads},
        {QStringLiteral("messages"), options.messages},
        {QStringLiteral("warmup"), options.warmup},
        {QStringLiteral("dataBytes"), options.dataBytes},
        {QStringLiteral("seconds"), seconds},
        {QStringLiteral("messagesPerSecond"), rate},
        {QStringLiteral("latencyUs"), QJsonObject{{QStringLiteral("p50"), p50},
                                                  {QStringLiteral("p90"), p90},
                                                  {QStringLiteral("p99"), p99},
                                                  {QStringLiteral("max"), maxUs},
                                                  {QStringLiteral("mean"), meanUs}}}};
    printFigures(figures, options.jsonPath);
}

} // namespace

// Sets up the workers, then only counts their signals in the event loop: once all have opened, all
// are started; once all have finished, the loop ends and the results are collected.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kem-load-client"));
    const Options options = parseOptions(app);

    // Workers keep a reference to this, so it must outlive their threads. All of them draw from
    // it, so a faster connection simply sends more of the messages.
    MessageBudget budget(options.warmup, options.messages);
    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<LoadWorker*> workers;
    // Plain integers are enough: the lambdas that change them have app as context and so run on
    // the main thread.
    int opened = 0;
    int finished = 0;
    int firstConnection = 0;
    for (int t = 0; t < options.threads; ++t) {
        // Connections spread as evenly as they go: the first threads take one more.
        const int count =
            options.connections / options.threads + (t < options.connections % options.threads);
        auto* worker = new LoadWorker(options.plan, budget, firstConnection, count);
        // Keeps connection numbers unique over the whole run, and with them the uuids. 10
        // connections on 4 threads are split 3, 3, 2, 2 and start at 0, 3, 6 and 8.
        firstConnection += count;
        threads.push_back(std::make_unique<QThread>());
        // Possible because the worker has no parent. Its connections do not exist yet; open()
        // creates them on the new thread.
        worker->moveToThread(threads.back().get());
        // Deletes the worker when its thread ends, so the pointers in workers must not be used
        // after that.
        QObject::connect(threads.back().get(), &QThread::finished, worker, &QObject::deleteLater);
        QObject::connect(worker, &LoadWorker::failed, &app,
                         [](const QString& message) { fail(1, message); });
        QObject::connect(worker, &LoadWorker::opened, &app, [&] {
            // Every connection is open before the first message goes out.
            if (++opened == options.threads) {
                for (LoadWorker* w : workers) {
                    // Queued, so that start() runs on the worker's thread. The list is complete by
                    // then, as this lambda cannot run before app.exec().
                    QMetaObject::invokeMethod(w, &LoadWorker::start, Qt::QueuedConnection);
                }
            }
        });
        QObject::connect(worker, &LoadWorker::finished, &app, [&] {
            if (++finished == options.threads) {
                QCoreApplication::exit(0);
            }
        });
        workers.push_back(worker);
        threads.back()->start();
        // Waits in the worker's queue until its event loop runs, so the sockets are created on the
        // thread that uses them.
        QMetaObject::invokeMethod(worker, &LoadWorker::open, Qt::QueuedConnection);
    }

    // Limits the whole run, connecting included. The count of opened threads in the message tells
    // a stall while connecting from replies that never came.
    QTimer::singleShot(options.timeoutSeconds * 1000, &app, [&] {
        fail(1, QStringLiteral("timed out after %1 s: %2 of %3 client threads had every "
                               "connection open, %4 replies outstanding")
                    .arg(options.timeoutSeconds)
                    .arg(opened)
                    .arg(options.threads)
                    .arg(budget.outstanding.load()));
    });
    const int code = app.exec();

    // Every worker is idle now: its connections are closed and it sends nothing more.
    std::vector<LoadResult> results;
    // Must come before quit(), since the end of a thread deletes its worker.
    for (LoadWorker* worker : workers) {
        results.push_back(worker->takeResult());
    }
    for (auto& thread : threads) {
        // A QThread must not be destroyed while it runs, so each is stopped and waited for before
        // the vector goes out of scope.
        thread->quit();
        thread->wait();
    }
    if (code != 0) {
        return code;
    }
    report(options, results);
    return 0;
}
