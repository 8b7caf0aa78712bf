// Any bytes as an incoming text message: every answer must be well formed and be the one the
// input calls for, and the logging library must turn every record into a safe log line.
#include "road.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    Road::RecordingLogger logger;
    const Road::Answer answer = Road::travel(bytes, logger);
    std::string problem = Road::violation(bytes, answer, logger.records());
    for (const Road::Record& record : logger.records()) {
        if (problem.empty()) {
            problem = Road::logLineViolation(record.text, 64);
        }
    }
    if (problem.empty()) {
        problem = Road::logLineViolation(std::string(bytes.constData(), size), 64);
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_road: %s\n", problem.c_str());
        __builtin_trap();
    }
    return 0;
}
