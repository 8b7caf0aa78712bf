// kem-websocket-server: an example server on the KemWebSocketCommon message layer and its host.
// It answers "echo", "add" and "later" messages and shows every error reply of the layer.
#include "message_kinds.h"

int main(int argc, char** argv)
{
    return KemWebSocket::runServer(
        argc, argv, ExampleServer::exampleKinds(),
        QStringLiteral("Example WebSocket server: answers JSON text messages of the types "
                       "\"echo\", \"add\" and \"later\"."));
}
