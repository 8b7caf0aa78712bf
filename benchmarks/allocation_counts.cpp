// Allocations per message of each road and its floor, counted rather than timed: figures for
// benchmarks/report.py, not verdicts (tests/counted_costs_test.cpp checks the counts that are
// claims). Single-threaded; allocation_counter.cpp replaces malloc for the whole program.
//
// Usage: kemws_bench_counts [--json FILE]

#include "allocation_counter.h"
#include "bench_cases.h"
#include "counting_logger.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace KemBench;

// One line of the report: the same work done by the road and by its floor, each with its own
// counts.
struct AllocationRow
{
    std::string name;
    Allocations road;
    Allocations floor;
};

// The road after a first message, which parses differently from the later ones.
Allocations roadAllocations(const QString& text, bool warnings)
{
    // Logger and road are built, and the first message handled, before counting starts, so none of
    // their set-up shows in the figures.
    CountingLogger logger(warnings);
    Road road(logger);
    road.handle(text);
    // Declared outside the counted lambda, so that freeing the reply falls after the count has
    // stopped.
    QString reply;
    return countAllocations([&] { reply = road.handle(text); });
}

std::vector<AllocationRow> countRows()
{
    std::vector<AllocationRow> rows;
    for (const MessageCase& c : messageCases()) {
        QString reply;
        rows.push_back({c.name, roadAllocations(c.text, false),
                        countAllocations([&] { reply = floorHandle(c.text); })});
        // Rejected messages get a second row with warnings enabled, where the floor logs too, so
        // both sides are compared on like terms. not_json has only the plain row.
        if (c.rejected && c.name != "not_json") {
            CountingLogger logger(true);
            rows.push_back({c.name + "/warnings_on", roadAllocations(c.text, true),
                            countAllocations([&] { reply = floorHandleLogged(c.text, logger); })});
        }
    }
    const QString reason = QStringLiteral("Has invalid data part");
    QString reply;
    rows.push_back({"error_reply",
                    countAllocations([&] { reply = roadErrorReply(clientUuid(), reason); }),
                    countAllocations([&] { reply = floorErrorReply(clientUuid(), reason); })});
    // getLogger for a name the registry holds already.
    const char* name = "MessageFactory";
    // This call lies outside the count, which makes the counted one below a repeated lookup of the
    // same name.
    HBX::IHBXLogger* logger = &roadGetLogger(name);
    rows.push_back({"get_logger", countAllocations([&] { logger = &roadGetLogger(name); }),
                    countAllocations([&] { logger = &floorGetLogger(name); })});
    return rows;
}

// Writes one object per row under the key "allocations". The free counts are left out here and
// appear only in the printed table. Returns false when the file cannot be opened.
bool writeJson(const char* path, const std::vector<AllocationRow>& rows)
{
    QJsonArray list;
    for (const AllocationRow& row : rows) {
        // The counts are cast because a JSON value takes signed 64-bit integers, not std::size_t.
        list.append(
            QJsonObject{{QStringLiteral("case"), QString::fromStdString(row.name)},
                        {QStringLiteral("road_allocations"), static_cast<qint64>(row.road.calls)},
                        {QStringLiteral("road_bytes"), static_cast<qint64>(row.road.bytes)},
                        {QStringLiteral("floor_allocations"), static_cast<qint64>(row.floor.calls)},
                        {QStringLiteral("floor_bytes"), static_cast<qint64>(row.floor.bytes)}});
    }
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return false;
    }
    file.write(QJsonDocument(QJsonObject{{QStringLiteral("allocations"), list}}).toJson());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const char* jsonPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        // The file name must follow: a trailing --json fails the second test and ends in the usage
        // message with exit code 2. If the option is repeated, the last name wins.
        if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
            jsonPath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--json FILE]\n", argv[0]);
            return 2;
        }
    }
    const std::vector<AllocationRow> rows = countRows();
    std::printf("%-36s %30s %30s\n", "allocations per message", "road", "floor");
    for (const AllocationRow& row : rows) {
        // Each side shows calls, then frees, then the bytes asked for in parentheses, so the two
        // 30-character headings above span 8 + 1 + 8 + 1 + 13 = 31 characters less one.
        std::printf("%-36s %8zu %8zu (%9zu B) %8zu %8zu (%9zu B)\n", row.name.c_str(),
                    row.road.calls, row.road.frees, row.road.bytes, row.floor.calls,
                    row.floor.frees, row.floor.bytes);
    }
    // The table is printed before the file is tried, so it is there even when writing fails and
    // the exit code is 1. Without --json nothing is written and the code is 0.
    return jsonPath && !writeJson(jsonPath, rows) ? 1 : 0;
}
