#!/usr/bin/env python3
"""Checks an NTFS volume's MFT against its directories, independently of
ntfsfix: every in-use record's sectors are whole (update sequence), every
file name's parent is an in-use directory of that sequence number, and every
directory entry names an in-use record of the sequence number it carries.

usage: ntfs_check.py IMAGE [OFFSET]   (OFFSET: the volume's first byte)
Prints what it finds wrong and exits 1; prints "whole: N records" and exits 0.
"""
import struct
import sys


def fixup(buf, sector, what):
    usa_ofs, usa_count = struct.unpack_from("<HH", buf, 4)
    usn = buf[usa_ofs:usa_ofs + 2]
    for i in range(1, usa_count):
        end = i * sector
        if end > len(buf):
            break
        if buf[end - 2:end] != usn:
            raise ValueError("%s: torn (sector %d of its update sequence)" % (what, i - 1))
        buf[end - 2:end] = buf[usa_ofs + 2 * i:usa_ofs + 2 * i + 2]
    return buf


def runs(attr):
    """(lcn or None, length) pairs of a non-resident attribute."""
    at = struct.unpack_from("<H", attr, 0x20)[0]
    out, lcn = [], 0
    while at < len(attr) and attr[at]:
        head = attr[at]
        nlen, noff = head & 15, head >> 4
        length = int.from_bytes(attr[at + 1:at + 1 + nlen], "little")
        if noff:
            lcn += int.from_bytes(attr[at + 1 + nlen:at + 1 + nlen + noff], "little", signed=True)
            out.append((lcn, length))
        else:
            out.append((None, length))
        at += 1 + nlen + noff
    return out


def attributes(rec):
    at = struct.unpack_from("<H", rec, 0x14)[0]
    while at + 8 <= len(rec):
        kind, length = struct.unpack_from("<II", rec, at)
        if kind == 0xFFFFFFFF or length == 0 or at + length > len(rec):
            return
        attr = rec[at:at + length]
        name_len, name_ofs = attr[9], struct.unpack_from("<H", attr, 0x0A)[0]
        name = attr[name_ofs:name_ofs + 2 * name_len].decode("utf-16-le", "replace")
        yield kind, name, attr
        at += length


def resident_value(attr):
    length, ofs = struct.unpack_from("<IH", attr, 0x10)
    return attr[ofs:ofs + length]


def index_entries(block, start, end):
    """MFT references of the entries of an index node."""
    at = start
    while at + 0x10 <= end:
        ref, length, _key, flags = struct.unpack_from("<QHHH", block, at)
        if flags & 2 or length == 0:
            return
        yield ref
        at += length


def main():
    path = sys.argv[1]
    base = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    img = open(path, "rb")

    def read(offset, size):
        img.seek(base + offset)
        return bytearray(img.read(size))

    boot = read(0, 512)
    sector = struct.unpack_from("<H", boot, 0x0B)[0]
    cluster = sector * boot[0x0D]
    mft_lcn = struct.unpack_from("<Q", boot, 0x30)[0]
    c = struct.unpack_from("<b", boot, 0x40)[0]
    rec_size = 1 << -c if c < 0 else c * cluster
    c = struct.unpack_from("<b", boot, 0x44)[0]
    index_size = 1 << -c if c < 0 else c * cluster

    def data_of(attr):
        out = bytearray()
        for lcn, length in runs(attr):
            out += read(lcn * cluster, length * cluster) if lcn is not None else bytearray(length * cluster)
        size = struct.unpack_from("<Q", attr, 0x30)[0]
        return out[:size]

    first = fixup(read(mft_lcn * cluster, rec_size), sector, "record 0")
    mft = None
    for kind, name, attr in attributes(first):
        if kind == 0x80 and not name and attr[8]:
            mft = data_of(attr)
    if mft is None:
        print("no $MFT data")
        return 1

    errors = []
    records = {}  # number -> (seq, flags, [attrs of it and its extensions])
    extensions = []
    for n in range(len(mft) // rec_size):
        rec = mft[n * rec_size:(n + 1) * rec_size]
        if rec[:4] != b"FILE":
            continue
        flags = struct.unpack_from("<H", rec, 0x16)[0]
        if not flags & 1:
            continue
        try:
            fixup(rec, sector, "record %d" % n)
        except ValueError as e:
            errors.append(str(e))
            continue
        seq = struct.unpack_from("<H", rec, 0x10)[0]
        owner = struct.unpack_from("<Q", rec, 0x20)[0] & 0xFFFFFFFFFFFF
        attrs = list(attributes(rec))
        if owner:
            extensions.append((owner, attrs))
        else:
            records[n] = (seq, flags, attrs)
    for owner, attrs in extensions:
        if owner in records:
            records[owner][2].extend(attrs)

    def check_ref(ref, what):
        n, seq = ref & 0xFFFFFFFFFFFF, ref >> 48
        if n not in records:
            errors.append("%s: record %d is not in use" % (what, n))
        elif records[n][0] != seq:
            errors.append("%s: record %d has wrong sequence number (%d <> %d)" % (what, n, seq, records[n][0]))
        return n

    for n, (seq, flags, attrs) in sorted(records.items()):
        for kind, name, attr in attrs:
            if kind == 0x30 and not attr[8]:
                value = resident_value(attr)
                parent = check_ref(struct.unpack_from("<Q", value, 0)[0], "name of record %d" % n)
                if parent in records and not records[parent][1] & 2:
                    errors.append("name of record %d: parent %d is no directory" % (n, parent))
        if not flags & 2:
            continue
        root = allocation = bitmap = None
        for kind, name, attr in attrs:
            if name != "$I30":
                continue
            if kind == 0x90:
                root = resident_value(attr)
            elif kind == 0xA0:
                allocation = attr
            elif kind == 0xB0:
                bitmap = resident_value(attr) if not attr[8] else data_of(attr)
        what = "entry of directory %d" % n
        if root is not None:
            start, end = struct.unpack_from("<II", root, 0x10)
            for ref in index_entries(root, 0x10 + start, 0x10 + end):
                check_ref(ref, what)
        if allocation is not None:
            data = data_of(allocation)
            for b in range(len(data) // index_size):
                if bitmap is not None and not bitmap[b // 8] >> (b % 8) & 1:
                    continue
                block = data[b * index_size:(b + 1) * index_size]
                if block[:4] != b"INDX":
                    errors.append("%s: index block %d is no index block" % (what, b))
                    continue
                try:
                    fixup(block, sector, "index block %d of directory %d" % (b, n))
                except ValueError as e:
                    errors.append(str(e))
                    continue
                start, end = struct.unpack_from("<II", block, 0x18)
                for ref in index_entries(block, 0x18 + start, 0x18 + end):
                    check_ref(ref, what)
    for e in errors:
        print(e)
    if errors:
        return 1
    print("whole: %d records" % len(records))
    return 0


if __name__ == "__main__":
    sys.exit(main())
