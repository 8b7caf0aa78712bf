/*
 * Gives benchmark programs a shared way to stop on an error, read the clocks, check command-line
 * values and report results. Errors in option values and in writing the figures go straight to
 * fail(), so callers of those functions only ever get usable values back. readCommandLine()
 * instead returns its complaint as text, and it has to run before the option readers, which expect
 * a parser that has already parsed.
 */
#include "bench_support.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace KemBenchSupport {

namespace {

// Set by the first thread to enter fail() and not cleared again, since that call ends the process.
std::atomic<bool> failing{false};

} // namespace

void fail(int code, const QString& message)
{
    // exchange() returns false to exactly one caller. Later ones must not return either, and
    // pause() comes back after a handled signal, hence the loop.
    if (failing.exchange(true)) {
        for (;;) {
            ::pause();
        }
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                 qPrintable(message));
    std::fflush(stderr);
    // _Exit() runs no exit handlers or static destructors and need not flush stdio, which is why
    // both streams are flushed by hand before it.
    std::_Exit(code);
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 wallNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

QString quoted(const QByteArray& text)
{
    constexpr int limit = 300;
    return QLatin1Char('\'') + QString::fromUtf8(text.left(limit)) +
           (text.size() > limit ? QStringLiteral("...'") : QStringLiteral("'"));
}

QString readCommandLine(QCommandLineParser& parser, const QCoreApplication& app)
{
    if (!parser.parse(app.arguments())) {
        return parser.errorText() + QStringLiteral(" (see --help)");
    }
    // parse() only records --help, unlike process(), so it is acted on here. The caller must have
    // registered that option.
    if (parser.isSet(QStringLiteral("help"))) {
        parser.showHelp(0);
    }
    const QStringList positional = parser.positionalArguments();
    return positional.isEmpty() ? QString()
                                : QStringLiteral("unexpected argument: ") + positional.first();
}

int numberOption(const QCommandLineParser& parser, const QCommandLineOption& option, int smallest,
                 int largest)
{
    bool ok = false;
    // Checked as 64 bits before narrowing: 2147483648 is refused, not wrapped.
    const qint64 value = parser.value(option).toLongLong(&ok);
    if (!ok || value < smallest || value > largest) {
        fail(2, QStringLiteral("--%1 needs a whole number from %2 to %3, not \"%4\"")
                    .arg(option.names().constFirst())
                    .arg(smallest)
                    .arg(largest)
                    .arg(parser.value(option)));
    }
    return static_cast<int>(value);
}

double decimalOption(const QCommandLineParser& parser, const QCommandLineOption& option,
                     double smallest)
{
    bool ok = false;
    const double value = parser.value(option).toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < smallest) {
        fail(2, QStringLiteral("--%1 needs a number of at least %2, not \"%3\"")
                    .arg(option.names().constFirst())
                    .arg(smallest)
                    .arg(parser.value(option)));
    }
    return value;
}

double percentile(const std::vector<qint64>& sorted, double fraction, double unit)
{
    // With 5 values and fraction 0.5, ceil(2.5) is rank 3, so index 2, the middle one. Fraction 0
    // gives the first value.
    const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    const size_t index = std::min(sorted.size() - 1, rank > 0 ? rank - 1 : 0);
    return static_cast<double>(sorted[index]) / unit;
}

void printFigures(const QJsonObject& figures, const QString& jsonPath)
{
    const QByteArray line = QJsonDocument(figures).toJson(QJsonDocument::Compact);
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
    if (jsonPath.isEmpty()) {
        return;
    }
    QFile file(jsonPath);
    // write() may only fill the buffer of QFile, so a full disk can first show in flush().
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(line + '\n') != line.size() + 1 || !file.flush()) {
        fail(1, QStringLiteral("cannot write %1: %2").arg(jsonPath, file.errorString()));
    }
}

} // namespace KemBenchSupport
