#!/usr/bin/env node
// Publish/subscribe fan-out on socket.io, a peer of the fan-out benchmark's cross-process run.
// Topics are socket.io rooms; with --redis, @socket.io/redis-adapter carries every publish to the
// other processes on the same Redis, which hand it to their members of the room. The benchmark's
// messages are the data of "message" events (42["message",<message>] on the wire):
//   {"type":"subscribe","uuid":"<u>","data":{"topic":"<t>"}}
//       -> {"data":{"topic":"<t>"},"type":"subscribe","typeId":1,"uuid":"<u>"}
//   {"type":"publish","uuid":"<u>","data":{"topic":"<t>","text":"<T>"}}
//       -> {"data":{"text":"<T>"},"type":"push","typeId":101} to every member of room <t> in
//          every process, the publisher left out
//       -> {"data":{"subscribers":<n>},"type":"publish","typeId":2,"uuid":"<u>"}, n the members
//          of <t> in this process (as kem-fanout-server counts its own subscribers)
// Anything else is ignored. WebSocket transport only, no compression.
//
//   NODE_PATH=DEST/node_modules node socketio_fanout.js [--host ADDRESS] [--port N]
//       [--redis redis://HOST:PORT[/DB]]
// where DEST is the folder install_peers.sh installed into. Prints "listening on ws://HOST:PORT"
// once it listens and, with --redis, once both of the adapter's Redis connections are up; the
// socket.io endpoint is /socket.io/?EIO=4&transport=websocket there. SIGTERM or SIGINT ends it
// with exit code 0.
'use strict';

const http = require('http');
const peerSupport = require('../peers/node_ws/peer_support.js');

const program = 'socketio_fanout.js';

function fail(code, message) {
    peerSupport.fail(program, code, message);
}

// --redis URL, taken out of argv before the options every peer shares.
function parseOptions(argv) {
    let redis = null;
    const rest = [];
    for (let i = 0; i < argv.length; ++i) {
        if (argv[i] === '--redis') {
            if (i + 1 >= argv.length || !/^redis:\/\//.test(argv[i + 1])) {
                fail(2, '--redis needs a redis://HOST:PORT[/DB] URL');
            }
            redis = argv[++i];
        } else {
            rest.push(argv[i]);
        }
    }
    if (rest.includes('--help') || rest.includes('-h')) {
        process.stdout.write('  --redis URL     carry publishes to the other processes through ' +
            'Redis at URL (default: none)\n');
    }
    return { ...peerSupport.parsePeerOptions(program,
        'Publish/subscribe fan-out on socket.io rooms, across processes with --redis.', rest),
    redis };
}

function load(name) {
    try {
        return require(name);
    } catch (error) {
        fail(1, `cannot load ${name}: install it with install_peers.sh DEST and run with ` +
            `NODE_PATH=DEST/node_modules (${error.message})`);
    }
    return null;
}

function isMessage(message) {
    return message !== null && typeof message === 'object' && !Array.isArray(message) &&
        typeof message.type === 'string' && typeof message.uuid === 'string' &&
        message.data !== null && typeof message.data === 'object' &&
        typeof message.data.topic === 'string';
}

async function main() {
    const options = parseOptions(process.argv.slice(2));
    const { Server } = load('socket.io');
    const httpServer = http.createServer((request, response) => {
        response.writeHead(404);
        response.end();
    });
    const io = new Server(httpServer, {
        transports: ['websocket'],
        serveClient: false,
        perMessageDeflate: false,
    });
    const redisClients = [];
    if (options.redis) {
        const { createAdapter } = load('@socket.io/redis-adapter');
        const { createClient } = load('redis');
        const pubClient = createClient({ url: options.redis });
        const subClient = pubClient.duplicate();
        for (const client of [pubClient, subClient]) {
            // The clients reconnect on their own; a refused first connection fails below.
            client.on('error', (error) => process.stderr.write(`${program}: redis: ${error}\n`));
        }
        try {
            await Promise.all([pubClient.connect(), subClient.connect()]);
        } catch (error) {
            fail(1, `cannot connect to ${options.redis}: ${error.message}`);
        }
        redisClients.push(pubClient, subClient);
        io.adapter(createAdapter(pubClient, subClient));
    }
    const rooms = io.of('/').adapter.rooms;

    io.on('connection', (socket) => {
        socket.on('message', (message) => {
            if (!isMessage(message)) {
                return;
            }
            const topic = message.data.topic;
            if (message.type === 'subscribe') {
                socket.join(topic);
                socket.send({ data: { topic }, type: 'subscribe', typeId: 1, uuid: message.uuid });
            } else if (message.type === 'publish' && typeof message.data.text === 'string') {
                const members = rooms.get(topic);
                const count = members ? members.size : 0;
                // Encoded once for the room; to() from a socket leaves that socket out.
                socket.to(topic).emit('message',
                    { data: { text: message.data.text }, type: 'push', typeId: 101 });
                socket.send({ data: { subscribers: count }, type: 'publish', typeId: 2,
                    uuid: message.uuid });
            }
        });
    });

    httpServer.on('error', (error) => {
        fail(1, `cannot listen on ${options.host}:${options.port}: ${error.message}`);
    });
    httpServer.listen(options.port, options.host, () => {
        const address = httpServer.address();
        const host = address.family === 'IPv6' ? `[${address.address}]` : address.address;
        process.stdout.write(`listening on ws://${host}:${address.port}\n`);
    });

    const shutdown = () => {
        io.disconnectSockets(true);
        for (const client of redisClients) {
            client.disconnect().catch(() => {});
        }
        process.exit(0);
    };
    process.on('SIGTERM', shutdown);
    process.on('SIGINT', shutdown);
}

main();
