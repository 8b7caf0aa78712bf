/*
 * Turns the counters that the serving threads keep into one page of Prometheus text, and does the
 * counting that takes more than adding to an atomic. Rendering works on live counters: the atomics
 * are read relaxed, and the per-type message table under each worker's mutex, so a page is no
 * snapshot of one instant and related figures may differ slightly. Each family is announced by its
 * help and type lines, and its samples have to follow before the next family starts. Sums run over
 * the workers passed in, while topic figures, limits and the draining flag arrive as ready values.
 */
#include "metrics_p.h"

#include <KemWebSocketServer/kemwebsocketserver_export.h>

#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <iterator>

namespace KemWebSocket {

namespace {

// Writes the two header lines of a family and has to run once, before its samples. Name and help
// go out unescaped, so a help text must hold no line break or backslash.
void family(QByteArray& out, const char* name, const char* type, const char* help)
{
    out += QByteArray("# HELP ") + name + ' ' + help + '\n';
    out += QByteArray("# TYPE ") + name + ' ' + type + '\n';
}

// Appends one sample line. The labels come ready made, as name="value" pairs already escaped and
// without braces; empty labels leave the braces out.
void sample(QByteArray& out, const char* name, const QByteArray& labels, double value)
{
    out += name;
    if (!labels.isEmpty()) {
        out += '{' + labels + '}';
    }
    // Seventeen significant digits let a double be read back exactly, at the price of output such
    // as 0.10000000000000001 for 0.1.
    out += ' ' + QByteArray::number(value, 'g', 17) + '\n';
}

// A label value in the text format's escaping.
QByteArray labelValue(const QString& value)
{
    // Working byte by byte on UTF-8 is sound because the bytes of a multi-byte character are all
    // 0x80 or above and so can't match a quote, backslash or line feed. The text a"b becomes a\"b.
    QByteArray escaped;
    for (const char c : value.toUtf8()) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// A family of one sample without labels.
void single(QByteArray& out, const char* name, const char* type, const char* help, double value)
{
    family(out, name, type, help);
    sample(out, name, {}, value);
}

// Sums over the workers whatever counter the getter picks. The getter must return a reference,
// since an atomic can't be copied; no workers give 0.
template <typename Get>
std::uint64_t total(const std::vector<const WorkerMetrics*>& workers, Get get)
{
    std::uint64_t sum = 0;
    for (const WorkerMetrics* worker : workers) {
        sum += get(*worker).load(std::memory_order_relaxed);
    }
    return sum;
}

// One counter of WorkerMetrics summed over the workers.
double summed(const std::vector<const WorkerMetrics*>& workers,
              WorkerMetrics::Counter WorkerMetrics::*counter)
{
    // The Prometheus value is a double, which holds counts exactly up to 2^53.
    return double(total(
        workers, [counter](const WorkerMetrics& m) -> const auto& { return m.*counter; }));
}

// The counter at \a index of an array of counters of WorkerMetrics, summed over the workers.
template <std::size_t size>
std::uint64_t summed(const std::vector<const WorkerMetrics*>& workers,
                     std::array<WorkerMetrics::Counter, size> WorkerMetrics::*counters,
                     std::size_t index)
{
    // The index is not checked here, so callers must keep it below the array's size.
    return total(
        workers, [ counters,
                   index ](const WorkerMetrics& m) -> const auto& { return (m.*counters)[index]; });
}

} // namespace

// The search leaves out the last entry of the table, a placeholder. A code that isn't found
// therefore yields the position of that entry, which is the "other" slot: 1006 counts in slot 4,
// 4000 in slot 9.
void WorkerMetrics::countClose(int code)
{
    const auto* found = std::find(closeCodes.begin(), closeCodes.end() - 1, code);
    add(closes[static_cast<std::size_t>(found - closeCodes.begin())]);
}

void WorkerMetrics::countMessage(const QString& type)
{
    // Adding a type may rehash the table while another thread renders it, so both sides take this
    // mutex. A type seen for the first time starts from 0.
    const std::lock_guard<std::mutex> lock(typesMutex);
    ++messagesByType[type];
}

// The worker pointers must be non-null and stay valid during the call. Their order matters too,
// because a worker's position becomes its thread label.
QByteArray renderMetrics(const std::vector<const WorkerMetrics*>& workers,
                         std::uint64_t suppressedLogRecords, int maxConnections, bool draining,
                         const TopicFigures& topics)
{
    QByteArray out;
    out.reserve(4096);
    single(out, "kem_connections_open", "gauge", "WebSocket connections open now.",
           summed(workers, &WorkerMetrics::connectionsOpen));
    single(out, "kem_connections_max", "gauge", "The cap on open connections.", maxConnections);
    single(out, "kem_draining", "gauge", "1 while the server drains, refusing new connections.",
           draining ? 1 : 0);
    single(out, "kem_connections_accepted_total", "counter",
           "WebSocket connections accepted (handshake completed).",
           summed(workers, &WorkerMetrics::accepted));

    family(out, "kem_connections_refused_total", "counter",
           "Connections refused before they became WebSockets, by reason.");
    // These names are indexed by the Refusal value, so they must stay in the enum's order. The
    // assertion below catches a missing name but not two swapped ones.
    static const char* const refusalNames[] = {
        "bad_request",         "origin",      "version",   "draining", "handshake_timeout",
        "handshake_too_large", "application", "undecided", "host"};
    static_assert(std::size(refusalNames) == static_cast<std::size_t>(Refusal::Count));
    for (std::size_t i = 0; i < static_cast<std::size_t>(Refusal::Count); ++i) {
        sample(out, "kem_connections_refused_total",
               QByteArray("reason=\"") + refusalNames[i] + '"',
               double(summed(workers, &WorkerMetrics::refused, i)));
    }

    family(out, "kem_handshakes_refused_by_application_total", "counter",
           "Handshakes the application's hook refused, by the HTTP status it answered with.");
    // Slot i stands for status 400 + i, so slot 103 is written as 503. Statuses with no refusals
    // are skipped to spare up to 200 zero lines, which can leave the family with its header alone.
    for (std::size_t i = 0; i < 200; ++i) {
        // Read once into a local, so the value tested is also the value written even if the
        // counter moves in between.
        const std::uint64_t count = summed(workers, &WorkerMetrics::refusedByStatus, i);
        if (count > 0) {
            sample(out, "kem_handshakes_refused_by_application_total",
                   "status=\"" + QByteArray::number(qulonglong{400} + i) + '"', double(count));
        }
    }

    single(out, "kem_topics", "gauge", "Topics with at least one subscriber.", topics.topics);
    single(out, "kem_topic_subscriptions", "gauge",
           "Subscriptions of connections to topics, all topics together.",
           double(topics.subscriptions));
    single(out, "kem_publishes_total", "counter", "Publishes to topics that had subscribers.",
           double(topics.publishes));
    single(out, "kem_pushes_total", "counter", "Published messages queued for a subscriber.",
           summed(workers, &WorkerMetrics::pushes));
    single(out, "kem_pushes_dropped_total", "counter",
           "Published messages dropped because their subscriber read too slowly.",
           summed(workers, &WorkerMetrics::pushesDropped));

    family(out, "kem_messages_received_total", "counter",
           "Text messages received, by the type of the message kind that served them "
           "(\"invalid\" for the rejected).");
    QHash<QString, std::uint64_t> byType;
    for (const WorkerMetrics* worker : workers) {
        // Held for one worker at a time and only while its table is merged, so a serving thread
        // counting a message waits briefly at most.
        const std::lock_guard<std::mutex> lock(worker->typesMutex);
        for (auto it = worker->messagesByType.cbegin(); it != worker->messagesByType.cend(); ++it) {
            byType[it.key()] += it.value();
        }
    }
    // The hash has no fixed order; sorting keeps the lines in the same order from one page to the
    // next.
    QStringList types = byType.keys();
    std::sort(types.begin(), types.end());
    for (const QString& type : types) {
        sample(out, "kem_messages_received_total", "type=\"" + labelValue(type) + '"',
               double(byType.value(type)));
    }

    family(out, "kem_replies_total", "counter",
           "Replies sent, by error class (none for the replies of message kinds).");
    // Label for each slot of the replies array: slot 0 is a reply without an error class, slots 1
    // to 3 are the classes themselves and slot 4 is the rest.
    static const char* const classes[] = {"none", "1", "2", "3", "other"};
    for (std::size_t i = 0; i < 5; ++i) {
        sample(out, "kem_replies_total", QByteArray("error_class=\"") + classes[i] + '"',
               double(summed(workers, &WorkerMetrics::replies, i)));
    }

    single(out, "kem_received_bytes_total", "counter", "UTF-8 bytes of the text messages received.",
           summed(workers, &WorkerMetrics::bytesReceived));
    single(out, "kem_sent_bytes_total", "counter",
           "Bytes written to the clients' sockets, frames and control frames included.",
           summed(workers, &WorkerMetrics::bytesSent));

    family(out, "kem_compressed_messages_total", "counter",
           "Text messages that came or went compressed with permessage-deflate.");
    sample(out, "kem_compressed_messages_total", "direction=\"received\"",
           summed(workers, &WorkerMetrics::compressedReceived));
    sample(out, "kem_compressed_messages_total", "direction=\"sent\"",
           summed(workers, &WorkerMetrics::compressedSent));
    family(out, "kem_compressed_sent_bytes_total", "counter",
           "Of the messages sent compressed: their UTF-8 bytes (form=\"text\") and the bytes of "
           "their compressed frames (form=\"frame\").");
    sample(out, "kem_compressed_sent_bytes_total", "form=\"text\"",
           summed(workers, &WorkerMetrics::compressedSentTextBytes));
    sample(out, "kem_compressed_sent_bytes_total", "form=\"frame\"",
           summed(workers, &WorkerMetrics::compressedSentFrameBytes));

    family(out, "kem_closes_total", "counter", "Connections closed, by close code.");
    for (std::size_t i = 0; i < WorkerMetrics::closeCodes.size(); ++i) {
        // The last slot is labelled "other" rather than with the placeholder number stored in the
        // table.
        const QByteArray code = i + 1 == WorkerMetrics::closeCodes.size()
                                    ? QByteArray("other")
                                    : QByteArray::number(WorkerMetrics::closeCodes[i]);
        sample(out, "kem_closes_total", "code=\"" + code + '"',
               double(summed(workers, &WorkerMetrics::closes, i)));
    }

    single(out, "kem_log_records_suppressed_total", "counter",
           "Log records left out by the per-connection rate limit.", double(suppressedLogRecords));

    family(out, "kem_event_loop_lag_seconds", "gauge",
           "How late the serving thread's last once-a-second timer fired.");
    // Lag is reported per thread, as a sum would hide which loop is late. The stored microseconds
    // become seconds: 2500 is written as 0.0025.
    for (std::size_t i = 0; i < workers.size(); ++i) {
        sample(out, "kem_event_loop_lag_seconds",
               "thread=\"" + QByteArray::number(qulonglong(i)) + '"',
               double(workers[i]->loopLagMicros.load(std::memory_order_relaxed)) / 1e6);
    }

    family(out, "kem_build_info", "gauge", "The versions this server was built with.");
    // The value is a constant 1; the information is in the labels.
    sample(out, "kem_build_info",
           QByteArray("version=\"") + KEMWEBSOCKET_SERVER_VERSION + "\",qt=\"" + qVersion() + '"',
           1);
    return out;
}

// Adds up the encoded length from the UTF-16 code units: "aé€" followed by one emoji gives 1 + 2 +
// 3 + 4 = 10 bytes from five units.
std::uint64_t utf8Size(const QString& text)
{
    std::uint64_t size = 0;
    const qsizetype length = text.size();
    const QChar* data = text.constData();
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t c = data[i].unicode();
        if (c < 0x80) {
            size += 1;
        } else if (c < 0x800) {
            // A surrogate pair is one character of four bytes, so its second half is skipped. The
            // bounds test comes first to keep a high surrogate at the very end from reading past
            // the text; an unpaired surrogate counts as three bytes.
            size += 2;
        } else if (QChar::isHighSurrogate(c) && i + 1 < length &&
                   QChar::isLowSurrogate(data[i + 1].unicode())) {
            size += 4;
            ++i;
        } else {
            size += 3;
        }
    }
    return size;
}

} // namespace KemWebSocket
