// The example WebSocket server: accepts connections and serves each text message through the
// message layer. Everything runs on the thread of the Qt event loop.
#pragma once

#include "message_kinds.h"

#include <KemWebSocket/client_message.h>

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUrl>

#include <memory>

class QTcpServer;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

namespace ExampleServer {

struct ServerOptions
{
    QHostAddress host = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 8765;
    qint64 maxMessageBytes = qint64{1} << 20;
    /// Replies queued for a client that does not read them; beyond this its connection closes.
    qint64 maxUnsentBytes = qint64{16} << 20;
};

/// One client connection: owns its socket and its factory, and sends every reply of its
/// messages back over its socket.
class Connection : public QObject, public KemWebSocket::ReplyHandler
{
    Q_OBJECT
public:
    /// Takes ownership of \a socket; \a transport is the TCP socket beneath it, holding back
    /// what the client sent right behind its handshake (see Server).
    Connection(QWebSocket* socket, QTcpSocket* transport, const ServerOptions& options,
               HBX::IHBXLogger& logger, QObject* parent = nullptr);
    ~Connection() override;

    /// Sends the reply's JSON text as one text message and deletes the reply. A client that
    /// lets more than maxUnsentBytes of replies pile up is closed with 1008.
    void handleReply(KemWebSocket::ReplyMessage* message) override;

    /// Closes the connection with \a code (1001 when the server shuts down). A peer that does
    /// not complete the closing handshake in time is cut off.
    void close(int code, const QString& reason);

Q_SIGNALS:
    /// The peer is gone; the connection may be deleted.
    void finished(ExampleServer::Connection* connection);

private:
    void onTextMessage(const QString& text);
    void onBinaryMessage(const QByteArray& data);

    QWebSocket* m_socket;
    qint64 m_maxUnsentBytes;
    HBX::IHBXLogger& m_logger;
    ServerMessageFactory m_factory;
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
    void onHandshakeBytes(QTcpSocket* tcp);
    void onNewConnection();
    void onConnectionFinished(Connection* connection);
    QTcpSocket* takeTransport(const QWebSocket* socket);

    ServerOptions m_options;
    HBX::IHBXLogger& m_logger;
    QTcpServer* m_tcpServer;
    QTimer* m_trimTimer;
    QWebSocketServer* m_server;
    QList<QPointer<QTcpSocket>> m_handshaking; // TCP sockets handed to m_server to upgrade
    QSet<Connection*> m_connections;
    bool m_shuttingDown = false;
};

} // namespace ExampleServer
