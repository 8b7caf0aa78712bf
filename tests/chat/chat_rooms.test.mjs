// The chat server's rooms through the TypeScript client (clients/js): join and its members, the
// joined, said and left pushes, history, concurrent senders whose rooms every member sees in one
// order, leaving and going. Every case runs on a server with one serving thread and again on one
// with four. Each case starts its own server, bounds each wait, and ends the server with SIGTERM,
// which it must answer by exiting 0.
//
// Run by CTest (chat_rooms); by hand:
//   KEM_CHAT_SERVER=build/dev/examples/chat_server/kem-chat-server \
//   KEM_JS_NODE_MODULES=build/dev/tests/clients_js/node_modules node --test tests/chat/chat_rooms.test.mjs
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { afterEach, beforeEach, describe, it } from "node:test";

import { connect, RequestError } from "../../clients/js/dist/index.js";
import { ChatServer, clientOptions, recordingWebSocket, sleep, until } from "../../clients/js/test/support.mjs";

const TYPE_IDS = { join: 1, say: 2, history: 3, leave: 4 };
const PUSH_IDS = { joined: 101, said: 102, left: 103 };
const BRACED_UUID = /^\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\}$/;
const HISTORY = 20;
const QUIET_MS = 300; // silence after which no further push is expected

const push = (type, data) => ({ data, type, typeId: PUSH_IDS[type] });

/** Pushes grouped by their room, in arrival order within each: only the order within a room is
 *  the same for every member. */
function byRoom(pushes) {
    const rooms = {};
    for (const message of pushes) {
        (rooms[message.data?.room] ??= []).push(message);
    }
    return rooms;
}

/** A time in milliseconds since the epoch between two readings of this machine's clock, with a
 *  second's slack either way. */
function assertTime(value, earliest, latest) {
    assert.ok(Number.isInteger(value), `a time in whole milliseconds: ${value}`);
    assert.ok(value >= earliest - 1000 && value <= latest + 1000, `${value} not in [${earliest}, ${latest}]`);
}

/** A join reply: the room and its members, in any order. */
function assertMembers(reply, room, members) {
    const sorted = (names) => (Array.isArray(names) ? [...names].sort() : names);
    assert.deepEqual({ ...reply, members: sorted(reply.members) }, { room, members: sorted(members) });
}

for (const [setting, args] of [["one serving thread", []], ["four serving threads", ["--threads", "4"]]]) {
    describe(`chat rooms on ${setting}`, () => {
        let server;
        let clients;
        beforeEach(async () => {
            server = await ChatServer.start({ args });
            clients = [];
        });
        afterEach(async () => {
            await Promise.all(clients.map((client) => client.close()));
            assert.deepEqual(await server.stop(), { code: 0, signal: null }, server.stderr.slice(-4000));
        });

        /** A connection named NAME: its pushes, whole, in .pushes; every reply and error reply,
         *  whole, by the uuid it answers in .replies, so that their envelopes can be checked; any
         *  other message in .strays. */
        async function member(name, options = {}) {
            const client = await connect(server.url(), clientOptions({ reconnect: false, ...options }));
            clients.push(client);
            const m = { name, client, pushes: [], replies: new Map(), strays: [] };
            for (const type of Object.keys(PUSH_IDS)) {
                client.on(type, (_, message) => m.pushes.push(message));
            }
            client.addEventListener("message", ({ message }) => {
                const uuid = message?.type === "error" ? message.data?.uuid : message?.uuid;
                if (uuid) {
                    m.replies.set(uuid, message);
                } else if (!Object.hasOwn(PUSH_IDS, message?.type)) {
                    m.strays.push(message);
                }
            });
            return m;
        }
        const members = async (...names) => {
            const made = [];
            for (const name of names) {
                made.push(await member(name));
            }
            return made;
        };

        /** The reply's data, once its whole envelope is checked: the type asked for, its typeId,
         *  the request's uuid and nothing more. */
        async function ask(m, type, data) {
            const uuid = randomUUID();
            const reply = await m.client.request(type, data, { uuid });
            assert.deepEqual(m.replies.get(uuid), { data: reply, type, typeId: TYPE_IDS[type], uuid },
                             `the envelope of ${m.name}'s ${type} reply`);
            return reply;
        }
        const join = (m, room, name = m.name) => ask(m, "join", { room, name });

        /** The request fails with an error reply of class 1 and REASON naming UUID in its data,
         *  the server's own braced uuid at the top. */
        async function assertRefused(m, type, data, uuid, reason) {
            await assert.rejects(m.client.request(type, data, { uuid }), RequestError);
            const { uuid: own, ...rest } = m.replies.get(uuid);
            assert.match(own ?? "", BRACED_UUID);
            assert.deepEqual(rest, { data: { errorClass: 1, errorMessage: reason, uuid }, type: "error", typeId: -1 });
        }

        /** Says TEXT and checks the reply; returns the said push the members should get, with NAME
         *  or else the member's name. */
        async function said(m, room, text, name = m.name) {
            const before = Date.now();
            const reply = await ask(m, "say", { room, text });
            assert.deepEqual(reply, { room, time: reply.time });
            assertTime(reply.time, before, Date.now());
            return push("said", { name, room, text, time: reply.time });
        }

        /** Each member of EXPECTED ([member, pushes] pairs) gets exactly the pushes listed for it,
         *  in that order within each room, and none more within QUIET_MS; the pushes checked are
         *  then dropped. */
        async function assertPushes(expected) {
            await until(() => expected.every(([m, pushes]) => m.pushes.length >= pushes.length), "pushes")
                .catch(() => {}); // what is missing shows below
            await sleep(QUIET_MS);
            for (const [m, pushes] of expected) {
                assert.deepEqual(byRoom(m.pushes), byRoom(pushes), `pushes to ${m.name}`);
                assert.deepEqual(m.strays, [], `messages to ${m.name} that are neither replies nor pushes`);
                m.pushes.length = 0;
            }
        }

        describe("rooms", () => {
            it("join answers with the members and every member gets joined", async () => {
                const [ann, bob, cat, dan] = await members("ann", "bob", "cat", "Dañ 😀");
                assertMembers(await join(ann, "r1"), "r1", ["ann"]);
                assertMembers(await join(bob, "r1"), "r1", ["ann", "bob"]);
                assertMembers(await join(cat, "r2"), "r2", ["cat"]);
                assertMembers(await join(dan, "r1"), "r1", ["ann", "bob", "Dañ 😀"]);
                const joined = (name) => push("joined", { room: "r1", name });
                await assertPushes([
                    [ann, [joined("ann"), joined("bob"), joined("Dañ 😀")]],
                    [bob, [joined("bob"), joined("Dañ 😀")]],
                    [cat, [push("joined", { room: "r2", name: "cat" })]],
                    [dan, [joined("Dañ 😀")]],
                ]);
            });

            it("a second join of a room is answered like the first and pushes nothing", async () => {
                const [ann, bob] = await members("ann", "bob");
                await join(ann, "r");
                await join(bob, "r");
                await assertPushes([[ann, [push("joined", { room: "r", name: "ann" }),
                                           push("joined", { room: "r", name: "bob" })]],
                                    [bob, [push("joined", { room: "r", name: "bob" })]]]);
                assertMembers(await join(ann, "r"), "r", ["ann", "bob"]);
                await assertPushes([[ann, []], [bob, []]]);
                // ann is in the room once: one said push to each member.
                const once = await said(ann, "r", "once");
                await assertPushes([[ann, [once]], [bob, [once]]]);
            });

            it("a connection has the name it joined each room with", async () => {
                const [ann, bob] = await members("ann", "bob");
                await join(ann, "r1", "ann");
                await join(ann, "r2", "anna");
                await join(bob, "r1");
                assertMembers(await join(bob, "r2"), "r2", ["anna", "bob"]);
                const bobJoined = [push("joined", { room: "r1", name: "bob" }),
                                   push("joined", { room: "r2", name: "bob" })];
                await assertPushes([[ann, [push("joined", { room: "r1", name: "ann" }),
                                           push("joined", { room: "r2", name: "anna" }), ...bobJoined]],
                                    [bob, bobJoined]]);
                const inR1 = await said(ann, "r1", "as ann", "ann");
                const inR2 = await said(ann, "r2", "as anna", "anna");
                await assertPushes([[ann, [inR1, inR2]], [bob, [inR1, inR2]]]);
            });

            it("say is answered with its time and pushed to every member of the room", async () => {
                const texts = ["hello", "", "grüße € 😀 \"quoted\" \\ </script>\n\ttabbed", "x".repeat(4096)];
                const [ann, bob, cat] = await members("ann", "bob", "cat");
                await join(ann, "r");
                await join(bob, "r");
                await join(cat, "elsewhere");
                await assertPushes([[ann, [push("joined", { room: "r", name: "ann" }),
                                           push("joined", { room: "r", name: "bob" })]],
                                    [bob, [push("joined", { room: "r", name: "bob" })]],
                                    [cat, [push("joined", { room: "elsewhere", name: "cat" })]]]);
                const sent = [];
                for (const [i, text] of texts.entries()) {
                    sent.push(await said([ann, bob][i % 2], "r", text));
                }
                await assertPushes([[ann, sent], [bob, sent], [cat, []]]);
                assert.deepEqual(await ask(cat, "history", { room: "elsewhere" }), { room: "elsewhere", said: [] });
                assert.deepEqual(await ask(bob, "history", { room: "r" }), { room: "r", said: sent.map((s) => s.data) });
            });

            it(`history is the room's last ${HISTORY} said, oldest first`, async () => {
                const [ann] = await members("ann");
                await join(ann, "r");
                await join(ann, "quiet");
                const sent = [];
                for (let count = 0; count < 46; count++) {
                    if ([0, 1, 19, 20, 21, 45].includes(count)) {
                        assert.deepEqual(await ask(ann, "history", { room: "r" }),
                                         { room: "r", said: sent.slice(-HISTORY) }, `after ${count} said`);
                    }
                    sent.push((await said(ann, "r", `message ${count}`)).data);
                }
                // The history is the room's: a member who joins later gets it too; other rooms have
                // their own.
                const [bob] = await members("bob");
                await join(bob, "r");
                assert.deepEqual(await ask(bob, "history", { room: "r" }), { room: "r", said: sent.slice(-HISTORY) });
                assert.deepEqual(await ask(ann, "history", { room: "quiet" }), { room: "quiet", said: [] });
            });
        });

        describe("pushes", () => {
            // Who is in which rooms; everyone but the listener says SAYS things in each of its
            // rooms, all at once and without waiting for the replies.
            const ROOMS = { ann: ["r1", "r2"], bob: ["r1"], cat: ["r2", "r3"], dan: ["r3"], eve: ["r1", "r2", "r3"] };
            const LISTENER = "eve";
            const SAYS = 60;

            it("every member gets each room's said pushes in one order", async () => {
                const all = await members(...Object.keys(ROOMS));
                const byName = Object.fromEntries(all.map((m) => [m.name, m]));
                const joined = {};
                const expected = new Map(all.map((m) => [m, []]));
                for (const [name, rooms] of Object.entries(ROOMS)) {
                    for (const room of rooms) {
                        (joined[room] ??= []).push(name);
                        assertMembers(await join(byName[name], room), room, joined[room]);
                        for (const other of joined[room]) {
                            expected.get(byName[other]).push(push("joined", { room, name }));
                        }
                    }
                }
                await assertPushes([...expected]);

                const senders = Object.keys(ROOMS).filter((name) => name !== LISTENER);
                const says = [];
                const before = Date.now();
                for (let k = 0; k < SAYS; k++) {
                    for (const name of senders) {
                        for (const room of ROOMS[name]) {
                            const text = `${name} ${room} ${k}`;
                            says.push({ room, text, reply: ask(byName[name], "say", { room, text }) });
                        }
                    }
                }
                await Promise.all(says.map(async (say) => { say.reply = await say.reply; }));
                const after = Date.now();
                // What each room's members must get: every say into it, with the time of its reply.
                const sent = Object.fromEntries(Object.keys(joined).map((room) => [room, []]));
                for (const { room, text, reply } of says) {
                    assert.deepEqual(reply, { room, time: reply.time });
                    assertTime(reply.time, before, after);
                    sent[room].push({ name: text.split(" ")[0], room, text, time: reply.time });
                }
                const count = (m) => ROOMS[m.name].reduce((sum, room) => sum + sent[room].length, 0);
                await until(() => all.every((m) => m.pushes.length >= count(m)), "the said pushes").catch(() => {});
                await sleep(QUIET_MS);

                const orders = {};
                const byText = (a, b) => (a.text < b.text ? -1 : a.text > b.text ? 1 : 0);
                for (const m of all) {
                    const rooms = byRoom(m.pushes);
                    assert.deepEqual(Object.keys(rooms).sort(), [...ROOMS[m.name]].sort(), `rooms pushed to ${m.name}`);
                    assert.deepEqual(m.strays, [], `messages to ${m.name} that are neither replies nor pushes`);
                    for (const [room, pushes] of Object.entries(rooms)) {
                        assert.ok(pushes.every((p) => p.type === "said" && p.typeId === 102 &&
                                                      Object.keys(p).sort().join() === "data,type,typeId"),
                                  `${m.name} in ${room}: ${JSON.stringify(pushes.slice(0, 3))}`);
                        const data = pushes.map((p) => p.data);
                        assert.deepEqual([...data].sort(byText), [...sent[room]].sort(byText),
                                         `${m.name} got other said pushes in ${room} than were said`);
                        orders[room] ??= { name: m.name, data };
                        assert.deepEqual(data, orders[room].data,
                                         `${m.name} and ${orders[room].name} got ${room} in other orders`);
                    }
                }
                for (const [room, { name, data }] of Object.entries(orders)) {
                    for (const sender of joined[room]) {
                        const own = (texts) => texts.filter((text) => text.startsWith(`${sender} `));
                        assert.deepEqual(own(data.map((d) => d.text)), own(sent[room].map((d) => d.text)),
                                         `${sender}'s says in ${room} out of their order`);
                    }
                    const times = data.map((d) => d.time);
                    assert.deepEqual(times, [...times].sort((a, b) => a - b), `${room}'s said pushes not oldest first`);
                    assert.deepEqual(await ask(byName[name], "history", { room }), { room, said: data.slice(-HISTORY) });
                }
            });
        });

        describe("leaving", () => {
            it("leave answers and pushes left to the others only", async () => {
                const [ann, bob, cat] = await members("ann", "bob", "cat");
                for (const m of [ann, bob, cat]) {
                    await join(m, "r");
                }
                await join(ann, "r2");
                await join(bob, "r2");
                const joined = (room, name) => push("joined", { room, name });
                await assertPushes([
                    [ann, [joined("r", "ann"), joined("r", "bob"), joined("r", "cat"), joined("r2", "ann"), joined("r2", "bob")]],
                    [bob, [joined("r", "bob"), joined("r", "cat"), joined("r2", "bob")]],
                    [cat, [joined("r", "cat")]],
                ]);
                assert.deepEqual(await ask(bob, "leave", { room: "r" }), { room: "r" });
                const left = push("left", { room: "r", name: "bob" });
                await assertPushes([[ann, [left]], [bob, []], [cat, [left]]]);
                const afterLeaving = await said(ann, "r", "after bob left");
                await assertPushes([[ann, [afterLeaving]], [bob, []], [cat, [afterLeaving]]]);
                for (const type of ["say", "history", "leave"]) {
                    const data = type === "say" ? { room: "r", text: "x" } : { room: "r" };
                    await assertRefused(bob, type, data, `${type}-gone`, "Not in room");
                }
                // The other room keeps bob.
                const inR2 = await said(ann, "r2", "still here?");
                await assertPushes([[ann, [inR2]], [bob, [inR2]], [cat, []]]);
                // And bob may come back.
                assertMembers(await join(bob, "r"), "r", ["ann", "bob", "cat"]);
                const back = joined("r", "bob");
                await assertPushes([[ann, [back]], [bob, [back]], [cat, [back]]]);
            });

            // How a leaver goes: its client closes it with a close frame, or its socket ends
            // without one, with a FIN or a TCP reset.
            const ways = [
                ["closed with a close frame", (leaver) => leaver.client.close()],
                ["closed without a close frame", (leaver) => leaver.socket.destroy()],
                ["dropped with a TCP reset", (leaver) => leaver.socket.resetAndDestroy()],
            ];
            for (const [way, go] of ways) {
                it(`a connection ${way} leaves each of its rooms`, async () => {
                    const [ann, cat] = await members("ann", "cat");
                    await join(ann, "a");
                    await join(cat, "b");
                    const WebSocket = recordingWebSocket();
                    const leaver = await member("leaver", { WebSocket });
                    leaver.socket = WebSocket.sockets[0]._socket; // npm's ws: its net.Socket
                    assert.ok(leaver.socket, "the test needs npm's ws");
                    await join(leaver, "a");
                    await join(leaver, "b");
                    await assertPushes([
                        [ann, [push("joined", { room: "a", name: "ann" }), push("joined", { room: "a", name: "leaver" })]],
                        [cat, [push("joined", { room: "b", name: "cat" }), push("joined", { room: "b", name: "leaver" })]],
                    ]);
                    await go(leaver);
                    await assertPushes([[ann, [push("left", { room: "a", name: "leaver" })]],
                                        [cat, [push("left", { room: "b", name: "leaver" })]]]);
                    assertMembers(await join(cat, "a"), "a", ["ann", "cat"]);
                    await assertPushes([[ann, [push("joined", { room: "a", name: "cat" })]],
                                        [cat, [push("joined", { room: "a", name: "cat" })]]]);
                });
            }
        });
    });
}
