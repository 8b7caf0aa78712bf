/*
 * Judges a request head as raw bytes, before a connection becomes a WebSocket, and writes the HTTP
 * answers for the rest. checkHandshake() looks at form and Origin; checkHost() compares the Host
 * header with the list that hostNamesFor() makes, and both report "go on" as status 0.
 * checkHandshake() refuses whatever it cannot read in one way only, while readRequestLine(),
 * requestTarget() and headerValue() read leniently and never refuse, so what they return from an
 * unchecked head proves nothing about its form. No call leaves state behind for the next.
 */
#include "http_p.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>

namespace KemWebSocket {

namespace {

constexpr qsizetype maxHeaderLines = 100;
// Compared with a line that still has its CR, so 8189 bytes of header text pass and 8190 do not.
constexpr qsizetype maxHeaderLineBytes = 8190;

// The comma-separated tokens of a header value, trimmed and in lower case.
QList<QByteArray> tokens(const QByteArray& value)
{
    // An empty value gives one empty token, not an empty list; it matches no name that callers
    // look for.
    QList<QByteArray> result;
    for (const QByteArray& token : value.split(',')) {
        result.append(token.trimmed().toLower());
    }
    return result;
}

// Host and port of a Host header value ("example.com:8080", "[::1]:80", "example.com").
bool parseHost(const QByteArray& value, int defaultPort, QString* host, int* port)
{
    // QUrl does the parsing, so the value needs a scheme in front. It takes the brackets off an
    // IPv6 address: "[::1]:80" gives the host "::1", the form hostNamesFor() lists. Even
    // "example.com/" is refused, for its path. The outputs are set only on success.
    const QUrl url(QStringLiteral("http://") + QString::fromLatin1(value.trimmed()));
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() ||
        !url.path().isEmpty()) {
        return false;
    }
    *host = url.host().toLower();
    *port = url.port(defaultPort);
    return true;
}

int defaultPortOf(const QString& scheme)
{
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss")) {
        return 443;
    }
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws")) {
        return 80;
    }
    // No valid port, so originAllowed() can tell a scheme it does not serve from one with a
    // default.
    return -1;
}

// Whether a page of \a origin may open the connection that \a hostHeader addressed.
bool originAllowed(const QByteArray& origin, const QByteArray& hostHeader,
                   const QStringList& allowedOrigins, bool secure)
{
    const QString text = QString::fromLatin1(origin.trimmed());
    // "*" counts wherever it stands in the list, so it is looked for before the entries are
    // compared.
    if (allowedOrigins.contains(QStringLiteral("*"))) {
        return true;
    }
    if (!allowedOrigins.isEmpty()) {
        for (const QString& allowed : allowedOrigins) {
            if (text.compare(allowed, Qt::CaseInsensitive) == 0) {
                return true;
            }
        }
        // A list that is not empty decides alone; the server's own host must then be listed too.
        return false;
    }
    const QUrl url(text);
    const QString scheme = url.scheme().toLower();
    const int originDefault = defaultPortOf(scheme);
    if (!url.isValid() || url.host().isEmpty() || originDefault < 0) {
        return false; // "null" and other opaque origins included
    }
    QString host;
    int port = 0;
    if (!parseHost(hostHeader, secure ? 443 : 80, &host, &port)) {
        return false;
    }
    return url.host().toLower() == host && url.port(originDefault) == port;
}

} // namespace

bool isHttpToken(const QByteArray& name)
{
    static const QByteArray special = "!#$%&'*+-.^_`|~";
    if (name.isEmpty()) {
        return false;
    }
    for (const char c : name) {
        const bool alphanumeric =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alphanumeric && !special.contains(c)) {
            return false;
        }
    }
    return true;
}

bool isHttpFieldValue(const QByteArray& value)
{
    for (const char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the control
        // character test; as unsigned they pass.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

HandshakeVerdict checkHandshake(const QByteArray& head, const QStringList& allowedOrigins,
                                bool secure)
{
    // Equal counts mean that each LF has its CR. Together with the bare CR check below, line ends
    // are then the only place for either byte, so splitting at LF finds the same lines as any
    // other reader.
    if (!head.endsWith("\r\n\r\n") || head.count('\n') != head.count("\r\n")) {
        return {400, "Lines must end with CRLF"};
    }
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    // Exactly three parts: a doubled space makes an empty fourth one and is refused as well.
    if (requestLine.size() != 3 || requestLine[0] != "GET") {
        return {400, "A WebSocket handshake is a GET request"};
    }
    if (requestLine[2] != "HTTP/1.1") {
        return {400, "A WebSocket handshake needs HTTP/1.1"};
    }
    if (!requestLine[1].startsWith('/')) {
        return {400, "The request target must be a path"};
    }
    if (head.count('\r') != head.count("\r\n")) {
        return {400, "A bare CR in the request head"};
    }
    QByteArray upgrade;
    QByteArray connection;
    QByteArray key;
    QByteArray version;
    QByteArray origin;
    QByteArray host;
    bool hasOrigin = false;
    bool hasVersion = false;
    int keys = 0;
    int hosts = 0;
    int versions = 0;
    int origins = 0;
    // Splitting yields the request line, the headers, the blank line's CR and an empty rest, so
    // 100 headers make 103 entries and just pass.
    if (lines.size() - 3 > maxHeaderLines) {
        return {431, "Too many header lines"};
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& raw = lines[i];
        if (raw.size() > maxHeaderLineBytes) {
            return {431, "A header line is too long"};
        }
        if (raw.startsWith(' ') || raw.startsWith('\t')) {
            // A folded header (obs-fold): RFC 9112 lets a server refuse it, and proxies would
            // read it otherwise than this check does.
            return {400, "Folded header lines are not accepted"};
        }
        const QByteArray line = raw.trimmed();
        // The blank line that ends the head and the empty rest after it come through here.
        if (line.isEmpty()) {
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            return {400, "A header line without a name"};
        }
        const QByteArray name = line.left(colon).toLower();
        // The line is already trimmed, so a difference means "Host : x". The token check would
        // refuse the space too, but with a less exact reason.
        if (name != name.trimmed()) {
            return {400, "Whitespace before a header's colon"};
        }
        if (!isHttpToken(name)) {
            return {400, "A header name that is not a token"};
        }
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "upgrade") {
            upgrade = value;
        } else if (name == "connection") {
            // Connection may be spread over several lines: "keep-alive" and "Upgrade" become
            // ",keep-alive,Upgrade". The leading comma only adds an empty token.
            connection += ',' + value;
        } else if (name == "sec-websocket-key") {
            key = value;
            ++keys;
        } else if (name == "sec-websocket-version") {
            version = value;
            hasVersion = true;
            ++versions;
        } else if (name == "origin") {
            origin = value;
            hasOrigin = true;
            ++origins;
        } else if (name == "host") {
            host = value;
            ++hosts;
        }
    }
    // The loop keeps the last value of a repeated header, where another reader might take the
    // first, so repeats are counted and refused.
    if (keys > 1 || hosts > 1 || versions > 1 || origins > 1) {
        return {400,
                "Sec-WebSocket-Key, Sec-WebSocket-Version, Origin and Host must each come once"};
    }
    if (!tokens(upgrade).contains("websocket") || !tokens(connection).contains("upgrade")) {
        return {400, "This is a WebSocket server: the request must ask to upgrade"};
    }
    if (host.isEmpty()) {
        return {400, "The request has no Host header"};
    }
    // By default the decoder skips characters outside the alphabet; aborting makes such a key
    // fail. An absent key decodes to 0 bytes and fails on its size.
    const auto decoded =
        QByteArray::fromBase64Encoding(key, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 16) {
        return {400, "Sec-WebSocket-Key is missing or not 16 bytes in base64"};
    }
    // Tracked apart from the value: an absent header gets 400, while one present but empty goes on
    // to the 426 below.
    if (!hasVersion) {
        return {400, "Sec-WebSocket-Version is missing"};
    }
    if (version != "13") {
        return {426, "Only WebSocket version 13 is served"};
    }
    // Asks for the header's presence, not its content, so an empty Origin is judged like any other
    // and not taken for a client without one.
    if (hasOrigin && !originAllowed(origin, host, allowedOrigins, secure)) {
        return {403, "Origin not allowed"};
    }
    return {};
}

HostNames hostNamesFor(const QHostAddress& listening, const QStringList& serverNames)
{
    HostNames hosts;
    for (const QString& name : serverNames) {
        if (name == QLatin1String("*")) {
            hosts.any = true;
        }
        hosts.names.append(name.toLower());
    }
    if (listening == QHostAddress::Any || listening == QHostAddress::AnyIPv4 ||
        listening == QHostAddress::AnyIPv6) {
        hosts.ipLiterals = true;
        // localhost is a name, not an IP literal, so the flag alone would not cover it.
        hosts.names.append(QStringLiteral("localhost"));
    } else {
        hosts.names.append(listening.toString().toLower());
        if (listening.isLoopback()) {
            hosts.names +=
                {QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), QStringLiteral("::1")};
        }
    }
    return hosts;
}

HandshakeVerdict checkHost(const QByteArray& head, const HostNames& names)
{
    if (names.any) {
        return {};
    }
    QString host;
    int port = 0;
    // The 80 only fills in a port that nothing reads. A missing Host fails to parse and gets 400,
    // not 403.
    if (!parseHost(headerValue(head, "host"), 80, &host, &port)) {
        return {400, "The Host header is not a host"};
    }
    if (names.names.contains(host) || (names.ipLiterals && !QHostAddress(host).isNull())) {
        return {};
    }
    return {403, "This server does not answer to that Host"};
}

PlainRequest readRequestLine(const QByteArray& head)
{
    PlainRequest request;
    const qsizetype lineEnd = head.indexOf('\n');
    const QList<QByteArray> parts =
        head.left(lineEnd < 0 ? head.size() : lineEnd).trimmed().split(' ');
    // Looser than checkHandshake(): any method and HTTP/1.0 pass, since plain requests are read
    // here too. On failure the method and path stay empty.
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.") || parts[0].isEmpty() ||
        !parts[1].startsWith('/')) {
        return request;
    }
    request.isHttp = true;
    request.method = parts[0];
    // "/status?full=1" gives the path "/status".
    const qsizetype query = parts[1].indexOf('?');
    request.path = query < 0 ? parts[1] : parts[1].left(query);
    // A request with a WebSocket key is a handshake, whatever its Upgrade header says: one that
    // is wrong gets the handshake's 400, not the plain routes' 404.
    request.asksToUpgrade = tokens(headerValue(head, "upgrade")).contains("websocket") ||
                            !headerValue(head, "sec-websocket-key").isEmpty();
    return request;
}

QByteArray requestTarget(const QByteArray& head)
{
    const qsizetype lineEnd = head.indexOf('\n');
    const QList<QByteArray> parts =
        head.left(lineEnd < 0 ? head.size() : lineEnd).trimmed().split(' ');
    return parts.size() == 3 ? parts[1] : QByteArray();
}

QByteArray headerValue(const QByteArray& head, const QByteArray& name)
{
    const QByteArray wanted = name.toLower();
    QByteArray value;
    bool found = false;
    const QList<QByteArray> lines = head.split('\n');
    // Starts after the request line, whose target may hold a colon and look like a header.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).trimmed().toLower() != wanted) {
            continue;
        }
        // A flag and not a test for an empty value, so that an empty first header still counts: ""
        // and "b" give ", b".
        if (found) {
            value += ", ";
        }
        value += line.mid(colon + 1).trimmed();
        found = true;
    }
    return value;
}

QByteArray httpResponse(int status, const QByteArray& body, const QByteArray& contentType,
                        bool withBody, const QByteArray& extraHeaders)
{
    static const QHash<int, QByteArray> reasons = {
        {200, "OK"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {426, "Upgrade Required"},
        {431, "Request Header Fields Too Large"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    // A status without an entry still gets a phrase by its class: 418 is "Client Error", 507
    // "Server Error".
    const QByteArray statusText =
        reasons.value(status, status < 500 ? "Client Error" : "Server Error");
    // The newline is added before the length is taken: "Gone" is sent as 5 bytes with
    // Content-Length 5, and an empty body as 1.
    const QByteArray text = body.endsWith('\n') ? body : body + '\n';
    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + statusText + "\r\n";
    if (status == 426) {
        response += "Sec-WebSocket-Version: 13\r\n";
    }
    response += extraHeaders;
    response += "Content-Type: " + contentType +
                "\r\nContent-Length: " + QByteArray::number(text.size()) +
                "\r\nConnection: close\r\n\r\n";
    // Without the body, Content-Length still states the size that the body would have had, as HEAD
    // expects.
    if (withBody) {
        response += text;
    }
    return response;
}

} // namespace KemWebSocket
