// What the benchmark programs share around their measurements: failing with a reason, the
// clocks, reading the command line and printing the figures. kem-idle-client and
// kem-fanout-client use all of it; kem-load-client and kem-bare-echo-server read their command
// line with it, and kem-load-client prints its figures with it.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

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

/// Prints \a figures as one compact JSON line on stdout and, unless \a jsonPath is empty, writes
/// the same line to that file; a file that cannot be written fails (exit code 1).
void printFigures(const QJsonObject& figures, const QString& jsonPath);

} // namespace KemBenchSupport
