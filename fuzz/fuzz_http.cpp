// Any bytes as a request head the host reads before its WebSocket handshake: every check must
// answer with one of its own statuses and a reason, the allowed origins and TLS may change only
// whether the Origin is admitted, a handshake the check admits must be what the request-line
// reader calls an HTTP request that asks to upgrade, a server listening on every address must
// admit every Host a single-address one admits, and every response the host builds, with a body
// and header lines taken from the input, must be a well-formed HTTP/1.1 head whose Content-Length
// is the size of the body behind it. An "X-Listen" header in the input, when it holds an IP
// address, is also tried as the address the server listens on.
#include "http_p.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <initializer_list>

namespace {

using namespace KemWebSocket;

[[noreturn]] void fail(const char* what, const QByteArray& detail)
{
    std::fprintf(stderr, "fuzz_http: %s: %s\n", what,
                 detail.left(2048).toPercentEncoding(" !#$&'()*+,/:;=?@[]<>{}\"|^`~").constData());
    __builtin_trap();
}

void check(bool holds, const char* what, const QByteArray& detail)
{
    if (!holds) {
        fail(what, detail);
    }
}

void checkVerdict(const HandshakeVerdict& verdict, std::initializer_list<int> statuses,
                  const char* what, const QByteArray& head)
{
    if (verdict.status == 0) {
        return;
    }
    bool known = false;
    for (const int status : statuses) {
        known = known || verdict.status == status;
    }
    check(known, what, QByteArray::number(verdict.status) + " for " + head);
    check(!verdict.reason.isEmpty(), what, "no reason for " + head);
}

// The header lines of \a head as an application might add them to a refusal: well-formed ones
// only, and none of those the host writes itself.
QByteArray extraHeadersFrom(const QByteArray& head)
{
    QByteArray lines;
    int count = 0;
    for (const QByteArray& line : head.split('\n').mid(1)) {
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        const QByteArray lower = name.toLower();
        if (colon > 0 && isHttpToken(name) && isHttpFieldValue(value) &&
            lower != "content-length" && lower != "connection" && lower != "content-type" &&
            lower != "transfer-encoding" && count < 8) {
            lines += name + ": " + value + "\r\n";
            ++count;
        }
    }
    return lines;
}

// A response of httpResponse() must be a status line and header lines, each ending in CRLF and
// with no CR or LF elsewhere, one Content-Type, one Connection: close, one Content-Length equal
// to the size of the body behind the head, the body given (with its final newline added), and
// the same head without the body for HEAD.
void checkResponse(int status, const QByteArray& body, const QByteArray& contentType,
                   const QByteArray& extraHeaders)
{
    const QByteArray response = httpResponse(status, body, contentType, true, extraHeaders);
    const QByteArray headOnly = httpResponse(status, body, contentType, false, extraHeaders);
    const QByteArray statusLine = "HTTP/1.1 " + QByteArray::number(status) + ' ';
    check(response.startsWith(statusLine), "a response without its status line", response);
    const qsizetype end = response.indexOf("\r\n\r\n");
    check(end > 0, "a response without the end of its head", response);
    const QByteArray head = response.left(end);
    const QByteArray sent = response.mid(end + 4);
    check(headOnly == response.left(end + 4), "the answer to HEAD is not the head", headOnly);
    for (qsizetype i = 0; i < head.size(); ++i) {
        const bool bareCr = head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n');
        const bool bareLf = head[i] == '\n' && (i == 0 || head[i - 1] != '\r');
        check(!bareCr && !bareLf, "a bare CR or LF in a response head", response);
    }
    const QList<QByteArray> lines = head.split('\n');
    const QByteArray reason = lines[0].chopped(1).mid(statusLine.size());
    check(!reason.isEmpty() && isHttpFieldValue(reason), "a status line without its reason", head);
    int contentLengths = 0;
    int contentTypes = 0;
    int connections = 0;
    bool versionNamed = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Every line but the last still ends in the CR of its CRLF.
        const QByteArray line = i + 1 < lines.size() ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        check(colon > 0 && isHttpToken(name) && isHttpFieldValue(value), "a malformed header line",
              line);
        if (name == "content-length") {
            ++contentLengths;
            check(value == QByteArray::number(sent.size()),
                  "a Content-Length other than the body's size", response);
        } else if (name == "content-type") {
            ++contentTypes;
            check(value == contentType.trimmed(), "another Content-Type", response);
        } else if (name == "connection") {
            ++connections;
            check(value == "close", "a connection left open", response);
        } else if (name == "sec-websocket-version") {
            versionNamed = versionNamed || value == "13";
        }
    }
    check(contentLengths == 1 && contentTypes == 1 && connections == 1,
          "Content-Length, Content-Type or Connection not exactly once", response);
    check(status != 426 || versionNamed, "426 without Sec-WebSocket-Version: 13", response);
    check(head.contains(extraHeaders.chopped(extraHeaders.isEmpty() ? 0 : 2)),
          "the extra header lines are not in the head", response);
    check(sent == body || sent == body + '\n', "the body is not the one given", response);
}

// The value of a header is a part of the head, or parts of it joined with ", ".
void checkHeaderValue(const QByteArray& head, const QByteArray& name)
{
    const QByteArray value = headerValue(head, name);
    check(!value.contains('\n'), "a header value with a line end", name + ": " + value);
    for (const QByteArray& part : value.split(',')) {
        check(head.contains(part.trimmed()), "a header value not taken from the head",
              name + ": " + value);
    }
}

// The names of the head's first header line, so that the fuzzer can pick any name.
QByteArray firstHeaderName(const QByteArray& head)
{
    const QByteArray line = head.split('\n').value(1);
    return line.left(line.indexOf(':'));
}

void checkRequestLine(const QByteArray& head, const HandshakeVerdict& verdict)
{
    const QByteArray target = requestTarget(head);
    check(head.contains(target), "a request target not taken from the head", target);
    const PlainRequest request = readRequestLine(head);
    if (request.isHttp) {
        check(!request.method.isEmpty() && head.contains(request.method) &&
                  target.startsWith('/') && request.path == target.split('?').value(0),
              "the request line reader and the request target disagree", head);
    }
    if (verdict.status == 0) {
        check(request.isHttp && request.asksToUpgrade && request.method == "GET",
              "an admitted handshake that the request line reader does not read as one", head);
    }
}

// The allowed origins and TLS decide whether the Origin is admitted, nothing else.
void checkOrigins(const QByteArray& head, const HandshakeVerdict& plain)
{
    const HandshakeVerdict tls = checkHandshake(head, {}, true);
    const HandshakeVerdict everyone = checkHandshake(head, {QStringLiteral("*")}, false);
    const HandshakeVerdict listed =
        checkHandshake(head, {QStringLiteral("https://chat.example")}, true);
    const bool originDecides = plain.status == 0 || plain.status == 403;
    for (const HandshakeVerdict* other : {&tls, &everyone, &listed}) {
        checkVerdict(*other, {400, 403, 426, 431}, "an unknown handshake status", head);
        const bool otherOriginDecides = other->status == 0 || other->status == 403;
        check(originDecides ? otherOriginDecides : other->status == plain.status,
              "allowed origins or TLS changed more than the Origin's admission", head);
    }
    check(everyone.status != 403, "an Origin refused although every origin is allowed", head);
}

// A server listening on every address admits every Host that one listening on a single address
// admits; one listening on a single address admits that address as Host; "*" admits any Host.
void checkHosts(const QByteArray& head)
{
    const QStringList serverNames = {QStringLiteral("Chat.Example")};
    static const HostNames every = hostNamesFor(QHostAddress(QHostAddress::Any), serverNames);
    static const HostNames star =
        hostNamesFor(QHostAddress(QHostAddress::LocalHost), {QStringLiteral("*")});
    static const QList<HostNames> fixed = {
        hostNamesFor(QHostAddress(QHostAddress::LocalHost), serverNames),
        hostNamesFor(QHostAddress(QHostAddress::LocalHostIPv6), serverNames),
        hostNamesFor(QHostAddress(QStringLiteral("10.1.2.3")), serverNames),
        hostNamesFor(QHostAddress(QStringLiteral("2001:db8::7")), serverNames)};
    QList<HostNames> names = fixed;
    const QHostAddress fromInput(QString::fromLatin1(headerValue(head, "x-listen")));
    if (!fromInput.isNull()) {
        names.append(hostNamesFor(fromInput, serverNames));
    }
    const HandshakeVerdict everyVerdict = checkHost(head, every);
    checkVerdict(everyVerdict, {400, 403}, "an unknown Host status", head);
    if (everyVerdict.status != 0) {
        checkResponse(everyVerdict.status, everyVerdict.reason, "text/plain; charset=utf-8",
                      QByteArray());
    }
    for (const HostNames& one : names) {
        const HandshakeVerdict verdict = checkHost(head, one);
        checkVerdict(verdict, {400, 403}, "an unknown Host status", head);
        check(verdict.status != 0 || everyVerdict.status == 0,
              "a Host admitted on one address but not on every address",
              one.names.join(QLatin1Char(' ')).toLatin1() + " for " + head);
    }
    check(checkHost(head, star).status == 0,
          "a Host refused by a server that answers to every name", head);
    if (!fromInput.isNull() && fromInput.scopeId().isEmpty()) {
        const QByteArray text = fromInput.toString().toLatin1();
        const QByteArray host =
            fromInput.protocol() == QAbstractSocket::IPv6Protocol ? '[' + text + ']' : text;
        const QByteArray own = "GET / HTTP/1.1\r\nHost: " + host + ":8765\r\n\r\n";
        check(checkHost(own, hostNamesFor(fromInput, {})).status == 0,
              "a server refused its own listening address as Host", own);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray head =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const HandshakeVerdict verdict = checkHandshake(head, {}, false);
    checkVerdict(verdict, {400, 403, 426, 431}, "an unknown handshake status", head);
    checkOrigins(head, verdict);
    checkRequestLine(head, verdict);
    for (const char* name : {"host", "upgrade", "origin", "sec-websocket-key"}) {
        checkHeaderValue(head, name);
    }
    checkHeaderValue(head, firstHeaderName(head));
    checkHosts(head);
    if (verdict.status != 0) {
        checkResponse(verdict.status, verdict.reason, "text/plain; charset=utf-8", QByteArray());
    }
    // A refusal of the application's with the input as its body and its header lines, and a
    // content type from its Accept header when that is a field value.
    const QByteArray accept = headerValue(head, "accept");
    const QByteArray contentType =
        !accept.isEmpty() && isHttpFieldValue(accept) ? accept : QByteArray("text/plain");
    checkResponse(200 + static_cast<int>(size % 400), head, contentType, extraHeadersFrom(head));
    return 0;
}
