#include <KemWebSocketServer/server.h>

#include "admission_control_p.h"
#include "cross_thread_p.h"
#include "http_p.h"
#include "server_shared_p.h"
#include "server_worker_p.h"
#include "tls_p.h"
#include "topic_registry_p.h"

#include <KemWebSocketServer/epoll_event_dispatcher.h>

#include <KemWebSocket/logger.h>

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <unistd.h>
#include <utility>
#include <vector>

namespace KemWebSocket {

namespace {

constexpr qsizetype maxHeadBytes = qsizetype{16} << 10;
// Operators' requests served at once on the metrics listener; more wait in its backlog, so that
// idle connections there cannot take the descriptors the connections need.
constexpr int maxMetricsRequests = 16;
constexpr int metricsRequestTimeoutMs = 2000;

// The system's cap on a listener's backlog, which a larger request is cut to anyway.
int systemListenBacklog()
{
    QFile file(QStringLiteral("/proc/sys/net/core/somaxconn"));
    bool ok = false;
    const int value = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt(&ok) : 0;
    return ok && value > 0 ? value : 4096;
}

// An accepted descriptor on its way to a serving thread: closed if it never gets there (the
// thread went first).
class HandedDescriptor
{
public:
    explicit HandedDescriptor(int descriptor)
        : m_descriptor(descriptor)
    {}
    HandedDescriptor(HandedDescriptor&& other) noexcept
        : m_descriptor(std::exchange(other.m_descriptor, -1))
    {}
    HandedDescriptor& operator=(HandedDescriptor&&) = delete;
    HandedDescriptor(const HandedDescriptor&) = delete;
    HandedDescriptor& operator=(const HandedDescriptor&) = delete;
    ~HandedDescriptor()
    {
        if (m_descriptor >= 0) {
            ::close(m_descriptor);
        }
    }
    int take() { return std::exchange(m_descriptor, -1); }

private:
    int m_descriptor;
};

} // namespace

struct KEMWEBSOCKETSERVER_NO_EXPORT Server::Private
{
    Private(Server* server, ServerOptions serverOptions, FactoryMaker maker)
        : q(server)
        , shared(std::move(serverOptions), std::move(maker))
        , logger(getLogger("Server"))
        , acceptor(new QTcpServer(server))
        , admission(shared.maxConnections, logger)
    {}

    void handOff(int descriptor);
    void stopAccepting();
    void startWorkers();
    void setTopicThreads();
    void stopWorkers();
    void workerFinished();

    void closeAll();
    void answerMetricsRequest(QTcpSocket* socket);

    Server* const q;
    ServerShared shared;
    HBX::IHBXLogger& logger;
    QTcpServer* acceptor; // listens; the admission control accepts from its descriptor
    AdmissionControl admission;
    QTcpServer* metricsListener = nullptr;
    // The operators' requests, accepted by the host like the connections and capped of their own.
    AdmissionControl metricsAdmission{maxMetricsRequests, logger};
    std::shared_ptr<std::atomic<int>> metricsLoad = std::make_shared<std::atomic<int>>(0);
    std::vector<QThread*> threads;
    std::vector<ServerWorker*> workers;
    int workersFinished = 0;
    bool shuttingDown = false;
    bool finished = false;
};

Server::Server(ServerOptions options, FactoryMaker makeFactory, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this, std::move(options), std::move(makeFactory)))
{}

void Server::customEvent(QEvent* event)
{
    if (!CallEvent::runIfCall(event)) {
        QObject::customEvent(event);
    }
}

Server::~Server()
{
    d->stopAccepting();
    d->stopWorkers();
    // After the serving threads: none of them publishes or subscribes any more.
    d->shared.redis.d->stop();
}

void Server::Private::startWorkers()
{
    int count = shared.options.threads > 0 ? shared.options.threads : QThread::idealThreadCount();
    count = std::max(1, count);
    for (int i = 0; i < count; ++i) {
        auto* thread = new QThread;
        thread->setObjectName(QStringLiteral("KemWebSocketServer %1").arg(i));
        if (shared.options.eventDispatcher == ServerOptions::EventDispatcher::Epoll) {
            thread->setEventDispatcher(new EpollEventDispatcher);
        }
        auto* worker = new ServerWorker(shared, i);
        shared.metrics.push_back(&worker->metrics());
        worker->moveToThread(thread);
        worker->topics()->moveToThread(thread);
        QObject::connect(thread, &QThread::started, worker, [worker] { worker->start(); });
        QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        thread->start();
        threads.push_back(thread);
        workers.push_back(worker);
    }
}

void Server::Private::setTopicThreads()
{
    std::vector<ThreadTopics*> halves;
    for (ServerWorker* worker : workers) {
        halves.push_back(worker->topics());
    }
    shared.setTopicThreads(std::move(halves));
}

void Server::Private::stopWorkers()
{
    // No publish reaches a thread's half once its thread begins to go.
    shared.setTopicThreads({});
    for (std::size_t i = 0; i < workers.size(); ++i) {
        // The worker and its connections are deleted on their own thread, which then ends.
        ServerWorker* worker = workers[i];
        runOn(worker, [worker] { delete worker; });
        threads[i]->quit();
        threads[i]->wait();
        delete threads[i];
    }
    workers.clear();
    threads.clear();
}

bool Server::listen(QString* error)
{
    QString reason;
    if (!d->shared.options.tlsCertificateFile.isEmpty() ||
        !d->shared.options.tlsKeyFile.isEmpty()) {
        if (d->shared.options.tlsCertificateFile.isEmpty() ||
            d->shared.options.tlsKeyFile.isEmpty()) {
            reason = QStringLiteral("TLS needs both a certificate and a key");
        } else {
            d->shared.tls = TlsContext::load(d->shared.options.tlsCertificateFile,
                                             d->shared.options.tlsKeyFile, &reason);
        }
    }
    if (reason.isEmpty()) {
        reason = d->shared.redis.d->configurationError;
    }
    if (reason.isEmpty() && d->shared.options.metricsPort >= 0 && !d->metricsListener) {
        d->metricsListener = new QTcpServer(this);
        if (!d->metricsListener->listen(d->shared.options.metricsHost,
                                        static_cast<quint16>(d->shared.options.metricsPort))) {
            reason = QStringLiteral("metrics listener: ") + d->metricsListener->errorString();
            delete std::exchange(d->metricsListener, nullptr);
        } else {
            // Past the cap, operators' connections wait in the kernel's backlog, holding no
            // descriptor the clients need.
            d->metricsListener->pauseAccepting();
            d->metricsAdmission.start(static_cast<int>(d->metricsListener->socketDescriptor()),
                                      [this](int descriptor) {
                                          auto* socket = new QTcpSocket(this);
                                          auto held = std::make_shared<AdmissionToken>(
                                              d->metricsAdmission.tokenFor(d->metricsLoad));
                                          connect(socket, &QObject::destroyed, [held] {});
                                          if (!socket->setSocketDescriptor(descriptor)) {
                                              ::close(descriptor);
                                              socket->deleteLater();
                                              return;
                                          }
                                          d->answerMetricsRequest(socket);
                                      });
        }
    }
    const int backlog = d->shared.options.listenBacklog > 0 ? d->shared.options.listenBacklog
                                                            : systemListenBacklog();
    d->acceptor->setListenBacklogSize(backlog);
    if (reason.isEmpty() && d->acceptor->listen(d->shared.options.host, d->shared.options.port)) {
        // Qt 6.4 reports no error when accepting fails for want of descriptors (EMFILE), and
        // would spin on a listener that stays readable: the admission control accepts itself.
        d->acceptor->pauseAccepting();
        if (d->workers.empty()) {
            d->startWorkers();
            d->setTopicThreads();
            // Connects in the background: the server serves whether Redis is there or not.
            d->shared.redis.d->start();
        }
        d->admission.start(static_cast<int>(d->acceptor->socketDescriptor()),
                           [this](int descriptor) { d->handOff(descriptor); });
        return true;
    }
    if (error) {
        *error = reason.isEmpty() ? d->acceptor->errorString() : reason;
    }
    return false;
}

QUrl Server::url() const
{
    QUrl url;
    url.setScheme(d->shared.isSecure() ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(d->acceptor->serverAddress().toString());
    url.setPort(d->acceptor->serverPort());
    return url;
}

QUrl Server::metricsUrl() const
{
    if (!d->metricsListener) {
        return QUrl();
    }
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(d->metricsListener->serverAddress().toString());
    url.setPort(d->metricsListener->serverPort());
    url.setPath(QStringLiteral("/metrics"));
    return url;
}

// One plain request on the metrics listener: read its head, answer, close.
void Server::Private::answerMetricsRequest(QTcpSocket* socket)
{
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    // Operators' scrapes send their request at once; a connection that does not holds one of
    // the listener's few places, so it gets little time.
    QTimer::singleShot(std::min(shared.options.handshakeTimeoutMs, metricsRequestTimeoutMs), socket,
                       [socket] {
                           socket->abort();
                           socket->deleteLater();
                       });
    const auto onBytes = [this, socket] {
        const QByteArray buffered = socket->peek(socket->bytesAvailable());
        if (buffered.indexOf("\r\n\r\n") < 0) {
            if (buffered.size() > maxHeadBytes) {
                socket->abort();
            }
            return;
        }
        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        const PlainRequest request = readRequestLine(buffered);
        socket->write(request.isHttp ? shared.answerPlain(request, ServerShared::Listener::Metrics)
                                     : httpResponse(400, "Not an HTTP request"));
        socket->disconnectFromHost();
    };
    QObject::connect(socket, &QTcpSocket::readyRead, socket, onBytes);
    onBytes();
}

void Server::drain()
{
    d->shared.draining = true;
}

bool Server::isDraining() const
{
    return d->shared.draining;
}

const ServerOptions& Server::options() const
{
    return d->shared.options;
}

int Server::connectionCount() const
{
    int count = 0;
    for (const ServerWorker* worker : d->workers) {
        count += worker->connectionCount();
    }
    return count;
}

int Server::maxConnections() const
{
    return d->shared.maxConnections;
}

int Server::threadCount() const
{
    return static_cast<int>(d->workers.size());
}

Topics& Server::topics() const
{
    return d->shared.topics;
}

Redis& Server::redis() const
{
    return d->shared.redis;
}

// Each accepted socket goes to the serving thread with the fewest, holding its place under the
// cap with its token.
void Server::Private::handOff(int descriptor)
{
    ServerWorker* worker =
        *std::min_element(workers.begin(), workers.end(),
                          [](const auto* a, const auto* b) { return a->load() < b->load(); });
    postTo(worker, [worker, socket = HandedDescriptor(descriptor),
                    token = admission.tokenFor(worker->loadCounter())]() mutable {
        worker->adopt(socket.take(), std::move(token));
    });
}

void Server::Private::stopAccepting()
{
    admission.stop();
    acceptor->close();
}

void Server::Private::workerFinished()
{
    if (++workersFinished == static_cast<int>(workers.size()) && !finished) {
        finished = true;
        Q_EMIT q->shutdownFinished();
    }
}

void Server::shutdown()
{
    if (d->shuttingDown) {
        return;
    }
    d->shuttingDown = true;
    if (d->shared.options.drainMs > 0 && !d->workers.empty()) {
        drain();
        QTimer::singleShot(d->shared.options.drainMs, this, [this] { d->closeAll(); });
        return;
    }
    d->closeAll();
}

void Server::Private::closeAll()
{
    Server* const self = q;
    stopAccepting();
    metricsAdmission.stop();
    if (metricsListener) {
        metricsListener->close();
    }
    const auto finish = [this] {
        if (!finished) {
            finished = true;
            Q_EMIT q->shutdownFinished();
        }
    };
    if (workers.empty()) {
        QTimer::singleShot(0, self, finish);
        return;
    }
    for (ServerWorker* worker : workers) {
        postTo(worker, [this, self, worker] {
            worker->shutdown([this, self] { postTo(self, [this] { workerFinished(); }); });
        });
    }
    QTimer::singleShot(shared.options.shutdownGraceMs, self, finish);
}

} // namespace KemWebSocket
