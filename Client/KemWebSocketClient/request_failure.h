/// \file
/// How a request of a Client fails: RequestFailure, the exception a request's QFuture holds,
/// and Result, the outcome a request's callback gets. Plain values, safe to copy to any thread.
#pragma once

#include <KemWebSocketClient/kemwebsocketclient_export.h>

#include <QByteArray>
#include <QException>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace KemWebSocket {

/// Why a request did not end in its reply's data. A request's QFuture rethrows it from
/// QFuture::result(); a request's callback finds it in Result::failure.
class KEMWEBSOCKETCLIENT_EXPORT RequestFailure : public QException
{
public:
    /// What ended the request.
    enum Kind
    {
        /// The server answered with an error message: errorClass() and errorMessage() are the
        /// server's.
        ErrorReply,
        /// No reply came within the request's timeout.
        Timeout,
        /// The connection dropped while the request was in flight. It may or may not have been
        /// served.
        ConnectionLost,
        /// The application aborted it (Client::abort(), or the client was destroyed).
        Aborted,
        /// The client was not connected and the request could not wait (the options say fail,
        /// too many were waiting, or the client is closed or gave up reconnecting).
        NotConnected,
    };

    /// A failure of \a kind for the request \a uuid; \a errorClass and \a errorMessage are the
    /// server's for ErrorReply, 0 and a description otherwise.
    RequestFailure(Kind kind, QString uuid, int errorClass, QString errorMessage);

    /// What ended the request.
    Kind kind() const noexcept { return m_kind; }
    /// The server's error class for ErrorReply (1 rejected, 2 not JSON, 3 internal error); 0 for
    /// the other kinds.
    int errorClass() const noexcept { return m_errorClass; }
    /// The server's error message for ErrorReply, a description of the failure otherwise.
    const QString& errorMessage() const noexcept { return m_errorMessage; }
    /// The request's uuid, as Client::request() chose it.
    const QString& uuid() const noexcept { return m_uuid; }

    /// The kind's name and the error message, in UTF-8.
    const char* what() const noexcept override;
    /// Throws a copy of this failure; QFuture uses it to rethrow on the thread that waits.
    void raise() const override;
    /// A copy of this failure on the heap, owned by the caller.
    RequestFailure* clone() const override;

    /// The kind's name: "ErrorReply", "Timeout" and so on.
    static QString kindName(Kind kind);

private:
    Kind m_kind;
    int m_errorClass;
    QString m_uuid;
    QString m_errorMessage;
    QByteArray m_what;
};

/// The outcome of a request made with a callback: the reply's data, or the failure.
struct Result
{
    /// The reply's data when the request succeeded.
    QJsonValue data;
    /// Why the request failed; empty when it succeeded.
    std::optional<RequestFailure> failure;

    /// Whether the request ended in its reply.
    bool isOk() const noexcept { return !failure.has_value(); }
};

} // namespace KemWebSocket
