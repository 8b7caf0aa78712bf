/// \file
/// What a server listens on and the limits it keeps: ServerOptions, read from the command line by
/// parseServerOptions() or filled in by the program.
#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <functional>

namespace KemWebSocket {

class Connection;
class HandshakeRequest;

/// Sees every WebSocket handshake request that passed the server's own checks (the request's
/// form, its Origin, draining), on the thread that serves it, and decides it at once or later
/// through the handle. Set in ServerOptions::onHandshake; without it every such request is
/// accepted at no cost.
using HandshakeHook = std::function<void(const HandshakeRequest& request)>;

/// What a server listens on and the limits it keeps. The defaults are safe without reading
/// further.
struct ServerOptions
{
    /// Address to listen on.
    QHostAddress host = QHostAddress(QHostAddress::LocalHost);
    /// Port to listen on; 0 picks a free one (see Server::url()).
    quint16 port = 8765;
    /// Largest incoming message (and frame), in bytes; a larger one closes its connection
    /// with 1009.
    qint64 maxMessageBytes = qint64{1} << 20;
    /// Bytes waiting to be sent to one client: replies, late replies and pushes. Beyond this the
    /// connection reads nothing more from its client until half of them have gone out (its own
    /// requests slow down), and a push or a late reply (one sent through a handle or from a
    /// timer) that would take it beyond is handled by slowClients. One message larger than this
    /// is still sent when nothing else waits.
    qint64 maxUnsentBytes = qint64{1} << 20;
    /// What happens to a client that does not take its pushes and late replies fast enough.
    enum class SlowClients
    {
        /// Closed at once with 1008 ("Client too slow: ..."), what waited dropped; the client has
        /// a second to take the close frame before the connection is cut.
        Close,
        /// Pushes that do not fit are dropped and counted (kem_pushes_dropped_total); a late
        /// reply that does not fit still closes the connection, since its request would
        /// otherwise go unanswered.
        DropPushes,
    };
    SlowClients slowClients = SlowClients::Close; ///< see SlowClients
    /// How long a connection waits, with its replies piled up, for its client to read any of
    /// them before closing with 1008.
    int stallTimeoutMs = 10000;
    /// How long a client may take to send its complete handshake request.
    int handshakeTimeoutMs = 10000;
    /// A connection from which nothing arrives for this long is closed with 1001. Pings
    /// count as activity.
    int idleTimeoutMs = 300000;
    /// A message whose first fragment has arrived must be complete within this time, or its
    /// connection is closed with 1008 and the fragments are freed.
    int messageTimeoutMs = 30000;
    /// Open connections, handshakes included, at most; at the cap the server stops accepting
    /// and resumes as connections leave. 0 derives it from the process's open-files limit,
    /// keeping a reserve for everything else.
    int maxConnections = 0;
    /// Connections the kernel may hold waiting to be accepted; 0 takes the system's maximum
    /// (net.core.somaxconn), so that a burst of clients is not met with dropped SYNs.
    int listenBacklog = 0;
    /// Messages one connection serves in one turn of the event loop before it lets the other
    /// connections and the listener have theirs.
    int messagesPerTurn = 16;
    /// Characters (UTF-16 code units) of the messages one connection serves in one turn, at
    /// most: a connection that sends large messages yields after one or a few of them, so that
    /// its neighbours' waits do not grow with its message size.
    qint64 charactersPerTurn = qint64{256} << 10;
    /// Decides each WebSocket handshake that passed the server's own checks: accept (with the
    /// connection's userData()) or refuse with an HTTP status, at once or later (see
    /// HandshakeRequest). Empty: every such handshake is accepted.
    HandshakeHook onHandshake;
    /// Called on a connection's thread when it has gone, after it left its topics (its
    /// subscriptions() still tell which they were) and right before Connection::disconnected();
    /// for telling the other members of its topics, say. A connection deleted while still open,
    /// because its server goes, is reported too, from its destructor. Called once per connection.
    std::function<void(Connection& connection)> onDisconnected;
    /// Origins (scheme://host[:port], as browsers send them) whose pages may connect; "*"
    /// allows every origin. Empty: only pages of the host and port the handshake addressed. A
    /// handshake without Origin (not from a browser) is always accepted; a refused one gets
    /// HTTP 403.
    QStringList allowedOrigins;
    /// Names the server answers to in a WebSocket handshake's Host header, beside its listening
    /// address (and localhost and the loopback addresses when that is a loopback address; any IP
    /// address when it listens on every address); "*" admits every Host. A handshake naming
    /// another Host (a page of another site whose name points at this server: DNS rebinding)
    /// gets HTTP 403. Behind a proxy that passes the client's Host on, list the public names.
    QStringList serverNames;
    /// PEM files of the certificate (chain) and the private key; with both set the server speaks
    /// TLS (wss://).
    QString tlsCertificateFile;
    QString tlsKeyFile; ///< the private key's PEM file
    /// Plain HTTP on the same port, answered before any upgrade: GET /healthz ("ok", or 503
    /// while draining) and GET /metrics (Prometheus text format); any other plain request
    /// gets 404. False answers every plain request with 404.
    bool httpEndpoints = true;
    /// With metricsPort set (0 picks a free one), /metrics moves to a plain HTTP listener of its
    /// own on metricsHost; -1 keeps it on the main port.
    QHostAddress metricsHost = QHostAddress(QHostAddress::LocalHost);
    int metricsPort = -1; ///< the metrics listener's port; -1 for none
    /// Serves a console page at GET / for trying message kinds by hand in a browser, and the
    /// kinds it offers at GET /kinds (a JSON array of consoleKinds). Off by default.
    bool console = false;
    QStringList consoleKinds; ///< the types the console offers; runServer() lists the registry's
    /// How long shutdown() drains before it closes the connections: /healthz answers 503, new
    /// WebSocket handshakes are refused with 503, open connections go on being served and
    /// answered. 0 closes at once.
    int drainMs = 0;
    /// What one connection may make the server log: a burst, then a steady rate; the rest are
    /// counted and summed up in one record per period.
    int logBurst = 20;
    double logPerSecond = 2.0; ///< the steady rate, in records per second
    /// What all connections together may make the server log, on top of each one's own limit.
    int serverLogBurst = 200;
    double serverLogPerSecond = 20.0; ///< the server's steady rate, in records per second
    /// What the connections from one peer address together may make the server log.
    int peerLogBurst = 50;
    double peerLogPerSecond = 5.0; ///< one address's steady rate, in records per second
    /// How long shutdown() waits for clients to answer the close before giving up on them.
    int shutdownGraceMs = 3000;
    /// Threads that serve connections, each with its own event loop; 0 is one per core. The
    /// server's own thread accepts and hands each connection to the thread with the fewest.
    int threads = 0;
    /// Redis for topics across processes, and for the state the application keeps there:
    /// redis://HOST[:PORT][/DB], or redis://USER\@HOST[:PORT][/DB] for an ACL user. Empty: topics
    /// stay within the process. A password is never part of the URL: see redisPasswordFile.
    QString redisUrl;
    /// A file whose first line is the Redis password (AUTH); empty for none.
    QString redisPasswordFile;
    /// What every Redis key and channel of this deployment starts with, so that deployments
    /// sharing one Redis stay apart.
    QString redisPrefix = QStringLiteral("kem:");
    /// Bytes of publishes and commands waiting to go to Redis, or sent and not yet answered, at
    /// most: beyond this a publish reaches the local subscribers only (counted in
    /// kem_redis_dropped_total) and a command fails at once, so that a slow Redis cannot make the
    /// process grow. Also bounds what arrived from Redis and waits for the serving threads.
    qint64 redisMaxQueuedBytes = qint64{16} << 20;
    /// Whether a client's offer of permessage-deflate is taken (every browser makes one): the
    /// client may then compress what it sends, and replies and pushes of deflateMinBytes or
    /// more go compressed. maxMessageBytes bounds what a message inflates to.
    bool permessageDeflate = false;
    /// What a compressing connection keeps between messages.
    enum class DeflateContext
    {
        /// Nothing: each message is compressed on its own, with its serving thread's context,
        /// so a connection costs no memory for it and a publish is compressed once per thread.
        Shared,
        /// A context of its own, which remembers earlier messages: the best ratio, for about
        /// 300 KiB per connection once it has sent and received (unless the client asks for
        /// no context).
        PerConnection,
    };
    DeflateContext deflateContext = DeflateContext::Shared; ///< see DeflateContext
    /// Replies and pushes shorter than this many bytes go uncompressed.
    int deflateMinBytes = 128;
    /// zlib's compression level, 1 (fastest) to 9 (smallest).
    int deflateLevel = 3;
    /// The event loop of the serving threads: the host's own on epoll, whose turn costs what is
    /// ready rather than every open connection, or Qt's default.
    enum class EventDispatcher
    {
        Epoll,
        Qt,
    };
    EventDispatcher eventDispatcher = EventDispatcher::Epoll; ///< the serving threads' loop
};

} // namespace KemWebSocket
