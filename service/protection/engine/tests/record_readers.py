#!/usr/bin/env python3
"""Readers of the virtualization driver's two configuration records, each
printing the fields one "name=value" a line.

  record_readers.py record KEYTEXT FILE
      The head of a run-parameter file as the driver reads it: IDEA in ECB
      mode over 64 blocks, bytes taken as 16-bit words in memory order, the
      key text padded with '9' to 16 bytes; the sealing rules checked.
  record_readers.py parameters < "vyk-reg query" output
      The "Parameters" value at its byte offsets.
"""
import re
import struct
import sys


def mul(a, b):
    # Multiplication modulo 2^16 + 1, where 0 stands for 2^16.
    a = a or 0x10000
    b = b or 0x10000
    return (a * b % 0x10001) & 0xFFFF


def inv(x):
    if x <= 1:
        return x
    return pow(x, 0x10001 - 2, 0x10001) & 0xFFFF


def neg(x):
    return -x & 0xFFFF


def encryption_keys(words):
    key = 0
    for w in words:
        key = key << 16 | w
    out = []
    while len(out) < 52:
        for i in range(8):
            if len(out) < 52:
                out.append(key >> (112 - 16 * i) & 0xFFFF)
        key = (key << 25 | key >> 103) & ((1 << 128) - 1)
    return out


def decryption_keys(z):
    d = [0] * 52
    # Round r of deciphering undoes round 8 - r of enciphering.
    for r in range(9):
        e = 48 - 6 * r
        d[6 * r] = inv(z[e])
        if r in (0, 8):
            d[6 * r + 1], d[6 * r + 2] = neg(z[e + 1]), neg(z[e + 2])
        else:
            d[6 * r + 1], d[6 * r + 2] = neg(z[e + 2]), neg(z[e + 1])
        d[6 * r + 3] = inv(z[e + 3])
        if r < 8:
            d[6 * r + 4], d[6 * r + 5] = z[e - 2], z[e - 1]
    return d


def crypt(block, k):
    x1, x2, x3, x4 = block
    for r in range(8):
        z = k[6 * r:6 * r + 6]
        x1 = mul(x1, z[0])
        x2 = (x2 + z[1]) & 0xFFFF
        x3 = (x3 + z[2]) & 0xFFFF
        x4 = mul(x4, z[3])
        a = mul(x1 ^ x3, z[4])
        b = mul((x2 ^ x4) + a & 0xFFFF, z[5])
        a = (a + b) & 0xFFFF
        x1, x3 = x1 ^ b, x3 ^ b
        x2, x4 = x2 ^ a, x4 ^ a
        if r < 7:
            x2, x3 = x3, x2
    return (mul(x1, k[48]), (x2 + k[49]) & 0xFFFF, (x3 + k[50]) & 0xFFFF, mul(x4, k[51]))


def self_test():
    # The published test vector.
    z = encryption_keys([1, 2, 3, 4, 5, 6, 7, 8])
    c = crypt((0, 1, 2, 3), z)
    assert c == (0x11FB, 0xED2B, 0x0198, 0x6DE5), c
    assert crypt(c, decryption_keys(z)) == (0, 1, 2, 3)


def decipher(data, key_text):
    key = key_text.encode("ascii")[:16]
    key = key + b"9" * (16 - len(key))
    d = decryption_keys(encryption_keys(struct.unpack("<8H", key)))
    out = bytearray()
    for i in range(0, 512, 8):
        out += struct.pack("<4H", *crypt(struct.unpack("<4H", data[i:i + 8]), d))
    return bytes(out)


def check(rec):
    problems = []
    magic, revision = struct.unpack_from("<II", rec, 0)
    if magic != 0x71982:
        problems.append("magic %#x" % magic)
    if revision != 163:
        problems.append("revision %d" % revision)
    if rec[16] != 0xF0:
        problems.append("marker %#x" % rec[16])
    if any(rec[449:510]):
        problems.append("bytes 449-509 not zero")
    if struct.unpack_from("<H", rec, 510)[0] != 0xAA55:
        problems.append("no 0xAA55")
    if (sum(rec) - rec[128]) % 256 != rec[128]:
        problems.append("checksum")
    return problems


def show(fields):
    # One "name=value" line each; lists joined by commas.
    for k, v in fields.items():
        if isinstance(v, list):
            v = ",".join(str(x) for x in v)
        elif isinstance(v, bool):
            v = int(v)
        print("%s=%s" % (k, v))


def text(data, offset, size):
    raw = data[offset:offset + size]
    out = raw.decode("utf-16-le", "replace")
    return out.split("\0", 1)[0]


def parameters():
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


def record(key_text, path):
    self_test()
    with open(path, "rb") as f:
        data = f.read(512)
    if len(data) < 512:
        show({"sealed": False, "problems": ["short file"]})
        return 1
    rec = decipher(data, key_text)
    problems = check(rec)
    show({
        "sealed": not problems,
        "problems": problems,
        "safe_mode_off": rec[18],
        "protect_on_boot": rec[19],
        "cache_mode": rec[22],
        "boot_partitions": [c & 0xFF for c in struct.unpack_from("<20H", rec, 32)],
        "vp_letter": rec[348],
        "vp_auto_mount": rec[349],
        "vp_read_only": rec[438],
        "shutdown_action": rec[448],
    })
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["record"] and len(sys.argv) == 4:
        sys.exit(record(sys.argv[2], sys.argv[3]))
    if sys.argv[1:] == ["parameters"]:
        sys.exit(parameters())
    sys.exit(__doc__)
