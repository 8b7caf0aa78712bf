// The host's WebSocket frame reader: a table of client byte streams and what each must amount
// to (messages, pings, the close, or the close code of the failure), every row fed whole, byte
// by byte and in random pieces, which must all give the same result. Rows with permessage-deflate
// compress their messages with zlib here, independently of the host's own deflater.
#include "../support/client_deflate.h"
#include "websocket_deflate_p.h"
#include "websocket_reader_p.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QStringList>
#include <QtEndian>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using KemWebSocket::DeflateAgreement;
using KemWebSocket::DeflateSession;
using KemWebSocket::DeflateThread;
using KemWebSocket::FrameReader;
using KemWebSocket::FrameSink;

// A client frame: \a first is FIN, RSV and the opcode; masked unless \a masked is false.
QByteArray frame(uchar first, const QByteArray& payload, bool masked = true,
                 int lengthForm = 0 /* 0: the shortest, 16 or 64 to force one */)
{
    QByteArray out;
    out.append(char(first));
    // The mask flag shares its byte with the 7-bit length, so it is or-ed into whichever of the
    // three length forms follows; an unmasked frame also leaves out the four key bytes.
    const uchar maskBit = masked ? 0x80 : 0;
    const auto size = quint64(payload.size());
    // A 7-bit length of 127 announces eight length bytes and 126 announces two. By default 300
    // bytes give fe 01 2c, while 200 bytes with lengthForm 64 give ff and then c8 as the last of
    // eight bytes.
    if (lengthForm == 64 || (lengthForm == 0 && size > 65535)) {
        out.append(char(maskBit | 127));
        uchar length[8];
        qToBigEndian(size, length);
        out.append(reinterpret_cast<const char*>(length), 8);
    } else if (lengthForm == 16 || size > 125) {
        out.append(char(maskBit | 126));
        uchar length[2];
        qToBigEndian(quint16(size), length);
        out.append(reinterpret_cast<const char*>(length), 2);
    } else {
        // Up to 125 the size itself fits beside the mask bit: a masked "Hello" has 0x80 | 5 = 0x85
        // here.
        out.append(char(maskBit | size));
    }
    // One fixed key keeps every stream the same from run to run. The cast is needed because 0xfa
    // does not fit a signed char and braces refuse to narrow it.
    const char key[4] = {0x37, char(0xfa), 0x21, 0x3d};
    if (masked) {
        out.append(key, 4);
    }
    for (qsizetype i = 0; i < payload.size(); ++i) {
        // The key index restarts with each frame's payload, so every fragment is masked from key
        // byte 0 on: 'H' (0x48) in first place goes out as 0x48 ^ 0x37 = 0x7f.
        out.append(masked ? char(payload[i] ^ key[i % 4]) : payload[i]);
    }
    return out;
}

// 0x81 is FIN (0x80) with opcode 1, so the payload is one whole, uncompressed, masked text
// message.
QByteArray text(const QByteArray& payload)
{
    return frame(0x81, payload);
}

// What a client compressing with permessage-deflate sends for \a texts, one message each, with
// its context kept from one to the next unless \a fresh: raw deflate ended with a sync flush,
// its 00 00 ff ff taken off.
std::vector<QByteArray> deflated(const std::vector<QByteArray>& texts, bool fresh = true)
{
    // Zeroing the stream leaves its allocator pointers null, which makes zlib use its own. Window
    // bits of -15 ask for raw deflate, with no zlib header or checksum.
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<QByteArray> out;
    for (const QByteArray& text : texts) {
        bool tailed = false;
        out.push_back(KemWebSocketTest::deflatedPayload(stream, text, &tailed));
        // deflatedPayload only takes the tail off when it is there, so a missing one would leave a
        // payload of another shape; the expectation reports that at its source rather than as a
        // puzzling row failure.
        EXPECT_TRUE(tailed) << "a sync flush ends with 00 00 ff ff";
        if (fresh) {
            // The reset forgets the window but keeps the settings, so the next text cannot refer
            // back to this one. Without it a repeated text may shrink to a reference that only an
            // inflater with the same history can resolve.
            deflateReset(&stream);
        }
    }
    deflateEnd(&stream);
    return out;
}

QByteArray deflated(const QByteArray& text)
{
    // The vector type is spelled out so that the call goes to the overload above and not back to
    // this one.
    return deflated(std::vector<QByteArray>{text}).front();
}

QByteArray closePayload(int code, const QByteArray& reason = {})
{
    // The code travels as two big-endian bytes ahead of the reason: 1000 becomes 03 e8. No range
    // is checked, so rows can build codes a peer must not send, such as 999 or 1005.
    uchar bytes[2];
    qToBigEndian(quint16(code), bytes);
    return QByteArray(reinterpret_cast<const char*>(bytes), 2) + reason;
}

// What the reader made of a stream, as one line per event.
struct Log : FrameSink
{
    bool onText(QString message) override
    {
        events.push_back("text:" + message.toStdString());
        // True tells the reader to carry on, so with this sink several texts can come out of one
        // feed; Stopping below answers false.
        return true;
    }
    void onPing(const QByteArray& payload) override
    {
        events.push_back("ping:" + payload.toStdString());
    }
    void onPong() override { events.push_back("pong"); }
    void onClose(int code, const QString& reason) override
    {
        events.push_back("close:" + std::to_string(code) + ":" + reason.toStdString());
    }
    // All kinds of event share one list, so a row also checks their order, such as a ping that
    // comes out before the text whose fragments surround it.
    std::vector<std::string> events;
};

// A row's mode must suit how its stream was compressed: payloads made with a kept context need
// KeptContext, as the second one may refer to the first.
enum Deflate
{
    Off,         // permessage-deflate not agreed on
    Fresh,       // agreed on, each message on its own (the thread's inflater)
    KeptContext, // agreed on, the client keeping its context (the connection's own inflater)
};

struct Row
{
    // GoogleTest takes this as the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    QByteArray stream;
    std::vector<std::string> events; // what must come out
    int failure;                     // the close code reading ends with; 0 for none
    Deflate deflate = Off;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Row's namespace;
// without it a failing test would print the row as raw bytes.
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// The largest message in bytes. Rows sit on both sides of it: 1000 bytes pass and 1001 fail with
// 1009. The last test also needs it to lie within the 16-bit length form.
constexpr qint64 limit = 1000;

// Feeds \a stream in the pieces \a sizes gives, as a connection would.
std::vector<std::string> read(const QByteArray& stream, const std::vector<qsizetype>& sizes,
                              Deflate deflate, int* failure)
{
    // Reader, session and log are new for each call, so nothing carries over from one way of
    // cutting the stream to the next.
    FrameReader reader(limit);
    DeflateThread thread(deflate == KeptContext, 0, 6);
    DeflateAgreement agreement;
    agreement.accepted = true;
    agreement.clientNoContextTakeover = deflate != KeptContext;
    DeflateSession session(agreement, thread);
    // With Off the session is built but never handed over, which is what leaves the reader without
    // the extension.
    if (deflate != Off) {
        reader.setDeflate(&session);
    }
    Log log;
    qsizetype at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        // The sizes are used in turn and start over when they run out, and the last piece is cut
        // to what remains. The list must not be empty, and a size of 0 would never move forward.
        const qsizetype piece = std::min(sizes[i % sizes.size()], stream.size() - at);
        const qsizetype used = reader.feed(stream.constData() + at, piece, log);
        at += piece;
        // Log never asks for a stop, so a short count means that the reader itself is done, after
        // a close or a failure. The rest is not offered again.
        if (used < piece) {
            break; // reading ended
        }
    }
    *failure = reader.failure();
    if (reader.failure() != FrameReader::None) {
        // The marker goes last, so the comparison also shows which events came out before the
        // failure. The code itself goes back through the pointer.
        log.events.push_back("fail");
    }
    return log.events;
}

class Frames : public ::testing::TestWithParam<Row>
{};

TEST_P(Frames, AmountToTheSameWhateverPiecesTheyArriveIn)
{
    const Row& row = GetParam();
    std::vector<std::string> expected = row.events;
    if (row.failure != 0) {
        expected.push_back("fail");
    }
    // The seed is fixed and mt19937's output is set by the standard, so a failure in random pieces
    // comes back on every run.
    std::mt19937 random(7);
    std::vector<qsizetype> pieces;
    for (int i = 0; i < 64; ++i) {
        // The remainder is 0 to 18, so a piece has 1 to 19 bytes, never the 0 that would keep
        // read() from advancing.
        pieces.push_back(qsizetype(random() % 19) + 1);
    }
    // One byte more than the stream makes the first way a single feed of everything, since read()
    // cuts the piece to size.
    const std::vector<std::vector<qsizetype>> ways = {{row.stream.size() + 1}, {1}, pieces};
    for (const auto& way : ways) {
        int failure = -1;
        EXPECT_EQ(read(row.stream, way, row.deflate, &failure), expected)
            << "pieces of " << way.front() << (way.size() > 1 ? " and others" : "");
        // The event list only says "fail"; this tells a 1002 from a 1007 or 1009. read() has
        // filled it in by the end of the statement before.
        EXPECT_EQ(failure, row.failure);
    }
}

// U+20AC takes three bytes, so it can be cut into one-byte fragments or left unfinished after two.
const QByteArray euro("\xe2\x82\xac");
const QByteArray hello("Hello, hello, hello, hello");
// Objects at namespace scope in one file are initialised in the order they are defined, so hello
// has to stay above the payloads made from it. Rows cut this one at bytes 3 and 7.
const QByteArray helloDeflated = deflated(hello);
const std::vector<QByteArray> helloTwiceKept = deflated({hello, hello}, false);
// Text that deflates to a fraction: the limit holds for what it inflates to.
const QByteArray manyA(limit + 1, 'a');

// In the first bytes below, 0x80 is FIN, 0x40 is RSV1 (compressed) and the low four bits are the
// opcode: 0xC1 is a whole compressed text, 0x41 its first fragment, 0x00 and 0x80 a middle and a
// last continuation. RSV1 belongs on the first fragment alone, hence 1002 for 0xC0. A compressed
// empty text is one zero byte, as a sync flush of nothing is 00 00 00 ff ff less its last four
// bytes. Rows that fail list the events expected before the failure.
INSTANTIATE_TEST_SUITE_P(
    Client, Frames,
    ::testing::Values(
        Row{"MaskedFinalTextFrameWithSmallPayload", text("Hello"), {"text:Hello"}, 0},
        Row{"EmptyTextFrame", text(""), {"text:"}, 0},
        Row{"TextFrameWithSixteenBitLength",
            text(QByteArray(300, 'a')),
            {"text:" + std::string(300, 'a')},
            0},
        Row{"TextFrameWithSixtyFourBitLength",
            frame(0x81, QByteArray(200, 'b'), true, 64),
            {"text:" + std::string(200, 'b')},
            0},
        Row{"ShortTextInTheSixteenBitForm", frame(0x81, "x", true, 16), {"text:x"}, 0},
        Row{"TwoTextsInOneRead", text("one") + text("two"), {"text:one", "text:two"}, 0},
        Row{"UnmaskedTextFrame", frame(0x81, "Hello", false), {}, 1002},
        Row{"UnmaskedPing", frame(0x89, "p", false), {}, 1002},
        Row{"ReservedBitWithoutAnExtension", frame(0xC1, "Hello"), {}, 1002},
        Row{"UnknownDataOpcode", frame(0x83, "x"), {}, 1002},
        Row{"UnknownControlOpcode", frame(0x8B, "x"), {}, 1002},
        Row{"BinaryMessage", frame(0x82, "x"), {}, 1003},
        Row{"TextInThreeFragments",
            frame(0x01, "Hel") + frame(0x00, "l") + frame(0x80, "o"),
            {"text:Hello"},
            0},
        Row{"PingAndPongBetweenFragments",
            frame(0x01, "a") + frame(0x89, "p1") + frame(0x8A, "") + frame(0x80, "b"),
            {"ping:p1", "pong", "text:ab"},
            0},
        Row{"ContinuationWithoutAMessage", frame(0x80, "x"), {}, 1002},
        Row{"TextWhileAMessageIsInFragments", frame(0x01, "a") + text("b"), {}, 1002},
        Row{"FragmentedPing", frame(0x09, "p"), {}, 1002},
        Row{"PingOf126Bytes", frame(0x89, QByteArray(126, 'p')), {}, 1002},
        Row{"PingOf125Bytes",
            frame(0x89, QByteArray(125, 'p')),
            {"ping:" + std::string(125, 'p')},
            0},
        Row{"CodePointSplitAcrossFragments",
            frame(0x01, euro.left(1)) + frame(0x00, euro.mid(1, 1)) + frame(0x80, euro.mid(2)),
            {"text:\u20ac"},
            0},
        Row{"InvalidUtf8FailsInTheFirstFragment",
            frame(0x01, "a\xff") + frame(0x80, "b"),
            {},
            1007},
        Row{"TextEndingInsideACodePoint", text(euro.left(2)), {}, 1007},
        Row{"OverlongEncoding", text("\xc0\x80"), {}, 1007},
        Row{"Surrogate", text("\xed\xa0\x80"), {}, 1007},
        Row{"LastCodePointBeforeTheSurrogates", text("\xed\x9f\xbf"), {"text:\ud7ff"}, 0},
        Row{"OverlongThreeByteForm", text("\xe0\x80\xaf"), {}, 1007},
        Row{"OverlongFourByteForm", text("\xf0\x8f\xbf\xbf"), {}, 1007},
        Row{"StrayContinuationByte", text("a\x80"), {}, 1007},
        Row{"PastTheLastCodePoint", text("\xf4\x90\x80\x80"), {}, 1007},
        Row{"LastCodePoint", text("\xf4\x8f\xbf\xbf"), {"text:\U0010ffff"}, 0},
        Row{"MessageOverTheLimitInOneFrame", text(QByteArray(limit + 1, 'a')), {}, 1009},
        Row{"MessageAtTheLimit",
            text(QByteArray(limit, 'a')),
            {"text:" + std::string(limit, 'a')},
            0},
        // 1,200 bytes of UTF-8 in 300 UTF-16 code units: the limit is in bytes.
        Row{"MultibyteMessageOverTheLimitInFragments",
            frame(0x01, euro.repeated(200)) + frame(0x80, euro.repeated(200)),
            {},
            1009},
        Row{"CloseWithCodeAndReason",
            frame(0x88, closePayload(1000, "bye")),
            {"close:1000:bye"},
            0},
        Row{"CloseWithoutPayload", frame(0x88, ""), {"close:1005:"}, 0},
        Row{"CloseWithOneByte", frame(0x88, "\x03"), {}, 1002},
        Row{"CloseWithCode1005", frame(0x88, closePayload(1005)), {}, 1002},
        Row{"CloseWithCode999", frame(0x88, closePayload(999)), {}, 1002},
        Row{"CloseWithCode2999", frame(0x88, closePayload(2999)), {}, 1002},
        Row{"CloseWithCode5000", frame(0x88, closePayload(5000)), {}, 1002},
        Row{"CloseWithCode4999", frame(0x88, closePayload(4999)), {"close:4999:"}, 0},
        Row{"CloseWithAReasonThatIsNotUtf8", frame(0x88, closePayload(1000, "\xff")), {}, 1007},
        Row{"FragmentedClose", frame(0x08, closePayload(1000)), {}, 1002},
        Row{"NothingIsReadAfterTheClose", frame(0x88, "") + text("late"), {"close:1005:"}, 0},
        Row{"SixtyFourBitLengthWithTheTopBitSet",
            QByteArray("\x81\xff\x80\x00\x00\x00\x00\x00\x00\x01", 10) + "mask",
            {},
            1002},
        // permessage-deflate
        Row{"CompressedText",
            frame(0xC1, helloDeflated),
            {"text:" + hello.toStdString()},
            0,
            Fresh},
        Row{"CompressedTextWithoutTheExtension", frame(0xC1, helloDeflated), {}, 1002, Off},
        Row{"CompressedAndPlainTextsMixed",
            frame(0xC1, helloDeflated) + text("plain") + frame(0xC1, helloDeflated),
            {"text:" + hello.toStdString(), "text:plain", "text:" + hello.toStdString()},
            0,
            Fresh},
        Row{"CompressedTextInFragmentsWithAPingBetween",
            frame(0x41, helloDeflated.left(3)) + frame(0x89, "p") +
                frame(0x00, helloDeflated.mid(3, 4)) + frame(0x80, helloDeflated.mid(7)),
            {"ping:p", "text:" + hello.toStdString()},
            0,
            Fresh},
        Row{"ContextKeptFromOneMessageToTheNext",
            frame(0xC1, helloTwiceKept[0]) + frame(0xC1, helloTwiceKept[1]),
            {"text:" + hello.toStdString(), "text:" + hello.toStdString()},
            0,
            KeptContext},
        Row{"CompressedEmptyText", frame(0xC1, QByteArray(1, '\0')), {"text:"}, 0, Fresh},
        Row{"CompressedBitOnAContinuation",
            frame(0x41, helloDeflated.left(3)) + frame(0xC0, helloDeflated.mid(3)),
            {},
            1002,
            Fresh},
        Row{"CompressedPing", frame(0xC9, "p"), {}, 1002, Fresh},
        Row{"OtherReservedBitsWithTheExtension", frame(0xA1, helloDeflated), {}, 1002, Fresh},
        Row{"CompressedTextThatIsNotUtf8", frame(0xC1, deflated("a\xff")), {}, 1007, Fresh},
        Row{"CompressedTextEndingInsideACodePoint",
            frame(0xC1, deflated(euro.left(2))),
            {},
            1007,
            Fresh},
        Row{"NotDeflateData", frame(0xC1, QByteArray("\xff\xff\xff\xff", 4)), {}, 1007, Fresh},
        Row{"InflatesPastTheLimit", frame(0xC1, deflated(manyA)), {}, 1009, Fresh},
        Row{"InflatesToTheLimit",
            frame(0xC1, deflated(manyA.left(limit))),
            {"text:" + std::string(limit, 'a')},
            0,
            Fresh},
        Row{"InflatesPastTheLimitInFragments",
            frame(0x41, deflated(manyA).left(2)) + frame(0x80, deflated(manyA).mid(2)),
            {},
            1009,
            KeptContext},
        Row{"CompressedBytesOverTheLimit",
            frame(0xC1, QByteArray(limit + 1, '\0')),
            {},
            1009,
            Fresh}),
    [](const auto& row) { return std::string(row.param.name); });

// A sink that stops after each text: a connection whose turn is used up.
struct Stopping : FrameSink
{
    bool onText(QString message) override
    {
        texts.push_back(message);
        // False ends the feed right after this message, leaving the bytes behind it unread for the
        // caller to offer again.
        return false;
    }
    void onPing(const QByteArray&) override {}
    void onClose(int, const QString&) override {}
    QStringList texts;
};

TEST(FrameReader, StopsRightAfterTheMessageTheSinkStoppedAtAndGoesOnFromThere)
{
    const QByteArray stream = text("one") + text("two");
    FrameReader reader(limit);
    Stopping sink;
    const qsizetype used = reader.feed(stream.constData(), stream.size(), sink);
    // Each frame is 2 header bytes, 4 key bytes and 3 of payload, so 9 of the 18 bytes are used
    // and "two" is untouched.
    EXPECT_EQ(used, text("one").size());
    EXPECT_EQ(sink.texts, QStringList{QStringLiteral("one")});
    // The sink stops again after "two", but that is also the end of the input, so the count is
    // still the whole remainder.
    EXPECT_EQ(reader.feed(stream.constData() + used, stream.size() - used, sink),
              stream.size() - used);
    EXPECT_EQ(sink.texts, (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    EXPECT_EQ(reader.heldBytes(), 0) << "nothing is held between messages";
}

TEST(FrameReader, HoldsOnlyTheMessageInFragmentsAndFailsBeforeKeepingATooBigOne)
{
    FrameReader reader(limit);
    Stopping sink;
    // 0x01 has no FIN bit, so the message stays open and its three bytes must be kept for the
    // frames to come.
    const QByteArray first = frame(0x01, "abc");
    reader.feed(first.constData(), first.size(), sink);
    EXPECT_TRUE(reader.inMessage());
    EXPECT_GT(reader.heldBytes(), 0);
    // Only the header of a frame that would pass the limit: refused before its payload comes.
    const QByteArray header = frame(0x80, QByteArray(limit, 'x')).left(8); // 16-bit length, mask
    // The announced 1000 bytes would pass on their own; with the 3 already held they make 1003,
    // over the limit. The 8 bytes fed are 2 of header, 2 of length and 4 of key, so no payload has
    // arrived.
    reader.feed(header.constData(), header.size(), sink);
    EXPECT_EQ(reader.failure(), FrameReader::TooBig);
    // Failing also lets go of the "abc" held from the first fragment.
    EXPECT_EQ(reader.heldBytes(), 0);
}

} // namespace
