// One accepted TCP connection of the host's own layer (internal): a non-blocking descriptor,
// plain or TLS, read once per turn into a buffer its thread shares, written from a queue of
// whole frames with one system call for as many as fit, and watched for writability only while
// bytes are left over. Used on the thread that owns it only.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSocketNotifier>

#include <functional>
#include <memory>

using SSL = struct ssl_st;

namespace KemWebSocket {

class TlsContext;

/// What the socket tells its owner.
class SocketEvents
{
public:
    virtual ~SocketEvents() = default;
    /// Bytes (or the end) can be read: call read().
    virtual void onReadable() = 0;
    /// \a bytes more were taken by the system.
    virtual void onSent(qint64 bytes) = 0;
    /// The connection broke (reset, or a write failed); nothing more goes out.
    virtual void onBroken() = 0;
};

class StreamSocket
{
public:
    /// Takes \a descriptor (non-blocking, connected); with \a tls the connection is TLS and its
    /// handshake runs first, unseen by the owner. \a events must outlive the socket.
    StreamSocket(int descriptor, const TlsContext* tls, SocketEvents& events);
    ~StreamSocket();
    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;

    /// What read() found.
    enum class ReadResult
    {
        Bytes,   ///< bytes were read
        Nothing, ///< nothing now
        End,     ///< the peer closed, or the connection broke
    };
    /// Reads once into \a buffer, at most \a capacity bytes; \a size says how many were read.
    ReadResult read(char* buffer, qsizetype capacity, qsizetype* size);

    /// Watches for readability, or stops.
    void setReading(bool reading);

    /// Queues \a bytes to go out behind what waits; write() sends them.
    void queue(const QByteArray& bytes);
    /// Writes as much of the queue as the system takes now; watches for writability while
    /// some is left. Returns false when the connection broke.
    bool write();
    /// queue() for small frames that come in floods (pongs): they join the last such buffer
    /// while it has not begun to go out, so that what waits costs its bytes and not a buffer
    /// each.
    void queueJoined(const QByteArray& bytes);
    /// Drops the queued bytes that have not begun to go out.
    void dropQueued();
    /// Bytes queued and not taken by the system.
    qint64 unsentBytes() const { return m_unsentBytes; }
    /// Whether queued bytes wait beyond the frame being written.
    bool hasQueued() const
    {
        return m_frames.size() > 1 || (m_frames.size() == 1 && m_offset == 0 && !m_tlsWritePending);
    }

    /// Ends the sending direction once the queue is out: the peer reads the end after the last
    /// byte.
    void shutdownWhenSent();
    /// Makes closing a reset, dropping what the kernel still holds for the peer.
    void resetOnClose();
    /// Drops what the peer has sent and nobody will read, so that closing is not a reset.
    void discardInput();

    /// Whether TLS holds decrypted bytes that no readability will announce.
    bool hasBufferedInput() const;

    bool isOpen() const { return m_descriptor >= 0; }
    /// Closes the descriptor (a FIN, or a reset after resetOnClose()).
    void close();

    QHostAddress peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    bool isTls() const { return m_ssl != nullptr; }

private:
    void onReadActivated();
    void onWriteActivated();
    bool continueTlsHandshake();
    void watchWrites(bool watch);
    // One write of what the queue holds; the bytes taken, 0 when none, -1 on a broken
    // connection.
    qint64 writeOnce();

    int m_descriptor;
    SSL* m_ssl = nullptr;
    SocketEvents& m_events;
    QHostAddress m_peerAddress;
    quint16 m_peerPort = 0;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier; // made on the first partial write
    QList<QByteArray> m_frames; // no allocation while empty, as on an idle connection
    qsizetype m_offset = 0;     // of the first frame, already sent
    qint64 m_unsentBytes = 0;
    bool m_tlsHandshaking = false;
    bool m_tlsReadWantsWrite = false; // a TLS read waits for the socket to be writable
    bool m_shutdownPending = false;
    bool m_tlsWritePending = false; // OpenSSL holds part of the first frame, to be retried
    bool m_tlsEnded = false;        // the end came behind bytes not handled yet
    bool m_lastJoinable = false;    // the last queued buffer takes queueJoined() bytes
    bool m_broken = false;
};

} // namespace KemWebSocket
