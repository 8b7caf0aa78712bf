// The client side of the WebSocket wire format, as kem-idle-client needs it: the opening
// handshake, masked client frames, and a reader that turns a server's bytes into messages.
// Plain functions and values; nothing here is shared between threads.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace KemIdleBench {

/// The Sec-WebSocket-Accept value a server must answer \a key with: base64 of the SHA-1 of the
/// key followed by the protocol's fixed GUID.
QByteArray acceptValue(const QByteArray& key);

/// A Sec-WebSocket-Key: the 16 bytes \a nonce (any other length is cut or padded with zeros),
/// in base64.
QByteArray keyFromNonce(const QByteArray& nonce);

/// The opening request for \a path on \a hostHeader ("127.0.0.1:8765", "[::1]:8765") with
/// \a key. Offers no extension and no subprotocol.
QByteArray handshakeRequest(const QByteArray& hostHeader, const QByteArray& path,
                            const QByteArray& key);

/// What readHandshakeResponse() found at the start of a buffer.
struct HandshakeResponse
{
    enum Status
    {
        Incomplete, ///< the header block has not ended yet
        Accepted,   ///< a valid 101 answer to our key
        Refused,    ///< anything else; reason says why
    };
    Status status = Incomplete;
    /// Bytes of the header block, blank line included, when Accepted; frames may follow.
    qsizetype size = 0;
    QByteArray reason;
};

/// The largest header block readHandshakeResponse() waits for before it refuses the answer.
constexpr qsizetype maxHandshakeResponseBytes = 16 * 1024;

/// Checks the server's answer to a request made with \a key: status 101, "Upgrade: websocket",
/// an "upgrade" token in "Connection", the right Sec-WebSocket-Accept, and no extension or
/// subprotocol (none was offered). Header names and the token values are matched without case.
HandshakeResponse readHandshakeResponse(const QByteArray& buffer, const QByteArray& key);

enum class Opcode : quint8
{
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

/// One complete client frame (FIN set) carrying \a payload, masked with \a maskKey (its first
/// byte goes on the wire first).
QByteArray clientFrame(Opcode opcode, const QByteArray& payload, quint32 maskKey);

/// The payload of a close frame: \a code in network order followed by \a reason.
QByteArray closePayload(quint16 code, const QByteArray& reason = QByteArray());

/// Turns the bytes a server sends into messages and control frames, one at a time: feed what
/// arrives with append(), then call next() until it answers NeedMore. Fragmented messages are
/// put together; control frames between fragments come out as they arrive. After Invalid the
/// stream is broken and stays so.
class ServerStream
{
public:
    struct Event
    {
        enum Kind
        {
            NeedMore, ///< no complete message or control frame buffered
            Text,
            Binary,
            Ping,
            Pong,
            Close,   ///< payload is the close frame's payload (see closeCode())
            Invalid, ///< a protocol error; payload says what it was
        };
        Kind kind = NeedMore;
        QByteArray payload;
    };

    /// \a maxMessageBytes bounds a message and so what the stream buffers for it.
    explicit ServerStream(qint64 maxMessageBytes = 16 * 1024 * 1024)
        : m_maxMessageBytes(maxMessageBytes)
    {}

    void append(const char* data, qsizetype size) { m_buffer.append(data, size); }
    void append(const QByteArray& data) { m_buffer.append(data); }
    Event next();

    /// Bytes received and not consumed by a complete frame yet.
    qsizetype bufferedBytes() const { return m_buffer.size(); }

    /// The status code of a close payload, 1005 (none given) when it has none.
    static quint16 closeCode(const QByteArray& payload);

private:
    Event invalid(const char* reason);

    qint64 m_maxMessageBytes;
    QByteArray m_buffer;
    QByteArray m_fragments;
    Opcode m_fragmentedOpcode = Opcode::Continuation; ///< Continuation: no message in progress
    bool m_broken = false;
    QByteArray m_brokenReason;
};

} // namespace KemIdleBench
