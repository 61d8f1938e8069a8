#!/usr/bin/env python3
"""An independent writer of compiled signature tables, standard library only.

    signature_writer.py DIR

writes, for each case i of the table below, DIR/<i>.keys (the keys, n x k
bytes, in no order), DIR/<i>.table (the table), DIR/<i>.probes (present and
absent keys) and DIR/<i>.expect (one byte a probe: 1 present, 0 absent), and
prints one line a case: "<i> <k> <n> <table size> <set count> <bucket bits>".
"""
import os
import random
import struct
import sys

MAGIC = 18003


def layout(k, n):
    c = 0 if n == 0 else min(k, 16)
    if n <= 10 and n <= 256 // k:
        d = 0
    else:
        d = next((v for v in range(7, 25) if 2 ** (v + 1) >= n // 16), 24)
        if d // 8 >= k:
            d = 8 * k - 1
    return c, d


def bucket_of(key, d):
    p = 0
    for i, b in enumerate(key[:3]):
        p |= b << (8 * i)
    return p & ((1 << d) - 1)


def build(k, keys):
    n = len(keys)
    c, d = layout(k, n)
    skip = d // 8
    rs = k - skip
    order = sorted(keys, key=lambda x: (bucket_of(x, d), x[skip:]))
    for a, b in zip(order, order[1:]):
        if a == b:
            raise ValueError('repeated key')
    at = 128
    sets_off = at if c else 0
    at += 32 * c
    bucket_off = at if d else 0
    if d:
        at += 4 << d
    rows_off = at if n * rs else 0
    at += n * rs
    # Byte-value sets, trimmed from the end while full.
    sets = []
    for j in range(c):
        bits = bytearray(32)
        for v in set(key[j] for key in order):
            bits[v // 8] |= 1 << (v % 8)
        sets.append(bytes(bits))
    kept = c
    while kept and sets[kept - 1] == b'\xff' * 32:
        kept -= 1
    index = b''
    if d:
        counts = [0] * (1 << d)
        for key in order:
            counts[bucket_of(key, d)] += 1
        entries = []
        first = 0
        for cnt in counts:
            entries.append(first)
            first += cnt
        index = struct.pack('<%dI' % len(entries), *entries)
    head = struct.pack('<9I', MAGIC, 128, k, n, sets_off if kept else 0, kept, bucket_off, d, rows_off)
    head += bytes(128 - len(head))
    table = head + b''.join(sets) + index + b''.join(key[skip:] for key in order)
    assert len(table) == at
    return table, kept, d


def distinct_keys(r, k, n):
    seen = set()
    while len(seen) < n:
        seen.add(r.randbytes(k))
    return list(seen)


def main():
    out = sys.argv[1]
    r = random.Random(18003)
    cases = [(4, []), (4, distinct_keys(r, 4, 10)), (4, distinct_keys(r, 4, 11)), (32, distinct_keys(r, 32, 9)),
             (1, distinct_keys(r, 1, 200)), (2, distinct_keys(r, 2, 60000)), (3, distinct_keys(r, 3, 5000))]
    # Trimming stops at the first set that is not full, from the end.
    cases.append((2, [bytes([v % 200, v]) for v in range(256)]))
    cases.append((2, [bytes([v, v % 200]) for v in range(256)]))
    if os.environ.get('VYK_SIGNATURE_LARGE', '1') == '1':
        cases.append((16, distinct_keys(r, 16, 1000000)))
    for i, (k, keys) in enumerate(cases):
        table, kept, d = build(k, keys)
        present = set(keys)
        probes = []
        wanted = min(len(keys), 100000)
        if keys:
            probes += r.sample(keys, wanted)
        absent = []
        while len(absent) < max(wanted, 50):
            x = r.randbytes(k)
            if x not in present or len(present) == 256 ** k:
                absent.append(x)
            if len(present) >= 256 ** k:
                break
        probes += absent
        # Near misses: a present key with its last byte changed.
        for key in keys[:1000]:
            probes.append(key[:-1] + bytes([(key[-1] + 1) % 256]))
        with open(os.path.join(out, '%d.keys' % i), 'wb') as f:
            f.write(b''.join(keys))
        with open(os.path.join(out, '%d.table' % i), 'wb') as f:
            f.write(table)
        with open(os.path.join(out, '%d.probes' % i), 'wb') as f:
            f.write(b''.join(probes))
        with open(os.path.join(out, '%d.expect' % i), 'wb') as f:
            f.write(bytes(1 if p in present else 0 for p in probes))
        print(i, k, len(keys), len(table), kept, d)


if __name__ == '__main__':
    main()
