#!/usr/bin/env node
// The peer on uWebSockets.js, in one of two roles:
//   echo    (the default) the example server's "echo" service (peer_support.js's echoAnswer). A
//           binary message closes its connection with 1003, one over 1 MiB closes it too.
//           --compression: off declines permessage-deflate (the default); shared is one context
//           per thread for each direction (SHARED_COMPRESSOR, SHARED_DECOMPRESSOR), answering
//           server_no_context_takeover and client_no_context_takeover; dedicated is one per
//           connection, kept from message to message (DEDICATED_COMPRESSOR of 256 KiB and
//           DEDICATED_DECOMPRESSOR of 32 KiB). With it on every reply is sent with compress set;
//           uWebSockets.js decides which are worth it.
//   topics  the fan-out benchmark's topics (peer_support.js's topicsAnswer) on uWebSockets.js's
//           own subscribe() and publish().
// With --threads 1 one App serves on the main thread; with --threads N, N worker threads each
// run one and the main thread serves nothing. Echo: every worker's App listens on the port, and
// as uSockets sets SO_REUSEPORT on a listening socket of a given port (not of port 0), the kernel
// spreads new connections over them by a hash of their addresses; --port 0 is a free port found
// first with node's own listener. Topics: an acceptor App on the main thread hands the
// connections to the workers in turn (addChildAppDescriptor); a publish is published on its own
// thread and passed to every other over a MessageChannel of that pair, which keeps the order of
// one publisher's pushes; the other answers with its count, and the publisher's reply comes once
// all did, with the sum.
//
//   NODE_PATH=DEST/node_modules LD_PRELOAD=... KEM_UWS_MODULE=... node uws_peer.js
//       [echo|topics] [--host A] [--port N] [--threads N] [--compression off|shared|dedicated]
// benchmarks/drivers.py's peer environment gives that environment. Prints "listening on ws://HOST:PORT"
// once every thread serves. On SIGTERM or SIGINT every serving thread writes
//   thread I: C connections, M messages
// to stderr, which shows how the load was spread, and the program exits 0.
'use strict';

const { MessageChannel, Worker, isMainThread, parentPort, workerData } =
    require('worker_threads');
const support = require('./peer_support.js');

const program = 'uws_peer.js';
const uwsName = '@btc-vision/uwebsockets.js';

// One App serving settings.role on this thread, counting what it serves into served. peers: a
// MessagePort to every other serving thread (topics).
function serve(uws, settings, served, peers) {
    const app = uws.App();
    const topics = settings.role === 'topics';
    const compress = settings.compression !== 'off';
    // Publishes waiting for the other threads' counts: id -> {socket, user, reply, waiting}.
    const pending = new Map();
    let nextId = 0;
    const reply = (entry) => {
        if (!entry.user.closed) entry.socket.send(JSON.stringify(entry.reply), false);
    };
    for (const peer of peers) {
        peer.on('message', (message) => {
            if (message.kind === 'publish') {
                app.publish(message.topic, message.push, false);
                peer.postMessage({ kind: 'count', id: message.id,
                    count: app.numSubscribers(message.topic) });
                return;
            }
            const entry = pending.get(message.id);
            entry.reply.data.subscribers += message.count;
            if (--entry.waiting === 0) {
                pending.delete(message.id);
                reply(entry);
            }
        });
    }
    const answerTopics = (socket, text) => {
        let published = null; // [topic, push text] of a publish
        const answer = support.topicsAnswerJson(text, {
            subscribe: (topic) => socket.subscribe(topic),
            publish(topic, message) {
                published = [topic, JSON.stringify(message)];
                app.publish(topic, published[1], false);
                return app.numSubscribers(topic);
            },
        });
        if (!answer) return;
        const entry = { socket, user: socket.getUserData(), reply: answer, waiting: peers.length };
        if (!published || peers.length === 0) {
            reply(entry);
            return;
        }
        const id = nextId++;
        pending.set(id, entry);
        for (const peer of peers) {
            peer.postMessage({ kind: 'publish', id, topic: published[0], push: published[1] });
        }
    };
    return app.ws('/*', {
        compression: {
            off: uws.DISABLED,
            shared: uws.SHARED_COMPRESSOR | uws.SHARED_DECOMPRESSOR,
            dedicated: uws.DEDICATED_COMPRESSOR | uws.DEDICATED_DECOMPRESSOR,
        }[settings.compression],
        maxPayloadLength: topics ? 16 * 1024 : 1024 * 1024,
        // No idle timeout and no pings of its own, like the example server and the ws peer.
        idleTimeout: 0,
        sendPingsAutomatically: false,
        // Far above what a client keeps in flight: nothing is ever dropped for back-pressure.
        maxBackpressure: 64 * 1024 * 1024,
        open: (socket) => {
            socket.getUserData().closed = false;
            ++served.connections;
        },
        close: (socket) => {
            socket.getUserData().closed = true;
        },
        message: (socket, buffer, isBinary) => {
            if (isBinary) {
                if (!topics) socket.end(1003, 'Binary messages are not supported');
                return;
            }
            ++served.messages;
            // buffer is valid only during this call; the text is a copy.
            const text = Buffer.from(buffer).toString('utf8');
            if (topics) answerTopics(socket, text);
            else socket.send(support.echoAnswer(text), false, compress);
        },
    });
}

// Listens with app on host:port; then(port) once it does, failed(message) when it cannot.
function listen(uws, app, host, port, then, failed) {
    app.listen(host, port, (socket) => {
        if (socket) then(uws.us_socket_local_port(socket));
        else failed(`cannot listen on ${host}:${port}`);
    });
}

function printServed(index, served) {
    process.stderr.write(`thread ${index}: ${served.connections} connections, ` +
        `${served.messages} messages\n`);
}

function mainThread() {
    const options = support.parseOptions(program, 'A peer on uWebSockets.js.',
        process.argv.slice(2), ['echo', 'topics'], {
            threads: { help: 'serving threads, one App each', min: 1, max: 256, default: 1 },
            compression: { help: 'echo: permessage-deflate', choices: ['off', 'shared',
                'dedicated'], default: 'off' },
        });
    const settings = { role: options.role, compression: options.compression };
    const failed = (message) => support.fail(program, 1, message);
    const uws = support.load(program, uwsName);
    if (options.threads === 1) {
        const served = { connections: 0, messages: 0 };
        support.onStopSignal(() => {
            printServed(0, served);
            process.exit(0);
        });
        listen(uws, serve(uws, settings, served, []), options.host, options.port,
            (port) => support.printListening(options.host, port), failed);
        return;
    }

    // Topics: a channel for every pair of workers, and the acceptor that deals connections out.
    const ports = Array.from({ length: options.threads }, () => []);
    const acceptor = options.role === 'topics' ? uws.App() : null;
    for (let i = 0; acceptor && i < options.threads; ++i) {
        for (let j = i + 1; j < options.threads; ++j) {
            const { port1, port2 } = new MessageChannel();
            ports[i].push(port1);
            ports[j].push(port2);
        }
    }
    const workers = [];
    let ready = 0;
    let stopping = false;
    let exited = 0;
    const start = (index, port) => {
        const worker = new Worker(__filename, { workerData: { settings, host: options.host, port,
            peers: ports[index], listens: !acceptor }, transferList: ports[index] });
        workers.push(worker);
        worker.on('message', (message) => {
            if (message.kind === 'failed') failed(`thread ${index}: ${message.message}`);
            if (message.kind === 'served') printServed(index, message.served);
            if (message.kind === 'descriptor') acceptor.addChildAppDescriptor(message.descriptor);
            if ((message.kind === 'descriptor' || message.kind === 'listening') &&
                ++ready === options.threads) {
                if (!acceptor) support.printListening(options.host, port);
                else {
                    listen(uws, acceptor, options.host, port,
                        (bound) => support.printListening(options.host, bound), failed);
                }
            }
        });
        worker.on('error', (error) => failed(`thread ${index}: ${error.stack || error}`));
        worker.on('exit', (code) => {
            if (!stopping) failed(`thread ${index} exited with code ${code}`);
            // A worker ends once its App closed everything; the process ends after the last.
            if (++exited === options.threads) process.exit(0);
        });
    };
    support.onStopSignal(() => {
        stopping = true;
        for (const worker of workers) worker.postMessage({ kind: 'stop' });
        setTimeout(() => process.exit(0), 2000).unref();
    });
    const startAll = (port) => {
        for (let index = 0; index < options.threads; ++index) start(index, port);
    };
    if (acceptor || options.port !== 0) {
        startAll(options.port);
        return;
    }
    const probe = require('net').createServer();
    probe.on('error', (error) => failed(`cannot find a free port: ${error.message}`));
    probe.listen(0, options.host, () => {
        const { port } = probe.address();
        probe.close(() => startAll(port));
    });
}

function workerThread() {
    const uws = support.load(program, uwsName);
    const served = { connections: 0, messages: 0 };
    const { settings, host, port, peers, listens } = workerData;
    const app = serve(uws, settings, served, peers);
    parentPort.on('message', () => { // stop
        parentPort.postMessage({ kind: 'served', served });
        // Every socket and port closed: node does not end a thread whose loop still has
        // uWebSockets.js's polls.
        app.close();
        for (const peer of peers) peer.close();
        parentPort.close();
    });
    if (!listens) {
        parentPort.postMessage({ kind: 'descriptor', descriptor: app.getDescriptor() });
        return;
    }
    listen(uws, app, host, port, () => parentPort.postMessage({ kind: 'listening' }),
        (message) => parentPort.postMessage({ kind: 'failed', message }));
}

if (isMainThread) mainThread();
else workerThread();
