#!/usr/bin/env node
// The example server's "echo" service on uWebSockets.js, a peer of the throughput and idle
// benchmarks next to node's ws and Boost.Beast. Every text message gets the reply the ws peer
// (../node_ws/echo_server.js) gives, from the same function: JSON.parse, the reply object, its
// JSON text. A binary message closes its connection with 1003; a message larger than 1 MiB closes
// it too (uWebSockets.js does that itself).
//
// With --threads 1 one App serves on the main thread. With --threads N, N worker threads each run
// an App listening on the same port, and the main thread serves nothing. uSockets sets
// SO_REUSEPORT on a listening socket of a given port (not on one of port 0), so on Linux the
// kernel spreads new connections over the N sockets by a hash of their addresses. --port 0 is
// therefore a free port found first with node's own listener, closed again before the Apps
// listen. On SIGTERM or SIGINT every serving thread writes one line to stderr,
//   thread I: C connections, M messages
// which shows how the load was spread, and the program exits 0.
//
//   NODE_PATH=DEST/node_modules LD_PRELOAD=... KEM_UWS_MODULE=... node echo_server.js
//       [--host A] [--port N] [--threads N] [--compression off|shared|dedicated]
// where DEST is the folder benchmarks/fanout/install_peers.sh installed into; its
// DEST/fanout-peers.json names the module and the preload. Prints "listening on ws://HOST:PORT"
// once every thread listens.
//
// It compresses nothing unless --compression says so:
//   off        compression DISABLED: an offer of permessage-deflate is declined (the default)
//   shared     SHARED_COMPRESSOR and SHARED_DECOMPRESSOR: one context per thread for each
//              direction, answering server_no_context_takeover and client_no_context_takeover
//   dedicated  DEDICATED_COMPRESSOR (256 KiB) and DEDICATED_DECOMPRESSOR (32 KiB): a context per
//              connection for each direction, kept from message to message
// With compression on, every reply is sent with compress set; uWebSockets.js decides itself
// which are worth compressing.
'use strict';

const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');

const peerSupport = require('../node_ws/peer_support.js');
const { answer } = require('../node_ws/echo_server.js');

const program = 'echo_server.js (uWebSockets.js)';
const maxPayloadBytes = 1024 * 1024;
// How long the workers get to close their Apps at shutdown.
const shutdownGraceMs = 2000;

function fail(code, message) {
    peerSupport.fail(program, code, message);
}

// uWebSockets.js's compression option for --compression.
function compressionOption(uws, compression) {
    return {
        off: uws.DISABLED,
        shared: uws.SHARED_COMPRESSOR | uws.SHARED_DECOMPRESSOR,
        dedicated: uws.DEDICATED_COMPRESSOR | uws.DEDICATED_DECOMPRESSOR,
    }[compression];
}

// One App serving on this thread, counting what it serves into served.
function serve(uws, served, compression) {
    const compress = compression !== 'off';
    return uws.App().ws('/*', {
        compression: compressionOption(uws, compression),
        maxPayloadLength: maxPayloadBytes,
        // Like the example server and the ws peer: no idle timeout and no pings of its own.
        idleTimeout: 0,
        sendPingsAutomatically: false,
        // Far above what a client keeps in flight: a reply is never dropped for back-pressure.
        maxBackpressure: 64 * 1024 * 1024,
        open: () => {
            ++served.connections;
        },
        message: (socket, buffer, isBinary) => {
            if (isBinary) {
                socket.end(1003, 'Binary messages are not supported');
                return;
            }
            ++served.messages;
            // buffer is valid only during this call; the text is a copy.
            socket.send(answer(Buffer.from(buffer).toString('utf8')), false, compress);
        },
    });
}

// Listens on host:port; then(port) once it does, fail(message) when it cannot.
function listen(uws, app, host, port, then, failed) {
    app.listen(host, port, (listenSocket) => {
        if (!listenSocket) {
            failed(`cannot listen on ${host}:${port}`);
            return;
        }
        then(uws.us_socket_local_port(listenSocket));
    });
}

function printListening(host, port) {
    const shown = host.includes(':') ? `[${host}]` : host;
    process.stdout.write(`listening on ws://${shown}:${port}\n`);
}

function printServed(index, served) {
    process.stderr.write(`thread ${index}: ${served.connections} connections, ` +
        `${served.messages} messages\n`);
}

function mainThread() {
    const options = peerSupport.parsePeerOptions(program,
        'Answers "echo" messages like kem-websocket-server, on uWebSockets.js.',
        process.argv.slice(2),
        { threads: { help: 'serving threads, one App each on the same port', min: 1, max: 256,
            default: 1 },
          compression: { help: 'permessage-deflate', choices: ['off', 'shared', 'dedicated'],
            default: 'off' } });
    if (options.threads === 1) {
        const uws = peerSupport.loadUws(program);
        const served = { connections: 0, messages: 0 };
        const stop = () => {
            printServed(0, served);
            process.exit(0);
        };
        process.on('SIGTERM', stop);
        process.on('SIGINT', stop);
        listen(uws, serve(uws, served, options.compression), options.host, options.port,
            (port) => printListening(options.host, port), (message) => fail(1, message));
        return;
    }

    const workers = [];
    let listening = 0;
    let stopping = false;
    let exited = 0;
    const start = (index, port) => {
        const worker = new Worker(__filename, { workerData: { host: options.host, port,
            compression: options.compression } });
        workers.push(worker);
        worker.on('message', (message) => {
            if (message.kind === 'failed') {
                fail(1, `thread ${index}: ${message.message}`);
            } else if (message.kind === 'listening' && ++listening === options.threads) {
                printListening(options.host, port);
            } else if (message.kind === 'served') {
                printServed(index, message.served);
            }
        });
        worker.on('error', (error) => fail(1, `thread ${index}: ${error.stack || error}`));
        worker.on('exit', (code) => {
            if (!stopping) {
                fail(1, `thread ${index} exited with code ${code}`);
            }
            // A worker ends once its App closed everything; the process ends after the last.
            if (++exited === options.threads) {
                process.exit(0);
            }
        });
    };
    const stop = () => {
        if (stopping) {
            return;
        }
        stopping = true;
        for (const worker of workers) {
            worker.postMessage({ kind: 'stop' });
        }
        setTimeout(() => process.exit(0), shutdownGraceMs).unref();
    };
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
    const startAll = (port) => {
        for (let index = 0; index < options.threads; ++index) {
            start(index, port);
        }
    };
    if (options.port !== 0) {
        startAll(options.port);
        return;
    }
    const probe = require('net').createServer();
    probe.on('error', (error) => fail(1, `cannot find a free port: ${error.message}`));
    probe.listen(0, options.host, () => {
        const { port } = probe.address();
        probe.close(() => startAll(port));
    });
}

function workerThread() {
    const uws = peerSupport.loadUws(program);
    const served = { connections: 0, messages: 0 };
    const { host, port, compression } = workerData;
    const app = serve(uws, served, compression);
    parentPort.on('message', (message) => {
        if (message.kind === 'stop') {
            parentPort.postMessage({ kind: 'served', served });
            // Every socket closed, the listening one included: nothing keeps this thread's loop
            // alive, and node does not end a thread whose loop still has uWebSockets.js's polls.
            app.close();
            parentPort.close();
        }
    });
    listen(uws, app, host, port,
        (bound) => parentPort.postMessage({ kind: 'listening', port: bound }),
        (message) => parentPort.postMessage({ kind: 'failed', message }));
}

if (isMainThread) {
    mainThread();
} else {
    workerThread();
}
