/// \file
/// What a server program's main() needs: the host's command line, SIGINT and SIGTERM on the event
/// loop, and one call that runs a server until it is told to stop. Main thread only.
#pragma once

#include <KemWebSocketServer/connection.h>
#include <KemWebSocketServer/kemwebsocketserver_export.h>

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

class QObject;

namespace KemWebSocket {

class MessageRegistry;
class Server;
struct ServerOptions;

/// One option of the application's own command line, read and listed by --help beside the
/// host's.
struct ProgramOption
{
    /// An option --\a name; with a \a valueName it takes a value, \a defaultValue when not given.
    ProgramOption(QString optionName, QString helpText, QString valueText = QString(),
                  QString defaultText = QString())
        : name(std::move(optionName))
        , help(std::move(helpText))
        , valueName(std::move(valueText))
        , defaultValue(std::move(defaultText))
    {}

    QString name;         ///< without the dashes: "tokens" for --tokens
    QString help;         ///< one sentence for --help
    QString valueName;    ///< what the value is, such as "FILE"; empty for a flag
    QString defaultValue; ///< the value when the option is not given
};

/// The values of the application's own options after parsing.
class KEMWEBSOCKETSERVER_EXPORT ProgramOptionValues
{
public:
    /// Whether --\a name was given.
    bool isSet(const QString& name) const;
    /// The last value given for --\a name, or its default.
    QString value(const QString& name) const;
    /// Every value given for --\a name, in order (an option may be repeated); its default alone
    /// when it was not given.
    QStringList values(const QString& name) const;

    /// Records what the parser read; parseServerOptions() fills it.
    void set(const QString& name, const QStringList& values, bool given);

private:
    QHash<QString, QStringList> m_values;
    QHash<QString, bool> m_given;
};

/// A server program: the --help text, the application's own options and what it does with
/// them before the server listens.
struct ServerProgram
{
    QString description;          ///< the first lines of --help
    QList<ProgramOption> options; ///< the application's own options
    /// Runs once the command line is read and before the server listens, on the main thread:
    /// reads the application's values and may change \a options (set ServerOptions::onHandshake,
    /// say). A non-empty result is an error: the program prints it and exits 2.
    std::function<QString(const ProgramOptionValues& values, ServerOptions& options)> configure;
    /// Runs once the server listens, on the main thread, before it serves anything: for timers
    /// of the application's that need the Server (its Redis link, say). May be empty.
    std::function<void(Server& server)> started = {};
};

/// Reads the host's options from \a arguments (the program name first): --host, --port,
/// --max-message-bytes, --max-unsent-bytes, --stall-timeout-ms, --threads, --max-connections,
/// --listen-backlog, --idle-timeout-ms, --message-timeout-ms, --allowed-origin (repeatable),
/// --server-name (repeatable), --tls-cert, --tls-key, --event-dispatcher, --no-http-endpoints,
/// --metrics-address, --drain-ms, --console, --slow-clients, --redis, --redis-password-file,
/// --redis-prefix and --help.
/// --help prints \a description and the options and exits 0; a bad option or value prints a
/// clear message starting with the application's name and exits 2. Needs a QCoreApplication.
KEMWEBSOCKETSERVER_EXPORT ServerOptions parseServerOptions(const QStringList& arguments,
                                                           const QString& description);

/// parseServerOptions() that also reads the application's own \a programOptions into
/// \a programValues (when not null); --help lists both sets. An option whose name is one of the
/// host's ends the program with exit code 2.
KEMWEBSOCKETSERVER_EXPORT ServerOptions
parseServerOptions(const QStringList& arguments, const QString& description,
                   const QList<ProgramOption>& programOptions, ProgramOptionValues* programValues);

/// Runs \a onTerminate on \a context's thread, from its event loop, when the process gets
/// SIGINT or SIGTERM. Call once per process. Returns false when the signals cannot be watched.
KEMWEBSOCKETSERVER_EXPORT bool watchTerminationSignals(QObject* context,
                                                       const std::function<void()>& onTerminate);

/// Runs \a onDrain on \a context's thread when the process gets SIGUSR1 (drain without
/// stopping). Call once per process.
KEMWEBSOCKETSERVER_EXPORT bool watchDrainSignal(QObject* context,
                                                const std::function<void()>& onDrain);

/// The whole main() of a server: makes the QCoreApplication, reads the command line, listens,
/// prints "listening on ws://HOST:PORT" on standard output (and "metrics on URL" when /metrics
/// has a listener of its own), serves until SIGINT or SIGTERM, drains for --drain-ms, then
/// closes every connection with 1001 and returns 0; SIGUSR1 starts draining. Returns 1, after a
/// message on standard error, when it cannot listen.
KEMWEBSOCKETSERVER_EXPORT int runServer(int argc, char** argv, FactoryMaker makeFactory,
                                        const QString& description = QString());

/// runServer() with a RegistryFactory over \a registry for every connection; the console
/// (--console) offers the registry's kinds.
KEMWEBSOCKETSERVER_EXPORT int runServer(int argc, char** argv, const MessageRegistry& registry,
                                        const QString& description = QString());

/// runServer() for a \a program with options of its own: they are read beside the host's and
/// handed to ServerProgram::configure before the server listens.
KEMWEBSOCKETSERVER_EXPORT int runServer(int argc, char** argv, FactoryMaker makeFactory,
                                        const ServerProgram& program);

/// runServer() for a \a program with options of its own, over \a registry.
KEMWEBSOCKETSERVER_EXPORT int runServer(int argc, char** argv, const MessageRegistry& registry,
                                        const ServerProgram& program);

} // namespace KemWebSocket
