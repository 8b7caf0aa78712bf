// permessage-deflate in the host's WebSocket layer: the answer to a table of offers, what the
// deflater makes (checked with zlib's own inflate), the inflater's bound on what a message may
// inflate to, and which frames a connection gets in each mode. Compressed frames on the reading
// side are rows of websocket_reader_test.
#include "../support/client_deflate.h"
#include "websocket_deflate_p.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QRandomGenerator>

#include <ostream>
#include <string>

namespace {

using namespace KemWebSocket;

// One row of the negotiation table: the header value a client sends, whether the server is set to
// keep a context per connection, and the exact response expected.
struct Offer
{
    const char* name;
    QByteArray offers;
    bool perConnection;
    QByteArray answer; // empty: declined
};

void PrintTo(const Offer& offer, std::ostream* out)
{
    *out << offer.name;
}

class Offers : public ::testing::TestWithParam<Offer>
{};

TEST_P(Offers, AreAnsweredOrDeclined)
{
    const Offer& offer = GetParam();
    const DeflateAgreement agreement = negotiateDeflate(offer.offers, offer.perConnection);
    // An empty answer stands for a refusal, so acceptance is compared with that first; response()
    // is asked for only after an acceptance.
    EXPECT_EQ(agreement.accepted, !offer.answer.isEmpty());
    if (agreement.accepted) {
        EXPECT_EQ(agreement.response(), offer.answer);
    }
}

// The answer when contexts are not kept per connection: neither side refers back to earlier
// messages, so one compressed message can go to many connections.
const QByteArray shared = "permessage-deflate; server_no_context_takeover; "
                          "client_no_context_takeover";

// Offers are tried from left to right and the first acceptable one is answered: with windows of 8
// and then 9 bits, the first is declined and the answer names 9. A server window passes from 9 to
// 15 bits, written without a leading zero; zlib's raw deflate does not do 8. A client window is
// checked but not echoed in the answer. A list that does not parse is refused whole, even if its
// first offer was good.
INSTANTIATE_TEST_SUITE_P(
    Negotiation, Offers,
    ::testing::Values(
        Offer{"PlainOfferShared", "permessage-deflate", false, shared},
        Offer{"PlainOfferPerConnection", "permessage-deflate", true, "permessage-deflate"},
        Offer{"BrowsersOffer", "permessage-deflate; client_max_window_bits", false, shared},
        Offer{"ClientAsksForNoServerContext", "permessage-deflate; server_no_context_takeover",
              true, "permessage-deflate; server_no_context_takeover"},
        Offer{"ClientKeepsNoContextOfItsOwn", "permessage-deflate; client_no_context_takeover",
              true, "permessage-deflate; client_no_context_takeover"},
        Offer{"ServerWindowLimited", "permessage-deflate; server_max_window_bits=10", true,
              "permessage-deflate; server_max_window_bits=10"},
        Offer{"ServerWindowQuoted", "permessage-deflate; server_max_window_bits=\"12\"", false,
              shared + "; server_max_window_bits=12"},
        Offer{"ClientWindowGiven", "permessage-deflate; client_max_window_bits=9", false, shared},
        Offer{"SpacesAndCaseAround", "  PerMessage-Deflate ;Server_Max_Window_Bits = 11 ", true,
              "permessage-deflate; server_max_window_bits=11"},
        Offer{"OtherExtensionsPassedOver", "x-webkit-deflate-frame, permessage-deflate", false,
              shared},
        Offer{"RepeatedHeadersJoined", "foo; bar=1, permessage-deflate", true,
              "permessage-deflate"},
        Offer{"AnOfferDeclinedAndTheNextTaken",
              "permessage-deflate; server_max_window_bits=8, permessage-deflate; "
              "server_max_window_bits=9",
              true, "permessage-deflate; server_max_window_bits=9"},
        Offer{"UnknownParameterDeclinedAndTheNextTaken",
              "permessage-deflate; mystery, permessage-deflate", true, "permessage-deflate"},
        Offer{"NoOffer", "", false, ""},
        Offer{"AnotherExtensionOnly", "x-webkit-deflate-frame", false, ""},
        Offer{"ServerWindowOfEightBits", "permessage-deflate; server_max_window_bits=8", false, ""},
        Offer{"ServerWindowTooLarge", "permessage-deflate; server_max_window_bits=16", false, ""},
        Offer{"ServerWindowWithALeadingZero", "permessage-deflate; server_max_window_bits=09",
              false, ""},
        Offer{"ServerWindowWithoutAValue", "permessage-deflate; server_max_window_bits", false, ""},
        Offer{"ClientWindowTooSmall", "permessage-deflate; client_max_window_bits=7", false, ""},
        Offer{"UnknownParameter", "permessage-deflate; mystery", false, ""},
        Offer{"ParameterTwice",
              "permessage-deflate; server_no_context_takeover; server_no_context_takeover", false,
              ""},
        Offer{"ValueWhereNoneBelongs", "permessage-deflate; client_no_context_takeover=1", false,
              ""},
        Offer{"QuotedValueThatIsNoToken", "permessage-deflate; server_max_window_bits=\"1 0\"",
              false, ""},
        Offer{"SemicolonWithoutAParameter", "permessage-deflate;", false, ""},
        Offer{"ListThatDoesNotParse", "permessage-deflate, =x", false, ""}),
    [](const auto& row) { return std::string(row.param.name); });

// What zlib itself inflates of a message's payload, with the 00 00 ff ff put back.
QByteArray zlibInflate(z_stream& stream, const QByteArray& payload)
{
    // The stream is not reset here, so its window carries over from one payload to the next; a
    // caller that wants messages on their own resets it. A message ends in a flush and not in an
    // end of stream, so Z_OK is the normal outcome, and Z_BUF_ERROR only says that no more
    // progress was possible.
    int status = Z_OK;
    QByteArray out = KemWebSocketTest::inflatedPayload(stream, payload, &status);
    EXPECT_TRUE(status == Z_OK || status == Z_BUF_ERROR) << status;
    return out;
}

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The fixed seed gives the same bytes on every run, so sizes and results repeat.
    QRandomGenerator generator(3);
    for (char& byte : bytes) {
        byte = char(generator.bounded(256));
    }
    return bytes;
}

// A reply as the host writes them: a list of members, each with other values.
QByteArray members()
{
    QByteArray text = R"({"data":{"members":[)";
    // The multipliers make each name and time differ while the structure repeats: i = 1 gives
    // "member7919" and 1700104729. The largest time, at i = 39, is 1704084431 and still fits an
    // int.
    for (int i = 0; i < 40; ++i) {
        text += (i ? "," : "") + QByteArray(R"({"name":"member)") + QByteArray::number(i * 7919) +
                R"(","since":)" + QByteArray::number(1'700'000'000 + i * 104729) + "}";
    }
    return text + R"(],"room":"lobby"},"type":"join","typeId":1,"uuid":"u-1"})";
}

const QByteArray json = members();

TEST(Deflater, MakesWhatZlibInflatesForEveryKindOfText)
{
    for (const bool keepContext : {false, true}) {
        Deflater deflater(15, 6, keepContext);
        z_stream stream{};
        // Negative window bits mean raw deflate without zlib's header and checksum, here with the
        // full 32 KiB window.
        inflateInit2(&stream, -15);
        // The texts cover nothing, one byte, ordinary JSON, noise that does not shrink and a long
        // run that shrinks greatly. The JSON comes again at the end, when a kept context holds
        // other data.
        for (const QByteArray& text : {QByteArray(), QByteArray("x"), json, randomBytes(70000),
                                       QByteArray(300000, 'z'), json}) {
            const QByteArray payload = deflater.deflate(text);
            // The sender has to strip the flush marker 00 00 ff ff, which the receiver puts back;
            // the empty text is exempt from this check.
            EXPECT_FALSE(payload.endsWith(QByteArray("\x00\x00\xff\xff", 4)) && !text.isEmpty());
            EXPECT_EQ(zlibInflate(stream, payload), text) << text.size() << " bytes";
            if (!keepContext) {
                // Resetting proves that the next payload needs nothing from earlier ones. With a
                // kept context the stream must stay as it is, since later payloads may refer back
                // to earlier text.
                inflateReset(&stream);
            }
        }
        inflateEnd(&stream);
    }
}

TEST(Deflater, KeepingTheContextMakesARepeatedMessageSmaller)
{
    Deflater fresh(15, 6, false);
    Deflater kept(15, 6, true);
    EXPECT_EQ(fresh.deflate(json), fresh.deflate(json)) << "each message on its own";
    // The first size is taken before the second call, because each call changes the kept context.
    // The repeat must then take less than a quarter of it.
    const qsizetype first = kept.deflate(json).size();
    EXPECT_LT(kept.deflate(json).size() * 4, first);
}

TEST(Inflater, InflatesToTheLimitAndNoFurther)
{
    Deflater deflater(15, 9, false);
    const qint64 limit = 64 * 1024;
    Inflater inflater(false);
    QByteArray out;
    // The pointer and the size come from two separate deflate() calls. They agree because this
    // deflater keeps no context and so gives equal bytes for equal text, and both temporaries live
    // until the statement ends.
    EXPECT_EQ(inflater.inflate(reinterpret_cast<const uchar*>(deflater.deflate(json).constData()),
                               deflater.deflate(json).size(), limit, out),
              Inflater::Result::Ok);
    EXPECT_EQ(out, json);

    // A bomb: 200 MB of one byte in some 200 KB. Refused having inflated about the limit.
    const QByteArray bomb = deflater.deflate(QByteArray(200'000'000, 'a'));
    ASSERT_LT(bomb.size(), 300'000);
    // A fresh array, so the capacity checked below stems from this call alone.
    out = QByteArray();
    EXPECT_EQ(
        inflater.inflate(reinterpret_cast<const uchar*>(bomb.constData()), bomb.size(), limit, out),
        Inflater::Result::TooBig);
    // Capacity and not size is checked, as it shows the memory really taken: at most 262,144 bytes
    // for a message of 200,000,000.
    EXPECT_LE(out.capacity(), 4 * limit);

    // The limit itself is allowed: 65,536 bytes pass with a limit of 65,536 and are refused with
    // 65,535. The same inflater is used throughout, so each success also shows that the failure
    // before it left nothing behind.
    const QByteArray atLimit = deflater.deflate(QByteArray(limit, 'b'));
    EXPECT_EQ(inflater.inflate(reinterpret_cast<const uchar*>(atLimit.constData()), atLimit.size(),
                               limit, out),
              Inflater::Result::Ok)
        << "the inflater starts afresh after a refusal";
    EXPECT_EQ(out, QByteArray(limit, 'b'));
    EXPECT_EQ(inflater.inflate(reinterpret_cast<const uchar*>(atLimit.constData()), atLimit.size(),
                               limit - 1, out),
              Inflater::Result::TooBig);

    const QByteArray garbage("\xff\xff\xff\xff\xff", 5);
    EXPECT_EQ(inflater.inflate(reinterpret_cast<const uchar*>(garbage.constData()), garbage.size(),
                               limit, out),
              Inflater::Result::Corrupt);
    EXPECT_EQ(inflater.inflate(reinterpret_cast<const uchar*>(atLimit.constData()), atLimit.size(),
                               limit, out),
              Inflater::Result::Ok)
        << "and after data that is not deflate";
}

// Builds an agreement directly, without negotiating, so that a session can be tested alone.
// serverNoContext decides whether its frames stand on their own and can be shared.
DeflateAgreement agreed(bool serverNoContext, int windowBits = 15)
{
    DeflateAgreement agreement;
    agreement.accepted = true;
    agreement.serverNoContextTakeover = serverNoContext;
    agreement.clientNoContextTakeover = true;
    agreement.serverMaxWindowBits = windowBits;
    return agreement;
}

// The text a client inflates from a server frame, or the frame's payload when it is plain.
QByteArray payloadOf(const QByteArray& frame, bool* compressed)
{
    *compressed = (uchar(frame.at(0)) & 0x40) != 0;
    // The mask clears the compression bit 0x40, so a plain 0x81 and a compressed 0xC1 both compare
    // as 0x81.
    EXPECT_EQ(uchar(frame.at(0)) & 0xBF, 0x81) << "a final text frame";
    const int length = uchar(frame.at(1)) & 0x7f;
    // A length code of 126 is followed by two more length bytes and 127 by eight, giving headers
    // of 4 and 10 bytes. Frames from a server carry no masking key, so the payload follows at
    // once.
    const int header = length == 126 ? 4 : length == 127 ? 10 : 2;
    return frame.mid(header);
}

TEST(DeflateSession, SharesWhatItsThreadCompressedAndKeepsShortAndIncompressibleTextsPlain)
{
    // The 128 is the smallest size that gets compressed, which is why the text of 127 bytes below
    // stays plain.
    DeflateThread thread(false, 128, 6);
    DeflateSession first(agreed(true), thread);
    DeflateSession second(agreed(true), thread);
    DeflateSession smallWindow(agreed(true, 10), thread);

    OutgoingText text(json);
    const QByteArray a = first.frameFor(text);
    const QByteArray b = second.frameFor(text);
    // Comparing addresses shows that both frames share one buffer; equal contents would also pass
    // if the work had been done twice.
    EXPECT_EQ(a.constData(), b.constData()) << "compressed once for the thread";
    bool compressed = false;
    z_stream stream{};
    inflateInit2(&stream, -15);
    EXPECT_EQ(zlibInflate(stream, payloadOf(a, &compressed)), json);
    EXPECT_TRUE(compressed);
    EXPECT_LT(a.size(), json.size() / 3);
    inflateEnd(&stream);
    // A 10-bit window reaches back only 1024 bytes, so a frame made for 15 bits could refer to
    // data this client no longer holds. The frame in "a" is still alive, so its address cannot
    // have been reused.
    EXPECT_NE(smallWindow.frameFor(text).constData(), a.constData()) << "another window";

    OutgoingText shortText(QByteArray(127, 's'));
    EXPECT_EQ(payloadOf(first.frameFor(shortText), &compressed), QByteArray(127, 's'));
    EXPECT_FALSE(compressed);
    // Random bytes do not shrink and deflate adds its own overhead, so the session falls back to
    // the plain text.
    OutgoingText noise(randomBytes(4096));
    EXPECT_EQ(payloadOf(first.frameFor(noise), &compressed), noise.utf8());
    EXPECT_FALSE(compressed) << "larger compressed than plain";
}

TEST(DeflateSession, WithAContextOfItsOwnCompressesEveryMessageForTheClientsContext)
{
    // Contexts are kept per connection here, and a threshold of 0 means no text is too short to
    // compress.
    DeflateThread thread(true, 0, 6);
    DeflateSession session(agreed(false), thread);
    z_stream client{};
    // One stream for all three messages and no reset, as a client that keeps the server's context
    // would have it.
    inflateInit2(&client, -15);
    qsizetype previous = 0;
    for (int i = 0; i < 3; ++i) {
        // A new OutgoingText each round, so no frame can come from an earlier round's object.
        OutgoingText text(json);
        bool compressed = false;
        const QByteArray frame = session.frameFor(text);
        EXPECT_EQ(zlibInflate(client, payloadOf(frame, &compressed)), json) << "message " << i;
        EXPECT_TRUE(compressed);
        // Only the second message is compared with the one before: the first had no context to
        // draw on, while the third already follows a small one.
        if (i == 1) {
            EXPECT_LT(frame.size() * 4, previous) << "the context remembers the last one";
        }
        previous = frame.size();
    }
    inflateEnd(&client);
}

} // namespace
