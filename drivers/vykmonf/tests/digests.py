#!/usr/bin/env python3
"""Reference of the file monitor's digests, and a writer of small PE images.

  digests.py content FILE            the content MD5 (hex)
  digests.py pieces FILE [PIECE...]  the 320-byte piece record (hex) of all
                                     pieces, or of the pieces named (the
                                     others zero), then the mask
  digests.py pe OUT BITS SPEC...     writes a PE32 (BITS 32) or PE32+ (64)
                                     image; SPEC is KIND:SIZE with KIND code,
                                     data, rdata, rsrc (at the resources
                                     directory's address), other (no memory
                                     flags) or overlap (raw data over the
                                     previous section's); prints the
                                     executable, writable and read-only group
                                     MD5s the image must give
"""
import hashlib
import os
import struct
import sys


def content_md5(f, size):
    if size == 0:
        return "00" * 16
    def read(at, n):
        f.seek(at)
        return f.read(n)
    if size <= 0x18000:
        return hashlib.md5(read(0, size)).hexdigest()
    mid = size // 2 - 0x4000
    return hashlib.md5(read(0, 0x8000) + read(mid, 0x8000) + read(size - 0x8000, 0x8000)).hexdigest()


def sha1_words(h):
    """A SHA-1 (FIPS 180-1) written as its five state words, each little-endian."""
    digest = h.digest()
    return b"".join(digest[i:i + 4][::-1] for i in range(0, 20, 4))


def pieces(f, size, wanted=None):
    """Read in parts of 1 MiB, so that large sparse files need no memory."""
    record = [b"\0" * 20] * 16
    if size == 0:
        return b"".join(record), (1 << 64) - 1
    head = min(size, 0x10000)
    spacing = 0 if size <= 0x10000 else max((size // 15) & ~0xFFFF, 0x10000)
    mask = 0
    prefix = struct.pack("<Q", size)
    for i in range(16):
        if i == 0:
            start, length = 0, head
        else:
            start = head + spacing * (i - 1)
            length = min(spacing, size - start)
            if length <= 0:
                mask = (1 << 64) - 1
                break
        if wanted is None or i in wanted:
            h = hashlib.sha1(prefix)
            f.seek(start)
            for done in range(0, length, 0x100000):
                h.update(f.read(min(0x100000, length - done)))
            record[i] = sha1_words(h)
            mask |= 1 << i
        if mask & 0xFFFF == 0xFFFF:
            mask = (1 << 64) - 1
    return b"".join(record), mask


def write_pe(out, bits, specs):
    file_align = 0x200
    sections = []
    for spec in specs:
        kind, size = spec.split(":")
        sections.append((kind, int(size, 0)))
    optional_size = 224 if bits == 32 else 240
    table = 0x80 + 24 + optional_size
    headers = -(-(table + 40 * len(sections)) // file_align) * file_align
    raw, va, entries, groups = headers, 0x1000, [], {0: b"", 1: b"", 2: b""}
    body = bytearray()
    resources_va = 0
    chars = {"code": 0x60000020, "data": 0xC0000040, "rdata": 0x40000040, "rsrc": 0x40000040,
             "other": 0x00000040, "overlap": 0x40000040}
    for index, (kind, size) in enumerate(sections):
        content = bytes((index * 37 + j * 11) & 0xFF for j in range(size))
        pointer = raw
        if kind == "overlap":
            pointer = entries[-1][2]  # the previous section's raw data
        else:
            raw += -(-size // file_align) * file_align
            body += content + b"\0" * (-(-size // file_align) * file_align - size)
        entries.append((kind, va, pointer, size))
        if kind == "rsrc":
            resources_va = va
        elif kind in ("code", "data", "rdata"):
            groups[{"code": 0, "data": 1, "rdata": 2}[kind]] += content[:0x8000]
        va += -(-max(size, 1) // 0x1000) * 0x1000
    image = bytearray(headers)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, 0x80)
    image[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", image, 0x84, 0x14C if bits == 32 else 0x8664, len(sections), 0, 0,
                     0, optional_size, 0x2102)
    optional = 0x80 + 24
    struct.pack_into("<H", image, optional, 0x10B if bits == 32 else 0x20B)
    directories = optional + (96 if bits == 32 else 112)
    struct.pack_into("<I", image, directories - 4, 16)  # number of directories
    struct.pack_into("<II", image, directories + 8 * 2, resources_va, 0x100 if resources_va else 0)
    for i, (kind, va_, pointer, size) in enumerate(entries):
        at = table + 40 * i
        image[at:at + 8] = kind.encode()[:8].ljust(8, b"\0")
        struct.pack_into("<IIII", image, at + 8, size, va_, size, pointer)
        struct.pack_into("<I", image, at + 36, chars[kind])
    with open(out, "wb") as f:
        f.write(bytes(image) + bytes(body))
    print(" ".join(hashlib.md5(groups[g]).hexdigest() if groups[g] else "00" * 16 for g in range(3)))


def main(argv):
    if argv[1] == "content":
        with open(argv[2], "rb") as f:
            print(content_md5(f, os.fstat(f.fileno()).st_size))
    elif argv[1] == "pieces":
        wanted = {int(a) for a in argv[3:]} if len(argv) > 3 else None
        with open(argv[2], "rb") as f:
            record, mask = pieces(f, os.fstat(f.fileno()).st_size, wanted)
        print(record.hex(), "%x" % mask)
    elif argv[1] == "pe":
        write_pe(argv[2], int(argv[3]), argv[4:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
