// The raw client connections of kem-idle-client and kem-fanout-client: the server's address
// from a ws:// URL, the source addresses and open files that many connections need, and an epoll
// loop that opens connections, does the opening handshake and turns the server's frames into
// messages. Non-blocking sockets; one ClientLoop belongs to one thread.
#pragma once

#include "websocket_wire.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace KemIdleBench {

/// A WebSocket server on this machine, resolved once for every connection to it.
struct ServerAddress
{
    QUrl url;
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    QByteArray hostHeader; ///< "127.0.0.1:8765", "[::1]:8765"
    QByteArray path;       ///< the request target: the path, "/" at the least, and the query

    bool isIpv4() const { return address.ss_family == AF_INET; }
};

/// The server of \a urlText, the value of --url: a ws:// URL whose host is localhost or a numeric
/// loopback address. Anything else fails (exit code 2): the benchmarks open tens of thousands of
/// connections and are not meant for anything but this machine.
ServerAddress loopbackServer(const QString& urlText);

/// How many source addresses 127.0.0.1, 127.0.0.2, ... \a connections connections to \a server
/// need so that each has a local port; 1 for a server on ::1, the only IPv6 loopback address.
int sourceAddressesNeeded(const ServerAddress& server, qint64 connections);

/// Whether raiseFileLimit() raises the soft limit to the hard one in any case or only when it is
/// too low for the connections.
enum class SoftLimit : quint8
{
    ToHardLimit,
    ToHardLimitWhenShort,
};

/// What raiseFileLimit() found and did with RLIMIT_NOFILE.
struct FileLimit
{
    rlim_t needed = 0; ///< for the connections and a margin
    rlim_t hard = 0;   ///< the hard limit found
    rlim_t before = 0; ///< the soft limit found
    rlim_t after = 0;  ///< the soft limit now
    /// errno when the hard limit is below needed and could not be raised (only a privileged
    /// process may); 0 otherwise.
    int error = 0;
};

/// Raises the soft limit on open files for \a connections connections, and the hard limit too
/// when it is below what they need and the process may. A hard limit that cannot be raised is
/// left to the caller to report (FileLimit::error); any other failure fails (exit code 1).
FileLimit raiseFileLimit(int connections, SoftLimit soft);

/// One epoll set and client connections on it: connecting, the opening handshake, and the
/// server's frames turned into messages. What the messages mean is the subclass's. Connection i
/// is watched with i as its epoll data; one more file descriptor may be, with otherTag.
class ClientLoop
{
public:
    /// One connection for each of \a numbers, by index. A connection's number picks its source
    /// address when there are more than one \a sourceAddresses. \a eventBatch: events handled
    /// by one waitOnce() at most.
    ClientLoop(const ServerAddress& server, int sourceAddresses, std::vector<int> numbers,
               int eventBatch);
    virtual ~ClientLoop();
    ClientLoop(const ClientLoop&) = delete;
    ClientLoop& operator=(const ClientLoop&) = delete;

protected:
    enum class State : quint8
    {
        Connecting,  ///< connect() in progress
        Handshaking, ///< request sent (or being sent), answer awaited
        Open,
    };

    struct Connection
    {
        int fd = -1;
        int number = 0;
        State state = State::Connecting;
        bool wantsWrite = false;
        QByteArray key;
        QByteArray unsent;
        QByteArray response; ///< what came of the handshake answer so far
        ServerStream stream;
    };

    static constexpr uint64_t otherTag = std::numeric_limits<uint64_t>::max();

    /// Opens connection \a index: connects without waiting, then sends the opening request.
    void startConnection(int index);
    void send(int index, const QByteArray& bytes);
    /// Waits at most \a timeoutMs for events and handles them; returns how many there were.
    int waitOnce(int timeoutMs);
    /// Watches \a fd, which is not a connection, for \a events; its readiness calls onOther().
    /// False when epoll cannot watch it (errno says why).
    bool watchOther(int fd, quint32 events);
    quint32 maskKey() { return static_cast<quint32>(m_random()); }

    /// The connection as failure messages name it.
    virtual QString where(int index) const = 0;
    /// What a connect() that ran out of local ports adds to its failure message.
    virtual QString outOfPortsAdvice() const = 0;
    /// The server accepted the opening handshake of connection \a index.
    virtual void onOpen(int index) = 0;
    /// \a arrivedNs: when the kernel received the last bytes of the read that completed the
    /// message, or -1 when unknown; \a readNs: when this client read them, or -1 without
    /// m_readTimes. Both on wallNs()'s clock.
    virtual void onText(int index, const QByteArray& payload, qint64 arrivedNs, qint64 readNs) = 0;
    virtual void onOther() {}

    std::vector<Connection> m_connections;
    int m_epoll = -1;
    int m_started = 0;
    int m_open = 0;
    /// Asks the kernel for receive timestamps on every connection opened after it is set.
    bool m_kernelTimestamps = false;
    /// Takes the time of every read, for onText()'s readNs.
    bool m_readTimes = false;

private:
    void onEvents(int index, quint32 events);
    void onConnected(int index);
    void onReadable(int index);
    void onStreamEvents(int index, qint64 arrivedNs, qint64 readNs);
    ssize_t receive(int fd, qint64& arrivedNs);
    void flush(int index);
    void watch(int index, bool write);

    const ServerAddress& m_server;
    int m_sourceAddresses;
    std::mt19937 m_random;
    std::vector<char> m_buffer;
    std::vector<epoll_event> m_events;
};

} // namespace KemIdleBench
