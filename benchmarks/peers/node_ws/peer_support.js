// What the node peers share: their command line (--host ADDRESS and --port N, numbers and words of
// a peer's own such as --threads and --compression, and --help; a bad one ends the program with
// exit code 2 and a message that starts with the program's name), loading node's ws, and loading
// uWebSockets.js.
'use strict';

function fail(program, code, message) {
    process.stderr.write(`${program}: ${message}\n`);
    process.exit(code);
}

// The options in argv: {host, port} and one member per entry of numbers, which maps an option's
// name to {help, min, max, default} for a number, or to {help, choices, default} for one word of
// the array choices.
function parsePeerOptions(program, description, argv, numbers = {}) {
    const ranges = { port: { help: 'port to listen on; 0 picks a free one', min: 0, max: 65535,
        default: 8765 }, ...numbers };
    const options = { host: '127.0.0.1' };
    for (const [name, range] of Object.entries(ranges)) {
        options[name] = range.default;
    }
    for (let i = 0; i < argv.length; ++i) {
        const name = argv[i];
        if (name === '--help' || name === '-h') {
            const shape = (range) => (range.choices ? range.choices.join('|') : 'N');
            const usage = Object.entries(ranges).map(([number, range]) =>
                ` [--${number} ${shape(range)}]`).join('');
            const heads = Object.entries(ranges).map(([number, range]) =>
                `  --${number} ${shape(range)}`);
            const width = Math.max(18, ...heads.map((head) => head.length + 2));
            const lines = Object.values(ranges).map((range, index) =>
                heads[index].padEnd(width) + `${range.help} (default ${range.default})\n`);
            process.stdout.write(`Usage: ${program} [--host ADDRESS]${usage}\n${description}\n` +
                '  --host ADDRESS'.padEnd(width) + 'address to listen on (default 127.0.0.1)\n' +
                lines.join(''));
            process.exit(0);
        }
        const number = name.startsWith('--') ? ranges[name.slice(2)] : undefined;
        if (name !== '--host' && !number) {
            fail(program, 2, `unexpected argument: ${name} (see --help)`);
        }
        if (i + 1 >= argv.length) {
            fail(program, 2, `${name} needs a value`);
        }
        const value = argv[++i];
        if (name === '--host') {
            options.host = value === 'localhost' ? '127.0.0.1' : value;
        } else if (number.choices) {
            if (!number.choices.includes(value)) {
                fail(program, 2, `${name} needs one of ${number.choices.join(', ')}, ` +
                    `not "${value}"`);
            }
            options[name.slice(2)] = value;
        } else if (!/^[0-9]+$/.test(value) || Number(value) < number.min ||
                   Number(value) > number.max) {
            fail(program, 2, `${name} needs a number from ${number.min} to ${number.max}, ` +
                `not "${value}"`);
        } else {
            options[name.slice(2)] = Number(value);
        }
    }
    return options;
}

// The ws package, which \a installer put into DEST/node_modules; the program ends when it is not
// on NODE_PATH.
function loadWs(program, installer) {
    try {
        return require('ws');
    } catch (error) {
        fail(program, 1, `cannot load the ws package: install it with ${installer} DEST and run ` +
            `with NODE_PATH=DEST/node_modules (${error.message})`);
    }
    return null;
}

// uWebSockets.js: the module file KEM_UWS_MODULE names when it is set (the patched copy of
// benchmarks/fanout/install_peers.sh; its DEST/fanout-peers.json gives that path and the
// LD_PRELOAD it needs), the package on NODE_PATH otherwise; the program ends when neither loads.
function loadUws(program) {
    const path = process.env.KEM_UWS_MODULE;
    try {
        return require(path ? require('path').resolve(path) : '@btc-vision/uwebsockets.js');
    } catch (error) {
        fail(program, 1, `cannot load uWebSockets.js${path ? ` from ${path}` : ''}: install it ` +
            'with benchmarks/fanout/install_peers.sh DEST and run as DEST/fanout-peers.json ' +
            `says (${error.message})`);
    }
    return null;
}

module.exports = { fail, loadUws, loadWs, parsePeerOptions };
