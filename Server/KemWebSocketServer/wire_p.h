// What a Connection needs of the WebSocket beneath it (internal): whole frames out, whole texts
// in, reading that can stop and go on, the closing handshake. The WebSocket layer provides it
// (websocket_p.h); the connection sees nothing of sockets or frames beyond it. Used on the
// connection's thread only.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QUrl>

namespace KemWebSocket {

class OutgoingText;

/// What the wire tells its connection.
class WireEvents
{
public:
    virtual ~WireEvents() = default;
    /// A whole text message. The wire reads no further message while reading is paused, so a
    /// connection that pauses here gets nothing more until it resumes.
    virtual void onText(const QString& text) = 0;
    /// A frame of a message arrived; \a last says whether it ended the message.
    virtual void onFragment(bool last) = 0;
    /// A text of \a bytes (its UTF-8 size) arrived from the client, \a compressed or not.
    virtual void onReceived(qint64 bytes, bool compressed) = 0;
    /// What arrived in one read has been handled: anything from the client, pings included.
    virtual void onReadDone() = 0;
    /// \a bytes more went out to the client.
    virtual void onSent(qint64 bytes) = 0;
    /// The client is gone: closed, reset or cut off. Nothing more is sent or read.
    virtual void onGone() = 0;
};

class Wire
{
public:
    virtual ~Wire() = default;

    /// Where events go; set once, before start().
    virtual void setEvents(WireEvents* events) = 0;

    /// Begins serving, from the bytes that arrived right behind the handshake on, unless
    /// \a serveEarlyBytes is false (the connection closed before it started).
    virtual void start(bool serveEarlyBytes) = 0;

    /// Stops or resumes reading. A paused wire delivers no further message, and once what it
    /// holds is handled it reads nothing from the system: the client's writes wait in the
    /// kernel.
    virtual void setPaused(bool paused) = 0;

    /// Queues \a text as a message behind the others, compressed when the connection agreed to
    /// it; flush() sends it. Returns the size of the compressed frame, 0 when it went plain.
    virtual qint64 queueText(OutgoingText& text) = 0;
    /// Sends what is queued, as far as the system takes it now; the rest goes as it can.
    virtual void flush() = 0;
    /// Drops queued frames that have not begun to go out.
    virtual void dropQueued() = 0;
    /// Bytes waiting to go out: queued, and written but not taken by the system.
    virtual qint64 unsentBytes() const = 0;
    /// Whether frames wait in the queue (beyond what the system holds).
    virtual bool hasQueued() const = 0;

    /// Sends a close frame with \a code and \a reason behind what is queued, and then expects
    /// the client's answer.
    virtual void close(int code, const QString& reason) = 0;
    /// Cuts the connection at once with a reset: what waits for the client is dropped.
    virtual void abort() = 0;

    /// Whether the TCP connection is still up.
    virtual bool isConnected() const = 0;
    /// The code of the close that ended the connection: the one sent, the one received, or 1006
    /// when the connection ended without one.
    virtual int closeCode() const = 0;

    virtual QHostAddress peerAddress() const = 0;
    virtual quint16 peerPort() const = 0;
    virtual QUrl requestUrl() const = 0;
    virtual QByteArray requestHeader(const QByteArray& name) const = 0;
    virtual QString origin() const = 0;
};

} // namespace KemWebSocket
