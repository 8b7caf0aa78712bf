/*
 * Holds one process-wide logger pointer, which setRootLogger() swaps and getHBXRootLogger() reads
 * afresh on each call.
 */
#include "test_root_logger.h"

#include <HBXLogger/HBXQtLogger.h>

#include <atomic>

namespace {
// Not owned: a logger must outlive its time as root.
std::atomic<HBX::IHBXLogger*> g_root{nullptr};
} // namespace

namespace TestSupport {

void setRootLogger(HBX::IHBXLogger* root)
{
    g_root.store(root);
}

} // namespace TestSupport

namespace HBX {
namespace HBXLoggerBootstrap {

IHBXLogger& getHBXRootLogger()
{
    // A single load, so a concurrent reset to null cannot slip in before the dereference.
    if (IHBXLogger* root = g_root.load()) {
        return *root;
    }
    return HBXQtLogger::named(std::string());
}

} // namespace HBXLoggerBootstrap
} // namespace HBX
