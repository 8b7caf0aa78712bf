/// \file
/// Entry point of the logging library: the root of the logger tree.
/// Safe to call from any thread.
#pragma once

#include <HBXLogger/hbxlogger_export.h>

namespace HBX {

class IHBXLogger;

/// Where the logger tree starts.
namespace HBXLoggerBootstrap {

/// The root logger; ask it for named loggers with getChildLogger().
HBXLOGGER_EXPORT IHBXLogger& getHBXRootLogger();

} // namespace HBXLoggerBootstrap
} // namespace HBX
