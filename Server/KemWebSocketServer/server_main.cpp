/*
 * Turns a command line into checked ServerOptions and runs a Server with them until a signal ends
 * it. The runServer() overloads all lead to runServerWithKinds(), which parses, lets the program
 * adjust, listens, hooks up the signals, prints the URLs and enters the event loop. A bad command
 * line ends the process with status 2 and a failed start with status 1, through fail(), so the
 * code after a check can rely on its values. Signals reach the server through socket pairs: the
 * handler writes a byte, and the event loop reads it and makes the call on its own thread.
 */
#include <KemWebSocketServer/server_main.h>

#include "redis_p.h"

#include <KemWebSocketServer/message_registry.h>
#include <KemWebSocketServer/server.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace KemWebSocket {

namespace {

// Ends the process with std::exit(), so the destructors of local objects in the callers do not
// run. Because it never returns, callers need no return or else branch after it. Callers pass 2
// for a command line that cannot be used and 1 for a start that failed.
[[noreturn]] void fail(int code, const QString& message)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                 qPrintable(message));
    std::exit(code);
}

// The value of \a option as a number from \a min to \a max; anything else ends the program.
qint64 numberValue(const QCommandLineParser& parser, const QCommandLineOption& option, qint64 min,
                   qint64 max)
{
    // toLongLong() clears ok for empty text, for trailing characters as in 12abc and for a number
    // beyond 64 bits, so the range test only has to judge real numbers. Both bounds are inclusive.
    bool ok = false;
    const qint64 value = parser.value(option).toLongLong(&ok);
    if (!ok || value < min || value > max) {
        // With --threads 2000 the range is 0 to 1024, so the text becomes: --threads needs a
        // number from 0 to 1024, not "2000".
        const QString wanted = min == 0 ? QStringLiteral("a number from 0 to %1").arg(max)
                                        : QStringLiteral("a positive number");
        // Passing all three texts to one arg() call fills the places in a single pass, so a
        // percent sequence in what the user typed is shown as typed and not filled in again.
        fail(2, QStringLiteral("--%1 needs %2, not \"%3\"")
                    .arg(option.names().first(), wanted, parser.value(option)));
    }
    return value;
}

// The default goes in as text and comes back through numberValue() when the option is not given.
// It therefore has to lie within the range that parseServerOptions() asks for, or the program
// would end without the user having typed anything wrong.
QCommandLineOption numberOption(const char* name, const char* help, qint64 defaultValue)
{
    return QCommandLineOption(QLatin1String(name),
                              QLatin1String(help) +
                                  QStringLiteral(" (default %1).").arg(defaultValue),
                              QStringLiteral("N"), QString::number(defaultValue));
}

// An option that takes a value named \a valueName, \a defaultValue when it is not given.
QCommandLineOption valueOption(const char* name, const char* help, const char* valueName,
                               const QString& defaultValue = QString())
{
    // A null defaultValue leaves the option without a default: value() then gives an empty string
    // and values() an empty list when it is not given. The value name must not be empty, since
    // that is what makes Qt treat an option as a flag.
    return QCommandLineOption(QLatin1String(name), QLatin1String(help), QLatin1String(valueName),
                              defaultValue);
}

// An option that is given or not.
QCommandLineOption flagOption(const char* name, const char* help)
{
    return QCommandLineOption(QLatin1String(name), QLatin1String(help));
}

// The value of \a option as the one of its two \a choices it names; anything else ends the
// program.
template <typename Value>
Value choiceValue(const QCommandLineParser& parser, const QCommandLineOption& option,
                  const std::pair<const char*, Value> (&choices)[2])
{
    // Without the option on the command line this is its default, so the default text has to be
    // one of the two names as well. The comparison is exact, upper and lower case included: epoll
    // matches, Epoll ends the program.
    const QString text = parser.value(option);
    for (const auto& [name, value] : choices) {
        if (text == QLatin1String(name)) {
            return value;
        }
    }
    fail(2, QStringLiteral("--%1 needs %2 or %3, not \"%4\"")
                .arg(option.names().first(), QLatin1String(choices[0].first),
                     QLatin1String(choices[1].first), text));
}

// The write ends of one socket pair per watched signal.
int g_signalFds[NSIG] = {};

void onSignal(int signalNumber)
{
    // The handler can interrupt the thread between a failed call and its look at errno, and
    // write() may change errno. Saving and restoring it keeps the interrupted code from seeing the
    // wrong error.
    const int savedErrno = errno;
    const char byte = 1;
    // Non-blocking: when a byte is already waiting, another one is not needed.
    [[maybe_unused]] const ssize_t written = ::write(g_signalFds[signalNumber], &byte, 1);
    errno = savedErrno;
}

// The handler only writes a byte into a socket pair, the one thing that is safe to do there;
// the event loop of \a context's thread reads it and runs \a onSignalled.
bool watchSignal(int signalNumber, QObject* context, const std::function<void()>& onSignalled)
{
    int fds[2];
    // Both ends are non-blocking, so neither the handler nor the event loop can hang on them, and
    // close-on-exec, so a program started from this process does not inherit them.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        return false;
    }
    // The descriptor must be in place before sigaction() below installs the handler. The table
    // starts out as zeros, so a signal arriving earlier would send its byte to descriptor 0
    // instead of the socket pair.
    g_signalFds[signalNumber] = fds[0];
    // The notifier is a child of the context object and lives on its thread. It stops listening
    // when the context is destroyed, so the context has to last as long as the signal is to be
    // acted on.
    auto* notifier = new QSocketNotifier(fds[1], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [fd = fds[1], onSignalled] {
        char byte = 0;
        // Taking the byte out is what quiets the notifier; left in the socket, it would make the
        // notifier fire again on each turn of the loop. The callback runs here as ordinary code,
        // free to allocate, lock and use Qt, which a signal handler may not.
        [[maybe_unused]] const ssize_t got = ::read(fd, &byte, 1);
        onSignalled();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, system calls that can be restarted carry on after the handler instead of
    // failing with EINTR in code that does not expect it.
    action.sa_flags = SA_RESTART;
    return ::sigaction(signalNumber, &action, nullptr) == 0;
}

// HOST:PORT, [IPv6]:PORT or :PORT (localhost).
bool parseAddress(const QString& text, QHostAddress* host, int* port)
{
    // The last colon is the separator, because an IPv6 address has colons of its own: [::1]:9090
    // splits into [::1] and 9090, and the brackets are then taken off. Text without a colon is
    // refused, so a port alone has to be written as :9090.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) {
        return false;
    }
    QString hostText = text.left(colon);
    if (hostText.startsWith(QLatin1Char('[')) && hostText.endsWith(QLatin1Char(']'))) {
        hostText = hostText.mid(1, hostText.size() - 2);
    }
    bool ok = false;
    const uint number = text.mid(colon + 1).toUInt(&ok);
    if (!ok || number > 65535) {
        return false;
    }
    *host = hostText.isEmpty() || hostText == QLatin1String("localhost")
                ? QHostAddress(QHostAddress::LocalHost)
                : QHostAddress(hostText);
    *port = static_cast<int>(number);
    // QHostAddress only reads numeric addresses and looks up no names, so any host name but
    // localhost gives a null address and false. Both outputs have been written by then; callers
    // must not use them after a false.
    return !host->isNull();
}

} // namespace

// Tells an option the user typed from one that merely has its default, which value() and values()
// do not. A name that was never set counts as not given.
bool ProgramOptionValues::isSet(const QString& name) const
{
    return m_given.value(name, false);
}

// When an option is repeated the last one wins: with --tag a --tag b this gives b, while values()
// gives both in order. A flag or an unknown name gives a null string.
QString ProgramOptionValues::value(const QString& name) const
{
    const QStringList all = m_values.value(name);
    return all.isEmpty() ? QString() : all.last();
}

QStringList ProgramOptionValues::values(const QString& name) const
{
    return m_values.value(name);
}

// Replaces whatever was stored under the name. Both maps are written together, so a name is known
// to both or to neither.
void ProgramOptionValues::set(const QString& name, const QStringList& values, bool given)
{
    m_values.insert(name, values);
    m_given.insert(name, given);
}

// For programs without options of their own: none are registered, and the null pointer skips
// handing values back.
ServerOptions parseServerOptions(const QStringList& arguments, const QString& description)
{
    return parseServerOptions(arguments, description, {}, nullptr);
}

ServerOptions parseServerOptions(const QStringList& arguments, const QString& description,
                                 const QList<ProgramOption>& programOptions,
                                 ProgramOptionValues* programValues)
{
    // A default-constructed ServerOptions supplies the numeric defaults and the Redis prefix, so
    // the help text and the parsed result follow a change made there. The defaults written as text
    // below, such as those of --host and --slow-clients, have to be kept in step by hand.
    const ServerOptions defaults;
    QCommandLineParser parser;
    parser.setApplicationDescription(description);
    parser.addHelpOption();
    const QCommandLineOption host = valueOption("host", "Address to listen on (default 127.0.0.1).",
                                                "ADDRESS", QStringLiteral("127.0.0.1"));
    const QCommandLineOption port =
        numberOption("port", "Port to listen on; 0 picks a free one", defaults.port);
    const QCommandLineOption maxMessageBytes =
        numberOption("max-message-bytes",
                     "Largest incoming message; a larger one closes its connection with 1009",
                     defaults.maxMessageBytes);
    const QCommandLineOption maxUnsentBytes = numberOption(
        "max-unsent-bytes",
        "Bytes waiting to be sent to one client (replies and pushes): beyond it the server stops "
        "reading from that client until half have gone out, and a push or late reply that does "
        "not fit is handled by --slow-clients",
        defaults.maxUnsentBytes);
    const QCommandLineOption slowClients =
        valueOption("slow-clients",
                    "What happens to a client whose pushes and late replies do not fit in "
                    "--max-unsent-bytes: close, closed at once with 1008, or drop-pushes, "
                    "the pushes that do not fit dropped and counted (default close).",
                    "POLICY", QStringLiteral("close"));
    const QCommandLineOption stallTimeoutMs = numberOption(
        "stall-timeout-ms",
        "How long a client may leave its piled-up replies unread before its connection closes "
        "with 1008",
        defaults.stallTimeoutMs);
    const QCommandLineOption threads = numberOption(
        "threads", "Threads that serve connections; 0 is one per core", defaults.threads);
    const QCommandLineOption maxConnections = numberOption(
        "max-connections",
        "Open connections at most; at the cap new clients wait until one leaves. 0 derives it "
        "from the open-files limit",
        defaults.maxConnections);
    const QCommandLineOption listenBacklog = numberOption(
        "listen-backlog",
        "Connections the kernel may hold waiting to be accepted; 0 is the system's maximum",
        defaults.listenBacklog);
    const QCommandLineOption idleTimeoutMs = numberOption(
        "idle-timeout-ms",
        "How long a connection may stay silent (pings count) before it closes with 1001",
        defaults.idleTimeoutMs);
    const QCommandLineOption messageTimeoutMs = numberOption(
        "message-timeout-ms",
        "How long a message in fragments may take to complete before its connection closes with "
        "1008",
        defaults.messageTimeoutMs);
    const QCommandLineOption allowedOrigin =
        valueOption("allowed-origin",
                    "A browser origin (scheme://host[:port]) whose pages may connect; repeat "
                    "for more, * for every origin (default: only pages of the address the "
                    "client connected to).",
                    "ORIGIN");
    const QCommandLineOption serverName =
        valueOption("server-name",
                    "A name the server answers to in a handshake's Host header, beside its own "
                    "address (localhost too on loopback); repeat for more, * for every Host. "
                    "Behind a proxy that passes the client's Host on, give the public names.",
                    "NAME");
    const QCommandLineOption tlsCert = valueOption(
        "tls-cert", "PEM file of the certificate (chain); with --tls-key serves wss://.", "FILE");
    const QCommandLineOption tlsKey =
        valueOption("tls-key", "PEM file of the certificate's private key.", "FILE");
    const QCommandLineOption eventDispatcher =
        valueOption("event-dispatcher",
                    "The serving threads' event loop: epoll, the host's own, whose turn costs "
                    "what is ready rather than every connection, or qt, Qt's default "
                    "(default epoll).",
                    "NAME", QStringLiteral("epoll"));
    const QCommandLineOption noHttpEndpoints = flagOption(
        "no-http-endpoints", "Answer every plain HTTP request with 404: no /healthz, no /metrics.");
    const QCommandLineOption metricsAddress =
        valueOption("metrics-address",
                    "Serve /metrics (and /healthz) on a plain HTTP listener of its own at "
                    "HOST:PORT instead of the main port.",
                    "HOST:PORT");
    const QCommandLineOption drainMs = numberOption(
        "drain-ms",
        "On SIGTERM, how long to drain (/healthz 503, new handshakes refused, open connections "
        "served) before closing every connection with 1001; SIGUSR1 starts draining alone",
        defaults.drainMs);
    const QCommandLineOption console = flagOption(
        "console", "Serve a console page at http://HOST:PORT/ for trying message kinds in a "
                   "browser.");
    const QCommandLineOption redis =
        valueOption("redis",
                    "Carry the topics between processes through Redis at "
                    "redis://HOST[:PORT][/DB] (redis://USER@HOST... for an ACL user); without "
                    "it, topics stay within the process.",
                    "URL");
    const QCommandLineOption redisPasswordFile = valueOption(
        "redis-password-file",
        "File whose first line is the Redis password (never on the command line).", "FILE");
    const QCommandLineOption redisPrefix = valueOption(
        "redis-prefix", "What this deployment's Redis keys and channels start with (default kem:).",
        "PREFIX", defaults.redisPrefix);
    const QCommandLineOption permessageDeflate = flagOption(
        "permessage-deflate", "Take a client's offer of permessage-deflate: messages of "
                              "--deflate-min-bytes or more go compressed, and clients may compress "
                              "theirs.");
    const QCommandLineOption deflateContext =
        valueOption("deflate-context",
                    "What a compressing connection keeps between messages: shared, nothing "
                    "(each message compressed on its own with its thread's context: no memory "
                    "per connection), or per-connection, a context of its own (the best "
                    "ratio, about 300 KiB per connection) (default shared).",
                    "MODE", QStringLiteral("shared"));
    const QCommandLineOption deflateMinBytes =
        numberOption("deflate-min-bytes", "Replies and pushes shorter than this go uncompressed",
                     defaults.deflateMinBytes);
    const QCommandLineOption deflateLevel =
        numberOption("deflate-level", "zlib's compression level, 1 (fastest) to 9 (smallest)",
                     defaults.deflateLevel);
    // The host's options are registered before the program's, because addOption() refuses a name
    // already taken. That order is what makes a clash show up as an error about the program's
    // option.
    parser.addOptions({host,
                       port,
                       maxMessageBytes,
                       maxUnsentBytes,
                       slowClients,
                       stallTimeoutMs,
                       threads,
                       maxConnections,
                       listenBacklog,
                       idleTimeoutMs,
                       messageTimeoutMs,
                       allowedOrigin,
                       serverName,
                       tlsCert,
                       tlsKey,
                       eventDispatcher,
                       noHttpEndpoints,
                       metricsAddress,
                       drainMs,
                       console,
                       redis,
                       redisPasswordFile,
                       redisPrefix,
                       permessageDeflate,
                       deflateContext,
                       deflateMinBytes,
                       deflateLevel});
    // Keeps the program's options in the order given, so that their values can be collected after
    // parsing. An empty value name makes a flag; anything else makes an option that takes a value.
    QList<QCommandLineOption> own;
    for (const ProgramOption& option : programOptions) {
        own.append(option.valueName.isEmpty()
                       ? QCommandLineOption(option.name, option.help)
                       : QCommandLineOption(option.name, option.help, option.valueName,
                                            option.defaultValue));
        if (option.name.isEmpty() || !parser.addOption(own.last())) {
            fail(2, QStringLiteral("the program's option \"%1\" is empty or one of the host's")
                        .arg(option.name));
        }
    }
    // parse() only reports errors, where process() would print and exit by itself; this keeps the
    // exit status at 2. It takes the first argument to be the program's name, so the list must
    // include it.
    if (!parser.parse(arguments)) {
        fail(2, parser.errorText() + QStringLiteral(" (see --help)"));
    }
    // parse() does not act on --help, so it is done here, ahead of the checks on values: --help
    // together with --port abc still prints the help. showHelp() ends the process.
    if (parser.isSet(QStringLiteral("help"))) {
        parser.showHelp(0);
    }
    if (!parser.positionalArguments().isEmpty()) {
        fail(2, QStringLiteral("unexpected argument: ") + parser.positionalArguments().first());
    }

    if (programValues) {
        for (const QCommandLineOption& option : own) {
            const QString name = option.names().first();
            // The given flag is kept apart from the values because values() falls back to the
            // default. An option with default x that was not typed is stored as the list x with
            // given false; a flag is stored with an empty list.
            const bool given = parser.isSet(option);
            QStringList values =
                option.valueName().isEmpty() ? QStringList() : parser.values(option);
            programValues->set(name, values, given);
        }
    }

    ServerOptions options;
    const QString hostText = parser.value(host);
    // The name localhost is handled by hand, since QHostAddress reads only numeric addresses. It
    // stands for the IPv4 loopback address.
    options.host = hostText == QLatin1String("localhost") ? QHostAddress(QHostAddress::LocalHost)
                                                          : QHostAddress(hostText);
    if (options.host.isNull()) {
        fail(2, QStringLiteral("--host needs an IP address, not \"%1\"").arg(hostText));
    }
    options.port = static_cast<quint16>(numberValue(parser, port, 0, 65535));
    constexpr qint64 maxBytes = std::numeric_limits<qint64>::max();
    // The upper bound for options stored as int, so that the casts below cannot cut a value short:
    // 3000000000 is refused rather than wrapped to a negative number.
    constexpr qint64 maxInt = std::numeric_limits<int>::max();
    options.maxMessageBytes = numberValue(parser, maxMessageBytes, 1, maxBytes);
    options.maxUnsentBytes = numberValue(parser, maxUnsentBytes, 1, maxBytes);
    options.stallTimeoutMs = static_cast<int>(numberValue(parser, stallTimeoutMs, 1, maxInt));
    options.threads = static_cast<int>(numberValue(parser, threads, 0, 1024));
    options.maxConnections = static_cast<int>(numberValue(parser, maxConnections, 0, 1 << 30));
    options.listenBacklog = static_cast<int>(numberValue(parser, listenBacklog, 0, 1 << 20));
    options.idleTimeoutMs = static_cast<int>(numberValue(parser, idleTimeoutMs, 1, maxInt));
    options.messageTimeoutMs = static_cast<int>(numberValue(parser, messageTimeoutMs, 1, maxInt));
    options.allowedOrigins = parser.values(allowedOrigin);
    options.serverNames = parser.values(serverName);
    options.eventDispatcher = choiceValue<ServerOptions::EventDispatcher>(
        parser, eventDispatcher,
        {{"epoll", ServerOptions::EventDispatcher::Epoll},
         {"qt", ServerOptions::EventDispatcher::Qt}});
    options.slowClients = choiceValue<ServerOptions::SlowClients>(
        parser, slowClients,
        {{"close", ServerOptions::SlowClients::Close},
         {"drop-pushes", ServerOptions::SlowClients::DropPushes}});
    options.httpEndpoints = !parser.isSet(noHttpEndpoints);
    options.console = parser.isSet(console);
    // The address is parsed only when the option was given, straight into the options; otherwise
    // the metrics host and port keep their ServerOptions defaults.
    if (parser.isSet(metricsAddress) &&
        !parseAddress(parser.value(metricsAddress), &options.metricsHost, &options.metricsPort)) {
        fail(2, QStringLiteral("--metrics-address needs HOST:PORT, not \"%1\"")
                    .arg(parser.value(metricsAddress)));
    }
    options.drainMs = static_cast<int>(numberValue(parser, drainMs, 0, maxInt));
    options.tlsCertificateFile = parser.value(tlsCert);
    options.tlsKeyFile = parser.value(tlsKey);
    // The two tests differ exactly when one file is named without the other. Whether the files can
    // be read is not looked at here.
    if (options.tlsCertificateFile.isEmpty() != options.tlsKeyFile.isEmpty()) {
        fail(2, QStringLiteral("--tls-cert and --tls-key go together"));
    }
    options.redisUrl = parser.value(redis);
    options.redisPasswordFile = parser.value(redisPasswordFile);
    options.redisPrefix = parser.value(redisPrefix);
    RedisAddress address;
    QString redisError;
    // The URL is parsed here only to refuse a bad one before the server starts. The parsed address
    // is dropped, and the options carry the URL as text.
    if (!options.redisUrl.isEmpty() && !parseRedisUrl(options.redisUrl, &address, &redisError)) {
        // The reason only: the URL itself may hold what the user mistook for a place for the
        // password.
        fail(2, QStringLiteral("--redis: ") + redisError);
    }
    if (options.redisUrl.isEmpty() && !options.redisPasswordFile.isEmpty()) {
        fail(2, QStringLiteral("--redis-password-file needs --redis"));
    }
    if (options.redisPrefix.isEmpty()) {
        fail(2, QStringLiteral("--redis-prefix must not be empty"));
    }
    options.permessageDeflate = parser.isSet(permessageDeflate);
    // Asks whether each option was typed, not what it holds, because all three have defaults.
    // Typing --deflate-level 6 alone therefore ends the program, even if 6 were the default.
    for (const QCommandLineOption* detail : {&deflateContext, &deflateMinBytes, &deflateLevel}) {
        if (parser.isSet(*detail) && !options.permessageDeflate) {
            fail(2, QStringLiteral("--%1 needs --permessage-deflate").arg(detail->names().first()));
        }
    }
    options.deflateContext = choiceValue<ServerOptions::DeflateContext>(
        parser, deflateContext,
        {{"shared", ServerOptions::DeflateContext::Shared},
         {"per-connection", ServerOptions::DeflateContext::PerConnection}});
    options.deflateMinBytes = static_cast<int>(numberValue(parser, deflateMinBytes, 0, maxInt));
    options.deflateLevel = static_cast<int>(numberValue(parser, deflateLevel, 1, 9));
    return options;
}

// Each signal gets its own socket pair and its own copy of the callback, so the callback can run
// more than once, for instance on SIGINT and then SIGTERM. False means at least one of them is not
// watched.
bool watchTerminationSignals(QObject* context, const std::function<void()>& onTerminate)
{
    return watchSignal(SIGINT, context, onTerminate) && watchSignal(SIGTERM, context, onTerminate);
}

bool watchDrainSignal(QObject* context, const std::function<void()>& onDrain)
{
    return watchSignal(SIGUSR1, context, onDrain);
}

namespace {

int runServerWithKinds(int argc, char** argv, FactoryMaker makeFactory,
                       const ServerProgram& program, const QStringList& kinds)
{
    // The application object comes first because the argument list, the signal notifiers and the
    // event loop depend on it. Being declared before the server, it is also destroyed after it.
    QCoreApplication app(argc, argv);
    ProgramOptionValues values;
    ServerOptions options = parseServerOptions(QCoreApplication::arguments(), program.description,
                                               program.options, &values);
    // Set before configure runs, so the program's hook sees complete options that have passed the
    // checks. A non-empty string from the hook is its error message and ends the program; what it
    // leaves in the options is not checked again in this function.
    options.consoleKinds = kinds;
    if (program.configure) {
        const QString error = program.configure(values, options);
        if (!error.isEmpty()) {
            fail(2, error);
        }
    }

    Server server(options, std::move(makeFactory));
    QString error;
    if (!server.listen(&error)) {
        fail(1, QStringLiteral("cannot listen on %1:%2: %3")
                    .arg(options.host.toString())
                    .arg(options.port)
                    .arg(error));
    }
    // Connected before any signal can start a shutdown. Leaving the event loop with 0 makes exec()
    // below return 0, which becomes the result of runServer().
    QObject::connect(&server, &Server::shutdownFinished, &app, [] { QCoreApplication::exit(0); });
    // A signal that arrives before exec() is not lost: its byte waits in the socket pair until the
    // loop starts. Watching SIGUSR1 also matters because its default action would kill the
    // process.
    if (!watchTerminationSignals(&app, [&server] { server.shutdown(); }) ||
        !watchDrainSignal(&app, [&server] { server.drain(); })) {
        fail(1, QStringLiteral("cannot watch for SIGINT, SIGTERM and SIGUSR1"));
    }

    // Runs once the server listens, so url() already has the real port, and before the line
    // announcing it is printed. A process waiting for that line can count on this hook having
    // returned.
    if (program.started) {
        program.started(server);
    }
    std::printf("listening on %s\n", qPrintable(server.url().toString()));
    if (server.metricsUrl().isValid()) {
        std::printf("metrics on %s\n", qPrintable(server.metricsUrl().toString()));
    }
    if (options.console) {
        QUrl console = server.url();
        console.setScheme(console.scheme() == QLatin1String("wss") ? QStringLiteral("https")
                                                                   : QStringLiteral("http"));
        console.setPath(QStringLiteral("/"));
        std::printf("console on %s\n", qPrintable(console.toString()));
    }
    // Output to a pipe or file is buffered, and exec() does not return until the server ends.
    // Without the flush, a process reading these lines to learn the port would wait in vain.
    std::fflush(stdout);
    return QCoreApplication::exec();
}

} // namespace

// A bare factory maker cannot say which message kinds it knows, so the console's list stays empty.
// The empty members of ServerProgram mean no extra options and no hooks.
int runServer(int argc, char** argv, FactoryMaker makeFactory, const QString& description)
{
    return runServerWithKinds(argc, argv, std::move(makeFactory),
                              ServerProgram{description, {}, {}, {}}, QStringList());
}

// The registry supplies both the factories and the list of kinds for the console page, so the two
// come from the same source.
int runServer(int argc, char** argv, const MessageRegistry& registry, const QString& description)
{
    return runServerWithKinds(argc, argv, registry.factoryMaker(),
                              ServerProgram{description, {}, {}, {}}, registry.types());
}

int runServer(int argc, char** argv, FactoryMaker makeFactory, const ServerProgram& program)
{
    return runServerWithKinds(argc, argv, std::move(makeFactory), program, QStringList());
}

int runServer(int argc, char** argv, const MessageRegistry& registry, const ServerProgram& program)
{
    return runServerWithKinds(argc, argv, registry.factoryMaker(), program, registry.types());
}

} // namespace KemWebSocket
