#!/usr/bin/env python3
"""Reads a quarantine journal and its backups, written from the format's
description alone: every byte XORed with the scramble byte; a 548-byte
header (version, GUID, creation time in ms, name of 260 UTF-16 units) and
1056-byte records; file backups are gzip files of the scrambled backup
stream (WIN32_STREAM_ID records), value backups the scrambled name, type
and data. Prints one JSON object."""
import gzip, json, struct, sys, uuid

SCRAMBLE = 0xA5


def unscramble(b):
    return bytes(x ^ SCRAMBLE for x in b)


def text(b):
    s = b.decode("utf-16-le")
    return s.split("\0", 1)[0]


def streams(raw):
    out, at = [], 0
    while at < len(raw):
        sid, attrs, size, nsize = struct.unpack_from("<IIQI", raw, at)
        at += 20
        name = raw[at:at + nsize].decode("utf-16-le")
        at += nsize
        out.append({"id": sid, "attributes": attrs, "name": name, "data": raw[at:at + size].hex()})
        at += size
    return out


def main(journal):
    raw = unscramble(open(journal, "rb").read())
    version, = struct.unpack_from("<I", raw, 0)
    guid = uuid.UUID(bytes_le=raw[4:20])
    created, = struct.unpack_from("<q", raw, 20)
    doc = {"version": version, "guid": str(guid).upper(), "created": created,
           "name": text(raw[28:548]), "records": []}
    body = raw[548:]
    assert len(body) % 1056 == 0, "records are 1056 bytes"
    for i in range(len(body) // 1056):
        r = body[i * 1056:(i + 1) * 1056]
        kind, state, opts = struct.unpack_from("<III", r, 0)
        rec = {"kind": kind, "state": state, "options": opts}
        backup = journal + "%02d" % i
        if kind == 0:
            rec["attributes"], = struct.unpack_from("<I", r, 12)
            rec["path"] = text(r[16:536])
            rec["backup"] = text(r[536:1024])
            if opts & 2:
                rec["short_name"] = text(r[1024:1056])
            rec["streams"] = streams(unscramble(gzip.open(backup).read()))
        else:
            rec["root"] = opts & ~0x300
            rec["view64"] = bool(opts & 0x100)
            rec["key"] = text(r[12:532])
            rec["backup"] = text(r[532:1052])
            if kind == 2:
                v = unscramble(open(backup, "rb").read())
                end = 0
                while v[end:end + 2] != b"\0\0":
                    end += 2
                rec["value_name"] = v[:end].decode("utf-16-le")
                rec["value_type"], = struct.unpack_from("<I", v, end + 2)
                rec["value_data"] = v[end + 6:].hex()
            else:
                rec["saved_tree"] = open(backup, "rb").read()[:8].decode("latin-1")
        doc["records"].append(rec)
    print(json.dumps(doc))


if __name__ == "__main__":
    main(sys.argv[1])
