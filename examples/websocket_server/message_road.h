// The road of one incoming text message on the example server.
#pragma once

#include "message_kinds.h"

#include <HBXLogger/IHBXLogger.h>

namespace ExampleServer {

/// Serves one incoming \a text for \a client: createMessage(), process(), delete. Every text
/// gets an answer: an exception from making or processing the message is answered with an
/// "Internal error" reply (error class 3) carrying the message's uuid, while the exception's
/// own text goes to \a logger only, never to the client.
void serveText(ServerMessageFactory& factory, KemWebSocket::ReplyHandler& client,
               const QString& text, HBX::IHBXLogger& logger);

} // namespace ExampleServer
