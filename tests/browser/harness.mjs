// What the browser tests stand on: the proxy started as a user starts it, the pages' servers, a
// public test upstream and a headless Chromium, all inside the private network namespace that
// `run` made. Nothing here may reach an address outside that namespace.
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";

import { chromium } from "playwright-core";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// Public test addresses (TEST-NET-3) on the namespace's loopback: to the browser's address-space
// rules and to the proxy's policy alike, these are hosts on the public internet.
export const publicAddress = "203.0.113.7";
export const foreignAddress = "203.0.113.8";
export const proxyPort = 8787;
export const proxyBase = `http://127.0.0.1:${proxyPort}`;
export const bareProxyPort = 8788;
export const localOrigin = "http://localhost:5173";
export const appOrigin = "https://vesk.app";
export const foreignOrigin = "https://foreign.test";
export const upstreamBase = `http://${publicAddress}:8080`;
/** The same upstream by name and over https, as the proxy finds it in the namespace's hosts file. */
export const namedUpstreamBase = "https://public.test";

/** Polls `check` until it returns a truthy value; fails after `ms`. */
export async function waitFor(check, what, ms = 10_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

/** True while a process of that id exists (the proxy reaps its tools, so an ended one is gone). */
export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => resolve(server));
  });
}

// --- the certificate ---------------------------------------------------------------------

/** The throw-away certificate that `run` made; the browser trusts exactly its key. */
function loadCertificate() {
  const cert = fs.readFileSync(process.env.VESK_TLS_CERT);
  const spki = crypto.createPublicKey(cert).export({ type: "spki", format: "der" });
  return { cert, key: fs.readFileSync(process.env.VESK_TLS_KEY), spkiHash: crypto.createHash("sha256").update(spki).digest("base64") };
}

// --- the pages' servers ------------------------------------------------------------------

const served = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8" };

/** Serves the demo page and the module, as any static server of the application would. */
function servePages(request, response) {
  const pathname = decodeURIComponent(new URL(request.url, "http://page").pathname);
  const file = path.join(repoRoot, pathname === "/" ? "/examples/index.html" : pathname);
  const inside = ["examples", "clients"].some((dir) => file.startsWith(path.join(repoRoot, dir) + path.sep));
  if (!inside || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    response.writeHead(404, { "Content-Type": "text/plain" }).end("not found\n");
    return;
  }
  response.writeHead(200, { "Content-Type": served[path.extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" });
  fs.createReadStream(file).pipe(response);
}

// --- the public upstream -----------------------------------------------------------------

/** A public web server for /fetch to reach; it records every request it gets. */
function makeUpstream() {
  const seen = [];
  let releaseDrip = () => {};
  const handle = (request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      const body = Buffer.concat(chunks).toString();
      seen.push({ method: request.method, url: request.url, headers: request.headers, body });
      if (request.url === "/hello") {
        response.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" }).end("hello from the public upstream\n");
      } else if (request.url === "/echo") {
        response.writeHead(201, { "Content-Type": "application/json" });
        response.end(JSON.stringify({ method: request.method, headers: request.headers, body }));
      } else if (request.url === "/compressed") {
        // Compressed only when asked, as real servers do: the browser's Accept-Encoding must arrive.
        const text = "unpacked by the browser\n".repeat(50);
        if (/\bgzip\b/.test(request.headers["accept-encoding"] ?? "")) {
          response.writeHead(200, { "Content-Type": "text/plain", "Content-Encoding": "gzip" }).end(zlib.gzipSync(text));
        } else {
          response.writeHead(200, { "Content-Type": "text/plain" }).end(text);
        }
      } else if (request.url === "/moved") {
        response.writeHead(302, { Location: "/hello", "Content-Type": "text/plain" }).end("moved\n");
      } else if (request.url === "/drip") {
        // The second piece is written only once the page asks for it, after it read the first.
        response.writeHead(200, { "Content-Type": "text/plain" });
        response.write("first piece\n");
        const fallback = setTimeout(() => response.end("second piece, unasked\n"), 20_000);
        releaseDrip = () => {
          clearTimeout(fallback);
          response.end("second piece\n");
        };
      } else if (request.url === "/drip-release") {
        releaseDrip();
        response.writeHead(204).end();
      } else {
        response.writeHead(404, { "Content-Type": "text/plain" }).end("no such page\n");
      }
    });
  };
  return { handle, seen };
}

// --- the proxy ---------------------------------------------------------------------------

/** The proxy binary started as a user would, with the stand-in tool on its PATH. */
async function startProxy({ binary, searchPath, port, dir }) {
  const token = crypto.randomBytes(16).toString("hex");
  const runsFile = path.join(dir, `claude-runs-${port}.jsonl`);
  const child = spawn(binary, ["--port", String(port)], {
    stdio: ["ignore", "pipe", "pipe"],
    env: {
      PATH: searchPath,
      HOME: dir,
      VESK_PROXY_TOKEN: token,
      VESK_TEST_CLAUDE_RUNS: runsFile,
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "",
    },
  });
  const lines = [];
  let stderr = "";
  let partial = "";
  child.stdout.setEncoding("utf8").on("data", (text) => {
    partial += text;
    const parts = partial.split("\n");
    partial = parts.pop();
    lines.push(...parts);
  });
  child.stderr.setEncoding("utf8").on("data", (text) => (stderr += text));
  let failed = null;
  child.once("error", (error) => (failed = error));
  const exited = new Promise((resolve) => child.once("close", (code, signal) => resolve({ code, signal })));
  await waitFor(() => lines.some((line) => /\bready\b/.test(line)) || child.exitCode !== null || failed,
    "the proxy's ready line", 30_000);
  if (failed || child.exitCode !== null) {
    throw new Error(`the proxy ${binary} did not start: ${failed?.message ?? `exit status ${child.exitCode}`} ${stderr}`);
  }
  return {
    token,
    lines,
    /** Log lines printed from `mark` on (a mark is `lines.length` taken earlier). */
    since: (mark) => lines.slice(mark),
    /** The tool runs the stand-in recorded, in order. */
    runs: () => (fs.existsSync(runsFile) ? fs.readFileSync(runsFile, "utf8").trim().split("\n").filter(Boolean).map((line) => JSON.parse(line)) : []),
    stop: async () => {
      child.kill("SIGTERM");
      const late = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(late);
    },
  };
}

// --- the browser -------------------------------------------------------------------------

/** Chromium from the system, kept off every network but the namespace's, with a fresh profile. */
async function launchBrowser({ dir, spkiHash }) {
  const profile = fs.mkdtempSync(path.join(dir, "profile-"));
  return chromium.launchPersistentContext(profile, {
    executablePath: process.env.VESK_CHROMIUM ?? execFileSync("sh", ["-c", "command -v chromium"]).toString().trim(),
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--disable-quic",
      // The application's names and a foreign site, all served inside the namespace.
      `--host-resolver-rules=MAP vesk.app ${publicAddress}, MAP beta.vesk.app ${publicAddress}, MAP foreign.test ${foreignAddress}, EXCLUDE localhost`,
      // Accept the test certificate, and only it.
      `--ignore-certificate-errors-spki-list=${spkiHash}`,
    ],
    viewport: { width: 1000, height: 1100 },
  }).then((context) => {
    // A failing wait should fail the test well before the runner's own limit.
    context.setDefaultTimeout(15_000);
    return context;
  });
}

/** Everything the tests need, started once. */
export async function startWorld({ binary, standInDir }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vesk-browser-"));
  const certificate = loadCertificate();
  // https://public.test is the upstream, https://vesk.app the application: one server at that address.
  const site = (request, response) =>
    (/^\/(examples|clients)\//.test(request.url) ? servePages : upstream.handle)(request, response);
  const upstream = makeUpstream();
  const servers = [];
  const closeServers = () => {
    for (const server of servers) server.closeAllConnections?.(), server.close();
  };
  let proxy = null;
  let bareProxy = null;
  let browser = null;
  try {
    servers.push(await listen(http.createServer(upstream.handle), 8080, publicAddress));
    servers.push(await listen(http.createServer(servePages), 5173, "127.0.0.1"));
    servers.push(await listen(https.createServer(certificate, site), 443, publicAddress));
    servers.push(await listen(https.createServer(certificate, servePages), 443, foreignAddress));
    proxy = await startProxy({ binary, searchPath: `${standInDir}:/usr/bin:/bin`, port: proxyPort, dir });
    // A second proxy whose search path holds no `claude` at all.
    const emptyDir = fs.mkdtempSync(path.join(dir, "no-tools-"));
    bareProxy = await startProxy({ binary, searchPath: emptyDir, port: bareProxyPort, dir });
    browser = await launchBrowser({ dir, spkiHash: certificate.spkiHash });
  } catch (error) {
    closeServers();
    await proxy?.stop();
    await bareProxy?.stop();
    throw error;
  }
  return {
    dir,
    proxy,
    bareProxy,
    upstream,
    browser,
    /**
     * A fresh page, optionally with the local-network permission for its origin. Every request the
     * browser makes, preflights included, is recorded from the DevTools protocol.
     */
    async openPage(origin, { localNetwork = false, path: pagePath = "/examples/index.html", fragment = "" } = {}) {
      await browser.clearPermissions();
      if (localNetwork) await browser.grantPermissions(["local-network-access"], { origin });
      const page = await browser.newPage();
      const requests = [];
      // The protocol's events about one request may come in any order.
      const byId = new Map();
      const entry = (id) => byId.get(id) ?? byId.set(id, {}).get(id);
      const cdp = await browser.newCDPSession(page);
      cdp.on("Network.requestWillBeSent", (event) => {
        const { method, url, headers } = event.request;
        requests.push(Object.assign(entry(event.requestId), { type: event.type, method, url, headers }));
      });
      // The reply as it came off the wire, also when the browser then kept it from the page.
      cdp.on("Network.responseReceivedExtraInfo", (event) => {
        Object.assign(entry(event.requestId), { status: event.statusCode, replyHeaders: event.headers });
      });
      await cdp.send("Network.enable");
      const problems = [];
      page.on("pageerror", (error) => problems.push(error.message));
      await page.goto(`${origin}${pagePath}${fragment}`);
      return { page, requests, problems };
    },
    async stop() {
      await browser.close().catch(() => {});
      await proxy.stop();
      await bareProxy.stop();
      closeServers();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
