#!/usr/bin/env python3
"""Reads a dumped event-channel section and prints what it holds as JSON.

Written from the channel's published layout alone (header, two queues with a
dummy node each, the free-slot list and the message slots), so that a test
can check the section that the service made and the driver wrote into
against an independent reading.

usage: icomm_section_reader.py SECTION_FILE
"""
import json
import struct
import sys


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def read(b):
    out = {"size": len(b)}
    payload = u32(b, 0)
    slot = payload + 8
    q2 = u64(b, 16)
    q1 = u64(b, 24)
    q = q2 - q1
    e = (2 * q + 48 + 8191) // 8192 * 8192
    n = (len(b) - e) // slot
    out.update(payload=payload, slot_size=slot, zero=u32(b, 4), queue1=q1, queue2=q2, queue_size=q,
               version=u64(b, 32), flags=u32(b, 40), slots_offset=e, slot_count=n,
               queue_size_matches=(q == 16 * n + 40))
    area = (e, e + n * slot)

    def is_slot(off):
        return area[0] <= off < area[1] and (off - e) % slot == 0

    # Free-slot list: the head is an offset from its own field (8); links
    # inside free slots are offsets from the section start.
    head = u32(b, 8)
    free, seen = [], set()
    off = 8 + head if head else 0
    while off and is_slot(off) and off not in seen:
        seen.add(off)
        free.append(off)
        off = u32(b, off)
    out["free_slots"] = len(free)
    out["free_list_ends_cleanly"] = off == 0
    out["free_list_distinct"] = len(free) == len(set(free))

    nodes = (q - 24) // 16
    queues = []
    for base in (q1, q2):
        hd, hdc, tl, tlc = struct.unpack_from("<IIII", b, base)
        fh = u32(b, base + 16)
        # Free nodes: head from its field (16), links from the queue start.
        free_nodes, noff, nseen = 0, (16 + fh) if fh else 0, set()
        while noff and noff not in nseen and 24 <= noff < 24 + nodes * 16:
            nseen.add(noff)
            free_nodes += 1
            noff = u32(b, base + noff)
        # Queued values: walk from the dummy's next.
        values, cur, vseen = [], hd, set()
        while True:
            nxt = u32(b, base + cur)
            if not nxt or nxt in vseen:
                break
            vseen.add(nxt)
            values.append(u64(b, base + nxt + 8))
            cur = nxt
        dummy_next, dummy_counter = struct.unpack_from("<II", b, base + hd)
        queues.append({"nodes": nodes, "head": hd, "tail": tl, "free_nodes": free_nodes,
                       "queued": values, "dummy_value": u64(b, base + hd + 8),
                       "dummy_next": dummy_next, "dummy_next_counter": dummy_counter})
    out["queues"] = queues

    messages = []
    for first in queues[0]["queued"]:
        if not is_slot(first):
            messages.append({"first": first, "valid": False})
            continue
        length = u32(b, first + 4)
        data, off, left = b"", first, length
        while off and left > 0 and is_slot(off):
            take = min(left, payload)
            data += b[off + 8: off + 8 + take]
            left -= take
            off = u32(b, off)
        messages.append({"first": first, "length": length, "valid": left == 0, "hex": data.hex()})
    out["messages"] = messages
    return out


def main():
    with open(sys.argv[1], "rb") as f:
        print(json.dumps(read(f.read()), sort_keys=True))


if __name__ == "__main__":
    main()
