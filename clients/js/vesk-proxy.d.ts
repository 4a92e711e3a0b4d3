/** Where the proxy listens unless it was started with another port. */
export const DEFAULT_BASE: "http://127.0.0.1:8787";
/**
 * Why a call failed:
 * - "unreachable": no answer at all (the proxy is not running, the browser blocked the request —
 *   for instance a refused local-network permission or CORS —, or the network failed);
 * - "origin-not-allowed": the proxy refuses pages of this origin (the browser hides its 403 from the
 *   page; the module then asks /health, which every page may read);
 * - "bad-token": the token is wrong or missing (401);
 * - "bad-request": the proxy refused the request itself (400, e.g. an empty prompt);
 * - "unavailable": the AI tool could not be started (503, e.g. it is not installed);
 * - "failed": the proxy answered with another error status;
 * - "session": the AI tool's run failed after it started streaming;
 * - "aborted": the caller's AbortSignal ended the call.
 * @typedef {"unreachable"|"origin-not-allowed"|"bad-token"|"bad-request"|"unavailable"|"failed"|"session"|"aborted"} VeskProxyErrorKind
 */
/** A failed call to the proxy; `kind` says why, `status` is the HTTP status when one came. */
export class VeskProxyError extends Error {
    /**
     * @param {string} message
     * @param {{kind: VeskProxyErrorKind, status?: number, cause?: unknown}} details
     */
    constructor(message: string, { kind, status, cause }: {
        kind: VeskProxyErrorKind;
        status?: number;
        cause?: unknown;
    });
    /** @type {VeskProxyErrorKind} */
    kind: VeskProxyErrorKind;
    /** @type {number} */
    status: number;
}
/**
 * What `health()` found.
 * - "ready": the proxy runs and accepts this page;
 * - "origin-not-allowed": the proxy runs but refuses this page's origin; `allowed` lists the origins
 *   it accepts ("any localhost port" standing for every localhost origin);
 * - "not-running": nothing answered (`reason` holds the browser's text).
 * @typedef {{state: "ready", base: string, version: string, routes: string[], claude: string | null}
 *   | {state: "origin-not-allowed", base: string, allowed: string[]}
 *   | {state: "not-running", base: string, reason: string}} HealthResult
 */
/**
 * One AI session's request. Only `prompt` is needed.
 * @typedef {{prompt: string, sessionId?: string, model?: string, readDir?: string}} AiRequest
 */
/**
 * One event of the AI tool, as it wrote it: a parsed JSON object, usually with a `type`
 * ("system", "assistant", "user", "result", ...). A line that is no JSON object arrives as
 * `{type: "text", text}`.
 * @typedef {{type?: string, [member: string]: unknown}} AiEvent
 */
/** A client for one proxy. */
export class VeskProxy {
    /**
     * @param {{base?: string, token?: string}} [options] `base`: the proxy's address (default
     *   http://127.0.0.1:8787), always http on 127.0.0.1 or localhost; `token`: the access token from
     *   its banner (needed for fetch and ai).
     * @throws {TypeError} when `base` is not a loopback http address: the token must never go elsewhere.
     */
    constructor({ base, token }?: {
        base?: string;
        token?: string;
    });
    /** @type {string} */
    base: string;
    /** @type {string} */
    token: string;
    /**
     * Finds the proxy: whether it runs, its version and routes, whether the AI tool is installed,
     * and whether it accepts this page. Throws only when `signal` aborts.
     * @param {{signal?: AbortSignal}} [options]
     * @returns {Promise<HealthResult>}
     */
    health({ signal }?: {
        signal?: AbortSignal;
    }): Promise<HealthResult>;
    /**
     * Fetches a public http or https address through the proxy and returns the relayed Response: the
     * remote status, Content-Type and body as it streams in. Only GET and POST pass the browser (the
     * proxy allows no other method), and beside the browser's own, only the headers Content-Type and
     * Authorization. A target inside the user's network is refused by the proxy with status 400 and
     * a JSON body {"error": "..."}; an unreachable remote gives 502. A remote redirect arrives as it is
     * (its status and body; the proxy follows none and passes no Location on).
     * @param {string | URL} url
     * @param {{method?: "GET" | "POST", headers?: HeadersInit, body?: BodyInit | null, signal?: AbortSignal}} [init]
     * @returns {Promise<Response>}
     */
    fetch(url: string | URL, { method, headers, body, signal }?: {
        method?: "GET" | "POST";
        headers?: HeadersInit;
        body?: BodyInit | null;
        signal?: AbortSignal;
    }): Promise<Response>;
    /**
     * Runs one AI session and yields the tool's events as they arrive. Breaking out of the loop, or
     * aborting `signal`, closes the connection, and the proxy then kills the tool at once. A failed
     * run ends the loop with a VeskProxyError of kind "session".
     * @param {AiRequest} request
     * @param {{signal?: AbortSignal}} [options]
     * @returns {AsyncGenerator<AiEvent, void, undefined>}
     */
    ai(request: AiRequest, { signal }?: {
        signal?: AbortSignal;
    }): AsyncGenerator<AiEvent, void, undefined>;
    #private;
}
/**
 * Why a call failed:
 * - "unreachable": no answer at all (the proxy is not running, the browser blocked the request —
 *   for instance a refused local-network permission or CORS —, or the network failed);
 * - "origin-not-allowed": the proxy refuses pages of this origin (the browser hides its 403 from the
 *   page; the module then asks /health, which every page may read);
 * - "bad-token": the token is wrong or missing (401);
 * - "bad-request": the proxy refused the request itself (400, e.g. an empty prompt);
 * - "unavailable": the AI tool could not be started (503, e.g. it is not installed);
 * - "failed": the proxy answered with another error status;
 * - "session": the AI tool's run failed after it started streaming;
 * - "aborted": the caller's AbortSignal ended the call.
 */
export type VeskProxyErrorKind = "unreachable" | "origin-not-allowed" | "bad-token" | "bad-request" | "unavailable" | "failed" | "session" | "aborted";
/**
 * What `health()` found.
 * - "ready": the proxy runs and accepts this page;
 * - "origin-not-allowed": the proxy runs but refuses this page's origin; `allowed` lists the origins
 *   it accepts ("any localhost port" standing for every localhost origin);
 * - "not-running": nothing answered (`reason` holds the browser's text).
 */
export type HealthResult = {
    state: "ready";
    base: string;
    version: string;
    routes: string[];
    claude: string | null;
} | {
    state: "origin-not-allowed";
    base: string;
    allowed: string[];
} | {
    state: "not-running";
    base: string;
    reason: string;
};
/**
 * One AI session's request. Only `prompt` is needed.
 */
export type AiRequest = {
    prompt: string;
    sessionId?: string;
    model?: string;
    readDir?: string;
};
/**
 * One event of the AI tool, as it wrote it: a parsed JSON object, usually with a `type`
 * ("system", "assistant", "user", "result", ...). A line that is no JSON object arrives as
 * `{type: "text", text}`.
 */
export type AiEvent = {
    type?: string;
    [member: string]: unknown;
};
