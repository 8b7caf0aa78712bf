// The modes of kem-load-client. Each reads its options from \a arguments (the program's name
// first), runs, prints its figures and returns the exit code; a failure ends the process with
// its reason on stderr (bench_support.h).
#pragma once

#include "client_loop.h"

#include <QJsonValue>
#include <QStringList>

#include <vector>

/// Connections that each keep messages in flight: throughput and latency of "echo" replies.
int runEcho(const QStringList& arguments);
/// Many idle connections, then the echo round trip on one more.
int runIdle(const QStringList& arguments);
/// Subscribers and a publisher on one topic: delivery rate or push latency.
int runFanout(const QStringList& arguments);

/// An echo load: numbered messages {"type":"echo","typeId":1,"uuid":"<connection>-<n>",
/// "data":<dataText>}, every reply checked against its message.
struct EchoLoad
{
    const KemLoad::Server* server = nullptr;
    int firstConnection = 0; ///< the number of the first connection
    int connections = 1;
    int inFlight = 1; ///< messages outstanding on each connection
    int threads = 1;  ///< the connections are spread over them, each with its own loop
    qint64 messages = 1;
    qint64 warmup = 0; ///< messages sent and checked before the measured ones
    int sourceAddresses = 1;
    int timeoutSeconds = 120;
    QByteArray dataText; ///< the data, as JSON text
};

struct EchoResult
{
    std::vector<qint64> latenciesNs; ///< send to reply, one per measured message
    qint64 firstSendNs = 0;          ///< of the measured messages
    qint64 lastReplyNs = 0;
};

/// Opens every connection, then runs \a load to its end; fails on a wrong or missing reply.
EchoResult runEchoLoad(const EchoLoad& load);
