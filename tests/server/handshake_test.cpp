// The host's check of handshake requests: what is refused, with which HTTP status, and which
// browser origins are admitted.
#include "http_p.h"

#include <gtest/gtest.h>

#include <QString>

namespace {

using namespace KemWebSocket;

// A handshake request to 127.0.0.1:8765 with \a lines replacing or adding headers; a line of
// the form "Name:" alone removes that header.
QByteArray request(const QByteArray& requestLine, const QList<QByteArray>& lines = {})
{
    // Five header lines by default. Rows that test the limit on header lines subtract this 5, so a
    // header added or removed here shifts their totals.
    QList<QByteArray> headers = {
        "Host: 127.0.0.1:8765", "Upgrade: websocket", "Connection: Upgrade",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"};
    // Lines are applied in order, so of two with the same name only the later survives. Repeated
    // headers have to be built with withLines() instead.
    for (const QByteArray& line : lines) {
        // The name is kept with its colon and compared in lower case, so "UPGRADE: WebSocket"
        // replaces "Upgrade: websocket". A line must contain a colon: without one the name is
        // empty, each header starts with it, and all of them would be removed.
        const QByteArray name = line.left(line.indexOf(':') + 1).toLower();
        headers.removeIf([&](const QByteArray& h) { return h.toLower().startsWith(name); });
        // "Host:" is no longer than its own name, so it only removes; "Host: a" is longer and is
        // appended, which moves that header to the end of the list.
        if (line.size() > name.size()) {
            headers.append(line);
        }
    }
    return requestLine + "\r\n" + headers.join("\r\n") + "\r\n\r\n";
}

// A well-formed handshake request with \a extra header lines added as they are.
QByteArray withLines(const QList<QByteArray>& extra)
{
    QByteArray head = request("GET /chat HTTP/1.1");
    // Takes off the CRLF of the blank line that ends the head, so that the extra lines still fall
    // among the headers. The return puts it back.
    head.chop(2);
    // Nothing is replaced or checked here, which is what lets a row repeat a header or send a
    // malformed line.
    for (const QByteArray& line : extra) {
        head += line + "\r\n";
    }
    return head + "\r\n";
}

// Status 0 stands for an accepted request. Accepted rows sit beside refused ones to pin the limits
// from both sides: keys of 15 and 17 bytes fail while 16 pass, and 96 extra lines plus the 5
// defaults make 101 and get 431, while 95 plus 5 make 100 and pass.
TEST(Handshake, RefusesWhatIsNoWebSocketHandshake)
{
    const QByteArray get = "GET /chat HTTP/1.1";
    const struct
    {
        const char* name;
        // The complete request head as bytes. The row with a NUL gives its length, 6, explicitly,
        // because a plain literal would end at the NUL.
        QByteArray head;
        int status;
    } cases[] = {
        {"a well-formed handshake", request(get), 0},
        {"header names and tokens in any case",
         request(get, {"UPGRADE: WebSocket", "connection: keep-alive, Upgrade"}), 0},
        {"another method", request("POST /chat HTTP/1.1"), 400},
        {"HTTP/1.0", request("GET /chat HTTP/1.0"), 400},
        {"a request line with extra words", request("GET /chat HTTP/1.1 x"), 400},
        {"a plain request without Upgrade", request(get, {"Upgrade:", "Connection: close"}), 400},
        {"Upgrade to another protocol", request(get, {"Upgrade: h2c"}), 400},
        {"no Host", request(get, {"Host:"}), 400},
        {"no key", request(get, {"Sec-WebSocket-Key:"}), 400},
        {"a key of 15 bytes", request(get, {"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA"}), 400},
        {"a key of 17 bytes", request(get, {"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA="}), 400},
        {"another key of 16 bytes", request(get, {"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA=="}),
         0},
        {"no version", request(get, {"Sec-WebSocket-Version:"}), 400},
        {"another version", request(get, {"Sec-WebSocket-Version: 8"}), 426},
        {"not HTTP at all", QByteArray("\x16\x03\x01\x02\x00\r\n\r\n"), 400},
        {"two keys", withLines({"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA=="}), 400},
        {"two Host headers", withLines({"Host: evil.example"}), 400},
        {"a folded header",
         request(get).replace("\r\nUpgrade: websocket", "\r\nUpgrade:\r\n websocket"), 400},
        {"lines ending in a bare LF", request(get).replace("\r\n", "\n"), 400},
        {"one line ending in a bare LF",
         request(get).replace("Upgrade: websocket\r\n", "Upgrade: websocket\n"), 400},
        {"a header line without a colon", withLines({"junk"}), 400},
        {"an absolute target", request("GET ws://127.0.0.1:8765/chat HTTP/1.1"), 400},
        {"an asterisk target", request("GET * HTTP/1.1"), 400},
        {"a bare CR inside a line", withLines({"X-A: a\rX-B: b"}), 400},
        {"a header name with a space", withLines({"X Y: z"}), 400},
        {"a header name with a NUL", withLines({QByteArray("X\0Y: z", 6)}), 400},
        {"two versions", withLines({"Sec-WebSocket-Version: 13"}), 400},
        {"two origins", withLines({"Origin: http://127.0.0.1:8765", "Origin: http://evil.example"}),
         400},
        {"whitespace before a colon", withLines({"X-Spaced : 1"}), 400},
        {"a header line of 8 KiB", withLines({"X-Long: " + QByteArray(8192, 'a')}), 431},
        {"101 header lines", withLines(QList<QByteArray>(101 - 5, "X-Many: 1")), 431},
        {"100 header lines", withLines(QList<QByteArray>(100 - 5, "X-Many: 1")), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty list leaves the same-host origin rule in force, and false means the request
        // did not come over TLS. Rows without an Origin header are not affected by either.
        const HandshakeVerdict verdict = checkHandshake(c.head, {}, false);
        EXPECT_EQ(verdict.status, c.status);
        // A reason must be present exactly when the request is refused.
        EXPECT_EQ(verdict.reason.isEmpty(), c.status == 0);
    }
}

// With an empty list an origin must match the Host header in host and port; the scheme itself is
// not compared, so HTTPS with port 8765 passes. A non-empty list replaces that rule rather than
// adding to it: the same host is refused once a list is given.
TEST(Handshake, AdmitsOnlyTheOriginsAllowed)
{
    const QByteArray get = "GET / HTTP/1.1";
    const QStringList sameHost;
    const QStringList listed = {QStringLiteral("https://app.example"),
                                QStringLiteral("http://localhost:3000")};
    const QStringList everyone = {QStringLiteral("*")};
    const struct
    {
        const char* name;
        // Null means that no Origin header is sent at all, which differs from the text "null" that
        // a row sends as a real origin.
        QByteArray origin;
        QStringList allowed;
        int status;
    } cases[] = {
        {"no Origin: not a browser page", QByteArray(), sameHost, 0},
        {"a page of the same host and port", "http://127.0.0.1:8765", sameHost, 0},
        {"the same host in another case, https", "HTTPS://127.0.0.1:8765", sameHost, 0},
        {"the same host on the scheme's default port", "http://127.0.0.1", sameHost, 403},
        {"another port", "http://127.0.0.1:8080", sameHost, 403},
        {"another host", "http://evil.example:8765", sameHost, 403},
        {"the opaque origin null", "null", sameHost, 403},
        {"garbage", "::::", sameHost, 403},
        {"a listed origin", "https://app.example", listed, 0},
        {"a listed origin in another case", "http://LOCALHOST:3000", listed, 0},
        {"the same host when a list is given", "http://127.0.0.1:8765", listed, 403},
        {"a listed host on another port", "https://app.example:444", listed, 403},
        {"anything with *", "http://evil.example", everyone, 0},
        {"null with *", "null", everyone, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<QByteArray> lines =
            c.origin.isNull() ? QList<QByteArray>{} : QList<QByteArray>{"Origin: " + c.origin};
        EXPECT_EQ(checkHandshake(request(get, lines), c.allowed, false).status, c.status);
    }
    // Behind TLS, a Host without a port means 443.
    EXPECT_EQ(
        checkHandshake(request(get, {"Host: app.example", "Origin: https://app.example"}), {}, true)
            .status,
        0);
}

// The accepted Host values follow from the address listened on and the names given. Loopback also
// answers to localhost and [::1], a LAN address only to itself here, and listening on every
// address admits any IP literal but still no unknown name.
TEST(Handshake, AdmitsOnlyTheHostsTheServerAnswersTo)
{
    const HostNames loopback = hostNamesFor(QHostAddress(QHostAddress::LocalHost), {});
    // Given in mixed case and requested in lower case, so the comparison must ignore case. It must
    // also cover the whole name: "chat.example.evil" starts with the given name and is still
    // refused.
    const HostNames named =
        hostNamesFor(QHostAddress(QHostAddress::LocalHost), {QStringLiteral("Chat.Example")});
    const HostNames everyAddress = hostNamesFor(QHostAddress(QHostAddress::Any), {});
    const HostNames lan = hostNamesFor(QHostAddress(QStringLiteral("10.1.2.3")), {});
    const HostNames anyHost =
        hostNamesFor(QHostAddress(QHostAddress::LocalHost), {QStringLiteral("*")});
    const struct
    {
        const char* name;
        QByteArray host;
        // A reference, so the sets above must be declared before the table and outlive it.
        const HostNames& names;
        int status;
    } cases[] = {
        {"its loopback address with a port", "127.0.0.1:8765", loopback, 0},
        {"localhost on loopback", "LOCALHOST:8765", loopback, 0},
        {"IPv6 loopback on loopback", "[::1]:8765", loopback, 0},
        {"a name pointed at it by another site (DNS rebinding)", "evil.example:8765", loopback,
         403},
        {"a name given, in another case", "chat.example", named, 0},
        {"another name beside the one given", "chat.example.evil", named, 403},
        {"any IP address when listening on every address", "192.0.2.7:8765", everyAddress, 0},
        {"a name when listening on every address", "evil.example", everyAddress, 403},
        {"its own LAN address", "10.1.2.3:80", lan, 0},
        {"localhost on a LAN address", "localhost", lan, 403},
        {"anything with *", "evil.example", anyHost, 0},
        {"a Host that is no host", "a b", loopback, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // checkHost() reads the Host header out of a whole request head. A value that cannot be a
        // host gets 400, a proper one that is not served gets 403.
        EXPECT_EQ(checkHost(request("GET / HTTP/1.1", {"Host: " + c.host}), c.names).status,
                  c.status);
    }
}

TEST(Handshake, ErrorResponsesAreCompleteAndClose)
{
    const QByteArray response = httpResponse(426, "Only WebSocket version 13 is served");
    EXPECT_TRUE(response.startsWith("HTTP/1.1 426 Upgrade Required\r\n"));
    // A client refused for its version learns from this header which one to use.
    EXPECT_TRUE(response.contains("\r\nSec-WebSocket-Version: 13\r\n"));
    EXPECT_TRUE(response.contains("\r\nConnection: close\r\n"));
    // The 4 skips the CRLF CRLF that ends the head, leaving the offset of the first body byte.
    const qsizetype bodyStart = response.indexOf("\r\n\r\n") + 4;
    // The declared length must equal the bytes that really follow the head, or a client would wait
    // for more or cut the body short.
    EXPECT_TRUE(response.contains(
        "Content-Length: " + QByteArray::number(response.size() - bodyStart) + "\r\n"));
    // The phrase in the status line comes from the status code, not from the text passed in.
    EXPECT_TRUE(httpResponse(403, "Origin not allowed").startsWith("HTTP/1.1 403 Forbidden\r\n"));
}

} // namespace
