#!/usr/bin/env python3
"""Independent XDR (RFC 4506) encodings of the core monitoring driver's typed
event values and parameters, written with struct only. Prints one case per
line:

    <value|param> <case> <ok|fail> <hex>

"ok" cases must decode and re-encode to the same bytes; "fail" cases must be
refused: unknown kinds, values cut short, lengths larger than what follows.
"""
import struct


def i32(v):
    return struct.pack('>i', v)


def u32(v):
    return struct.pack('>I', v)


def hyper(v):
    return struct.pack('>q', v)


def pad(b):
    return b + b'\0' * ((4 - len(b) % 4) % 4)


def string(b):
    return u32(len(b)) + pad(b)


def value(kind, body):
    return i32(kind) + body


CASES = [
    ('value', 'int32', True, value(1, i32(-7))),
    ('value', 'int32-max', True, value(1, i32(2 ** 31 - 1))),
    ('value', 'int64', True, value(2, hyper(-(2 ** 63)))),
    ('value', 'bytes4', True, value(3, b''.join(u32(b) for b in [1, 2, 3, 4]))),
    ('value', 'bytes16', True, value(4, b''.join(u32(b) for b in range(240, 256)))),
    ('value', 'text-empty', True, value(11, u32(0))),
    ('value', 'text', True, value(11, string(b'C:\\Windows\\x.exe'))),
    ('value', 'units-AB', True, value(12, u32(2) + u32(0x41) + u32(0x42))),
    ('value', 'units-ffff', True, value(12, u32(1) + u32(0xFFFF))),
    ('value', 'units-empty', True, value(12, u32(0))),
    ('value', 'shorts', True, value(21, u32(3) + i32(-1) + i32(32767) + i32(-32768))),
    ('value', 'ints', True, value(22, u32(2) + i32(-1) + i32(5))),
    ('value', 'hypers', True, value(23, u32(2) + hyper(-1) + hyper(2 ** 40))),
    ('value', 'opaque', True, value(31, string(bytes(range(7))))),
    ('value', 'opaque-empty', True, value(31, u32(0))),
    ('param', 'attribute-text', True, i32(14) + value(11, string(b'abc'))),
    ('param', 'attribute-int', True, i32(-3) + value(1, i32(0))),
    ('value', 'kind-5', False, value(5, i32(0))),
    ('value', 'kind-0', False, value(0, b'')),
    ('value', 'int32-short', False, value(1, b'\0\0')),
    ('value', 'int64-short', False, value(2, i32(1))),
    ('value', 'bytes4-short', False, value(3, u32(1) + u32(2) + u32(3))),
    ('value', 'text-longer-than-record', False, value(11, u32(0xFFFFFFFF) + b'abcd')),
    ('value', 'text-one-past', False, value(11, u32(5) + b'abcd')),
    ('value', 'units-longer-than-record', False, value(12, u32(0x40000000) + u32(1))),
    ('value', 'hypers-longer-than-record', False, value(23, u32(2) + hyper(1))),
    ('value', 'opaque-longer-than-record', False, value(31, u32(0xFFFFFFF0) + b'abcd')),
    ('param', 'attribute-only', False, i32(14)),
    ('param', 'attribute-kind-5', False, i32(14) + value(5, i32(1))),
]

for codec, name, ok, data in CASES:
    print(codec, name, 'ok' if ok else 'fail', data.hex())
