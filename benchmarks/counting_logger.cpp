/*
 * Tallies logger calls in public counters, which callers read directly and zero with
 * resetCounts(); the two constructor flags survive a reset.
 */
#include "counting_logger.h"

namespace KemBench {

CountingLogger::CountingLogger(bool warningsEnabled, bool keepLastRecord)
    : m_warningsEnabled(warningsEnabled)
    , m_keepLastRecord(keepLastRecord)
{}

HBX::IHBXLogger& CountingLogger::getChildLogger(const std::string&)
{
    // Child loggers are this same object, so their calls land in the same counters.
    return *this;
}

bool CountingLogger::isWarningEnabled() const
{
    ++warningQueries;
    return m_warningsEnabled;
}

void CountingLogger::log(HBX::LogLevel, const std::string& text, const char*, int,
                         const char*) noexcept
{
    ++records;
    if (m_keepLastRecord) {
        // The copy may throw when allocation fails, which would terminate the program from this
        // noexcept method; the record stays counted.
        try {
            lastRecord = text;
        } catch (...) {
            lastRecord.clear();
        }
    }
}

bool CountingLogger::isSpacingDisabled() const
{
    ++spacingQueries;
    return false;
}

void CountingLogger::resetCounts()
{
    warningQueries = 0;
    spacingQueries = 0;
    records = 0;
    lastRecord.clear();
}

} // namespace KemBench
