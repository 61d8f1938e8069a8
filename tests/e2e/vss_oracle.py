#!/usr/bin/env python3
"""What the shadow-copy restore provider must print, worked out on its own
from `vyk-vss list` (one JSON object a line) and the machine folder:
  vss_oracle.py LIST MACHINE SWITCH [ARGUMENT]
A copy's restore point counts when the record file inside the copy is
byte for byte what this script's own NDR encoder makes of the listed point;
any other file is one the provider must leave out. Copies are found in the
order of the drive letters, and on each volume in the order its store
folder lists them."""
import json
import os
import struct
import sys

TYPES = {0: "(Install)", 1: "(Uninstall)", 6: "(Undo)", 7: "(System)", 15: "(System)", 16: "(Manual)"}
NO_SEQUENCE = 0xFFFFFFFF


def ndr_string(text):
    units = text.encode("utf-16-le") + b"\0\0"
    n = len(units) // 2
    out = struct.pack("<III", n, 0, n) + units
    return out + b"\0" * (-len(out) % 4)


def encode(point):
    body = struct.pack("<QQQ", point["sequence"], point["created"], point["type"]) + b"\0" * 16
    body += ndr_string(point["description"]) + ndr_string("") * 3 + b"\0" * 20 + ndr_string(point["volume_name"])
    head = bytes([0x01, 0x10, 0x08, 0x00, 0xCC, 0xCC, 0xCC, 0xCC]) + struct.pack("<II", 16 + len(body), 0)
    return head + struct.pack("<I", 0x20000) + b"\0" * 12 + body


def find_ci(root, rest):
    """The host path of a Windows path below root, names without case."""
    at = root
    for name in [p for p in rest.split("\\") if p]:
        try:
            match = [e for e in os.listdir(at) if e.upper() == name.upper()]
        except OSError:
            return None
        if not match:
            return None
        at = os.path.join(at, match[0])
    return at


def field(text):
    text = text.replace("\r", " ").replace("\n", " ")
    if "," in text or '"' in text:
        return '"' + text.replace('"', '""') + '"'
    return text


def records(rows):
    return "\r\n".join(",".join(field(f) for f in r) for r in rows)


def main():
    listing, machine, switch = sys.argv[1], sys.argv[2], sys.argv[3].upper()
    argument = sys.argv[4] if len(sys.argv) > 4 else None
    with open(listing, encoding="utf-8") as f:
        copies = [json.loads(line) for line in f if line.strip()]
    found = []
    for letter in sorted({c["letter"] for c in copies}):
        store = find_ci(os.path.join(machine, "mnt", letter), "System Volume Information")
        order = os.listdir(store) if store else []
        mine = sorted((c for c in copies if c["letter"] == letter), key=lambda c: order.index(c["store"]))
        for c in mine:
            r = {"device": c["device"].upper(), "path": "\\\\?\\HarddiskVolumeShadowCopy%d" % c["number"],
                 "snapshot_device": "\\DEVICE\\HARDDISKVOLUMESHADOWCOPY%d" % c["number"], "folder": c["folder"]}
            if "sequence" not in c:
                r.update(sequence=NO_SEQUENCE, created=c["store_created"], type=0, description="(System)",
                         volume=False)
            else:
                spp = os.path.join(c["folder"], "System Volume Information", "SPP", "snapshot-%d" % c["number"])
                with open(spp, "rb") as f:
                    if f.read() != encode(c):
                        continue
                text = TYPES.get(c["type"])
                r.update(sequence=c["sequence"], created=c["created"], type=c["type"],
                         description=c["description"] + (" " + text if text else ""), volume=c["volume_name_valid"])
            found.append(r)
    points = {c["sequence"] for c in copies if "sequence" in c}

    if switch == "/Q":
        path = argument.upper()
        rows = []
        for r in found:
            if not path.startswith(r["device"] + "\\"):
                continue
            rest = path[len(r["device"]):]
            ident = r["path"] if r["sequence"] == NO_SEQUENCE else str(r["sequence"])
            row = [ident, str(r["created"]), r["description"]]
            row.append(r["snapshot_device"] + rest if find_ci(r["folder"], rest) else "")
            rows.append(row)
        out = records(rows)
    elif switch in ("/F", "/R"):
        last = {}
        for r in found:
            take = r["volume"] and r["sequence"] in points if switch == "/F" else r["type"] == 6
            if take:
                last[r["sequence"]] = r
        out = records([[str(s), str(last[s]["created"]), last[s]["description"]] for s in sorted(last)])
    elif switch == "/M":
        if argument[:1].isdigit():
            digits = argument[: len(argument) - len(argument.lstrip("0123456789"))]
            pick = [r for r in found if r["sequence"] == int(digits)]
        else:
            pick = [r for r in found if r["path"] == argument]
        out = records([[r["device"], r["snapshot_device"]] for r in pick])
    else:
        out = ""
    sys.stdout.buffer.write(out.encode("utf-8"))


main()
