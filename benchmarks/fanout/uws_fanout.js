#!/usr/bin/env node
// Publish/subscribe fan-out on uWebSockets.js, a peer of the fan-out benchmark, with its own
// topics: subscribe() and publish(). The messages are those of node_ws_fanout.js:
//   {"type":"subscribe","uuid":"<u>","data":{"topic":"<t>"}}
//       -> {"data":{"topic":"<t>"},"type":"subscribe","typeId":1,"uuid":"<u>"}
//   {"type":"publish","uuid":"<u>","data":{"topic":"<t>","text":"<T>"}}
//       -> {"data":{"text":"<T>"},"type":"push","typeId":101} to every subscriber of <t>
//       -> {"data":{"subscribers":<n>},"type":"publish","typeId":2,"uuid":"<u>"}
// Anything else is ignored.
//
// With --threads 1 one App serves on the main thread. With --threads N, N worker threads each
// run an App, and an acceptor App on the main thread listens and hands the connections it
// accepts to them in turn (addChildAppDescriptor); a publish on one worker is published there
// and passed to every other worker over a MessageChannel, which publishes it to its own subscribers and answers with how many it had.
// The publisher's reply comes once every worker answered, with the sum: so <n> is the number of
// subscribers the push went to, on every thread. Pushes from one publisher keep their order:
// one channel per pair of workers, and a channel keeps the order of its messages.
//
//   NODE_PATH=DEST/node_modules LD_PRELOAD=... node uws_fanout.js [--host A] [--port N]
//       [--threads N]
// where DEST is the folder install_peers.sh installed into. KEM_UWS_MODULE, when set, names the
// module file to load instead of the package (install_peers.sh's patched copy; see its
// fanout-peers.json for that path and for LD_PRELOAD). Prints "listening on ws://HOST:PORT" once
// the acceptor listens with every worker's App attached; SIGTERM or SIGINT ends it with exit
// code 0.
'use strict';

const { Worker, isMainThread, parentPort, workerData, MessageChannel } =
    require('worker_threads');

const peerSupport = require('../peers/node_ws/peer_support.js');

function fail(code, message) {
    peerSupport.fail('uws_fanout.js', code, message);
}

function parseOptions(argv) {
    return peerSupport.parsePeerOptions('uws_fanout.js',
        'Publish/subscribe fan-out on uWebSockets.js.', argv,
        { threads: { help: 'serving threads, one App each', min: 1, max: 256, default: 1 } });
}

function loadUws() {
    return peerSupport.loadUws('uws_fanout.js');
}

function readMessage(buffer) {
    let message;
    try {
        message = JSON.parse(Buffer.from(buffer).toString('utf8'));
    } catch (error) {
        return null;
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message) ||
        typeof message.type !== 'string' || typeof message.uuid !== 'string' ||
        message.data === null || typeof message.data !== 'object' ||
        typeof message.data.topic !== 'string') {
        return null;
    }
    return message;
}

// One App serving on this thread, returned. peers: a MessagePort to every other serving thread.
function serve(uws, peers) {
    const app = uws.App();
    // Publishes waiting for the other threads' counts:
    // id -> { socket, user (its user data), uuid, count, waiting }.
    const pending = new Map();
    let nextId = 0;

    function reply(entry) {
        // A closed socket must not be touched; its user data says whether it closed.
        if (!entry.user.closed) {
            entry.socket.send('{"data":{"subscribers":' + entry.count +
                '},"type":"publish","typeId":2,"uuid":' + entry.uuid + '}', false);
        }
    }

    for (const peer of peers) {
        peer.on('message', (message) => {
            if (message.kind === 'publish') {
                app.publish(message.topic, message.push, false);
                peer.postMessage({ kind: 'count', id: message.id,
                                   count: app.numSubscribers(message.topic) });
            } else if (message.kind === 'count') {
                const entry = pending.get(message.id);
                entry.count += message.count;
                if (--entry.waiting === 0) {
                    pending.delete(message.id);
                    reply(entry);
                }
            }
        });
    }

    app.ws('/*', {
        compression: uws.DISABLED,
        maxPayloadLength: 16 * 1024,
        // No idle timeout and no pings: the benchmark's connections stay open and are never
        // idle for long.
        idleTimeout: 0,
        sendPingsAutomatically: false,
        // Far above what the client keeps in flight, so that no subscriber is ever skipped.
        maxBackpressure: 64 * 1024 * 1024,
        open: (socket) => {
            socket.getUserData().closed = false;
        },
        close: (socket) => {
            socket.getUserData().closed = true;
        },
        message: (socket, buffer, isBinary) => {
            if (isBinary) {
                return;
            }
            const message = readMessage(buffer);
            if (!message) {
                return;
            }
            const uuid = JSON.stringify(message.uuid);
            const topic = message.data.topic;
            if (message.type === 'subscribe') {
                socket.subscribe(topic);
                socket.send('{"data":{"topic":' + JSON.stringify(topic) +
                    '},"type":"subscribe","typeId":1,"uuid":' + uuid + '}', false);
            } else if (message.type === 'publish' && typeof message.data.text === 'string') {
                const push =
                    '{"data":{"text":' + JSON.stringify(message.data.text) +
                    '},"type":"push","typeId":101}';
                app.publish(topic, push, false);
                const entry = { socket, user: socket.getUserData(), uuid,
                                count: app.numSubscribers(topic), waiting: peers.length };
                if (peers.length === 0) {
                    reply(entry);
                    return;
                }
                const id = nextId++;
                pending.set(id, entry);
                for (const peer of peers) {
                    peer.postMessage({ kind: 'publish', id, topic, push });
                }
            }
        },
    });
    return app;
}

// Listens on host:port with app; prints the line that says so.
function listen(uws, app, host, port) {
    app.listen(host, port, (listenSocket) => {
        if (!listenSocket) {
            fail(1, `cannot listen on ${host}:${port}`);
        }
        const shown = host.includes(':') ? `[${host}]` : host;
        process.stdout.write(`listening on ws://${shown}:${uws.us_socket_local_port(listenSocket)}\n`);
    });
}

function mainThread() {
    const options = parseOptions(process.argv.slice(2));
    process.on('SIGTERM', () => process.exit(0));
    process.on('SIGINT', () => process.exit(0));
    const uws = loadUws();
    if (options.threads === 1) {
        listen(uws, serve(uws, []), options.host, options.port);
        return;
    }
    // One channel per pair of workers.
    const ports = Array.from({ length: options.threads }, () => []);
    for (let i = 0; i < options.threads; ++i) {
        for (let j = i + 1; j < options.threads; ++j) {
            const { port1, port2 } = new MessageChannel();
            ports[i].push(port1);
            ports[j].push(port2);
        }
    }
    const acceptor = uws.App();
    let attached = 0;
    for (let index = 0; index < options.threads; ++index) {
        const worker = new Worker(__filename, {
            workerData: { peers: ports[index] },
            transferList: ports[index],
        });
        worker.on('message', (message) => {
            if (message.kind !== 'descriptor') {
                return;
            }
            acceptor.addChildAppDescriptor(message.descriptor);
            if (++attached === options.threads) {
                listen(uws, acceptor, options.host, options.port);
            }
        });
        worker.on('error', (error) => fail(1, `worker ${index}: ${error.stack || error}`));
        worker.on('exit', (code) => fail(1, `worker ${index} exited with code ${code}`));
    }
}

function workerThread() {
    const app = serve(loadUws(), workerData.peers);
    parentPort.postMessage({ kind: 'descriptor', descriptor: app.getDescriptor() });
}

if (isMainThread) {
    mainThread();
} else {
    workerThread();
}
