// SIGINT and SIGTERM delivered to the Qt event loop of the main thread. Shared by the example
// server and the benchmarks' bare server.
#pragma once

#include <functional>

class QObject;

namespace ExampleServer {

/// Runs \a onTerminate on \a context's thread, from its event loop, when the process gets SIGINT
/// or SIGTERM. Call once per process. Returns false when the signals cannot be watched.
bool watchTerminationSignals(QObject* context, const std::function<void()>& onTerminate);

} // namespace ExampleServer
