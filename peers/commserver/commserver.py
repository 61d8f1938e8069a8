#!/usr/bin/env python3
"""Stand-in of the management server, for tests and the demo, on loopback only.

  commserver.py --state DIR --ready FILE [--backup-address 127.0.0.2]
                [--max-seconds 600] [--host NAME]...

Binds 127.0.0.1 (and the backup address, on the same port numbers) with an
HTTP and an HTTPS listener, a forward proxy and a control listener, all on
ephemeral ports, and writes FILE (JSON): pid, ports, the CA file, host names.
The certificates are made with the openssl command in DIR at start: a CA and
a server certificate for the host names and the backup address, plus a
certificate of a CA nobody trusts and an expired one, served when the control
asks for them.

Control: POST a JSON object {"op": ...} to the control port; the reply is
JSON. Operations:
  route     {path, [prefix], [method], [times], reply fields...}: the reply of
            a path (the newest matching route wins; `times` uses it up)
  clear     drops every route (and, with "log": true, the request log)
  log       {[since]}: the request log from that index on
  listener  {name: "http"|"https"|"proxy", open: bool}: shut or reopen a
            listener (its port stays the same; shutting also ends its
            connections)
  cert      {mode: "good"|"unknown_ca"|"expired"}: what the HTTPS listener
            presents from the next connection on
  proxy     {auth: "user:pw" | null}: Basic credentials the proxy demands
  stop      ends the program
and those of lists.py (sign-on, posts, signed lists), updates.py (update
channels) and uploads.py (announcements, the chunk server), unless
--no-lists.
Reply fields of a route: status, reason, body (text, Latin-1), body_hex or
body_size (that many bytes of a pattern),
headers ([[name, value]...]), encoding ("gzip", "deflate", "corrupt-deflate"),
last_modified (answers 304 to a matching If-Modified-Since), declared_length
(a Content-Length above the bytes sent, then close), endless (a body without
end, until the client closes), hang (no reply at all), drip ([bytes, ms]:
the reply in pieces), close_after (the connection is closed after the reply,
without saying so), reset (the connection is reset when the request came).

The program ends by itself after --max-seconds, or at "stop".
"""

import argparse
import base64
import gzip
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)


class State:
    """What the control changes and the listeners read; one lock guards all."""

    def __init__(self):
        self.lock = threading.Lock()
        self.routes = []  # newest last
        self.log = []
        self.cert_mode = "good"
        self.contexts = {}
        self.proxy_auth = None
        self.next_conn = 0
        self.stopping = threading.Event()
        self.ports = {}
        self.servers = {}  # name -> list of servers (one per address)
        self.handlers_of = {}  # name -> set of live sockets
        self.extra_handlers = []  # callables(handler) -> bool, for later protocols

    def conn_id(self):
        with self.lock:
            self.next_conn += 1
            return self.next_conn

    def add_log(self, entry):
        with self.lock:
            entry["index"] = len(self.log)
            entry["time"] = time.time()
            self.log.append(entry)

    def find_route(self, method, path):
        bare = path.split("?", 1)[0]
        with self.lock:
            for i in range(len(self.routes) - 1, -1, -1):
                r = self.routes[i]
                if r.get("method") and r["method"] != method:
                    continue
                p = r["path"]
                hit = (path.startswith(p) or bare.startswith(p)) if r.get("prefix") else (path == p or bare == p)
                if not hit:
                    continue
                if "times" in r:
                    r["times"] -= 1
                    if r["times"] <= 0:
                        del self.routes[i]
                return dict(r)
        return None


STATE = State()


# ---- certificates ----

def run_openssl(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(d, name, cn):
    run_openssl(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", name + ".key", "-out", name + ".pem", "-days", "3650", "-subj", "/CN=" + cn,
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                d)


def make_leaf(d, name, ca, sans, start=None, end=None):
    run_openssl(["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + sans[0].split(":", 1)[1]], d)
    with open(os.path.join(d, name + ".ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=" + ",".join(sans) + "\n"
                "extendedKeyUsage=serverAuth\n")
    if start is None:
        run_openssl(["x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                     "-CAcreateserial", "-out", name + ".pem", "-days", "825", "-extfile", name + ".ext"], d)
        return
    # Dates in the past need the ca command and its small database.
    db = os.path.join(d, name + "-db")
    os.makedirs(db, exist_ok=True)
    open(os.path.join(db, "index.txt"), "w").close()
    with open(os.path.join(db, "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(d, name + ".cnf"), "w") as f:
        f.write("[ca]\ndefault_ca=c\n[c]\ndir=%s\ndatabase=$dir/index.txt\nserial=$dir/serial\n"
                "new_certs_dir=$dir\ndefault_md=sha256\npolicy=p\nunique_subject=no\ncopy_extensions=none\n"
                "[p]\ncommonName=supplied\n" % db)
    run_openssl(["ca", "-batch", "-notext", "-config", name + ".cnf", "-in", name + ".csr", "-cert", ca + ".pem",
                 "-keyfile", ca + ".key", "-out", name + ".pem", "-startdate", start, "-enddate", end,
                 "-extfile", name + ".ext"], d)


def make_certificates(d, hosts, backup):
    os.makedirs(d, exist_ok=True)
    sans = ["DNS:" + h for h in hosts] + (["IP:" + backup] if backup else [])
    make_ca(d, "ca", "Vyk Test Root")
    make_leaf(d, "server", "ca", sans)
    make_ca(d, "other-ca", "Vyk Unknown Root")
    make_leaf(d, "other", "other-ca", sans)
    make_leaf(d, "expired", "ca", sans, "20200101000000Z", "20200201000000Z")
    for mode, name in (("good", "server"), ("unknown_ca", "other"), ("expired", "expired")):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(d, name + ".pem"), os.path.join(d, name + ".key"))
        STATE.contexts[mode] = ctx
    return os.path.join(d, "ca.pem")


# ---- replies ----

def raw_deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def route_body(r):
    if "body_bytes" in r:  # from the server's own handlers, never from the control
        return r["body_bytes"]
    if "body_size" in r:
        return bytes(range(256)) * (int(r["body_size"]) // 256) + b"\x5a" * (int(r["body_size"]) % 256)
    if "body_hex" in r:
        return bytes.fromhex(r["body_hex"])
    if "body_b64" in r:
        return base64.b64decode(r["body_b64"])
    return r.get("body", "").encode("latin-1")


REASONS = {100: "Continue", 102: "Processing", 200: "OK", 204: "No Content", 206: "Partial Content",
           302: "Found", 304: "Not Modified", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
           404: "Not Found", 407: "Proxy Authentication Required", 410: "Gone", 417: "Expectation Failed",
           418: "I'm a teapot", 500: "Internal Server Error", 502: "Bad Gateway", 505: "HTTP Version Not Supported"}


def wait_for_close(sock):
    """Until the peer closes or the program ends; what the peer sends is dropped."""
    while not STATE.stopping.is_set():
        try:
            r, _, _ = select.select([sock], [], [], 0.2)
            if r and not sock.recv(65536):
                return
        except (OSError, ValueError):
            return


class ServiceHandler(BaseHTTPRequestHandler):
    """The server's HTTP and HTTPS listeners: routes, faults and the log."""

    protocol_version = "HTTP/1.1"
    listener = "http"
    tls = False

    def setup(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn = STATE.conn_id()
        if self.tls:
            with STATE.lock:
                ctx = STATE.contexts[STATE.cert_mode]
            self.request.settimeout(30)
            try:
                self.request = ctx.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                STATE.add_log({"conn": self.conn, "listener": self.listener, "tls_error": str(e)})
                self.failed = True
                return
            self.request.settimeout(None)
        with STATE.lock:
            STATE.handlers_of.setdefault(self.listener, set()).add(self.request)
        super().setup()

    failed = False

    def handle(self):
        if not self.failed:
            super().handle()

    def finish(self):
        if self.failed:
            return
        with STATE.lock:
            STATE.handlers_of.get(self.listener, set()).discard(self.request)
        try:
            super().finish()
        except OSError:
            pass

    def log_message(self, fmt, *args):
        pass

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def entry(self, body):
        e = {"conn": self.conn, "listener": self.listener, "tls": self.tls,
             "local": "%s:%d" % self.request.getsockname()[:2], "method": self.command, "path": self.path,
             "version": self.request_version,
             "headers": ["%s: %s" % (k, v) for k, v in self.headers.items()], "body_hex": body.hex()}
        enc = self.headers.get("Content-Encoding")
        if enc == "deflate":
            try:
                e["decoded_hex"] = zlib.decompress(body).hex()
            except zlib.error as err:
                e["decode_error"] = str(err)
        else:
            e["decoded_hex"] = e["body_hex"]
        return e

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_HEAD(self):
        self.serve()

    def serve(self):
        body = self.read_body()
        e = self.entry(body)
        STATE.add_log(e)
        r = STATE.find_route(self.command, self.path)
        if r is None:
            for extra in STATE.extra_handlers:
                if extra(self, e, body):
                    return
            r = {"status": 404}
        self.reply(r)

    def send_all(self, data):
        self.wfile.write(data)

    def reply(self, r):
        if r.get("reset"):
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.request.close()
            return
        if r.get("hang"):
            self.close_connection = True
            wait_for_close(self.request)
            return
        status = int(r.get("status", 200))
        body = route_body(r)
        headers = [list(h) for h in r.get("headers", [])]
        lm = r.get("last_modified")
        if lm is not None:
            if self.headers.get("If-Modified-Since") == lm:
                status, body = 304, b""
            headers.append(["Last-Modified", lm])
        enc = r.get("encoding")
        if enc == "gzip":
            body = gzip.compress(body)
            headers.append(["Content-Encoding", "gzip"])
        elif enc == "deflate":
            body = raw_deflate(body)
            headers.append(["Content-Encoding", "deflate"])
        elif enc == "corrupt-deflate":
            body = b"\xff\xfe\xfd\xfc" + raw_deflate(body)
            headers.append(["Content-Encoding", "deflate"])
        no_body = status < 200 or status in (204, 304)
        head = "HTTP/1.1 %d %s\r\n" % (status, r.get("reason", REASONS.get(status, "Status")))
        if no_body:
            body = b""
        elif r.get("endless"):
            headers.append(["Connection", "close"])
        else:
            headers.append(["Content-Length", str(r.get("declared_length", len(body)))])
        for k, v in headers:
            head += "%s: %s\r\n" % (k, v)
        data = head.encode("latin-1") + b"\r\n" + body
        if status < 200:
            # An interim reply that no final one follows.
            self.close_connection = True
            self.send_all(data)
            return
        try:
            if r.get("endless"):
                self.close_connection = True
                self.send_all(data)
                block = b"\0" * 65536
                while not STATE.stopping.is_set():
                    self.send_all(block)
                return
            drip = r.get("drip")
            if drip:
                size, ms = int(drip[0]), int(drip[1])
                for i in range(0, len(data), size):
                    if STATE.stopping.is_set():
                        break
                    self.send_all(data[i:i + size])
                    time.sleep(ms / 1000.0)
            else:
                self.send_all(data)
            if "declared_length" in r or r.get("close_after"):
                self.close_connection = True
                self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            self.close_connection = True


class HttpsHandler(ServiceHandler):
    listener = "https"
    tls = True


# ---- the forward proxy ----

def proxy_refuses(handler):
    with STATE.lock:
        want = STATE.proxy_auth
    if want is None:
        return False
    given = handler.headers.get("Proxy-Authorization", "")
    if given == "Basic " + base64.b64encode(want.encode("latin-1")).decode():
        return False
    handler.send_all(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                     b"Proxy-Authenticate: Basic realm=\"vyk\"\r\nContent-Length: 0\r\n\r\n")
    return True


def pump(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class ProxyHandler(BaseHTTPRequestHandler):
    """A forward proxy in front of this server's own listeners: it never
    reaches any other host."""

    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn = STATE.conn_id()
        with STATE.lock:
            STATE.handlers_of.setdefault("proxy", set()).add(self.request)
        super().setup()

    def finish(self):
        with STATE.lock:
            STATE.handlers_of.get("proxy", set()).discard(self.request)
        try:
            super().finish()
        except OSError:
            pass

    def log_message(self, fmt, *args):
        pass

    def send_all(self, data):
        self.wfile.write(data)

    def note(self):
        auth = self.headers.get("Proxy-Authorization")
        e = {"conn": self.conn, "listener": "proxy", "method": self.command, "path": self.path,
             "headers": ["%s: %s" % (k, v) for k, v in self.headers.items()]}
        if auth and auth.startswith("Basic "):
            e["proxy_user"] = base64.b64decode(auth[6:]).decode("latin-1")
        STATE.add_log(e)

    def do_CONNECT(self):
        self.note()
        if proxy_refuses(self):
            return
        port = self.path.rsplit(":", 1)[-1]
        plain = port in ("80", str(STATE.ports["http"]))
        up = socket.create_connection(("127.0.0.1", STATE.ports["http" if plain else "https"]))
        self.send_all(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.close_connection = True
        t = threading.Thread(target=pump, args=(up, self.request), daemon=True)
        t.start()
        pump(self.request, up)
        t.join()

    def forward(self):
        self.note()
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n > 0 else b""
        if proxy_refuses(self):
            return
        if not self.path.startswith("http://"):
            self.send_all(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return
        rest = self.path[len("http://"):]
        path = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
        lines = ["%s %s HTTP/1.1" % (self.command, path)]
        for k, v in self.headers.items():
            if k.lower() not in ("proxy-authorization", "proxy-connection", "connection"):
                lines.append("%s: %s" % (k, v))
        lines.append("Connection: close")
        up = socket.create_connection(("127.0.0.1", STATE.ports["http"]))
        up.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        reply = b""
        while True:
            data = up.recv(65536)
            if not data:
                break
            reply += data
        up.close()
        self.send_all(reply)

    do_GET = forward
    do_POST = forward


# ---- listeners and control ----

class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def open_listener(name, handler, addresses, port=0):
    servers = []
    for addr in addresses:
        s = Server((addr, port), handler)
        port = s.server_address[1]
        servers.append(s)
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    STATE.servers[name] = (servers, handler, addresses)
    STATE.ports[name] = port
    return port


def open_on_free_port(name, handler, addresses):
    """The same port number on every address: retried when another program
    holds it on the second one."""
    for _ in range(50):
        first = Server((addresses[0], 0), handler)
        port = first.server_address[1]
        try:
            rest = [Server((a, port), handler) for a in addresses[1:]]
        except OSError:
            first.server_close()
            continue
        for s in [first] + rest:
            threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
        STATE.servers[name] = ([first] + rest, handler, addresses)
        STATE.ports[name] = port
        return port
    raise OSError("no port free on " + ",".join(addresses))


def set_listener(name, open_it):
    servers, handler, addresses = STATE.servers[name]
    if not open_it:
        for s in servers:
            s.shutdown()
            s.server_close()
        with STATE.lock:
            live = list(STATE.handlers_of.get(name, ()))
        for sock in live:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        STATE.servers[name] = ([], handler, addresses)
    elif not servers:
        open_listener(name, handler, addresses, STATE.ports[name])


def stop():
    STATE.stopping.set()
    lists = sys.modules.get("lists")
    if lists is not None and lists.LISTS is not None:
        lists.LISTS.ring.close()  # its gpg-agent ends with the program
    threading.Thread(target=lambda: (time.sleep(0.05), os._exit(0)), daemon=True).start()


CONTROL_OPS = {}


def control_op(name):
    def wrap(fn):
        CONTROL_OPS[name] = fn
        return fn
    return wrap


@control_op("route")
def op_route(req):
    r = {k: v for k, v in req.items() if k != "op"}
    if "path" not in r:
        raise ValueError("route needs a path")
    with STATE.lock:
        STATE.routes.append(r)
    return {}


@control_op("clear")
def op_clear(req):
    with STATE.lock:
        STATE.routes = []
        if req.get("log"):
            STATE.log = []
    return {}


@control_op("log")
def op_log(req):
    since = int(req.get("since", 0))
    with STATE.lock:
        return {"log": STATE.log[since:]}


@control_op("listener")
def op_listener(req):
    set_listener(req["name"], bool(req["open"]))
    return {}


@control_op("cert")
def op_cert(req):
    if req["mode"] not in STATE.contexts:
        raise ValueError("unknown certificate mode")
    with STATE.lock:
        STATE.cert_mode = req["mode"]
    return {}


@control_op("proxy")
def op_proxy(req):
    with STATE.lock:
        STATE.proxy_auth = req.get("auth")
    return {}


@control_op("stop")
def op_stop(req):
    stop()
    return {}


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        try:
            req = json.loads(self.rfile.read(n) or b"{}")
            out = CONTROL_OPS[req.get("op")](req)
            code = 200
        except Exception as e:  # a bad control request is the test's fault: say why
            out, code = {"error": "%s: %s" % (type(e).__name__, e)}, 400
        data = json.dumps(out).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main(argv=None):
    ap = argparse.ArgumentParser(description="management server stand-in (loopback only)")
    ap.add_argument("--state", required=True)
    ap.add_argument("--ready", required=True)
    ap.add_argument("--backup-address", default=None)
    ap.add_argument("--max-seconds", type=float, default=600)
    ap.add_argument("--host", action="append", default=None,
                    help="a host name of the server certificate (repeatable)")
    ap.add_argument("--no-lists", action="store_true",
                    help="no sign-on, posts, lists and updates (plain routes only; no GnuPG needed)")
    args = ap.parse_args(argv)
    global ARGS
    ARGS = args
    if args.backup_address and not args.backup_address.startswith("127."):
        ap.error("the backup address must be a loopback address")
    hosts = args.host or ["comm.karvesto.net", "update.karvesto.net", "localhost"]
    os.makedirs(args.state, exist_ok=True)
    ca = make_certificates(os.path.join(args.state, "certs"), hosts, args.backup_address)
    addresses = ["127.0.0.1"] + ([args.backup_address] if args.backup_address else [])
    open_on_free_port("http", ServiceHandler, addresses)
    open_on_free_port("https", HttpsHandler, addresses)
    open_listener("proxy", ProxyHandler, ["127.0.0.1"])
    control = Server(("127.0.0.1", 0), ControlHandler)
    threading.Thread(target=control.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    if not args.no_lists:
        import lists
        import updates
        import uploads
        lists.install(sys.modules[__name__], args)
        updates.install(sys.modules[__name__], lists, args)
        uploads.install(sys.modules[__name__], lists, args)
    ready = {"pid": os.getpid(), "http_port": STATE.ports["http"], "https_port": STATE.ports["https"],
             "proxy_port": STATE.ports["proxy"], "control_port": control.server_address[1], "ca_file": ca,
             "hosts": hosts, "addresses": addresses}
    tmp = args.ready + ".tmp"
    with open(tmp, "w") as f:
        json.dump(ready, f)
    os.rename(tmp, args.ready)
    STATE.stopping.wait(args.max_seconds)
    stop()
    time.sleep(1)


ARGS = None

if __name__ == "__main__":
    main()
