"""Loopback traffic of the booted machine's tests, run in its namespace.

loopback.py tcp 4|6 PORT   a server process and a client process exchange
                           "ping" and "pong"; prints "server PID",
                           "client PID PORT" and "reply TEXT" or
                           "error NAME SECONDS".
loopback.py udp 4|6 PORT   one datagram each way; prints "server PID",
                           "client PID PORT", "got TEXT" or "got none" (the
                           server), "reply TEXT" or "reply none".
"""
import os
import socket
import subprocess
import sys
import time


def host(family):
    return "::1" if family == "6" else "127.0.0.1"


def af(family):
    return socket.AF_INET6 if family == "6" else socket.AF_INET


def serve_tcp(family, port):
    s = socket.socket(af(family), socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host(family), port))
    s.listen(4)
    print(os.getpid(), flush=True)
    s.settimeout(30)
    try:
        c, _ = s.accept()
    except socket.timeout:
        return
    c.settimeout(30)
    if c.recv(100) == b"ping":
        c.sendall(b"pong")
    c.recv(100)
    c.close()


def connect_tcp(family, port):
    start = time.monotonic()
    c = socket.socket(af(family), socket.SOCK_STREAM)
    c.settimeout(30)
    try:
        c.connect((host(family), port))
        print(os.getpid(), c.getsockname()[1], flush=True)
        c.sendall(b"ping")
        print("reply", c.recv(100).decode(), flush=True)
    except OSError as e:
        print(os.getpid(), 0, flush=True)
        print("error", type(e).__name__, "%.3f" % (time.monotonic() - start), flush=True)
    c.close()


def serve_udp(family, port):
    s = socket.socket(af(family), socket.SOCK_DGRAM)
    s.bind((host(family), port))
    print(os.getpid(), flush=True)
    # Long enough for a loaded machine to start the client.
    s.settimeout(15)
    try:
        data, peer = s.recvfrom(100)
        print("got", data.decode(), flush=True)
        s.sendto(b"back", peer)
    except socket.timeout:
        print("got none", flush=True)


def send_udp(family, port):
    s = socket.socket(af(family), socket.SOCK_DGRAM)
    s.sendto(b"hello", (host(family), port))
    print(os.getpid(), s.getsockname()[1], flush=True)
    s.settimeout(15)
    try:
        print("reply", s.recvfrom(100)[0].decode(), flush=True)
    except socket.timeout:
        print("reply none", flush=True)


def main():
    mode, family, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode.startswith("-"):
        {"-serve-tcp": serve_tcp, "-connect-tcp": connect_tcp, "-serve-udp": serve_udp,
         "-send-udp": send_udp}[mode](family, port)
        return
    me = os.path.abspath(__file__)
    server = subprocess.Popen([sys.executable, me, "-serve-" + mode, family, str(port)], stdout=subprocess.PIPE,
                              text=True)
    print("server", server.stdout.readline().strip(), flush=True)
    client = subprocess.run([sys.executable, me, "-connect-tcp" if mode == "tcp" else "-send-udp", family,
                             str(port)], stdout=subprocess.PIPE, text=True, timeout=60)
    lines = client.stdout.splitlines()
    print("client", lines[0] if lines else "? 0")
    for line in lines[1:]:
        print(line)
    if any(line.startswith("error") for line in lines):
        server.kill()
    try:
        rest, _ = server.communicate(timeout=40)
    except subprocess.TimeoutExpired:
        server.kill()
        rest, _ = server.communicate()
    sys.stdout.write(rest)


if __name__ == "__main__":
    main()
