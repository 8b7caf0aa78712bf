#!/usr/bin/env node
// Publish/subscribe fan-out on node's ws library, a peer of the fan-out benchmark. Each topic
// keeps the set of its subscribed connections; a publish loops over that set and sends the push
// to each, then answers the publisher:
//   {"type":"subscribe","uuid":"<u>","data":{"topic":"<t>"}}
//       -> {"data":{"topic":"<t>"},"type":"subscribe","typeId":1,"uuid":"<u>"}
//   {"type":"publish","uuid":"<u>","data":{"topic":"<t>","text":"<T>"}}
//       -> {"data":{"text":"<T>"},"type":"push","typeId":101} to every subscriber of <t>
//       -> {"data":{"subscribers":<n>},"type":"publish","typeId":2,"uuid":"<u>"}
// Anything else is ignored. A closed connection leaves every topic it was subscribed to.
//
//   NODE_PATH=DEST/node_modules node node_ws_fanout.js [--host ADDRESS] [--port N]
// where DEST is the folder install_peers.sh installed into. Prints "listening on ws://HOST:PORT"
// once it listens; SIGTERM or SIGINT ends it with exit code 0.
'use strict';

const peerSupport = require('../peers/node_ws/peer_support.js');

function fail(code, message) {
    peerSupport.fail('node_ws_fanout.js', code, message);
}

function parseOptions(argv) {
    return peerSupport.parsePeerOptions('node_ws_fanout.js',
        "Publish/subscribe fan-out on node's ws library.", argv);
}

function loadWs() {
    return peerSupport.loadWs('node_ws_fanout.js', 'install_peers.sh');
}

// The members of an object message as [type, uuid, data], or null for anything else.
function readMessage(text) {
    let message;
    try {
        message = JSON.parse(text);
    } catch (error) {
        return null;
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message) ||
        typeof message.type !== 'string' || typeof message.uuid !== 'string' ||
        message.data === null || typeof message.data !== 'object') {
        return null;
    }
    return message;
}

function main() {
    const options = parseOptions(process.argv.slice(2));
    const { WebSocketServer } = loadWs();
    const server = new WebSocketServer({
        host: options.host,
        port: options.port,
        perMessageDeflate: false,
        clientTracking: true,
    });
    // Topic name -> Set of subscribed sockets.
    const topics = new Map();
    // Socket -> Set of the topic names it is subscribed to.
    const subscriptions = new WeakMap();

    function subscribe(socket, topic) {
        let subscribers = topics.get(topic);
        if (!subscribers) {
            subscribers = new Set();
            topics.set(topic, subscribers);
        }
        subscribers.add(socket);
        subscriptions.get(socket).add(topic);
    }

    function leaveAll(socket) {
        for (const topic of subscriptions.get(socket)) {
            const subscribers = topics.get(topic);
            subscribers.delete(socket);
            if (subscribers.size === 0) {
                topics.delete(topic);
            }
        }
    }

    function publish(topic, text) {
        const subscribers = topics.get(topic);
        if (!subscribers) {
            return 0;
        }
        // Made once, sent as text to every subscriber.
        const push = Buffer.from(
            '{"data":{"text":' + JSON.stringify(text) + '},"type":"push","typeId":101}');
        for (const subscriber of subscribers) {
            subscriber.send(push, { binary: false });
        }
        return subscribers.size;
    }

    server.on('error', (error) => {
        fail(1, `cannot listen on ${options.host}:${options.port}: ${error.message}`);
    });
    server.on('listening', () => {
        const address = server.address();
        const host = address.family === 'IPv6' ? `[${address.address}]` : address.address;
        process.stdout.write(`listening on ws://${host}:${address.port}\n`);
    });
    server.on('connection', (socket) => {
        subscriptions.set(socket, new Set());
        socket.on('message', (data, isBinary) => {
            if (isBinary) {
                return;
            }
            const message = readMessage(data.toString('utf8'));
            if (!message) {
                return;
            }
            const uuid = JSON.stringify(message.uuid);
            const topic = message.data.topic;
            if (typeof topic !== 'string') {
                return;
            }
            if (message.type === 'subscribe') {
                subscribe(socket, topic);
                socket.send('{"data":{"topic":' + JSON.stringify(topic) +
                    '},"type":"subscribe","typeId":1,"uuid":' + uuid + '}');
            } else if (message.type === 'publish' && typeof message.data.text === 'string') {
                const count = publish(topic, message.data.text);
                socket.send('{"data":{"subscribers":' + count +
                    '},"type":"publish","typeId":2,"uuid":' + uuid + '}');
            }
        });
        socket.on('close', () => leaveAll(socket));
        // Protocol errors close the connection; ws reports them here, and they end nothing else.
        socket.on('error', () => {});
    });

    const shutdown = () => {
        for (const socket of server.clients) {
            socket.terminate();
        }
        process.exit(0);
    };
    process.on('SIGTERM', shutdown);
    process.on('SIGINT', shutdown);
}

main();
