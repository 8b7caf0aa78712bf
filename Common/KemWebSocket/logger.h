// Named loggers under the common prefix "Kem.WebSocket.", and the warning statement.
// getLogger() is as thread-safe as the logging library's lookup.
#pragma once

#include <KemWebSocket/kemwebsocket_export.h>

#include <HBXLogger/HBXLoggerBootstrap.h>
#include <HBXLogger/IHBXLogger.h>

namespace KemWebSocket {

/// A logger, as handed out by getLogger(); it belongs to the logging library.
using LOGGER_T = HBX::IHBXLogger&;

/// The logger "Kem.WebSocket." followed by \a name, a non-null NUL-terminated string used
/// unchanged. A lookup that fails with a std::exception is fatal: its message goes to standard
/// error and the process aborts.
KEMWEBSOCKET_EXPORT LOGGER_T getLogger(const char* name);

} // namespace KemWebSocket

/// Starts a Warning record on \a logger, with this file, line and function signature; stream
/// the items after it with <<. When the logger has warnings off, nothing after the macro is
/// evaluated, converted or formatted. Safe as the body of an unbraced if.
#define KEMWEBSOCKET_LOG_WARNING(logger)                                                           \
    if (!(logger).isWarningEnabled()) {                                                            \
    } else                                                                                         \
        ::HBX::LogStreamHelper((logger), ::HBX::LogLevel::Warning, __FILE__, __LINE__,             \
                               __PRETTY_FUNCTION__)
