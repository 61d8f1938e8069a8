#!/usr/bin/env python3
"""Lists a Qt binary resource file (format version 1): one line per file,
its path, country, language and the SHA-256 of its bytes; checks that every
directory's children are sorted by their name hash, as lookups need."""
import hashlib
import struct
import sys


def name_hash(name):
    h = 0
    for c in name:
        h = ((h << 4) + ord(c)) & 0xFFFFFFFF
        h ^= (h & 0xF0000000) >> 23
        h &= 0x0FFFFFFF
    return h


def main(path):
    data = open(path, "rb").read()
    if data[:4] != b"qres":
        sys.exit("not a resource file")
    version, tree, payload, names = struct.unpack(">4I", data[4:20])
    if version != 1:
        sys.exit("version %d" % version)

    def name_at(offset):
        length, hashed = struct.unpack(">HI", data[names + offset:names + offset + 6])
        raw = data[names + offset + 6:names + offset + 6 + 2 * length]
        name = raw.decode("utf-16-be")
        if name_hash(name) != hashed:
            sys.exit("bad hash of " + name)
        return name, hashed

    lines = []

    def walk(index, prefix):
        at = tree + 14 * index
        name_offset, flags = struct.unpack(">IH", data[at:at + 6])
        name = name_at(name_offset)[0] if index else ""
        if flags & 2:
            count, first = struct.unpack(">II", data[at + 6:at + 14])
            hashes = [name_at(struct.unpack(">I", data[tree + 14 * i:tree + 14 * i + 4])[0])[1]
                      for i in range(first, first + count)]
            if hashes != sorted(hashes):
                sys.exit("children of /%s not sorted by hash" % prefix)
            lines.append("dir %s/%s" % (prefix, name))
            for i in range(first, first + count):
                walk(i, (prefix + "/" + name).strip("/") if index else "")
        else:
            country, language, offset = struct.unpack(">HHI", data[at + 6:at + 14])
            (size,) = struct.unpack(">I", data[payload + offset:payload + offset + 4])
            blob = data[payload + offset + 4:payload + offset + 4 + size]
            lines.append("file %s/%s flags=%d country=%d language=%d sha256=%s" %
                         (prefix, name, flags, country, language, hashlib.sha256(blob).hexdigest()))

    walk(0, "")
    print("\n".join(sorted(lines)))


if __name__ == "__main__":
    main(sys.argv[1])
