#include <HBXLogger/HBXLoggerBootstrap.h>

#include <HBXLogger/HBXQtLogger.h>

namespace HBX {
namespace HBXLoggerBootstrap {

IHBXLogger& getHBXRootLogger()
{
    // The root is the registry's logger of the empty name: Qt's "default" category.
    static IHBXLogger& root = HBXQtLogger::named(std::string());
    return root;
}

} // namespace HBXLoggerBootstrap
} // namespace HBX
