// permessage-deflate for the host's WebSocket layer (internal): the client's offer read and
// answered, messages inflated within the size limit, and texts deflated, with zlib. A connection
// either keeps compression contexts of its own, which remember earlier messages (the best
// ratio, some hundreds of KiB per connection once used), or borrows its thread's, which start
// afresh with every message and cost a connection nothing. Used on one thread.
#pragma once

#include <QByteArray>

#include <array>
#include <memory>

struct z_stream_s;

namespace KemWebSocket {

/// What the handshake agreed on for one connection.
struct DeflateAgreement
{
    bool accepted = false;
    bool serverNoContextTakeover = false;
    bool clientNoContextTakeover = false;
    int serverMaxWindowBits = 15;        ///< the window the server compresses with
    bool answerServerWindowBits = false; ///< the offer named one, so the answer must

    /// The Sec-WebSocket-Extensions value of the answer.
    QByteArray response() const;
};

/// The server's answer to \a offers, the Sec-WebSocket-Extensions of a request (repeated headers
/// joined with ", "): the first permessage-deflate offer it can take. An offer is declined when
/// it has a parameter the extension does not define, a parameter twice, or a value out of range,
/// and when it limits the server's window to 8 bits, which zlib does not make; an extension
/// list that does not parse declines every offer in it. Without \a perConnection the server
/// keeps no context: both sides start afresh with every message.
DeflateAgreement negotiateDeflate(const QByteArray& offers, bool perConnection);

/// Raw deflate, one message at a time.
class Deflater
{
public:
    Deflater(int windowBits, int level, bool keepContext);
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    /// \a text compressed as a message's payload, without the 00 00 ff ff that ends it.
    QByteArray deflate(const QByteArray& text);

private:
    std::unique_ptr<z_stream_s> m_stream;
    const bool m_keepContext;
};

/// Raw inflate of whole messages, within a size limit.
class Inflater
{
public:
    enum class Result
    {
        Ok,
        TooBig,  ///< more than the limit; at most one chunk beyond it was inflated
        Corrupt, ///< not deflate data
    };

    explicit Inflater(bool keepContext);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    /// Inflates \a size bytes at \a data, a message's payload as it came (the 00 00 ff ff is
    /// added here), into \a out, which keeps its capacity between calls.
    Result inflate(const uchar* data, qsizetype size, qint64 maxBytes, QByteArray& out);

private:
    std::unique_ptr<z_stream_s> m_stream;
    const bool m_keepContext;
};

/// What the connections of one thread share: the settings and the contexts that keep nothing
/// between messages, made on first use.
class DeflateThread
{
public:
    DeflateThread(bool perConnection, qsizetype minBytes, int level);
    ~DeflateThread();

    bool perConnection() const { return m_perConnection; }
    qsizetype minBytes() const { return m_minBytes; }
    int level() const { return m_level; }
    Deflater& deflater(int windowBits);
    Inflater& inflater();

private:
    const bool m_perConnection;
    const qsizetype m_minBytes;
    const int m_level;
    std::array<std::unique_ptr<Deflater>, 16> m_deflaters; // by window bits
    std::unique_ptr<Inflater> m_inflater;
};

/// A text on its way to the connections of one thread: framed plainly on first use, and
/// deflated once for each window size of the connections that borrow their thread's context.
class OutgoingText
{
public:
    explicit OutgoingText(QByteArray utf8, QByteArray plainFrame = QByteArray());

    const QByteArray& utf8() const { return m_utf8; }
    /// The size of the uncompressed frame, without making it.
    qint64 plainFrameSize() const;
    const QByteArray& plainFrame();
    /// The compressed frame made with \a thread's context for \a windowBits.
    const QByteArray& sharedDeflatedFrame(DeflateThread& thread, int windowBits);

private:
    QByteArray m_utf8;
    QByteArray m_plainFrame;
    std::array<QByteArray, 16> m_deflated; // by window bits
};

/// One connection's compression, from its agreement: its own contexts where it keeps them,
/// its thread's otherwise.
class DeflateSession
{
public:
    DeflateSession(const DeflateAgreement& agreement, DeflateThread& thread);
    ~DeflateSession();

    /// The frame that carries \a text to this connection: compressed unless it is short.
    QByteArray frameFor(OutgoingText& text);
    /// Inflates a compressed message (see Inflater::inflate).
    Inflater::Result inflate(const uchar* data, qsizetype size, qint64 maxBytes, QByteArray& out);

private:
    DeflateThread& m_thread;
    const int m_windowBits;
    const bool m_ownDeflater;
    const bool m_ownInflater;
    std::unique_ptr<Deflater> m_deflater; // made on first use
    std::unique_ptr<Inflater> m_inflater; // made on first use
};

} // namespace KemWebSocket
