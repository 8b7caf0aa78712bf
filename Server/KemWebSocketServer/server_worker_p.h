// The connections of one serving thread (internal): their handshakes, from the first byte to
// the upgrade or the refusal, and their Connections. Lives on its own thread; every member
// function but the constructor runs there.
#pragma once

#include "admission_control_p.h"
#include "handshake_request_p.h"
#include "metrics_p.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace HBX {
class IHBXLogger;
}

namespace KemWebSocket {

class Connection;
struct ReadBuffer;
class DeflateThread;
class ThreadTopics;
class WebSocket;
class Wire;
struct ServerShared;

class ServerWorker : public QObject
{
public:
    ServerWorker(ServerShared& shared, int index);
    ~ServerWorker() override;

    const WorkerMetrics& metrics() const { return m_metrics; }
    ThreadTopics* topics() const { return m_topics; }
    int connectionCount() const;
    /// Sockets of this thread, handshakes included: what the accepting side balances.
    int load() const { return m_load->load(std::memory_order_relaxed); }
    /// The count the tokens of this thread's sockets hold a place of.
    const std::shared_ptr<std::atomic<int>>& loadCounter() const { return m_load; }

    /// Starts the thread's own timers; on its thread.
    void start();
    /// Serves the accepted \a descriptor, which holds its place under the cap by \a token.
    void adopt(int descriptor, AdmissionToken token);
    /// Closes every connection with 1001; \a onFinished runs once all are gone.
    void shutdown(std::function<void()> onFinished);

protected:
    void customEvent(QEvent* event) override;

private:
    void onHead(WebSocket* socket, const QByteArray& head);
    void onDecision(WebSocket* socket, HandshakeDecision decision);
    // The response to \a head when the request is refused (a plain HTTP request included),
    // counted; none for a handshake the host accepts.
    std::optional<QByteArray> refusalOf(const QByteArray& head);
    // Asks the application about \a socket's handshake, within the handshake timeout.
    void askApplication(WebSocket* socket, const QByteArray& head);
    void endDecision(QObject* socket);
    void refuse(WebSocket* socket, const QByteArray& response);
    void upgrade(WebSocket* socket, std::any userData);
    void endHandshake(WebSocket* socket);
    void onConnectionGone(Connection* connection);
    void finishIfDone();

    ServerShared& m_shared;
    // Not a child: it must outlive the connections, which the destructor deletes first.
    ThreadTopics* m_topics;
    HBX::IHBXLogger& m_logger;
    WorkerMetrics m_metrics;
    // Children, so that they move to the worker's thread with it.
    QTimer* m_trimTimer = new QTimer(this);
    QTimer* m_lagTimer = new QTimer(this);
    QElapsedTimer m_sinceLagTick;
    QSet<WebSocket*> m_handshakes; // before their upgrade or refusal
    // Waiting for the application's decision.
    QHash<QObject*, std::shared_ptr<HandshakeRequest::Shared>> m_deciding;
    QSet<Connection*> m_connections;
    // The buffer this thread's connections read into, made with the first.
    std::unique_ptr<ReadBuffer> m_readBuffer;
    std::unique_ptr<DeflateThread> m_deflate; // with permessage-deflate on
    // Sockets of this thread, handshakes included, counted by their tokens.
    std::shared_ptr<std::atomic<int>> m_load = std::make_shared<std::atomic<int>>(0);
    std::function<void()> m_onShutdownFinished;
    bool m_shuttingDown = false;
};

} // namespace KemWebSocket
