// The client against the chat server: replies, pushes to several clients in several rooms, error
// replies and error messages that answer no request.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { ChatServer, clientOptions, distUrl, recordEvents, recordPushes, sleep, until } from "./support.mjs";

const { connect, RequestError, KemClientError } = await import(distUrl);

describe("rooms and pushes", () => {
    let server;
    const clients = [];
    const open = async (options = {}) => {
        const client = await connect(server.url(), clientOptions(options));
        clients.push(client);
        return client;
    };
    before(async () => { server = await ChatServer.start(); });
    after(async () => {
        await Promise.all(clients.map((client) => client.close()));
        assert.deepEqual(await server.stop(), { code: 0, signal: null }, server.stderr);
    });

    it("every member of a room, and only they, get its pushes in the order they were said", async () => {
        const [ann, bob, cid] = [await open(), await open(), await open()];
        const pushes = new Map([ann, bob, cid].map((client) => [client,
            recordPushes(client, "joined", "said", "left")]));
        // ann and bob in "red", bob and cid in "blue".
        assert.deepEqual(await ann.request("join", { room: "red", name: "ann" }),
                         { room: "red", members: ["ann"] });
        const bobInRed = await bob.request("join", { room: "red", name: "bob" });
        assert.deepEqual(bobInRed.members.sort(), ["ann", "bob"]);
        await bob.request("join", { room: "blue", name: "bob" });
        await cid.request("join", { room: "blue", name: "cid" });

        // Each says 20 things at once into its rooms.
        const says = [];
        for (let i = 0; i < 20; i++) {
            says.push(ann.request("say", { room: "red", text: `ann ${i}` }));
            says.push(bob.request("say", { room: i % 2 ? "red" : "blue", text: `bob ${i}` }));
            says.push(cid.request("say", { room: "blue", text: `cid ${i}` }));
        }
        const replies = await Promise.all(says);
        for (const reply of replies) {
            assert.ok(Number.isInteger(reply.time) && ["red", "blue"].includes(reply.room), reply);
        }
        await bob.request("leave", { room: "blue" });

        const saidIn = (client, room) => pushes.get(client)
            .filter((push) => push.type === "said" && push.room === room)
            .map((push) => `${push.name}:${push.text}`);
        await until(() => saidIn(ann, "red").length === 30 && saidIn(bob, "red").length === 30 &&
                          saidIn(cid, "blue").length === 30, "the said pushes");
        await until(() => pushes.get(cid).some((push) => push.type === "left"), "bob's left");
        await sleep(100); // time for a push that should not come

        const red = saidIn(ann, "red");
        assert.deepEqual(saidIn(bob, "red"), red, "ann and bob see red's pushes in one order");
        assert.deepEqual(red.filter((text) => text.startsWith("ann:")),
                         Array.from({ length: 20 }, (_, i) => `ann:ann ${i}`));
        assert.deepEqual(red.filter((text) => text.startsWith("bob:")),
                         Array.from({ length: 10 }, (_, i) => `bob:bob ${2 * i + 1}`));
        assert.deepEqual(saidIn(cid, "blue").filter((text) => text.startsWith("cid:")),
                         Array.from({ length: 20 }, (_, i) => `cid:cid ${i}`));
        assert.deepEqual(saidIn(ann, "blue"), [], "ann is not in blue");
        assert.deepEqual(saidIn(cid, "red"), [], "cid is not in red");
        assert.deepEqual(pushes.get(ann).filter((push) => push.type === "joined"),
                         [{ type: "joined", room: "red", name: "ann" },
                          { type: "joined", room: "red", name: "bob" }]);
        assert.deepEqual(pushes.get(cid).filter((push) => push.type === "left"),
                         [{ type: "left", room: "blue", name: "bob" }]);
        // The history holds red's last 20 in the same order.
        const history = await ann.request("history", { room: "red" });
        assert.deepEqual(history.said.map((said) => `${said.name}:${said.text}`), red.slice(-20));
        for (const client of [ann, bob, cid]) {
            assert.deepEqual(client.stats, { lateReplies: 0, unmatchedErrors: 0, reconnects: 0 });
        }
    });

    it("a handler that unsubscribes gets nothing more, and one that throws becomes an error event", async () => {
        const [ann, bob] = [await open(), await open()];
        const seen = [];
        const unsubscribe = ann.on("said", (data) => seen.push(`first ${data.text}`));
        const second = (data) => seen.push(`second ${data.text}`);
        ann.on("said", second);
        ann.on("said", () => { throw new Error("a broken handler"); });
        const errors = recordEvents(ann, "error");
        await ann.request("join", { room: "green", name: "ann" });
        await bob.request("join", { room: "green", name: "bob" });
        await bob.request("say", { room: "green", text: "one" });
        await until(() => seen.length === 2, "the first push");
        unsubscribe();
        await bob.request("say", { room: "green", text: "two" });
        await until(() => seen.length === 3, "the second push");
        ann.off("said", second);
        await bob.request("say", { room: "green", text: "three" });
        await until(() => errors.length === 3, "the third push");
        assert.deepEqual(seen, ["first one", "second one", "second two"]);
        assert.deepEqual(errors.map((event) => event.error.message), Array(3).fill("a broken handler"));
    });

    // (name, type, data, errorClass, errorMessage)
    const refusals = [
        ["a say to a room not joined", "say", { room: "nowhere", text: "hi" }, 1, "Not in room"],
        ["a history of a room not joined", "history", { room: "nowhere" }, 1, "Not in room"],
        ["a join without a name", "join", { room: "red" }, 1, "Has invalid data part"],
        ["a request without data", "join", undefined, 1, "Has invalid data part"],
        ["an unknown type", "shout", { room: "red" }, 1, "Invalid type"],
    ];
    for (const [name, type, data, errorClass, errorMessage] of refusals) {
        it(`${name} fails with a RequestError naming the request`, async () => {
            const client = await open();
            const uuid = `refused-${type}-${Math.random()}`;
            const error = await client.request(type, data, { uuid }).then(
                () => assert.fail("resolved"), (caught) => caught);
            assert.ok(error instanceof RequestError && error instanceof KemClientError, error);
            assert.equal(error.name, "RequestError");
            assert.deepEqual({ errorClass: error.errorClass, errorMessage: error.errorMessage,
                               uuid: error.uuid, type: error.type },
                             { errorClass, errorMessage, uuid, type });
            assert.equal(client.state, "open");
        });
    }

    it("an error that answers no request is counted and handed to the error event", async () => {
        const client = await open();
        const errors = recordEvents(client, "error");
        const messages = recordEvents(client, "message");
        assert.equal(client.sendText("this is not JSON"), true);
        await until(() => errors.length === 1, "the error event");
        const [{ error }] = errors;
        assert.ok(error instanceof RequestError, error);
        assert.equal(error.errorClass, 2);
        assert.equal(error.uuid, "");
        assert.equal(client.stats.unmatchedErrors, 1);
        assert.equal(messages.length, 1);
        assert.equal(messages[0].message.type, "error");
        assert.equal(JSON.parse(messages[0].text).data.errorClass, 2);
        // The connection still serves requests.
        assert.deepEqual(await client.request("join", { room: "x", name: "n" }),
                         { room: "x", members: ["n"] });
    });

    it("request arguments that cannot be sent fail without sending anything", async () => {
        const client = await open();
        const sent = []; // every message received
        const circular = {};
        circular.self = circular;
        const cases = [
            ["an empty type", () => client.request(""), TypeError],
            ["an empty uuid", () => client.request("join", {}, { uuid: "" }), TypeError],
            ["data that is not JSON", () => client.request("join", circular), TypeError],
        ];
        client.addEventListener("message", (event) => sent.push(event));
        for (const [name, call, kind] of cases) {
            await assert.rejects(call(), kind, name);
        }
        // A uuid in flight already.
        const first = client.request("join", { room: "dup", name: "a" }, { uuid: "same" });
        await assert.rejects(client.request("join", { room: "dup", name: "b" }, { uuid: "same" }),
                             /in flight already/);
        assert.deepEqual((await first).members, ["a"]);
        assert.deepEqual(sent.filter((event) => event.message.uuid).map((event) => event.message.uuid),
                         ["same"], "only the first join was answered");
    });
});
