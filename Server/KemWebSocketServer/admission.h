/// \file
/// Deciding at the handshake: the application sees a WebSocket handshake request before the
/// server answers it, and accepts it, with state of its own for the connection, or refuses it
/// with an HTTP status. The decision may come later and from any thread.
#pragma once

#include <KemWebSocketServer/kemwebsocketserver_export.h>
#include <KemWebSocketServer/server_options.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <any>
#include <functional>
#include <memory>

namespace KemWebSocket {

/// One handshake request waiting for its decision. A cheap, copyable handle: keep it, pass it
/// to another thread or a callback, and decide from there. The first accept() or refuse() wins;
/// a request not decided within ServerOptions::handshakeTimeoutMs of the connection's start is
/// refused with 503. What the client sent behind its request is not read before the decision,
/// and never served when it is refused. The accessors may be used from any thread.
class KEMWEBSOCKETSERVER_EXPORT HandshakeRequest
{
public:
    /// Where the client connects from.
    QHostAddress peerAddress() const;
    /// The client's port.
    quint16 peerPort() const;

    /// The URL the request addressed (ws://host:port/path?query; wss:// over TLS).
    QUrl requestUrl() const;
    /// The path of the request, such as "/chat".
    QString path() const;
    /// The query of the request; empty when it had none.
    QUrlQuery query() const;

    /// The value of the request's header \a name (case does not matter; repeated headers joined
    /// with ", "), empty when it had none.
    QByteArray header(const QByteArray& name) const;
    /// The Origin header (what a browser sends), empty when there was none.
    QString origin() const;

    /// Accepts the handshake: the server answers 101 and the connection begins, with
    /// \a userData as its Connection::userData(), which the FactoryMaker already sees. Returns
    /// false when the request was decided already or its client is gone.
    bool accept(std::any userData = {}) const;

    /// Refuses the handshake with HTTP \a status (400 to 599; another value is answered as 500),
    /// \a body as a short plain-text body (cut at 4 KiB) and \a headers as extra response
    /// headers (one whose name is not an HTTP token or whose value holds a control character is
    /// left out). Returns false when the request was decided already or its client is gone.
    bool refuse(int status, const QByteArray& body = QByteArray(),
                const QList<QPair<QByteArray, QByteArray>>& headers = {}) const;

    /// Whether the request still waits for its decision.
    bool isPending() const;

    struct Shared;

private:
    friend class ServerWorker;
    KEMWEBSOCKETSERVER_NO_EXPORT explicit HandshakeRequest(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> m_shared;
};

} // namespace KemWebSocket
