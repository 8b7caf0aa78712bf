// Connections that drop and come back: the server ended and started again on the same port, the
// onReconnect hook that rejoins, requests in flight when the connection drops, requests made
// while it is down, first connections that fail, and closes that are not retried.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import {
    ChatServer, clientOptions, distUrl, recordEvents, recordPushes, recordingWebSocket, sleep, until,
} from "./support.mjs";

const { connect, ConnectError, ConnectionLostError, NotConnectedError, AbortError } = await import(distUrl);

// A chat member that remembers its rooms and joins them again on every reconnection.
async function member(url, name, options = {}) {
    const rooms = new Set();
    const hookRuns = [];
    const client = await connect(url, clientOptions({
        ...options,
        onReconnect: async (self) => {
            hookRuns.push([...rooms]);
            for (const room of rooms) {
                await self.request("join", { room, name });
            }
        },
    }));
    return {
        client, hookRuns,
        async join(room) {
            rooms.add(room);
            return client.request("join", { room, name });
        },
    };
}

const saidTexts = (pushes) => pushes.filter((push) => push.type === "said").map((push) => push.text);

describe("reconnection", () => {
    it("after the server ends and starts again, the hook rejoins, waiting requests go out after it and pushes resume", async () => {
        let server = await ChatServer.start();
        const port = server.port;
        const ann = await member(server.url(), "ann");
        const bob = await member(server.url(), "bob");
        const annEvents = recordEvents(ann.client, "open", "close", "reconnecting");
        const bobPushes = recordPushes(bob.client, "said");
        await ann.join("red");
        await bob.join("red");
        await ann.client.request("say", { room: "red", text: "before" });
        await until(() => saidTexts(bobPushes).length === 1, "the first push");

        assert.deepEqual(await server.stop("SIGTERM"), { code: 0, signal: null }, server.stderr);
        await until(() => ann.client.state === "reconnecting" && bob.client.state === "reconnecting",
                    "both clients reconnecting");
        // Made while the server is gone: it waits, and goes out only after the hook has rejoined
        // "red", or the server would refuse it as not in the room.
        const queued = ann.client.request("say", { room: "red", text: "queued" });
        await sleep(300); // a few failed attempts
        server = await ChatServer.start({ port });
        try {
            assert.equal((await queued).room, "red");
            await until(() => ann.client.stats.reconnects === 1 && bob.client.stats.reconnects === 1,
                        "both reconnected");
            await ann.client.request("say", { room: "red", text: "after" });
            await until(() => saidTexts(bobPushes).includes("after"), "the push after the restart");

            assert.deepEqual(ann.hookRuns, [["red"]]);
            assert.deepEqual(bob.hookRuns, [["red"]]);
            assert.equal(saidTexts(bobPushes)[0], "before");
            const [close, ...rest] = annEvents;
            assert.deepEqual(close, { type: "close", code: 1001, reason: close.reason, willReconnect: true });
            // Attempts 1, 2, ... while the server was gone, then the reopened connection.
            const reconnecting = rest.filter((event) => event.type === "reconnecting");
            assert.ok(reconnecting.length >= 2, JSON.stringify(rest));
            assert.deepEqual(reconnecting.map((event) => event.attempt),
                             reconnecting.map((_, i) => i + 1));
            for (const event of reconnecting) {
                // initialDelayMs 50, factor 2, maxDelayMs 400, +-20 %.
                const nominal = Math.min(400, 50 * 2 ** (event.attempt - 1));
                assert.ok(event.delayMs >= nominal * 0.8 - 1 && event.delayMs <= nominal * 1.2 + 1,
                          JSON.stringify(event));
            }
            assert.deepEqual(rest.at(-1), { type: "open", reconnect: true });
            assert.equal(ann.client.stats.reconnects, 1);
        } finally {
            await Promise.all([ann.client.close(), bob.client.close()]);
            await server.stop();
        }
    });

    it("requests in flight when the connection drops fail with ConnectionLostError", async () => {
        const server = await ChatServer.start();
        const client = await connect(server.url(), clientOptions({ reconnect: { maxAttempts: 2 } }));
        const closes = recordEvents(client, "close");
        try {
            await server.pause();
            const uuids = ["lost-1", "lost-2", "lost-3"];
            const requests = uuids.map((uuid) => client.request("join", { room: "r", name: "n" }, { uuid })
                .then(() => assert.fail("resolved"), (error) => error));
            await sleep(100);
            server.signal("SIGKILL");
            const errors = await Promise.all(requests);
            for (const [i, error] of errors.entries()) {
                assert.ok(error instanceof ConnectionLostError, error);
                assert.deepEqual({ uuid: error.uuid, type: error.type, code: error.code },
                                 { uuid: uuids[i], type: "join", code: 1006 });
            }
            // Waiting while it reconnects; with the server gone for good, it gives up after two
            // attempts and the waiting request fails.
            const waiting = client.request("join", { room: "r", name: "n" }, { uuid: "waiting" });
            await assert.rejects(waiting, (error) => error instanceof NotConnectedError && error.uuid === "waiting");
            await until(() => client.state === "closed", "the client giving up");
            assert.deepEqual(closes.map((event) => event.willReconnect), [true, true, false]);
            await assert.rejects(client.request("join", {}), NotConnectedError);
        } finally {
            await client.close();
            await server.stop("SIGKILL");
        }
    });

    it("while disconnected, requests fail at once with whileDisconnected 'fail', and wait up to maxWaiting with 'wait'", async () => {
        let server = await ChatServer.start();
        const port = server.port;
        const failing = await connect(server.url(), clientOptions({ whileDisconnected: "fail" }));
        const waiting = await connect(server.url(), clientOptions({ maxWaiting: 2 }));
        await server.stop();
        await until(() => failing.state === "reconnecting" && waiting.state === "reconnecting",
                    "both reconnecting");
        const started = Date.now();
        await assert.rejects(failing.request("join", { room: "a", name: "f" }, { uuid: "f1" }),
                             (error) => error instanceof NotConnectedError && error.uuid === "f1");
        assert.ok(Date.now() - started < 100, "failed at once");
        const first = waiting.request("join", { room: "a", name: "w1" });
        const second = waiting.request("join", { room: "b", name: "w2" });
        await assert.rejects(waiting.request("join", { room: "c", name: "w3" }, { uuid: "w3" }),
                             (error) => error instanceof NotConnectedError && error.uuid === "w3" &&
                                        /2 requests wait already/.test(error.message));
        server = await ChatServer.start({ port });
        try {
            assert.deepEqual(await first, { room: "a", members: ["w1"] });
            assert.deepEqual(await second, { room: "b", members: ["w2"] });
            await until(() => failing.state === "open", "the failing client back");
            const joined = await failing.request("join", { room: "a", name: "f" });
            assert.deepEqual(joined.members.sort(), ["f", "w1"]);
        } finally {
            await Promise.all([failing.close(), waiting.close()]);
            await server.stop();
        }
    });

    it("an onReconnect that throws closes that connection and the client tries again", async () => {
        let server = await ChatServer.start();
        const port = server.port;
        let runs = 0;
        const client = await connect(server.url(), clientOptions({
            onReconnect: async () => {
                if (++runs === 1) {
                    throw new Error("rejoin failed");
                }
            },
        }));
        const events = recordEvents(client, "open", "close", "error");
        await server.stop();
        server = await ChatServer.start({ port });
        try {
            await until(() => client.stats.reconnects === 1, "the second reconnection");
            assert.equal(runs, 2);
            const errors = events.filter((event) => event.type === "error" &&
                                                    event.error.message === "rejoin failed");
            assert.equal(errors.length, 1);
            assert.ok(events.some((event) => event.type === "close" && event.code === 4000), JSON.stringify(events));
            assert.deepEqual(await client.request("join", { room: "x", name: "y" }), { room: "x", members: ["y"] });
        } finally {
            await client.close();
            await server.stop();
        }
    });

    it("a close by the user fails what is in flight, and is never followed by a reconnection", async () => {
        const server = await ChatServer.start();
        const client = await connect(server.url(), clientOptions());
        const events = recordEvents(client, "close", "reconnecting");
        try {
            await server.pause(); // an unresponsive server must not hold the requests up
            const inFlight = client.request("join", { room: "r", name: "n" }, { uuid: "in-flight" });
            await sleep(50);
            const closed = client.close(4001, "done here");
            await assert.rejects(inFlight, (error) => error instanceof ConnectionLostError &&
                                                      error.uuid === "in-flight" && error.code === 4001);
            assert.equal(client.state, "closing");
            await assert.rejects(client.request("join", {}), NotConnectedError);
            server.signal("SIGCONT");
            await closed;
            await sleep(200);
            assert.equal(client.state, "closed");
            // The code the server's close frame gave back.
            assert.deepEqual(events, [{ type: "close", code: 4001, reason: events[0]?.reason, willReconnect: false }]);
            assert.throws(() => client.close(1001), RangeError, "1001 is not a code a client may send");
        } finally {
            await server.stop();
        }
    });
});

describe("first connections", () => {
    it("a first connection that fails is retried until the server is there", async () => {
        let server = await ChatServer.start();
        const { port } = server;
        const url = server.url();
        await server.stop();
        const connecting = connect(url, clientOptions());
        await sleep(300);
        server = await ChatServer.start({ port });
        try {
            const client = await connecting;
            assert.equal(client.state, "open");
            assert.deepEqual(client.stats, { lateReplies: 0, unmatchedErrors: 0, reconnects: 0 });
            assert.deepEqual(await client.request("join", { room: "r", name: "n" }), { room: "r", members: ["n"] });
            await client.close();
        } finally {
            await server.stop();
        }
    });

    // (name, options, token, attempts, HTTP status)
    const failures = [
        ["without reconnection, a refused port fails at once", { reconnect: false }, "alpha", 1, 0],
        ["a refused port is tried maxAttempts more times", { reconnect: { maxAttempts: 2 } }, "alpha", 3, 0],
        ["a token refused with 401 is not retried", {}, "wrong", 1, 401],
        ["a token refused with 401 is retried with retryRefused", { reconnect: { maxAttempts: 2, retryRefused: true } },
         "wrong", 3, 401],
    ];
    // Like a browser, node's global WebSocket does not tell why a handshake failed.
    const statusUnknown = process.env.KEM_JS_WEBSOCKET === "global" && "the HTTP status needs npm's ws";
    for (const [name, options, token, attempts, status] of failures) {
        it(name, { skip: status !== 0 && statusUnknown }, async () => {
            const server = await ChatServer.start();
            if (status === 0) {
                await server.stop(); // nothing listens on its port any more
            }
            try {
                const error = await connect(server.url(token), clientOptions(options)).then(
                    () => assert.fail("connected"), (caught) => caught);
                assert.ok(error instanceof ConnectError, error);
                assert.deepEqual({ attempts: error.attempts, status: error.status }, { attempts, status });
            } finally {
                if (status !== 0) {
                    await server.stop();
                }
            }
        });
    }

    it("aborting connect() gives up the retries", async () => {
        const server = await ChatServer.start();
        await server.stop();
        const controller = new AbortController();
        const connecting = connect(server.url(), clientOptions({ signal: controller.signal }));
        setTimeout(() => controller.abort(new Error("enough")), 200);
        await assert.rejects(connecting, (error) => error instanceof AbortError && error.cause.message === "enough");
    });
});

describe("closes that are not retried", { skip: process.env.KEM_JS_WEBSOCKET === "global" &&
                                                "sending a fragment needs npm's ws" }, () => {
    // The server closes with 1008 a message whose fragments do not complete in time.
    for (const [name, retryRefused, reconnects] of [["a close with 1008 ends the client", false, false],
                                                    ["a close with 1008 is retried with retryRefused", true, true]]) {
        it(name, async () => {
            const server = await ChatServer.start({ args: ["--message-timeout-ms", "200"] });
            const WebSocket = recordingWebSocket();
            const client = await connect(server.url(), { ...clientOptions({ reconnect: { retryRefused } }), WebSocket });
            const closes = recordEvents(client, "close");
            try {
                WebSocket.sockets[0].send("{\"type\":", { fin: false });
                await until(() => closes.length === 1, "the server's close");
                assert.equal(closes[0].code, 1008);
                assert.equal(closes[0].willReconnect, reconnects);
                if (reconnects) {
                    await until(() => client.stats.reconnects === 1, "the reconnection");
                    assert.equal(WebSocket.sockets.length, 2);
                } else {
                    await sleep(300);
                    assert.equal(client.state, "closed");
                    assert.equal(WebSocket.sockets.length, 1);
                }
            } finally {
                await client.close();
                await server.stop();
            }
        });
    }
});
