#!/usr/bin/env node
// The peer on node's ws library, in one of three roles:
//   echo    (the default) the example server's "echo" service (peer_support.js's echoAnswer).
//           A binary message closes its connection with 1003, one over 1 MiB with 1009.
//           --compression: off declines permessage-deflate (the default); takeover accepts it and
//           keeps each direction's context; no-takeover accepts it answering
//           server_no_context_takeover and client_no_context_takeover. Replies shorter than
//           --deflate-min-bytes go uncompressed.
//   chat    the chat server, the reference of the C++ one (below); needs --tokens FILE.
//   topics  the fan-out benchmark's topics (peer_support.js's topicsAnswer): a topic keeps its
//           subscribed connections, a publish loops over them; a closed one leaves every topic.
//
//   NODE_PATH=DEST/node_modules node ws_peer.js [echo|chat|topics] [--host A] [--port N] ...
// Prints "listening on ws://HOST:PORT" once it listens. On SIGTERM or SIGINT it closes every
// connection with 1001 (topics: cuts them) and exits 0.
//
// Chat: clients connect to ws://HOST:PORT/chat?token=T, T a line of the --tokens file (trimmed;
// blank lines and lines starting with # left out); anything else is refused with 401. Replies
// carry the request's uuid, pushes none; times are milliseconds since the epoch:
//   join {room,name}  -> {room,members}  every member, the joiner included: joined {room,name}
//   say {room,text}   -> {room,time}     every member, the sender included:
//                                        said {name,room,text,time}
//   history {room}    -> {room,said: the room's last 20 said, oldest first}
//   leave {room}      -> {room}          the other members: left {room,name}
// A connection that goes leaves its rooms the same way. Joining a room again answers like the
// first join and changes nothing.
'use strict';

const fs = require('fs');
const support = require('./peer_support.js');

const program = 'ws_peer.js';
const options = support.parseOptions(program, "A peer on node's ws library.",
    process.argv.slice(2), ['echo', 'chat', 'topics'], {
        compression: { help: 'echo: permessage-deflate', choices: ['off', 'takeover',
            'no-takeover'], default: 'off' },
        'deflate-min-bytes': { help: 'echo: shorter replies go uncompressed', min: 0,
            max: 1024 * 1024, default: 128 },
        tokens: { help: 'chat: the file of tokens', pattern: /./, default: '' },
    });
if (options.role === 'chat' && !options.tokens) support.fail(program, 2, 'chat needs --tokens FILE');
const { WebSocketServer } = support.load(program, 'ws');

// Chat: room name -> {members: Map(socket -> member name), said: [said data]}.
const rooms = new Map();
const historyLength = 20;

function push(members, type, typeId, data) {
    const text = support.sortedJson({ data, type, typeId });
    for (const socket of members.keys()) socket.send(text);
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

function chatAnswer(socket, text) {
    const { message, error } = support.readEnvelope(text);
    if (error) return error;
    const { uuid, type, data } = message;
    const reject = (reason) => support.errorReply(support.rejectedMessage, uuid, reason);
    if (!Object.hasOwn(kinds, type)) return reject('Invalid type');
    const kind = kinds[type];
    if (data === null || typeof data !== 'object' || Array.isArray(data) || !kind.valid(data)) {
        return reject('Has invalid data part');
    }
    if (kind.inRoom && !rooms.get(data.room)?.members.has(socket)) return reject('Not in room');
    return support.sortedJson({ data: kind.handle(socket, data), type, typeId: kind.typeId, uuid });
}

// Topics: topic name -> Set of subscribed sockets.
const topics = new Map();

function topicsOf(socket) {
    return {
        subscribe(topic) {
            if (!topics.has(topic)) topics.set(topic, new Set());
            topics.get(topic).add(socket);
            socket.topics.add(topic);
        },
        publish(topic, message) {
            const subscribers = topics.get(topic);
            if (!subscribers) return 0;
            const text = Buffer.from(JSON.stringify(message)); // made once, sent to every one
            for (const subscriber of subscribers) subscriber.send(text, { binary: false });
            return subscribers.size;
        },
    };
}

function leaveTopics(socket) {
    for (const topic of socket.topics) {
        const subscribers = topics.get(topic);
        subscribers.delete(socket);
        if (subscribers.size === 0) topics.delete(topic);
    }
}

const noTakeover = options.compression === 'no-takeover';
const deflate = options.role === 'echo' && options.compression !== 'off' && {
    threshold: options['deflate-min-bytes'],
    serverNoContextTakeover: noTakeover,
    clientNoContextTakeover: noTakeover,
};
let tokens = null;
if (options.role === 'chat') {
    tokens = new Set(fs.readFileSync(options.tokens, 'utf8').split('\n').map((line) => line.trim())
        .filter((line) => line !== '' && !line.startsWith('#')));
}
const server = new WebSocketServer({
    host: options.host,
    port: options.port,
    maxPayload: (options.role === 'topics' ? 100 : 1) * 1024 * 1024,
    perMessageDeflate: deflate,
    verifyClient: tokens && (({ req }) => {
        const url = new URL(req.url, 'ws://host');
        return url.pathname === '/chat' && tokens.has(url.searchParams.get('token'));
    }),
});
server.on('error', (error) => {
    support.fail(program, 1, `cannot listen on ${options.host}:${options.port}: ${error.message}`);
});
server.on('listening', () => support.printListening(server.address().address,
    server.address().port));
// Per connection only what its role needs: the idle benchmark measures the memory of each.
const handlers = {
    echo: (socket) => (data) => socket.send(support.echoAnswer(data.toString('utf8'))),
    chat(socket) {
        socket.rooms = new Set();
        socket.on('close', () => { for (const room of [...socket.rooms]) leave(socket, room); });
        return (data) => socket.send(chatAnswer(socket, data.toString('utf8')));
    },
    topics(socket) {
        socket.topics = new Set();
        socket.on('close', () => leaveTopics(socket));
        const socketTopics = topicsOf(socket);
        return (data) => {
            const reply = support.topicsAnswerJson(data.toString('utf8'), socketTopics);
            if (reply) socket.send(JSON.stringify(reply));
        };
    },
};
server.on('connection', (socket) => {
    const answer = handlers[options.role](socket);
    socket.on('message', (data, isBinary) => {
        if (!isBinary) answer(data);
        else if (options.role !== 'topics') socket.close(1003, 'Binary messages are not supported');
    });
    // Protocol errors close the connection; ws reports them here, and they end nothing else.
    socket.on('error', () => {});
});

support.onStopSignal(() => {
    if (options.role === 'topics') {
        for (const socket of server.clients) socket.terminate();
        process.exit(0);
    }
    server.close(() => process.exit(0)); // once the last connection has closed
    for (const socket of server.clients) socket.close(1001, 'Server shutting down');
    setTimeout(() => process.exit(0), 2000).unref(); // clients that never answer the close
});
