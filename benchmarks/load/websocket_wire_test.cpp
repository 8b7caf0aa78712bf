/*
 * Checks the handshake functions, the client frames and ServerStream against fixed byte sequences,
 * without a socket. Most tests walk a table of named cases, and SCOPED_TRACE adds the case's name
 * to a failure. For ServerStream, eventsOf() feeds an input in pieces and collects the events, so
 * that a frame cut anywhere must give the same result as one that arrives whole, and describe()
 * turns events into text to compare and print. The last test drives a stream by hand to check what
 * stays buffered.
 */
#include "websocket_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace KemLoad;
using Kind = ServerStream::Event::Kind;

// Takes ints so that values such as 0x81 need no cast in the tables, and keeps zero bytes, at
// which a plain string literal would end.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int value : values) {
        out.append(static_cast<char>(value));
    }
    return out;
}

TEST(WebSocketWire, KeyAndAcceptValue)
{
    // The functions run while the table is built, so results of both fit one list and the loop
    // only compares.
    struct Case
    {
        const char* name;
        QByteArray got;
        QByteArray expected;
    };
    // The sample key is the base64 of "the sample nonce", which ties the keyFromNonce() cases to
    // the first acceptValue() case. The short and the long nonce cover padding and cutting.
    const Case cases[] = {
        {"the accept value of the protocol's sample key", acceptValue("dGhlIHNhbXBsZSBub25jZQ=="),
         "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"the accept value of the key of sixteen zero bytes",
         acceptValue("AAAAAAAAAAAAAAAAAAAAAA=="), "ICX+Yqv66kxgM0FcWaLWlFLwTAI="},
        {"a nonce of sixteen bytes is taken as it is", keyFromNonce("the sample nonce"),
         "dGhlIHNhbXBsZSBub25jZQ=="},
        {"a short nonce is padded with zeros", keyFromNonce("ab"), "YWIAAAAAAAAAAAAAAAAAAA=="},
        {"a long nonce is cut to sixteen bytes", keyFromNonce("the sample nonce and more"),
         "dGhlIHNhbXBsZSBub25jZQ=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(WebSocketWire, HandshakeRequestAsksForAnUpgrade)
{
    const QByteArray key = "dGhlIHNhbXBsZSBub25jZQ==";
    // Everything behind the Host value is the same for both requests, so only the request line and
    // the host are spelled out below.
    const QByteArray rest =
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
        "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // Compared as std::string, which gtest prints as readable text on a failure. The query stays
    // part of the path.
    EXPECT_EQ(handshakeRequest("127.0.0.1:8765", "/chat?room=1", key).toStdString(),
              ("GET /chat?room=1 HTTP/1.1\r\nHost: 127.0.0.1:8765" + rest).toStdString());
    // An empty path asks for the root.
    EXPECT_EQ(handshakeRequest("[::1]:80", "", key).toStdString(),
              ("GET / HTTP/1.1\r\nHost: [::1]:80" + rest).toStdString());
}

TEST(WebSocketWire, HandshakeResponse)
{
    const QByteArray key = "dGhlIHNhbXBsZSBub25jZQ==";
    const QByteArray status = "HTTP/1.1 101 Switching Protocols\r\n";
    const QByteArray upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    const QByteArray accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
    // Cases that add a header use valid.chopped(2), which drops the blank line's CRLF so that the
    // new line still belongs to the header block.
    const QByteArray valid = status + upgrade + accept + "\r\n";
    using R = HandshakeResponse;
    struct Case
    {
        const char* name;
        QByteArray response;
        HandshakeResponse::Status status;
        // Stays empty for Accepted and Incomplete, where the loop does not look at it.
        const char* reason = ""; ///< a part of the reason, when Refused
    };
    // Each refused case breaks one rule, and its reason text shows that this rule was the one that
    // fired. The wrong accept value is well formed but answers the key of sixteen zero bytes. The
    // last case has no blank line and is longer than the limit by its status line and "X: ", so it
    // is refused instead of being waited for.
    const Case cases[] = {
        {"a minimal valid answer is accepted", valid, R::Accepted},
        {"a status line without a reason phrase is accepted",
         "HTTP/1.1 101\r\n" + upgrade + accept + "\r\n", R::Accepted},
        {"header names and token values are matched without case",
         status + "uPgRaDe: WebSocket\r\nconnection: keep-alive, UPGRADE\r\n" +
             "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         R::Accepted},
        {"bytes behind the blank line are not part of the answer", valid + bytes({0x81, 0x00}),
         R::Accepted},
        {"an answer without its blank line is incomplete", valid.left(valid.size() - 2),
         R::Incomplete},
        {"a status other than 101 is refused",
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", R::Refused, "HTTP/1.1 400"},
        {"status 1010 is not 101", "HTTP/1.1 1010 Odd\r\n\r\n", R::Refused, "status line"},
        {"an accept value for another key is refused",
         status + upgrade + "Sec-WebSocket-Accept: ICX+Yqv66kxgM0FcWaLWlFLwTAI=\r\n\r\n",
         R::Refused, "does not answer the key"},
        {"a missing accept value is refused", status + upgrade + "\r\n", R::Refused,
         "does not answer the key"},
        {"a missing Upgrade header is refused",
         status + "Connection: Upgrade\r\n" + accept + "\r\n", R::Refused, "Upgrade: websocket"},
        {"an upgrade to another protocol is refused",
         status + "Upgrade: h2c\r\nConnection: Upgrade\r\n" + accept + "\r\n", R::Refused,
         "Upgrade: websocket"},
        {"a Connection header without the upgrade token is refused",
         status + "Upgrade: websocket\r\nConnection: keep-alive\r\n" + accept + "\r\n", R::Refused,
         "Connection"},
        {"an extension that was not offered is refused",
         valid.chopped(2) + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n", R::Refused,
         "not offered"},
        {"a subprotocol that was not offered is refused",
         valid.chopped(2) + "Sec-WebSocket-Protocol: chat\r\n\r\n", R::Refused, "not offered"},
        {"a header line without a colon is refused", status + "Upgrade websocket\r\n\r\n",
         R::Refused, "malformed header line"},
        {"a header block over the limit is refused",
         status + "X: " + QByteArray(maxHandshakeResponseBytes, 'x'), R::Refused,
         "no end of the header block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HandshakeResponse response = readHandshakeResponse(c.response, key);
        EXPECT_EQ(response.status, c.status) << response.reason.toStdString();
        // In the case with 81 00 behind the blank line, size must be two less than the length of
        // the input.
        if (c.status == R::Accepted) {
            // The answer ends with its blank line; what follows is the first frames.
            EXPECT_EQ(response.size, c.response.indexOf("\r\n\r\n") + 4);
        }
        if (c.status == R::Refused) {
            // indexOf() gives -1 when the expected part is not in the reason.
            EXPECT_NE(response.reason.indexOf(c.reason), -1) << response.reason.toStdString();
        }
    }
}

TEST(WebSocketWire, ClientFrames)
{
    // The header is written out by hand in each case, while the test adds the mask and the masked
    // payload itself.
    struct Case
    {
        const char* name;
        Opcode opcode;
        QByteArray payload;
        QByteArray header; ///< up to the mask key
    };
    const QByteArray x = "x";
    // The first byte is 0x80 for FIN plus the opcode, the second 0x80 for the mask bit plus the
    // length or its marker: 5 gives 0x85, 125 gives 0xFD, and the markers 126 and 127 give 0xFE
    // and 0xFF. The sizes sit on both sides of each change of form, 125 and 126, then 65535 and
    // 65536. The close payload 03 E8 is code 1000.
    const Case cases[] = {
        {"the masked Hello of the protocol's example", Opcode::Text, "Hello", bytes({0x81, 0x85})},
        {"an empty text frame has a two-byte header", Opcode::Text, "", bytes({0x81, 0x80})},
        {"125 bytes still fit the first length byte", Opcode::Text, x.repeated(125),
         bytes({0x81, 0xFD})},
        {"126 bytes take a 16-bit length", Opcode::Binary, x.repeated(126),
         bytes({0x82, 0xFE, 0x00, 0x7E})},
        {"65535 bytes are the largest 16-bit length", Opcode::Binary, x.repeated(65535),
         bytes({0x82, 0xFE, 0xFF, 0xFF})},
        {"65536 bytes take a 64-bit length", Opcode::Binary, x.repeated(65536),
         bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
        {"a close frame has opcode 8", Opcode::Close, "\x03\xE8", bytes({0x88, 0x82})},
        {"a pong has opcode 10", Opcode::Pong, "ping", bytes({0x8A, 0x84})},
    };
    // The example's mask: "Hello" masked is 7F 9F 4D 51 58.
    const QByteArray mask = bytes({0x37, 0xFA, 0x21, 0x3D});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray expected = "queued" + c.header + mask;
        for (qsizetype i = 0; i < c.payload.size(); ++i) {
            // Masked here independently of the code under test: 'H' is 0x48, and 0x48 ^ 0x37 gives
            // 0x7F.
            expected.append(static_cast<char>(c.payload[i] ^ mask[i % 4]));
        }
        // Appended behind bytes already queued, which stay as they are.
        QByteArray frame = "queued";
        // The number holds the same four bytes as the mask array, the first in its top byte.
        appendClientFrame(frame, c.opcode, c.payload, 0x37FA213D);
        // Six queued bytes, at most ten of header and four of mask make 20, so 24 bytes of hex
        // show every header and the start of the payload.
        EXPECT_EQ(frame.left(24).toHex().toStdString(), expected.left(24).toHex().toStdString());
        // Compared as a bool, so that a failure prints the two sizes and not 64 KiB of payload.
        EXPECT_TRUE(frame == expected) << frame.size() << " bytes, not " << expected.size();
    }
}

// Serves for the events received as well; there closeCode stays 0, and the code is worked out from
// the payload.
struct ExpectedEvent
{
    Kind kind;
    QByteArray payload;
    int closeCode = 0; ///< of a close, when not 0
};

// Every event \a stream gives for \a input, fed in pieces of \a piece bytes (0: all at once), up
// to the first NeedMore after the last piece or the first Invalid.
std::vector<ExpectedEvent> eventsOf(ServerStream& stream, const QByteArray& input, qsizetype piece)
{
    std::vector<ExpectedEvent> events;
    // Piece 0 makes the step the whole input, so the loop runs once. The lower bound of 1 keeps
    // the step from being 0, and mid() shortens the last piece where the input runs out.
    const qsizetype step = piece > 0 ? piece : std::max<qsizetype>(1, input.size());
    for (qsizetype at = 0; at < input.size(); at += step) {
        stream.append(input.mid(at, step));
        // Drained to NeedMore after each piece, because one piece can complete several frames.
        for (ServerStream::Event event = stream.next(); event.kind != Kind::NeedMore;
             event = stream.next()) {
            events.push_back(ExpectedEvent{event.kind, event.payload});
            // A broken stream answers Invalid on every call, so without this return the inner loop
            // would not end.
            if (event.kind == Kind::Invalid) {
                return events;
            }
        }
    }
    return events;
}

// One "kind:hex" entry per event, so a text message "a" becomes "1:61 ". Payloads are cut to 40
// bytes to keep failures short; equal descriptions therefore mean the same kinds in the same order
// with the same first 40 bytes.
std::string describe(const std::vector<ExpectedEvent>& events)
{
    std::string text;
    for (const ExpectedEvent& event : events) {
        text += std::to_string(int(event.kind)) + ":" +
                event.payload.left(40).toHex().toStdString() + " ";
    }
    return text;
}

TEST(ServerStream, ValidFramesWhateverTheChunking)
{
    const QByteArray hello = "Hello";
    // With 256 bytes the length is sent as 01 00; read in the wrong byte order it would be 1, so
    // the case also checks the order.
    const QByteArray two56(256, 'b');
    const QByteArray big(65536, 'c');
    struct Case
    {
        const char* name;
        QByteArray input;
        std::vector<ExpectedEvent> events;
    };
    // Opcode byte 0x01 begins a text message without FIN, and 0x80 is the continuation that ends
    // it. Second bytes 0x7E and 0x7F announce a 2-byte and an 8-byte length. The close payload
    // begins with 03 E9, which is 1001.
    const Case cases[] = {
        {"an unmasked text frame", bytes({0x81, 0x05}) + hello, {{Kind::Text, hello}}},
        {"an empty text frame", bytes({0x81, 0x00}), {{Kind::Text, ""}}},
        {"a text message in two fragments",
         bytes({0x01, 0x03}) + "Hel" + bytes({0x80, 0x02}) + "lo",
         {{Kind::Text, hello}}},
        {"a ping between fragments comes out before the message",
         bytes({0x01, 0x03}) + "Hel" + bytes({0x89, 0x05}) + hello + bytes({0x80, 0x02}) + "lo",
         {{Kind::Ping, hello}, {Kind::Text, hello}}},
        {"a binary message of 256 bytes has a 16-bit length",
         bytes({0x82, 0x7E, 0x01, 0x00}) + two56,
         {{Kind::Binary, two56}}},
        {"a binary message of 64 KiB has a 64-bit length",
         bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0, 0}) + big,
         {{Kind::Binary, big}}},
        {"two messages in one read come out in order",
         bytes({0x81, 0x01}) + "a" + bytes({0x81, 0x01}) + "b",
         {{Kind::Text, "a"}, {Kind::Text, "b"}}},
        {"a pong without payload", bytes({0x8A, 0x00}), {{Kind::Pong, ""}}},
        {"a close frame with code and reason",
         bytes({0x88, 0x05, 0x03, 0xE9}) + "bye",
         {{Kind::Close, bytes({0x03, 0xE9}) + "bye", 1001}}},
        {"a close frame without payload has code 1005",
         bytes({0x88, 0x00}),
         {{Kind::Close, "", 1005}}},
    };
    for (const Case& c : cases) {
        // Pieces of one byte stop the reader at every point inside a header and a payload; pieces
        // of three also let one read hold the end of one frame and the start of the next.
        for (const qsizetype piece : {qsizetype(0), qsizetype(1), qsizetype(3)}) {
            SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
            ServerStream stream;
            const std::vector<ExpectedEvent> events = eventsOf(stream, c.input, piece);
            EXPECT_EQ(describe(events), describe(c.events));
            // A failed EXPECT_EQ does not end the test, so the two lists may differ in length
            // here.
            for (size_t i = 0; i < std::min(events.size(), c.events.size()); ++i) {
                if (c.events[i].closeCode != 0) {
                    EXPECT_EQ(ServerStream::closeCode(events[i].payload), c.events[i].closeCode);
                }
            }
        }
    }
}

TEST(ServerStream, ProtocolErrors)
{
    struct Case
    {
        const char* name;
        QByteArray input;
        const char* reason;
        // Large enough that the cases without their own value never reach it; the two size cases
        // set 10 instead.
        qint64 maxMessageBytes = 1 << 20;
    };
    // Both size cases carry 11 bytes against a limit of 10: once in a single frame (0x0B), once as
    // 6 and 5 in two fragments, neither of which is too large alone. 0xC1 is a text frame with FIN
    // and one RSV bit, and 0x09 is a ping without FIN.
    const Case cases[] = {
        {"a masked frame from the server",
         bytes({0x81, 0x85, 0x37, 0xFA, 0x21, 0x3D, 0x7F, 0x9F, 0x4D, 0x51, 0x58}), "masked"},
        {"a frame with an RSV bit set", bytes({0xC1, 0x01}) + "a", "RSV"},
        {"a frame with an unknown opcode", bytes({0x83, 0x00}), "unknown opcode"},
        {"a ping without FIN", bytes({0x09, 0x00}), "control frame"},
        {"a ping of 126 bytes", bytes({0x89, 0x7E, 0x00, 0x7E}) + QByteArray(126, 'p'),
         "control frame"},
        {"a continuation with no message begun", bytes({0x80, 0x02}) + "lo", "continuation"},
        {"a new message inside a fragmented one",
         bytes({0x01, 0x03}) + "Hel" + bytes({0x81, 0x02}) + "lo", "inside"},
        {"a 64-bit length with the top bit set", bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}),
         "most significant bit"},
        {"a frame over the size limit", bytes({0x81, 0x0B}) + "hello world", "larger", 10},
        {"fragments that add up to more than the limit",
         bytes({0x01, 0x06}) + "hello " + bytes({0x80, 0x05}) + "world", "larger", 10},
        {"a close frame with a one-byte payload", bytes({0x88, 0x01, 0x03}), "one-byte"},
    };
    for (const Case& c : cases) {
        // Fed byte by byte, the error must be found as well when the frame's header and payload
        // arrive bit by bit.
        for (const qsizetype piece : {qsizetype(0), qsizetype(1)}) {
            SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
            ServerStream stream(c.maxMessageBytes);
            const std::vector<ExpectedEvent> events = eventsOf(stream, c.input, piece);
            // An ASSERT, because back() below needs at least one event.
            ASSERT_FALSE(events.empty());
            // eventsOf() stops at the first Invalid, so the error can only be the last event.
            EXPECT_EQ(events.back().kind, Kind::Invalid) << describe(events);
            EXPECT_NE(events.back().payload.indexOf(c.reason), -1)
                << events.back().payload.toStdString();
            // A broken stream stays broken: a valid frame after the error is not read.
            stream.append(bytes({0x81, 0x01}) + "a");
            EXPECT_EQ(stream.next().kind, Kind::Invalid);
        }
    }
}

TEST(ServerStream, KeepsWhatFollowsAFrame)
{
    ServerStream stream;
    // One read with a whole 3-byte frame and the first 4 bytes of a 7-byte one.
    stream.append(bytes({0x81, 0x01}) + "a" + bytes({0x81, 0x05}) + "He");
    EXPECT_EQ(stream.next().kind, Kind::Text);
    EXPECT_EQ(stream.next().kind, Kind::NeedMore);
    // The second frame's two header bytes and "He"; the 3 bytes of the first frame no longer
    // count, although they leave the buffer only at the next append().
    EXPECT_EQ(stream.bufferedBytes(), 4);
    stream.append("llo");
    const ServerStream::Event event = stream.next();
    EXPECT_EQ(event.kind, Kind::Text);
    EXPECT_EQ(event.payload, "Hello");
    // The second frame was the last of the input, so nothing may be left over.
    EXPECT_EQ(stream.bufferedBytes(), 0);
}

} // namespace
