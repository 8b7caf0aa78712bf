// kem-load-client idle: how a WebSocket server copes with many idle connections. Opens N
// connections, at most K handshakes in flight, as fast as the server takes them, and keeps them
// open and silent; then sends M "echo" messages one at a time over one more connection (the echo
// mode's loop) and checks every reply. Prints one JSON line on stdout: the time to open the N
// connections and the echo round-trip percentiles. Any failure (a refused connection or
// handshake, a wrong reply, an idle connection the server closes or writes to, the time running
// out) ends the program with exit code 1 and a reason on stderr.
//
// With --hold-seconds the connections stay open after the JSON line until stdin closes, so that
// whoever runs the client can look at the server meanwhile.
#include "bench_support.h"
#include "load_modes.h"

#include <QJsonObject>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

using namespace KemBenchSupport;
using namespace KemLoad;

namespace {

/// Connections 0 .. N-1, opened and then left idle.
class IdleLoop final : public ClientLoop
{
public:
    IdleLoop(const Server& server, int connections, int sourceAddresses, qint64 deadlineNs)
        : ClientLoop(server, numbersFrom(0, connections), sourceAddresses)
        , m_startedNs(size_t(connections))
        , m_deadlineNs(deadlineNs)
    {}

    /// Opens every connection, \a handshakes at a time; returns how long that took.
    qint64 open(int handshakes)
    {
        const qint64 startNs = nowNs();
        const int count = static_cast<int>(m_connections.size());
        for (int next = 0; m_open < count;) {
            for (; next < count && m_started - m_open < handshakes; ++next) {
                m_startedNs[size_t(next)] = nowNs();
                startConnection(next);
            }
            step("opening the idle connections");
        }
        return nowNs() - startNs;
    }

    /// Keeps every connection open until stdin closes or \a seconds pass.
    void hold(int seconds)
    {
        const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
        // A stdin that epoll cannot watch, such as /dev/null or a file, counts as closed.
        if (seconds <= 0 || flags < 0 || ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) < 0 ||
            !watchOther(STDIN_FILENO)) {
            return;
        }
        for (const qint64 endNs = nowNs() + qint64(seconds) * 1000000000;
             !m_stdinClosed && nowNs() < endNs;) {
            waitOnce(100);
        }
    }

    std::vector<qint64> handshakeNs;

private:
    void step(const char* phase)
    {
        if (!waitBefore(m_deadlineNs, 1000000000)) {
            fail(1, QStringLiteral("timed out %1: %2 of %3 connections open, %4 handshakes in "
                                   "flight")
                        .arg(QLatin1String(phase))
                        .arg(m_open)
                        .arg(m_connections.size())
                        .arg(m_started - m_open));
        }
    }

    QString where(int index) const override
    {
        return QStringLiteral("idle connection %1").arg(index);
    }
    void onOpen(int index) override { handshakeNs.push_back(nowNs() - m_startedNs[size_t(index)]); }
    void onText(int index, const QByteArray& payload, qint64, qint64) override
    {
        fail(1,
             QStringLiteral("the server sent %1 a message: %2").arg(where(index), quoted(payload)));
    }
    void onOther() override
    {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        m_stdinClosed = got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
    }

    std::vector<qint64> m_startedNs;
    qint64 m_deadlineNs;
    bool m_stdinClosed = false;
};

} // namespace

int runIdle(const QStringList& arguments)
{
    const CommandLine line(
        arguments,
        "Opens many idle WebSocket connections to a server that answers \"echo\" messages, then "
        "measures the echo round trip on one more connection.",
        {{"url", "URL", "ws://127.0.0.1:8765",
          "Server, on a loopback address (default ws://127.0.0.1:8765)."},
         {"connections", "N", "1000", "Idle connections to open (default 1000)."},
         {"handshakes", "K", "32", "Opening handshakes in flight at once (default 32)."},
         {"messages", "M", "1000", "Echo messages measured, sent one at a time (default 1000)."},
         {"warmup", "N", "20", "Echo messages sent and checked before measuring (default 20)."},
         {"data-bytes", "BYTES", "100", "Length of each message's \"data\" string (default 100)."},
         {"timeout", "SECONDS", "120",
          "Seconds the opening and the echo messages may take together (default 120)."},
         {"hold-seconds", "SECONDS", "0",
          "After the figures, keep every connection open until stdin closes, at most this long "
          "(default 0: close at once)."},
         {"json", "PATH", "", "Also write the figures to this file."}});
    const Server server = loopbackServer(line.value("url"));
    const int connections = static_cast<int>(line.number("connections", 0));
    const int handshakes = static_cast<int>(line.number("handshakes", 1));
    const int dataBytes = static_cast<int>(line.number("data-bytes", 0));
    const int timeoutSeconds = static_cast<int>(line.number("timeout", 1, qint64{24} * 3600));
    const qint64 startNs = nowNs();
    const int sourceAddresses = sourceAddressesFor(qint64(connections) + 1);
    allowOpenFiles(qint64(connections) + 1);

    IdleLoop idle(server, connections, sourceAddresses,
                  startNs + qint64(timeoutSeconds) * 1000000000);
    const qint64 openNs = idle.open(handshakes);
    EchoLoad load;
    load.server = &server;
    load.firstConnection = connections;
    load.messages = line.number("messages", 1);
    load.warmup = line.number("warmup", 0);
    load.sourceAddresses = sourceAddresses;
    load.timeoutSeconds = std::max(1, timeoutSeconds - static_cast<int>(openNs / 1000000000));
    load.dataText = '"' +
                    QByteArray("abcdefghijklmnopqrstuvwxyz0123456789")
                        .repeated(dataBytes / 36 + 1)
                        .left(dataBytes) +
                    '"';
    const EchoResult echo = runEchoLoad(load);

    const QStringList keys{QStringLiteral("p50"), QStringLiteral("p99"), QStringLiteral("max")};
    const double openSeconds = static_cast<double>(openNs) / 1e9;
    printFigures(
        QJsonObject{{QStringLiteral("url"), server.url.toString()},
                    {QStringLiteral("connections"), connections},
                    {QStringLiteral("handshakesInFlight"), handshakes},
                    {QStringLiteral("sourceAddresses"), sourceAddresses},
                    {QStringLiteral("openSeconds"), openSeconds},
                    {QStringLiteral("opensPerSecond"),
                     connections > 0 ? QJsonValue(connections / openSeconds) : QJsonValue()},
                    {QStringLiteral("handshakeMs"), spread(idle.handshakeNs, 1e6, keys)},
                    {QStringLiteral("messages"), load.messages},
                    {QStringLiteral("warmup"), load.warmup},
                    {QStringLiteral("dataBytes"), dataBytes},
                    {QStringLiteral("echoUs"),
                     spread(echo.latenciesNs, 1000.0, keys + QStringList{QStringLiteral("mean")})}},
        line.value("json"));
    idle.hold(static_cast<int>(line.number("hold-seconds", 0, qint64{24} * 3600)));
    return 0;
}
