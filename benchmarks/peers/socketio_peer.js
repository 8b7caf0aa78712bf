#!/usr/bin/env node
// The fan-out benchmark's topics (peer_support.js's topicsAnswer) on socket.io, for the run
// across processes. Topics are rooms; with --redis, @socket.io/redis-adapter carries every
// publish to the other processes on the same Redis, which hand it to their members of the room.
// The messages are the data of "message" events (42["message",<message>] on the wire). A push
// goes to every member of the room in every process but the publisher; the publisher's reply
// counts the members in this process, as kem-fanout-server counts its own subscribers. WebSocket
// transport only, no compression.
//
//   NODE_PATH=DEST/node_modules node socketio_peer.js [--host A] [--port N]
//       [--redis redis://HOST:PORT[/DB]]
// Prints "listening on ws://HOST:PORT" once it listens and, with --redis, once both of the
// adapter's Redis connections are up; the endpoint is /socket.io/?EIO=4&transport=websocket.
// SIGTERM or SIGINT ends it with exit code 0.
'use strict';

const http = require('http');
const support = require('./peer_support.js');

const program = 'socketio_peer.js';

async function main() {
    const options = support.parseOptions(program,
        'Publish/subscribe on socket.io rooms, across processes with --redis.',
        process.argv.slice(2), ['topics'], {
            redis: { help: 'carry publishes to the other processes through Redis at this ' +
                'redis://HOST:PORT[/DB] URL', pattern: /^redis:\/\//, default: 'none' },
        });
    const { Server } = support.load(program, 'socket.io');
    const httpServer = http.createServer((request, response) => {
        response.writeHead(404);
        response.end();
    });
    const io = new Server(httpServer, { transports: ['websocket'], serveClient: false,
        perMessageDeflate: false });
    const redisClients = [];
    if (options.redis !== 'none') {
        const { createAdapter } = support.load(program, '@socket.io/redis-adapter');
        const pubClient = support.load(program, 'redis').createClient({ url: options.redis });
        const subClient = pubClient.duplicate();
        for (const client of [pubClient, subClient]) {
            // The clients reconnect on their own; a refused first connection fails below.
            client.on('error', (error) => process.stderr.write(`${program}: redis: ${error}\n`));
        }
        try {
            await Promise.all([pubClient.connect(), subClient.connect()]);
        } catch (error) {
            support.fail(program, 1, `cannot connect to ${options.redis}: ${error.message}`);
        }
        redisClients.push(pubClient, subClient);
        io.adapter(createAdapter(pubClient, subClient));
    }
    const rooms = io.of('/').adapter.rooms;

    io.on('connection', (socket) => {
        const topics = {
            subscribe: (topic) => socket.join(topic),
            publish(topic, push) {
                // Encoded once for the room; to() from a socket leaves that socket out.
                const count = rooms.get(topic)?.size ?? 0;
                socket.to(topic).emit('message', push);
                return count;
            },
        };
        socket.on('message', (message) => {
            const reply = support.topicsAnswer(message, topics);
            if (reply) socket.send(reply);
        });
    });

    httpServer.on('error', (error) => {
        support.fail(program, 1, `cannot listen on ${options.host}:${options.port}: ` +
            error.message);
    });
    httpServer.listen(options.port, options.host, () => {
        support.printListening(httpServer.address().address, httpServer.address().port);
    });
    support.onStopSignal(() => {
        io.disconnectSockets(true);
        for (const client of redisClients) client.disconnect().catch(() => {});
        process.exit(0);
    });
}

main();
