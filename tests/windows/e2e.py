#!/usr/bin/env python3
"""End-to-end cases of the real vesk-proxy.exe under Wine.

Usage: tests/windows/e2e.py <vesk-proxy.exe> <stand-in claude.exe> <stand-in node.exe> <work folder>

Re-runs itself under `unshare --mount --net`: the cases bring up the namespace's loopback with
a public test address, name it in a private hosts file, trust a throw-away CA through a bind
mount over the host's root bundle (from which Wine builds the Windows ROOT store), run their
own upstream servers (plain HTTP and HTTPS) and start the proxy under a Wine prefix and
wineserver of the namespace's own. Nothing can leave the namespace.

The /ai cases run the stand-in tool (tests/stand_in/claude_windows.cpp) as claude.exe, and as
node.exe behind a package manager's claude.cmd, each on a proxy of its own whose Windows PATH
(WINEPATH) holds only that folder. Whether a Windows process still runs is told by a heartbeat
file it rewrites every 100 ms: Windows pids mean nothing on the Linux side, and the Linux
processes of Wine are seen by every run on this machine, a heartbeat file by this case only.
"""
import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

INSIDE = "VESK_WINDOWS_E2E_INSIDE"
PUBLIC = "203.0.113.7"
NAME = "pub.test"
HTTP_PORT = 8080
TLS_PORT = 8443
PROXY_PORT = 18787
TOKEN = "e2e-token"
ORIGIN = "http://localhost:5173"
HELLO = b"hello from upstream\n"
BIG = 16 * 1024 * 1024
# Every wait of the run ends by this; the whole run takes well under a minute.
LIMIT = 20.0

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)


def run(*command, **options):
    subprocess.run(command, check=True, timeout=120, **options)


# --- the namespace, the CA, Wine ------------------------------------------------------------

def make_ca(folder):
    """A CA and a server certificate for pub.test and the public address, kept with the prefix:
    the prefix's ROOT store may hold the CA of an earlier run."""
    if os.path.exists(os.path.join(folder, "server.pem")):
        return
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "openssl.cnf"), "w") as out:
        out.write(f"""[req]
distinguished_name = name
prompt = no
[name]
CN = vesk windows e2e CA
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:{NAME}, IP:{PUBLIC}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
""")
    quiet = {"cwd": folder, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc"]
    run("openssl", "req", "-x509", "-config", "openssl.cnf", "-extensions", "ca", *ec, "-keyout", "ca.key",
        "-out", "ca.pem", "-days", "3650", **quiet)
    run("openssl", "req", "-new", "-config", "openssl.cnf", "-subj", f"/CN={NAME}", *ec, "-keyout",
        "server.key", "-out", "server.csr", **quiet)
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2",
        "-days", "3650", "-extfile", "openssl.cnf", "-extensions", "leaf", "-out", "server.pem", **quiet)


def set_up_namespace(work):
    run("ip", "link", "set", "lo", "up")
    run("ip", "addr", "add", f"{PUBLIC}/32", "dev", "lo")
    with open("/etc/hosts") as hosts:
        text = hosts.read()
    with open(os.path.join(work, "hosts"), "w") as out:
        out.write(f"{PUBLIC} {NAME}\n" + text)
    run("mount", "--bind", os.path.join(work, "hosts"), "/etc/hosts")
    # Only the test CA: the proxy trusts it through Wine's ROOT store and nothing else here.
    bundle = "/etc/ssl/certs/ca-certificates.crt"
    run("mount", "--bind", os.path.join(work, "ca", "ca.pem"), bundle)


# --- the upstream servers -------------------------------------------------------------------

class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    dropped = threading.Event()  # the big body's reader went away

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path == "/hello":
            self.reply(200, HELLO, [("Content-Type", "text/plain")])
        elif path == "/moved":
            self.reply(302, b"see there", [("Location", "/hello"), ("Content-Type", "text/plain")])
        elif path == "/to-loopback":
            self.reply(302, b"secret", [("Location", f"http://127.0.0.1:{HTTP_PORT}/hello")])
        elif path == "/to-private":
            self.reply(307, b"secret", [("Location", "http://10.1.2.3/")])
        elif path.startswith("/slow"):
            time.sleep(1.0 if path == "/slow-short" else 4.0)
            self.reply(200, b"late\n", [("Content-Type", "text/plain")])
        elif path == "/big":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(BIG))
            self.end_headers()
            piece = b"x" * 65536
            try:
                for _ in range(BIG // len(piece)):
                    self.wfile.write(piece)
                    time.sleep(0.002)
            except OSError:
                Upstream.dropped.set()
        else:
            self.reply(404, b"no such page\n")


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a reader that went away is one of the cases


def serve_upstream(context=None, port=HTTP_PORT):
    server = QuietServer((PUBLIC, port), Upstream)
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# --- the proxy and its clients --------------------------------------------------------------

class Proxy:
    def __init__(self, exe, env=None):
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen(["wine", exe, "--port", str(PROXY_PORT), "--token", TOKEN],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=env)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for raw in self.process.stdout:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self.changed.notify_all()

    def interrupt(self):
        """Ctrl-C: the exit code (None when it had to be killed) and the seconds it took."""
        began = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        try:
            code = self.process.wait(LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = None
        return code, time.monotonic() - began

    def wait_line(self, pattern, after=0, limit=LIMIT):
        """The first line from index `after` on that matches, or None by the time limit."""
        deadline = time.monotonic() + limit
        with self.changed:
            while True:
                for line in self.lines[after:]:
                    if re.search(pattern, line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    return None
                self.changed.wait(min(left, 0.2))


def request(path, headers=None, limit=LIMIT):
    """One request on a connection of its own: (status, headers as a dict, body bytes)."""
    with socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=limit) as conn:
        head = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{PROXY_PORT}\r\nConnection: close\r\n"
        for name, value in (headers or {}).items():
            head += f"{name}: {value}\r\n"
        conn.sendall((head + "\r\n").encode())
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
    return parse_replies(data)[0]


def parse_replies(data):
    """The replies in `data`, in order (bodies framed by Content-Length or chunks)."""
    replies = []
    while data:
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if "content-length" in headers:
            length = int(headers["content-length"])
            body, data = rest[:length], rest[length:]
        elif headers.get("transfer-encoding") == "chunked":
            body = b""
            while True:
                size_line, _, rest = rest.partition(b"\r\n")
                size = int(size_line, 16)
                body += rest[:size]
                rest = rest[size + 2:]
                if size == 0:
                    break
            data = rest
        else:
            body, data = rest, b""
        replies.append((status, headers, body))
    return replies


def page(extra=None):
    headers = {"Origin": ORIGIN, "X-Vesk-Token": TOKEN}
    headers.update(extra or {})
    return headers


def fetch_path(url):
    return "/fetch?url=" + urllib.parse.quote(url, safe="")


def error_body(text):
    return json.dumps({"error": text}, separators=(",", ":"), ensure_ascii=False).encode() + b"\n"


# --- the cases ------------------------------------------------------------------------------

def health_cases(version):
    # No tool in the namespace: "claude" is null.
    want = ('{"claude":null,"ok":true,"routes":["/health","/fetch","/ai"],"version":"' + version + '"}\n').encode()
    status, headers, body = request("/health")
    check((status, body) == (200, want), f"/health tells the version and routes (got {status} {body!r})")
    check(headers.get("content-type") == "application/json", "/health is JSON")
    status, headers, body = request("/health", {"Origin": ORIGIN})
    check((status, body) == (200, want) and headers.get("access-control-allow-origin") == ORIGIN,
          f"/health from an allowed page (got {status} {body!r})")


def gate_cases():
    url = f"http://{PUBLIC}:{HTTP_PORT}/hello"
    status, headers, body = request(fetch_path(url), page())
    check((status, body) == (200, HELLO), f"an allowed origin with the token passes (got {status} {body!r})")
    check(headers.get("access-control-allow-origin") == ORIGIN, "the allowed origin is echoed")
    status, _, body = request(fetch_path(url), {"Origin": ORIGIN})
    check((status, body) == (401, error_body("bad or missing token")), f"no token: 401 (got {status} {body!r})")
    status, _, body = request(fetch_path(url), page({"X-Vesk-Token": "wrong"}))
    check((status, body) == (401, error_body("bad or missing token")), f"a wrong token: 401 (got {status})")
    status, _, body = request(fetch_path(url), page({"Origin": "https://foreign.example"}))
    check((status, body) == (403, error_body("origin not allowed: https://foreign.example")),
          f"a foreign origin: 403 (got {status} {body!r})")


def fetch_cases():
    inside = "which is inside this network"
    cases = [
        # name, target, status, body, content type or None
        ("http by address", f"http://{PUBLIC}:{HTTP_PORT}/hello", 200, HELLO, "text/plain"),
        ("http by name", f"http://{NAME}:{HTTP_PORT}/hello", 200, HELLO, "text/plain"),
        ("https by name", f"https://{NAME}:{TLS_PORT}/hello", 200, HELLO, "text/plain"),
        ("https by address", f"https://{PUBLIC}:{TLS_PORT}/hello", 200, HELLO, "text/plain"),
        ("an accepted redirect passes to the page", f"http://{NAME}:{HTTP_PORT}/moved", 302, b"see there",
         "text/plain"),
        ("loopback refused", f"http://127.0.0.1:{HTTP_PORT}/hello", 400,
         error_body(f"127.0.0.1 resolves to 127.0.0.1, {inside}"), "application/json"),
        ("private refused", "http://10.1.2.3/", 400, error_body(f"10.1.2.3 resolves to 10.1.2.3, {inside}"),
         "application/json"),
        ("a redirect to loopback refused", f"http://{NAME}:{HTTP_PORT}/to-loopback", 400,
         error_body(f"redirect refused: 127.0.0.1 resolves to 127.0.0.1, {inside}"), "application/json"),
        ("a redirect to a private address refused", f"https://{NAME}:{TLS_PORT}/to-private", 400,
         error_body(f"redirect refused: 10.1.2.3 resolves to 10.1.2.3, {inside}"), "application/json"),
    ]
    for name, url, want_status, want_body, want_type in cases:
        status, headers, body = request(fetch_path(url), page())
        check((status, body) == (want_status, want_body), f"/fetch {name} (got {status} {body[:200]!r})")
        check(headers.get("content-type") == want_type, f"/fetch {name}: Content-Type {headers.get('content-type')}")
        if want_status == 302:
            check("location" not in headers, f"/fetch {name}: no Location reaches the page")


def dropped_page_cases(proxy):
    """A page that drops mid-body costs its relay only: the upstream sees the end, others go on."""
    Upstream.dropped.clear()
    before = len(proxy.lines)
    conn = socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=LIMIT)
    url = f"http://{PUBLIC}:{HTTP_PORT}/big"
    conn.sendall(f"GET {fetch_path(url)} HTTP/1.1\r\nHost: x\r\nOrigin: {ORIGIN}\r\nX-Vesk-Token: {TOKEN}\r\n\r\n"
                 .encode())
    got = 0
    while got < 256 * 1024:
        chunk = conn.recv(65536)
        if not chunk:
            break
        got += len(chunk)
    conn.close()
    check(got >= 256 * 1024, f"the big body started to arrive ({got} bytes)")
    check(Upstream.dropped.wait(LIMIT), "the relay stopped reading the upstream once its page dropped")
    check(proxy.wait_line(r"fetch\s+200 .*?/big", before) is not None, "the cut relay logged its line")
    for _ in range(3):
        status, _, body = request(fetch_path(f"http://{PUBLIC}:{HTTP_PORT}/hello"), page())
        check((status, body) == (200, HELLO), f"the proxy keeps serving after the drop (got {status})")


def pipelined_cases(proxy):
    """Requests sent ahead of a reply are answered in order; a page that closes behind them while
    its relay waits is seen at once (on Windows by reading them ahead)."""
    slow = fetch_path(f"http://{PUBLIC}:{HTTP_PORT}/slow-short")
    head = f"HTTP/1.1\r\nHost: x\r\nOrigin: {ORIGIN}\r\nX-Vesk-Token: {TOKEN}\r\n\r\n"
    with socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=LIMIT) as conn:
        conn.sendall(f"GET {slow} {head}GET /health {head}GET {fetch_path(f'http://{PUBLIC}:{HTTP_PORT}/hello')} "
                     f"HTTP/1.1\r\nHost: x\r\nOrigin: {ORIGIN}\r\nX-Vesk-Token: {TOKEN}\r\nConnection: close\r\n\r\n"
                     .encode())
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
    replies = parse_replies(data)
    check([r[0] for r in replies] == [200, 200, 200], f"three pipelined requests, three replies in order: "
          f"{[r[0] for r in replies]}")
    check(len(replies) == 3 and replies[0][2] == b"late\n" and replies[2][2] == HELLO and
          json.loads(replies[1][2]).get("ok") is True, "the pipelined replies' bodies")

    before = len(proxy.lines)
    slow = fetch_path(f"http://{PUBLIC}:{HTTP_PORT}/slow")
    began = time.monotonic()
    with socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=LIMIT) as conn:
        conn.sendall(f"GET {slow} {head}".encode())
        # Once the relay waits, the next request and the close come behind it: unread bytes
        # before the FIN, which Windows tells only once they are read.
        time.sleep(0.5)
        conn.sendall(f"GET /health {head}".encode())
        conn.shutdown(socket.SHUT_WR)
        line = proxy.wait_line(r"fetch\s+499 .*?/slow", before, limit=3.0)
    took = time.monotonic() - began
    check(line is not None and took < 3.0,
          f"a close behind pipelined bytes ends the waiting relay at once ({took:.2f} s, the upstream takes 4 s)")


def stop_case(proxy):
    """Ctrl-C while a relay waits on its upstream: the stop cuts the page's connection, the relay
    ends, and the proxy exits 0 long before the upstream would have answered."""
    conn = socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=LIMIT)
    before = len(proxy.lines)
    slow = fetch_path(f"http://{PUBLIC}:{HTTP_PORT}/slow")
    conn.sendall(f"GET {slow} HTTP/1.1\r\nHost: x\r\nOrigin: {ORIGIN}\r\nX-Vesk-Token: {TOKEN}\r\n\r\n".encode())
    time.sleep(0.5)
    code, took = proxy.interrupt()
    conn.close()
    check(code == 0 and took < 3.0, f"Ctrl-C ends the proxy with 0 at once (got {code} after {took:.2f} s)")
    check(proxy.wait_line(r"fetch\s+499 .*?/slow", before, limit=2.0) is not None, "the cut relay logged 499")
    line = proxy.wait_line(r"proxy stopped", limit=2.0)
    check(line is not None and re.search(r"\bstop\s+Ctrl-C\s+proxy stopped · \d", line) is not None,
          f"Ctrl-C: the stopped line ({line!r})")


# --- /ai ------------------------------------------------------------------------------------

# The arguments the proxy gives the tool for a new session, before the prompt.
AI_ARGS = ["-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--allowed-tools",
           ""]
# Windows' limit of a command line, its closing NUL included.
COMMAND_LINE_LIMIT = 32767


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def script(*steps):
    return "#stand-in\n" + "".join(step + "\n" for step in steps)


class AiTool:
    """One way of running the stand-in: its folder for WINEPATH, the program the proxy starts and
    the arguments that go before the tool's own (the shim's script), and a record of its runs."""

    def __init__(self, name, folder, program, leading):
        self.name, self.folder, self.program, self.leading = name, folder, program, leading
        self.runs = os.path.join(os.path.dirname(folder), name + "-runs")

    def environment(self):
        return {**os.environ, "WINEPATH": windows_path(self.folder),
                "VESK_TEST_CLAUDE_RUNS": windows_path(self.runs)}

    def clear_runs(self):
        if os.path.exists(self.runs):
            os.remove(self.runs)

    def recorded(self):
        """The streaming runs recorded so far: (arguments, prompt) as bytes."""
        if not os.path.exists(self.runs):
            return []
        found = []
        with open(self.runs) as lines:
            for line in lines:
                run = json.loads(line)
                if "prompt" in run:
                    found.append(([bytes.fromhex(a) for a in run["args"]], bytes.fromhex(run["prompt"])))
        return found


def make_tools(work, claude_exe, node_exe):
    """claude.exe alone in its folder; and a shim as npm writes it, with node.exe beside it."""
    base = os.path.join(work, "ai")
    shutil.rmtree(base, ignore_errors=True)
    direct = os.path.join(base, "tool")
    os.makedirs(direct)
    shutil.copy(claude_exe, os.path.join(direct, "claude.exe"))
    shim = os.path.join(base, "shim")
    os.makedirs(os.path.join(shim, "node_modules", "tool"))
    shutil.copy(node_exe, os.path.join(shim, "node.exe"))
    with open(os.path.join(shim, "node_modules", "tool", "cli.js"), "w") as out:
        out.write("// never read: the stand-in node takes its place\n")
    with open(os.path.join(shim, "claude.cmd"), "w", newline="\r\n") as out:
        out.write("@ECHO off\nGOTO start\n:find_dp0\nSET dp0=%~dp0\nEXIT /b\n:start\nSETLOCAL\nCALL :find_dp0\n\n"
                  "IF EXIST \"%dp0%\\node.exe\" (\n  SET \"_prog=%dp0%\\node.exe\"\n) ELSE (\n"
                  "  SET \"_prog=node\"\n  SET PATHEXT=%PATHEXT:;.JS;=;%\n)\n\n"
                  "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & \"%_prog%\"  "
                  "\"%dp0%\\node_modules\\tool\\cli.js\" %*\n")
    return [AiTool("exe", direct, windows_path(os.path.join(direct, "claude.exe")), []),
            AiTool("shim", shim, windows_path(os.path.join(shim, "node.exe")),
                   [windows_path(os.path.join(shim, "node_modules", "tool", "cli.js"))])]


class AiStream:
    """One /ai request over a raw connection, its reply's chunks taken apart as they arrive."""

    def __init__(self, prompt):
        body = json.dumps({"prompt": prompt}).encode()
        self.conn = socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=LIMIT)
        self.conn.sendall(f"POST /ai HTTP/1.1\r\nHost: 127.0.0.1:{PROXY_PORT}\r\nOrigin: {ORIGIN}\r\n"
                          f"X-Vesk-Token: {TOKEN}\r\nContent-Type: application/json\r\n"
                          f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        self.pending = b""
        self.status, self.headers, self.chunks = None, {}, []
        self.ended = False  # the closing chunk came
        self.broken = None  # what was wrong with the framing

    def body(self):
        return b"".join(self.chunks)

    def take(self):
        if self.status is None:
            head, found, rest = self.pending.partition(b"\r\n\r\n")
            if not found:
                return
            lines = head.decode("latin-1").split("\r\n")
            self.status = int(lines[0].split(" ")[1])
            for line in lines[1:]:
                name, _, value = line.partition(":")
                self.headers[name.strip().lower()] = value.strip()
            self.pending = rest
        while self.headers.get("transfer-encoding") == "chunked" and not self.ended:
            size_line, found, rest = self.pending.partition(b"\r\n")
            if not found:
                return
            size = int(size_line, 16)
            if len(rest) < size + 2:
                return
            if rest[size:size + 2] != b"\r\n":
                self.broken = "a chunk without its CR LF"
            if size == 0:
                self.ended = True
            else:
                self.chunks.append(rest[:size])
            self.pending = rest[size + 2:]

    def read(self, until, limit=LIMIT):
        """Reads until `until()` holds or the reply ends; whether it holds."""
        deadline = time.monotonic() + limit
        while not until() and not self.ended and time.monotonic() < deadline:
            self.conn.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                data = self.conn.recv(65536)
            except (TimeoutError, socket.timeout):
                break
            except OSError:
                data = b""
            if not data:
                break
            self.pending += data
            self.take()
        return until()

    def finish(self, limit=LIMIT):
        return self.read(lambda: self.ended, limit)

    def close(self):
        self.conn.close()


def beat_of(path):
    try:
        with open(path) as text:
            return text.read()
    except OSError:
        return None


def beating(path, limit=LIMIT):
    """Whether the heartbeat file changes (it may first have to appear) within the limit."""
    deadline = time.monotonic() + limit
    first = beat_of(path)
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = beat_of(path)
        if now is not None and first is not None and now != first:
            return True
        first = first if first is not None else now
    return False


def stopped_within(paths, limit):
    """Seconds until none of the heartbeats has changed for a whole second (the stand-in beats
    every 100 ms), or None when one still changes after the limit."""
    began = time.monotonic()
    last = {path: beat_of(path) for path in paths}
    quiet_since = began
    while time.monotonic() - began < limit + 1.0:
        time.sleep(0.05)
        now = {path: beat_of(path) for path in paths}
        if now != last:
            last, quiet_since = now, time.monotonic()
        elif time.monotonic() - quiet_since >= 1.0:
            return quiet_since - began
    return None


def ai_refused_case(proxy, name, message):
    """A tool that is not there or not understood: 503 with the reason, one failed line, no run."""
    before = len(proxy.lines)
    status, headers, body = post_ai("hi")
    check((status, body) == (503, error_body(message)), f"/ai {name}: 503 with the reason (got {status} {body!r})")
    check(headers.get("content-type") == "application/json", f"/ai {name}: JSON")
    line = proxy.wait_line(r"\bai\s+failed\s+", before, limit=2.0)
    check(line is not None and line.endswith(message), f"/ai {name}: the failed line ({line!r})")


def post_ai(prompt):
    body = json.dumps({"prompt": prompt}).encode()
    with socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=LIMIT) as conn:
        conn.sendall(f"POST /ai HTTP/1.1\r\nHost: x\r\nOrigin: {ORIGIN}\r\nX-Vesk-Token: {TOKEN}\r\n"
                     f"Connection: close\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
    return parse_replies(data)[0]


def ai_stream_case(proxy, tool):
    """The tool's lines reach the page as written, each line a chunk of its own, and the session
    ends with the closing chunk; the log tells the start and the end."""
    cases = [
        # name, steps, body
        ("stream-json lines, one write each", ['out {"type":"system","subtype":"init"}\\n', "lines 3",
                                               'out {"type":"result","total_cost_usd":0}\\n'],
         b'{"type":"system","subtype":"init"}\n' + b"".join(b'{"type":"stream_event","n":%d}\n' % i
                                                             for i in range(3)) +
         b'{"type":"result","total_cost_usd":0}\n'),
        ("CR LF and a last piece without line feed", ["out a\\r\\nb"], b"a\nb\n"),
        ("lines in pieces across writes", ["out one\\npar", "sleep 50", "out tial\\n"], b"one\npartial\n"),
    ]
    for name, steps, want in cases:
        before = len(proxy.lines)
        stream = AiStream(script(*steps))
        ended = stream.finish()
        stream.close()
        what = f"/ai through {tool.name}, {name}"
        check(ended and stream.broken is None, f"{what}: the reply ends with its closing chunk "
              f"({stream.status} {stream.broken})")
        check(stream.status == 200, f"{what}: status {stream.status}")
        got = {k: stream.headers.get(k) for k in ("content-type", "cache-control", "access-control-allow-origin",
                                                    "vary", "transfer-encoding")}
        check(got == {"content-type": "application/x-ndjson", "cache-control": "no-cache",
                      "access-control-allow-origin": ORIGIN, "vary": "Origin", "transfer-encoding": "chunked"},
              f"{what}: headers {got}")
        check(stream.body() == want, f"{what}: body {stream.body()!r}")
        check(all(c.endswith(b"\n") and c.count(b"\n") == 1 for c in stream.chunks),
              f"{what}: one line a chunk {stream.chunks!r}")
        check(proxy.wait_line(r"\bai\s+start\s+new session$", before) is not None and
              proxy.wait_line(r"\bai\s+done\s+new · \d", before) is not None, f"{what}: logged start and done")


def ai_prompt_cases(tool, work):
    """Every prompt reaches the tool byte for byte, after the dashes or on standard input when the
    command line would be too long (measured with the shim's script), and cmd.exe runs nothing."""
    injected = os.path.join(work, "injected")
    fixed = len(tool.program) + sum(1 + len(a) for a in tool.leading) + \
        sum(1 + (len(a) if a else 2) for a in AI_ARGS + ["--"]) + 1
    longest = COMMAND_LINE_LIMIT - 1 - fixed  # plain letters need no quotes
    cases = [
        # name, prompt, on standard input
        ("cmd.exe's operators", f"& echo INJECTED > {windows_path(injected)}", False),
        ("a pipe and a redirection", f"x | echo INJECTED > {windows_path(injected)} & exit", False),
        ("a leading dash", "--version", False),
        ("quotes and backslashes", 'say "hi" \\"x\\\\" end\\', False),
        ("percent, caret and bang", "%PATH% %~dp0 ^& !COMSPEC! %%", False),
        ("not ASCII", "h\u00e9llo \u2713 \U0001f600", False),
        ("the longest that fits the command line", "x" * longest, False),
        ("one byte more: on standard input", "x" * (longest + 1), True),
    ]
    for name, prompt, on_input in cases:
        tool.clear_runs()
        stream = AiStream(prompt)
        ended = stream.finish()
        stream.close()
        what = f"/ai through {tool.name}, {name}"
        check(ended and stream.status == 200 and stream.body() == b"",
              f"{what}: the session ends (got {stream.status} {stream.body()[:200]!r})")
        want_args = [a.encode() for a in tool.leading + AI_ARGS] + ([] if on_input else [b"--", prompt.encode()])
        runs = tool.recorded()
        check(runs == [(want_args, prompt.encode())],
              f"{what}: one run, its arguments and prompt exact "
              f"({[([x[:60] for x in a], len(p), p[:60]) for a, p in runs]})")
    check(not os.path.exists(injected), f"/ai through {tool.name}: no prompt ran a command")


def running_session(proxy, tool, work, name):
    """A session whose tool and grandchild beat and wait: the stream, and their heartbeats."""
    beats = [os.path.join(work, f"{tool.name}-{name}-tool"), os.path.join(work, f"{tool.name}-{name}-helper")]
    for path in beats:
        if os.path.exists(path):
            os.remove(path)
    before = len(proxy.lines)
    stream = AiStream(script(f"beat {windows_path(beats[0])}", f"helper {windows_path(beats[1])}",
                             "out first\\n", "sleep 60000"))
    started = stream.read(lambda: stream.body() == b"first\n")
    check(started and stream.status == 200, f"/ai through {tool.name}, {name}: the session runs "
          f"({stream.status} {stream.body()!r})")
    check(all(beating(path) for path in beats), f"/ai through {tool.name}, {name}: the tool and its grandchild beat")
    check(proxy.wait_line(r"\bai\s+start\s+new session$", before) is not None,
          f"/ai through {tool.name}, {name}: logged its start")
    return stream, beats


def ai_page_leaves_case(proxy, tool, work):
    stream, beats = running_session(proxy, tool, work, "page-leaves")
    before = len(proxy.lines)
    stream.close()
    took = stopped_within(beats, 5.0)
    check(took is not None, f"/ai through {tool.name}: the page leaving ends the tool and its grandchild "
          f"({took if took is None else round(took, 2)} s)")
    check(proxy.wait_line(r"\bai\s+stopped\s+new · \d.* · tab closed$", before) is not None,
          f"/ai through {tool.name}: logged the tab closed")


def ai_ctrl_c_case(proxy, tool, work):
    """Ctrl-C with a session running: the tool and its grandchild end, the page's stream ends, and
    the proxy exits 0 with its stopped line."""
    stream, beats = running_session(proxy, tool, work, "ctrl-c")
    before = len(proxy.lines)
    code, exited = proxy.interrupt()
    took = stopped_within(beats, 5.0)
    check(code == 0 and exited < 3.0, f"/ai through {tool.name}: Ctrl-C with a session running ends the proxy "
          f"with 0 at once (got {code} after {exited:.2f} s)")
    check(took is not None, f"/ai through {tool.name}: Ctrl-C ends the tool and its grandchild ({took} s)")
    stream.read(lambda: False, limit=2.0)
    check(not stream.ended, f"/ai through {tool.name}: the page's stream is cut, not ended as if the tool had "
          f"finished ({stream.body()!r})")
    stream.close()
    check(proxy.wait_line(r"\bai\s+stopped\s+new · \d.* · proxy stopped$", before, limit=2.0) is not None,
          f"/ai through {tool.name}: the session's stopped line")
    line = proxy.wait_line(r"\bstop\s+Ctrl-C\s+proxy stopped · \d", before, limit=2.0)
    check(line is not None, f"/ai through {tool.name}: Ctrl-C: the proxy's stopped line")


def ai_killed_case(proxy, tool, work):
    """The proxy's Wine process killed outright: its Job closes with it and kills the tool and its
    grandchild (under Wine, within about two seconds)."""
    stream, beats = running_session(proxy, tool, work, "killed")
    watch = threading.Thread(target=lambda: proxy.process.wait(LIMIT))
    proxy.process.kill()
    watch.start()
    took = stopped_within(beats, 10.0)
    watch.join(LIMIT)
    stream.close()
    check(took is not None, f"/ai through {tool.name}: kill -9 of the proxy ends the tool and its grandchild "
          f"({took if took is None else round(took, 2)} s)")


def ai_foreign_shim_case(exe, work):
    """A claude.cmd that runs anything but node is refused, and cmd.exe never reads it."""
    folder = os.path.join(work, "ai", "foreign")
    os.makedirs(folder)
    injected = os.path.join(work, "ai", "foreign-ran")
    shim = os.path.join(folder, "claude.cmd")
    with open(shim, "w", newline="\r\n") as out:
        out.write(f"@echo ran > {windows_path(injected)}\ncmd /c \"%~dp0\\cli.js\" %*\n")
    with open(os.path.join(folder, "cli.js"), "w") as out:
        out.write("\n")
    proxy = Proxy(exe, {**os.environ, "WINEPATH": windows_path(folder)})
    try:
        check(proxy.wait_line(r"\bready\b") is not None, "the proxy with a foreign shim is ready")
        ai_refused_case(proxy, "through a shim that does not run node",
                        f"claude: not run, the shim {windows_path(shim)} is not understood: the program it runs is "
                        "not node")
        check(not os.path.exists(injected), "/ai through a foreign shim: the shim never ran")
    finally:
        proxy.process.kill()
        proxy.process.wait(LIMIT)


def ai_cases(exe, tools, work):
    """Each way of running the tool on a proxy of its own; the first one's proxy ends by Ctrl-C,
    the second's by kill -9, each with a session running."""
    ai_foreign_shim_case(exe, work)
    for tool, last_case in zip(tools, (ai_ctrl_c_case, ai_killed_case)):
        proxy = Proxy(exe, tool.environment())
        try:
            ready = proxy.wait_line(r"\bready\b")
            check(ready is not None, f"the proxy with the tool through {tool.name} is ready ({ready!r})")
            if ready is None:
                continue
            ai_stream_case(proxy, tool)
            ai_prompt_cases(tool, work)
            ai_page_leaves_case(proxy, tool, work)
            last_case(proxy, tool, work)
        finally:
            if proxy.process.poll() is None:
                proxy.process.kill()
                proxy.process.wait(LIMIT)
            if failures:
                print(f"--- the proxy's output (the tool through {tool.name})\n" + "\n".join(proxy.lines))


def inside(exe, claude_exe, node_exe, work):
    os.makedirs(work, exist_ok=True)
    prefix = os.path.join(work, "wine")
    os.environ.update(WINEPREFIX=prefix, WINEDEBUG="-all")
    make_ca(os.path.join(work, "ca"))
    set_up_namespace(work)
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as top:
        version = re.search(r"project\(vesk-proxy VERSION ([0-9.]+)", top.read()).group(1)

    # This namespace's own wineserver, before any program: Wine makes the sockets in it.
    began = time.monotonic()
    subprocess.run(["wineserver", "-p"], check=False, timeout=30)
    subprocess.run(["wine", "cmd", "/c", "exit"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120, check=False)
    print(f"e2e: wine ready in {time.monotonic() - began:.1f} s", flush=True)
    try:
        serve_upstream()
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(work, "ca", "server.pem"), os.path.join(work, "ca", "server.key"))
        serve_upstream(tls, TLS_PORT)
        proxy = Proxy(exe)
        try:
            ready = proxy.wait_line(r"\bready\b")
            check(ready is not None, f"the proxy is ready ({ready!r})")
            if ready is None:
                print("\n".join(proxy.lines))
                return
            health_cases(version)
            gate_cases()
            fetch_cases()
            dropped_page_cases(proxy)
            pipelined_cases(proxy)
            ai_refused_case(proxy, "without the tool", "claude is not installed, so there is no session to start")
            stop_case(proxy)
        finally:
            if proxy.process.poll() is None:
                proxy.process.kill()
                proxy.process.wait(LIMIT)
            if failures:
                print("--- the proxy's output\n" + "\n".join(proxy.lines))
        ai_cases(exe, make_tools(work, claude_exe, node_exe), work)
    finally:
        subprocess.run(["wineserver", "-k"], check=False, timeout=30)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    exe, claude_exe, node_exe, work = (os.path.abspath(arg) for arg in sys.argv[1:])
    if os.environ.get(INSIDE) != "1":
        began = time.monotonic()
        code = subprocess.run(["unshare", "--mount", "--net", sys.executable, os.path.abspath(__file__), exe,
                               claude_exe, node_exe, work],
                              env={**os.environ, INSIDE: "1"}, timeout=600, check=False).returncode
        print(f"e2e: took {time.monotonic() - began:.1f} s", flush=True)
        sys.exit(code)
    inside(exe, claude_exe, node_exe, work)
    print(f"e2e: {len(failures)} failed" if failures else "e2e: all passed", flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
