// What the server's thread and its serving threads share (internal): the options, the topics,
// the TLS context, the log budgets, the counters' registry, the Redis link and the plain HTTP
// routes.
#pragma once

#include "http_p.h"
#include "metrics_p.h"
#include "redis_p.h"
#include "tls_p.h"
#include "topic_registry_p.h"

#include <KemWebSocketServer/rate_limited_logger.h>
#include <KemWebSocketServer/server_options.h>
#include <KemWebSocketServer/topics.h>

#include <QByteArray>
#include <QHash>
#include <QHostAddress>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace KemWebSocket {

class ThreadTopics;

/// The connection cap when none is set: what the open-files limit leaves beside a reserve.
int derivedMaxConnections();

// What the server's thread and the workers share.
struct ServerShared
{
    ServerShared(ServerOptions serverOptions, FactoryMaker maker);

    const ServerOptions options;
    const FactoryMaker makeFactory;
    const int maxConnections;
    Redis redis; // before the topics, which publish through it
    Topics topics;
    // The names the server answers to in the Host header.
    const HostNames hostNames = hostNamesFor(options.host, options.serverNames);
    // What all connections together may log.
    const std::shared_ptr<SharedLogBudget> logBudget = std::make_shared<SharedLogBudget>(
        LogRateLimit{options.serverLogBurst, options.serverLogPerSecond});

    // What the connections of \a peer together may log: one budget while any of them is open.
    std::shared_ptr<SharedLogBudget> peerLogBudget(const QHostAddress& peer);
    std::mutex peerBudgetsMutex;
    QHash<QString, std::weak_ptr<SharedLogBudget>> peerBudgets;
    qsizetype peerBudgetsAfterSweep = 64;
    std::unique_ptr<TlsContext> tls; // set before any worker starts

    bool isSecure() const { return tls != nullptr; }
    std::atomic<bool> draining{false};
    std::vector<const WorkerMetrics*> metrics; // one per worker, set before they start

    // The serving threads' halves of the topics; empty before the threads go.
    void setTopicThreads(std::vector<ThreadTopics*> halves)
    {
        topics.d->setThreads(std::move(halves));
    }

    QByteArray renderMetrics() const;

    // The plain HTTP routes of a listener.
    enum class Listener
    {
        Main,    // the WebSocket port: /healthz and /metrics unless moved or turned off, console
        Metrics, // the operators' own listener: /metrics and /healthz, nothing else
    };

    // The answer to a plain HTTP request on \a listener: its routes, or 404.
    QByteArray answerPlain(const PlainRequest& request, Listener listener) const;
};

} // namespace KemWebSocket
