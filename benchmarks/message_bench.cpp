// Each case twice in one binary: "<case>/road" through the message layer and "<case>/floor",
// the same work written directly on Qt's JSON classes. benchmarks/report.py pairs them by name.

#include "bench_cases.h"
#include "counting_logger.h"

#include <benchmark/benchmark.h>

#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace {

using namespace KemBench;

#ifndef KEMWS_BENCH_BUILD_TYPE
#define KEMWS_BENCH_BUILD_TYPE "unknown"
#endif

std::string compilerDescription()
{
#if defined(__clang__)
    return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
    return std::string("g++ ") + __VERSION__;
#else
    return std::string("unknown compiler");
#endif
}

// A message text made on first use, so that a run of a few cases (a filter, or one case under
// valgrind) does not build the texts of all the others. Shared by a road and its floor.
class LazyText
{
public:
    explicit LazyText(std::function<QString()> make)
        : m_make(std::move(make))
        , m_text(std::make_shared<QString>())
    {}

    const QString& get() const
    {
        if (m_text->isNull()) {
            *m_text = m_make();
        }
        return *m_text;
    }

private:
    std::function<QString()> m_make;
    std::shared_ptr<QString> m_text;
};

void countMessage(benchmark::State& state, const QString& text)
{
    const std::size_t bytes = utf8Length(text);
    state.counters["message_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// One incoming text through the road and through the floor. With warnings on, both hand a
// record to a logger that throws it away; with warnings off the floor does no logging at all.
void registerMessageCase(const std::string& name, const LazyText& lazy, bool warnings)
{
    benchmark::RegisterBenchmark((name + "/road").c_str(),
                                 [lazy, warnings](benchmark::State& state) {
                                     const QString& text = lazy.get();
                                     CountingLogger logger(warnings);
                                     Road road(logger);
                                     for (auto _ : state) {
                                         QString reply = road.handle(text);
                                         benchmark::DoNotOptimize(reply);
                                     }
                                     countMessage(state, text);
                                 });
    if (warnings) {
        benchmark::RegisterBenchmark((name + "/floor").c_str(), [lazy](benchmark::State& state) {
            const QString& text = lazy.get();
            CountingLogger logger(true);
            for (auto _ : state) {
                QString reply = floorHandleLogged(text, logger);
                benchmark::DoNotOptimize(reply);
            }
            countMessage(state, text);
        });
    } else {
        benchmark::RegisterBenchmark((name + "/floor").c_str(), [lazy](benchmark::State& state) {
            const QString& text = lazy.get();
            for (auto _ : state) {
                QString reply = floorHandle(text);
                benchmark::DoNotOptimize(reply);
            }
            countMessage(state, text);
        });
    }
}

void registerValidCases()
{
    const std::pair<const char*, std::size_t> sizes[] = {
        {"valid/100B", 100},
        {"valid/4KiB", 4 * 1024},
        {"valid/64KiB", 64 * 1024},
        {"valid/1MiB", 1024 * 1024},
    };
    for (const auto& [name, bytes] : sizes) {
        const std::size_t dataBytes = bytes;
        registerMessageCase(name, LazyText([dataBytes] { return validMessage(dataBytes); }), false);
    }
}

void registerRejectionCases()
{
    const std::pair<const char*, QString (*)()> rejections[] = {
        {"reject_no_uuid", messageWithoutUuid},
        {"reject_no_type", messageWithoutType},
        {"reject_unknown_type", messageOfUnknownType},
        {"reject_invalid_data", messageWithInvalidData},
    };
    for (const auto& [name, make] : rejections) {
        const LazyText text(make);
        registerMessageCase(std::string(name) + "/warnings_off", text, false);
        registerMessageCase(std::string(name) + "/warnings_on", text, true);
    }
}

void registerErrorReplyCase()
{
    const QString uuid = QStringLiteral("{3f2504e0-4f89-41d3-9a0c-0305e82c3301}");
    const QString reason = QStringLiteral("Has invalid data part");
    benchmark::RegisterBenchmark("error_reply/road", [uuid, reason](benchmark::State& state) {
        for (auto _ : state) {
            QString text = roadErrorReply(uuid, reason);
            benchmark::DoNotOptimize(text);
        }
    });
    benchmark::RegisterBenchmark("error_reply/floor", [uuid, reason](benchmark::State& state) {
        for (auto _ : state) {
            QString text = floorErrorReply(uuid, reason);
            benchmark::DoNotOptimize(text);
        }
    });
}

// getLogger for a name the registry already holds. The floor builds the same full name the
// same way (any caller must, since the lookup takes the full name) and asks the root; a second
// pair sets getLogger against the lookup of a name built once, to show what the name costs.
void registerLoggerCases()
{
    static constexpr const char* name = "MessageFactory";
    benchmark::RegisterBenchmark("get_logger/road", [](benchmark::State& state) {
        benchmark::DoNotOptimize(&roadGetLogger(name));
        for (auto _ : state) {
            HBX::IHBXLogger* logger = &roadGetLogger(name);
            benchmark::DoNotOptimize(logger);
        }
    });
    benchmark::RegisterBenchmark("get_logger/floor", [](benchmark::State& state) {
        benchmark::DoNotOptimize(&floorGetLogger(name));
        for (auto _ : state) {
            HBX::IHBXLogger* logger = &floorGetLogger(name);
            benchmark::DoNotOptimize(logger);
        }
    });
    benchmark::RegisterBenchmark("get_logger_vs_lookup_only/road", [](benchmark::State& state) {
        benchmark::DoNotOptimize(&roadGetLogger(name));
        for (auto _ : state) {
            HBX::IHBXLogger* logger = &roadGetLogger(name);
            benchmark::DoNotOptimize(logger);
        }
    });
    benchmark::RegisterBenchmark("get_logger_vs_lookup_only/floor", [](benchmark::State& state) {
        const std::string fullName = std::string("Kem.WebSocket.") + name;
        benchmark::DoNotOptimize(&bareLookup(fullName));
        for (auto _ : state) {
            HBX::IHBXLogger* logger = &bareLookup(fullName);
            benchmark::DoNotOptimize(logger);
        }
    });
}

// A warning statement on a logger with warnings off, streaming a 4 KiB message, against the
// one virtual call of the level test alone.
void registerDisabledWarningCase()
{
    const LazyText lazy([] { return validMessage(4 * 1024); });
    benchmark::RegisterBenchmark("disabled_warning/road", [lazy](benchmark::State& state) {
        const QString& text = lazy.get();
        CountingLogger logger(false);
        HBX::IHBXLogger& base = logger;
        for (auto _ : state) {
            roadWarningStatement(base, text);
        }
    });
    benchmark::RegisterBenchmark("disabled_warning/floor", [](benchmark::State& state) {
        CountingLogger logger(false);
        HBX::IHBXLogger& base = logger;
        for (auto _ : state) {
            floorLevelTest(base);
        }
    });
}

} // namespace

int main(int argc, char** argv)
{
    registerValidCases();
    registerRejectionCases();
    registerErrorReplyCase();
    registerLoggerCases();
    registerDisabledWarningCase();

    benchmark::AddCustomContext("qt_version", qVersion());
    benchmark::AddCustomContext("compiler", compilerDescription());
    benchmark::AddCustomContext("kemws_build_type", KEMWS_BENCH_BUILD_TYPE);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
