/*
 * Turns a connection's bytes into FrameSink calls, as a state machine whose state lives in the
 * reader between calls. feed() gathers a header, startFrame() checks it and sets up the frame, the
 * payload is unmasked into m_message or m_control, and endFrame() hands the result over. A text
 * that is wholly present in one frame skips this assembly and goes through a per-thread buffer.
 * Each header overwrites the frame's state, while the message's state lasts across fragments, so a
 * ping between two fragments leaves the message intact. A failure or a close ends reading for
 * good.
 */
#include "websocket_reader_p.h"

#include "websocket_deflate_p.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace KemWebSocket {

namespace {

constexpr int opContinuation = 0x0;
constexpr int opText = 0x1;
constexpr int opBinary = 0x2;
constexpr int opClose = 0x8;
constexpr int opPing = 0x9;
constexpr int opPong = 0xA;
constexpr qsizetype maxControlPayload = 125;
// What the scratch buffer of single-frame texts keeps between messages.
constexpr qsizetype scratchKeptBytes = qsizetype{256} << 10;

// The header's size once its second byte is known.
int headerSize(uchar second)
{
    // The low seven bits are the length or a marker for a longer form: 0x85 gives 2 + 4 = 6 bytes,
    // 0xFE gives 2 + 2 + 4 = 8, and 0xFF gives 2 + 8 + 4 = 14, which is all that m_header can
    // hold.
    const int length = second & 0x7f;
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((second & 0x80) ? 4 : 0);
}

// Unmasks \a size bytes from \a in into \a out, the first of them at \a offset in the mask,
// eight at a time.
void unmask(const uchar* in, uchar* out, qsizetype size, const std::array<uchar, 4>& mask,
            quint64 offset)
{
    // The mask is turned to start at the offset and laid down twice: offset 3 gives mask bytes 3,
    // 0, 1, 2, 3, 0, 1, 2. Since 8 is a multiple of 4, the same key fits every following word.
    uchar rotated[8];
    for (std::size_t i = 0; i < 8; ++i) {
        rotated[i] = mask[std::size_t((offset + i) & 3)];
    }
    quint64 key;
    std::memcpy(&key, rotated, 8);
    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 word;
        // memcpy because neither buffer need be aligned for a quint64. Key and data are loaded the
        // same way, so the XOR pairs the same bytes on either byte order.
        std::memcpy(&word, in + i, 8);
        word ^= key;
        std::memcpy(out + i, &word, 8);
    }
    // The last 0 to 7 bytes. Here i goes on from a multiple of 8, so i & 7 starts at the first
    // rotated byte.
    for (; i < size; ++i) {
        out[i] = in[i] ^ rotated[i & 7];
    }
}

// Where a whole single-frame text is unmasked before it is decoded: one per thread, so that
// such a message (the common case) costs no allocation of its own.
QByteArray& scratch()
{
    static thread_local QByteArray bytes;
    return bytes;
}

// Where a compressed message is inflated, one per thread like scratch().
QByteArray& inflated()
{
    // Separate from scratch() because feed() may pass compressed bytes lying in scratch() as the
    // input while this buffer takes the output.
    static thread_local QByteArray bytes;
    return bytes;
}

} // namespace

bool FrameReader::isValidCloseCode(int code)
{
    // 1005 and 1006 are codes for local reporting and must not appear in a frame, so a client that
    // sends one is refused.
    return (code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006) ||
           (code >= 3000 && code <= 4999);
}

// Returns false so that callers can record the failure and leave in one statement. The partial
// message is released, and as feed() tests m_failure before each frame, later calls consume
// nothing.
bool FrameReader::fail(Failure failure, const char* reason)
{
    m_failure = failure;
    m_reason = reason;
    m_message = QByteArray();
    m_control = QByteArray();
    return false;
}

// Checks the header in m_header and sets the frame up; false when the frame is refused.
bool FrameReader::startFrame()
{
    const uchar first = m_header[0];
    const uchar second = m_header[1];
    const bool marked = (first & 0x40) != 0; // RSV1: the message is compressed
    // 0x30 covers the other two reserved bits, which are refused even when a deflate session is
    // set.
    if ((first & 0x30) || (marked && !m_deflate)) {
        return fail(ProtocolError, "Reserved bits set without an extension");
    }
    if (!(second & 0x80)) {
        return fail(ProtocolError, "A client frame must be masked");
    }
    m_final = (first & 0x80) != 0;
    m_opcode = first & 0x0f;
    quint64 length = second & 0x7f;
    int offset = 2;
    if (length == 126) {
        length = qFromBigEndian<quint16>(m_header.data() + 2);
        offset = 4;
    } else if (length == 127) {
        length = qFromBigEndian<quint64>(m_header.data() + 2);
        offset = 10;
        // The top bit must be zero. This also keeps the length below 2^63, which the size sum for
        // continuation frames relies on.
        if (length >> 63) {
            return fail(ProtocolError, "Frame length out of range");
        }
    }
    // The mask is the header's last four bytes, so it starts at 2, 4 or 10 depending on the length
    // form.
    std::copy_n(m_header.begin() + offset, 4, m_mask.begin());
    m_remaining = length;
    m_maskOffset = 0;

    switch (m_opcode) {
    case opClose:
    case opPing:
    case opPong:
        // Control frames may come between a message's fragments, so these cases leave m_inMessage,
        // m_compressed, m_utf8 and m_message alone.
        if (!m_final) {
            return fail(ProtocolError, "A control frame must not be fragmented");
        }
        if (marked) {
            return fail(ProtocolError, "A control frame is never compressed");
        }
        if (length > maxControlPayload) {
            return fail(ProtocolError, "A control frame carries at most 125 bytes");
        }
        m_control.clear();
        break;
    case opText:
    case opBinary:
        if (m_inMessage) {
            return fail(ProtocolError, "A new message began before the last one ended");
        }
        if (m_opcode == opBinary) {
            return fail(UnsupportedData, "Binary messages are not supported");
        }
        // Refused on the declared length, before any payload is stored. For a compressed message
        // this bounds only the compressed bytes; deliverCompressed() applies the limit to the
        // inflated ones.
        if (length > quint64(m_maxMessageBytes)) {
            return fail(TooBig, "Message too big");
        }
        m_inMessage = true;
        m_compressed = marked;
        // Reset at a message's first frame only, so that a character split between two fragments
        // still validates.
        m_utf8.reset();
        break;
    case opContinuation:
        if (!m_inMessage) {
            return fail(ProtocolError, "A continuation frame without a message");
        }
        if (marked) {
            return fail(ProtocolError, "Only a message's first frame is marked compressed");
        }
        // Counts what earlier fragments left: with a limit of 1000 and 600 bytes held, a
        // continuation of 500 makes 1100 and is refused. Both terms are below 2^63, so the
        // unsigned sum cannot wrap.
        if (quint64(m_message.size()) + length > quint64(m_maxMessageBytes)) {
            return fail(TooBig, "Message too big");
        }
        break;
    default:
        return fail(ProtocolError, "Unknown opcode");
    }
    m_inFrame = true;
    return true;
}

// The frame's payload is all there; false when reading ends or the sink asked to stop.
bool FrameReader::endFrame(FrameSink& sink, bool* stop)
{
    // Cleared before any sink call or return, so the next byte fed starts a new header.
    m_inFrame = false;
    m_headerBytes = 0;
    switch (m_opcode) {
    case opPing:
        sink.onPing(std::exchange(m_control, QByteArray()));
        return true;
    case opPong:
        m_control = QByteArray();
        sink.onPong();
        return true;
    case opClose: {
        // Set before the payload is checked, so closeReceived() is true even when the close frame
        // itself turns out to be malformed.
        m_closed = true;
        const QByteArray payload = std::exchange(m_control, QByteArray());
        if (payload.size() == 1) {
            return fail(ProtocolError, "A close frame's code takes two bytes");
        }
        if (payload.isEmpty()) {
            // Returns false without a failure: reading ends here because the client closed, not
            // because of an error.
            sink.onClose(1005, QString());
            return false;
        }
        // The code comes first, in network byte order: bytes 0x03 0xE8 give 1000. What follows it
        // is the reason, possibly empty.
        const int code = qFromBigEndian<quint16>(payload.constData());
        if (!isValidCloseCode(code)) {
            return fail(ProtocolError, "Invalid close code");
        }
        Utf8Validator reason;
        if (!reason.feed(reinterpret_cast<const uchar*>(payload.constData()) + 2,
                         payload.size() - 2) ||
            !reason.isComplete()) {
            return fail(InvalidPayload, "The close reason is not UTF-8");
        }
        sink.onClose(code, QString::fromUtf8(payload.constData() + 2, payload.size() - 2));
        return false;
    }
    default:
        break;
    }
    // More fragments are to come. The text stays in m_message and the message stays open.
    if (!m_final) {
        return true;
    }
    if (m_compressed) {
        m_inMessage = false;
        const QByteArray compressed = std::exchange(m_message, QByteArray());
        return deliverCompressed(reinterpret_cast<const uchar*>(compressed.constData()),
                                 compressed.size(), sink, stop);
    }
    // Each piece was validated as it arrived, so all that can still be wrong is a multi-byte
    // character cut off at the end.
    if (!m_utf8.isComplete()) {
        return fail(InvalidPayload, "The text ends inside a character");
    }
    m_inMessage = false;
    const QByteArray text = std::exchange(m_message, QByteArray());
    m_lastTextBytes = text.size();
    m_lastTextCompressed = m_compressed;
    // A sink that wants a pause sets stop but still gets true back, which keeps a pause distinct
    // from the end of reading.
    if (!sink.onText(QString::fromUtf8(text))) {
        *stop = true;
    }
    return true;
}

// A compressed message, whole: inflated within the limit, checked as UTF-8 and handed over.
bool FrameReader::deliverCompressed(const uchar* data, qsizetype size, FrameSink& sink, bool* stop)
{
    QByteArray& text = inflated();
    // The limit goes into inflate() as well, since a small compressed message may expand to far
    // more than its own size.
    const Inflater::Result result = m_deflate->inflate(data, size, m_maxMessageBytes, text);
    if (result == Inflater::Result::TooBig) {
        text = QByteArray();
        return fail(TooBig, "Message too big");
    }
    if (result == Inflater::Result::Corrupt) {
        return fail(InvalidPayload, "The compressed message is not deflate data");
    }
    Utf8Validator utf8;
    // The validation feed() skips for compressed payloads happens here, on the whole text at once.
    if (!utf8.feed(reinterpret_cast<const uchar*>(text.constData()), text.size()) ||
        !utf8.isComplete()) {
        return fail(InvalidPayload, "The text is not UTF-8");
    }
    // Set before onText() so that the sink can ask for the size and the compression from inside
    // the call.
    m_lastTextBytes = text.size();
    m_lastTextCompressed = m_compressed;
    if (!sink.onText(QString::fromUtf8(text))) {
        *stop = true;
    }
    if (text.capacity() > scratchKeptBytes) {
        text = QByteArray();
    }
    return true;
}

// The return value counts consumed bytes. When the sink stops reading, it ends right behind the
// delivered message, and the caller must pass the rest again.
qsizetype FrameReader::feed(const char* data, qsizetype size, FrameSink& sink)
{
    const auto* bytes = reinterpret_cast<const uchar*>(data);
    qsizetype at = 0;
    while (at < size && m_failure == None && !m_closed) {
        if (!m_inFrame) {
            // The header, which may itself arrive in pieces.
            while (at < size && m_headerBytes < 2) {
                m_header[std::size_t(m_headerBytes++)] = bytes[at++];
            }
            if (m_headerBytes < 2) {
                break;
            }
            const int wanted = headerSize(m_header[1]);
            while (at < size && m_headerBytes < wanted) {
                m_header[std::size_t(m_headerBytes++)] = bytes[at++];
            }
            // Either the header is still incomplete and is kept for the next call, or startFrame()
            // has recorded a failure.
            if (m_headerBytes < wanted || !startFrame()) {
                break;
            }
        }
        // m_maskOffset is 0 only while no payload byte has been taken, so a frame whose header
        // came alone in an earlier call still qualifies. A final continuation does not, because
        // its opcode is not opText.
        if (m_opcode == opText && m_final && m_maskOffset == 0 &&
            m_remaining <= quint64(size - at)) {
            // A whole text in one frame, all there: decoded straight from the bytes read.
            const auto length = static_cast<qsizetype>(m_remaining);
            QByteArray& text = scratch();
            text.resize(length);
            auto* out = reinterpret_cast<uchar*>(text.data());
            unmask(bytes + at, out, length, m_mask, 0);
            at += length;
            // The frame and message state is closed before the sink is called, so stopping there
            // leaves the reader at a clean frame boundary.
            m_remaining = 0;
            m_inFrame = false;
            m_headerBytes = 0;
            m_inMessage = false;
            bool goOn = true;
            if (m_compressed) {
                bool stop = false;
                goOn = deliverCompressed(out, length, sink, &stop) && !stop;
            } else if (!m_utf8.feed(out, length) || !m_utf8.isComplete()) {
                fail(InvalidPayload, "The text is not UTF-8");
                break;
            } else {
                m_lastTextBytes = length;
                m_lastTextCompressed = false;
                goOn = sink.onText(QString::fromUtf8(text));
            }
            if (text.capacity() > scratchKeptBytes) {
                text = QByteArray(); // a thread keeps no more than the common sizes
            }
            if (!goOn) {
                break;
            }
            continue;
        }
        // The payload, unmasked into the message or the control frame as it arrives.
        const auto take =
            static_cast<qsizetype>(std::min<quint64>(m_remaining, quint64(size - at)));
        // Opcodes from 0x8 up are control frames; text and continuation frames both append to
        // m_message.
        QByteArray& target = m_opcode >= opClose ? m_control : m_message;
        const qsizetype start = target.size();
        // Grows by what has arrived, not by the declared length, so a large announced size alone
        // reserves no memory.
        target.resize(start + take);
        auto* out = reinterpret_cast<uchar*>(target.data()) + start;
        // The mask goes on where the last piece stopped: after 5 bytes, the next one uses mask
        // byte 5 & 3 = 1.
        unmask(bytes + at, out, take, m_mask, m_maskOffset);
        at += take;
        m_remaining -= quint64(take);
        m_maskOffset += quint64(take);
        if (m_opcode < opClose && !m_compressed && !m_utf8.feed(out, take)) {
            fail(InvalidPayload, "The text is not UTF-8");
            break;
        }
        // Also reached with an empty payload, so a ping without data is finished in the same pass
        // as its header.
        if (m_remaining == 0) {
            bool stop = false;
            if (!endFrame(sink, &stop) || stop) {
                break;
            }
        }
    }
    return at;
}

} // namespace KemWebSocket
