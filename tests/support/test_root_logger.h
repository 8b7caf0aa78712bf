// A stand-in for the logging library's bootstrap: tests choose which logger is the root.
// Linking this library ahead of the message layer puts its getHBXRootLogger() in place of
// the logging library's own.
#pragma once

#include <HBXLogger/HBXLoggerBootstrap.h>

namespace TestSupport {

/// Makes \a root what getHBXRootLogger() returns; null restores the logging library's root.
void setRootLogger(HBX::IHBXLogger* root);

} // namespace TestSupport
