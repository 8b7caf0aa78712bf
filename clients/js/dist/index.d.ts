/** What a request carries besides its type and data. */
export interface RequestOptions {
    /** Milliseconds the request may take, waiting for a connection included; 0 or Infinity: no
     *  limit. Default: the client's requestTimeoutMs. */
    timeoutMs?: number;
    /** Aborting it fails the request with an AbortError. */
    signal?: AbortSignal;
    /** The uuid to send; default a random UUID. Must be unique among the requests in flight. */
    uuid?: string;
}
/** Back-off between connection attempts: delay n is initialDelayMs * factor^(n-1), at most
 *  maxDelayMs, each moved by up to +-jitter of itself. */
export interface ReconnectOptions {
    initialDelayMs?: number;
    maxDelayMs?: number;
    factor?: number;
    /** A fraction: 0.2 moves each delay by up to 20 % either way. */
    jitter?: number;
    /** Attempts in a row after which the client gives up; default unbounded. */
    maxAttempts?: number;
    /** Whether a close with 1008 (policy) or 1003, or a refusal at the handshake (HTTP 401 or
     *  403), is retried as well; default false, since the same attempt would be refused again.
     *  Browsers do not tell a page why a handshake failed, so there a refusal looks like any
     *  other failed attempt and is retried. */
    retryRefused?: boolean;
}
/** What a WebSocket needs to offer: the browser's, node's global one and npm's ws all do. */
export interface WebSocketLike {
    readonly readyState: number;
    onopen: ((event: any) => void) | null;
    onclose: ((event: any) => void) | null;
    onerror: ((event: any) => void) | null;
    onmessage: ((event: any) => void) | null;
    send(text: string): void;
    close(code?: number, reason?: string): void;
}
export type WebSocketConstructor = new (url: string, protocols?: string | string[]) => WebSocketLike;
export interface ClientOptions {
    /** true (default) for the default back-off, false for none, or the back-off's settings. */
    reconnect?: boolean | ReconnectOptions;
    /** Default time limit of a request in milliseconds (10000). */
    requestTimeoutMs?: number;
    /** What a request made while the client is reconnecting does: "wait" (default) until the
     *  connection is back, or "fail" at once with a NotConnectedError. */
    whileDisconnected?: "wait" | "fail";
    /** Requests that may wait for the connection at once (100); beyond that they fail at once. */
    maxWaiting?: number;
    /** Awaited after each reconnection, before the requests that waited go out: the place to
     *  join rooms again. Requests it makes go out at once. If it throws, the client closes that
     *  connection and tries again. */
    onReconnect?: (client: Client) => void | Promise<void>;
    /** The WebSocket class to use; default the global one, or else npm's ws. */
    WebSocket?: WebSocketConstructor;
    protocols?: string | string[];
    /** Aborting it gives up connect(): its promise fails with an AbortError. */
    signal?: AbortSignal;
}
export type ClientState = "connecting" | "open" | "reconnecting" | "closing" | "closed";
export interface ClientStats {
    /** Replies that came after their request had timed out or been aborted. */
    lateReplies: number;
    /** Error replies that named no request in flight. */
    unmatchedErrors: number;
    /** Reconnections completed (onReconnect included). */
    reconnects: number;
}
export interface ClientOpenEvent {
    type: "open";
    /** false for the first connection, true for each reconnection. */
    reconnect: boolean;
}
export interface ClientCloseEvent {
    type: "close";
    code: number;
    reason: string;
    /** Whether the client is going to connect again. */
    willReconnect: boolean;
}
export interface ClientReconnectingEvent {
    type: "reconnecting";
    /** 1 for the first attempt after a drop or a failed connection, then 2, ... */
    attempt: number;
    delayMs: number;
}
export interface ClientErrorEvent {
    type: "error";
    /** A RequestError for an error reply that named no request in flight; otherwise what went
     *  wrong: a message that is not an envelope, a failed connection attempt, a push handler or
     *  onReconnect that threw. */
    error: unknown;
}
export interface ClientMessageEvent {
    type: "message";
    /** Every text message received, before it is matched or handed to push handlers. */
    text: string;
    /** The text parsed, or undefined when it is not JSON. */
    message: unknown;
}
export interface ClientEventMap {
    open: ClientOpenEvent;
    close: ClientCloseEvent;
    reconnecting: ClientReconnectingEvent;
    error: ClientErrorEvent;
    message: ClientMessageEvent;
}
/** A push's data and the whole message. */
export type PushHandler = (data: any, message: Envelope) => void;
/** A message as the server sends it. */
export interface Envelope {
    type: string;
    typeId?: number;
    uuid?: string;
    data?: any;
}
/** Every failure of a request: its uuid and type say which request it was. */
export declare class KemClientError extends Error {
    readonly uuid: string;
    readonly type: string;
    constructor(message: string, uuid: string, type: string, options?: {
        cause?: unknown;
    });
}
/** The server answered the request with an error. errorClass: 1 rejected, 2 not JSON, 3 an
 *  internal error of the server. */
export declare class RequestError extends KemClientError {
    readonly errorClass: number;
    readonly errorMessage: string;
    constructor(errorClass: number, errorMessage: string, uuid: string, type: string);
}
/** No reply within the request's time limit. A reply that still comes is counted in
 *  stats.lateReplies. */
export declare class TimeoutError extends KemClientError {
    readonly timeoutMs: number;
    constructor(timeoutMs: number, uuid: string, type: string);
}
/** The connection closed while the request was in flight: it may or may not have been served. */
export declare class ConnectionLostError extends KemClientError {
    readonly code: number;
    readonly reason: string;
    constructor(code: number, reason: string, uuid: string, type: string);
}
/** The request's signal was aborted; cause is the signal's reason. */
export declare class AbortError extends KemClientError {
    constructor(uuid: string, type: string, cause: unknown);
}
/** The request could not be sent: the client is closed, reconnecting with whileDisconnected
 *  "fail", or too many requests wait already. */
export declare class NotConnectedError extends KemClientError {
    constructor(why: string, uuid: string, type: string);
}
/** connect() gave up: the first connection failed and was not (or no longer) retried. status is
 *  the HTTP status of a refused handshake where the WebSocket tells it (npm's ws does), else 0. */
export declare class ConnectError extends Error {
    readonly code: number;
    readonly reason: string;
    readonly attempts: number;
    readonly status: number;
    constructor(url: string, code: number, reason: string, attempts: number, status: number);
}
/** A connection to one server, kept up across drops; made by connect(). Single-threaded, as
 *  everything in JavaScript: handlers and listeners run on the event loop. */
export declare class Client {
    #private;
    readonly url: string;
    private constructor();
    /** The same as connect(url, options). */
    static connect(url: string, options?: ClientOptions): Promise<Client>;
    get state(): ClientState;
    /** A copy of the counters. */
    get stats(): ClientStats;
    /** Sends {type, uuid, data} (data left out when undefined) and resolves with the reply's
     *  data; fails with exactly one of RequestError, TimeoutError, AbortError,
     *  ConnectionLostError or NotConnectedError. */
    request<T = any>(type: string, data?: unknown, options?: RequestOptions): Promise<T>;
    /** Sends a text as it is, e.g. one that is not JSON, and returns whether it went out: only
     *  while connected. What the server answers arrives as a "message" event. */
    sendText(text: string): boolean;
    /** Calls handler with each push of that type; returns what unsubscribes it. */
    on(type: string, handler: PushHandler): () => void;
    off(type: string, handler: PushHandler): void;
    /** Calls listener with each event of that type; returns what removes it. */
    addEventListener<K extends keyof ClientEventMap>(type: K, listener: (event: ClientEventMap[K]) => void): () => void;
    removeEventListener<K extends keyof ClientEventMap>(type: K, listener: (event: ClientEventMap[K]) => void): void;
    /** Closes the connection for good: requests in flight fail with ConnectionLostError, those
     *  waiting with NotConnectedError. Resolves when the client is closed. code: 1000 or
     *  3000-4999, as WebSocket allows. */
    close(code?: number, reason?: string): Promise<void>;
}
/** Opens a connection to url and resolves with the client once it is open. With reconnection on
 *  (the default), a first connection that fails is retried too, up to reconnect.maxAttempts;
 *  fails with a ConnectError when it gives up, or an AbortError when options.signal aborts. */
export declare function connect(url: string, options?: ClientOptions): Promise<Client>;
