/*
 * Gives programs one way to fail, two clocks, checked option values and a summary of their
 * samples. Option text goes through wholeNumber() or decimalNumber(), which end the process
 * through fail(), so a caller gets a value already in range and needs no error path. Raw
 * nanosecond samples go through spread(), which sorts them for percentile(), and the resulting
 * object can go to printFigures().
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

// Set by the first fail() and not cleared again; the atomic exchange there picks a single reporter
// when several threads fail together.
std::atomic<bool> failing{false};

// Empty or non-numeric text leaves ok false and fails like a value out of range. Since fail() does
// not return, the return below is reached only with a valid value.
qint64 wholeNumber(const QString& name, const QString& text, qint64 smallest, qint64 largest)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < smallest || value > largest) {
        fail(2, QStringLiteral("--%1 needs a whole number from %2 to %3, not \"%4\"")
                    .arg(name)
                    .arg(smallest)
                    .arg(largest)
                    .arg(text));
    }
    return value;
}

double decimalNumber(const QString& name, const QString& text, double smallest)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < smallest) {
        fail(2, QStringLiteral("--%1 needs a number of at least %2, not \"%3\"")
                    .arg(name)
                    .arg(smallest)
                    .arg(text));
    }
    return value;
}

QString unexpectedArgument(const QCommandLineParser& parser)
{
    const QStringList positional = parser.positionalArguments();
    return positional.isEmpty() ? QString()
                                : QStringLiteral("unexpected argument: ") + positional.first();
}

} // namespace

void fail(int code, const QString& message)
{
    if (failing.exchange(true)) {
        // pause() returns after a handled signal, so the wait has to loop to keep the [[noreturn]]
        // promise.
        for (;;) {
            ::pause();
        }
    }
    // _Exit() does not flush stdio, so figures already printed would be lost without this.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                 qPrintable(message));
    std::fflush(stderr);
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
    // The limit counts bytes, not characters, so the cut can fall inside a multi-byte UTF-8
    // character.
    return QLatin1Char('\'') + QString::fromUtf8(text.left(limit)) +
           (text.size() > limit ? QStringLiteral("...'") : QStringLiteral("'"));
}

QString readCommandLine(QCommandLineParser& parser, const QCoreApplication& app)
{
    if (!parser.parse(app.arguments())) {
        return parser.errorText() + QStringLiteral(" (see --help)");
    }
    if (parser.isSet(QStringLiteral("help"))) {
        // showHelp() ends the process, so the positional check below is not reached with --help.
        parser.showHelp(0);
    }
    return unexpectedArgument(parser);
}

int numberOption(const QCommandLineParser& parser, const QCommandLineOption& option, int smallest,
                 int largest)
{
    return static_cast<int>(
        wholeNumber(option.names().constFirst(), parser.value(option), smallest, largest));
}

double decimalOption(const QCommandLineParser& parser, const QCommandLineOption& option,
                     double smallest)
{
    return decimalNumber(option.names().constFirst(), parser.value(option), smallest);
}

CommandLine::CommandLine(const QStringList& arguments, const char* description,
                         std::initializer_list<OptionSpec> options)
{
    m_parser.setApplicationDescription(QString::fromUtf8(description));
    m_parser.addHelpOption();
    for (const OptionSpec& option : options) {
        const QString name = QLatin1String(option.name);
        const QString help = QString::fromUtf8(option.help);
        // A null valueName makes a flag, and defaultValue is then not looked at, so it may be null
        // too.
        m_parser.addOption(option.valueName == nullptr
                               ? QCommandLineOption(name, help)
                               : QCommandLineOption(name, help, QLatin1String(option.valueName),
                                                    QLatin1String(option.defaultValue)));
    }
    // Parsing errors are handled before --help, so an unknown option next to --help reports the
    // error instead of the help.
    if (!m_parser.parse(arguments)) {
        fail(2, m_parser.errorText() + QStringLiteral(" (see --help)"));
    }
    if (m_parser.isSet(QStringLiteral("help"))) {
        m_parser.showHelp(0);
    }
    if (const QString error = unexpectedArgument(m_parser); !error.isEmpty()) {
        fail(2, error);
    }
}

qint64 CommandLine::number(const char* name, qint64 smallest, qint64 largest) const
{
    return wholeNumber(QLatin1String(name), value(name), smallest, largest);
}

double CommandLine::decimal(const char* name, double smallest) const
{
    return decimalNumber(QLatin1String(name), value(name), smallest);
}

double percentile(const std::vector<qint64>& sorted, double fraction, double unit)
{
    // The rank counts from 1. With 5 values and fraction 0.5, ceil(2.5) is 3, so index 2, the
    // middle value, is taken. Fraction 0 gives rank 0, which is held at index 0. An empty vector
    // would wrap size() - 1 around, hence the precondition.
    const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    const size_t index = std::min(sorted.size() - 1, rank > 0 ? rank - 1 : 0);
    return static_cast<double>(sorted[index]) / unit;
}

// Takes the values by copy because it sorts them, leaving the caller's samples in their order.
QJsonObject spread(std::vector<qint64> values, double unit, const QStringList& keys)
{
    QJsonObject figures;
    if (values.empty() && keys.contains(QStringLiteral("samples"))) {
        figures.insert(QStringLiteral("samples"), 0);
        return figures;
    }
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (const qint64 value : values) {
        sum += static_cast<double>(value);
    }
    const auto count = static_cast<double>(values.size());
    for (const QString& key : keys) {
        // A default QJsonValue is null, and the empty branch below leaves it so; that branch also
        // keeps back() and percentile() away from an empty vector.
        QJsonValue figure;
        if (key == QLatin1String("samples")) {
            figure = count;
        } else if (values.empty()) {
        } else if (key == QLatin1String("max")) {
            figure = static_cast<double>(values.back()) / unit;
        } else if (key == QLatin1String("mean")) {
            figure = sum / count / unit;
        } else {
            // Any other key is read as one letter and a number: "p99" gives 99 and so the fraction
            // 0.99.
            figure = percentile(values, key.mid(1).toDouble() / 100.0, unit);
        }
        figures.insert(key, figure);
    }
    return figures;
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
    // QFile buffers its writes, so a full disk may show only at flush(). The expected count is one
    // more than the line because of the newline. The figures are already on stdout if this fails.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(line + '\n') != line.size() + 1 || !file.flush()) {
        fail(1, QStringLiteral("cannot write %1: %2").arg(jsonPath, file.errorString()));
    }
}

} // namespace KemBenchSupport
