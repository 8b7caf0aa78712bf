#!/usr/bin/env node
// The example server's "echo" service on node's ws library, the peer the server benchmarks
// compare kem-websocket-server with. It answers every text message the way the example server
// does:
//   {"type":"echo","uuid":"<non-empty>","data":<any>}
//       -> {"data":<data>,"type":"echo","typeId":1,"uuid":"<uuid>"}
//   anything else
//       -> {"data":{"errorClass":C,"errorMessage":"<reason>","uuid":"<client uuid>"},
//           "type":"error","typeId":-1,"uuid":"{<fresh random uuid>}"}
// Replies are compact JSON with the members of every object sorted by name, as the example
// server writes them. A binary message closes its connection with 1003, a message larger than
// 1 MiB with 1009 (ws does that itself).
//
// It compresses nothing unless --compression says so (ws's perMessageDeflate, replies shorter
// than --deflate-min-bytes, default 128, go uncompressed):
//   off          no permessage-deflate: an offer of it is declined (the default)
//   takeover     accepts an offer and keeps each direction's context from message to message
//   no-takeover  accepts it answering server_no_context_takeover and client_no_context_takeover
// ws keeps a compressor and a decompressor per connection in either mode.
//
//   NODE_PATH=DEST/node_modules node echo_server.js [--host ADDRESS] [--port N]
//       [--compression off|takeover|no-takeover] [--deflate-min-bytes N]
// where DEST is the folder install.sh installed ws into. Prints "listening on ws://HOST:PORT"
// once it listens; SIGTERM or SIGINT closes every connection with 1001 and exits 0.
// Required as a module it serves nothing and exports answer(text), the reply to a text message,
// for the uWebSockets.js peer (../uws/echo_server.js).
'use strict';

const crypto = require('crypto');

const maxPayloadBytes = 1024 * 1024;
// How long clients get to answer the closing handshake at shutdown before they are cut off.
const shutdownGraceMs = 2000;

// Error classes, the same numbers as the example server's.
const rejectedMessage = 1;
const invalidJson = 2;

const peerSupport = require('./peer_support.js');

function fail(code, message) {
    peerSupport.fail('echo_server.js', code, message);
}

function parseOptions(argv) {
    return peerSupport.parsePeerOptions('echo_server.js',
        'Answers "echo" messages like kem-websocket-server, on node\'s ws library.', argv, {
            compression: { help: 'permessage-deflate', choices: ['off', 'takeover', 'no-takeover'],
                default: 'off' },
            'deflate-min-bytes': { help: 'shorter replies go uncompressed', min: 0,
                max: maxPayloadBytes, default: 128 },
        });
}

// ws's perMessageDeflate for --compression.
function deflateOptions(options) {
    if (options.compression === 'off') {
        // Like the example server by default.
        return false;
    }
    const noTakeover = options.compression === 'no-takeover';
    return {
        threshold: options['deflate-min-bytes'],
        serverNoContextTakeover: noTakeover,
        clientNoContextTakeover: noTakeover,
    };
}

function sortedJson(value) {
    if (Array.isArray(value)) {
        return '[' + value.map(sortedJson).join(',') + ']';
    }
    if (value !== null && typeof value === 'object') {
        const members = Object.keys(value).sort().map(
            (name) => JSON.stringify(name) + ':' + sortedJson(value[name]));
        return '{' + members.join(',') + '}';
    }
    return JSON.stringify(value);
}

function errorReply(errorClass, clientUuid, reason) {
    return sortedJson({
        data: { errorClass, errorMessage: reason, uuid: clientUuid },
        type: 'error',
        typeId: -1,
        uuid: `{${crypto.randomUUID()}}`,
    });
}

// The reply to one text message.
function answer(text) {
    let message;
    try {
        message = JSON.parse(text);
    } catch (error) {
        return errorReply(invalidJson, '', `Invalid JSON: ${error.message}`);
    }
    // Like the example server: anything but an object has no members, so no uuid; a member of
    // the wrong kind counts as missing.
    const object = message !== null && typeof message === 'object' && !Array.isArray(message)
        ? message : {};
    const uuid = typeof object.uuid === 'string' ? object.uuid : '';
    const type = typeof object.type === 'string' ? object.type : '';
    if (uuid === '') {
        return errorReply(rejectedMessage, '', 'Got message without uuid');
    }
    if (type === '') {
        return errorReply(rejectedMessage, uuid, 'Message has no type');
    }
    if (type !== 'echo') {
        return errorReply(rejectedMessage, uuid, 'Invalid type');
    }
    if (!Object.prototype.hasOwnProperty.call(object, 'data')) {
        return errorReply(rejectedMessage, uuid, 'Has invalid data part');
    }
    return '{"data":' + sortedJson(object.data) + ',"type":"echo","typeId":1,"uuid":' +
        JSON.stringify(uuid) + '}';
}

function loadWs() {
    return peerSupport.loadWs('echo_server.js', 'install.sh');
}

function main() {
    const options = parseOptions(process.argv.slice(2));
    const { WebSocketServer } = loadWs();
    const server = new WebSocketServer({
        host: options.host,
        port: options.port,
        maxPayload: maxPayloadBytes,
        perMessageDeflate: deflateOptions(options),
        clientTracking: true,
    });

    server.on('error', (error) => {
        fail(1, `cannot listen on ${options.host}:${options.port}: ${error.message}`);
    });
    server.on('listening', () => {
        const address = server.address();
        const host = address.family === 'IPv6' ? `[${address.address}]` : address.address;
        // A pipe or a file on stdout is written synchronously, so the line is out at once.
        process.stdout.write(`listening on ws://${host}:${address.port}\n`);
    });
    server.on('connection', (socket) => {
        socket.on('message', (data, isBinary) => {
            if (isBinary) {
                socket.close(1003, 'Binary messages are not supported');
                return;
            }
            socket.send(answer(data.toString('utf8')));
        });
        // Protocol errors close the connection; ws reports them here, and they end nothing else.
        socket.on('error', () => {});
    });

    let shuttingDown = false;
    const shutdown = () => {
        if (shuttingDown) {
            return;
        }
        shuttingDown = true;
        server.close();
        const open = new Set(server.clients);
        const exitWhenClosed = () => {
            if (open.size === 0) {
                process.exit(0);
            }
        };
        for (const socket of open) {
            socket.once('close', () => {
                open.delete(socket);
                exitWhenClosed();
            });
            socket.close(1001, 'Server shutting down');
        }
        exitWhenClosed();
        setTimeout(() => {
            for (const socket of open) {
                socket.terminate();
            }
            process.exit(0);
        }, shutdownGraceMs).unref();
    };
    process.on('SIGTERM', shutdown);
    process.on('SIGINT', shutdown);
}

if (require.main === module) {
    main();
}

module.exports = { answer };
