#!/usr/bin/env python3
"""End-to-end cases of the real vesk-proxy.exe under Wine.

Usage: tests/windows/e2e.py <vesk-proxy.exe> <work folder>

Re-runs itself under `unshare --mount --net`: the cases bring up the namespace's loopback with
a public test address, name it in a private hosts file, trust a throw-away CA through a bind
mount over the host's root bundle (from which Wine builds the Windows ROOT store), run their
own upstream servers (plain HTTP and HTTPS) and start the proxy under a Wine prefix and
wineserver of the namespace's own. Nothing can leave the namespace.
"""
import http.server
import json
import os
import re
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
    def __init__(self, exe):
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen(["wine", exe, "--port", str(PROXY_PORT), "--token", TOKEN],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for raw in self.process.stdout:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self.changed.notify_all()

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
    began = time.monotonic()
    proxy.process.send_signal(signal.SIGINT)
    try:
        code = proxy.process.wait(LIMIT)
    except subprocess.TimeoutExpired:
        proxy.process.kill()
        code = None
    took = time.monotonic() - began
    conn.close()
    check(code == 0 and took < 3.0, f"Ctrl-C ends the proxy with 0 at once (got {code} after {took:.2f} s)")
    check(proxy.wait_line(r"fetch\s+499 .*?/slow", before, limit=2.0) is not None, "the cut relay logged 499")
    line = proxy.wait_line(r"proxy stopped", limit=2.0)
    check(line is not None and re.search(r"\bstop\s+Ctrl-C\s+proxy stopped · \d", line) is not None,
          f"Ctrl-C: the stopped line ({line!r})")


def inside(exe, work):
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
            stop_case(proxy)
        finally:
            if proxy.process.poll() is None:
                proxy.process.kill()
                proxy.process.wait(LIMIT)
            if failures:
                print("--- the proxy's output\n" + "\n".join(proxy.lines))
    finally:
        subprocess.run(["wineserver", "-k"], check=False, timeout=30)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    exe, work = (os.path.abspath(arg) for arg in sys.argv[1:])
    if os.environ.get(INSIDE) != "1":
        began = time.monotonic()
        code = subprocess.run(["unshare", "--mount", "--net", sys.executable, os.path.abspath(__file__), exe, work],
                              env={**os.environ, INSIDE: "1"}, timeout=600, check=False).returncode
        print(f"e2e: took {time.monotonic() - began:.1f} s", flush=True)
        sys.exit(code)
    inside(exe, work)
    print(f"e2e: {len(failures)} failed" if failures else "e2e: all passed", flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
