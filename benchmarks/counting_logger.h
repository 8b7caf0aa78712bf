// A logger for the benchmarks and the counted costs: counts what it is asked and throws its
// records away, or keeps the last one. Kept in a source of its own, apart from the code that
// calls it, so that every call into it stays a real virtual call. Not thread-safe.
#pragma once

#include <HBXLogger/IHBXLogger.h>

#include <cstddef>
#include <string>

namespace KemBench {

/// A logger that counts what is asked of it and throws its records away, or keeps the last
/// one when asked to. Spacing is on, as in the logging library's default.
class CountingLogger : public HBX::IHBXLogger
{
public:
    explicit CountingLogger(bool warningsEnabled, bool keepLastRecord = false);

    HBX::IHBXLogger& getChildLogger(const std::string& name) override;
    bool isWarningEnabled() const override;
    void log(HBX::LogLevel level, const std::string& text, const char* file, int line,
             const char* function) noexcept override;
    bool isSpacingDisabled() const override;

    void resetCounts();

    mutable std::size_t warningQueries = 0;
    mutable std::size_t spacingQueries = 0;
    std::size_t records = 0;
    std::string lastRecord;

private:
    const bool m_warningsEnabled;
    const bool m_keepLastRecord;
};

} // namespace KemBench
