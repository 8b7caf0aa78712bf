// One measurement of request/reply round trips from node to a server that answers "echo":
//   node node_client_bench.mjs --url URL --subject client|raw --in-flight K --seconds S
//                              --warmup-seconds W [--client PATH/dist/index.js]
// client  the TypeScript client (clients/js/dist/index.js) over npm's ws, with its defaults
// raw     npm's ws directly, the envelope built and the uuid matched here by hand: the floor
// Both send {"type":"echo","uuid":<crypto.randomUUID()>,"data":{"i":N,"text":...}} and keep K
// requests in flight on one connection; every reply must carry the uuid of a request in flight
// and the data that request sent, or the run fails (exit 1). Prints one JSON line: requests
// answered per second and the round-trip percentiles (request made to reply handed back) over
// the S seconds after W seconds of warm-up. ws comes from NODE_PATH.
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const require = createRequire(import.meta.url);
const { WebSocket } = require("ws");

function fail(message) {
    process.stderr.write(`node_client_bench: ${message}\n`);
    process.exit(1);
}

function options(argv) {
    const known = { url: null, subject: null, "in-flight": "1", seconds: "2", "warmup-seconds": "0.5",
                    client: null };
    for (let i = 0; i < argv.length; i += 2) {
        const name = argv[i].replace(/^--/, "");
        if (!(name in known) || i + 1 >= argv.length) {
            fail(`unknown option or missing value: ${argv[i]}`);
        }
        known[name] = argv[i + 1];
    }
    if (!known.url || !["client", "raw"].includes(known.subject)) {
        fail("usage: --url URL --subject client|raw [--in-flight K] [--seconds S] [--warmup-seconds W]");
    }
    return {
        url: known.url,
        subject: known.subject,
        inFlight: Number(known["in-flight"]),
        seconds: Number(known.seconds),
        warmupSeconds: Number(known["warmup-seconds"]),
        client: known.client,
    };
}

const TEXT = "abcdefghijklmnopqrstuvwxyz0123456789".repeat(3); // about 100 bytes of data

// Calls next() K times at first and once per answered request; measures until the window ends.
function makeRun(opts, resolveDone) {
    const run = { samples: [], answered: 0, sent: 0, measuring: false, stopping: false,
                  windowStart: 0, windowEnd: 0, outstanding: 0 };
    setTimeout(() => {
        run.measuring = true;
        run.windowStart = performance.now();
        setTimeout(() => {
            run.measuring = false;
            run.stopping = true;
            run.windowEnd = performance.now();
        }, opts.seconds * 1000);
    }, opts.warmupSeconds * 1000);
    run.answeredOne = (startedMs, next) => {
        const now = performance.now();
        run.outstanding--;
        if (run.measuring) {
            run.samples.push(now - startedMs);
            run.answered++;
        }
        if (!run.stopping) {
            next();
        } else if (run.outstanding === 0) {
            resolveDone();
        }
    };
    return run;
}

function checkData(data, i) {
    if (data === null || typeof data !== "object" || data.i !== i || data.text !== TEXT) {
        fail(`request ${i}: the reply's data is ${JSON.stringify(data)?.slice(0, 200)}`);
    }
}

async function runClient(opts) {
    const modulePath = opts.client ??
        path.join(path.dirname(new URL(import.meta.url).pathname), "../../clients/js/dist/index.js");
    const { connect } = await import(pathToFileURL(path.resolve(modulePath)).href);
    const client = await connect(opts.url, { WebSocket, reconnect: false });
    await new Promise((resolveDone) => {
        const run = makeRun(opts, resolveDone);
        const next = () => {
            const i = run.sent++;
            run.outstanding++;
            const started = performance.now();
            client.request("echo", { i, text: TEXT }).then(
                (data) => {
                    checkData(data, i);
                    run.answeredOne(started, next);
                },
                (error) => fail(`request ${i} failed: ${error?.name}: ${error?.message}`));
        };
        for (let k = 0; k < opts.inFlight; k++) {
            next();
        }
        opts.run = run;
    });
    if (client.stats.lateReplies || client.stats.unmatchedErrors) {
        fail(`late replies ${client.stats.lateReplies}, unmatched errors ${client.stats.unmatchedErrors}`);
    }
    await client.close();
    return opts.run;
}

async function runRaw(opts) {
    const socket = new WebSocket(opts.url);
    await new Promise((resolve, reject) => {
        socket.once("open", resolve);
        socket.once("error", reject);
    }).catch((error) => fail(`cannot connect: ${error.message}`));
    const inFlight = new Map();
    socket.on("close", (code) => opts.run.stopping || fail(`the server closed with ${code}`));
    await new Promise((resolveDone) => {
        const run = makeRun(opts, resolveDone);
        opts.run = run;
        const next = () => {
            const i = run.sent++;
            const uuid = crypto.randomUUID();
            run.outstanding++;
            const started = performance.now();
            inFlight.set(uuid, { i, started });
            socket.send(JSON.stringify({ type: "echo", uuid, data: { i, text: TEXT } }));
        };
        socket.on("message", (raw, isBinary) => {
            if (isBinary) {
                fail("a binary message");
            }
            const text = raw.toString();
            let message;
            try {
                message = JSON.parse(text);
            } catch {
                fail(`not JSON: ${text.slice(0, 200)}`);
            }
            const pending = typeof message?.uuid === "string" ? inFlight.get(message.uuid) : undefined;
            if (message?.type !== "echo" || !pending) {
                fail(`a reply to no request in flight: ${text.slice(0, 200)}`);
            }
            inFlight.delete(message.uuid);
            checkData(message.data, pending.i);
            run.answeredOne(pending.started, next);
        });
        for (let k = 0; k < opts.inFlight; k++) {
            next();
        }
    });
    socket.close(1000);
    return opts.run;
}

function percentile(sorted, fraction) {
    const rank = Math.max(0, Math.ceil(fraction * sorted.length) - 1);
    return sorted[Math.min(rank, sorted.length - 1)];
}

const opts = options(process.argv.slice(2));
const run = opts.subject === "client" ? await runClient(opts) : await runRaw(opts);
if (run.answered === 0) {
    fail("no request was answered within the window");
}
const sorted = Float64Array.from(run.samples).sort();
const seconds = (run.windowEnd - run.windowStart) / 1000;
process.stdout.write(JSON.stringify({
    subject: opts.subject,
    inFlight: opts.inFlight,
    answered: run.answered,
    sent: run.sent,
    seconds,
    requestsPerSecond: run.answered / seconds,
    p50Us: percentile(sorted, 0.5) * 1000,
    p99Us: percentile(sorted, 0.99) * 1000,
}) + "\n");
process.exit(0);
