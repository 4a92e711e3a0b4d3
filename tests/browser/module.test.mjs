// The page module's own logic, against a stand-in for the browser's fetch: how a stream is cut into
// events, how each refusal is reported, and which addresses it will send the token to. The
// browser tests show the same module against the real proxy.
import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { VeskProxy, VeskProxyError } from "../../clients/js/vesk-proxy.js";

const realFetch = globalThis.fetch;
afterEach(() => {
  globalThis.fetch = realFetch;
});

const bytes = (text) => new TextEncoder().encode(text);

/** Answers every fetch with `status` and a body delivered in the given pieces; records the calls. */
function answer(status, pieces) {
  const calls = [];
  globalThis.fetch = async (url, init = {}) => {
    calls.push({ url: String(url), init });
    const body = new ReadableStream({
      start(controller) {
        for (const piece of pieces) controller.enqueue(typeof piece === "string" ? bytes(piece) : piece);
        controller.close();
      },
    });
    return new Response(body, { status, headers: { "Content-Type": "application/json" } });
  };
  return calls;
}

async function collect(iterator) {
  const events = [];
  try {
    for await (const event of iterator) events.push(event);
  } catch (error) {
    assert.ok(error instanceof VeskProxyError, String(error));
    return { events, error: { kind: error.kind, status: error.status, message: error.message } };
  }
  return { events };
}

const proxy = () => new VeskProxy({ token: "t0ken" });
const euro = bytes('{"type":"assistant","text":"5 €"}\n');

describe("an AI stream cut into events", () => {
  const cases = [
    { name: "lines split anywhere across pieces", pieces: ['{"type":"sys', 'tem"}\n{"type"', ':"result"}\n'],
      events: [{ type: "system" }, { type: "result" }] },
    { name: "a character split between pieces", pieces: [euro.slice(0, 30), euro.slice(30)],
      events: [{ type: "assistant", text: "5 €" }] },
    { name: "carriage returns and a last line without a line feed", pieces: ['{"type":"a"}\r\n{"type":"b"}'],
      events: [{ type: "a" }, { type: "b" }] },
    { name: "blank lines carry nothing; a line that is no object is text", pieces: ['\n\n  \nnot json\n[1]\n"s"\n'],
      events: [{ type: "text", text: "not json" }, { type: "text", text: "[1]" }, { type: "text", text: '"s"' }] },
    { name: "the proxy's error line at the end fails the session", pieces: ['{"type":"system"}\n{"error":"it broke \\"badly\\"","type":"error"}\n'],
      events: [{ type: "system" }], error: { kind: "session", status: 200, message: 'it broke "badly"' } },
    { name: "an error line in the proxy's form with more after it is an event",
      pieces: ['{"error":"tool said so","type":"error"}\n', '{"type":"result"}\n'],
      events: [{ error: "tool said so", type: "error" }, { type: "result" }] },
    { name: "an error event in another form at the end is an event",
      pieces: ['{"type":"error","error":"tool said so"}\n{"error":"x","type":"error","more":1}\n'],
      events: [{ type: "error", error: "tool said so" }, { error: "x", type: "error", more: 1 }] },
    { name: "no output at all", pieces: [], events: [] },
  ];
  for (const { name, pieces, events, error } of cases) {
    test(name, async () => {
      answer(200, pieces);
      assert.deepEqual(await collect(proxy().ai({ prompt: "hi" })), error ? { events, error } : { events });
    });
  }

  test("a line of many megabytes in small pieces comes out whole", async () => {
    const line = "y".repeat(4 << 20);
    const pieces = [];
    for (let at = 0; at < line.length; at += 16384) pieces.push(line.slice(at, at + 16384));
    answer(200, [...pieces, '\n{"type":"result"}\n']);
    const { events } = await collect(proxy().ai({ prompt: "hi" }));
    assert.equal(events.length, 2);
    assert.equal(events[0].text.length, line.length);
    assert.deepEqual(events[1], { type: "result" });
  });
});

describe("what the module sends", () => {
  test("an AI request carries the token and only the members given", async () => {
    const calls = answer(200, []);
    await collect(new VeskProxy({ base: "http://localhost:9000/", token: "t0ken" }).ai({ prompt: "hi", model: "m", sessionId: "" }));
    assert.equal(calls[0].url, "http://localhost:9000/ai");
    assert.equal(calls[0].init.method, "POST");
    assert.equal(calls[0].init.headers["X-Vesk-Token"], "t0ken");
    assert.deepEqual(JSON.parse(calls[0].init.body), { prompt: "hi", model: "m" });
  });

  test("a fetch names its target in the query and sends a body only with POST", async () => {
    const calls = answer(200, []);
    await proxy().fetch("https://example.test/a b?c=d&e", { method: "GET", body: "dropped", headers: { Accept: "text/plain" } });
    await proxy().fetch("https://example.test/", { method: "POST", body: "kept" });
    assert.equal(calls[0].url, "http://127.0.0.1:8787/fetch?url=https%3A%2F%2Fexample.test%2Fa%20b%3Fc%3Dd%26e");
    assert.equal(calls[0].init.body, undefined);
    assert.equal(calls[0].init.headers.get("X-Vesk-Token"), "t0ken");
    assert.equal(calls[0].init.headers.get("Accept"), "text/plain");
    assert.equal(calls[1].init.body, "kept");
  });

  // The token must never leave the user's computer, whatever address a page was given.
  const refused = ["https://127.0.0.1:8787", "http://evil.test:8787", "http://127.0.0.1.evil.test/", "http://u:p@127.0.0.1:8787",
    "http://127.0.0.1:8787/somewhere", "http://127.0.0.1:8787/?x", "not a url"];
  for (const base of refused) {
    test(`refuses the proxy address ${base}`, () => {
      assert.throws(() => new VeskProxy({ base, token: "t0ken" }), TypeError);
    });
  }
});

describe("refusals and failures", () => {
  const cases = [
    { status: 400, body: '{"error":"no prompt"}\n', kind: "bad-request", message: "no prompt" },
    { status: 401, body: '{"error":"bad or missing token"}\n', kind: "bad-token", message: "bad or missing token" },
    { status: 503, body: '{"error":"claude is not installed, so there is no session to start"}\n', kind: "unavailable",
      message: "claude is not installed, so there is no session to start" },
    { status: 500, body: "not json", kind: "failed", message: "the proxy answered with status 500" },
  ];
  for (const { status, body, kind, message } of cases) {
    test(`an AI request answered ${status} fails as ${kind}`, async () => {
      answer(status, [body]);
      assert.deepEqual(await collect(proxy().ai({ prompt: "hi" })), { events: [], error: { kind, status, message } });
    });
  }

  test("a blocked request is told apart by /health: refused origin or no proxy", async () => {
    const refusal = '{"allowed":["any localhost port","https://vesk.app"],"error":"origin not allowed","ok":false}\n';
    for (const [healthAnswers, kind] of [[true, "origin-not-allowed"], [false, "unreachable"]]) {
      globalThis.fetch = async (url) => {
        if (healthAnswers && String(url).endsWith("/health")) return new Response(refusal, { status: 200 });
        throw new TypeError("Failed to fetch");
      };
      await assert.rejects(proxy().fetch("https://example.test/"), (error) => error.kind === kind);
      assert.deepEqual((await collect(proxy().ai({ prompt: "hi" }))).error.kind, kind);
    }
  });

  test("health reports a proxy that is missing, refusing or answering nonsense", async () => {
    globalThis.fetch = async () => {
      throw new TypeError("Failed to fetch");
    };
    assert.deepEqual(await proxy().health(), { state: "not-running", base: "http://127.0.0.1:8787", reason: "Failed to fetch" });
    answer(200, ['{"allowed":["any localhost port"],"error":"origin not allowed","ok":false}\n']);
    assert.deepEqual(await proxy().health(), { state: "origin-not-allowed", base: "http://127.0.0.1:8787", allowed: ["any localhost port"] });
    answer(404, ["<html>"]);
    assert.equal((await proxy().health()).state, "not-running");
  });

  test("an abort is reported as such, also while a reply is being read", async () => {
    const stop = new AbortController();
    globalThis.fetch = async () => {
      stop.abort();
      return new Response('{"error":"no prompt"}', { status: 400 });
    };
    assert.equal((await collect(proxy().ai({ prompt: "" }, { signal: stop.signal }))).error.kind, "aborted");
    await assert.rejects(proxy().health({ signal: stop.signal }), (error) => error.kind === "aborted");
  });
});
