// What a HandshakeRequest shares with the serving thread that waits for its decision
// (internal). The request's data never changes after it is made; the decision crosses threads
// once, posted under the mutex to the thread that waits, which clears the receiver when the
// handshake ends in any other way.
#pragma once

#include <KemWebSocketServer/admission.h>

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <any>
#include <functional>
#include <mutex>

namespace KemWebSocket {

/// The application's answer to one handshake request.
struct HandshakeDecision
{
    bool accepted = false;
    std::any userData;      // for an accepted one
    int status = 0;         // for a refused one: 400 to 599
    QByteArray body;        // plain text, at most 4 KiB
    QByteArray headerLines; // whole, checked header lines, each ending in CRLF
};

struct KEMWEBSOCKETSERVER_NO_EXPORT HandshakeRequest::Shared
{
    QHostAddress peerAddress;
    quint16 peerPort = 0;
    QByteArray head; // the request line and headers
    bool secure = false;

    std::mutex mutex;
    // Where the decision goes, on the serving thread; null once decided or given up.
    QObject* receiver = nullptr;
    std::function<void(HandshakeDecision)> onDecision; // runs on the receiver's thread
};

} // namespace KemWebSocket
