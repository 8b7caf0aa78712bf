#include "transport.h"

namespace KemWebSocket {

void PausableTcpServer::incomingConnection(qintptr socketDescriptor)
{
    if (!m_tls) {
        auto* socket = new PausableSocket(this);
        if (socket->setSocketDescriptor(socketDescriptor)) {
            addPendingConnection(socket);
        } else {
            delete socket;
        }
        return;
    }
    // The connection is announced at once; its request becomes readable once the TLS
    // handshake is over, and a failed handshake disconnects it.
    auto* socket = new PausableSslSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(*m_tls);
    socket->startServerEncryption();
    addPendingConnection(socket);
}

} // namespace KemWebSocket
