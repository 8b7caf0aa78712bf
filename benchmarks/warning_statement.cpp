// The disabled-warning pair on its own: this source sees the logging interface only, so each
// call on the logger is an indirect virtual call, as it is in the library.
#include "bench_cases.h"

#include <KemWebSocket/logger.h>

namespace KemBench {

void roadWarningStatement(HBX::IHBXLogger& logger, const QString& text)
{
    KEMWEBSOCKET_LOG_WARNING(logger, "Got message without uuid: ", text, "'");
}

void floorLevelTest(HBX::IHBXLogger& logger)
{
    static_cast<void>(logger.isWarningEnabled());
}

} // namespace KemBench
