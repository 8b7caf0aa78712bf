// kem-bare-echo-server: the floor of the server benchmark. It serves "echo" messages over Qt
// WebSockets with no message layer at all, and answers on the same terms as the example server.
//
// By default it does the work the example server must do for an echo message, written directly
// on Qt's JSON classes: parse the text with QJsonDocument, read the envelope, check uuid, type
// and data, build the reply as a QJsonObject and serialise it compactly. The text of its reply is
// the same as the example server's. What the example server costs above this is the cost of the
// message layer and of the example's own code.
//
// With --raw it parses nothing and sends each text straight back: the load client accepts a
// request's own text as its reply, so this measures Qt WebSockets and the client alone.
//
// Same command line contract as the example server: --host, --port (0 picks a free one), prints
// "listening on ws://HOST:PORT" once it listens, and exits 0 on SIGINT or SIGTERM after closing
// every connection with 1001.
#include "bench_support.h"

#include <KemWebSocketServer/server_main.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int shutdownGraceMs = 3000;
constexpr quint64 maxMessageBytes = 1024 * 1024;

QString errorReply(int errorClass, const QString& clientUuid, const QString& reason)
{
    const QJsonObject reply{
        {QStringLiteral("data"), QJsonObject{{QStringLiteral("errorClass"), errorClass},
                                             {QStringLiteral("errorMessage"), reason},
                                             {QStringLiteral("uuid"), clientUuid}}},
        {QStringLiteral("type"), QStringLiteral("error")},
        {QStringLiteral("typeId"), -1},
        {QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithBraces)}};
    return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
}

// The answer to one text: the echo reply, or an error reply for what the load never sends.
QString answer(const QString& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        return errorReply(2, QString(), QStringLiteral("Invalid JSON"));
    }
    // All four members are read, as a message layer reads every envelope; the typeId of the
    // request is not needed here, since an echo reply carries the echo kind's own typeId.
    const QJsonObject object = document.object();
    const QJsonValue data = object.value(QStringLiteral("data"));
    const QString type = object.value(QStringLiteral("type")).toString();
    [[maybe_unused]] const int typeId = object.value(QStringLiteral("typeId")).toInt(0);
    const QString uuid = object.value(QStringLiteral("uuid")).toString();
    if (uuid.isEmpty()) {
        return errorReply(1, QString(), QStringLiteral("Got message without uuid"));
    }
    if (type.isEmpty()) {
        return errorReply(1, uuid, QStringLiteral("Message has no type"));
    }
    if (type != QLatin1String("echo")) {
        return errorReply(1, uuid, QStringLiteral("Invalid type"));
    }
    if (data.isUndefined()) {
        return errorReply(1, uuid, QStringLiteral("Has invalid data part"));
    }
    constexpr int echoTypeId = 1;
    QJsonObject reply;
    reply.insert(QStringLiteral("type"), type);
    reply.insert(QStringLiteral("typeId"), echoTypeId);
    reply.insert(QStringLiteral("uuid"), uuid);
    reply.insert(QStringLiteral("data"), data);
    return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
}

class BareServer : public QObject
{
public:
    explicit BareServer(bool raw, QObject* parent = nullptr)
        : QObject(parent)
        , m_raw(raw)
        , m_server(new QWebSocketServer(QStringLiteral("kem-bare-echo-server"),
                                        QWebSocketServer::NonSecureMode, this))
    {
        connect(m_server, &QWebSocketServer::newConnection, this, &BareServer::onNewConnection);
    }

    bool listen(const QHostAddress& host, quint16 port) { return m_server->listen(host, port); }
    QString errorString() const { return m_server->errorString(); }

    QUrl url() const
    {
        QUrl url;
        url.setScheme(QStringLiteral("ws"));
        url.setHost(m_server->serverAddress().toString());
        url.setPort(m_server->serverPort());
        return url;
    }

    void shutdown()
    {
        if (m_shuttingDown) {
            return;
        }
        m_shuttingDown = true;
        m_server->close();
        if (m_sockets.isEmpty()) {
            QCoreApplication::exit(0);
            return;
        }
        const QSet<QWebSocket*> open = m_sockets;
        for (QWebSocket* socket : open) {
            socket->close(QWebSocketProtocol::CloseCodeGoingAway,
                          QStringLiteral("Server shutting down"));
        }
        QTimer::singleShot(shutdownGraceMs, this, [] { QCoreApplication::exit(0); });
    }

private:
    void onNewConnection()
    {
        while (QWebSocket* socket = m_server->nextPendingConnection()) {
            socket->setParent(this);
            if (m_shuttingDown) {
                socket->close(QWebSocketProtocol::CloseCodeGoingAway,
                              QStringLiteral("Server shutting down"));
                socket->deleteLater();
                continue;
            }
            socket->setMaxAllowedIncomingMessageSize(maxMessageBytes);
            socket->setMaxAllowedIncomingFrameSize(maxMessageBytes);
            m_sockets.insert(socket);
            if (m_raw) {
                connect(socket, &QWebSocket::textMessageReceived, socket,
                        [socket](const QString& text) { socket->sendTextMessage(text); });
            } else {
                connect(socket, &QWebSocket::textMessageReceived, socket,
                        [socket](const QString& text) { socket->sendTextMessage(answer(text)); });
            }
            connect(socket, &QWebSocket::binaryMessageReceived, socket, [socket] {
                socket->close(QWebSocketProtocol::CloseCodeDatatypeNotSupported,
                              QStringLiteral("Binary messages are not supported"));
            });
            connect(socket, &QWebSocket::disconnected, this, [this, socket] {
                m_sockets.remove(socket);
                socket->deleteLater();
                if (m_shuttingDown && m_sockets.isEmpty()) {
                    QCoreApplication::exit(0);
                }
            });
        }
    }

    bool m_raw;
    QWebSocketServer* m_server;
    QSet<QWebSocket*> m_sockets;
    bool m_shuttingDown = false;
};

[[noreturn]] void fail(int code, const QString& message)
{
    std::fprintf(stderr, "kem-bare-echo-server: %s\n", qPrintable(message));
    std::exit(code);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kem-bare-echo-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Echo server on bare Qt WebSockets: the floor of the server benchmark."));
    parser.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"),
                                  QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                  QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Port to listen on; 0 picks a free one (default 8765)."),
        QStringLiteral("N"), QStringLiteral("8765"));
    const QCommandLineOption raw(
        QStringLiteral("raw"),
        QStringLiteral("Send each text back unchanged instead of parsing it and building the "
                       "reply."));
    parser.addOptions({host, port, raw});
    if (const QString error = KemBenchSupport::readCommandLine(parser, app); !error.isEmpty()) {
        fail(2, error);
    }
    const QString hostText = parser.value(host);
    const QHostAddress address = hostText == QLatin1String("localhost")
                                     ? QHostAddress(QHostAddress::LocalHost)
                                     : QHostAddress(hostText);
    if (address.isNull()) {
        fail(2, QStringLiteral("--host needs an IP address, not \"%1\"").arg(hostText));
    }
    bool ok = false;
    const uint portNumber = parser.value(port).toUInt(&ok);
    if (!ok || portNumber > 65535) {
        fail(2, QStringLiteral("--port needs a number from 0 to 65535, not \"%1\"")
                    .arg(parser.value(port)));
    }

    BareServer server(parser.isSet(raw));
    if (!server.listen(address, static_cast<quint16>(portNumber))) {
        fail(1, QStringLiteral("cannot listen on %1:%2: %3")
                    .arg(hostText)
                    .arg(portNumber)
                    .arg(server.errorString()));
    }
    if (!KemWebSocket::watchTerminationSignals(&app, [&server] { server.shutdown(); })) {
        fail(1, QStringLiteral("cannot watch for SIGINT and SIGTERM"));
    }
    std::printf("listening on %s\n", qPrintable(server.url().toString()));
    std::fflush(stdout);
    return app.exec();
}
