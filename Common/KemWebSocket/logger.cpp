/*
 * Finds a logger by its full, prefixed name in the logging library's tree.
 */
#include <KemWebSocket/logger.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace KemWebSocket {

LOGGER_T getLogger(const char* name)
{
    static constexpr char ns[] = "Kem.WebSocket.";
    // sizeof counts the terminating NUL: 15 - 1 = 14 characters.
    constexpr std::size_t nsLength = sizeof(ns) - 1;

    const std::size_t nameLength = std::strlen(name);
    std::string loggerName;
    loggerName.reserve(nameLength + nsLength + 1); // the only allocation the name needs
    loggerName.append(ns, nsLength);
    loggerName.append(name, nameLength);

    try {
        // The full name is passed because HBXQtLogger::getChildLogger() does not prepend the
        // parent's.
        return HBX::HBXLoggerBootstrap::getHBXRootLogger().getChildLogger(loggerName);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error retrieving logger: %s", e.what());
        // A reference is returned, so there is no null to report failure with.
        std::abort();
    }
}

} // namespace KemWebSocket
