#!/usr/bin/env node
// The chat server on node's ws library, the reference the C++ chat server is compared with.
// Clients connect to ws://HOST:PORT/chat?token=T, with T one of the tokens of the --tokens file
// (one a line, trimmed; blank lines and lines starting with # left out); anything else is
// refused with 401. Messages are {"type","uuid","data"}; replies carry the request's uuid,
// pushes none; times are milliseconds since the epoch:
//   join {room,name}  -> {room,members}  every member, the joiner included: joined {room,name}
//   say {room,text}   -> {room,time}     every member, the sender included:
//                                        said {name,room,text,time}
//   history {room}    -> {room,said: the room's last 20 said, oldest first}
//   leave {room}      -> {room}          the other members: left {room,name}
// A connection that goes leaves its rooms the same way. Joining a room again answers like the
// first join and changes nothing.
//
//   NODE_PATH=DEST/node_modules node chat_server.js --tokens FILE [--host ADDRESS] [--port N]
// where DEST is the folder install.sh installed ws into. Prints "listening on ws://HOST:PORT"
// once it listens; SIGTERM or SIGINT closes every connection with 1001 and exits 0.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const util = require('util');
const { WebSocketServer } = require('ws');

let options;
try {
    options = util.parseArgs({ options: { tokens: { type: 'string' },
        host: { type: 'string', default: '127.0.0.1' }, port: { type: 'string', default: '8765' } },
    }).values;
} catch (error) {
    options = { error: error.message };
}
if (!options.tokens) {
    process.stderr.write(`usage: chat_server.js --tokens FILE [--host ADDRESS] [--port N]\n` +
        (options.error ? `${options.error}\n` : ''));
    process.exit(2);
}
const tokens = new Set(fs.readFileSync(options.tokens, 'utf8').split('\n')
    .map((line) => line.trim()).filter((line) => line !== '' && !line.startsWith('#')));

const historyLength = 20;
const rooms = new Map(); // name -> {members: Map(socket -> member name), said: [said data]}

// Replies and pushes are compact JSON with members in name order, as the C++ server writes them:
// every object below is written with its members in that order.
function push(members, type, typeId, data) {
    const text = JSON.stringify({ data, type, typeId });
    for (const socket of members.keys()) socket.send(text);
}

function errorReply(errorClass, uuid, errorMessage) {
    return JSON.stringify({ data: { errorClass, errorMessage, uuid }, type: 'error', typeId: -1,
        uuid: `{${crypto.randomUUID()}}` });
}

function leave(socket, name) {
    const room = rooms.get(name);
    const member = room.members.get(socket);
    room.members.delete(socket);
    socket.rooms.delete(name);
    if (room.members.size === 0) rooms.delete(name);
    else push(room.members, 'left', 103, { name: member, room: name });
}

const isName = (value) => typeof value === 'string' && value.length > 0 && value.length <= 64;
const isText = (value) => typeof value === 'string' && value.length <= 4096;

// type -> typeId, whether the data is valid, whether the sender must be in data.room, and what
// to do: the data of the reply.
const kinds = {
    join: {
        typeId: 1,
        valid: (data) => isName(data.room) && isName(data.name),
        handle(socket, { room, name }) {
            if (!rooms.has(room)) rooms.set(room, { members: new Map(), said: [] });
            const { members } = rooms.get(room);
            if (!members.has(socket)) {
                members.set(socket, name);
                socket.rooms.add(room);
                push(members, 'joined', 101, { name, room });
            }
            return { members: [...members.values()], room };
        },
    },
    say: {
        typeId: 2,
        valid: (data) => isName(data.room) && isText(data.text),
        inRoom: true,
        handle(socket, { room, text }) {
            const { members, said: history } = rooms.get(room);
            const said = { name: members.get(socket), room, text, time: Date.now() };
            history.push(said);
            if (history.length > historyLength) history.shift();
            push(members, 'said', 102, said);
            return { room, time: said.time };
        },
    },
    history: {
        typeId: 3,
        valid: (data) => isName(data.room),
        inRoom: true,
        handle: (socket, { room }) => ({ room, said: rooms.get(room).said }),
    },
    leave: {
        typeId: 4,
        valid: (data) => isName(data.room),
        inRoom: true,
        handle(socket, { room }) {
            leave(socket, room);
            return { room };
        },
    },
};

function answer(socket, text) {
    let message;
    try {
        message = JSON.parse(text);
    } catch (error) {
        return errorReply(2, '', `Invalid JSON: ${error.message}`);
    }
    const { uuid, type, data } = message !== null && typeof message === 'object' ? message : {};
    if (typeof uuid !== 'string' || uuid === '') {
        return errorReply(1, '', 'Got message without uuid');
    }
    if (typeof type !== 'string' || type === '') {
        return errorReply(1, uuid, 'Message has no type');
    }
    if (!Object.hasOwn(kinds, type)) return errorReply(1, uuid, 'Invalid type');
    const kind = kinds[type];
    if (data === null || typeof data !== 'object' || Array.isArray(data) || !kind.valid(data)) {
        return errorReply(1, uuid, 'Has invalid data part');
    }
    if (kind.inRoom && !rooms.get(data.room)?.members.has(socket)) {
        return errorReply(1, uuid, 'Not in room');
    }
    return JSON.stringify({ data: kind.handle(socket, data), type, typeId: kind.typeId, uuid });
}

const server = new WebSocketServer({
    host: options.host,
    port: Number(options.port),
    maxPayload: 1024 * 1024,
    perMessageDeflate: false,
    verifyClient: ({ req }) => {
        const url = new URL(req.url, 'ws://host');
        return url.pathname === '/chat' && tokens.has(url.searchParams.get('token'));
    },
});
server.on('listening', () => {
    const { address, port } = server.address();
    process.stdout.write(`listening on ws://${address}:${port}\n`);
});
server.on('connection', (socket) => {
    socket.rooms = new Set();
    socket.on('message', (data, isBinary) => {
        if (isBinary) socket.close(1003, 'Binary messages are not supported');
        else socket.send(answer(socket, data.toString('utf8')));
    });
    socket.on('close', () => { for (const room of [...socket.rooms]) leave(socket, room); });
    socket.on('error', () => {});
});

function shutdown() {
    server.close(() => process.exit(0)); // once the last connection has closed
    for (const socket of server.clients) socket.close(1001, 'Server shutting down');
    setTimeout(() => process.exit(0), 2000).unref(); // clients that never answer the close
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
