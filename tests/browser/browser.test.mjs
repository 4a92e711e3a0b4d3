// vesk-proxy with a real browser as its client: what CORS, preflights, the local-network
// permission and streaming reads look like from a page, decided by Chromium itself.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  alive, appOrigin, bareProxyPort, foreignOrigin, localOrigin, namedUpstreamBase, proxyBase, startWorld, upstreamBase, waitFor,
} from "./harness.mjs";

const binary = process.env.VESK_PROXY_BINARY;
const standInDir = process.env.VESK_STAND_IN_DIR;
const artifacts = process.env.VESK_ARTIFACTS;
assert.ok(binary && standInDir && artifacts, "run these tests through tests/browser/run");

const version = "2026.10.14";
const moduleUrl = "/clients/js/vesk-proxy.js";

describe("vesk-proxy in Chromium", () => {
  /** @type {Awaited<ReturnType<typeof startWorld>>} */
  let world;
  before(async () => {
    world = await startWorld({ binary, standInDir });
  });
  after(async () => {
    await world?.stop();
  });

  /** A stand-in tool script: each step one line (see the stand-in's own description). */
  const script = (...steps) => ["#stand-in", ...steps].join("\n");
  const out = (value) => `out ${JSON.stringify(value)}\\n`;

  /** Opens the demo page with the token in its fragment, as a user would paste it. */
  function openDemo(origin, options = {}) {
    return world.openPage(origin, { ...options, fragment: `#token=${world.proxy.token}` });
  }

  /** The run recorded by the stand-in whose prompt contains `marker`. */
  const runWith = (marker) => world.proxy.runs().find((run) => run.args.at(-1)?.includes(marker));

  describe("a page of an allowed localhost origin", () => {
    test("the demo page finds the proxy, fetches through it and shows an AI session's events as they come", async () => {
      const { page, requests, problems } = await openDemo(localOrigin);
      try {
        const status = page.locator("#health-status");
        await status.filter({ hasText: "is running" }).waitFor();
        assert.equal(await status.textContent(),
          `vesk-proxy ${version} is running; claude 2.0.14 (stand-in build); routes /health, /fetch, /ai`);

        // /fetch: the token header makes the browser ask first; the page then reads status and body.
        const upstreamMark = world.upstream.seen.length;
        await page.fill("#fetch-url", `${upstreamBase}/hello`);
        await page.click("#fetch-go");
        await page.locator("#fetch-body", { hasText: "hello" }).waitFor();
        assert.equal(await page.textContent("#fetch-status"), "200 OK · text/plain; charset=utf-8");
        assert.equal(await page.textContent("#fetch-body"), "hello from the public upstream\n");
        const fetchUrl = `${proxyBase}/fetch?url=${encodeURIComponent(`${upstreamBase}/hello`)}`;
        const preflight = await waitFor(() => requests.find((r) => r.method === "OPTIONS" && r.url === fetchUrl && r.status),
          "the browser's preflight before /fetch and the proxy's answer");
        assert.equal(preflight.status, 204);
        assert.equal(preflight.replyHeaders["Access-Control-Allow-Origin"], localOrigin);
        assert.equal(preflight.headers["Access-Control-Request-Headers"], "x-vesk-token");
        assert.ok(requests.some((r) => r.method === "GET" && r.url === fetchUrl));
        const [atUpstream] = world.upstream.seen.slice(upstreamMark);
        assert.equal(atUpstream.url, "/hello");
        assert.equal(atUpstream.headers["x-vesk-token"], undefined, "the token must not leave the proxy");
        assert.equal(atUpstream.headers.origin, undefined);

        // /ai: the tool holds after its first event; the page must show that event meanwhile.
        const hold = path.join(world.dir, "hold-demo");
        fs.writeFileSync(hold, "");
        await page.fill("#ai-prompt", script(
          out({ type: "system", subtype: "init", session_id: "demo-session-1" }),
          `hold ${hold}`,
          out({ type: "assistant", message: { content: [{ type: "text", text: "Hello from the tool" }] } }),
          out({ type: "result", result: "All done", session_id: "demo-session-1", total_cost_usd: 0.0123 }),
        ));
        const logMark = world.proxy.lines.length;
        await page.click("#ai-run");
        const events = page.locator("#ai-events li");
        await events.first().waitFor();
        const held = await waitFor(() => runWith("hold-demo"), "the tool's run record");
        assert.ok(alive(held.pid), "the first event must be on the page while the tool still runs");
        assert.equal(await events.count(), 1);
        assert.equal(await page.textContent("#ai-state"), "Running…");
        assert.match(await events.first().textContent(), /^system.*"session_id":"demo-session-1"/);
        assert.ok(!world.proxy.since(logMark).some((line) => / ai +done /.test(line)));

        fs.unlinkSync(hold);
        await page.locator("#ai-state", { hasText: "Done." }).waitFor();
        assert.deepEqual(await events.allTextContents(), [
          `system${JSON.stringify({ type: "system", subtype: "init", session_id: "demo-session-1" })}`,
          "assistantHello from the tool",
          "resultAll done",
        ]);
        assert.equal(await page.inputValue("#ai-session"), "demo-session-1");
        await waitFor(() => world.proxy.since(logMark).some((line) => / ai +done +demo-ses · \S+ · \$0\.0123$/.test(line)),
          "the session's done line");

        fs.mkdirSync(artifacts, { recursive: true });
        const shot = path.join(artifacts, "demo-page.png");
        await page.screenshot({ path: shot, fullPage: true });
        console.log(`# screenshot of the demo page: ${shot}`);

        // The session id the page kept resumes the conversation.
        await page.fill("#ai-prompt", script(out({ type: "result", result: "resume-check" })));
        await page.click("#ai-run");
        await page.locator("#ai-state", { hasText: "Done." }).waitFor();
        const resumed = runWith("resume-check");
        assert.ok(resumed.args.includes("--resume=demo-session-1"), JSON.stringify(resumed.args));
        assert.deepEqual(problems, []);
      } finally {
        await page.close();
      }
    });

    test("the module relays what the page sends and surfaces each failure as its kind", async () => {
      const longPrompt = `${script(out({ type: "result", session_id: "long-prompt" }))}\n#${"p".repeat(1_000_000)}`;
      const { page } = await world.openPage(localOrigin);
      try {
        const results = await page.evaluate(async ({
          moduleUrl, proxyBase, upstreamBase, namedUpstreamBase, token, bareBase, bareToken, failing, lookalike, long,
          longPrompt,
        }) => {
          const { VeskProxy, VeskProxyError } = await import(moduleUrl);
          const proxy = new VeskProxy({ base: proxyBase, token });
          const outcome = async (run) => {
            try {
              return { value: await run() };
            } catch (error) {
              return error instanceof VeskProxyError
                ? { kind: error.kind, status: error.status, message: error.message }
                : { thrown: String(error) };
            }
          };
          const collect = async (iterator) => {
            const events = [];
            try {
              for await (const event of iterator) events.push(event);
            } catch (error) {
              return { events, kind: error.kind, status: error.status, message: error.message };
            }
            return { events };
          };
          const echo = await proxy.fetch(`${upstreamBase}/echo`, {
            method: "POST", body: "päge body", headers: { Authorization: "Bearer page-secret", "Content-Type": "text/plain" },
          });
          const refused = await proxy.fetch("http://127.0.0.1:9/");
          const moved = await proxy.fetch(`${upstreamBase}/moved`);
          const compressed = await proxy.fetch(`${upstreamBase}/compressed`);
          const named = await proxy.fetch(`${namedUpstreamBase}/hello`);
          // The page reads the first piece while the second does not exist yet; then asks for it.
          const drip = await proxy.fetch(`${upstreamBase}/drip`);
          const reader = drip.body.pipeThrough(new TextDecoderStream()).getReader();
          const firstRead = (await reader.read()).value;
          await proxy.fetch(`${upstreamBase}/drip-release`);
          let rest = "";
          for (let piece = await reader.read(); !piece.done; piece = await reader.read()) rest += piece.value;
          return {
            echo: { status: echo.status, type: echo.headers.get("Content-Type"), body: await echo.json() },
            refused: { status: refused.status, body: await refused.json() },
            moved: { status: moved.status, body: await moved.text() },
            named: { status: named.status, body: await named.text() },
            compressed: await compressed.text(),
            drip: { firstRead, rest },
            badToken: await collect(new VeskProxy({ base: proxyBase, token: "not-the-token" }).ai({ prompt: "hi" })),
            noPrompt: await collect(proxy.ai({ prompt: "" })),
            failedRun: await collect(proxy.ai({ prompt: failing, model: "small-model" })),
            lookalike: await collect(proxy.ai({ prompt: lookalike })),
            // One line far larger than any read: it arrives in many pieces and must come out whole.
            long: await collect(proxy.ai({ prompt: long })).then(({ events, kind }) =>
              ({ kind, events: events.map((e) => (e.type === "text" ? { type: "text", length: e.text.length, xs: /^x+$/.test(e.text) } : e)) })),
            // Far too long for the tool's command line: it reaches the tool on its standard input.
            longPrompt: await collect(proxy.ai({ prompt: longPrompt })),
            noTool: {
              health: await new VeskProxy({ base: bareBase }).health(),
              ai: await collect(new VeskProxy({ base: bareBase, token: bareToken }).ai({ prompt: "hi" })),
            },
            unreachable: await outcome(() => new VeskProxy({ base: "http://127.0.0.1:9", token }).fetch(`${upstreamBase}/hello`)),
            health: await new VeskProxy({ base: "http://127.0.0.1:9" }).health(),
          };
        }, {
          moduleUrl, proxyBase, upstreamBase, namedUpstreamBase, token: world.proxy.token,
          bareBase: `http://127.0.0.1:${bareProxyPort}`, bareToken: world.bareProxy.token,
          failing: script(out({ type: "system", session_id: "failing-1" }), "err the tool broke\\n", "exit 3"),
          lookalike: script(out({ error: "the tool's own event", type: "error" }), out({ type: "result" })),
          long: script("long 3000000", out({ type: "result" })),
          longPrompt,
        });

        assert.equal(results.echo.status, 201);
        assert.equal(results.echo.type, "application/json");
        assert.equal(results.echo.body.method, "POST");
        assert.equal(results.echo.body.body, "päge body");
        assert.equal(results.echo.body.headers.authorization, "Bearer page-secret");
        assert.equal(results.echo.body.headers["content-type"], "text/plain");
        assert.equal(results.echo.body.headers["x-vesk-token"], undefined);

        assert.deepEqual(results.refused, { status: 400, body: { error: "127.0.0.1 resolves to 127.0.0.1, which is inside this network" } });
        // The remote's redirect reaches the page as it is; nobody follows it.
        assert.deepEqual(results.moved, { status: 302, body: "moved\n" });
        const afterMoved = world.upstream.seen.slice(world.upstream.seen.findIndex((r) => r.url === "/moved"));
        assert.deepEqual(afterMoved.slice(0, 2).map((r) => r.url), ["/moved", "/compressed"]);
        // By name and over https: the proxy's lookup and certificate check inside the namespace.
        assert.deepEqual(results.named, { status: 200, body: "hello from the public upstream\n" });
        // The remote compressed its reply for the browser; the browser unpacks what the proxy passed on.
        assert.equal(results.compressed, "unpacked by the browser\n".repeat(50));
        const compressedAt = world.upstream.seen.find((r) => r.url === "/compressed");
        assert.match(compressedAt.headers["accept-encoding"], /gzip/);
        assert.deepEqual(results.drip, { firstRead: "first piece\n", rest: "second piece\n" });

        assert.deepEqual(results.badToken, { events: [], kind: "bad-token", status: 401, message: "bad or missing token" });
        assert.deepEqual(results.noPrompt, { events: [], kind: "bad-request", status: 400, message: "no prompt" });
        assert.deepEqual(results.failedRun, {
          events: [{ type: "system", session_id: "failing-1" }], kind: "session", status: 200, message: "the tool broke",
        });
        assert.ok(runWith("the tool broke").args.includes("--model=small-model"));
        // Only the proxy's last line ends a session as failed; the same shape earlier is an event.
        assert.deepEqual(results.lookalike, { events: [{ error: "the tool's own event", type: "error" }, { type: "result" }] });
        assert.deepEqual(results.long, { kind: undefined, events: [{ type: "text", length: 3_000_000, xs: true }, { type: "result" }] });
        assert.deepEqual(results.longPrompt, { events: [{ type: "result", session_id: "long-prompt" }] });
        const fromInput = world.proxy.runs().find((run) => run.prompt === "input" && run.length === longPrompt.length);
        assert.ok(fromInput, "no run read the long prompt whole from its standard input");
        assert.equal(fromInput.input, "pipe");
        assert.ok(!fromInput.args.includes("--"));
        assert.equal(results.noTool.health.claude, null);
        assert.deepEqual(results.noTool.ai, {
          events: [], kind: "unavailable", status: 503, message: "claude is not installed, so there is no session to start",
        });
        assert.equal(results.unreachable.kind, "unreachable");
        assert.equal(results.health.state, "not-running");
      } finally {
        await page.close();
      }
    });
  });

  describe("a page of a foreign origin", () => {
    test("reads the refusal from /health but can read neither /fetch nor /ai, even holding the token", async () => {
      const upstreamMark = world.upstream.seen.length;
      const runsMark = world.proxy.runs().length;
      const logMark = world.proxy.lines.length;
      const { page, requests } = await openDemo(foreignOrigin, { localNetwork: true });
      try {
        const status = page.locator("#health-status");
        await status.filter({ hasText: "does not accept" }).waitFor();
        assert.equal(await status.textContent(),
          `The proxy runs but does not accept this page (${foreignOrigin}). It accepts: any localhost port, https://vesk.app, https://beta.vesk.app`);

        const tried = await page.evaluate(async ({ moduleUrl, proxyBase, upstreamBase, token }) => {
          const { VeskProxy } = await import(moduleUrl);
          const proxy = new VeskProxy({ base: proxyBase, token });
          const kindOf = async (run) => {
            try {
              await run();
              return "read it";
            } catch (error) {
              return error.kind ?? String(error);
            }
          };
          return {
            fetch: await kindOf(() => proxy.fetch(`${upstreamBase}/hello`)),
            ai: await kindOf(async () => {
              for await (const event of proxy.ai({ prompt: "hi" })) void event;
            }),
            // Even a request the browser sends without asking first is unreadable for the page.
            plain: await kindOf(() => fetch(`${proxyBase}/fetch?url=${encodeURIComponent(`${upstreamBase}/hello`)}`)),
          };
        }, { moduleUrl, proxyBase, upstreamBase, token: world.proxy.token });

        // The browser hides the refusals; the module learns the reason from /health.
        assert.deepEqual(tried, { fetch: "origin-not-allowed", ai: "origin-not-allowed", plain: "TypeError: Failed to fetch" });
        // The protocol reports replies on its own time; wait for each to be recorded.
        const aiPreflight = await waitFor(() => requests.find((r) => r.method === "OPTIONS" && r.url === `${proxyBase}/ai` && r.status),
          "the browser's preflight before /ai and the proxy's answer");
        assert.equal(aiPreflight.status, 204);
        assert.equal(aiPreflight.replyHeaders["Access-Control-Allow-Origin"], undefined);
        // The one request sent without asking first was answered 403 by the proxy, unread by the page.
        const plainUrl = `${proxyBase}/fetch?url=${encodeURIComponent(`${upstreamBase}/hello`)}`;
        const carriesToken = (r) => Object.keys(r.headers).some((name) => name.toLowerCase() === "x-vesk-token");
        const plain = await waitFor(() => requests.find((r) => r.method === "GET" && r.url === plainUrl && !carriesToken(r) && r.status),
          "the proxy's answer to the request sent without a preflight");
        assert.equal(plain.status, 403);
        assert.equal(plain.replyHeaders["Access-Control-Allow-Origin"], undefined);
        assert.equal(world.upstream.seen.length, upstreamMark, "nothing reached the upstream");
        assert.equal(world.proxy.runs().length, runsMark, "the tool never ran");
        assert.deepEqual(world.proxy.since(logMark).filter((line) => / (fetch|ai) /.test(line)), []);
      } finally {
        await page.close();
      }
    });
  });

  describe("a page of the application's own https origin", () => {
    test("with the local-network permission granted, uses every route", async () => {
      const { page, problems } = await openDemo(appOrigin, { localNetwork: true });
      try {
        await page.locator("#health-status", { hasText: "is running" }).waitFor();
        await page.fill("#fetch-url", `${upstreamBase}/hello`);
        await page.click("#fetch-go");
        await page.locator("#fetch-body", { hasText: "hello" }).waitFor();
        assert.equal(await page.textContent("#fetch-status"), "200 OK · text/plain; charset=utf-8");
        await page.fill("#ai-prompt", script(out({ type: "result", result: "from the app's own page" })));
        await page.click("#ai-run");
        await page.locator("#ai-state", { hasText: "Done." }).waitFor();
        assert.deepEqual(await page.locator("#ai-events li").allTextContents(), ["resultfrom the app's own page"]);
        assert.deepEqual(problems, []);
      } finally {
        await page.close();
      }
    });

    test("without the permission, the browser keeps the page away from the proxy", async () => {
      const logMark = world.proxy.lines.length;
      const { page } = await openDemo(appOrigin, { localNetwork: false });
      try {
        const status = page.locator("#health-status");
        await status.filter({ hasText: "No proxy" }).waitFor();
        assert.equal(await status.textContent(),
          `No proxy at ${proxyBase}: start it with ./scripts/start, and allow this site to reach it if the browser asks (Failed to fetch)`);
        // The browser itself stopped the request: the proxy never saw it.
        assert.deepEqual(world.proxy.since(logMark).filter((line) => line.includes(appOrigin)), []);
      } finally {
        await page.close();
      }
    });
  });

  describe("ending an AI session from the page", () => {
    // Each way a page can leave a running session; the tool must not outlive it.
    const ways = [
      { name: "the Stop button (an AbortSignal)", end: (page) => page.click("#ai-stop"), pageState: "Stopped." },
      { name: "closing the tab", end: (page) => page.close() },
    ];
    for (const way of ways) {
      test(`${way.name} makes the proxy kill the tool`, async () => {
        const marker = `ending-${ways.indexOf(way)}`;
        const { page } = await openDemo(localOrigin);
        try {
          await page.fill("#ai-prompt", script(out({ type: "system", session_id: marker }), "sleep 30000"));
          const logMark = world.proxy.lines.length;
          await page.click("#ai-run");
          await page.locator("#ai-events li").first().waitFor();
          const run = await waitFor(() => runWith(marker), "the tool's run record");
          assert.ok(alive(run.pid));
          await way.end(page);
          await waitFor(() => !alive(run.pid), "the tool to be killed");
          await waitFor(() => world.proxy.since(logMark).some((line) => / ai +stopped +\S+ · \S+ · tab closed$/.test(line)),
            "the session's stopped line");
          if (way.pageState) await page.locator("#ai-state", { hasText: way.pageState }).waitFor();
        } finally {
          if (!page.isClosed()) await page.close();
        }
      });
    }

    test("leaving the event loop early makes the proxy kill the tool", async () => {
      const { page } = await world.openPage(localOrigin);
      try {
        const logMark = world.proxy.lines.length;
        const first = await page.evaluate(async ({ moduleUrl, proxyBase, token, prompt }) => {
          const { VeskProxy } = await import(moduleUrl);
          for await (const event of new VeskProxy({ base: proxyBase, token }).ai({ prompt })) return event;
          return null;
        }, { moduleUrl, proxyBase, token: world.proxy.token, prompt: script(out({ type: "system", session_id: "leave-early" }), "sleep 30000") });
        assert.deepEqual(first, { type: "system", session_id: "leave-early" });
        const run = await waitFor(() => runWith("leave-early"), "the tool's run record");
        await waitFor(() => !alive(run.pid), "the tool to be killed");
        await waitFor(() => world.proxy.since(logMark).some((line) => / ai +stopped .* tab closed$/.test(line)), "the stopped line");
      } finally {
        await page.close();
      }
    });
  });
});
