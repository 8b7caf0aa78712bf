/// \file
/// What a server program's main() needs: the host's command line, SIGINT and SIGTERM on the event
/// loop, and one call that runs a server until it is told to stop. Main thread only.
#pragma once

#include <KemWebSocketServer/connection.h>
#include <KemWebSocketServer/kemwebsocketserver_export.h>

#include <QString>
#include <QStringList>

#include <functional>

class QObject;

namespace KemWebSocket {

class MessageRegistry;
struct ServerOptions;

/// Reads the host's options from \a arguments (the program name first): --host, --port,
/// --max-message-bytes, --max-unsent-bytes, --stall-timeout-ms, --threads, --max-connections,
/// --idle-timeout-ms, --message-timeout-ms, --allowed-origin (repeatable), --tls-cert,
/// --tls-key, --event-dispatcher, --no-http-endpoints, --metrics-address, --drain-ms, --console
/// and --help.
/// --help prints \a description and the options and exits 0; a bad option or value prints a
/// clear message starting with the application's name and exits 2. Needs a QCoreApplication.
KEMWEBSOCKETSERVER_EXPORT ServerOptions parseServerOptions(const QStringList& arguments,
                                                           const QString& description);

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

} // namespace KemWebSocket
