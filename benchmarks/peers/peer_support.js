// What the node peers share: the command line, the replies of the echo and topics services, the
// line a driver waits for, and loading the installed packages. install.sh puts the packages into
// DEST/node_modules; the peers run with NODE_PATH=DEST/node_modules.
'use strict';

const crypto = require('crypto');

function fail(program, code, message) {
    process.stderr.write(`${program}: ${message}\n`);
    process.exit(code);
}

// The command line [ROLE] [--host A] [--port N] [--OPTION VALUE...] as {role, host, port, ...}.
// roles: the role words, the first the default. extra: option name -> {help, default} and one of
// min/max (a number), choices (a word of the array) or pattern (a RegExp the text must match).
// A bad command line ends the program with exit code 2.
function parseOptions(program, description, argv, roles, extra = {}) {
    const specs = { port: { help: 'port to listen on; 0 picks a free one', min: 0, max: 65535,
        default: 8765 }, ...extra };
    const options = { role: roles[0], host: '127.0.0.1' };
    for (const [name, spec] of Object.entries(specs)) options[name] = spec.default;
    let i = 0;
    if (argv.length > 0 && roles.includes(argv[0])) options.role = argv[i++];
    for (; i < argv.length; ++i) {
        const flag = argv[i];
        if (flag === '--help' || flag === '-h') {
            const shape = (spec) => (spec.choices ? spec.choices.join('|') : spec.pattern ? 'TEXT'
                : 'N');
            const heads = [['host', { help: 'address to listen on', default: '127.0.0.1' }],
                ...Object.entries(specs)].map(([name, spec]) => [`  --${name} ${name === 'host'
                ? 'ADDRESS' : shape(spec)}`, `${spec.help} (default ${spec.default})`]);
            const width = Math.max(...heads.map(([head]) => head.length)) + 2;
            process.stdout.write(`Usage: ${program} [${roles.join('|')}] [--OPTION VALUE...]\n` +
                `${description}\n` + heads.map(([head, help]) => head.padEnd(width) + help)
                .join('\n') + '\n');
            process.exit(0);
        }
        const name = flag.startsWith('--') ? flag.slice(2) : '';
        const spec = specs[name];
        if (name !== 'host' && !spec) fail(program, 2, `unexpected argument: ${flag} (see --help)`);
        if (i + 1 >= argv.length) fail(program, 2, `${flag} needs a value`);
        const value = argv[++i];
        if (name === 'host') {
            options.host = value === 'localhost' ? '127.0.0.1' : value;
        } else if (spec.choices) {
            if (!spec.choices.includes(value)) {
                fail(program, 2, `${flag} needs one of ${spec.choices.join(', ')}, not "${value}"`);
            }
            options[name] = value;
        } else if (spec.pattern) {
            if (!spec.pattern.test(value)) fail(program, 2, `${flag}: "${value}" is not valid`);
            options[name] = value;
        } else {
            if (!/^[0-9]+$/.test(value) || Number(value) < spec.min || Number(value) > spec.max) {
                fail(program, 2, `${flag} needs a number from ${spec.min} to ${spec.max}, ` +
                    `not "${value}"`);
            }
            options[name] = Number(value);
        }
    }
    return options;
}

// The line the drivers wait for; stdout to a pipe or a file is written at once.
function printListening(address, port) {
    const host = address.includes(':') ? `[${address}]` : address;
    process.stdout.write(`listening on ws://${host}:${port}\n`);
}

// Calls stop on the first SIGTERM or SIGINT; the ones after it do nothing.
function onStopSignal(stop) {
    let stopped = false;
    const once = () => {
        if (!stopped) {
            stopped = true;
            stop();
        }
    };
    process.on('SIGTERM', once);
    process.on('SIGINT', once);
}

// A package from NODE_PATH, or the module file KEM_UWS_MODULE names for uWebSockets.js (the
// patched copy install.sh may make; benchmarks/drivers.py sets the variable and LD_PRELOAD).
function load(program, name) {
    const file = name === '@btc-vision/uwebsockets.js' ? process.env.KEM_UWS_MODULE : undefined;
    try {
        return require(file ? require('path').resolve(file) : name);
    } catch (error) {
        return fail(program, 1, `cannot load ${file || name}: install it with ` +
            `benchmarks/peers/install.sh DEST, run with NODE_PATH=DEST/node_modules ` +
            `(${error.message})`);
    }
}

// Compact JSON with the members of every object in name order, as the example server writes it.
function sortedJson(value) {
    if (Array.isArray(value)) return '[' + value.map(sortedJson).join(',') + ']';
    if (value !== null && typeof value === 'object') {
        return '{' + Object.keys(value).sort()
            .map((name) => JSON.stringify(name) + ':' + sortedJson(value[name])).join(',') + '}';
    }
    return JSON.stringify(value);
}

// Error classes, the example server's numbers.
const rejectedMessage = 1;
const invalidJson = 2;

function errorReply(errorClass, clientUuid, reason) {
    return sortedJson({ data: { errorClass, errorMessage: reason, uuid: clientUuid },
        type: 'error', typeId: -1, uuid: `{${crypto.randomUUID()}}` });
}

// The envelope of a text message as {message} (an object, {} for any other document), or
// {error} with the error reply when it is not JSON or has no uuid or type. A member of the
// wrong kind counts as missing, as in the example server.
function readEnvelope(text) {
    let message;
    try {
        message = JSON.parse(text);
    } catch (error) {
        return { error: errorReply(invalidJson, '', `Invalid JSON: ${error.message}`) };
    }
    const object = message !== null && typeof message === 'object' && !Array.isArray(message)
        ? message : {};
    const uuid = typeof object.uuid === 'string' ? object.uuid : '';
    if (uuid === '') return { error: errorReply(rejectedMessage, '', 'Got message without uuid') };
    if (typeof object.type !== 'string' || object.type === '') {
        return { error: errorReply(rejectedMessage, uuid, 'Message has no type') };
    }
    return { message: object };
}

// The example server's "echo" service: the reply to one text message.
function echoAnswer(text) {
    const { message, error } = readEnvelope(text);
    if (error) return error;
    if (message.type !== 'echo') return errorReply(rejectedMessage, message.uuid, 'Invalid type');
    if (!Object.hasOwn(message, 'data')) {
        return errorReply(rejectedMessage, message.uuid, 'Has invalid data part');
    }
    return '{"data":' + sortedJson(message.data) + ',"type":"echo","typeId":1,"uuid":' +
        JSON.stringify(message.uuid) + '}';
}

// The topics service of the fan-out benchmark, on a parsed message; anything else is ignored:
//   {"type":"subscribe","uuid":"<u>","data":{"topic":"<t>"}}
//       -> {"data":{"topic":"<t>"},"type":"subscribe","typeId":1,"uuid":"<u>"}
//   {"type":"publish","uuid":"<u>","data":{"topic":"<t>","text":"<T>"}}
//       -> {"data":{"text":"<T>"},"type":"push","typeId":101} to every subscriber of <t>
//       -> {"data":{"subscribers":<n>},"type":"publish","typeId":2,"uuid":"<u>"}
// topics: {subscribe(topic) -> nothing, publish(topic, push object) -> n}. Returns the reply
// object, or null for a message it ignores.
function topicsAnswer(message, topics) {
    if (message === null || typeof message !== 'object' || typeof message.uuid !== 'string' ||
        message.data === null || typeof message.data !== 'object' ||
        typeof message.data.topic !== 'string') {
        return null;
    }
    const { uuid, data: { topic, text } } = message;
    if (message.type === 'subscribe') {
        topics.subscribe(topic);
        return { data: { topic }, type: 'subscribe', typeId: 1, uuid };
    }
    if (message.type !== 'publish' || typeof text !== 'string') return null;
    const subscribers = topics.publish(topic, { data: { text }, type: 'push', typeId: 101 });
    return { data: { subscribers }, type: 'publish', typeId: 2, uuid };
}

// topicsAnswer on a text message; null too for text that is not JSON.
function topicsAnswerJson(text, topics) {
    let message;
    try {
        message = JSON.parse(text);
    } catch (error) {
        return null;
    }
    return topicsAnswer(message, topics);
}

module.exports = { echoAnswer, errorReply, fail, load, onStopSignal, parseOptions,
    printListening, readEnvelope, rejectedMessage, sortedJson, topicsAnswer, topicsAnswerJson };
