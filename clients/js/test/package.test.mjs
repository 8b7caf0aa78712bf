// The package as a user installs it: copied into a node_modules folder beside ws, imported by
// its name, finding ws on its own, and its types checked by TypeScript in strict mode.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { cpSync, mkdtempSync, mkdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";

import { ChatServer, here } from "./support.mjs";

const run = promisify(execFile);
const packageDir = path.join(here, "..");
const modules = process.env.KEM_JS_NODE_MODULES;

describe("the installed package", { skip: !modules && "KEM_JS_NODE_MODULES is not set" }, () => {
    let app;
    let server;
    before(async () => {
        app = mkdtempSync(path.join(tmpdir(), "kem-js-app-"));
        const installed = path.join(app, "node_modules", "kem-websocket-client");
        mkdirSync(installed, { recursive: true });
        cpSync(path.join(packageDir, "package.json"), path.join(installed, "package.json"));
        cpSync(path.join(packageDir, "dist"), path.join(installed, "dist"), { recursive: true });
        symlinkSync(path.join(modules, "ws"), path.join(app, "node_modules", "ws"));
        server = await ChatServer.start();
    });
    after(async () => {
        await server.stop();
        rmSync(app, { recursive: true, force: true });
    });

    it("imports by name and finds ws without being given a WebSocket", async () => {
        writeFileSync(path.join(app, "app.mjs"), `
import { connect } from "kem-websocket-client";
const client = await connect(process.argv[2]);
const reply = await client.request("join", { room: "pkg", name: "app" });
await client.close();
console.log(JSON.stringify(reply));
`);
        const { stdout } = await run(process.execPath, [path.join(app, "app.mjs"), server.url()],
                                     { cwd: app, timeout: 20000 });
        assert.deepEqual(JSON.parse(stdout), { room: "pkg", members: ["app"] });
    });

    it("without a global WebSocket or ws, connect() says what is missing", async () => {
        rmSync(path.join(app, "node_modules", "ws"));
        try {
            writeFileSync(path.join(app, "nows.mjs"), `
import { connect } from "kem-websocket-client";
connect(process.argv[2]).then(() => console.log("connected"), (error) => console.log(error.message));
`);
            const { stdout } = await run(process.execPath, [path.join(app, "nows.mjs"), server.url()],
                                         { cwd: app, timeout: 20000 });
            assert.match(stdout, /install the ws package or pass options\.WebSocket/);
        } finally {
            symlinkSync(path.join(modules, "ws"), path.join(app, "node_modules", "ws"));
        }
    });

    it("type-checks a strict TypeScript user, and rejects a wrong use", async () => {
        const tsc = path.join(modules, "typescript", "bin", "tsc");
        const config = { compilerOptions: { strict: true, noEmit: true, target: "ES2022", module: "NodeNext",
                                            moduleResolution: "NodeNext", lib: ["ES2022", "DOM"], types: [] },
                         files: ["app.ts"] };
        writeFileSync(path.join(app, "tsconfig.json"), JSON.stringify(config));
        writeFileSync(path.join(app, "package.json"), JSON.stringify({ type: "module" }));
        const good = `
import { connect, RequestError, type Client, type ClientCloseEvent } from "kem-websocket-client";
const client: Client = await connect("ws://127.0.0.1:1/chat", {
    reconnect: { initialDelayMs: 100, maxAttempts: 3 }, whileDisconnected: "fail",
    onReconnect: async (c) => { await c.request("join", { room: "r", name: "n" }); },
});
const members: string[] = (await client.request<{ members: string[] }>("join", { room: "r" })).members;
const stop: () => void = client.on("said", (data) => console.log(data.text));
client.addEventListener("close", (event: ClientCloseEvent) => console.log(event.code, event.willReconnect));
client.addEventListener("reconnecting", (event) => console.log(event.attempt + event.delayMs));
try { await client.request("say", {}, { timeoutMs: 5, signal: AbortSignal.timeout(1) }); }
catch (error) { if (error instanceof RequestError) { console.log(error.errorClass, error.uuid); } }
console.log(members, stop, client.state, client.stats.lateReplies);
`;
        writeFileSync(path.join(app, "app.ts"), good);
        await run(process.execPath, [tsc, "-p", app], { cwd: app, timeout: 60000 });

        // (what is wrong, the line)
        const wrong = [
            ["an unknown option value", `await connect("ws://x", { whileDisconnected: "queue" });`],
            ["an unknown event", `(await connect("ws://x")).addEventListener("opened", () => {});`],
            ["a close event without its code", `(await connect("ws://x")).addEventListener("close", (e) => e.status);`],
        ];
        for (const [name, line] of wrong) {
            writeFileSync(path.join(app, "app.ts"), `import { connect } from "kem-websocket-client";\n${line}\n`);
            await assert.rejects(run(process.execPath, [tsc, "-p", app], { cwd: app, timeout: 60000 }),
                                 (error) => /error TS/.test(error.stdout), name);
        }
    });
});
