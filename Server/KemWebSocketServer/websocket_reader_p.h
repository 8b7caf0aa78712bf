// The reading half of the WebSocket protocol on the server side (internal): client frames of
// every length form, masking required, messages in fragments with control frames between them,
// UTF-8 checked as the bytes arrive, the size limit applied before a payload is kept, and the
// close frame's rules. Bytes go in as they come, in pieces of any size; what they make comes out
// through a FrameSink. One reader per connection, used on its thread only.
#pragma once

#include "utf8_validator_p.h"

#include <QByteArray>
#include <QString>

#include <array>

namespace KemWebSocket {

class DeflateSession;

/// What the frames of one connection amount to.
class FrameSink
{
public:
    virtual ~FrameSink() = default;
    /// A whole text message, decoded once from its UTF-8. Returns false to stop reading: the
    /// bytes after this message are not consumed (a turn's share is used up, say).
    virtual bool onText(QString text) = 0;
    /// A ping; the server answers with a pong carrying \a payload.
    virtual void onPing(const QByteArray& payload) = 0;
    /// A pong; activity only.
    virtual void onPong() {}
    /// The client's close: \a code is 1005 when its frame had none.
    virtual void onClose(int code, const QString& reason) = 0;
};

class FrameReader
{
public:
    /// Why reading stopped for good, as the close code to answer with.
    enum Failure : int
    {
        None = 0,
        ProtocolError = 1002,   ///< a frame the protocol forbids
        UnsupportedData = 1003, ///< a binary message, which the host does not take
        InvalidPayload = 1007,  ///< a text or close reason that is not UTF-8
        TooBig = 1009,          ///< a message over the size limit
    };

    /// A reader of messages of at most \a maxMessageBytes bytes of payload.
    explicit FrameReader(qint64 maxMessageBytes)
        : m_maxMessageBytes(maxMessageBytes)
    {}

    /// Takes messages compressed with permessage-deflate, inflated by \a session (which outlives
    /// the reader); without one, a frame marked compressed is a protocol error. The size limit
    /// holds for what a message inflates to, and for its compressed bytes too.
    void setDeflate(DeflateSession* session) { m_deflate = session; }

    /// Reads what it can of \a size bytes at \a data and returns how many it consumed: all of
    /// them, unless the sink asked to stop or reading ended (a close, a failure). Whatever part
    /// of a frame was consumed is kept, so the next call goes on from there.
    qsizetype feed(const char* data, qsizetype size, FrameSink& sink);

    /// The failure that ended reading, None while it goes on.
    Failure failure() const { return m_failure; }
    /// What went wrong, in a few words, for the close frame's reason.
    const char* failureReason() const { return m_reason; }
    /// Whether the client's close frame has arrived (reading has ended).
    bool closeReceived() const { return m_closed; }
    /// Whether a message in fragments is under way (its first fragment has arrived).
    bool inMessage() const { return m_inMessage; }
    /// The UTF-8 size of the text last handed to the sink.
    qsizetype lastTextBytes() const { return m_lastTextBytes; }
    /// Whether the text last handed to the sink came compressed.
    bool lastTextCompressed() const { return m_lastTextCompressed; }
    /// Bytes this reader holds: a message not yet whole.
    qsizetype heldBytes() const { return m_message.capacity() + m_control.capacity(); }

    /// Whether \a code may be sent in a close frame (RFC 6455, section 7.4).
    static bool isValidCloseCode(int code);

private:
    bool fail(Failure failure, const char* reason);
    bool startFrame();
    bool endFrame(FrameSink& sink, bool* stop);
    bool deliverCompressed(const uchar* data, qsizetype size, FrameSink& sink, bool* stop);

    const qint64 m_maxMessageBytes;
    Failure m_failure = None;
    const char* m_reason = "";
    bool m_closed = false;
    qsizetype m_lastTextBytes = 0;
    bool m_lastTextCompressed = false;

    // The header being read.
    std::array<uchar, 14> m_header{};
    int m_headerBytes = 0;
    // The frame being read.
    bool m_inFrame = false;
    bool m_final = false;
    int m_opcode = 0;
    std::array<uchar, 4> m_mask{};
    quint64 m_remaining = 0; // payload bytes still to come
    quint64 m_maskOffset = 0;
    // The message being assembled: text only, since a binary one ends reading.
    bool m_inMessage = false;
    bool m_compressed = false; // the message under way is compressed: m_message holds deflate
    DeflateSession* m_deflate = nullptr;
    QByteArray m_message;
    Utf8Validator m_utf8;
    // A control frame's payload, at most 125 bytes.
    QByteArray m_control;
};

} // namespace KemWebSocket
