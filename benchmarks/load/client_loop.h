// The raw client connections of kem-load-client: the server's address from a ws:// URL, the
// open files and source addresses that many connections need, and an epoll loop that opens
// connections, does the opening handshake and turns the server's frames into messages.
// Non-blocking sockets; one ClientLoop belongs to one thread.
#pragma once

#include "websocket_wire.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <netinet/in.h>
#include <sys/epoll.h>

#include <random>
#include <vector>

namespace KemLoad {

/// A WebSocket server on this machine, resolved once for every connection to it.
struct Server
{
    QUrl url;
    sockaddr_in address{};
    QByteArray hostHeader; ///< "127.0.0.1:8765"
    QByteArray path;       ///< the request target: the path, "/" at the least, and the query
};

/// The server of \a urlText: a ws:// URL on localhost or 127.x.x.x. Anything else fails (exit
/// code 2): the benchmarks open tens of thousands of connections to this machine only.
Server loopbackServer(const QString& urlText);

/// How many source addresses 127.0.0.1, 127.0.0.2, ... \a connections need so that each has a
/// local port.
int sourceAddressesFor(qint64 connections);

/// Raises RLIMIT_NOFILE for \a connections and a margin, the hard limit too when the process
/// may; fails (exit code 1) when the limit stays too low.
void allowOpenFiles(qint64 connections);

/// first, first + 1, ... first + count - 1: the numbers of a range of connections.
std::vector<int> numbersFrom(int first, int count);

/// One epoll set and client connections on it. What the messages mean is the subclass's.
/// Writes are queued and leave together at the next waitOnce(): the messages one turn of the
/// loop sends on a connection go in one write.
class ClientLoop
{
public:
    /// One connection for each of \a numbers; a connection's number names it in failures and
    /// picks its source address among \a sourceAddresses.
    ClientLoop(const Server& server, std::vector<int> numbers, int sourceAddresses);
    virtual ~ClientLoop();
    ClientLoop(const ClientLoop&) = delete;
    ClientLoop& operator=(const ClientLoop&) = delete;

    /// Sends a close frame where the socket takes it at once and closes every socket.
    void closeAll();

protected:
    struct Connection
    {
        int fd = -1;
        int number = 0;
        bool open = false; ///< the server accepted the opening handshake
        bool wantsWrite = false;
        QByteArray key;
        QByteArray unsent;
        QByteArray response; ///< what came of the handshake answer so far
        ServerStream stream;
    };

    /// Opens connection \a index: connects without waiting, then sends the opening request.
    void startConnection(int index);
    /// Queues a text message on connection \a index.
    void sendText(int index, const QByteArray& payload);
    /// Writes what is queued, then waits at most \a timeoutMs for events and handles them.
    void waitOnce(int timeoutMs);
    /// waitOnce() for at most \a timeoutNs, rounded up to whole milliseconds, and not past
    /// \a deadlineNs (nowNs()'s clock). False, and no wait, once the deadline has passed.
    bool waitBefore(qint64 deadlineNs, qint64 timeoutNs);
    /// Watches \a fd, not a connection, for input; its readiness calls onOther(). False when
    /// epoll cannot watch it.
    bool watchOther(int fd) const;

    /// The connection as failure messages name it.
    virtual QString where(int index) const;
    virtual void onOpen(int /*index*/) {}
    /// \a arrivedNs: when the kernel received the read that completed the message, or -1 when
    /// unknown; \a readNs: when this client read it, or -1 without m_readTimes. Both on
    /// wallNs()'s clock.
    virtual void onText(int index, const QByteArray& payload, qint64 arrivedNs, qint64 readNs) = 0;
    virtual void onOther() {}

    std::vector<Connection> m_connections;
    int m_epoll = -1;
    int m_started = 0;
    int m_open = 0;
    bool m_kernelTimestamps = false; ///< receive timestamps on connections started after it is set
    bool m_readTimes = false;        ///< takes the time of every read, for onText()'s readNs

private:
    void queue(int index, Opcode opcode, const QByteArray& payload);
    void flush(int index);
    void onEvents(int index, quint32 events);
    void onReadable(int index);
    ssize_t receive(int fd, qint64& arrivedNs);
    void onFrames(int index, qint64 arrivedNs, qint64 readNs);
    quint32 maskKey() { return static_cast<quint32>(m_random()); }

    const Server& m_server;
    int m_sourceAddresses;
    std::mt19937 m_random;
    std::vector<char> m_buffer;
    std::vector<epoll_event> m_events;
    std::vector<int> m_queued; ///< connections with writes queued since the last waitOnce()
};

} // namespace KemLoad
