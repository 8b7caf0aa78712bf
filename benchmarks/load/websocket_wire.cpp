/*
 * Writes the client's half of a WebSocket connection and reads the server's half. A caller sends
 * handshakeRequest() with a key, passes the growing reply and the same key to
 * readHandshakeResponse() until it stops answering Incomplete, and hands the bytes behind the
 * header block to a ServerStream. Outgoing frames are appended to a buffer the caller owns. The
 * free functions keep no state, while a ServerStream holds unread bytes, the fragments of a
 * message in progress and the first error, so each connection needs its own.
 */
#include "websocket_wire.h"

#include <QCryptographicHash>
#include <QList>

namespace KemLoad {

namespace {

HandshakeResponse refused(const QByteArray& reason)
{
    return HandshakeResponse{HandshakeResponse::Refused, 0, reason};
}

// Only the list's items are lowered, so the token must be given in lower case: "keep-alive,
// UPGRADE" splits into two items, and the second matches "upgrade" once trimmed and lowered.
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

QByteArray acceptValue(const QByteArray& key)
{
    // The GUID is fixed by the WebSocket protocol. It is joined to the key's base64 text, not to
    // the decoded nonce, and the raw digest rather than its hex form is encoded.
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                    QCryptographicHash::Sha1)
        .toBase64();
}

QByteArray keyFromNonce(const QByteArray& nonce)
{
    QByteArray bytes = nonce.left(16);
    // A full nonce leaves a count of 0 and gets nothing; "ab" gets 14 zero bytes.
    bytes.append(16 - bytes.size(), '\0');
    return bytes.toBase64();
}

QByteArray handshakeRequest(const QByteArray& hostHeader, const QByteArray& path,
                            const QByteArray& key)
{
    return "GET " + (path.isEmpty() ? QByteArray("/") : path) + " HTTP/1.1\r\nHost: " + hostHeader +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

HandshakeResponse readHandshakeResponse(const QByteArray& buffer, const QByteArray& key)
{
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        // The limit counts only while the blank line is missing: 16384 bytes without it still
        // wait, one more is refused.
        return buffer.size() > maxHandshakeResponseBytes
                   ? refused("no end of the header block within " +
                             QByteArray::number(maxHandshakeResponseBytes) + " bytes")
                   : HandshakeResponse{};
    }
    // Up to the first CR of the blank line, so that every line ends with its CR.
    const QList<QByteArray> lines = buffer.left(end + 1).split('\n');
    const QByteArray statusLine = lines.constFirst().trimmed();
    // "HTTP/1.1 101" has 12 characters, so index 12 must be a space or not exist; "HTTP/1.1 1010"
    // has a '0' there and is refused.
    if (!statusLine.startsWith("HTTP/1.1 101") ||
        (statusLine.size() > 12 && statusLine.at(12) != ' ')) {
        return refused("status line \"" + statusLine.left(200) + "\"");
    }
    bool upgrade = false;
    bool connection = false;
    QByteArray accept;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        const qsizetype colon = line.indexOf(':');
        // A colon at 0 would mean an empty name, and a line without its CR ended in a bare line
        // feed.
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
    // A missing header leaves accept empty, which never equals the computed value, so it is
    // refused here too. Base64 is compared with case.
    if (accept != acceptValue(key)) {
        return refused("Sec-WebSocket-Accept \"" + accept.left(200) + "\" does not answer the key");
    }
    return HandshakeResponse{HandshakeResponse::Accepted, end + 4, {}};
}

void appendClientFrame(QByteArray& out, Opcode opcode, const QByteArray& payload, quint32 maskKey)
{
    const auto size = static_cast<quint64>(payload.size());
    out.append(static_cast<char>(0x80 | static_cast<quint8>(opcode)));
    // Lengths up to 125 sit in the second header byte itself, because 126 and 127 there announce a
    // 2-byte or 8-byte length.
    const int lengthBytes = size < 126 ? 0 : size <= 0xFFFF ? 2 : 8;
    out.append(static_cast<char>(0x80 | (lengthBytes == 0 ? size : lengthBytes == 2 ? 126 : 127)));
    // Most significant byte first; without extra length bytes the shift starts at -8 and the loop
    // does not run.
    for (int shift = (lengthBytes - 1) * 8; shift >= 0; shift -= 8) {
        out.append(static_cast<char>((size >> shift) & 0xFF));
    }
    const char mask[4] = {static_cast<char>(maskKey >> 24), static_cast<char>(maskKey >> 16),
                          static_cast<char>(maskKey >> 8), static_cast<char>(maskKey)};
    out.append(mask, 4);
    const qsizetype header = out.size();
    out.append(payload);
    // Taken after the append, which may move the buffer. Masking works on the copy in out, behind
    // whatever was queued there, and leaves the caller's payload unchanged.
    char* data = out.data() + header;
    for (qsizetype i = 0; i < payload.size(); ++i) {
        data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
    }
}

void ServerStream::append(const char* data, qsizetype size)
{
    // What frames used up goes once per read, not once per frame.
    m_buffer.remove(0, m_consumed);
    // Goes back to 0 together with the removal, or next() would skip bytes it has not read.
    m_consumed = 0;
    m_buffer.append(data, size);
}

quint16 ServerStream::closeCode(const QByteArray& payload)
{
    // The quint8 casts keep bytes from 0x80 up from turning negative: 03 E8 gives 1000.
    return payload.size() < 2
               ? 1005
               : static_cast<quint16>((quint8(payload.at(0)) << 8) | quint8(payload.at(1)));
}

// Every caller passes a non-empty reason, since next() recognises a broken stream by that text
// alone.
ServerStream::Event ServerStream::invalid(const char* reason)
{
    m_brokenReason = reason;
    m_buffer.clear();
    m_consumed = 0;
    m_fragments.clear();
    return Event{Event::Invalid, m_brokenReason};
}

// Consumes a frame only once all of it is buffered, so after NeedMore the next call parses the
// same frame again from its first byte. The loop goes round only after a fragment that does not
// end its message.
ServerStream::Event ServerStream::next()
{
    for (;;) {
        if (!m_brokenReason.isEmpty()) {
            return Event{Event::Invalid, m_brokenReason};
        }
        const qsizetype available = m_buffer.size() - m_consumed;
        if (available < 2) {
            return Event{};
        }
        const auto* bytes = reinterpret_cast<const quint8*>(m_buffer.constData() + m_consumed);
        const bool fin = (bytes[0] & 0x80) != 0;
        const auto opcode = static_cast<Opcode>(bytes[0] & 0x0F);
        const bool control = (bytes[0] & 0x08) != 0;
        if ((bytes[0] & 0x70) != 0) {
            return invalid("a frame with RSV bits set, but no extension was agreed");
        }
        if ((bytes[0] & 0x07) > 2) { // 3 to 7 and 11 to 15
            return invalid("a frame with an unknown opcode");
        }
        if ((bytes[1] & 0x80) != 0) {
            return invalid("a masked frame from the server");
        }
        quint64 length = bytes[1] & 0x7F;
        const int lengthBytes = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (available < 2 + lengthBytes) {
            return Event{};
        }
        if (lengthBytes > 0) {
            length = 0;
            for (int i = 0; i < lengthBytes; ++i) {
                length = (length << 8) | bytes[2 + i];
            }
        }
        // Refused before the sum below and the casts to qsizetype, both of which rely on a length
        // under 2^63.
        if (length >> 63) {
            return invalid("a frame length with the most significant bit set");
        }
        if (control && (!fin || length > 125)) {
            return invalid("a fragmented or oversized control frame");
        }
        // Judged from the header, before the payload is waited for. Fragments count together: with
        // a limit of 10, 6 bytes held and 5 announced are refused. A control frame is no part of
        // the message and counts alone.
        if (length + (control ? 0 : quint64(m_fragments.size())) > quint64(m_maxMessageBytes)) {
            return invalid("a message larger than the client accepts");
        }
        const qsizetype header = 2 + lengthBytes;
        if (quint64(available - header) < length) {
            return Event{};
        }
        QByteArray payload = m_buffer.mid(m_consumed + header, static_cast<qsizetype>(length));
        m_consumed += header + static_cast<qsizetype>(length);
        if (control) {
            if (opcode == Opcode::Close && payload.size() == 1) {
                return invalid("a close frame with a one-byte payload");
            }
            // Returns without touching the fragments, so a message interrupted by a ping can go on
            // afterwards.
            return Event{opcode == Opcode::Ping   ? Event::Ping
                         : opcode == Opcode::Pong ? Event::Pong
                                                  : Event::Close,
                         payload};
        }
        // True when the frame and the state disagree: a continuation with nothing in progress, or
        // a text or binary frame while a message is still open.
        if ((opcode == Opcode::Continuation) != (m_fragmentedOpcode != Opcode::Continuation)) {
            return invalid(opcode == Opcode::Continuation
                               ? "a continuation frame outside a fragmented message"
                               : "a new message inside a fragmented one");
        }
        if (opcode != Opcode::Continuation) {
            m_fragmentedOpcode = opcode;
        }
        m_fragments.append(payload);
        if (fin) {
            const Event::Kind kind =
                m_fragmentedOpcode == Opcode::Text ? Event::Text : Event::Binary;
            // Reset only after the kind was read from it; the swap below empties m_fragments, so
            // the next message's size starts at zero.
            m_fragmentedOpcode = Opcode::Continuation;
            QByteArray message;
            message.swap(m_fragments);
            return Event{kind, message};
        }
    }
}

} // namespace KemLoad
