// The client side of the WebSocket wire format, as kem-load-client needs it: the opening
// handshake, masked client frames, and a reader that turns a server's bytes into messages.
// Plain functions and values; nothing here is shared between threads.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace KemLoad {

/// The Sec-WebSocket-Accept value that answers \a key.
QByteArray acceptValue(const QByteArray& key);

/// A Sec-WebSocket-Key: \a nonce cut or padded with zeros to 16 bytes, in base64.
QByteArray keyFromNonce(const QByteArray& nonce);

/// The opening request for \a path on \a hostHeader with \a key; offers no extension and no
/// subprotocol.
QByteArray handshakeRequest(const QByteArray& hostHeader, const QByteArray& path,
                            const QByteArray& key);

struct HandshakeResponse
{
    enum Status
    {
        Incomplete, ///< the header block has not ended yet
        Accepted,   ///< a valid 101 answer to the key
        Refused,    ///< anything else; reason says why
    };
    Status status = Incomplete;
    qsizetype size = 0; ///< bytes of the header block when Accepted; frames may follow
    QByteArray reason;
};

/// The largest header block readHandshakeResponse() waits for.
constexpr qsizetype maxHandshakeResponseBytes = 16 * 1024;

/// Checks the answer to a request made with \a key: status 101, "Upgrade: websocket", an
/// "upgrade" token in Connection, the right Sec-WebSocket-Accept, no extension or subprotocol.
/// Header names and token values are matched without case.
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

/// Appends one client frame (FIN set) carrying \a payload to \a out, masked with \a maskKey,
/// whose first byte goes on the wire first.
void appendClientFrame(QByteArray& out, Opcode opcode, const QByteArray& payload, quint32 maskKey);

/// Turns a server's bytes into messages and control frames: append() what arrives, then call
/// next() until it answers NeedMore. Fragments are put together; control frames between them
/// come out as they arrive. After Invalid the stream stays broken.
class ServerStream
{
public:
    struct Event
    {
        enum Kind
        {
            NeedMore,
            Text,
            Binary,
            Ping,
            Pong,
            Close,   ///< payload is the close frame's payload
            Invalid, ///< a protocol error; payload says what it was
        };
        Kind kind = NeedMore;
        QByteArray payload;
    };

    /// \a maxMessageBytes bounds a message and so what the stream buffers for it.
    explicit ServerStream(qint64 maxMessageBytes = 16 * 1024 * 1024)
        : m_maxMessageBytes(maxMessageBytes)
    {}

    void append(const char* data, qsizetype size);
    void append(const QByteArray& data) { append(data.constData(), data.size()); }
    Event next();
    /// Bytes received and not consumed by a complete frame yet.
    qsizetype bufferedBytes() const { return m_buffer.size() - m_consumed; }
    /// The status code of a close payload; 1005 when it has none.
    static quint16 closeCode(const QByteArray& payload);

private:
    Event invalid(const char* reason);

    qint64 m_maxMessageBytes;
    QByteArray m_buffer;
    qsizetype m_consumed = 0; ///< bytes at the start of m_buffer that frames used up
    QByteArray m_fragments;
    Opcode m_fragmentedOpcode = Opcode::Continuation; ///< Continuation: no message in progress
    QByteArray m_brokenReason;                        ///< set once broken
};

} // namespace KemLoad
