// Requests that end before their reply: timeouts against a server stopped with SIGSTOP, aborts
// through an AbortSignal, and the replies that come after, counted as late.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { ChatServer, clientOptions, distUrl, recordEvents, sleep, until } from "./support.mjs";

const { connect, TimeoutError, AbortError, KemClientError } = await import(distUrl);

describe("timeouts and aborts", () => {
    let server;
    let client;
    before(async () => {
        server = await ChatServer.start();
        client = await connect(server.url(), clientOptions({ requestTimeoutMs: 400 }));
    });
    after(async () => {
        await client.close();
        assert.deepEqual(await server.stop(), { code: 0, signal: null }, server.stderr);
    });

    it("requests to a server that does not answer time out or are aborted, and their replies count as late", async () => {
        const errorEvents = recordEvents(client, "error");
        const before = client.stats;
        await server.pause();
        let started;
        try {
            started = Date.now();
            const controller = new AbortController();
            const reason = new Error("the user went away");
            const outcome = (promise) => promise.then(() => assert.fail("resolved"), (error) => error);
            const requests = {
                own: outcome(client.request("join", { room: "t", name: "a" }, { uuid: "own", timeoutMs: 150 })),
                byDefault: outcome(client.request("join", { room: "t", name: "b" }, { uuid: "default" })),
                aborted: outcome(client.request("join", { room: "t", name: "c" },
                                                { uuid: "aborted", signal: controller.signal })),
            };
            setTimeout(() => controller.abort(reason), 50);
            const own = await requests.own;
            const ownAfter = Date.now() - started;
            const byDefault = await requests.byDefault;
            const defaultAfter = Date.now() - started;
            const aborted = await requests.aborted;

            assert.ok(own instanceof TimeoutError && own instanceof KemClientError, own);
            assert.deepEqual({ uuid: own.uuid, type: own.type, timeoutMs: own.timeoutMs },
                             { uuid: "own", type: "join", timeoutMs: 150 });
            assert.ok(ownAfter >= 140 && ownAfter < 390, `timed out after ${ownAfter} ms`);
            assert.ok(byDefault instanceof TimeoutError, byDefault);
            assert.equal(byDefault.timeoutMs, 400, "requestTimeoutMs is the default");
            assert.ok(defaultAfter >= 390, `timed out after ${defaultAfter} ms`);
            assert.ok(aborted instanceof AbortError, aborted);
            assert.deepEqual({ uuid: aborted.uuid, type: aborted.type, name: aborted.name },
                             { uuid: "aborted", type: "join", name: "AbortError" });
            assert.equal(aborted.cause, reason);
            // A signal aborted already: the request is not even sent, so no reply comes.
            const early = await outcome(client.request("join", { room: "t", name: "d" },
                                                       { uuid: "early", signal: AbortSignal.abort("no") }));
            assert.ok(early instanceof AbortError && early.cause === "no", early);
            assert.deepEqual(client.stats, before, "nothing late before the server answers");
        } finally {
            server.signal("SIGCONT");
        }
        // The server answers all three now; each reply is dropped and counted.
        await until(() => client.stats.lateReplies === before.lateReplies + 3, "three late replies");
        await sleep(100);
        assert.deepEqual(client.stats, { ...before, lateReplies: before.lateReplies + 3 });
        assert.deepEqual(errorEvents, [], "late replies are no errors");
        assert.equal(client.state, "open");
        // And the connection goes on serving: the three joins took effect.
        const history = await client.request("history", { room: "t" });
        assert.deepEqual(history, { room: "t", said: [] });
    });

    it("requests under requestTimeoutMs each time out at their own deadline, also after the first of them ended otherwise", async () => {
        const before = client.stats;
        await server.pause();
        try {
            const outcome = (promise, started) => promise.then(() => assert.fail("resolved"),
                                                               (error) => ({ error, after: Date.now() - started }));
            const controller = new AbortController();
            const first = outcome(client.request("join", { room: "d", name: "a" }, { signal: controller.signal }),
                                  Date.now());
            await sleep(100);
            const second = outcome(client.request("join", { room: "d", name: "b" }), Date.now());
            await sleep(100);
            const third = outcome(client.request("join", { room: "d", name: "c" }, { timeoutMs: 400 }), Date.now());
            controller.abort();
            const ended = [await first, await second, await third];

            assert.ok(ended[0].error instanceof AbortError && ended[0].after < 390, ended[0]);
            for (const { error, after } of ended.slice(1)) {
                assert.ok(error instanceof TimeoutError && error.timeoutMs === 400, error);
                assert.ok(after >= 390 && after < 700, `timed out after ${after} ms`);
            }
        } finally {
            server.signal("SIGCONT");
        }
        await until(() => client.stats.lateReplies === before.lateReplies + 3, "three late replies");
    });

    it("a late error reply counts as late too", async () => {
        const before = client.stats;
        await server.pause();
        try {
            await assert.rejects(client.request("say", { room: "nowhere", text: "x" }, { timeoutMs: 50 }),
                                 TimeoutError);
        } finally {
            server.signal("SIGCONT");
        }
        await until(() => client.stats.lateReplies === before.lateReplies + 1, "the late error");
        assert.equal(client.stats.unmatchedErrors, before.unmatchedErrors);
    });

    it("a request that times out while waiting for the connection was never sent, so nothing comes late", async () => {
        const port = server.port;
        await server.stop();
        await until(() => client.state === "reconnecting", "reconnecting");
        const before = client.stats;
        const started = Date.now();
        await assert.rejects(client.request("join", { room: "w", name: "w" }, { timeoutMs: 100, uuid: "never" }),
                             (error) => error instanceof TimeoutError && error.uuid === "never");
        assert.ok(Date.now() - started < 350);
        server = await ChatServer.start({ port });
        await until(() => client.stats.reconnects === before.reconnects + 1, "the reconnection");
        assert.deepEqual(await client.request("join", { room: "w", name: "w" }, { uuid: "never" }),
                         { room: "w", members: ["w"] }, "the uuid is free again");
        assert.equal(client.stats.lateReplies, before.lateReplies);
    });

    it("an abort after the reply changes nothing", async () => {
        const controller = new AbortController();
        const reply = await client.request("join", { room: "z", name: "z" }, { signal: controller.signal });
        controller.abort();
        assert.deepEqual(reply, { room: "z", members: ["z"] });
        await sleep(50);
        assert.equal(client.state, "open");
    });
});
