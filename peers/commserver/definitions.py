"""Update items that bring definitions, for the demonstration (standard
library only; the formats are the core monitoring stand-in's, see
peers/vykmon/README.md):

  avparams(folder, version, pattern)  the anti-virus parameters item: our
                   descriptor naming the set folder, with the set's files (a
                   content signature "Vyk.Trojan.OwnPattern-1" of the pattern
                   and the set's description)
  policy(revision, rules)  a policy: the metadata record with
                   "sreport_revision", then rule records (id, kinds, option,
                   action, subject group, object group)
  DEMO_RULES       exclusions first, then a verdict on opens, creates,
                   writes and executions while Virus Guard (option 10) is on
"""
import struct

SIGNATURE = "Vyk.Trojan.OwnPattern-1"

DEMO_RULES = [(1, 0x7FE, 0, 0, "", "EXCLUDED"), (2, 0x7FE, 0, 0, "", "EXCLUDED_FILES"),
              (3, 0x7FE, 0, 0, "", "EXCLUDED_SYSTEM_LOCATIONS"), (4, 0x7FE, 0, 0, "EXCLUDED_PROCESSES", ""),
              (10201, 0x4E, 10, 2, "", "")]


def _wide(s):
    return s.encode("utf-16-le")


def avparams(folder, version, pattern):
    files = [("own.ndb", ("%s:0:*:%s\n" % (SIGNATURE, pattern.hex())).encode()),
             ("description.vyk", ("version %d\ndate 20261216\n" % version).encode())]
    blob = struct.pack("<II", 0x444B5956, 0) + _wide(folder) + b"\0\0" + struct.pack("<I", len(files))
    for name, data in files:
        blob += struct.pack("<II", len(_wide(name)), len(data)) + _wide(name) + data
    return blob


def _record(kind, body):
    return struct.pack("<II", kind, len(body)) + body


def policy(revision, rules):
    texts = _wide("Revision") + b"\0\0" + _wide("sreport_revision=%d" % revision) + b"\0\0"
    table = 32
    head = struct.pack("<IIIIIIII", 11, 0, table, 12, 12 + len(texts) + 32, 0, 0, 0)
    entry = struct.pack("<III", 0, table + 12, table + 12 + len(_wide("Revision")) + 2)
    blob = _record(11, (head + entry + texts)[8:])
    for rid, kinds, option, action, subject, obj in rules:
        s, o = _wide(subject), _wide(obj)
        blob += _record(20, struct.pack("<iIIIII", rid, kinds, option, action, len(s), len(o)) + s + o)
    return blob
