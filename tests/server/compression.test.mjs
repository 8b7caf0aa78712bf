// npm's ws with permessage-deflate against the example server in both of its contexts: the
// answer ws is given, the replies, and the bytes on the wire next to the same exchange without
// compression. Settings from the environment:
//   KEM_WEBSOCKET_SERVER  the kem-websocket-server executable
//   KEM_JS_NODE_MODULES   the node_modules folder that holds ws (clients/js/build.sh puts it there)
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";

const WAIT_MS = 10000;

function environment(name) {
    const value = process.env[name];
    if (!value) {
        throw new Error(`${name} must be set (see the head of this file)`);
    }
    return value;
}

const WebSocket = createRequire(path.join(environment("KEM_JS_NODE_MODULES"), "index.js"))("ws");

function within(promise, what, ms = WAIT_MS) {
    let timer;
    const timeout = new Promise((_, reject) => {
        timer = setTimeout(
            () => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
    });
    return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

/** The example server on a free port with ARGS; stop() resolves with its exit code. */
async function startServer(args) {
    const child = spawn(environment("KEM_WEBSOCKET_SERVER"), ["--port", "0", ...args],
                        { stdio: ["ignore", "pipe", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (chunk) => { stderr += chunk; });
    const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
    const lines = createInterface({ input: child.stdout });
    const first = await within(new Promise((resolve, reject) => {
        lines.once("line", resolve);
        child.once("exit", () => reject(new Error(`the server exited: ${stderr}`)));
    }), "the server's first line");
    lines.on("line", () => {}); // keep reading: the server must never block on a full pipe
    const match = /^listening on ws:\/\/127\.0\.0\.1:(\d+)$/.exec(first);
    if (!match) {
        child.kill("SIGKILL");
        throw new Error(`unexpected first line ${JSON.stringify(first)}`);
    }
    return {
        port: Number(match[1]),
        url: `ws://127.0.0.1:${match[1]}/`,
        stderr: () => stderr,
        async stop() {
            child.kill("SIGTERM");
            return within(exited, "the server's exit");
        },
    };
}

/** The server's permessage-deflate counters from its /metrics. */
async function counters(server) {
    const text = await (await fetch(`http://127.0.0.1:${server.port}/metrics`)).text();
    const sample = (name, labels) => {
        const line = text.split("\n").find((l) => l.startsWith(`${name}{${labels}} `));
        assert.ok(line, `no sample ${name}{${labels}} in /metrics`);
        return Number(line.split(" ")[1]);
    };
    return {
        received: sample("kem_compressed_messages_total", 'direction="received"'),
        sent: sample("kem_compressed_messages_total", 'direction="sent"'),
        textBytes: sample("kem_compressed_sent_bytes_total", 'form="text"'),
        frameBytes: sample("kem_compressed_sent_bytes_total", 'form="frame"'),
    };
}

// Echoes of a few KiB that differ in one number, and every sixth message a short add: the server
// compresses its replies from 128 bytes, ws what it sends from 1024 (its default threshold).
const members = Array.from({ length: 40 }, (_, i) => ({
    id: i, name: `member ${i}`, email: `member${i}@example.org`,
    roles: i % 2 ? ["reader", "writer"] : ["reader"], active: i % 3 === 0,
}));
const MESSAGES = Array.from({ length: 36 }, (_, i) => (i % 6 === 5
    ? { type: "add", uuid: `m${i}`, data: { a: i, b: 1 } }
    : { type: "echo", uuid: `m${i}`, data: { round: i, members } }));
const EXPECTED = MESSAGES.map((m) => (m.type === "add"
    ? { type: "add", typeId: 2, uuid: m.uuid, data: { sum: m.data.a + 1 } }
    : { type: "echo", typeId: 1, uuid: m.uuid, data: m.data }));
const LARGE = MESSAGES.filter((m) => m.type === "echo").length;

/** MESSAGES one after another on one connection of ws with PER_MESSAGE_DEFLATE; what ws was
 *  answered, the replies, the socket's byte counts and the server's counters meanwhile. */
async function exchange(server, perMessageDeflate) {
    const before = await counters(server);
    const ws = new WebSocket(server.url, { perMessageDeflate });
    let response;
    ws.on("upgrade", (res) => { response = res; });
    const replies = [];
    let waiting; // {resolve, reject} of the reply awaited
    ws.on("message", (data, isBinary) => {
        assert.equal(isBinary, false);
        replies.push(JSON.parse(data.toString()));
        waiting?.resolve();
    });
    const closedEarly = (code) => waiting?.reject(new Error(`the server closed with ${code}`));
    ws.on("close", closedEarly);
    await within(new Promise((resolve, reject) => {
        ws.once("open", resolve);
        ws.once("error", reject);
    }), "the connection");
    for (const message of MESSAGES) {
        const replied = new Promise((resolve, reject) => { waiting = { resolve, reject }; });
        ws.send(JSON.stringify(message));
        await within(replied, `the reply to ${message.uuid}`);
    }
    ws.off("close", closedEarly);
    const result = {
        answer: response.headers["sec-websocket-extensions"],
        extensions: ws.extensions,
        replies,
        bytesRead: response.socket.bytesRead,
        bytesWritten: response.socket.bytesWritten,
    };
    const closed = new Promise((resolve) => ws.once("close", resolve));
    ws.close(1000);
    await within(closed, "the close");
    const counted = await counters(server);
    result.counted = Object.fromEntries(
        Object.entries(counted).map(([name, value]) => [name, value - before[name]]));
    return result;
}

const SHARED_ANSWER = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
// (server context, ws's client, its perMessageDeflate, the answer it is given)
const ROWS = [
    ["shared", "context takeover", {}, SHARED_ANSWER],
    ["shared", "clientNoContextTakeover", { clientNoContextTakeover: true }, SHARED_ANSWER],
    ["per-connection", "context takeover", {}, "permessage-deflate"],
    ["per-connection", "clientNoContextTakeover", { clientNoContextTakeover: true },
     "permessage-deflate; client_no_context_takeover"],
];

const results = new Map(); // "context/client" and "context/plain" -> exchange()

before(async () => {
    for (const context of ["shared", "per-connection"]) {
        const server = await startServer(["--permessage-deflate", "--deflate-context", context]);
        try {
            results.set(`${context}/plain`, await exchange(server, false));
            for (const [rowContext, client, options] of ROWS) {
                if (rowContext === context) {
                    results.set(`${context}/${client}`, await exchange(server, options));
                }
            }
        } finally {
            assert.equal(await server.stop(), 0, server.stderr());
        }
    }
});

for (const [context, client, , answer] of ROWS) {
    describe(`a ${context} server context, ws with ${client}`, () => {
        test("ws is answered as it asked and every reply comes back intact", () => {
            const result = results.get(`${context}/${client}`);
            assert.equal(result.answer, answer);
            assert.equal(result.extensions, "permessage-deflate");
            assert.deepEqual(result.replies, EXPECTED);
        });

        test("the large messages go compressed both ways, the short replies plain", () => {
            const { counted } = results.get(`${context}/${client}`);
            // ws leaves its short messages plain only when it resets its context for each
            // message: with a kept one, a compressed short message still feeds the next.
            const clientResets = answer.includes("client_no_context_takeover");
            assert.equal(counted.received, clientResets ? LARGE : MESSAGES.length);
            assert.equal(counted.sent, LARGE);
            assert.ok(counted.frameBytes * 3 < counted.textBytes, JSON.stringify(counted));
        });

        test("the bytes on the wire are well under those of the same exchange plain", () => {
            const compressed = results.get(`${context}/${client}`);
            const plain = results.get(`${context}/plain`);
            for (const side of ["bytesRead", "bytesWritten"]) {
                assert.ok(compressed[side] * 4 < plain[side],
                          `${side}: ${compressed[side]} compressed, ${plain[side]} plain`);
            }
        });
    });
}

describe("without compression", () => {
    test("ws offers nothing and is served plain", () => {
        for (const context of ["shared", "per-connection"]) {
            const result = results.get(`${context}/plain`);
            assert.equal(result.answer, undefined);
            assert.equal(result.extensions, "");
            assert.deepEqual(result.replies, EXPECTED);
            assert.deepEqual(result.counted, { received: 0, sent: 0, textBytes: 0, frameBytes: 0 });
        }
    });
});

describe("contexts kept between messages", () => {
    // The echoes differ in one number: a kept context sends each after the first in a few bytes.
    const bytes = (key, side) => results.get(key)[side];

    test("a per-connection server sends its replies in a fraction of a shared one's", () => {
        for (const client of ["context takeover", "clientNoContextTakeover"]) {
            assert.ok(bytes(`per-connection/${client}`, "bytesRead") * 3 <
                      bytes(`shared/${client}`, "bytesRead"), client);
        }
    });

    test("ws keeps its context unless it offered not to or a shared server asked it not to", () => {
        const kept = bytes("per-connection/context takeover", "bytesWritten");
        for (const key of ["per-connection/clientNoContextTakeover", "shared/context takeover",
                           "shared/clientNoContextTakeover"]) {
            const written = bytes(key, "bytesWritten");
            assert.ok(kept * 3 < written, `${kept} bytes with a kept context, ${written} ${key}`);
        }
    });
});
