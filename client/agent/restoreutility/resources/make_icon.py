#!/usr/bin/env python3
"""Draws the recovery utility's window icon (standard library only): a
drive with a green arrow coming back out of it, at 16 and 32 pixels, as
one .ico of PNG images. Run again after a change; the .ico is kept in
the repository."""
import math
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "32512.ico")


def png(w, h, pixel):
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        for x in range(w):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def icon_pixel(size):
    s = size / 32.0

    def pixel(x, y):
        fx, fy = (x + 0.5) / s, (y + 0.5) / s
        # The drive: a grey box in the lower half.
        if 3 <= fx <= 29 and 17 <= fy <= 28:
            if fx > 23 and 21 <= fy <= 24:
                return (60, 200, 60, 255)  # its light
            edge = fx < 4 or fx > 28 or fy < 18 or fy > 27
            return (90, 90, 100, 255) if edge else (170, 172, 180, 255)
        # The arrow: a green ring's upper part with its head on the left.
        d = math.hypot(fx - 16, fy - 15)
        a = math.degrees(math.atan2(15 - fy, fx - 16))
        if 7 <= d <= 11 and 0 <= a <= 160:
            return (30, 150, 40, 255)
        if 2 <= fx <= 11 and 11 <= fy <= 17 and abs(fx - 6.5) <= (17 - fy) * 0.9:
            return (30, 150, 40, 255)
        return (0, 0, 0, 0)

    return pixel


images = [png(n, n, icon_pixel(n)) for n in (16, 32)]
header = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
entries = b""
for n, data in zip((16, 32), images):
    entries += struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
with open(OUT, "wb") as f:
    f.write(header + entries + b"".join(images))
