// The example WebSocket server: accepts connections and serves each text message through the
// message layer. Everything runs on the thread of the Qt event loop.
#pragma once

#include "message_kinds.h"
#include "transport.h"

#include <KemWebSocket/client_message.h>

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUrl>

#include <memory>

class QTimer;
class QWebSocket;
class QWebSocketServer;

namespace ExampleServer {

struct ServerOptions
{
    QHostAddress host = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 8765;
    qint64 maxMessageBytes = qint64{1} << 20;
    /// Replies waiting to be sent on one connection; beyond this the connection reads nothing
    /// more from its client until half of them have gone out.
    qint64 maxUnsentBytes = qint64{16} << 20;
    /// How long a connection waits, with its replies piled up, for its client to read any of
    /// them before closing with 1008.
    int stallTimeoutMs = 10000;
};

/// One client connection: owns its socket and its factory, and sends every reply of its
/// messages back over its socket.
class Connection : public QObject, public KemWebSocket::ReplyHandler
{
    Q_OBJECT
public:
    /// Takes ownership of \a socket; \a transport is the TCP socket beneath it, holding back
    /// what the client sent right behind its handshake (see Server).
    Connection(QWebSocket* socket, PausableSocket* transport, const ServerOptions& options,
               HBX::IHBXLogger& logger, QObject* parent = nullptr);
    ~Connection() override;

    /// Sends the reply's JSON text as one text message and deletes the reply.
    void handleReply(KemWebSocket::ReplyMessage* message) override;

    /// Closes the connection with \a code (1001 when the server shuts down). A peer that stops
    /// taking data for closeGraceMs before the closing handshake is over is cut off.
    void close(int code, const QString& reason);

Q_SIGNALS:
    /// The peer is gone; the connection may be deleted.
    void finished(ExampleServer::Connection* connection);

private:
    void onTextMessage(const QString& text);
    void onBinaryMessage(const QByteArray& data);
    void onBytesWritten();
    void onStalled();
    // Stops reading from the client while too many replies wait to be sent, pings' pongs
    // included; see PausableSocket.
    void applyBackPressure();
    void setReading(bool reading);

    QWebSocket* m_socket;
    QPointer<PausableSocket> m_transport;
    qint64 m_maxUnsentBytes;
    HBX::IHBXLogger& m_logger;
    ServerMessageFactory m_factory;
    QTimer* m_stallTimer;
    QTimer* m_closeTimer;
    bool m_closing = false;
};

class Server : public QObject
{
    Q_OBJECT
public:
    explicit Server(const ServerOptions& options, QObject* parent = nullptr);
    ~Server() override;

    /// Starts listening; on failure returns false and sets \a error.
    bool listen(QString* error);

    /// ws://HOST:PORT of the listening socket.
    QUrl url() const;

    /// Stops accepting, closes every connection with code 1001 and emits shutdownFinished()
    /// once all are gone, or after a grace period for peers that do not answer the close.
    void shutdown();

Q_SIGNALS:
    void shutdownFinished();

private:
    void onNewTcpConnection();
    void onHandshakeBytes(PausableSocket* tcp);
    void onNewConnection();
    void onConnectionFinished(Connection* connection);
    PausableSocket* takeTransport(const QWebSocket* socket);

    ServerOptions m_options;
    HBX::IHBXLogger& m_logger;
    PausableTcpServer* m_tcpServer;
    QTimer* m_trimTimer;
    QWebSocketServer* m_server;
    QList<QPointer<PausableSocket>> m_handshaking; // handed to m_server to upgrade
    QSet<Connection*> m_connections;
    bool m_shuttingDown = false;
};

} // namespace ExampleServer
