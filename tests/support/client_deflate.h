// permessage-deflate as a client does it, on zlib directly rather than the host's own deflater:
// raw deflate ended with a sync flush, whose 00 00 ff ff a message's payload leaves out. The
// caller owns the z_stream (raw: window bits -15) and decides when to reset it.
#pragma once

#include <QByteArray>

#include <zlib.h>

namespace KemWebSocketTest {

/// Deflates \a text on \a stream with a sync flush and returns the message's payload: what zlib
/// made, less the 00 00 ff ff that ends a flush. \a tailed, when given, tells whether it ended so.
inline QByteArray deflatedPayload(z_stream& stream, const QByteArray& text, bool* tailed = nullptr)
{
    static const QByteArray tail("\x00\x00\xff\xff", 4);
    QByteArray payload(text.size() + 64, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.constData()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(payload.data());
    stream.avail_out = uInt(payload.size());
    deflate(&stream, Z_SYNC_FLUSH);
    payload.resize(payload.size() - qsizetype(stream.avail_out));
    const bool endsWithTail = payload.endsWith(tail);
    if (tailed) {
        *tailed = endsWithTail;
    }
    if (endsWithTail) {
        payload.chop(tail.size());
    }
    return payload;
}

/// What \a payload, a message's deflate data without its 00 00 ff ff, inflates to on \a stream.
/// \a status gets zlib's last status: Z_OK or Z_BUF_ERROR when the payload was deflate data; on
/// any other the inflating stops there.
inline QByteArray inflatedPayload(z_stream& stream, const QByteArray& payload, int* status)
{
    const QByteArray input = payload + QByteArray("\x00\x00\xff\xff", 4);
    QByteArray out;
    char chunk[4096];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
    stream.avail_in = uInt(input.size());
    do {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        *status = inflate(&stream, Z_SYNC_FLUSH);
        if (*status != Z_OK && *status != Z_BUF_ERROR) {
            break;
        }
        out.append(chunk, qsizetype(sizeof chunk - stream.avail_out));
    } while (stream.avail_out == 0);
    return out;
}

} // namespace KemWebSocketTest
