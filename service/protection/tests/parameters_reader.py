#!/usr/bin/env python3
"""Reads the driver's "Parameters" value from "vyk-reg query" output on
stdin and prints its fields, one "name=value" a line, at the record's byte offsets."""
import re
import struct
import sys


def text(data, offset, size):
    raw = data[offset:offset + size]
    out = raw.decode("utf-16-le", "replace")
    return out.split("\0", 1)[0]


def show(fields):
    # One "name=value" line each; lists joined by commas.
    for k, v in fields.items():
        if isinstance(v, list):
            v = ",".join(str(x) for x in v)
        elif isinstance(v, bool):
            v = int(v)
        print("%s=%s" % (k, v))


def main():
    m = re.search(r"REG_BINARY\s+([0-9a-fA-F ]+)", sys.stdin.read())
    if not m:
        show({"error": "no binary value"})
        return 1
    data = bytes.fromhex(m.group(1).replace(" ", ""))
    show({
        "size": len(data),
        "drive": chr(data[0]),
        "boot_disk": data[1],
        "key": data[10:26].split(b"\0", 1)[0].decode("ascii", "replace"),
        "key_nul": data[10 + 15] == 0,
        "bootstat": text(data, 26, 128),
        "run_parameter": text(data, 154, 256),
        "image": text(data, 410, 512),
        "hiberfil": text(data, 922, 128),
        "volume": text(data, 1050, 128),
        "cache": text(data, 1178, 256),
        "bcd": text(data, 1434, 128),
        "signature": struct.unpack_from("<H", data, 1562)[0] if len(data) >= 1564 else 0,
    })
    return 0


if __name__ == "__main__":
    sys.exit(main())
