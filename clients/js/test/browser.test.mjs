// The client in headless Chromium: test/browser/chat.html, served over HTTP with the package's
// files, loads dist/index.js as a module and chats through the chat server; the test reads what
// the page wrote into its DOM (--dump-dom) and posted. Skipped when there is no chromium.
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { mkdtempSync, readFile, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";

import { ChatServer, here } from "./support.mjs";

const packageDir = path.resolve(here, "..");
const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8" };

function chromium() {
    for (const name of [process.env.CHROMIUM, "chromium", "chromium-browser"]) {
        try {
            if (name) {
                execFileSync("sh", ["-c", `command -v "${name}"`], { stdio: "ignore" });
                return name;
            }
        } catch {
            // not this one
        }
    }
    return null;
}
const browser = chromium();

describe("in headless Chromium", { skip: !browser && "no chromium on PATH (Debian: apt-get install chromium)" }, () => {
    let files;
    let posted = null; // what the page posted to /results
    const held = []; // answers to /hold, given once the results are in
    let chat;
    let profile;
    before(async () => {
        // The package folder over HTTP: the page and dist/ only.
        files = createServer((request, response) => {
            const url = new URL(request.url, "http://x");
            if (url.pathname === "/results" && request.method === "POST") {
                let body = "";
                request.setEncoding("utf8");
                request.on("data", (chunk) => { body += chunk; });
                request.on("end", () => {
                    response.writeHead(204).end();
                    posted = body;
                    for (const release of held.splice(0)) {
                        release();
                    }
                });
                return;
            }
            if (url.pathname === "/hold") {
                const release = () => response.writeHead(204).end();
                if (posted === null) {
                    held.push(release);
                } else {
                    release();
                }
                return;
            }
            const file = path.join(packageDir, path.normalize(url.pathname));
            const allowed = [path.join(packageDir, "dist") + path.sep, path.join(packageDir, "test", "browser") + path.sep];
            if (!allowed.some((folder) => file.startsWith(folder))) {
                response.writeHead(404).end();
                return;
            }
            readFile(file, (error, body) => {
                if (error) {
                    response.writeHead(404).end();
                } else {
                    response.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream" });
                    response.end(body);
                }
            });
        });
        await new Promise((resolve) => files.listen(0, "127.0.0.1", resolve));
        const origin = `http://127.0.0.1:${files.address().port}`;
        chat = await ChatServer.start({ args: ["--allowed-origin", origin] });
        profile = mkdtempSync(path.join(tmpdir(), "kem-js-chromium-"));
    });
    after(async () => {
        files?.close();
        rmSync(profile, { recursive: true, force: true });
        assert.deepEqual(await chat.stop(), { code: 0, signal: null }, chat.stderr);
    });

    it("joins, says, hears the push and gets an error reply as a RequestError", async () => {
        const page = `http://127.0.0.1:${files.address().port}/test/browser/chat.html` +
                     `?server=ws://127.0.0.1:${chat.port}`;
        const { stdout } = await promisify(execFile)(browser, [
            "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
            `--user-data-dir=${profile}`, "--dump-dom", page,
        ], { timeout: 60000, maxBuffer: 1 << 20 });
        const match = /<pre id="results">(.*?)<\/pre>/s.exec(stdout);
        assert.ok(match, stdout);
        const text = match[1].replaceAll("&quot;", "\"").replaceAll("&lt;", "<").replaceAll("&gt;", ">")
            .replaceAll("&amp;", "&");
        assert.notEqual(text, "running", "the page had not finished when the DOM was dumped");
        const results = JSON.parse(text);
        assert.deepEqual(JSON.parse(posted), results, "the page posted what it shows");
        assert.equal(results.failure, undefined, results.failure);
        assert.equal(results.webSocket, "function");
        assert.deepEqual(results.annJoin, { room: "web", members: ["ann"] });
        assert.deepEqual(results.bobJoin.members.sort(), ["ann", "bob"]);
        assert.equal(results.say.room, "web");
        assert.deepEqual(results.bobHeard, [{ room: "web", name: "ann", text: "grüße aus dem Browser",
                                              time: results.say.time }]);
        assert.deepEqual(results.error, { isRequestError: true, name: "RequestError", errorClass: 1,
                                          errorMessage: "Not in room", uuid: "browser-error", type: "say" });
        assert.match(results.randomUuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
        assert.deepEqual(results.stats, { lateReplies: 0, unmatchedErrors: 0, reconnects: 0 });
        assert.deepEqual(results.states, ["closed", "closed"]);
    });
});
