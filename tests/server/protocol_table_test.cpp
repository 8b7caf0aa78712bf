// The WebSocket protocol as RFC 6455 has it, one row per case, against a real server over raw
// TCP: opening handshakes that must be accepted or refused, frames after a good handshake and
// what the server must answer to each, and the closing of the TCP connection behind the close
// frame; and permessage-deflate as RFC 7692 has it, the client's side done here with zlib.
#include "../support/client_deflate.h"
#include "../support/server_fixture.h"

#include <KemWebSocketServer/server.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtEndian>

#include <sys/socket.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace KemWebSocket;
using KemWebSocketTest::closeCode;
using KemWebSocketTest::RawClient;
using KemWebSocketTest::runUntil;

// The server's message limit in every row: large enough for a frame with a 64-bit length.
constexpr qint64 maxMessageBytes = 100000;
// How long a row waits for an answer the server must send.
constexpr int answerTimeoutMs = 3000;
// How long the client waits, after the server's close frame, for the server to close TCP before
// it answers the close itself; answering at once would race a server that closes right behind
// its close frame, whose kernel then resets the connection on the late answer.
constexpr int answerAfterMs = 250;
// How long the server may take to close TCP once the closing handshake is complete, and once
// its close frame has gone unanswered.
constexpr int closeAnsweredMs = 1000;
constexpr int closeUnansweredMs = 3000;

enum Opcode : int
{
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// The first byte's flags and the mask bit of a client frame.
enum FrameBits : int
{
    Fin = 0x80,
    Rsv1 = 0x40,
    Rsv2 = 0x20,
    Rsv3 = 0x10,
    Masked = 0x100,
};
constexpr int finalFrame = Fin | Masked;
constexpr int firstFragment = Masked; // and every fragment before the last

// A client frame header declaring \a length, with the masking key when \a bits has Masked.
QByteArray header(int opcode, int bits, quint64 length)
{
    QByteArray bytes;
    bytes.append(char((bits & (Fin | Rsv1 | Rsv2 | Rsv3)) | opcode));
    const char maskBit = (bits & Masked) ? char(0x80) : char(0);
    uchar extended[8];
    if (length < 126) {
        bytes.append(char(maskBit | char(length)));
    } else if (length <= 0xffff) {
        bytes.append(char(maskBit | 126));
        qToBigEndian(quint16(length), extended);
        bytes.append(reinterpret_cast<const char*>(extended), 2);
    } else {
        bytes.append(char(maskBit | 127));
        qToBigEndian(length, extended);
        bytes.append(reinterpret_cast<const char*>(extended), 8);
    }
    return bytes;
}

const char maskingKey[4] = {0x37, char(0xfa), 0x21, 0x3d};

// One client frame of \a opcode carrying \a payload.
QByteArray frame(int opcode, const QByteArray& payload, int bits = finalFrame)
{
    QByteArray bytes = header(opcode, bits, quint64(payload.size()));
    if (!(bits & Masked)) {
        return bytes + payload;
    }
    bytes.append(maskingKey, 4);
    for (qsizetype i = 0; i < payload.size(); ++i) {
        bytes.append(char(payload[i] ^ maskingKey[i % 4]));
    }
    return bytes;
}

// The payload of a close frame with \a code and \a reason.
QByteArray closePayload(int code, const QByteArray& reason = {})
{
    uchar bytes[2];
    qToBigEndian(quint16(code), bytes);
    return QByteArray(reinterpret_cast<const char*>(bytes), 2) + reason;
}

// What the test's message kind serves: "echo" answers with its data. \a text is the UTF-8 of
// a JSON string's content, without quotes or backslashes.
QByteArray echo(const QByteArray& text)
{
    return R"({"type":"echo","uuid":"u","data":")" + text + R"("})";
}

MessageRegistry echoKind()
{
    MessageRegistry kinds;
    kinds.add(QStringLiteral("echo"), 1, nullptr,
              [](Connection&, const QJsonValue& data) { return Answer(data); });
    return kinds;
}

// \a message cut into fragments at \a cuts (offsets, ascending), a text frame and continuations.
QByteArray fragmented(const QByteArray& message, const std::vector<qsizetype>& cuts)
{
    QByteArray frames;
    qsizetype start = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const qsizetype end = i < cuts.size() ? cuts[i] : message.size();
        frames += frame(i == 0 ? Text : Continuation, message.mid(start, end - start),
                        i == cuts.size() ? finalFrame : firstFragment);
        start = end;
    }
    return frames;
}

// \a message in fragments of about \a size bytes, each cut moved back to the start of its code
// point, so that every fragment holds whole characters.
QByteArray inFragmentsOf(const QByteArray& message, qsizetype size)
{
    std::vector<qsizetype> cuts;
    for (qsizetype at = size; at < message.size(); at += size) {
        qsizetype cut = at;
        while ((uchar(message[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        cuts.push_back(cut);
    }
    return fragmented(message, cuts);
}

// permessage-deflate on the client's side: raw deflate ended with a sync flush whose 00 00 ff ff
// the frame leaves out, with the context kept from one message to the next unless \a fresh.
class ClientDeflate
{
public:
    explicit ClientDeflate(bool fresh)
        : m_fresh(fresh)
    {
        deflateInit2(&m_deflate, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        inflateInit2(&m_inflate, -15);
    }
    ~ClientDeflate()
    {
        deflateEnd(&m_deflate);
        inflateEnd(&m_inflate);
    }
    ClientDeflate(const ClientDeflate&) = delete;
    ClientDeflate& operator=(const ClientDeflate&) = delete;

    QByteArray compress(const QByteArray& text)
    {
        QByteArray out = KemWebSocketTest::deflatedPayload(m_deflate, text);
        if (m_fresh) {
            deflateReset(&m_deflate);
        }
        return out;
    }
    // What a compressed server message inflates to; the server's context is kept unless it
    // agreed to keep none.
    QByteArray inflateServer(const QByteArray& payload, bool serverKeepsNoContext)
    {
        int status = Z_OK;
        QByteArray out = KemWebSocketTest::inflatedPayload(m_inflate, payload, &status);
        if (status != Z_OK && status != Z_BUF_ERROR) {
            return "(not deflate data)";
        }
        if (serverKeepsNoContext) {
            inflateReset(&m_inflate);
        }
        return out;
    }

private:
    const bool m_fresh;
    z_stream m_deflate{};
    z_stream m_inflate{};
};

// A fresh 16-byte nonce in base64 for every run, so that no answer can be right by chance.
const QByteArray& nonce()
{
    static const QByteArray key = [] {
        QByteArray bytes(16, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 4);
        return bytes.toBase64();
    }();
    return key;
}

// A handshake request: its request line and header lines, in order; every line ends in CRLF.
struct Request
{
    QByteArray requestLine = "GET / HTTP/1.1";
    std::vector<std::pair<QByteArray, QByteArray>> headers = {
        {"Host", "127.0.0.1"},          {"Upgrade", "websocket"},        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Key", nonce()}, {"Sec-WebSocket-Version", "13"},
    };

    Request& line(const QByteArray& requestLineText)
    {
        requestLine = requestLineText;
        return *this;
    }
    // Replaces the value of \a name, or adds it.
    Request& set(const QByteArray& name, const QByteArray& value)
    {
        for (auto& header : headers) {
            if (header.first == name) {
                header.second = value;
                return *this;
            }
        }
        return add(name, value);
    }
    Request& add(const QByteArray& name, const QByteArray& value)
    {
        headers.emplace_back(name, value);
        return *this;
    }
    Request& remove(const QByteArray& name)
    {
        for (auto it = headers.begin(); it != headers.end(); ++it) {
            if (it->first == name) {
                headers.erase(it);
                break;
            }
        }
        return *this;
    }
    QByteArray bytes() const
    {
        QByteArray head = requestLine + "\r\n";
        for (const auto& header : headers) {
            head += header.first + ": " + header.second + "\r\n";
        }
        return head + "\r\n";
    }
};

// One frame the server must send, in its turn.
struct Expected
{
    enum Kind
    {
        Reply,       // the echo of the text in payload
        PongOf,      // a pong carrying payload
        CloseWith,   // a close frame carrying code, the server's own verdict
        CloseAnswer, // the answer to the client's close: no code, 1000, or the code sent (code)
    };
    Kind kind;
    QByteArray payload;
    int code = -1;
    int compressed = -1; // a reply: 1 compressed, 0 plain, -1 either
};

Expected reply(const QByteArray& text)
{
    return {Expected::Reply, text};
}
Expected compressedReply(const QByteArray& text)
{
    return {Expected::Reply, text, -1, 1};
}
Expected plainReply(const QByteArray& text)
{
    return {Expected::Reply, text, -1, 0};
}
Expected pongOf(const QByteArray& payload)
{
    return {Expected::PongOf, payload};
}
Expected closedWith(int code)
{
    return {Expected::CloseWith, {}, code};
}
Expected closeAnswered(int codeSent = -1)
{
    return {Expected::CloseAnswer, {}, codeSent};
}

// One row: the request (a good handshake unless set), the HTTP status it must get, the frames
// sent behind it and the frames the server must answer with; after a close the server must
// close TCP. Rows are built with the functions below.
struct ProtocolCase
{
    std::string name; // a sentence
    QByteArray request;
    int status = 101;
    QByteArray frames;
    bool framesWithHandshake = false; // in the same write as the request
    std::vector<Expected> expected;
    // The client sends its close back, as clients do, unless the server closed TCP first.
    bool answerServersClose = true;
    // permessage-deflate: the server's option, and the Sec-WebSocket-Extensions it must answer
    // with (null: none).
    enum class Deflate
    {
        Off,
        Shared,
        PerConnection,
    };
    Deflate deflate = Deflate::Off;
    QByteArray extensions;

    ProtocolCase& sentWithTheHandshake()
    {
        framesWithHandshake = true;
        return *this;
    }
    ProtocolCase& closeLeftUnanswered()
    {
        answerServersClose = false;
        return *this;
    }
};

void PrintTo(const ProtocolCase& row, std::ostream* out)
{
    *out << row.name;
}

ProtocolCase handshakeCase(std::string name, const Request& request, int status)
{
    ProtocolCase row;
    row.name = std::move(name);
    row.request = request.bytes();
    row.status = status;
    if (status == 101) {
        row.frames = frame(Text, echo("hello"));
        row.expected = {reply("hello")};
    }
    return row;
}

ProtocolCase frameCase(std::string name, const QByteArray& frames, std::vector<Expected> expected)
{
    ProtocolCase row;
    row.name = std::move(name);
    row.frames = frames;
    row.expected = std::move(expected);
    return row;
}

std::vector<ProtocolCase> handshakeCases()
{
    std::vector<ProtocolCase> rows = {
        handshakeCase("A good handshake is accepted", Request(), 101),
        handshakeCase("Header names and tokens in another case are accepted",
                      Request()
                          .remove("Upgrade")
                          .add("UPGRADE", "WebSocket")
                          .set("Connection", "keep-alive, Upgrade"),
                      101),
        handshakeCase("A handshake without Upgrade is refused with 400",
                      Request().remove("Upgrade"), 400),
        handshakeCase("A handshake with Upgrade h2c is refused with 400",
                      Request().set("Upgrade", "h2c"), 400),
        handshakeCase("A handshake without Connection Upgrade is refused with 400",
                      Request().set("Connection", "keep-alive"), 400),
        handshakeCase("A handshake without Host is refused with 400", Request().remove("Host"),
                      400),
        handshakeCase("A handshake without a key is refused with 400",
                      Request().remove("Sec-WebSocket-Key"), 400),
        handshakeCase("A handshake with two keys is refused with 400",
                      Request().add("Sec-WebSocket-Key", QByteArray(16, 'k').toBase64()), 400),
        handshakeCase("A key of 15 bytes is refused with 400",
                      Request().set("Sec-WebSocket-Key", QByteArray(15, 'k').toBase64()), 400),
        handshakeCase("A key of 17 bytes is refused with 400",
                      Request().set("Sec-WebSocket-Key", QByteArray(17, 'k').toBase64()), 400),
        handshakeCase("A key that is not base64 is refused with 400",
                      Request().set("Sec-WebSocket-Key", "not base64 at all, is it?"), 400),
        // 16 bytes to a decoder that skips what is not in the alphabet, so a lenient check
        // would take it.
        handshakeCase("A key with a character outside base64 is refused with 400",
                      Request().set("Sec-WebSocket-Key", nonce().left(10) + '*' + nonce().mid(10)),
                      400),
        handshakeCase("A handshake without a version is refused with 400",
                      Request().remove("Sec-WebSocket-Version"), 400),
        handshakeCase("Version 12 is refused with 426 naming version 13",
                      Request().set("Sec-WebSocket-Version", "12"), 426),
        handshakeCase("A POST is refused with 400", Request().line("POST / HTTP/1.1"), 400),
        handshakeCase("HTTP 1.0 is refused with 400", Request().line("GET / HTTP/1.0"), 400),
        handshakeCase("A folded header line is refused with 400",
                      Request().set("Connection", "keep-alive,\r\n Upgrade"), 400),
        // Neither refused nor unfolded, the request would read as one without Upgrade.
        handshakeCase("A folded Upgrade header line is refused with 400",
                      Request().set("Upgrade", "\r\n websocket"), 400),
    };
    ProtocolCase lfOnly =
        handshakeCase("Lines ending in a bare LF are answered with 400", Request(), 400);
    lfOnly.request.replace("\r\n", "\n");
    rows.push_back(lfOnly);
    return rows;
}

// A permessage-deflate row: \a offer in the request, the server compressing as \a deflate says,
// \a answer the Sec-WebSocket-Extensions it must give (null: none), and what \a frames makes
// of the client's messages must get \a expected.
ProtocolCase deflateCase(std::string name, ProtocolCase::Deflate deflate, const QByteArray& offer,
                         const QByteArray& answer, const QByteArray& frames,
                         std::vector<Expected> expected)
{
    ProtocolCase row = frameCase(std::move(name), frames, std::move(expected));
    row.deflate = deflate;
    row.request = Request().add("Sec-WebSocket-Extensions", offer).bytes();
    row.extensions = answer;
    return row;
}

std::vector<ProtocolCase> deflateCases()
{
    using Deflate = ProtocolCase::Deflate;
    const QByteArray offer = "permessage-deflate; client_max_window_bits";
    const QByteArray shared =
        "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
    const QByteArray longText = QByteArray("compress me ").repeated(30);
    ClientDeflate fresh(true);
    const QByteArray longDeflated = fresh.compress(echo(longText));
    ClientDeflate kept(false);
    const QByteArray keptFirst = kept.compress(echo(longText));
    const QByteArray keptSecond = kept.compress(echo(longText));
    const QByteArray bomb = fresh.compress(echo(QByteArray(maxMessageBytes, 'a')));
    const int compressedText = finalFrame | Rsv1;
    return {
        deflateCase("An offer is declined by a server that does not compress", Deflate::Off, offer,
                    {}, frame(Text, echo("hello")), {reply("hello")}),
        deflateCase("Without the extension a compressed text is closed with 1002", Deflate::Off,
                    offer, {}, frame(Text, longDeflated, compressedText), {closedWith(1002)}),
        deflateCase("An offer is taken and long replies go compressed, short ones plain",
                    Deflate::Shared, offer, shared,
                    frame(Text, longDeflated, compressedText) + frame(Text, echo("short")) +
                        frame(Text, echo(longText)),
                    {compressedReply(longText), plainReply("short"), compressedReply(longText)}),
        deflateCase("A context per connection is kept on both sides", Deflate::PerConnection, offer,
                    "permessage-deflate",
                    frame(Text, keptFirst, compressedText) +
                        frame(Text, keptSecond, compressedText),
                    {compressedReply(longText), compressedReply(longText)}),
        deflateCase("An offer with an unknown parameter is declined", Deflate::Shared,
                    "permessage-deflate; mystery", {}, frame(Text, longDeflated, compressedText),
                    {closedWith(1002)}),
        deflateCase("The first offer the server can take is taken", Deflate::PerConnection,
                    "permessage-deflate; server_max_window_bits=8, permessage-deflate; "
                    "server_max_window_bits=10",
                    "permessage-deflate; server_max_window_bits=10",
                    frame(Text, longDeflated, compressedText), {compressedReply(longText)}),
        deflateCase("A compressed text in fragments with a ping between is served", Deflate::Shared,
                    offer, shared,
                    frame(Text, longDeflated.left(5), firstFragment | Rsv1) + frame(Ping, "p") +
                        frame(Continuation, longDeflated.mid(5)),
                    {pongOf("p"), compressedReply(longText)}),
        deflateCase("RSV1 on a continuation is closed with 1002", Deflate::Shared, offer, shared,
                    frame(Text, longDeflated.left(5), firstFragment | Rsv1) +
                        frame(Continuation, longDeflated.mid(5), compressedText),
                    {closedWith(1002)}),
        deflateCase("A compressed ping is closed with 1002", Deflate::Shared, offer, shared,
                    frame(Ping, "p", finalFrame | Rsv1), {closedWith(1002)}),
        deflateCase("A message inflating past the limit is closed with 1009", Deflate::Shared,
                    offer, shared, frame(Text, bomb, compressedText), {closedWith(1009)}),
        deflateCase("Compressed bytes that are not deflate are closed with 1007", Deflate::Shared,
                    offer, shared, frame(Text, QByteArray("\xff\xff\xff\xff", 4), compressedText),
                    {closedWith(1007)}),
        deflateCase("A compressed text that is not UTF-8 is closed with 1007", Deflate::Shared,
                    offer, shared, frame(Text, fresh.compress("\xff\xfe"), compressedText),
                    {closedWith(1007)}),
    };
}

std::vector<ProtocolCase> frameCases()
{
    const QByteArray hello = echo("hello");
    const QByteArray helloHead = hello.left(10);
    const QByteArray helloTail = hello.mid(10);
    std::vector<ProtocolCase> rows = {
        frameCase("A masked text is served", frame(Text, hello), {reply("hello")}),
        frameCase("A text in three fragments is served whole", fragmented(hello, {5, 20}),
                  {reply("hello")}),
        frameCase("A text with empty fragments around it is served whole",
                  frame(Text, {}, firstFragment) + frame(Continuation, hello, firstFragment) +
                      frame(Continuation, {}),
                  {reply("hello")}),
        frameCase("A text sent with the handshake is served", frame(Text, hello), {reply("hello")})
            .sentWithTheHandshake(),
        frameCase("A text with a 64-bit length is served",
                  frame(Text, echo(QByteArray(70000, 'x'))), {reply(QByteArray(70000, 'x'))}),

        frameCase("An unmasked text is closed with 1002", frame(Text, hello, Fin),
                  {closedWith(1002)}),
        frameCase("An unmasked ping is closed with 1002", frame(Ping, "p", Fin),
                  {closedWith(1002)}),
        frameCase("An unmasked continuation is closed with 1002",
                  frame(Text, helloHead, firstFragment) + frame(Continuation, helloTail, Fin),
                  {closedWith(1002)}),
        frameCase("An unmasked close is closed with 1002", frame(Close, closePayload(1000), Fin),
                  {closedWith(1002)}),
        frameCase("An unmasked text sent with the handshake is closed with 1002",
                  frame(Text, hello, Fin), {closedWith(1002)})
            .sentWithTheHandshake(),

        frameCase("A text with RSV1 set is closed with 1002", frame(Text, hello, finalFrame | Rsv1),
                  {closedWith(1002)}),
        frameCase("A text with RSV2 set is closed with 1002", frame(Text, hello, finalFrame | Rsv2),
                  {closedWith(1002)}),
        frameCase("A text with RSV3 set is closed with 1002", frame(Text, hello, finalFrame | Rsv3),
                  {closedWith(1002)}),

        frameCase("A fragmented ping is closed with 1002",
                  frame(Ping, "a", firstFragment) + frame(Continuation, "b"), {closedWith(1002)}),
        frameCase("A fragmented close is closed with 1002",
                  frame(Close, closePayload(1000), firstFragment), {closedWith(1002)}),
        frameCase("A ping of 126 bytes is closed with 1002", frame(Ping, QByteArray(126, 'p')),
                  {closedWith(1002)}),
        frameCase("A close of 126 bytes is closed with 1002",
                  frame(Close, closePayload(1000, QByteArray(124, 'r'))), {closedWith(1002)}),
        frameCase("A continuation with no message started is closed with 1002",
                  frame(Continuation, hello), {closedWith(1002)}),
        frameCase("A new text while a message is unfinished is closed with 1002",
                  frame(Text, helloHead, firstFragment) + frame(Text, hello), {closedWith(1002)}),
        frameCase("A 64-bit length with its most significant bit set is closed with 1002",
                  header(Text, finalFrame, (quint64{1} << 63) | 5) + QByteArray(maskingKey, 4) +
                      "hello",
                  {closedWith(1002)}),

        frameCase("A ping between two fragments is answered and the message served whole",
                  frame(Text, helloHead, firstFragment) + frame(Ping, "between") +
                      frame(Continuation, helloTail),
                  {pongOf("between"), reply("hello")}),
        frameCase("The payload of a ping comes back in its pong", frame(Ping, "payload 123"),
                  {pongOf("payload 123")}),
        frameCase("An empty ping gets an empty pong", frame(Ping, {}), {pongOf({})}),
        frameCase("A ping of 125 bytes gets them all back", frame(Ping, QByteArray(125, 'p')),
                  {pongOf(QByteArray(125, 'p'))}),
        frameCase("An unsolicited pong is ignored", frame(Pong, "unasked") + frame(Text, hello),
                  {reply("hello")}),

        frameCase("A binary message is closed with 1003", frame(Binary, "\x01\x02"),
                  {closedWith(1003)}),
        frameCase("A fragmented binary message is closed with 1003",
                  frame(Binary, "\x01", firstFragment) + frame(Continuation, "\x02"),
                  {closedWith(1003)}),
    };

    for (const int opcode : {0x3, 0x4, 0x5, 0x6, 0x7, 0xB, 0xC, 0xD, 0xE, 0xF}) {
        rows.push_back(frameCase("Reserved opcode 0x" +
                                     QByteArray::number(opcode, 16).toUpper().toStdString() +
                                     " is closed with 1002",
                                 frame(opcode, "x"), {closedWith(1002)}));
    }

    // A valid text cut inside each multi-byte code point, at every byte.
    const std::pair<const char*, QByteArray> codePoints[] = {
        {"2-byte", "\xC3\xA9"},         // é
        {"3-byte", "\xE2\x82\xAC"},     // €
        {"4-byte", "\xF0\x9F\x98\x80"}, // 😀
    };
    for (const auto& [size, codePoint] : codePoints) {
        const QByteArray text = "a" + codePoint + "b";
        const QByteArray message = echo(text);
        const qsizetype start = message.indexOf(codePoint);
        for (qsizetype at = 1; at < codePoint.size(); ++at) {
            rows.push_back(frameCase(std::string("A text cut after byte ") + std::to_string(at) +
                                         " of a " + size + " code point is served whole",
                                     fragmented(message, {start + at}), {reply(text)}));
        }
    }
    const QByteArray mixed = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    std::vector<qsizetype> everyByte;
    for (qsizetype at = 1; at < echo(mixed).size(); ++at) {
        everyByte.push_back(at);
    }
    rows.push_back(frameCase("A text in fragments of one byte each is served whole",
                             fragmented(echo(mixed), everyByte), {reply(mixed)}));

    const std::pair<const char*, QByteArray> invalidTexts[] = {
        {"a byte 0xFF", "\xFF"},
        {"an overlong encoding", "\xC0\xAF"},
        {"a UTF-16 surrogate", "\xED\xA0\x80"},
        {"a code point beyond U+10FFFF", "\xF4\x90\x80\x80"},
        {"a lone continuation byte", "\x80"},
    };
    for (const auto& [what, bytes] : invalidTexts) {
        rows.push_back(frameCase(std::string("A text with ") + what + " is closed with 1007",
                                 frame(Text, echo("a" + bytes + "b")), {closedWith(1007)}));
    }
    // The start of an echo message, up to the first character of its data.
    const QByteArray opening = R"({"type":"echo","uuid":"u","data":"a)";
    rows.push_back(frameCase("A text ending inside a code point is closed with 1007",
                             frame(Text, opening + "\xE2\x82"), {closedWith(1007)}));
    rows.push_back(
        frameCase("A message ending inside a code point is closed with 1007",
                  frame(Text, opening, firstFragment) + frame(Continuation, "\xF0\x9F\x98"),
                  {closedWith(1007)}));
    // The final fragment is never sent: the server must not wait for it.
    rows.push_back(frameCase("Invalid UTF-8 in a first fragment is closed with 1007 at once",
                             frame(Text, opening + "\xFF", firstFragment), {closedWith(1007)}));
    rows.push_back(frameCase("Invalid UTF-8 in a middle fragment is closed with 1007 at once",
                             frame(Text, opening, firstFragment) +
                                 frame(Continuation, "b\xC0\xAF", firstFragment),
                             {closedWith(1007)}));

    for (const int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 4999}) {
        rows.push_back(frameCase("A close with code " + std::to_string(code) + " is answered",
                                 frame(Close, closePayload(code, "bye")), {closeAnswered(code)}));
    }
    for (const int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000}) {
        rows.push_back(
            frameCase("A close with code " + std::to_string(code) + " is closed with 1002",
                      frame(Close, closePayload(code)), {closedWith(1002)}));
    }
    rows.push_back(frameCase("An empty close is answered", frame(Close, {}), {closeAnswered()}));
    rows.push_back(frameCase("A close of one byte is closed with 1002", frame(Close, "\x03"),
                             {closedWith(1002)}));
    rows.push_back(frameCase("A close reason of invalid UTF-8 is closed with 1007",
                             frame(Close, closePayload(1000, "bad \xFF reason")),
                             {closedWith(1007)}));
    rows.push_back(frameCase("A close reason of valid UTF-8 is answered",
                             frame(Close, closePayload(1000, "\xE2\x82\xAC")),
                             {closeAnswered(1000)}));

    // The limit is in bytes of UTF-8, whatever the message's length in UTF-16.
    const qsizetype envelope = echo({}).size();
    const QByteArray euro = "\xE2\x82\xAC";
    const QByteArray grin = "\xF0\x9F\x98\x80";
    QByteArray fits = euro.repeated((maxMessageBytes - envelope) / 3);
    fits += QByteArray(maxMessageBytes - envelope - fits.size(), 'x');
    rows.push_back(frameCase("A text of exactly the limit in bytes is served",
                             frame(Text, echo(fits)), {reply(fits)}));
    rows.push_back(frameCase("A text of exactly the limit in fragments is served",
                             inFragmentsOf(echo(fits), 4096), {reply(fits)}));
    rows.push_back(frameCase("A text one byte over the limit is closed with 1009",
                             frame(Text, echo(fits + 'x')), {closedWith(1009)}));
    rows.push_back(frameCase("A text over the limit in fragments is closed with 1009",
                             inFragmentsOf(echo(QByteArray(maxMessageBytes, 'x')), 4096),
                             {closedWith(1009)}));
    const qsizetype euros = maxMessageBytes / 3 + 1; // bytes over the limit, characters well under
    rows.push_back(frameCase("A text of euro signs over the limit in bytes is closed with 1009",
                             frame(Text, echo(euro.repeated(euros))), {closedWith(1009)}));
    rows.push_back(frameCase("Euro signs in fragments over the limit in bytes are closed with 1009",
                             inFragmentsOf(echo(euro.repeated(euros)), 3000), {closedWith(1009)}));
    rows.push_back(frameCase("Emoji in fragments over the limit in bytes are closed with 1009",
                             inFragmentsOf(echo(grin.repeated(maxMessageBytes / 4 + 1)), 4000),
                             {closedWith(1009)}));

    rows.push_back(frameCase("The server closes TCP after its close frame even when unanswered",
                             frame(Binary, "\x01"), {closedWith(1003)})
                       .closeLeftUnanswered());
    return rows;
}

std::vector<ProtocolCase> protocolCases()
{
    std::vector<ProtocolCase> rows = handshakeCases();
    for (ProtocolCase& row : frameCases()) {
        rows.push_back(std::move(row));
    }
    for (ProtocolCase& row : deflateCases()) {
        rows.push_back(std::move(row));
    }
    return rows;
}

// A row's sentence as a test name: its words capitalised and run together.
std::string testName(const ::testing::TestParamInfo<ProtocolCase>& info)
{
    std::string name;
    bool startOfWord = true;
    for (const char c : info.param.name) {
        const bool alphanumeric = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (alphanumeric) {
            name += startOfWord ? char(std::toupper(static_cast<unsigned char>(c))) : c;
        }
        startOfWord = !alphanumeric;
    }
    return name;
}

// The status of an HTTP response head; -1 when it is none.
int statusOf(const QByteArray& head)
{
    if (!head.startsWith("HTTP/1.1 ") || head.size() < 12) {
        return -1;
    }
    bool ok = false;
    const int status = head.mid(9, 3).toInt(&ok);
    return ok ? status : -1;
}

// The value of header \a name in \a head, trimmed; null when it is absent.
QByteArray headerIn(const QByteArray& head, const QByteArray& name)
{
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower()) {
            return line.mid(colon + 1).trimmed();
        }
    }
    return QByteArray();
}

// What the server must answer a key with: SHA-1 of the key and the protocol's GUID, in base64.
QByteArray acceptFor(const QByteArray& key)
{
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                    QCryptographicHash::Sha1)
        .toBase64();
}

enum class Ending
{
    Eof,
    Reset,
    StillOpen,
};

// Reads until the server closes TCP or \a timeoutMs passes; what arrives meanwhile joins the
// client's buffer.
Ending waitForTcpClose(RawClient& client, int timeoutMs)
{
    Ending ending = Ending::StillOpen;
    runUntil(
        [&] {
            char bytes[65536];
            for (;;) {
                const ssize_t n = ::recv(client.descriptor(), bytes, sizeof bytes, MSG_DONTWAIT);
                if (n > 0) {
                    client.buffer().append(bytes, n);
                    continue;
                }
                if (n == 0) {
                    ending = Ending::Eof;
                } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    ending = Ending::Reset;
                }
                return ending != Ending::StillOpen;
            }
        },
        timeoutMs);
    return ending;
}

const char* endingName(Ending ending)
{
    switch (ending) {
    case Ending::Eof:
        return "EOF";
    case Ending::Reset:
        return "a reset";
    case Ending::StillOpen:
        return "the connection still open";
    }
    return "?";
}

class ProtocolTable : public KemWebSocketTest::ServerFixture,
                      public ::testing::WithParamInterface<ProtocolCase>
{};

TEST_P(ProtocolTable, ServerAnswersAsTheProtocolRequires)
{
    const ProtocolCase& row = GetParam();
    ServerOptions options;
    options.threads = 1;
    options.maxMessageBytes = maxMessageBytes;
    options.permessageDeflate = row.deflate != ProtocolCase::Deflate::Off;
    options.deflateContext = row.deflate == ProtocolCase::Deflate::PerConnection
                                 ? ServerOptions::DeflateContext::PerConnection
                                 : ServerOptions::DeflateContext::Shared;
    startServer(options, echoKind().factoryMaker());

    RawClient client(port());
    ASSERT_TRUE(client.isConnected());
    const QByteArray request = row.request.isEmpty() ? Request().bytes() : row.request;
    client.send(row.framesWithHandshake ? request + row.frames : request);
    const QByteArray head = client.responseHead(answerTimeoutMs);
    ASSERT_EQ(statusOf(head), row.status) << "response: " << head.toStdString();

    if (row.status != 101) {
        ASSERT_GE(row.status, 400);
        ASSERT_LT(row.status, 500);
        if (row.status == 426) {
            EXPECT_EQ(headerIn(head, "Sec-WebSocket-Version").toStdString(), "13")
                << head.toStdString();
        }
        EXPECT_EQ(waitForTcpClose(client, closeAnsweredMs), Ending::Eof)
            << "a refused handshake is answered and closed";
        return;
    }
    EXPECT_EQ(headerIn(head, "Upgrade").toLower().toStdString(), "websocket") << head.toStdString();
    EXPECT_TRUE(headerIn(head, "Connection").toLower().contains("upgrade")) << head.toStdString();
    EXPECT_EQ(headerIn(head, "Sec-WebSocket-Accept").toStdString(),
              acceptFor(headerIn(request, "Sec-WebSocket-Key")).toStdString())
        << head.toStdString();
    EXPECT_EQ(headerIn(head, "Sec-WebSocket-Extensions").toStdString(),
              row.extensions.toStdString())
        << head.toStdString();
    const bool serverKeepsNoContext = row.extensions.contains("server_no_context_takeover");
    ClientDeflate clientSide(true);

    if (!row.framesWithHandshake) {
        client.send(row.frames);
    }
    for (std::size_t i = 0; i < row.expected.size(); ++i) {
        const Expected& expected = row.expected[i];
        SCOPED_TRACE("answer " + std::to_string(i + 1));
        const RawClient::Frame answer = client.nextFrame(answerTimeoutMs);
        switch (expected.kind) {
        case Expected::Reply: {
            ASSERT_EQ(answer.opcode, Text) << "close code " << closeCode(answer.payload);
            if (expected.compressed != -1) {
                EXPECT_EQ(answer.compressed, expected.compressed == 1);
            }
            const QByteArray text =
                answer.compressed ? clientSide.inflateServer(answer.payload, serverKeepsNoContext)
                                  : answer.payload;
            const QJsonObject json = QJsonDocument::fromJson(text).object();
            EXPECT_EQ(json.value(QStringLiteral("type")).toString(), QStringLiteral("echo"))
                << text.left(200).toStdString();
            EXPECT_TRUE(json.value(QStringLiteral("data")).toString() ==
                        QString::fromUtf8(expected.payload))
                << "the text did not come back whole: " << text.left(200).toStdString();
            break;
        }
        case Expected::PongOf:
            ASSERT_EQ(answer.opcode, Pong) << "close code " << closeCode(answer.payload);
            EXPECT_EQ(answer.payload.toStdString(), expected.payload.toStdString());
            break;
        case Expected::CloseWith:
            ASSERT_EQ(answer.opcode, Close) << answer.payload.left(200).toStdString();
            EXPECT_EQ(closeCode(answer.payload), expected.code)
                << "reason: " << answer.payload.mid(2).toStdString();
            break;
        case Expected::CloseAnswer: {
            ASSERT_EQ(answer.opcode, Close) << answer.payload.left(200).toStdString();
            const int code = closeCode(answer.payload);
            EXPECT_TRUE(code == -1 || code == 1000 || code == expected.code)
                << "answered the close with " << code;
            break;
        }
        }
    }

    if (row.expected.empty() || (row.expected.back().kind != Expected::CloseWith &&
                                 row.expected.back().kind != Expected::CloseAnswer)) {
        return;
    }
    QElapsedTimer sinceClose;
    sinceClose.start();
    Ending ending = Ending::StillOpen;
    if (row.expected.back().kind == Expected::CloseAnswer) {
        ending = waitForTcpClose(client, closeAnsweredMs);
    } else if (!row.answerServersClose) {
        ending = waitForTcpClose(client, closeUnansweredMs);
    } else {
        ending = waitForTcpClose(client, answerAfterMs);
        if (ending == Ending::StillOpen) {
            client.send(frame(Close, closePayload(row.expected.back().code)));
            ending = waitForTcpClose(client, closeAnsweredMs);
        }
    }
    EXPECT_EQ(ending, Ending::Eof)
        << "after the close frame the server closed with " << endingName(ending) << " after "
        << sinceClose.elapsed() << " ms";
    EXPECT_TRUE(client.buffer().isEmpty())
        << client.buffer().size() << " bytes came after the close frame";
}

INSTANTIATE_TEST_SUITE_P(Rfc6455, ProtocolTable, ::testing::ValuesIn(protocolCases()), testName);

} // namespace
