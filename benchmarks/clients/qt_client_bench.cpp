// kem-client-bench: one measurement of request/reply round trips from Qt to a server that
// answers "echo". One connection keeps --in-flight requests outstanding; every reply must carry
// the uuid of a request in flight and the data that request sent, or the run fails (exit 1).
// Subjects (--subject):
//   future    KemWebSocket::Client::request() returning a QFuture, continued with then() with
//             no context object: the continuation runs where the future finishes, on the
//             client's thread, as the raw subject's code does (a context object would add one
//             posted event per continuation, which is Qt's cost, not the client's)
//   callback  KemWebSocket::Client::request() with a callback
//   raw       a QWebSocket directly, the envelope built and the uuid matched here by hand with
//             the same Qt classes (QUuid, QJsonDocument, QHash): the floor
// Prints one JSON line: requests answered per second and the round-trip percentiles (request
// made to reply handed back) over --seconds after --warmup-seconds. Single-threaded: the client,
// its socket and every continuation run on the main thread's event loop.
#include "bench_support.h"

#include <KemWebSocketClient/client.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFuture>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>

#include <algorithm>
#include <functional>
#include <vector>

using namespace KemBenchSupport;

namespace {

// The checked command line. Run keeps a reference to it, so the object in main() has to live until
// the figures have been taken.
struct Options
{
    QUrl url;
    QString subject;
    int inFlight = 1;
    double seconds = 2;
    double warmupSeconds = 0.5;
    QString jsonPath;
};

// A wrong command line ends in fail() with code 2, where a failed measurement uses code 1. The
// checks rely on fail() not returning.
Options parseOptions(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Round trips of \"echo\" requests through KemWebSocket::Client or a bare "
                       "QWebSocket."));
    parser.addHelpOption();
    const QCommandLineOption url(QStringLiteral("url"), QStringLiteral("Server (ws://HOST:PORT)."),
                                 QStringLiteral("URL"));
    const QCommandLineOption subject(QStringLiteral("subject"),
                                     QStringLiteral("future, callback or raw."),
                                     QStringLiteral("NAME"));
    const QCommandLineOption inFlight(QStringLiteral("in-flight"),
                                      QStringLiteral("Requests outstanding (default 1)."),
                                      QStringLiteral("K"), QStringLiteral("1"));
    const QCommandLineOption seconds(QStringLiteral("seconds"),
                                     QStringLiteral("Measured window (default 2)."),
                                     QStringLiteral("S"), QStringLiteral("2"));
    const QCommandLineOption warmup(QStringLiteral("warmup-seconds"),
                                    QStringLiteral("Unmeasured start (default 0.5)."),
                                    QStringLiteral("S"), QStringLiteral("0.5"));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("Also write the figures to this file."),
                                  QStringLiteral("PATH"));
    parser.addOptions({url, subject, inFlight, seconds, warmup, json});
    const QString wrong = readCommandLine(parser, app);
    if (!wrong.isEmpty()) {
        fail(2, wrong);
    }
    Options options;
    options.url = QUrl(parser.value(url));
    options.subject = parser.value(subject);
    if (!options.url.isValid() || options.url.isEmpty()) {
        fail(2, QStringLiteral("--url ws://HOST:PORT is needed"));
    }
    // Later code does not test for unknown names: main() sends whatever is not "raw" to
    // runClient(), and runClient() treats whatever is not "future" as "callback". A misspelt
    // subject must therefore stop here.
    if (options.subject != QLatin1String("future") &&
        options.subject != QLatin1String("callback") && options.subject != QLatin1String("raw")) {
        fail(2, QStringLiteral("--subject is future, callback or raw, not \"%1\"")
                    .arg(options.subject));
    }
    // At least one request is needed: with none in flight, answered() would never be called and
    // the event loop would never quit.
    options.inFlight = numberOption(parser, inFlight, 1, 100000);
    // The measured window must be longer than zero because figures() divides by it. The warm-up
    // may be zero.
    options.seconds = decimalOption(parser, seconds, 0.01);
    options.warmupSeconds = decimalOption(parser, warmup, 0);
    options.jsonPath = parser.value(json);
    return options;
}

// About 100 bytes of text in every request's data.
const QString& fillerText()
{
    // 36 characters repeated three times give 108, all ASCII, so also 108 bytes in UTF-8. The
    // string is built once, and copies of it share the buffer.
    static const QString text = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789").repeated(3);
    return text;
}

// The number i makes the data of each request different, so a reply that carries another request's
// data is caught by checkData().
QJsonValue requestData(qint64 i)
{
    return QJsonObject{{QStringLiteral("i"), i}, {QStringLiteral("text"), fillerText()}};
}

// The window and the samples, shared by the three subjects. send(i) must make request i and
// call answered() with its start time once its reply was checked.
class Run
{
public:
    Run(const Options& options, std::function<void(qint64)> send)
        : m_options(options)
        , m_send(std::move(send))
    {}

    // Call this once the connection is open, since it sends at once. It primes the pipeline with
    // inFlight requests; from then on each answer triggers the next send, so the number
    // outstanding stays constant until the window closes. With the defaults the window opens after
    // 500 ms and closes 2000 ms later.
    void start()
    {
        QTimer::singleShot(static_cast<int>(m_options.warmupSeconds * 1000), [this] {
            m_measuring = true;
            m_windowStartNs = nowNs();
            // This timer is started from inside the first one, so a late warm-up timer does not
            // shorten the window. The real start and end are read from the clock, and the rate
            // uses those rather than the requested seconds.
            QTimer::singleShot(static_cast<int>(m_options.seconds * 1000), [this] {
                m_measuring = false;
                m_stopping = true;
                m_windowEndNs = nowNs();
            });
        });
        for (int k = 0; k < m_options.inFlight; ++k) {
            sendNext();
        }
    }

    void answered(qint64 startedNs)
    {
        // The clock is read first, so the bookkeeping below is not part of the sample.
        const qint64 now = nowNs();
        --m_outstanding;
        // The moment of the answer decides: a request sent during warm-up but answered inside the
        // window is sampled, while one sent inside the window and answered after it is not.
        if (m_measuring) {
            m_samples.push_back(now - startedNs);
        }
        // After the window nothing new is sent and the outstanding requests drain. With four in
        // flight, the next four answers bring the count to 3, 2, 1 and 0, and the last one ends
        // the event loop.
        if (!m_stopping) {
            sendNext();
        } else if (m_outstanding == 0) {
            QCoreApplication::quit();
        }
    }

    bool stopping() const { return m_stopping; }

    // Call this after the event loop has ended, when the window has both its times. It sorts the
    // samples in place for the percentiles. Samples are in nanoseconds, so 1e3 turns them into
    // microseconds and 1e9 turns the window into seconds: 20000 samples in 2 s give 10000 requests
    // per second. The "sent" figure also covers warm-up and draining, so it exceeds "answered".
    QJsonObject figures()
    {
        if (m_samples.empty()) {
            fail(1, QStringLiteral("no request was answered within the window"));
        }
        std::sort(m_samples.begin(), m_samples.end());
        const double seconds = static_cast<double>(m_windowEndNs - m_windowStartNs) / 1e9;
        return QJsonObject{
            {QStringLiteral("subject"), m_options.subject},
            {QStringLiteral("inFlight"), m_options.inFlight},
            {QStringLiteral("answered"), static_cast<qint64>(m_samples.size())},
            {QStringLiteral("sent"), m_sent},
            {QStringLiteral("seconds"), seconds},
            {QStringLiteral("requestsPerSecond"), static_cast<double>(m_samples.size()) / seconds},
            {QStringLiteral("p50Us"), percentile(m_samples, 0.5, 1e3)},
            {QStringLiteral("p99Us"), percentile(m_samples, 0.99, 1e3)},
        };
    }

private:
    // The count goes up before the send, so an answer can never find it too low. Request numbers
    // start at 0.
    void sendNext()
    {
        ++m_outstanding;
        m_send(m_sent++);
    }

    const Options& m_options;
    std::function<void(qint64)> m_send;
    std::vector<qint64> m_samples;
    qint64 m_sent = 0;
    int m_outstanding = 0;
    bool m_measuring = false;
    bool m_stopping = false;
    qint64 m_windowStartNs = 0;
    qint64 m_windowEndNs = 0;
};

// The comparison covers the whole nested value. For the message the data is wrapped in an object,
// because QJsonDocument holds an object or an array and not a bare value.
void checkData(const QJsonValue& data, const QJsonValue& expected, qint64 i)
{
    if (data != expected) {
        fail(1, QStringLiteral("request %1: the reply's data is %2")
                    .arg(i)
                    .arg(quoted(QJsonDocument(QJsonObject{{QStringLiteral("data"), data}})
                                    .toJson(QJsonDocument::Compact))));
    }
}

QJsonObject runClient(const Options& options, QCoreApplication& app)
{
    KemWebSocket::Client::Options clientOptions;
    // With reconnecting off, a lost connection fails the run instead of being replaced in the
    // middle of a measurement.
    clientOptions.reconnect = false;
    KemWebSocket::Client client(options.url, clientOptions);
    const bool future = options.subject == QLatin1String("future");
    const QString echo = QStringLiteral("echo");
    // The lambda refers to run while run is still being constructed; that works because nothing is
    // sent before start(). The data is built before the clock is read, so building it is not
    // counted in the round trip.
    Run run(options, [&](qint64 i) {
        QJsonValue data = requestData(i);
        const qint64 started = nowNs();
        if (future) {
            client.request(echo, data)
                .then([&run, data, i, started](const QJsonValue& reply) {
                    checkData(reply, data, i);
                    run.answered(started);
                })
                .onFailed([i](const KemWebSocket::RequestFailure& failure) {
                    fail(1, QStringLiteral("request %1 failed: %2")
                                .arg(i)
                                .arg(QString::fromUtf8(failure.what())));
                });
        } else {
            client.request(echo, data,
                           [&run, data, i, started](const KemWebSocket::Result& result) {
                               if (result.failure) {
                                   fail(1, QStringLiteral("request %1 failed: %2")
                                               .arg(i)
                                               .arg(QString::fromUtf8(result.failure->what())));
                               }
                               checkData(result.data, data, i);
                               run.answered(started);
                           });
        }
    });
    QObject::connect(&client, &KemWebSocket::Client::opened, &app, [&run] { run.start(); });
    QObject::connect(
        &client, &KemWebSocket::Client::closed, &app, [&run](int code, const QString& reason) {
            // Once the window has closed, a closing connection is no longer an error.
            if (!run.stopping()) {
                fail(1, QStringLiteral("the connection closed: %1 %2").arg(code).arg(reason));
            }
        });
    // The handlers are connected before open(), so no signal is missed. exec() returns when
    // answered() has seen the last outstanding reply.
    client.open();
    QCoreApplication::exec();
    // Replies the client could not match never reach answered(), so they are looked for here; even
    // one makes the run fail.
    if (client.lateReplies() != 0 || client.unmatchedErrors() != 0) {
        fail(1, QStringLiteral("late replies %1, unmatched errors %2")
                    .arg(client.lateReplies())
                    .arg(client.unmatchedErrors()));
    }
    return run.figures();
}

QJsonObject runRaw(const Options& options, QCoreApplication& app)
{
    // What a reply is checked against, kept under the request's uuid until that reply arrives.
    struct Pending
    {
        qint64 i;
        qint64 startedNs;
        QJsonValue data;
    };
    QWebSocket socket;
    QHash<QString, Pending> inFlight;
    const QString echo = QStringLiteral("echo");
    Run run(options, [&](qint64 i) {
        // The lookup compares the uuid as text, so the server must return it in exactly this form,
        // without braces.
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QJsonValue data = requestData(i);
        const qint64 started = nowNs();
        const QJsonObject message{{QStringLiteral("type"), echo},
                                  {QStringLiteral("uuid"), uuid},
                                  {QStringLiteral("data"), data}};
        // The entry is stored before the message is sent, so the reply will find it. Moving data
        // is possible because message already holds its own copy.
        inFlight.insert(uuid, Pending{i, started, std::move(data)});
        socket.sendTextMessage(
            QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &app, [&](const QString& text) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        const QJsonObject message = document.object();
        const QString uuid = message.value(QLatin1String("uuid")).toString();
        const auto found = inFlight.find(uuid);
        // Broken JSON needs no earlier exit: it gives an empty object, whose uuid matches nothing.
        // An error reply from the server also ends here, since its type is not "echo".
        if (error.error != QJsonParseError::NoError ||
            message.value(QLatin1String("type")).toString() != echo || found == inFlight.end()) {
            fail(1,
                 QStringLiteral("a reply to no request in flight: %1").arg(quoted(text.toUtf8())));
        }
        // The entry is moved out before erase() invalidates the iterator, and erased before
        // answered(), which sends the next request and so inserts into the same hash.
        const Pending pending = std::move(found.value());
        inFlight.erase(found);
        checkData(message.value(QLatin1String("data")), pending.data, pending.i);
        run.answered(pending.startedNs);
    });
    QObject::connect(&socket, &QWebSocket::connected, &app, [&run] { run.start(); });
    QObject::connect(&socket, &QWebSocket::disconnected, &app, [&] {
        if (!run.stopping()) {
            fail(1, QStringLiteral("the connection closed: %1").arg(socket.errorString()));
        }
    });
    socket.open(options.url);
    QCoreApplication::exec();
    // By now the run is stopping, so the disconnected handler does not take this close for a lost
    // connection.
    socket.close();
    return run.figures();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kem-client-bench"));
    const Options options = parseOptions(app);
    // Reaching the lines after this means the run succeeded; failures end the process inside the
    // runners.
    const QJsonObject figures =
        options.subject == QLatin1String("raw") ? runRaw(options, app) : runClient(options, app);
    printFigures(figures, options.jsonPath);
    return 0;
}
