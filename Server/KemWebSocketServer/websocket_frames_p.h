// The frames a server sends (internal): final and unmasked, with the shortest length form.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtEndian>

namespace KemWebSocket {

/// The size of a server frame carrying \a payloadSize bytes: its header, in the shortest length
/// form, and the payload.
inline qint64 serverFrameSize(qint64 payloadSize)
{
    return payloadSize + (payloadSize < 126 ? 2 : payloadSize < 65536 ? 4 : 10);
}

/// A frame of \a opcode (FIN set) carrying \a payload; RSV1 set too when it is \a compressed.
inline QByteArray serverFrame(int opcode, const QByteArray& payload, bool compressed = false)
{
    const qsizetype size = payload.size();
    QByteArray frame;
    frame.reserve(serverFrameSize(size));
    frame.append(char(0x80 | (compressed ? 0x40 : 0) | opcode));
    if (size < 126) {
        frame.append(char(size));
    } else if (size < 65536) {
        frame.append(char(126));
        uchar length[2];
        qToBigEndian(quint16(size), length);
        frame.append(reinterpret_cast<const char*>(length), 2);
    } else {
        frame.append(char(127));
        uchar length[8];
        qToBigEndian(quint64(size), length);
        frame.append(reinterpret_cast<const char*>(length), 8);
    }
    frame.append(payload);
    return frame;
}

/// A text frame carrying \a utf8.
inline QByteArray textFrame(const QByteArray& utf8)
{
    return serverFrame(0x1, utf8);
}

/// A text frame carrying \a payload, a message compressed with permessage-deflate.
inline QByteArray compressedTextFrame(const QByteArray& payload)
{
    return serverFrame(0x1, payload, true);
}

/// Whether \a frame, one of the above, is marked compressed.
inline bool isCompressedFrame(const QByteArray& frame)
{
    return !frame.isEmpty() && (uchar(frame.at(0)) & 0x40) != 0;
}

/// A close frame with \a code and \a reason (cut to fit a control frame, on a character's
/// boundary); code 1005 means none, and makes an empty close frame.
inline QByteArray closeFrame(int code, const QString& reason)
{
    if (code == 1005) {
        return serverFrame(0x8, QByteArray());
    }
    QByteArray payload(2, Qt::Uninitialized);
    qToBigEndian(quint16(code), payload.data());
    QByteArray text = reason.toUtf8();
    if (text.size() > 123) {
        qsizetype cut = 123;
        while (cut > 0 && (uchar(text.at(cut)) & 0xC0) == 0x80) {
            --cut; // not inside a character
        }
        text.truncate(cut);
    }
    payload.append(text);
    return serverFrame(0x8, payload);
}

/// A pong answering a ping with \a payload.
inline QByteArray pongFrame(const QByteArray& payload)
{
    return serverFrame(0xA, payload);
}

} // namespace KemWebSocket
