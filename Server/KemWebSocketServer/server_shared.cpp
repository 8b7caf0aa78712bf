/*
 * Sets up the state that the server's thread and its serving threads share, and answers plain HTTP
 * requests from it. The constructor fixes the connection cap and ties the topics to Redis, so
 * messages arriving over the link are handed to local delivery. After that, the serving threads
 * call in for a peer's log budget and for plain responses. The budget table changes under its own
 * mutex, while the HTTP routes only read options, counters and the draining flag.
 */
#include "server_shared_p.h"

#include "topic_registry_p.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <sys/resource.h>

namespace KemWebSocket {

namespace {

// Descriptors kept for everything but connections when the cap is derived from the limit: the
// listeners, the operators' requests, log files.
constexpr rlim_t reservedDescriptors = 64;

// A file of the console, compiled into the library: no request path ever reaches the file system.
QByteArray consoleFile(const QString& name)
{
    QFile file(QStringLiteral(":/kemwebsocketserver/console/") + name);
    // A file that cannot be opened yields an empty array, which the callers' statics then keep for
    // the life of the process.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray consolePage()
{
    // Read once, on first use; C++ makes this initialisation safe when several serving threads ask
    // at the same time.
    static const QByteArray page = consoleFile(QStringLiteral("index.html"));
    return page;
}

// The JavaScript client the page imports.
QByteArray consoleClient()
{
    static const QByteArray script = consoleFile(QStringLiteral("kem-websocket-client.js"));
    return script;
}

} // namespace

int derivedMaxConnections()
{
    rlimit limit{};
    // With no readable or finite limit there is nothing to derive from, so a fixed cap applies.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 10000;
    }
    // The comparison comes first because rlim_t is unsigned and a small limit minus the reserve
    // would wrap. A limit of 1024 gives 960; a limit of 100 gives 50.
    const rlim_t usable = limit.rlim_cur > 2 * reservedDescriptors
                              ? limit.rlim_cur - reservedDescriptors
                              : limit.rlim_cur / 2;
    // At least one connection is allowed even when the halving gives 0, and the upper bound keeps
    // the cast within int.
    return static_cast<int>(std::min<rlim_t>(std::max<rlim_t>(usable, 1), 1 << 30));
}

ServerShared::ServerShared(ServerOptions serverOptions, FactoryMaker maker)
    : options(std::move(serverOptions))
    , makeFactory(std::move(maker))
    , maxConnections(options.maxConnections > 0 ? options.maxConnections : derivedMaxConnections())
{
    // Must come first: the lines below read maxQueued and enabled from the configured link.
    redis.d->configure(options);
    topics.d->redis = &redis;
    topics.d->remoteMax = redis.d->maxQueued;
    if (redis.d->enabled) {
        topics.d->link = redis.d.get();
        redis.d->onMessage = [this](const QString& topic, const QByteArray& text) {
            return topics.d->deliverRemote(topic, text);
        };
    }
}

std::shared_ptr<SharedLogBudget> ServerShared::peerLogBudget(const QHostAddress& peer)
{
    const std::lock_guard<std::mutex> lock(peerBudgetsMutex);
    const QString key = peer.toString();
    // An address not in the table gives an empty weak_ptr, so unknown and expired entries both
    // fall through to a new budget.
    if (std::shared_ptr<SharedLogBudget> budget = peerBudgets.value(key).lock()) {
        return budget;
    }
    // The table holds little beyond the addresses with open connections: those gone are
    // swept out whenever it has doubled since the last sweep.
    if (peerBudgets.size() >= 2 * peerBudgetsAfterSweep) {
        // The first sweep comes at 128 entries. If 100 survive, the next comes at 200; if 10
        // survive, the floor of 64 puts it at 128 again.
        peerBudgets.removeIf([](const auto& entry) { return entry.value().expired(); });
        peerBudgetsAfterSweep = std::max<qsizetype>(peerBudgets.size(), 64);
    }
    auto budget = std::make_shared<SharedLogBudget>(
        LogRateLimit{options.peerLogBurst, options.peerLogPerSecond});
    // Replaces an expired entry under the same key. The table holds only a weak reference, so the
    // callers' pointers keep the budget alive.
    peerBudgets.insert(key, budget);
    return budget;
}

QByteArray ServerShared::renderMetrics() const
{
    TopicFigures figures;
    figures.topics = topics.topicCount();
    figures.subscriptions = topics.subscriptionCount();
    // Relaxed is enough for a figure that is only reported and orders no other memory access.
    figures.publishes = topics.d->publishes.load(std::memory_order_relaxed);
    return KemWebSocket::renderMetrics(metrics, RateLimitedLogger::suppressedTotal(),
                                       maxConnections, draining.load(), figures) +
           redis.d->renderMetrics();
}

QByteArray ServerShared::answerPlain(const PlainRequest& request, Listener listener) const
{
    const bool head = request.method == "HEAD";
    // Turning httpEndpoints off silences these routes on the main port only; the metrics listener
    // keeps them.
    const bool operators = listener == Listener::Metrics || options.httpEndpoints;
    if (operators && (head || request.method == "GET")) {
        if (request.path == "/healthz") {
            return draining ? httpResponse(503, "draining", "text/plain; charset=utf-8", !head)
                            : httpResponse(200, "ok", "text/plain; charset=utf-8", !head);
        }
        const bool metricsHere = listener == Listener::Metrics || options.metricsPort < 0;
        if (request.path == "/metrics" && metricsHere) {
            return httpResponse(200, renderMetrics(), "text/plain; version=0.0.4; charset=utf-8",
                                !head);
        }
    }
    // Ends the metrics listener's routes here, so the console below is reachable on the main port
    // only.
    if (listener != Listener::Main) {
        return httpResponse(404, "Not found", "text/plain; charset=utf-8", !head);
    }
    if (options.console && (head || request.method == "GET")) {
        if (request.path == "/") {
            return httpResponse(200, consolePage(), "text/html; charset=utf-8", !head,
                                "Content-Security-Policy: default-src 'none'; "
                                "script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'; "
                                "connect-src 'self'\r\n"
                                "X-Content-Type-Options: nosniff\r\n"
                                "X-Frame-Options: DENY\r\nCache-Control: no-store\r\n");
        }
        if (request.path == "/kem-websocket-client.js") {
            return httpResponse(200, consoleClient(), "text/javascript; charset=utf-8", !head,
                                "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n");
        }
        if (request.path == "/kinds") {
            return httpResponse(200,
                                QJsonDocument(QJsonArray::fromStringList(options.consoleKinds))
                                    .toJson(QJsonDocument::Compact),
                                "application/json", !head, "Cache-Control: no-store\r\n");
        }
    }
    return httpResponse(404, "Not found", "text/plain; charset=utf-8", !head);
}

} // namespace KemWebSocket
