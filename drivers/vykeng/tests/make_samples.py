#!/usr/bin/env python3
"""Writes the scan engine's test samples into a folder (standard library only).

make_samples.py FOLDER PATTERN_HEX

  pattern.bin      random bytes with the pattern in the middle
  clean.bin        random bytes without it
  zipzip.zip       the pattern deflated into a zip in a zip ("inner/evil.bin")
  stream.pdf       the pattern inside a deflated PDF stream
  nested17.zip     zips nested 17 deep, the pattern innermost
  nested30.zip     and 30 deep
  truncated.zip    a zip cut in the middle of its member
  truncated.exe    a PE header cut short
"""
import io
import os
import struct
import sys
import zipfile
import zlib


def zip_of(name, data):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(name, data)
    return out.getvalue()


def main():
    folder, pattern = sys.argv[1], bytes.fromhex(sys.argv[2])
    os.makedirs(folder, exist_ok=True)

    def put(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    put("pattern.bin", os.urandom(4096) + pattern + os.urandom(4096))
    put("clean.bin", os.urandom(8192))
    inner = io.BytesIO()
    with zipfile.ZipFile(inner, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("readme.txt", b"nothing here\n" * 50)
        z.writestr("inner/evil.bin", os.urandom(700) + pattern + os.urandom(700))
    put("zipzip.zip", zip_of("inner.zip", inner.getvalue()))
    stream = zlib.compress(b"BT /F1 12 Tf (hello) Tj ET " + pattern + b" BT ET")
    pdf = (b"%PDF-1.4\n1 0 obj\n<< /Length " + str(len(stream)).encode() +
           b" /Filter /FlateDecode >>\nstream\n" + stream + b"\nendstream\nendobj\n" +
           b"trailer\n<< /Root 1 0 R >>\n%%EOF\n")
    put("stream.pdf", pdf)
    for depth in (17, 30):
        data = os.urandom(100) + pattern
        name = "evil.bin"
        for level in range(depth):
            data = zip_of(name, data)
            name = "level%d.zip" % level
        put("nested%d.zip" % depth, data)
    whole = zip_of("member.bin", os.urandom(20000) + pattern)
    put("truncated.zip", whole[: len(whole) // 2])
    mz = bytearray(b"MZ" + b"\0" * 0x3A + struct.pack("<I", 0x80) + b"\0" * 0x40)
    mz += b"PE\0\0" + struct.pack("<HHIIIHH", 0x14C, 3, 0, 0, 0, 0xE0, 0x102)
    put("truncated.exe", bytes(mz) + b"\x0b\x01" + os.urandom(20))


if __name__ == "__main__":
    main()
