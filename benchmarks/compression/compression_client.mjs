// The compression benchmark's client: npm's ws talking to a server that answers "echo", with
// permessage-deflate offered (--deflate on: ws's perMessageDeflate, requests shorter than
// --min-bytes sent uncompressed) or not (--deflate off). Bytes are counted on the TCP socket
// (net.Socket bytesWritten and bytesRead), frame headers, masks and compression included.
//
//   node compression_client.mjs --url URL --deflate on|off --mode wire --messages M
//       one connection per message kind, M requests one after the other; prints one JSON line
//       with the bytes per message each way and the extension the server agreed to
//   node compression_client.mjs ... --mode cpu --kind small|doc --connections C --seconds S
//       --warmup-seconds W --server-pid PID
//       C connections, each with one request in flight; prints the requests answered in the S
//       seconds after W seconds of warm-up and the server's utime+stime over them (clock ticks
//       of /proc/PID/stat, read here at the window's edges)
//   node compression_client.mjs ... --mode idle --connections N [--kind small|doc]
//       prints {"phase":"warm"} once one connection has exchanged a message of the kind (doc
//       unless --kind says otherwise) and closed, waits for a line "go" on standard input,
//       opens N connections that each exchange one,
//       prints {"phase":"idle",...} and leaves them idle until a line "close", then closes them
//       and prints {"phase":"done"}
// Message kinds: small, the echo request the other benchmarks send
//   {"type":"echo","uuid":U,"data":{"i":N,"text":<108 bytes>}}, and doc, a JSON document of
//   about 4 KiB (an array of records with the same keys: 64 such documents with different values,
//   built the same way on every run and sent in turn) as
//   {"type":"echo","uuid":U,"data":{"i":N,"items":[...]}}.
// Every reply must be the echo of the request in flight on its connection: its uuid and its data,
// compared as compact JSON text with every object's members in name order (the servers write
// them so, and the requests are built so); a wrong reply, an unexpected close or an error ends the
// program with exit code 1 and a message on standard error. ws comes from NODE_PATH.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import net from "node:net";
import readline from "node:readline";

const require = createRequire(import.meta.url);
const { WebSocket } = require("ws");

function fail(message) {
    process.stderr.write(`compression_client: ${message}\n`);
    process.exit(1);
}

function options(argv) {
    const known = { url: null, deflate: "off", "min-bytes": "128", mode: null, kind: "small",
                    messages: "100", connections: "1", seconds: "2", "warmup-seconds": "0.5",
                    "server-pid": null, "doc-bytes": "4096" };
    for (let i = 0; i < argv.length; i += 2) {
        const name = argv[i].replace(/^--/, "");
        if (!(name in known) || i + 1 >= argv.length) {
            fail(`unknown option or missing value: ${argv[i]}`);
        }
        known[name] = argv[i + 1];
    }
    if (!known.url || !["on", "off"].includes(known.deflate) ||
        !["wire", "cpu", "idle"].includes(known.mode) || !["small", "doc"].includes(known.kind) ||
        (known.mode === "cpu" && !known["server-pid"])) {
        fail("usage: --url URL --deflate on|off --mode wire|cpu|idle [--kind small|doc] " +
             "[--messages M] [--connections C] [--seconds S] [--warmup-seconds W] " +
             "[--server-pid PID] [--min-bytes N] [--doc-bytes N]");
    }
    return {
        url: known.url,
        deflate: known.deflate === "on",
        minBytes: Number(known["min-bytes"]),
        mode: known.mode,
        kind: known.kind,
        kindGiven: argv.includes("--kind"),
        messages: Number(known.messages),
        connections: Number(known.connections),
        seconds: Number(known.seconds),
        warmupSeconds: Number(known["warmup-seconds"]),
        serverPid: known["server-pid"],
        docBytes: Number(known["doc-bytes"]),
    };
}

const TEXT = "abcdefghijklmnopqrstuvwxyz0123456789".repeat(3);
const DOCUMENTS = 64;

// A document of records like an API's listing, members in name order, at most maxBytes as
// compact JSON: the same text for a seed on every run (a linear congruential sequence from the
// seed picks the values).
function makeDocument(maxBytes, seed) {
    let state = seed;
    const pick = (n) => {
        state = (state * 1103515245 + 12345) % 2147483648;
        return Math.floor((state / 2147483648) * n);
    };
    const first = ["Ada", "Alan", "Barbara", "Claude", "Donald", "Edsger", "Frances", "Grace",
                   "John", "Ken", "Leslie", "Margaret", "Niklaus", "Radia", "Tony", "Whitfield"];
    const last = ["Allen", "Dijkstra", "Hamilton", "Hoare", "Hopper", "Kay", "Knuth", "Lamport",
                  "Liskov", "Lovelace", "McCarthy", "Perlman", "Ritchie", "Shannon", "Turing",
                  "Wirth"];
    const teams = ["billing", "identity", "platform", "search", "storage"];
    const roles = ["admin", "auditor", "editor", "owner", "viewer"];
    const items = [];
    let text = "[]";
    for (let id = 1; ; ++id) {
        const given = first[pick(first.length)];
        const family = last[pick(last.length)];
        const item = {
            active: pick(4) !== 0,
            email: `${given}.${family}${id}@example.com`.toLowerCase(),
            id,
            name: `${given} ${family}`,
            roles: roles.filter(() => pick(3) === 0),
            score: pick(10000),
            team: teams[pick(teams.length)],
            updated: `2024-0${1 + pick(9)}-${String(1 + pick(28)).padStart(2, "0")}T` +
                     `${String(pick(24)).padStart(2, "0")}:${String(pick(60)).padStart(2, "0")}:` +
                     `${String(pick(60)).padStart(2, "0")}Z`,
        };
        const longer = JSON.stringify([...items, item]);
        if (longer.length > maxBytes) {
            return { items, text };
        }
        items.push(item);
        text = longer;
    }
}

// The kind's request for number i: {text, expected}, expected being the reply's data as text.
function requestMaker(kind, docBytes) {
    if (kind === "small") {
        return (i, uuid) => {
            const data = { i, text: TEXT };
            return { text: JSON.stringify({ type: "echo", uuid, data }),
                     expected: JSON.stringify(data) };
        };
    }
    // Documents of the same shape and different values, one after the other: a compressor that
    // keeps its context finds the keys and the shape of the last few in its window, not the same
    // text again (64 documents of 4 KiB are twice a 32 KiB window).
    const docs = Array.from({ length: DOCUMENTS }, (_, n) => makeDocument(docBytes, 20240611 + n));
    return (i, uuid) => {
        const data = `{"i":${i},"items":${docs[i % DOCUMENTS].text}}`;
        return { text: `{"type":"echo","uuid":${JSON.stringify(uuid)},"data":${data}}`,
                 expected: data };
    };
}

// One connection: open() resolves once the handshake is done; ask(text, uuid, expected)
// resolves when the matching reply has come and passed the checks.
class Connection {
    constructor(opts) {
        this.closing = false;
        this.pending = null;
        this.tcp = null;
        this.ws = new WebSocket(opts.url, {
            perMessageDeflate: opts.deflate ? { threshold: opts.minBytes } : false,
            createConnection: (connectOptions) => {
                this.tcp = net.connect(connectOptions);
                return this.tcp;
            },
        });
        // The Sec-WebSocket-Extensions the server answered with, its parameters included.
        this.extensions = null;
        this.ws.on("upgrade", (response) => {
            this.extensions = response.headers["sec-websocket-extensions"] ?? "";
        });
        this.ws.on("message", (raw, isBinary) => this.onMessage(raw, isBinary));
        this.ws.on("close", (code) => this.closing || fail(`the server closed with ${code}`));
    }

    open() {
        return new Promise((resolve) => {
            this.ws.once("open", resolve);
            this.ws.once("error", (error) => fail(`cannot connect: ${error.message}`));
        });
    }

    bytes() {
        return { written: this.tcp.bytesWritten, read: this.tcp.bytesRead };
    }

    ask(text, uuid, expected) {
        return new Promise((resolve) => {
            this.pending = { uuid, expected, resolve };
            this.ws.send(text);
        });
    }

    onMessage(raw, isBinary) {
        if (isBinary) {
            fail("a binary message");
        }
        const text = raw.toString();
        const pending = this.pending;
        if (!pending) {
            fail(`a message with no request in flight: ${text.slice(0, 200)}`);
        }
        let message;
        try {
            message = JSON.parse(text);
        } catch {
            fail(`not JSON: ${text.slice(0, 200)}`);
        }
        if (message?.type !== "echo" || message.uuid !== pending.uuid) {
            fail(`not the echo of request ${pending.uuid}: ${text.slice(0, 200)}`);
        }
        const data = JSON.stringify(message.data);
        if (data !== pending.expected) {
            fail(`request ${pending.uuid}: the reply's data is ${data?.slice(0, 200)}, ` +
                 `not ${pending.expected.slice(0, 200)}`);
        }
        this.pending = null;
        pending.resolve();
    }

    close() {
        this.closing = true;
        return new Promise((resolve) => {
            if (this.ws.readyState === WebSocket.CLOSED) {
                resolve();
                return;
            }
            this.ws.once("close", resolve);
            this.ws.close(1000);
        });
    }
}

async function connect(opts) {
    const connection = new Connection(opts);
    await connection.open();
    return connection;
}

let counter = 0;
// One request of the kind over connection, checked.
function exchange(connection, makeRequest) {
    const uuid = crypto.randomUUID();
    const request = makeRequest(counter++, uuid);
    return connection.ask(request.text, uuid, request.expected);
}

// The mean sizes of the kind's requests and of their data, as text.
function sizes(makeRequest) {
    let requestBytes = 0;
    let dataBytes = 0;
    for (let i = 0; i < DOCUMENTS; ++i) {
        const request = makeRequest(i, crypto.randomUUID());
        requestBytes += Buffer.byteLength(request.text);
        dataBytes += Buffer.byteLength(request.expected);
    }
    return { requestBytes: requestBytes / DOCUMENTS, dataBytes: dataBytes / DOCUMENTS };
}

async function runWire(opts) {
    const kinds = {};
    let extensions = null;
    for (const kind of ["small", "doc"]) {
        const makeRequest = requestMaker(kind, opts.docBytes);
        const connection = await connect(opts);
        extensions = connection.extensions;
        const before = connection.bytes();
        for (let i = 0; i < opts.messages; ++i) {
            await exchange(connection, makeRequest);
        }
        const after = connection.bytes();
        await connection.close();
        kinds[kind] = { ...sizes(makeRequest), messages: opts.messages,
                        clientToServerBytes: (after.written - before.written) / opts.messages,
                        serverToClientBytes: (after.read - before.read) / opts.messages };
    }
    return { mode: "wire", extensions, kinds };
}

// utime + stime of the process, in clock ticks.
function cpuTicks(pid) {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    // After the name: state is field 3 of the whole line, utime 14 and stime 15.
    return Number(fields[11]) + Number(fields[12]);
}

async function runCpu(opts) {
    const makeRequest = requestMaker(opts.kind, opts.docBytes);
    const connections = [];
    for (let c = 0; c < opts.connections; ++c) {
        connections.push(await connect(opts));
    }
    const run = { measuring: false, stopping: false, answered: 0 };
    const loops = connections.map(async (connection) => {
        while (!run.stopping) {
            await exchange(connection, makeRequest);
            if (run.measuring) {
                ++run.answered;
            }
        }
    });
    await new Promise((resolve) => setTimeout(resolve, opts.warmupSeconds * 1000));
    const startTicks = cpuTicks(opts.serverPid);
    const started = performance.now();
    run.measuring = true;
    await new Promise((resolve) => setTimeout(resolve, opts.seconds * 1000));
    run.measuring = false;
    const endTicks = cpuTicks(opts.serverPid);
    const seconds = (performance.now() - started) / 1000;
    run.stopping = true;
    await Promise.all(loops);
    const extensions = connections[0].extensions;
    await Promise.all(connections.map((connection) => connection.close()));
    if (run.answered === 0) {
        fail("no request was answered within the window");
    }
    return { mode: "cpu", kind: opts.kind, connections: opts.connections, extensions,
             answered: run.answered, seconds, serverTicks: endTicks - startTicks };
}

async function runIdle(opts) {
    const makeRequest = requestMaker(opts.kindGiven ? opts.kind : "doc", opts.docBytes);
    const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
    const waitFor = async (word) => {
        const { value, done } = await lines.next();
        if (done || value.trim() !== word) {
            fail(`expected "${word}" on standard input, got ${done ? "its end" : value}`);
        }
    };
    const print = (object) => process.stdout.write(JSON.stringify(object) + "\n");

    // One exchange first, so that what a server makes once (a shared compressor, say) is in the
    // figure without connections too.
    const first = await connect(opts);
    await exchange(first, makeRequest);
    await first.close();
    print({ phase: "warm" });
    await waitFor("go");

    const connections = [];
    // A few hundred handshakes at once at most, well within any listen backlog.
    const batch = 200;
    for (let c = 0; c < opts.connections; c += batch) {
        const opened = await Promise.all(Array.from(
            { length: Math.min(batch, opts.connections - c) }, async () => {
                const connection = await connect(opts);
                await exchange(connection, makeRequest);
                return connection;
            }));
        connections.push(...opened);
    }
    print({ phase: "idle", connections: connections.length,
            extensions: connections[0]?.extensions ?? null });
    await waitFor("close");
    await Promise.all(connections.map((connection) => connection.close()));
    print({ phase: "done" });
}

const opts = options(process.argv.slice(2));
if (opts.mode === "idle") {
    await runIdle(opts);
} else {
    const result = opts.mode === "wire" ? await runWire(opts) : await runCpu(opts);
    process.stdout.write(JSON.stringify(result) + "\n");
}
process.exit(0);
