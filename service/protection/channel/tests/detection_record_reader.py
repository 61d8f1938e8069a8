#!/usr/bin/env python3
"""Decodes an event record (XDR: a kind word, then {int id; typed value}
parameters) with Python's xdrlib and prints the parameters as JSON.

usage: detection_record_reader.py HEX
"""
import json
import sys
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import xdrlib


def value(u, kind):
    if kind == 1:
        return u.unpack_int()
    if kind == 2:
        return u.unpack_hyper()
    if kind == 3:
        return [u.unpack_uint() for _ in range(4)]
    if kind == 4:
        return [u.unpack_uint() for _ in range(16)]
    if kind == 11:
        return u.unpack_string().decode("utf-8")
    if kind == 12:
        units = u.unpack_array(u.unpack_uint)
        return b"".join(struct_unit(x) for x in units).decode("utf-16-le")
    if kind in (21, 22):
        return u.unpack_array(u.unpack_int)
    if kind == 23:
        return u.unpack_array(u.unpack_hyper)
    if kind == 31:
        return u.unpack_opaque().hex()
    raise ValueError("kind %d" % kind)


def struct_unit(x):
    return bytes((x & 0xFF, x >> 8))


def main():
    u = xdrlib.Unpacker(bytes.fromhex(sys.argv[1]))
    out = {"kind": u.unpack_int(), "params": []}
    while u.get_position() < len(u.get_buffer()):
        pid = u.unpack_int()
        kind = u.unpack_int()
        out["params"].append({"id": pid, "type": kind, "value": value(u, kind)})
    u.done()
    print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    main()
