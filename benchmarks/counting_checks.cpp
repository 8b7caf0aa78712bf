// The library's cost claims that can be counted rather than timed, checked hard: getLogger
// builds its name in one allocation, and a disabled warning asks the level once and converts
// nothing. Also checks that each floor of the benchmarks gives the same output as its road, and
// prints the allocations per message of both. Exits 1 when any check fails.
//
// Allocations are counted by replacing malloc and its relatives for the whole process: Qt's
// strings, byte arrays and JSON containers allocate with malloc directly, and operator new
// reaches malloc too, so one counter sees both. Single-threaded.
//
// Usage: kemws_bench_counts [--json FILE]

#include "bench_cases.h"
#include "counting_logger.h"

#include <KemWebSocket/client_message.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
// glibc's own entry points. The replacements below forward to them, because calling malloc() from
// within malloc() would recurse without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

// These are constant-initialised, so they are ready for allocations made before main(), while
// other static objects are still being constructed.
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
std::atomic<std::size_t> g_allocatedBytes{0};
std::atomic<std::size_t> g_frees{0};

// Runs inside every replaced allocation function, so it must not allocate itself. While counting
// is off, it leaves the counters untouched.
void noteAllocation(std::size_t bytes)
{
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        g_allocatedBytes.fetch_add(bytes, std::memory_order_relaxed);
    }
}

} // namespace

extern "C" {

void* malloc(std::size_t size) noexcept
{
    noteAllocation(size);
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    // The product is used for the byte count alone; __libc_calloc() gets both factors and does its
    // own multiplication.
    noteAllocation(count * size);
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) noexcept
{
    // Counts as one allocation of the full new size, not of the growth: going from 100 to 200
    // bytes adds 200. The old block is not added to the frees.
    noteAllocation(size);
    return __libc_realloc(pointer, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    noteAllocation(size);
    return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    noteAllocation(size);
    return __libc_memalign(alignment, size);
}

// Unlike the other functions, this one reports failure through its return value and leaves the
// caller's pointer unchanged.
int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) noexcept
{
    noteAllocation(size);
    void* block = __libc_memalign(alignment, size);
    if (!block) {
        return ENOMEM;
    }
    *pointer = block;
    return 0;
}

// Freeing null is not counted. A block allocated before counting began is counted when freed
// during it, so the frees of a measurement can exceed its allocations.
void free(void* pointer) noexcept
{
    if (pointer && g_counting.load(std::memory_order_relaxed)) {
        g_frees.fetch_add(1, std::memory_order_relaxed);
    }
    __libc_free(pointer);
}

} // extern "C"

namespace {

using namespace KemBench;
using KemWebSocket::AbstractClientMessage;
using KemWebSocket::InvalidMessage;

// The figures of one measured call. The checks compare calls and bytes; frees appears in the
// printed table only.
struct Allocations
{
    std::size_t calls = 0;
    std::size_t bytes = 0;
    std::size_t frees = 0;
};

// Runs work once and returns what it allocated. Calls must not be nested, as an inner one would
// reset the counters and switch counting off for the rest of the outer one. Results that work
// assigns to variables outside it are released later and so do not show up among its frees.
template <typename F>
Allocations countAllocations(F&& work)
{
    g_allocations.store(0);
    g_allocatedBytes.store(0);
    g_frees.store(0);
    g_counting.store(true);
    work();
    g_counting.store(false);
    return Allocations{g_allocations.load(), g_allocatedBytes.load(), g_frees.load()};
}

std::string describe(const Allocations& a)
{
    return std::to_string(a.calls) + " allocations, " + std::to_string(a.bytes) + " bytes";
}

std::string describe(const CountingLogger& logger)
{
    return "level tests " + std::to_string(logger.warningQueries) + ", spacing queries " +
           std::to_string(logger.spacingQueries) + ", records " + std::to_string(logger.records);
}

struct CheckResult
{
    std::string name;
    bool passed;
    std::string detail;
};

struct AllocationRow
{
    std::string name;
    Allocations road;
    Allocations floor;
};

// Filled as the checks run and read at the end by main(), printAllocationRows() and writeJson().
// Growing these vectors allocates, so results are added between measurements, never inside one.
std::vector<CheckResult> g_checks;
std::vector<AllocationRow> g_rows;

// Records and prints a result but does not stop on failure, so one run shows all the failing
// checks; main() derives the exit code from the list.
void check(const std::string& name, bool passed, const std::string& detail)
{
    g_checks.push_back({name, passed, detail});
    std::printf("%s %s: %s\n", passed ? "PASS" : "FAIL", name.c_str(), detail.c_str());
}

// getLogger for a name the registry holds already: the name is the only allocation.
void checkGetLogger()
{
    const std::string longName(100, 'n');
    // Even the shortest name goes past the string's internal buffer. With the reserve that
    // floorGetLogger() uses, "x" asks for 14 + 1 + 1 = 16 characters, one more than the 15 that
    // libstdc++ keeps inside std::string. An empty name asks for 15 and still fits.
    for (const char* name : {"x", "MessageFactory", longName.c_str()}) {
        roadGetLogger(name); // registers the name
        const Allocations counted = countAllocations([&] { roadGetLogger(name); });
        check(std::string("getLogger(\"") + (std::strlen(name) > 20 ? "<100 chars>" : name) +
                  "\") for a known name allocates exactly once",
              counted.calls == 1, describe(counted));
    }
    // "Kem.WebSocket." alone fits the short-string buffer of std::string, and that is fine.
    roadGetLogger("");
    const Allocations empty = countAllocations([] { roadGetLogger(""); });
    check("getLogger(\"\") for a known name allocates at most once", empty.calls <= 1,
          describe(empty));
}

// A warning statement on a logger with warnings off, streaming a long text that is not ASCII:
// one level test and nothing else, not even the UTF-8 conversion of the text.
void checkDisabledWarning()
{
    QString text = validMessage(64 * 1024);
    // These 7 characters take 11 bytes in UTF-8, so the length of the QString would be the wrong
    // yardstick; textBytes is taken from the converted text.
    text.append(QStringLiteral("größe ✓"));
    const std::size_t textBytes = utf8Length(text);

    CountingLogger off(false);
    const Allocations offCount = countAllocations([&] { roadWarningStatement(off, text); });
    check("a disabled warning statement makes one level test and nothing else",
          off.warningQueries == 1 && off.spacingQueries == 0 && off.records == 0, describe(off));
    check("a disabled warning statement converts nothing (no allocation)", offCount.calls == 0,
          describe(offCount));

    // The same statement with warnings on: shows that the counter does see the conversion.
    CountingLogger on(true);
    const Allocations onCount = countAllocations([&] { roadWarningStatement(on, text); });
    // The test is a lower bound on bytes: the converted text alone needs textBytes, and the record
    // built from it adds more.
    check("an enabled warning statement converts the text (the counter sees it)",
          on.records == 1 && onCount.bytes >= textBytes,
          describe(onCount) + " for a text of " + std::to_string(textBytes) + " UTF-8 bytes");
}

// One way for a message to be refused. replyUuid and reason must be the values the factory itself
// puts into its InvalidMessage, because checkRejections() builds the baseline from them and
// compares sizes exactly.
struct Rejection
{
    const char* name;
    QString text;
    QString replyUuid;
    QString reason;
    // The check that rejects the message, on a factory that has parsed it.
    AbstractClientMessage* (*reject)(EchoFactory& factory, TextReplyHandler& handler,
                                     const QString& text, AbstractClientMessage* made);
    bool makesEcho; // the factory builds an echo message that the check then replaces
};

// Ignores made, which is null in the cases that use this function, so no message is lost.
AbstractClientMessage* byAttributes(EchoFactory& factory, TextReplyHandler& handler,
                                    const QString& text, AbstractClientMessage*)
{
    return factory.checkAttributes(&handler, text);
}

// Here made is null for the unknown type and an echo message for the invalid data.
AbstractClientMessage* byResult(EchoFactory& factory, TextReplyHandler& handler,
                                const QString& text, AbstractClientMessage* made)
{
    return factory.checkResult(&handler, text, made);
}

const QString& clientUuid()
{
    static const QString uuid = QStringLiteral("{3f2504e0-4f89-41d3-9a0c-0305e82c3301}");
    return uuid;
}

// The first two are caught before any message is created, hence byAttributes; the other two are
// caught when the finished result is examined, hence byResult.
std::vector<Rejection> rejections()
{
    return {
        {"no uuid", messageWithoutUuid(), QString(), QStringLiteral("Got message without uuid"),
         byAttributes, false},
        {"no type", messageWithoutType(), clientUuid(), QStringLiteral("Message has no type"),
         byAttributes, false},
        {"unknown type", messageOfUnknownType(), clientUuid(), QStringLiteral("Invalid type"),
         byResult, false},
        {"invalid data", messageWithInvalidData(), clientUuid(),
         QStringLiteral("Has invalid data part"), byResult, true},
    };
}

// Runs one rejecting check on a freshly parsed factory and counts its allocations.
Allocations countRejection(const Rejection& r, CountingLogger& logger)
{
    EchoFactory factory(logger);
    TextReplyHandler handler;
    // Parsing happens before counting starts, so its JSON allocations stay out of the result.
    factory.parseMessage(r.text);
    AbstractClientMessage* made = nullptr;
    if (r.makesEcho) {
        // Stands in for what createMessage() would have built. Its data is an array, so
        // hasValidData() returns false and checkResult() has to reject it. It is built outside the
        // measurement, as only the cost of the check is wanted.
        made = new EchoMessage(&handler, QStringLiteral("echo"), 7, clientUuid(),
                               QJsonValue(QJsonArray{1}));
    }
    // Clears whatever the setup has asked of the logger, so the counts belong to the rejecting
    // check alone.
    logger.resetCounts();
    std::unique_ptr<AbstractClientMessage> result;
    const Allocations counted =
        countAllocations([&] { result.reset(r.reject(factory, handler, r.text, made)); });
    // The cast also gives null when the result itself is null, so both a missing and a wrong
    // message are reported. This check is recorded only when it fails.
    if (!dynamic_cast<InvalidMessage*>(result.get())) {
        check(std::string("rejection \"") + r.name + "\" gives an InvalidMessage", false,
              "it did not");
    }
    return counted;
}

// Each rejection with warnings off allocates exactly what making its InvalidMessage
// allocates: nothing of the message text is converted or formatted.
void checkRejections()
{
    TextReplyHandler handler;
    for (const Rejection& r : rejections()) {
        std::unique_ptr<AbstractClientMessage> baselineMessage;
        // The pointer lives outside the lambda, so the message is destroyed after counting has
        // ended.
        const Allocations baseline = countAllocations(
            [&] { baselineMessage.reset(new InvalidMessage(&handler, r.replyUuid, r.reason)); });

        CountingLogger off(false);
        const Allocations offCount = countRejection(r, off);
        // Bytes are compared as well as calls, so a longer string built in the same number of
        // allocations would still be noticed.
        check(std::string("rejection \"") + r.name +
                  "\" with warnings off allocates only its InvalidMessage",
              offCount.calls == baseline.calls && offCount.bytes == baseline.bytes,
              describe(offCount) + "; the InvalidMessage alone: " + describe(baseline));
        check(std::string("rejection \"") + r.name +
                  "\" with warnings off makes one level test and nothing else",
              off.warningQueries == 1 && off.spacingQueries == 0 && off.records == 0,
              describe(off));

        CountingLogger on(true);
        const Allocations onCount = countRejection(r, on);
        check(std::string("rejection \"") + r.name +
                  "\" with warnings on writes one record (the counter sees it)",
              on.records == 1 && onCount.calls > baseline.calls, describe(onCount));
    }
}

// The reply text without the reply's own random uuid, which must be the braced 38-character
// form; empty when the text is not such a reply.
QJsonObject withoutOwnUuid(const QString& reply)
{
    // Text that is not JSON gives an empty object, whose uuid has length 0 and not 38, so it takes
    // the early return. The client's uuid inside data is kept, so replies that name different
    // clients still compare as different.
    QJsonObject object = QJsonDocument::fromJson(reply.toUtf8()).object();
    const QString uuid = object.value(QStringLiteral("uuid")).toString();
    if (uuid.size() != 38 || !uuid.startsWith(QLatin1Char('{')) ||
        !uuid.endsWith(QLatin1Char('}'))) {
        return QJsonObject();
    }
    object.remove(QStringLiteral("uuid"));
    return object;
}

struct MessageCase
{
    std::string name;
    QString text;
    bool rejected;
};

std::vector<MessageCase> messageCases()
{
    std::vector<MessageCase> cases = {
        {"valid/100B", validMessage(100), false},
        {"valid/4KiB", validMessage(4 * 1024), false},
        {"valid/64KiB", validMessage(64 * 1024), false},
        {"valid/1MiB", validMessage(1024 * 1024), false},
    };
    cases.push_back({"reject_no_uuid", messageWithoutUuid(), true});
    cases.push_back({"reject_no_type", messageWithoutType(), true});
    cases.push_back({"reject_unknown_type", messageOfUnknownType(), true});
    cases.push_back({"reject_invalid_data", messageWithInvalidData(), true});
    cases.push_back({"not_json", QStringLiteral("{\"type\":"), true});
    return cases;
}

// Every floor answers as its road does, so the two do the same work.
void checkFloorsMatchRoads()
{
    for (const MessageCase& c : messageCases()) {
        CountingLogger off(false);
        Road road(off);
        road.handle(c.text); // the first message parsed differs from the later ones
        // The replies are declared outside the lambdas because they are compared after the
        // counting.
        QString roadReply;
        QString floorReply;
        const Allocations roadCount = countAllocations([&] { roadReply = road.handle(c.text); });
        const Allocations floorCount = countAllocations([&] { floorReply = floorHandle(c.text); });
        g_rows.push_back({c.name, roadCount, floorCount});

        bool same = false;
        // Error replies differ in their own random uuid, so they are compared as objects with that
        // member removed. Echo replies contain nothing random and must match as text.
        if (c.rejected) {
            const QJsonObject roadObject = withoutOwnUuid(roadReply);
            // Without the emptiness test, two malformed replies would both be reduced to empty
            // objects and pass as equal.
            same = !roadObject.isEmpty() && roadObject == withoutOwnUuid(floorReply);
        } else {
            same = !roadReply.isEmpty() && roadReply == floorReply;
        }
        check("floor of " + c.name + " gives the road's reply", same,
              std::to_string(utf8Length(roadReply)) + " bytes of reply");

        // A text that is not JSON is left out because floorImpl() writes no warning for it, so
        // expecting exactly one record would fail.
        if (c.rejected && c.name != "not_json") {
            // The record texts are compared on separate loggers; the counted runs below use
            // loggers of their own, built without the second flag.
            CountingLogger roadLogger(true, true);
            CountingLogger floorLogger(true, true);
            Road loggedRoad(roadLogger);
            loggedRoad.handle(c.text);
            floorHandleLogged(c.text, floorLogger);
            check("floor of " + c.name + "/warnings_on writes the road's record",
                  roadLogger.records == 1 && floorLogger.records == 1 &&
                      roadLogger.lastRecord == floorLogger.lastRecord,
                  std::to_string(roadLogger.lastRecord.size()) + " bytes of record");

            CountingLogger on(true);
            Road roadOn(on);
            // An uncounted first message, as in the run with warnings off, so that the counted one
            // is a later message.
            roadOn.handle(c.text);
            QString reply;
            const Allocations roadOnCount =
                countAllocations([&] { reply = roadOn.handle(c.text); });
            CountingLogger floorOn(true);
            const Allocations floorOnCount =
                countAllocations([&] { reply = floorHandleLogged(c.text, floorOn); });
            g_rows.push_back({c.name + "/warnings_on", roadOnCount, floorOnCount});
        }
    }

    const QString reason = QStringLiteral("Has invalid data part");
    QString roadReply;
    QString floorReply;
    const Allocations roadCount =
        countAllocations([&] { roadReply = roadErrorReply(clientUuid(), reason); });
    const Allocations floorCount =
        countAllocations([&] { floorReply = floorErrorReply(clientUuid(), reason); });
    g_rows.push_back({"error_reply", roadCount, floorCount});
    const QJsonObject roadObject = withoutOwnUuid(roadReply);
    check("floor of error_reply gives the road's reply",
          !roadObject.isEmpty() && roadObject == withoutOwnUuid(floorReply),
          std::to_string(utf8Length(roadReply)) + " bytes of reply");

    // checkGetLogger() has already registered this name, so both calls count a lookup and not the
    // creation of a logger. This makes the order of the calls in main() matter.
    const char* name = "MessageFactory";
    HBX::IHBXLogger* roadLogger = nullptr;
    HBX::IHBXLogger* floorLogger = nullptr;
    const Allocations roadLookup = countAllocations([&] { roadLogger = &roadGetLogger(name); });
    const Allocations floorLookup = countAllocations([&] { floorLogger = &floorGetLogger(name); });
    g_rows.push_back({"get_logger", roadLookup, floorLookup});
    // The addresses are compared: both routes must build the same full name to reach the same
    // registered logger.
    check("floor of get_logger finds the road's logger", roadLogger == floorLogger,
          roadLogger == floorLogger ? "the same object" : "different objects");
}

void printAllocationRows()
{
    std::printf("\n%-36s %30s %30s\n", "allocations per message", "road", "floor");
    for (const AllocationRow& row : g_rows) {
        // Each side lists allocations, frees and requested bytes, in that order.
        std::printf("%-36s %8zu %8zu (%9zu B) %8zu %8zu (%9zu B)\n", row.name.c_str(),
                    row.road.calls, row.road.frees, row.road.bytes, row.floor.calls,
                    row.floor.frees, row.floor.bytes);
    }
    std::printf("\n");
}

// Returns false when the file cannot be opened, which main() turns into exit code 1. An existing
// file is overwritten.
bool writeJson(const char* path)
{
    QJsonArray checks;
    for (const CheckResult& c : g_checks) {
        checks.append(QJsonObject{{QStringLiteral("name"), QString::fromStdString(c.name)},
                                  {QStringLiteral("passed"), c.passed},
                                  {QStringLiteral("detail"), QString::fromStdString(c.detail)}});
    }
    QJsonArray rows;
    for (const AllocationRow& row : g_rows) {
        rows.append(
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
    file.write(QJsonDocument(QJsonObject{{QStringLiteral("checks"), checks},
                                         {QStringLiteral("allocations"), rows}})
                   .toJson());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const char* jsonPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        // A trailing --json without a file name fails the second condition and ends in the usage
        // message with exit code 2.
        if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
            jsonPath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--json FILE]\n", argv[0]);
            return 2;
        }
    }

    // The counter must see what the library allocates, or every count above proves nothing.
    const Allocations probe = countAllocations([] {
        const QString text = validMessage(100);
        CountingLogger logger(false);
        Road road(logger);
        road.handle(text);
    });
    check("the allocation counter sees the library and Qt", probe.calls > 0, describe(probe));

    // This runs first because it registers the logger name that checkFloorsMatchRoads() later
    // looks up.
    checkGetLogger();
    checkDisabledWarning();
    checkRejections();
    checkFloorsMatchRoads();
    printAllocationRows();

    std::size_t failed = 0;
    for (const CheckResult& c : g_checks) {
        failed += c.passed ? 0 : 1;
    }
    // The file is written even when checks have failed, so it records the failures too.
    if (jsonPath && !writeJson(jsonPath)) {
        return 1;
    }
    std::printf("%zu passed, %zu failed\n", g_checks.size() - failed, failed);
    return failed == 0 ? 0 : 1;
}
