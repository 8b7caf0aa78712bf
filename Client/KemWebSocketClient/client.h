/// \file
/// A WebSocket client of the server host's JSON messages: requests answered by replies, pushes,
/// and reconnection with back-off. A Client does all its work on the thread it lives on;
/// request() and abort() may be called from any thread, every other function only on that one.
#pragma once

#include <KemWebSocketClient/client_options.h>
#include <KemWebSocketClient/kemwebsocketclient_export.h>
#include <KemWebSocketClient/request_failure.h>

#include <QFuture>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace KemWebSocket {

class ClientPrivate;

/// One connection to a server, opened again after it drops (ClientOptions::reconnect). A
/// request is {"type","uuid","data"} with a fresh random uuid; it ends in exactly one of its
/// reply's data or a RequestFailure: the server's error reply, a timeout, an abort, the
/// connection lost while it was in flight, or not connected. A reply that comes after its
/// request timed out or was aborted is dropped and counted (lateReplies()). A message without a
/// uuid is a push (pushReceived()).
///
/// The client lives on one thread, whose event loop must run: its socket, timers, signals and
/// callbacks are all there. request() and abort() are safe from any thread (they post to the
/// client's thread when called elsewhere); the counters and state() may be read from any
/// thread; open(), close() and the destructor belong to the client's thread (from elsewhere use
/// QMetaObject::invokeMethod()).
class KEMWEBSOCKETCLIENT_EXPORT Client : public QObject
{
    Q_OBJECT
public:
    /// The options (ClientOptions), also spelled Client::Options.
    using Options = ClientOptions;
    /// What a request made while not connected does, also spelled Client::WhileDisconnected.
    using WhileDisconnected = ClientOptions::WhileDisconnected;

    /// Where the client is between open() and close().
    enum class State
    {
        /// Not opened yet, closed by close(), or given up reconnecting.
        Unconnected,
        /// The first handshake after open() is under way.
        Connecting,
        /// Open: requests go out at once.
        Connected,
        /// The connection dropped; the client waits for the next attempt or makes it.
        Reconnecting,
        /// close() was called and the closing handshake is under way.
        Closing,
    };
    Q_ENUM(State)

    /// A client of \a url (ws:// or wss://) with \a options. It connects on open().
    explicit Client(QUrl url, Options options = {}, QObject* parent = nullptr);
    /// Closes the connection if open; requests still pending fail with RequestFailure::Aborted,
    /// their callbacks called from here.
    ~Client() override;

    /// The server's address.
    QUrl url() const;
    /// The options the client runs with.
    const Options& options() const;
    /// Where the client is now; readable from any thread.
    State state() const noexcept;

    /// Starts connecting; nothing when the client is not Unconnected. opened() follows, or
    /// closed() and then reconnecting() when the attempt fails and the options say reconnect.
    void open();
    /// Closes the connection with \a code and \a reason and stops reconnecting. Requests in
    /// flight fail with RequestFailure::ConnectionLost, those waiting with
    /// RequestFailure::NotConnected. The client can be opened again.
    void close(int code = 1000, const QString& reason = QString());

    /// Sends a request of \a type with \a data and returns the future of its reply's data.
    /// \a timeoutMs overrides ClientOptions::requestTimeoutMs (0: no timeout). On failure the
    /// future holds a RequestFailure, which QFuture::result() throws. Cancelling the future
    /// aborts the request within 20 ms, or when its reply comes if that is sooner: the future
    /// holds no result then, and a reply that still comes is counted as late. The future
    /// finishes on the client's thread, never inside this call.
    QFuture<QJsonValue> request(const QString& type, const QJsonValue& data = QJsonValue(),
                                int timeoutMs = -1);
    /// Sends a request of \a type with \a data and calls \a done with its outcome on the
    /// client's thread, never inside this call. Returns the request's uuid, for abort().
    QString request(const QString& type, const QJsonValue& data,
                    std::function<void(const Result&)> done, int timeoutMs = -1);
    /// Ends the request \a uuid, waiting or in flight, with RequestFailure::Aborted; its reply,
    /// if one still comes, is counted as late. Nothing when no such request is pending.
    void abort(const QString& uuid);

    /// Calls \a handler on \a context's thread with the data of every push of \a type, until
    /// \a context is destroyed or the returned connection is disconnected
    /// (QObject::disconnect()).
    QMetaObject::Connection onPush(const QString& type, const QObject* context,
                                   std::function<void(const QJsonValue&)> handler);

    /// Requests sent and not answered yet; readable from any thread.
    int inFlight() const noexcept;
    /// Requests waiting for the connection; readable from any thread.
    int waiting() const noexcept;
    /// Replies (error replies included) that came after their request timed out or was
    /// aborted, or that answer no request; readable from any thread.
    qint64 lateReplies() const noexcept;
    /// Error messages that answer no request (an empty or unknown data.uuid); each was also
    /// emitted as errorReceived(). Readable from any thread.
    qint64 unmatchedErrors() const noexcept;
    /// Connections opened again after a drop; readable from any thread.
    qint64 reconnects() const noexcept;

Q_SIGNALS:
    /// A push of \a type came with \a data.
    void pushReceived(const QString& type, const QJsonValue& data);
    /// The client moved to \a state.
    void stateChanged(KemWebSocket::Client::State state);
    /// A handshake succeeded: after open(), and again after each reconnection.
    void opened();
    /// The socket closed or an attempt to open it failed: the server's or the client's close
    /// \a code and \a reason, or 1006 and the socket's error when no close came.
    void closed(int code, const QString& reason);
    /// Attempt \a attempt (from 1) to reconnect starts after \a delayMs.
    void reconnecting(int attempt, int delayMs);
    /// The connection is open again after a drop: emitted after opened(), before the requests
    /// that waited go out. Requests made from a handler connected directly go out first.
    void reconnected();
    /// The server sent an error that answers no request: its \a errorClass, \a errorMessage and
    /// the request uuid it named (\a uuid, maybe empty).
    void errorReceived(int errorClass, const QString& errorMessage, const QString& uuid);

private:
    friend class ClientPrivate;
    std::unique_ptr<ClientPrivate> d;
};

} // namespace KemWebSocket
