// vesk-proxy.js — the page side of vesk-proxy, the helper that runs on the user's own computer.
//
// A dependency-free ES module: import it from a page as it is, no build step.
//
//   import { VeskProxy } from "./vesk-proxy.js";
//   const proxy = new VeskProxy({ token });          // the token from the proxy's start-up banner
//   const found = await proxy.health();              // { state: "ready", version, claude, ... }
//   const reply = await proxy.fetch("https://example.com/");
//   for await (const event of proxy.ai({ prompt: "Say hello" }, { signal })) { ... }

/** Where the proxy listens unless it was started with another port. */
export const DEFAULT_BASE = "http://127.0.0.1:8787";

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
  constructor(message, { kind, status = 0, cause }) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = "VeskProxyError";
    /** @type {VeskProxyErrorKind} */
    this.kind = kind;
    /** @type {number} */
    this.status = status;
  }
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
  constructor({ base = DEFAULT_BASE, token = "" } = {}) {
    const address = new URL(base);
    if (address.protocol !== "http:" || !["127.0.0.1", "localhost"].includes(address.hostname) ||
        address.username !== "" || address.password !== "" || address.search !== "" || address.hash !== "" ||
        !["", "/"].includes(address.pathname)) {
      throw new TypeError(`the proxy's address must be http://127.0.0.1:<port> or http://localhost:<port>, not ${base}`);
    }
    /** @type {string} */
    this.base = address.origin;
    /** @type {string} */
    this.token = token;
  }

  /**
   * Finds the proxy: whether it runs, its version and routes, whether the AI tool is installed,
   * and whether it accepts this page. Throws only when `signal` aborts.
   * @param {{signal?: AbortSignal}} [options]
   * @returns {Promise<HealthResult>}
   */
  async health({ signal } = {}) {
    let reply;
    try {
      reply = await fetch(`${this.base}/health`, { signal, cache: "no-store" });
    } catch (error) {
      throwIfAborted(signal, error);
      return { state: "not-running", base: this.base, reason: errorText(error) };
    }
    const body = await readJson(reply);
    throwIfAborted(signal, signal?.reason);
    if (body && body.ok === true) {
      return {
        state: "ready",
        base: this.base,
        version: String(body.version ?? ""),
        routes: Array.isArray(body.routes) ? body.routes.map(String) : [],
        claude: typeof body.claude === "string" ? body.claude : null,
      };
    }
    if (body && body.ok === false && Array.isArray(body.allowed)) {
      return { state: "origin-not-allowed", base: this.base, allowed: body.allowed.map(String) };
    }
    return { state: "not-running", base: this.base, reason: `no proxy answers at ${this.base} (status ${reply.status})` };
  }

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
  async fetch(url, { method = "GET", headers, body, signal } = {}) {
    const sent = new Headers(headers);
    sent.set("X-Vesk-Token", this.token);
    try {
      return await fetch(`${this.base}/fetch?url=${encodeURIComponent(String(url))}`, {
        method,
        headers: sent,
        body: method === "POST" ? body : undefined,
        signal,
        cache: "no-store",
      });
    } catch (error) {
      throwIfAborted(signal, error);
      throw await this.#unreachable(error, signal);
    }
  }

  /**
   * Runs one AI session and yields the tool's events as they arrive. Breaking out of the loop, or
   * aborting `signal`, closes the connection, and the proxy then kills the tool at once. A failed
   * run ends the loop with a VeskProxyError of kind "session".
   * @param {AiRequest} request
   * @param {{signal?: AbortSignal}} [options]
   * @returns {AsyncGenerator<AiEvent, void, undefined>}
   */
  async *ai(request, { signal } = {}) {
    /** @type {Record<string, string>} */
    const wanted = { prompt: request.prompt };
    for (const name of /** @type {const} */ (["sessionId", "model", "readDir"])) {
      if (request[name]) wanted[name] = request[name];
    }
    let reply;
    try {
      reply = await fetch(`${this.base}/ai`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Vesk-Token": this.token },
        body: JSON.stringify(wanted),
        signal,
        cache: "no-store",
      });
    } catch (error) {
      throwIfAborted(signal, error);
      throw await this.#unreachable(error, signal);
    }
    if (reply.status !== 200 || reply.body === null) {
      const refused = await refusal(reply);
      throwIfAborted(signal, signal?.reason);
      throw refused;
    }
    const reader = reply.body.pipeThrough(new TextDecoderStream()).getReader();
    let pending = "";
    let scanned = 0; // how much of `pending` is known to hold no line feed
    // The proxy's error line is always the stream's last; a line in its exact form with more after
    // it is one of the tool's own events, passed on when the next line comes.
    /** @type {AiEvent | undefined} */
    let heldBack;
    try {
      for (let ended = false; !ended; ) {
        let piece;
        try {
          piece = await reader.read();
        } catch (error) {
          throwIfAborted(signal, error);
          throw new VeskProxyError(`the AI session's stream broke off: ${errorText(error)}`, { kind: "unreachable", cause: error });
        }
        ended = piece.done;
        // A last piece without a line feed is a line all the same.
        pending += ended ? (pending === "" ? "" : "\n") : piece.value;
        let end;
        while ((end = pending.indexOf("\n", scanned)) >= 0) {
          const line = pending.slice(0, end);
          pending = pending.slice(end + 1);
          scanned = 0;
          const event = parseLine(line);
          if (event === undefined) continue;
          if (heldBack !== undefined) yield heldBack;
          heldBack = errorLineForm.test(line) ? event : undefined;
          if (heldBack === undefined) yield event;
        }
        scanned = pending.length;
      }
      if (heldBack !== undefined) {
        throw new VeskProxyError(String(heldBack.error), { kind: "session", status: 200 });
      }
    } finally {
      // Also reached when the caller stops iterating: cancelling the body closes the connection.
      reader.cancel().catch(() => {});
    }
  }

  /**
   * The error for a request the browser could not complete. A refusing proxy and a missing one look
   * alike from a page (the browser hides a reply it may not read), so /health, which every page may
   * read, tells them apart.
   * @param {unknown} error
   * @param {AbortSignal | undefined} signal
   * @returns {Promise<VeskProxyError>}
   */
  async #unreachable(error, signal) {
    const found = await this.health({ signal }).catch(() => undefined);
    throwIfAborted(signal, error);
    if (found?.state === "origin-not-allowed") {
      return new VeskProxyError(`the proxy does not accept pages of this origin; it accepts ${found.allowed.join(", ")}`,
        { kind: "origin-not-allowed", status: 403, cause: error });
    }
    return new VeskProxyError(`no answer from the proxy at ${this.base}: ${errorText(error)}`, { kind: "unreachable", cause: error });
  }
}

/**
 * Parses one line of an AI stream; an empty line gives nothing.
 * @param {string} line
 * @returns {AiEvent | undefined}
 */
function parseLine(line) {
  if (line.endsWith("\r")) line = line.slice(0, -1);
  if (line.trim() === "") return undefined; // blank lines carry no event
  let value;
  try {
    value = JSON.parse(line);
  } catch {
    return { type: "text", text: line };
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    return { type: "text", text: line };
  }
  return value;
}

/** The proxy's error line, byte for byte as it writes it: {"error":"…","type":"error"}. */
const errorLineForm = /^\{"error":"(?:[^"\\]|\\.)*","type":"error"\}\r?$/;

/**
 * Turns one of the proxy's refusals into an error.
 * @param {Response} reply
 * @returns {Promise<VeskProxyError>}
 */
async function refusal(reply) {
  const body = await readJson(reply);
  const message = body && typeof body.error === "string" ? body.error : `the proxy answered with status ${reply.status}`;
  /** @type {Record<number, VeskProxyErrorKind>} */
  const kinds = { 400: "bad-request", 401: "bad-token", 403: "origin-not-allowed", 503: "unavailable" };
  return new VeskProxyError(message, { kind: kinds[reply.status] ?? "failed", status: reply.status });
}

/**
 * @param {Response} reply
 * @returns {Promise<any>} the parsed body, or undefined when it is no JSON
 */
async function readJson(reply) {
  try {
    return await reply.json();
  } catch {
    return undefined;
  }
}


/**
 * Rethrows an abort as an error of kind "aborted".
 * @param {AbortSignal | undefined} signal
 * @param {unknown} error
 */
function throwIfAborted(signal, error) {
  if (signal?.aborted) {
    throw new VeskProxyError("aborted", { kind: "aborted", cause: error });
  }
}

/** @param {unknown} error */
function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}
