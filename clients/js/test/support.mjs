// What the client's tests share: the chat server in a child process, the WebSocket class to use,
// and bounded waits. The tests take their settings from the environment:
//   KEM_CHAT_SERVER      the kem-chat-server executable (required)
//   KEM_JS_NODE_MODULES  the node_modules folder that build.sh installed ws into (required,
//                        unless KEM_JS_WEBSOCKET=global)
//   KEM_JS_WEBSOCKET     "global": let the client find node's global WebSocket instead of ws
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

export const here = path.dirname(fileURLToPath(import.meta.url));
export const distUrl = new URL("../dist/index.js", import.meta.url).href;
export const TOKEN = "alpha";
const WAIT_MS = 10000;

export function serverPath() {
    const server = process.env.KEM_CHAT_SERVER;
    if (!server) {
        throw new Error("KEM_CHAT_SERVER must name the kem-chat-server executable");
    }
    return server;
}

/** npm's ws from the build folder, or undefined when the tests run on node's global WebSocket. */
export function webSocketClass() {
    if (process.env.KEM_JS_WEBSOCKET === "global") {
        if (typeof globalThis.WebSocket !== "function") {
            throw new Error("KEM_JS_WEBSOCKET=global needs node --experimental-websocket");
        }
        return undefined;
    }
    const modules = process.env.KEM_JS_NODE_MODULES;
    if (!modules) {
        throw new Error("KEM_JS_NODE_MODULES must name the node_modules folder that holds ws");
    }
    return createRequire(path.join(modules, "index.js"))("ws");
}

/** The chat server on PORT (0: a free one) with a tokens file of its own. */
export class ChatServer {
    static async start({ port = 0, args = [] } = {}) {
        const server = new ChatServer();
        server.dir = mkdtempSync(path.join(tmpdir(), "kem-js-client-"));
        const tokens = path.join(server.dir, "tokens");
        writeFileSync(tokens, `${TOKEN}\nbeta\n`);
        server.stderr = "";
        server.process = spawn(serverPath(), ["--tokens", tokens, "--port", String(port), ...args],
                               { stdio: ["ignore", "pipe", "pipe"] });
        server.process.stderr.on("data", (chunk) => { server.stderr += chunk; });
        server.exited = new Promise((resolve) => {
            server.process.on("exit", (code, signal) => resolve({ code, signal }));
        });
        const lines = createInterface({ input: server.process.stdout });
        const first = await within(new Promise((resolve, reject) => {
            lines.once("line", resolve);
            server.process.once("exit", () => reject(new Error(`the server exited: ${server.stderr}`)));
        }), WAIT_MS, "the server's first line");
        const match = /^listening on ws:\/\/127\.0\.0\.1:(\d+)$/.exec(first);
        if (!match) {
            server.process.kill("SIGKILL");
            throw new Error(`unexpected first line ${JSON.stringify(first)}`);
        }
        server.port = Number(match[1]);
        lines.on("line", () => {}); // keep reading, so that the server never blocks on a pipe
        return server;
    }

    url(token = TOKEN) {
        return `ws://127.0.0.1:${this.port}/chat?token=${token}`;
    }

    signal(name) {
        this.process.kill(name);
    }

    /** Stops the server with SIGSTOP and resolves once every one of its threads has stopped:
     *  the signal takes effect a moment after kill() returns. */
    async pause() {
        this.process.kill("SIGSTOP");
        const tasks = `/proc/${this.process.pid}/task`;
        const stopped = (task) => {
            try {
                const stat = readFileSync(`${tasks}/${task}/stat`, "utf8");
                return stat.slice(stat.lastIndexOf(")") + 2).startsWith("T");
            } catch {
                return true; // a thread that has ended
            }
        };
        await until(() => readdirSync(tasks).every(stopped), "the server to stop");
    }

    /** Ends the server with SIGTERM (or SIGKILL) and resolves with how it exited. */
    async stop(signalName = "SIGTERM") {
        if (this.process.exitCode === null && this.process.signalCode === null) {
            this.process.kill("SIGCONT"); // a stopped process takes SIGTERM only once it runs
            this.process.kill(signalName);
        }
        const exit = await within(this.exited, WAIT_MS, "the server's exit").catch((error) => {
            this.process.kill("SIGKILL");
            throw error;
        });
        rmSync(this.dir, { recursive: true, force: true });
        return exit;
    }
}

/** PROMISE, failing after MS with what it was waiting for. */
export function within(promise, ms, what) {
    let timer;
    const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
    });
    return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

/** Resolves once CONDITION() is true, checking every 10 ms, for at most MS. */
export async function until(condition, what, ms = WAIT_MS) {
    const deadline = Date.now() + ms;
    while (!condition()) {
        if (Date.now() > deadline) {
            throw new Error(`timed out after ${ms} ms waiting for ${what}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 10));
    }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Every push of the given types a client receives, in order, as {type, ...data}. */
export function recordPushes(client, ...types) {
    const pushes = [];
    for (const type of types) {
        client.on(type, (data) => pushes.push({ type, ...data }));
    }
    return pushes;
}

/** Every event of the given types a client emits, in order. */
export function recordEvents(client, ...types) {
    const events = [];
    for (const type of types) {
        client.addEventListener(type, (event) => events.push(event));
    }
    return events;
}

/** Options every test client gets: the WebSocket class, and quick retries. */
export function clientOptions(extra = {}) {
    const WebSocket = webSocketClass();
    return { ...(WebSocket ? { WebSocket } : {}),
             reconnect: extra.reconnect === false ? false
                        : { initialDelayMs: 50, maxDelayMs: 400, ...(extra.reconnect ?? {}) },
             ...Object.fromEntries(Object.entries(extra).filter(([key]) => key !== "reconnect")) };
}

/** ws, with every socket it makes kept in .sockets: for the tests that need the socket itself. */
export function recordingWebSocket() {
    const WebSocket = webSocketClass() ?? globalThis.WebSocket;
    return class Recording extends WebSocket {
        static sockets = [];
        constructor(...args) {
            super(...args);
            Recording.sockets.push(this);
        }
    };
}
