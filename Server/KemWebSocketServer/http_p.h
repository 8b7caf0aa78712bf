// The host's check of a WebSocket handshake request before Qt sees it (internal): the request
// line, the upgrade headers and the page's Origin. Pure functions, safe from any thread.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QStringList>

namespace KemWebSocket {

/// What to do with one handshake request.
struct HandshakeVerdict
{
    /// 0: hand the request to Qt; otherwise the HTTP status to answer with before closing.
    int status = 0;
    /// Why, in a few words, for the response body.
    QByteArray reason;
};

/// Whether \a name is an HTTP token (RFC 9110), what a header name consists of.
bool isHttpToken(const QByteArray& name);

/// Whether \a value may stand as a header's value: no control characters but tab, so that it
/// cannot end its line early.
bool isHttpFieldValue(const QByteArray& value);

/// Checks \a head, the request line and headers up to and including the blank line. Answers
/// 400 for what is no WebSocket handshake (another method, HTTP/1.0, no Upgrade, a missing or
/// malformed Sec-WebSocket-Key, a missing Sec-WebSocket-Version), 426 for a version other than
/// 13, and 403 for a browser page whose Origin is not allowed: with \a allowedOrigins empty
/// only the host and port the request addressed (its Host header) may connect, "*" admits every
/// origin, and otherwise an origin must be listed (scheme://host[:port], case-insensitive). A
/// request without Origin is not from a browser page and is admitted. \a secure says whether
/// the connection is TLS, for the default port of the Host header.
HandshakeVerdict checkHandshake(const QByteArray& head, const QStringList& allowedOrigins,
                                bool secure);

/// The names a server answers to in a handshake's Host header, so that a page of another site
/// whose name was made to point at the server (DNS rebinding) cannot open a connection.
struct HostNames
{
    bool any = false;        ///< every Host ("*" among the server names)
    bool ipLiterals = false; ///< any IP address as Host: the server listens on every address
    QStringList names;       ///< lower case, without a port
};

/// The names of a server listening on \a listening with the extra \a serverNames: its listening
/// address, and localhost and the loopback addresses when that is a loopback address; with every
/// address, any IP literal and localhost.
HostNames hostNamesFor(const QHostAddress& listening, const QStringList& serverNames);

/// 0 when the Host header of \a head names this server (its port is not checked), 403 otherwise.
HandshakeVerdict checkHost(const QByteArray& head, const HostNames& names);

/// The request line of \a head, when it is one of HTTP/1.x: its method and its path (the
/// target without a query).
struct PlainRequest
{
    bool isHttp = false;
    bool asksToUpgrade = false; ///< it has Upgrade: websocket, or a Sec-WebSocket-Key
    QByteArray method;
    QByteArray path;
};
PlainRequest readRequestLine(const QByteArray& head);

/// The request target of \a head's request line ("/chat?token=abc"), empty when there is none.
QByteArray requestTarget(const QByteArray& head);

/// The value of header \a name in \a head (case-insensitive), trimmed; repeated headers are
/// joined with ", ". Empty when there is none.
QByteArray headerValue(const QByteArray& head, const QByteArray& name);

/// A complete HTTP/1.1 response of \a status with \a body (plain text unless \a contentType
/// says otherwise), closing the connection; 426 also names the WebSocket version served. A
/// response to HEAD (\a withBody false) has the headers alone. \a extraHeaders are whole
/// header lines, each ending in CRLF.
QByteArray httpResponse(int status, const QByteArray& body,
                        const QByteArray& contentType = "text/plain; charset=utf-8",
                        bool withBody = true, const QByteArray& extraHeaders = QByteArray());

} // namespace KemWebSocket
