// Any bytes as what a client sends after its handshake: the host's frame reader must end in the
// same state with the same messages however the bytes are split, stop only for a close or with
// one of its close codes, and never read past what it was given (AddressSanitizer watches).
// The first byte picks the size of the pieces and whether permessage-deflate is on, without or
// with a context kept between messages; the rest is the stream.
#include "websocket_deflate_p.h"
#include "websocket_reader_p.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using KemWebSocket::FrameReader;

struct Log : KemWebSocket::FrameSink
{
    bool onText(QString text) override
    {
        events += "t" + std::to_string(text.size()) + ':' + text.toStdString() + ';';
        return true;
    }
    void onPing(const QByteArray& payload) override { events += "p" + payload.toStdString() + ';'; }
    void onPong() override { events += "o;"; }
    void onClose(int code, const QString& reason) override
    {
        if (code != 1005 && !FrameReader::isValidCloseCode(code)) {
            std::fprintf(stderr, "fuzz_frames: a close with code %d came through\n", code);
            __builtin_trap();
        }
        events += "c" + std::to_string(code) + reason.toStdString() + ';';
    }
    std::string events;
};

std::string readInPieces(const char* data, qsizetype size, qsizetype piece, int deflate,
                         int* failure)
{
    FrameReader reader(4096);
    KemWebSocket::DeflateThread thread(deflate == 2, 0, 6);
    KemWebSocket::DeflateAgreement agreement;
    agreement.accepted = true;
    agreement.serverNoContextTakeover = agreement.clientNoContextTakeover = deflate != 2;
    KemWebSocket::DeflateSession session(agreement, thread);
    if (deflate != 0) {
        reader.setDeflate(&session);
    }
    Log log;
    for (qsizetype at = 0; at < size;) {
        const qsizetype length = std::min(piece, size - at);
        const qsizetype used = reader.feed(data + at, length, log);
        if (used > length || used < 0) {
            std::fprintf(stderr, "fuzz_frames: consumed %lld of %lld bytes\n",
                         static_cast<long long>(used), static_cast<long long>(length));
            __builtin_trap();
        }
        if (used < length) {
            break;
        }
        at += length;
    }
    *failure = reader.failure();
    return log.events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const auto* stream = reinterpret_cast<const char*>(data + 1);
    const auto length = static_cast<qsizetype>(size - 1);
    int wholeFailure = 0;
    int pieceFailure = 0;
    const int deflate = data[0] / 17 % 3;
    const std::string whole = readInPieces(stream, length, length + 1, deflate, &wholeFailure);
    const std::string pieces =
        readInPieces(stream, length, data[0] % 17 + 1, deflate, &pieceFailure);
    const bool knownFailure = wholeFailure == 0 || wholeFailure == 1002 || wholeFailure == 1003 ||
                              wholeFailure == 1007 || wholeFailure == 1009;
    if (whole != pieces || wholeFailure != pieceFailure || !knownFailure) {
        std::fprintf(stderr, "fuzz_frames: whole gave %s (%d), pieces %s (%d)\n", whole.c_str(),
                     wholeFailure, pieces.c_str(), pieceFailure);
        __builtin_trap();
    }
    return 0;
}
