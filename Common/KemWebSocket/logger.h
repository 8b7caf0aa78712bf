/// \file
/// Named loggers under the common prefix "Kem.WebSocket.", and the warning statement.
/// getLogger() is as thread-safe as the logging library's lookup.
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

namespace KemWebSocket {
namespace Detail {

/// Builds one Warning record of \a items and hands it to \a logger. Out of line and cold, so
/// that a function holding warning statements pays for the level test alone while warnings
/// are off, not for setting up the record builder.
template <typename... Items>
[[gnu::cold, gnu::noinline]] void writeWarning(HBX::IHBXLogger& logger, const char* file, int line,
                                               const char* function, const Items&... items)
{
    HBX::LogStreamHelper record(logger, HBX::LogLevel::Warning, file, line, function);
    (record << ... << items);
}

} // namespace Detail
} // namespace KemWebSocket

/// The warning statement: when \a logger has warnings on, one Warning record of the items
/// after it, each followed by a space unless the logger turns spacing off, with this file,
/// line and function signature. When warnings are off, the items are neither evaluated nor
/// converted. A statement of its own, safe as the body of an unbraced if.
#define KEMWEBSOCKET_LOG_WARNING(logger, ...)                                                      \
    do {                                                                                           \
        if ((logger).isWarningEnabled()) {                                                         \
            ::KemWebSocket::Detail::writeWarning((logger), __FILE__, __LINE__,                     \
                                                 __PRETTY_FUNCTION__, __VA_ARGS__);                \
        }                                                                                          \
    } while (false)
