// kem-websocket-server: an example server on the KemWebSocketCommon message layer.
// It answers "echo" and "add" messages and shows every error reply of the layer.
#include "server.h"
#include "termination_signals.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

[[noreturn]] void fail(int code, const QString& message)
{
    std::fprintf(stderr, "kem-websocket-server: %s\n", qPrintable(message));
    std::exit(code);
}

// The value of \a option as a number from 1 to \a max; anything else ends the program.
qint64 positiveValue(const QCommandLineParser& parser, const QCommandLineOption& option, qint64 max)
{
    bool ok = false;
    const qint64 value = parser.value(option).toLongLong(&ok);
    if (!ok || value <= 0 || value > max) {
        fail(2, QStringLiteral("--%1 needs a positive number, not \"%2\"")
                    .arg(option.names().first(), parser.value(option)));
    }
    return value;
}

ExampleServer::ServerOptions parseOptions(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Example WebSocket server: answers JSON text messages of the types \"echo\" and \"add\"."));
    parser.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"),
                                  QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                  QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Port to listen on; 0 picks a free one (default 8765)."),
        QStringLiteral("N"), QStringLiteral("8765"));
    const QCommandLineOption maxMessageBytes(
        QStringLiteral("max-message-bytes"),
        QStringLiteral("Largest incoming message; a larger one closes its connection with 1009 "
                       "(default 1048576)."),
        QStringLiteral("N"), QStringLiteral("1048576"));
    const QCommandLineOption maxUnsentBytes(
        QStringLiteral("max-unsent-bytes"),
        QStringLiteral("Replies waiting to be sent before the server stops reading from their "
                       "client until half of them have gone out (default 16777216)."),
        QStringLiteral("N"), QStringLiteral("16777216"));
    const QCommandLineOption stallTimeoutMs(
        QStringLiteral("stall-timeout-ms"),
        QStringLiteral("How long a client may leave its piled-up replies unread before its "
                       "connection closes with 1008 (default 10000)."),
        QStringLiteral("N"), QStringLiteral("10000"));
    parser.addOptions({host, port, maxMessageBytes, maxUnsentBytes, stallTimeoutMs});
    if (!parser.parse(app.arguments())) {
        fail(2, parser.errorText() + QStringLiteral(" (see --help)"));
    }
    if (parser.isSet(QStringLiteral("help"))) {
        parser.showHelp(0);
    }
    if (!parser.positionalArguments().isEmpty()) {
        fail(2, QStringLiteral("unexpected argument: ") + parser.positionalArguments().first());
    }

    ExampleServer::ServerOptions options;
    const QString hostText = parser.value(host);
    options.host = hostText == QLatin1String("localhost") ? QHostAddress(QHostAddress::LocalHost)
                                                          : QHostAddress(hostText);
    if (options.host.isNull()) {
        fail(2, QStringLiteral("--host needs an IP address, not \"%1\"").arg(hostText));
    }
    bool ok = false;
    const uint portNumber = parser.value(port).toUInt(&ok);
    if (!ok || portNumber > 65535) {
        fail(2, QStringLiteral("--port needs a number from 0 to 65535, not \"%1\"")
                    .arg(parser.value(port)));
    }
    options.port = static_cast<quint16>(portNumber);
    options.maxMessageBytes =
        positiveValue(parser, maxMessageBytes, std::numeric_limits<qint64>::max());
    options.maxUnsentBytes =
        positiveValue(parser, maxUnsentBytes, std::numeric_limits<qint64>::max());
    options.stallTimeoutMs =
        static_cast<int>(positiveValue(parser, stallTimeoutMs, std::numeric_limits<int>::max()));
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kem-websocket-server"));
    const ExampleServer::ServerOptions options = parseOptions(app);

    ExampleServer::Server server(options);
    QString error;
    if (!server.listen(&error)) {
        fail(1, QStringLiteral("cannot listen on %1:%2: %3")
                    .arg(options.host.toString())
                    .arg(options.port)
                    .arg(error));
    }
    QObject::connect(&server, &ExampleServer::Server::shutdownFinished, &app,
                     [] { QCoreApplication::exit(0); });
    if (!ExampleServer::watchTerminationSignals(&app, [&server] { server.shutdown(); })) {
        fail(1, QStringLiteral("cannot watch for SIGINT and SIGTERM"));
    }

    std::printf("listening on %s\n", qPrintable(server.url().toString()));
    std::fflush(stdout);
    return app.exec();
}
