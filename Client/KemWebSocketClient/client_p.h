// The client's state behind its d-pointer. Everything here is used on the client's thread only,
// except the atomics, which the counters and state() read from any thread.
#pragma once

#include "client.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <map>
#include <optional>

class QTimer;
class QWebSocket;

namespace KemWebSocket {

class ClientPrivate
{
public:
    using Done = std::function<void(const Result&)>;

    ClientPrivate(Client* q, QUrl url, ClientOptions options);

    // Runs \a call on the client's thread: at once when already there, posted otherwise (and
    // dropped if the client is gone by then).
    void onClientThread(std::function<void()> call);

    // A request from request(), on the client's thread: sent, waiting, or failed at once.
    void start(const QString& uuid, const QString& type, const QJsonValue& data, Done done,
               int timeoutMs, std::optional<QFuture<QJsonValue>> future);
    void abort(const QString& uuid);
    void open();
    void close(int code, const QString& reason);
    // From the destructor: drops the socket without a signal and ends every request with
    // RequestFailure::Aborted.
    void shutdown();

    Client* const q;
    const QUrl url;
    const ClientOptions options;

    std::atomic<Client::State> state{Client::State::Unconnected};
    std::atomic<int> inFlight{0};
    std::atomic<int> waitingCount{0};
    std::atomic<qint64> lateReplies{0};
    std::atomic<qint64> unmatchedErrors{0};
    std::atomic<qint64> reconnects{0};

private:
    struct Pending
    {
        QString type;
        QJsonValue data; // kept until the request goes out
        Done done;
        bool sent = false;
        bool hasDeadline = false;
        std::multimap<qint64, QString>::iterator deadline;
        std::optional<QFuture<QJsonValue>> future; // of request()'s QFuture form
    };

    void setState(Client::State next);
    void connectSocket();
    void socketConnected();
    void socketError();
    void socketEnded();
    void socketTimedOut();
    void textReceived(const QString& text);
    void send(const QString& uuid, Pending& request);
    // Removes the request and calls its done with \a result, last, since done may call back in.
    void finish(const QString& uuid, const Result& result);
    void failLater(const Done& done, RequestFailure::Kind kind, const QString& uuid,
                   const QString& message);
    void failWaiting();
    void armDeadlines();
    void deadlinesReached();
    // Aborts the requests whose futures were cancelled.
    void sweepCancelled();
    // A request given up while its reply may still come on this connection.
    void abandon(const QString& uuid);

    QWebSocket* m_socket = nullptr;
    bool m_socketOpened = false;     // the current socket's handshake succeeded
    bool m_closingHandshake = false; // a close frame was sent or received on it
    int m_handshakeStatus = 0;       // the HTTP status of a refused handshake
    QString m_socketError;
    QTimer* m_socketTimer; // bounds a handshake, and a closing handshake
    QTimer* m_retryTimer;
    QTimer* m_deadlineTimer;
    QTimer* m_cancelTimer; // runs while requests of the QFuture form are pending
    QObject* m_mailbox;    // receives the calls of other threads
    QElapsedTimer m_clock;
    int m_attempt = 0;
    bool m_userClosed = false;
    bool m_hadConnection = false; // since open(): the next handshake is a reconnection

    QHash<QString, Pending> m_pending;
    int m_futures = 0;        // pending requests of the QFuture form
    QList<QString> m_waiting; // in the order they were made
    std::multimap<qint64, QString> m_deadlines;
    // Requests given up on the current connection, whose late replies are told from unmatched
    // errors; the oldest are forgotten beyond a bound.
    QSet<QString> m_abandoned;
    QList<QString> m_abandonedOrder;
};

} // namespace KemWebSocket
