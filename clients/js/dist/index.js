// kem-websocket-client: a client for the servers of the KemWebSocket host, for browsers and node.
// The server speaks JSON text messages: a request {"type","uuid","data"} is answered by a reply
// with the same uuid, or by an error whose data.uuid names the request; messages without a uuid
// are pushes. The client matches replies to requests, hands pushes to handlers by type, and
// reconnects with back-off when the connection drops. One module, no imports: a page can load
// this file as it is.
/** Every failure of a request: its uuid and type say which request it was. */
export class KemClientError extends Error {
    uuid;
    type;
    constructor(message, uuid, type, options) {
        super(message, options);
        this.name = new.target.name;
        this.uuid = uuid;
        this.type = type;
    }
}
/** The server answered the request with an error. errorClass: 1 rejected, 2 not JSON, 3 an
 *  internal error of the server. */
export class RequestError extends KemClientError {
    errorClass;
    errorMessage;
    constructor(errorClass, errorMessage, uuid, type) {
        super(`${type || "request"} failed: ${errorMessage} (error class ${errorClass})`, uuid, type);
        this.errorClass = errorClass;
        this.errorMessage = errorMessage;
    }
}
/** No reply within the request's time limit. A reply that still comes is counted in
 *  stats.lateReplies. */
export class TimeoutError extends KemClientError {
    timeoutMs;
    constructor(timeoutMs, uuid, type) {
        super(`${type} got no reply within ${timeoutMs} ms`, uuid, type);
        this.timeoutMs = timeoutMs;
    }
}
/** The connection closed while the request was in flight: it may or may not have been served. */
export class ConnectionLostError extends KemClientError {
    code;
    reason;
    constructor(code, reason, uuid, type) {
        super(`the connection closed (${code}${reason ? " " + reason : ""}) before ${type} was answered`, uuid, type);
        this.code = code;
        this.reason = reason;
    }
}
/** The request's signal was aborted; cause is the signal's reason. */
export class AbortError extends KemClientError {
    constructor(uuid, type, cause) {
        super(`${type || "connect"} was aborted`, uuid, type, { cause });
    }
}
/** The request could not be sent: the client is closed, reconnecting with whileDisconnected
 *  "fail", or too many requests wait already. */
export class NotConnectedError extends KemClientError {
    constructor(why, uuid, type) {
        super(`${type} was not sent: ${why}`, uuid, type);
    }
}
/** connect() gave up: the first connection failed and was not (or no longer) retried. status is
 *  the HTTP status of a refused handshake where the WebSocket tells it (npm's ws does), else 0. */
export class ConnectError extends Error {
    code;
    reason;
    attempts;
    status;
    constructor(url, code, reason, attempts, status) {
        super(`cannot connect to ${url}: ` +
            (status ? `HTTP ${status}` : `closed with ${code}${reason ? " " + reason : ""}`) +
            ` after ${attempts} attempt${attempts === 1 ? "" : "s"}`);
        this.name = "ConnectError";
        this.code = code;
        this.reason = reason;
        this.attempts = attempts;
        this.status = status;
    }
}
const ignore = () => { };
// A request from request() until it ends. A class, so that every request has the same shape,
// and as small as it can be: at 64 requests in flight, what each keeps alive until its reply is
// what every scavenge of the young generation copies, and the pauses that follow are the tail of
// the round trip.
class Pending {
    uuid;
    type;
    text;
    signal;
    resolve = ignore;
    reject = ignore;
    // Its own time limit's timer, for a limit other than the client's requestTimeoutMs.
    timer = undefined;
    onAbort = undefined;
    // Under the client's requestTimeoutMs: when it times out, and its neighbours in the list of
    // such requests (prev also when it is the head, listed says whether it is in the list).
    deadline = 0;
    listed = false;
    // In Client.#slots while in flight, else -1.
    slot = -1;
    prev = null;
    next = null;
    constructor(uuid, type, 
    // The envelope until it is sent, then "".
    text, signal) {
        this.uuid = uuid;
        this.type = type;
        this.text = text;
        this.signal = signal;
    }
}
const defaultBackOff = {
    initialDelayMs: 250,
    maxDelayMs: 10000,
    factor: 2,
    jitter: 0.2,
    maxAttempts: Infinity,
    retryRefused: false,
};
// Abandoned uuids remembered per connection, to count their late replies.
const maxAbandoned = 10000;
// The longest delay setTimeout takes as it is; a longer one fires at once.
const maxTimerDelayMs = 2 ** 31 - 1;
const noRequestOptions = Object.freeze({});
// Milliseconds on a clock that never goes back, which the deadlines of requests are on.
const now = typeof globalThis.performance?.now === "function"
    ? () => globalThis.performance.now()
    : () => Date.now();
function settingsOf(options) {
    const reconnect = options.reconnect ?? true;
    const backOff = reconnect === false ? null
        : { ...defaultBackOff, ...(reconnect === true ? {} : reconnect) };
    if (backOff && !(backOff.initialDelayMs >= 0 && backOff.maxDelayMs >= 0 && backOff.factor >= 1 &&
        backOff.jitter >= 0 && backOff.jitter < 1 && backOff.maxAttempts >= 0)) {
        throw new RangeError("reconnect: delays >= 0, factor >= 1, 0 <= jitter < 1, maxAttempts >= 0");
    }
    const settings = {
        reconnect: backOff,
        requestTimeoutMs: options.requestTimeoutMs ?? 10000,
        whileDisconnected: options.whileDisconnected ?? "wait",
        maxWaiting: options.maxWaiting ?? 100,
        onReconnect: options.onReconnect,
        protocols: options.protocols,
    };
    if (settings.whileDisconnected !== "wait" && settings.whileDisconnected !== "fail") {
        throw new RangeError('whileDisconnected: "wait" or "fail"');
    }
    if (!(settings.requestTimeoutMs >= 0) || !(settings.maxWaiting >= 0)) {
        throw new RangeError("requestTimeoutMs and maxWaiting: numbers >= 0");
    }
    return settings;
}
/** A random version 4 UUID; crypto.randomUUID exists only in secure contexts. */
function randomUuid() {
    const crypto = globalThis.crypto;
    if (typeof crypto.randomUUID === "function") {
        return crypto.randomUUID();
    }
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
/** The WebSocket class: the one given, the global one, or npm's ws. */
async function webSocketClass(given) {
    if (given) {
        return given;
    }
    const global = globalThis.WebSocket;
    if (typeof global === "function") {
        return global;
    }
    // A variable name, so that bundlers for the browser leave it alone.
    const name = "ws";
    try {
        const module = await import(name);
        return module.WebSocket ?? module.default;
    }
    catch (error) {
        throw new Error("no WebSocket here: install the ws package or pass options.WebSocket", { cause: error });
    }
}
// The HTTP status in npm's ws's error for a refused handshake.
function refusalStatus(event) {
    const text = String(event?.message ?? event?.error?.message ?? "");
    const match = /Unexpected server response: (\d{3})/.exec(text);
    return match ? Number(match[1]) : 0;
}
/** A connection to one server, kept up across drops; made by connect(). Single-threaded, as
 *  everything in JavaScript: handlers and listeners run on the event loop. */
export class Client {
    url;
    #settings;
    #WebSocket;
    #socket = null;
    #state = "connecting";
    #everOpened = false;
    #userClosed = false;
    #attempt = 0; // failed attempts since the last connection that opened
    #httpStatus = 0; // of the current attempt's refusal, when the WebSocket tells it
    #retryTimer;
    #firstOpen = null;
    #closed;
    #markClosed = () => { };
    // The requests sent on the current connection: uuid -> their slot in #slots. A Map whose
    // entries come and go replaces its table now and then, and the table it leaves keeps a link
    // to the new one and its own entries. Once a full collection has moved a table into the old
    // generation, that dead table keeps every later table alive through the scavenges, with all
    // that their entries reference, until the next full collection: had the entries been the
    // requests, each scavenge would copy every request since, its promise and its caller's
    // callbacks. Slot numbers keep nothing alive; a slot is emptied when its request ends.
    #inFlight = new Map();
    #slots = [];
    #freeSlots = [];
    #waiting = []; // made while not connected
    #abandoned = new Set(); // sent, then timed out or aborted
    // The requests under requestTimeoutMs, earliest deadline first (#addDeadline).
    #deadlineHead = null;
    #deadlineTail = null;
    #deadlineTimer;
    #deadlineTimerArmed = false;
    #handlers = new Map();
    #listeners = new Map();
    #stats = { lateReplies: 0, unmatchedErrors: 0, reconnects: 0 };
    constructor(url, settings, webSocket) {
        this.url = url;
        this.#settings = settings;
        this.#WebSocket = webSocket;
        this.#closed = new Promise((resolve) => { this.#markClosed = resolve; });
    }
    /** The same as connect(url, options). */
    static async connect(url, options = {}) {
        const settings = settingsOf(options);
        const client = new Client(url, settings, await webSocketClass(options.WebSocket));
        const signal = options.signal;
        if (signal?.aborted) {
            throw new AbortError("", "", signal.reason);
        }
        const opened = new Promise((resolve, reject) => {
            client.#firstOpen = { resolve, reject };
        });
        const onAbort = () => {
            client.#firstOpen?.reject(new AbortError("", "", signal?.reason));
            client.#firstOpen = null;
            void client.close();
        };
        signal?.addEventListener("abort", onAbort, { once: true });
        client.#open();
        try {
            await opened;
        }
        finally {
            signal?.removeEventListener("abort", onAbort);
        }
        return client;
    }
    get state() {
        return this.#state;
    }
    /** A copy of the counters. */
    get stats() {
        return { ...this.#stats };
    }
    /** Sends {type, uuid, data} (data left out when undefined) and resolves with the reply's
     *  data; fails with exactly one of RequestError, TimeoutError, AbortError,
     *  ConnectionLostError or NotConnectedError. */
    request(type, data, options = noRequestOptions) {
        let pending;
        let timeoutMs;
        try {
            const uuid = options.uuid ?? randomUuid();
            const signal = options.signal;
            if (typeof type !== "string" || type === "" || typeof uuid !== "string" || uuid === "") {
                throw new TypeError("request: type and uuid must be non-empty strings");
            }
            if (this.#inFlight.has(uuid) ||
                (this.#waiting.length > 0 && this.#waiting.some((waiting) => waiting.uuid === uuid))) {
                throw new TypeError(`request: uuid ${uuid} is in flight already`);
            }
            if (signal?.aborted) {
                throw new AbortError(uuid, type, signal.reason);
            }
            const text = JSON.stringify(data === undefined ? { type, uuid } : { type, uuid, data });
            if (this.#state === "closing" || this.#state === "closed") {
                throw new NotConnectedError("the client is closed", uuid, type);
            }
            if (this.#state !== "open") {
                if (this.#settings.whileDisconnected === "fail") {
                    throw new NotConnectedError("not connected", uuid, type);
                }
                if (this.#waiting.length >= this.#settings.maxWaiting) {
                    throw new NotConnectedError(`${this.#waiting.length} requests wait already`, uuid, type);
                }
            }
            timeoutMs = options.timeoutMs ?? this.#settings.requestTimeoutMs;
            pending = new Pending(uuid, type, text, signal);
        }
        catch (error) {
            return Promise.reject(error);
        }
        const promise = new Promise((resolve, reject) => {
            pending.resolve = resolve;
            pending.reject = reject;
        });
        if (timeoutMs > 0 && timeoutMs !== Infinity) {
            if (timeoutMs === this.#settings.requestTimeoutMs) {
                this.#addDeadline(pending);
            }
            else {
                this.#startTimer(pending, timeoutMs);
            }
        }
        if (pending.signal) {
            this.#listenForAbort(pending, pending.signal);
        }
        if (this.#state !== "open") {
            this.#waiting.push(pending);
            return promise;
        }
        try {
            this.#send(pending);
        }
        catch (error) {
            this.#settle(pending);
            pending.reject(error);
        }
        return promise;
    }
    /** Sends a text as it is, e.g. one that is not JSON, and returns whether it went out: only
     *  while connected. What the server answers arrives as a "message" event. */
    sendText(text) {
        if (this.#state !== "open" || !this.#socket) {
            return false;
        }
        this.#socket.send(text);
        return true;
    }
    /** Calls handler with each push of that type; returns what unsubscribes it. */
    on(type, handler) {
        let handlers = this.#handlers.get(type);
        if (!handlers) {
            handlers = new Set();
            this.#handlers.set(type, handlers);
        }
        handlers.add(handler);
        return () => this.off(type, handler);
    }
    off(type, handler) {
        const handlers = this.#handlers.get(type);
        if (handlers?.delete(handler) && handlers.size === 0) {
            this.#handlers.delete(type);
        }
    }
    /** Calls listener with each event of that type; returns what removes it. */
    addEventListener(type, listener) {
        let listeners = this.#listeners.get(type);
        if (!listeners) {
            listeners = new Set();
            this.#listeners.set(type, listeners);
        }
        listeners.add(listener);
        return () => this.removeEventListener(type, listener);
    }
    removeEventListener(type, listener) {
        this.#listeners.get(type)?.delete(listener);
    }
    /** Closes the connection for good: requests in flight fail with ConnectionLostError, those
     *  waiting with NotConnectedError. Resolves when the client is closed. code: 1000 or
     *  3000-4999, as WebSocket allows. */
    close(code = 1000, reason = "") {
        if (code !== 1000 && !(code >= 3000 && code <= 4999)) {
            throw new RangeError(`close code ${code}: 1000 or 3000-4999`);
        }
        if (this.#state === "closed" || this.#userClosed) {
            return this.#closed;
        }
        this.#userClosed = true;
        clearTimeout(this.#retryTimer);
        if (this.#socket) {
            // Requests end now rather than when the server answers the close, which an
            // unresponsive server may never do.
            this.#state = "closing";
            this.#failInFlight(code, reason);
            this.#failWaiting();
            this.#socket.close(code, reason);
        }
        else {
            this.#emit({ type: "close", code, reason, willReconnect: false });
            this.#finish(code, reason);
        }
        return this.#closed;
    }
    #emit(event) {
        const listeners = this.#listeners.get(event.type);
        if (!listeners) {
            return;
        }
        for (const listener of [...listeners]) {
            try {
                listener(event);
            }
            catch (error) {
                if (event.type === "error") {
                    console.error(error);
                }
                else {
                    this.#emit({ type: "error", error });
                }
            }
        }
    }
    #open() {
        this.#httpStatus = 0;
        let socket;
        try {
            socket = this.#settings.protocols === undefined
                ? new this.#WebSocket(this.url)
                : new this.#WebSocket(this.url, this.#settings.protocols);
        }
        catch (error) {
            // A malformed address: no attempt will ever succeed.
            this.#emit({ type: "error", error });
            this.#userClosed = true;
            this.#finish(1006, String(error));
            return;
        }
        this.#socket = socket;
        socket.onopen = () => {
            if (socket === this.#socket) {
                void this.#opened(socket);
            }
        };
        socket.onmessage = (event) => {
            if (socket === this.#socket) {
                this.#received(event.data);
            }
        };
        socket.onerror = (event) => {
            if (socket === this.#socket) {
                this.#httpStatus = refusalStatus(event) || this.#httpStatus;
                this.#emit({ type: "error",
                    error: new Error(`WebSocket error on ${this.url}` +
                        (event?.message ? `: ${event.message}` : "")) });
                // An attempt that failed ends here: node 20's global WebSocket reports such a
                // failure with an error and no close event.
                if (this.#state !== "open" && this.#state !== "closing" && socket === this.#socket) {
                    this.#socket = null;
                    socket.onopen = socket.onclose = socket.onmessage = null;
                    socket.onerror = () => { }; // ws throws on an error nobody listens to
                    try {
                        socket.close();
                    }
                    catch {
                        // closed already
                    }
                    this.#dropped(1006, "");
                }
            }
        };
        socket.onclose = (event) => {
            if (socket === this.#socket) {
                this.#dropped(Number(event?.code ?? 1006), String(event?.reason ?? ""));
            }
        };
    }
    async #opened(socket) {
        const reconnect = this.#everOpened;
        this.#everOpened = true;
        this.#state = "open";
        this.#emit({ type: "open", reconnect });
        if (this.#firstOpen) {
            this.#firstOpen.resolve();
            this.#firstOpen = null;
        }
        if (reconnect && this.#settings.onReconnect) {
            try {
                await this.#settings.onReconnect(this);
            }
            catch (error) {
                if (socket === this.#socket && this.#state === "open") {
                    this.#emit({ type: "error", error });
                    socket.close(4000, "onReconnect failed");
                }
                return;
            }
            if (socket !== this.#socket || this.#state !== "open") {
                return; // dropped or closed meanwhile
            }
        }
        this.#attempt = 0;
        if (reconnect) {
            this.#stats.reconnects++;
        }
        const waiting = this.#waiting;
        this.#waiting = [];
        for (const pending of waiting) {
            this.#send(pending);
        }
    }
    #send(pending) {
        const slot = this.#freeSlots.length > 0 ? this.#freeSlots.pop() : this.#slots.length;
        this.#slots[slot] = pending;
        pending.slot = slot;
        this.#inFlight.set(pending.uuid, slot);
        const text = pending.text;
        pending.text = "";
        this.#socket.send(text);
    }
    // A request under the client's requestTimeoutMs joins the end of their list, which is in the
    // order of their deadlines, since they all wait as long. One timer, for the earliest
    // deadline, stands in for a timer per request, whose Timeout object and closure would live as
    // long as the request does.
    #addDeadline(pending) {
        pending.deadline = now() + this.#settings.requestTimeoutMs;
        pending.listed = true;
        pending.prev = this.#deadlineTail;
        if (this.#deadlineTail) {
            this.#deadlineTail.next = pending;
        }
        else {
            this.#deadlineHead = pending;
        }
        this.#deadlineTail = pending;
        if (!this.#deadlineTimerArmed) {
            this.#armDeadlineTimer(pending.deadline);
        }
    }
    #removeDeadline(pending) {
        if (pending.prev) {
            pending.prev.next = pending.next;
        }
        else {
            this.#deadlineHead = pending.next;
        }
        if (pending.next) {
            pending.next.prev = pending.prev;
        }
        else {
            this.#deadlineTail = pending.prev;
        }
        pending.listed = false;
        pending.prev = pending.next = null;
        if (!this.#deadlineHead && this.#deadlineTimerArmed) {
            // Nothing left to time out: no timer that would keep node's event loop alive.
            clearTimeout(this.#deadlineTimer);
            this.#deadlineTimerArmed = false;
        }
    }
    // The timer is armed for a deadline no later than the head's: the head may have ended since,
    // and then it fires early and is armed again for the new head.
    #armDeadlineTimer(deadline) {
        this.#deadlineTimerArmed = true;
        this.#deadlineTimer = setTimeout(this.#deadlinesDue, Math.min(maxTimerDelayMs, Math.max(0, Math.ceil(deadline - now()))));
    }
    #deadlinesDue = () => {
        this.#deadlineTimerArmed = false;
        const time = now();
        let head;
        while ((head = this.#deadlineHead) && head.deadline <= time) {
            this.#timedOut(head, this.#settings.requestTimeoutMs);
        }
        if (head && !this.#deadlineTimerArmed) {
            this.#armDeadlineTimer(head.deadline);
        }
    };
    // A request with a time limit of its own.
    #startTimer(pending, timeoutMs) {
        pending.timer = setTimeout(() => this.#timedOut(pending, timeoutMs), timeoutMs);
    }
    #timedOut(pending, timeoutMs) {
        this.#abandon(pending);
        pending.reject(new TimeoutError(timeoutMs, pending.uuid, pending.type));
    }
    #listenForAbort(pending, signal) {
        pending.onAbort = () => {
            this.#abandon(pending);
            pending.reject(new AbortError(pending.uuid, pending.type, signal.reason));
        };
        signal.addEventListener("abort", pending.onAbort, { once: true });
    }
    #inFlightRequest(uuid) {
        const slot = this.#inFlight.get(uuid);
        return slot === undefined ? undefined : this.#slots[slot];
    }
    // Clears a request's timer and abort listener and forgets it.
    #settle(pending) {
        if (pending.listed) {
            this.#removeDeadline(pending);
        }
        else if (pending.timer !== undefined) {
            clearTimeout(pending.timer);
        }
        if (pending.onAbort) {
            pending.signal?.removeEventListener("abort", pending.onAbort);
        }
        if (pending.slot >= 0) {
            this.#inFlight.delete(pending.uuid);
            this.#slots[pending.slot] = undefined;
            this.#freeSlots.push(pending.slot);
            pending.slot = -1;
        }
        if (this.#waiting.length > 0) {
            const index = this.#waiting.indexOf(pending);
            if (index >= 0) {
                this.#waiting.splice(index, 1);
            }
        }
    }
    // A request given up by its timer or signal; its reply, if one comes, is late.
    #abandon(pending) {
        if (pending.slot >= 0) { // sent on this connection and not answered
            this.#abandoned.add(pending.uuid);
            if (this.#abandoned.size > maxAbandoned) {
                this.#abandoned.delete(this.#abandoned.values().next().value);
            }
        }
        this.#settle(pending);
    }
    #received(raw) {
        if (typeof raw !== "string") {
            this.#emit({ type: "error", error: new Error("a binary message, which the server never sends") });
            return;
        }
        let message;
        try {
            message = JSON.parse(raw);
        }
        catch {
            message = undefined;
        }
        if (this.#listeners.has("message")) {
            this.#emit({ type: "message", text: raw, message });
        }
        if (message === null || typeof message !== "object" || typeof message.type !== "string") {
            this.#emit({ type: "error", error: new Error(`not a message envelope: ${raw.slice(0, 200)}`) });
            return;
        }
        if (message.type === "error") {
            const data = message.data !== null && typeof message.data === "object" ? message.data : {};
            const uuid = typeof data.uuid === "string" ? data.uuid : "";
            const errorClass = Number(data.errorClass ?? 0);
            const errorMessage = String(data.errorMessage ?? "");
            const pending = uuid ? this.#inFlightRequest(uuid) : undefined;
            if (pending) {
                this.#settle(pending);
                pending.reject(new RequestError(errorClass, errorMessage, uuid, pending.type));
            }
            else if (uuid && this.#abandoned.delete(uuid)) {
                this.#stats.lateReplies++;
            }
            else {
                this.#stats.unmatchedErrors++;
                this.#emit({ type: "error", error: new RequestError(errorClass, errorMessage, uuid, "") });
            }
            return;
        }
        const uuid = typeof message.uuid === "string" ? message.uuid : "";
        if (uuid === "") {
            for (const handler of [...(this.#handlers.get(message.type) ?? [])]) {
                try {
                    handler(message.data, message);
                }
                catch (error) {
                    this.#emit({ type: "error", error });
                }
            }
            return;
        }
        const pending = this.#inFlightRequest(uuid);
        if (pending) {
            this.#settle(pending);
            pending.resolve(message.data);
        }
        else if (this.#abandoned.delete(uuid)) {
            this.#stats.lateReplies++;
        }
        else {
            this.#emit({ type: "error", error: new Error(`a reply to no request: ${uuid}`) });
        }
    }
    #dropped(code, reason) {
        this.#socket = null;
        this.#failInFlight(code, reason);
        const backOff = this.#settings.reconnect;
        const refused = code === 1008 || code === 1003 || this.#httpStatus === 401 ||
            this.#httpStatus === 403;
        this.#attempt++;
        if (this.#userClosed || !backOff || (refused && !backOff.retryRefused) ||
            this.#attempt > backOff.maxAttempts) {
            this.#emit({ type: "close", code, reason, willReconnect: false });
            this.#finish(code, reason);
            return;
        }
        const growth = Math.min(backOff.maxDelayMs, backOff.initialDelayMs * backOff.factor ** (this.#attempt - 1));
        const delayMs = Math.max(0, Math.round(growth * (1 + backOff.jitter * (2 * Math.random() - 1))));
        this.#state = "reconnecting";
        this.#emit({ type: "close", code, reason, willReconnect: true });
        this.#emit({ type: "reconnecting", attempt: this.#attempt, delayMs });
        if (this.#state === "reconnecting") { // a listener may have closed the client
            this.#retryTimer = setTimeout(() => this.#open(), delayMs);
        }
    }
    #failInFlight(code, reason) {
        const inFlight = [...this.#inFlight.values()].map((slot) => this.#slots[slot]);
        this.#abandoned.clear(); // their replies cannot come on another connection
        for (const pending of inFlight) {
            this.#settle(pending);
            pending.reject(new ConnectionLostError(code, reason, pending.uuid, pending.type));
        }
        this.#slots.length = 0;
        this.#freeSlots.length = 0;
    }
    #failWaiting() {
        const waiting = this.#waiting;
        this.#waiting = [];
        for (const pending of waiting) {
            this.#settle(pending);
            pending.reject(new NotConnectedError("the client is closed", pending.uuid, pending.type));
        }
    }
    #finish(code, reason) {
        this.#state = "closed";
        this.#socket = null;
        this.#failWaiting();
        if (this.#firstOpen) {
            this.#firstOpen.reject(new ConnectError(this.url, code, reason, this.#attempt, this.#httpStatus));
            this.#firstOpen = null;
        }
        this.#markClosed();
    }
}
/** Opens a connection to url and resolves with the client once it is open. With reconnection on
 *  (the default), a first connection that fails is retried too, up to reconnect.maxAttempts;
 *  fails with a ConnectError when it gives up, or an AbortError when options.signal aborts. */
export function connect(url, options = {}) {
    return Client.connect(url, options);
}
