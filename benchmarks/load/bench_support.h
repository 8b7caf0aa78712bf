// What the benchmark programs share around their measurements: failing with a reason, the
// clocks, reading the command line and printing the figures. kem-load-client uses all of it;
// kem-bare-echo-server and kem-client-bench read their command line with it.
#pragma once

#include <QByteArray>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <initializer_list>
#include <limits>
#include <vector>

class QCommandLineOption;
class QCommandLineParser;
class QCoreApplication;
class QJsonObject;

namespace KemBenchSupport {

/// Prints "<application name>: <message>" on stderr, after flushing stdout, and ends the
/// process with exit code \a code at once: the kernel closes every socket, nothing else needs
/// unwinding. Any thread may call it; the first one to fail reports, any other waits for the
/// process to end.
[[noreturn]] void fail(int code, const QString& message);

/// The text of the errno value \a error.
QString systemError(int error);

/// std::chrono::steady_clock, in nanoseconds.
qint64 nowNs();

/// CLOCK_REALTIME in nanoseconds: the clock the kernel's receive timestamps (SO_TIMESTAMPNS) are
/// on.
qint64 wallNs();

/// \a text in single quotes, for a failure message; a long one is cut.
QString quoted(const QByteArray& text);

/// Parses the command line into \a parser, which knows the options. Shows the help and exits
/// on --help. Returns what was wrong (an unknown option, a missing value, a positional
/// argument), or an empty string when nothing was.
QString readCommandLine(QCommandLineParser& parser, const QCoreApplication& app);

/// The value of \a option as a whole number from \a smallest to \a largest; anything else fails
/// (exit code 2).
int numberOption(const QCommandLineParser& parser, const QCommandLineOption& option, int smallest,
                 int largest = std::numeric_limits<int>::max());

/// The value of \a option as a finite number of at least \a smallest; anything else fails
/// (exit code 2).
double decimalOption(const QCommandLineParser& parser, const QCommandLineOption& option,
                     double smallest);

/// Nearest-rank percentile of \a sorted nanoseconds, which must not be empty, in \a unit
/// nanoseconds.
double percentile(const std::vector<qint64>& sorted, double fraction, double unit);

/// p50, p99 and the like of \a values, nanoseconds, in \a unit nanoseconds: one member for each
/// of \a keys, "p<N>" the nearest-rank percentile N, "max", "mean" or "samples" (the count).
/// With no values it is {"samples":0} when \a keys has "samples", else every member is null.
QJsonObject spread(std::vector<qint64> values, double unit, const QStringList& keys);

/// One option of a CommandLine. Without \a valueName it is a flag.
struct OptionSpec
{
    const char* name;
    const char* valueName;
    const char* defaultValue;
    const char* help;
};

/// A command line read against a table of options, with --help. An unknown option, a missing
/// value or a positional argument fails (exit code 2), and so does a value out of range.
class CommandLine
{
public:
    /// \a arguments: the program's name first, then its options.
    CommandLine(const QStringList& arguments, const char* description,
                std::initializer_list<OptionSpec> options);

    QString value(const char* name) const { return m_parser.value(QLatin1String(name)); }
    QStringList values(const char* name) const { return m_parser.values(QLatin1String(name)); }
    bool isSet(const char* name) const { return m_parser.isSet(QLatin1String(name)); }
    /// A whole number from \a smallest to \a largest.
    qint64 number(const char* name, qint64 smallest,
                  qint64 largest = std::numeric_limits<int>::max()) const;
    /// A finite number of at least \a smallest.
    double decimal(const char* name, double smallest) const;

private:
    QCommandLineParser m_parser;
};

/// Prints \a figures as one compact JSON line on stdout and, unless \a jsonPath is empty, writes
/// the same line to that file; a file that cannot be written fails (exit code 1).
void printFigures(const QJsonObject& figures, const QString& jsonPath);

} // namespace KemBenchSupport
