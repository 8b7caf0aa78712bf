/// \file
/// The options of a Client: reconnection and its back-off, request timeouts, what requests do
/// while the client is not connected, and the handshake's extra headers. A plain record, copied
/// into the client when it is made.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

namespace KemWebSocket {

class Client;

/// How a Client reconnects and how its requests behave. Every default is safe without changing
/// anything: reconnection on, with an exponential back-off of 250 ms doubling up to 10 s, ±20 %
/// jitter, requests timing out after 10 s and up to 100 waiting while the connection is down.
struct ClientOptions
{
    /// What a request made while the client is not connected does.
    enum class WhileDisconnected
    {
        /// It waits for the connection (while the client is opening or reconnecting), up to
        /// ClientOptions::maxWaiting requests at a time and within its own timeout, and goes out
        /// once the client is connected again.
        Wait,
        /// It fails at once with RequestFailure::NotConnected.
        Fail,
    };

    /// Whether the client opens the connection again after it dropped. close() never reconnects.
    bool reconnect = true;
    /// The delay before the first attempt to reconnect, in milliseconds.
    int initialDelayMs = 250;
    /// The longest delay between two attempts, in milliseconds, jitter included.
    int maxDelayMs = 10000;
    /// What each further attempt multiplies the delay by.
    double factor = 2.0;
    /// The random part of each delay, as a fraction of it: 0.2 spreads a delay over ±20 %.
    double jitter = 0.2;
    /// Attempts after a drop before the client gives up and becomes Unconnected; 0 for no bound.
    int maxAttempts = 0;
    /// Whether the client also reconnects after a refusal: a close with 1008 (policy, such as a
    /// client too slow for its pushes) or 1003, or a handshake answered with 401 or 403.
    bool retryRefusals = false;
    /// How long a handshake may take, in milliseconds, before the attempt is given up.
    int openTimeoutMs = 10000;
    /// How long a request waits for its reply, in milliseconds, unless the request says
    /// otherwise; 0 for no timeout.
    int requestTimeoutMs = 10000;
    /// What requests made while the client is not connected do.
    WhileDisconnected whileDisconnected = WhileDisconnected::Wait;
    /// The most requests that wait for the connection at once; more fail at once with
    /// RequestFailure::NotConnected.
    int maxWaiting = 100;
    /// The handshake's Origin header; none when empty.
    QString origin;
    /// Further headers of the handshake, such as Authorization or a cookie.
    QList<QPair<QByteArray, QByteArray>> headers;
    /// Called on the client's thread after each reconnection, just before Client::reconnected()
    /// and before the requests that waited go out: the place to rejoin rooms, whose requests
    /// then go out first. May be empty.
    std::function<void(Client&)> onReconnected;
};

} // namespace KemWebSocket
