"""Loopback TCP timings for net_bench.sh: run in the namespace measured.

net_bench.py cycles N    N connect-send-close cycles to a local server
                         (each sends 100 bytes and waits for the server's
                         1-byte answer); prints "cycles N SECONDS"
net_bench.py bulk MIB    MIB mebibytes over one connection in 64 KiB
                         writes; prints "bulk MIB SECONDS"
net_bench.py refused N   N connects to a local server that the monitor
                         refuses; each must fail with "Connection
                         refused"; prints "refused N SLOWEST-SECONDS"
"""
import os
import socket
import subprocess
import sys
import time

PORT = 5590


def serve(kind):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", PORT))
    s.listen(64)
    print("ready", flush=True)
    while True:
        c, _ = s.accept()
        if kind != "bulk":
            c.recv(100)
            c.sendall(b"k")
            c.close()
            continue
        total = 0
        while True:
            d = c.recv(1 << 20)
            if not d:
                break
            total += len(d)
        c.sendall(str(total).encode())
        c.close()
        return


def main():
    kind, n = sys.argv[1], int(sys.argv[2])
    if kind.startswith("-"):
        serve(kind[1:])
        return
    server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "-" + kind, "0"], stdout=subprocess.PIPE,
                              text=True)
    server.stdout.readline()
    start = time.monotonic()
    if kind == "refused":
        slowest = 0.0
        for _ in range(n):
            t = time.monotonic()
            try:
                socket.create_connection(("127.0.0.1", PORT)).close()
                sys.exit("net_bench: a connect was not refused")
            except ConnectionRefusedError:
                pass
            slowest = max(slowest, time.monotonic() - t)
        print(kind, n, "%.3f" % slowest, flush=True)
        server.kill()
        return
    if kind == "cycles":
        for _ in range(n):
            c = socket.create_connection(("127.0.0.1", PORT))
            c.sendall(b"x" * 100)
            c.recv(1)
            c.close()
    else:
        c = socket.create_connection(("127.0.0.1", PORT))
        block = b"x" * 65536
        for _ in range(n * 16):
            c.sendall(block)
        c.shutdown(socket.SHUT_WR)
        got = int(c.recv(100))
        assert got == n << 20, got
        c.close()
    print(kind, n, "%.3f" % (time.monotonic() - start), flush=True)
    server.kill()


if __name__ == "__main__":
    main()
