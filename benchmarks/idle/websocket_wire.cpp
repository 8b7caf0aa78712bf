/*
 * Turns WebSocket traffic into bytes and back for a client: the upgrade request and the check of
 * its answer, masked outgoing frames, and the server's byte stream cut into events. The key put
 * into the request must be the one later given to readHandshakeResponse(), since the answer is a
 * hash of it. ServerStream keeps its unread bytes and a half-received message between calls, so
 * frames may arrive cut at any byte. Once a frame breaks a rule, the stream reports only that
 * failure.
 */
#include "websocket_wire.h"

#include <QCryptographicHash>
#include <QList>

namespace KemIdleBench {

namespace {

// Frames a server sends without a mask and, with no extension agreed, with clear RSV bits.
constexpr quint8 finBit = 0x80;
constexpr quint8 rsvBits = 0x70;
constexpr quint8 opcodeBits = 0x0F;
constexpr quint8 maskBit = 0x80;
constexpr quint8 lengthBits = 0x7F;
// The longest length that fits the 7-bit field itself, because 126 and 127 there announce an
// extended length.
constexpr int maxControlPayload = 125;

bool isControl(Opcode opcode)
{
    return (static_cast<quint8>(opcode) & 0x08) != 0;
}

// next() asks this before it acts on an opcode, so its later branches meet only these six values.
bool isKnown(quint8 opcode)
{
    switch (static_cast<Opcode>(opcode)) {
    case Opcode::Continuation:
    case Opcode::Text:
    case Opcode::Binary:
    case Opcode::Close:
    case Opcode::Ping:
    case Opcode::Pong:
        return true;
    }
    return false;
}

HandshakeResponse refused(const QByteArray& reason)
{
    HandshakeResponse response;
    response.status = HandshakeResponse::Refused;
    response.reason = reason;
    return response;
}

// Only the list's items are lowercased, so the token must be given in lower case. "keep-alive,
// Upgrade" splits into two items, and the second matches "upgrade" once trimmed.
bool hasToken(const QByteArray& list, const QByteArray& token)
{
    for (const QByteArray& item : list.split(',')) {
        if (item.trimmed().toLower() == token) {
            return true;
        }
    }
    return false;
}

} // namespace

// Hashes the key as its base64 text, not the 16 bytes it encodes.
QByteArray acceptValue(const QByteArray& key)
{
    static const QByteArray guid("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    return QCryptographicHash::hash(key + guid, QCryptographicHash::Sha1).toBase64();
}

// A longer nonce is cut and a shorter one padded with zero bytes, so the key encodes exactly 16
// bytes.
QByteArray keyFromNonce(const QByteArray& nonce)
{
    QByteArray bytes = nonce.left(16);
    bytes.append(16 - bytes.size(), '\0');
    return bytes.toBase64();
}

// Offers no extension and no subprotocol, which is why readHandshakeResponse() refuses an answer
// that names one.
QByteArray handshakeRequest(const QByteArray& hostHeader, const QByteArray& path,
                            const QByteArray& key)
{
    return "GET " + (path.isEmpty() ? QByteArray("/") : path) +
           " HTTP/1.1\r\n"
           "Host: " +
           hostHeader +
           "\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Key: " +
           key +
           "\r\n"
           "Sec-WebSocket-Version: 13\r\n"
           "\r\n";
}

// Takes everything received so far and parses from the start on each call. Until the blank line
// arrives it returns a default response, and the caller tries again with a longer buffer.
HandshakeResponse readHandshakeResponse(const QByteArray& buffer, const QByteArray& key)
{
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffer.size() > maxHandshakeResponseBytes) {
            return refused("no end of the header block within " +
                           QByteArray::number(maxHandshakeResponseBytes) + " bytes");
        }
        return HandshakeResponse{};
    }
    // Up to the first CR of the blank line, so that every line ends with its CR.
    const QList<QByteArray> lines = buffer.left(end + 1).split('\n');
    // Trimming drops the CR, so a status line without a reason phrase is exactly 12 characters. A
    // longer one needs a space at index 12, which keeps out "HTTP/1.1 1010".
    const QByteArray statusLine = lines.constFirst().trimmed();
    // "HTTP/1.1 101" followed by a reason phrase or nothing.
    if (!statusLine.startsWith("HTTP/1.1 101") ||
        (statusLine.size() > 12 && statusLine.at(12) != ' ')) {
        return refused("status line \"" + statusLine.left(200) + "\"");
    }
    bool upgrade = false;
    bool connection = false;
    // Stays empty when the header is missing, and so fails the comparison with acceptValue()
    // below.
    QByteArray accept;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        const qsizetype colon = line.indexOf(':');
        // Covers a missing colon (-1) and an empty name (0).
        if (colon <= 0 || !line.endsWith('\r')) {
            return refused("malformed header line \"" + line.trimmed().left(200) + "\"");
        }
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "upgrade") {
            upgrade = value.toLower() == "websocket";
        } else if (name == "connection") {
            connection = hasToken(value, "upgrade");
        } else if (name == "sec-websocket-accept") {
            accept = value;
        } else if (name == "sec-websocket-extensions" || name == "sec-websocket-protocol") {
            return refused("the server chose " + line.left(colon) + " \"" + value.left(200) +
                           "\", which was not offered");
        }
    }
    if (!upgrade) {
        return refused("no \"Upgrade: websocket\"");
    }
    if (!connection) {
        return refused("no \"upgrade\" in Connection");
    }
    if (accept != acceptValue(key)) {
        return refused("Sec-WebSocket-Accept \"" + accept.left(200) + "\" does not answer the key");
    }
    HandshakeResponse response;
    response.status = HandshakeResponse::Accepted;
    // Counts the blank line too; bytes beyond this size already belong to the server's first
    // frames.
    response.size = end + 4;
    return response;
}

QByteArray clientFrame(Opcode opcode, const QByteArray& payload, quint32 maskKey)
{
    const auto size = static_cast<quint64>(payload.size());
    QByteArray frame;
    // The largest header is 2 bytes, 8 of extended length and 4 of mask.
    frame.reserve(payload.size() + 14);
    frame.append(static_cast<char>(finBit | static_cast<quint8>(opcode)));
    // A payload of 125 bytes needs one length byte; 300 is written as 126, 0x01, 0x2C; 65536 takes
    // 127 and eight bytes, highest first.
    if (size < 126) {
        frame.append(static_cast<char>(maskBit | size));
    } else if (size <= 0xFFFF) {
        frame.append(static_cast<char>(maskBit | 126));
        frame.append(static_cast<char>(size >> 8));
        frame.append(static_cast<char>(size & 0xFF));
    } else {
        frame.append(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.append(static_cast<char>((size >> shift) & 0xFF));
        }
    }
    const char mask[4] = {static_cast<char>(maskKey >> 24), static_cast<char>(maskKey >> 16),
                          static_cast<char>(maskKey >> 8), static_cast<char>(maskKey)};
    frame.append(mask, 4);
    const qsizetype header = frame.size();
    frame.append(payload);
    // Taken after the last append, which could have moved the buffer. Masking works on the frame's
    // copy and leaves the caller's payload as it was.
    char* data = frame.data() + header;
    for (qsizetype i = 0; i < payload.size(); ++i) {
        data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
    }
    return frame;
}

// The code goes first, high byte first: 1000 becomes 0x03 0xE8. The reason's length is not checked
// here; a control frame leaves 123 bytes for it.
QByteArray closePayload(quint16 code, const QByteArray& reason)
{
    QByteArray payload;
    payload.append(static_cast<char>(code >> 8));
    payload.append(static_cast<char>(code & 0xFF));
    payload.append(reason);
    return payload;
}

// 1005 is the protocol's value for a close without a code. The casts to quint8 keep a byte such as
// 0xE8 from being sign-extended where char is signed.
quint16 ServerStream::closeCode(const QByteArray& payload)
{
    if (payload.size() < 2) {
        return 1005;
    }
    return static_cast<quint16>((static_cast<quint8>(payload.at(0)) << 8) |
                                static_cast<quint8>(payload.at(1)));
}

// Drops all buffered data, because frame boundaries after a broken rule mean nothing, and makes
// every later next() repeat the reason.
ServerStream::Event ServerStream::invalid(const char* reason)
{
    m_broken = true;
    m_brokenReason = reason;
    m_buffer.clear();
    m_fragments.clear();
    return Event{Event::Invalid, m_brokenReason};
}

// Returns one event per call, or a default Event when more bytes are needed, so callers repeat it
// until then. An incomplete frame stays in m_buffer and its header is read again next time.
ServerStream::Event ServerStream::next()
{
    for (;;) {
        if (m_broken) {
            return Event{Event::Invalid, m_brokenReason};
        }
        if (m_buffer.size() < 2) {
            return Event{};
        }
        // Points into m_buffer, so it must not be used after the remove() below.
        const auto* bytes = reinterpret_cast<const quint8*>(m_buffer.constData());
        const bool fin = (bytes[0] & finBit) != 0;
        const quint8 opcodeValue = bytes[0] & opcodeBits;
        if ((bytes[0] & rsvBits) != 0) {
            return invalid("a frame with RSV bits set, but no extension was agreed");
        }
        if (!isKnown(opcodeValue)) {
            return invalid("a frame with an unknown opcode");
        }
        if ((bytes[1] & maskBit) != 0) {
            return invalid("a masked frame from the server");
        }
        const auto opcode = static_cast<Opcode>(opcodeValue);
        qsizetype header = 2;
        quint64 length = bytes[1] & lengthBits;
        if (length == 126 || length == 127) {
            const int lengthBytes = length == 126 ? 2 : 8;
            if (m_buffer.size() < 2 + lengthBytes) {
                return Event{};
            }
            length = 0;
            for (int i = 0; i < lengthBytes; ++i) {
                length = (length << 8) | bytes[2 + i];
            }
            header += lengthBytes;
            // Also keeps the sum with messageSoFar below from wrapping around.
            if (length >> 63) {
                return invalid("a frame length with the most significant bit set");
            }
        }
        if (isControl(opcode) && (!fin || length > maxControlPayload)) {
            return invalid("a fragmented or oversized control frame");
        }
        // The limit applies to the whole message: with a limit of 1000, a 500-byte frame after 600
        // bytes of fragments is refused. Testing before the payload is complete means an oversized
        // frame is never collected first.
        const quint64 messageSoFar = isControl(opcode) ? 0 : quint64(m_fragments.size());
        if (length + messageSoFar > static_cast<quint64>(m_maxMessageBytes)) {
            return invalid("a message larger than the client accepts");
        }
        // The checks above ensured that the header is complete, so the subtraction cannot go
        // negative.
        if (static_cast<quint64>(m_buffer.size() - header) < length) {
            return Event{};
        }
        const auto size = static_cast<qsizetype>(length);
        QByteArray payload = m_buffer.mid(header, size);
        m_buffer.remove(0, header + size);

        // Control frames may come between the fragments of a message, so they return without
        // touching the fragment state.
        if (isControl(opcode)) {
            switch (opcode) {
            case Opcode::Ping:
                return Event{Event::Ping, payload};
            case Opcode::Pong:
                return Event{Event::Pong, payload};
            default:
                // The payload is either empty or starts with a two-byte code.
                if (payload.size() == 1) {
                    return invalid("a close frame with a one-byte payload");
                }
                return Event{Event::Close, payload};
            }
        }
        if (opcode == Opcode::Continuation) {
            // Continuation in m_fragmentedOpcode means that no message is under way. A
            // single-frame message sets and resets it within one pass.
            if (m_fragmentedOpcode == Opcode::Continuation) {
                return invalid("a continuation frame outside a fragmented message");
            }
            m_fragments.append(payload);
        } else {
            if (m_fragmentedOpcode != Opcode::Continuation) {
                return invalid("a new message inside a fragmented one");
            }
            m_fragmentedOpcode = opcode;
            m_fragments = payload;
        }
        if (!fin) {
            continue;
        }
        // The kind comes from the message's first frame, as continuation frames do not carry it,
        // and must be read before the reset.
        const Event::Kind kind = m_fragmentedOpcode == Opcode::Text ? Event::Text : Event::Binary;
        m_fragmentedOpcode = Opcode::Continuation;
        QByteArray message;
        // Leaves m_fragments empty, so that the next message's size check starts from zero.
        message.swap(m_fragments);
        return Event{kind, message};
    }
}

} // namespace KemIdleBench
