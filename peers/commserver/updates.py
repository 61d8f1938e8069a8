"""The stand-in's update channels, one per update name, under "/1/b/<name>/":

  rl, r<N>        the signed revision list (r<N>: the rows from N on and the
                  full images), CR LF rows "from to size - signature", a
                  blank line, the hex signature; Last-Modified, 304 to it
  <N>.upd.bz2     the full image of revision N (Python's bz2)
  <A>-<B>.upd.diff  the patch from A to B (Debian's bsdiff, BSDIFF40)
  pubkey          the key the lists are signed with (transferable, binary)

Containers are made by container.build, signed by a signer key that the
master certified; rows and lists are signed with the sign-on's work key
(lists.py), unless the channel's lists use a special update key of their own.
Range requests get 206 from the asked offset. Files live in memory and, for
the tests to read, under STATE/updates/<name>/.

Control operations:
  update_container {[channel], revision, records: [{id, kind, hex | text |
            size [seed]}...], [signer: "uncertified"], [header_revision],
            [misplaced]}: builds revision's container (header_revision: the
            revision written in it; misplaced: one more record placed
            outside the signed region; kind: the record's second word, which
            the service's monitoring engine takes as the item's revision
            when it applies the staged update at a start); {path, size,
            sha256}
  update_list {[channel], full: [N...], patches: [[A, B]...], [list_key:
            "work" | "special"]}: what the list offers (files made from the
            containers; the list gets a new Last-Modified); {files: {name:
            {path, size, sha256}}}
  update_fault {[channel], fault: null | name, ...}: one fault at a time,
            also on files made later:
    cut {file, at, [times]}     the file's reply stops at byte `at` of the
                                file (its full length declared), then the
                                connection closes; used up after `times` (1)
    hang {file, at}             the same, but the connection stays open
    bad_row_sig {file}          the file's row holds another data's signature
    no_rn                       404 for every "r<N>"
    list_304                    304 for every list request
    four_tokens                 a row of four tokens in the signed list
    unsigned                    the list ends before its signature line
    corrupt_patch {file}        the patch's blocks run past its end (signed)
    bad_bz2 {file}              the full image is not bzip2 (signed)
"""
import bz2
import hashlib
import os
import random
import subprocess
import tempfile
import threading
import time
from email.utils import formatdate

import container

PREFIX = "/1/b/"


class Channel:
    def __init__(self, name, folder):
        self.name = name
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.containers = {}  # revision -> bytes
        self.full = []
        self.patches = []
        self.made = {}  # file name -> (bytes, source key) cache of bz2 and bsdiff
        self.list_key = "work"
        self.modified = formatdate(time.time(), usegmt=True)
        self.fault = None

    def path(self, name):
        return os.path.join(self.folder, name)


class Updates:
    def __init__(self, lists, state_dir):
        self.lock = threading.Lock()
        self.lists = lists  # the sign-on's work key and key ring
        self.ring = lists.ring
        self.folder = os.path.join(state_dir, "updates")
        self.channels = {}
        self.keys = {}  # "signer" | "uncertified" | "special" -> (fingerprint, exported key)
        self.stamp = 0
        self.signatures = {}  # sha256 of data -> the work key's signature

    def sign_work(self, data):
        digest = hashlib.sha256(data).digest()
        with self.lock:
            if digest in self.signatures:
                return self.signatures[digest]
        sig = self.ring.sign(data, self.lists.work)
        with self.lock:
            return self.signatures.setdefault(digest, sig)

    def key(self, role):
        with self.lock:
            if role in self.keys:
                return self.keys[role]
        fpr = self.ring.new_key({"signer": "Update signer", "uncertified": "Uncertified signer",
                                 "special": "Special update key"}[role], certify=role != "uncertified")
        exported = self.ring.export(fpr)
        with self.lock:
            return self.keys.setdefault(role, (fpr, exported))

    def channel(self, name):
        name = name or "default"
        if "/" in name or name in ("", ".", ".."):
            raise ValueError("bad channel name")
        with self.lock:
            if name not in self.channels:
                self.channels[name] = Channel(name, os.path.join(self.folder, name))
            return self.channels[name]

    # ---- building ----

    def make_container(self, req):
        ch = self.channel(req.get("channel"))
        revision = int(req["revision"])
        records = []
        for r in req.get("records", []):
            if "hex" in r:
                data = bytes.fromhex(r["hex"])
            elif "text" in r:
                data = r["text"].encode("latin-1")
            else:
                data = random.Random(int(r.get("seed", 0))).randbytes(int(r["size"]))
            records.append((int(r["id"]), int(r.get("kind", 0)), data))
        fpr, exported = self.key("uncertified" if req.get("signer") == "uncertified" else "signer")
        sign = lambda d: self.ring.sign(d, fpr)  # noqa: E731
        written = int(req.get("header_revision", revision))
        if req.get("misplaced"):
            image = container.misplaced(exported, sign, records, before=False, revision=written)
        else:
            image = container.build(records, exported, sign, revision=written)
        with self.lock:
            ch.containers[revision] = image
            # Files made from an older container of this revision are stale.
            ch.made = {k: v for k, v in ch.made.items() if revision not in v[1]}
        return self.describe(ch, "r%d.upd" % revision, image)

    def describe(self, ch, name, data):
        with open(ch.path(name), "wb") as f:
            f.write(data)
        return {"path": ch.path(name), "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}

    def file_bytes(self, ch, name):
        """The published bytes of a file (made once per container pair)."""
        with self.lock:
            if name in ch.made:
                return ch.made[name][0]
            images = dict(ch.containers)
        stem = name[:-len(".upd.bz2")] if name.endswith(".upd.bz2") else name[:-len(".upd.diff")]
        if name.endswith(".upd.bz2"):
            rev = int(stem)
            data, source = bz2.compress(images[rev]), (rev,)
        else:
            a, b = (int(x) for x in stem.split("-"))
            with tempfile.TemporaryDirectory(dir=self.folder) as d:
                old, new, out = (os.path.join(d, n) for n in ("old", "new", "patch"))
                for p, rev in ((old, a), (new, b)):
                    with open(p, "wb") as f:
                        f.write(images[rev])
                subprocess.run(["bsdiff", old, new, out], check=True)
                with open(out, "rb") as f:
                    data = f.read()
            source = (a, b)
        with self.lock:
            ch.made[name] = (data, source)
        return data

    def set_list(self, req):
        ch = self.channel(req.get("channel"))
        full = [int(r) for r in req.get("full", [])]
        patches = [(int(a), int(b)) for a, b in req.get("patches", [])]
        with self.lock:
            missing = [r for r in full + [x for p in patches for x in p] if r not in ch.containers]
        if missing:
            raise ValueError("no container of revision %s" % missing[0])
        files = {}
        for name in [file_name(r, r) for r in full] + [file_name(a, b) for a, b in patches]:
            files[name] = self.describe(ch, name, self.file_bytes(ch, name))
        with self.lock:
            self.stamp += 1
            stamp = self.stamp
        with self.lock:
            ch.full, ch.patches = full, patches
            ch.list_key = req.get("list_key", "work")
            # A new stamp per list, so that a client's If-Modified-Since of
            # the list before never matches.
            ch.modified = formatdate(time.time() + stamp, usegmt=True)
        return {"files": files}

    # ---- answers ----

    def served(self, ch, name):
        """The bytes served for a file, with the fault's changes."""
        data = self.file_bytes(ch, name)
        fault = ch.fault or {}
        if fault.get("file") == name:
            if fault["fault"] == "corrupt_patch":
                # The control and diff blocks claim twice the patch's length.
                data = data[:8] + (len(data) * 2).to_bytes(8, "little") + data[16:]
            elif fault["fault"] == "bad_bz2":
                data = random.Random(len(data)).randbytes(len(data))
        return data

    def list_text(self, ch, since):
        rows = []
        with self.lock:
            full, patches, fault = list(ch.full), list(ch.patches), dict(ch.fault or {})
        entries = [(r, r) for r in full] + [(a, b) for a, b in patches if since is None or a >= since]
        for a, b in entries:
            name = file_name(a, b)
            data = self.served(ch, name)
            signed = data
            if fault.get("fault") == "bad_row_sig" and fault.get("file") == name:
                signed = data + b"\0"
            rows.append("%d %d %d - %s\r\n" % (a, b, len(data), self.sign_work(signed).hex()))
        if fault.get("fault") == "four_tokens":
            rows.append("%d %d 100 -\r\n" % (max(full + [0]), max(full + [0])))
        body = "# revisions of %s\r\n" % ch.name + "".join(rows)
        if fault.get("fault") == "unsigned":
            return body.encode()
        fpr = self.lists.work if ch.list_key == "work" else self.key("special")[0]
        signature = self.ring.sign("".join(rows).encode(), fpr).hex()
        return (body + "\r\n" + signature + "\r\n").encode()

    def handle(self, h, entry, body):
        path = h.path.split("?", 1)[0]
        if not path.startswith(PREFIX) or h.command not in ("GET", "HEAD"):
            return False
        name, _, leaf = path[len(PREFIX):].partition("/")
        with self.lock:
            ch = self.channels.get(name)
        if ch is None or "/" in leaf:
            return False
        with self.lock:
            fault = dict(ch.fault or {})
        if leaf == "pubkey":
            key = self.lists.work_hex if ch.list_key == "work" else self.key("special")[1].hex()
            h.reply({"status": 200, "body_hex": key})
            return True
        if leaf == "rl" or (leaf.startswith("r") and leaf[1:].isdigit()):
            if leaf != "rl" and fault.get("fault") == "no_rn":
                return False
            if fault.get("fault") == "list_304":
                h.reply({"status": 304})
                return True
            text = self.list_text(ch, None if leaf == "rl" else int(leaf[1:]))
            h.reply({"status": 200, "body_bytes": text, "last_modified": ch.modified})
            return True
        if not (leaf.endswith(".upd.bz2") or leaf.endswith(".upd.diff")):
            return False
        with self.lock:
            listed = leaf in [file_name(r, r) for r in ch.full] + [file_name(a, b) for a, b in ch.patches]
        if not listed:
            return False
        self.send_file(h, ch, leaf, self.served(ch, leaf), fault)
        return True

    def send_file(self, h, ch, name, data, fault):
        start = parse_range(h.headers.get("Range"), len(data))
        if start is None:
            h.reply({"status": 416})
            return
        headers = []
        status = 200
        if start > 0:
            status = 206
            headers.append(["Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data))])
        part = data[start:]
        cut = fault.get("fault") in ("cut", "hang") and fault.get("file") == name
        if cut:
            with self.lock:
                if ch.fault and ch.fault.get("fault") == "cut":
                    ch.fault["times"] = int(ch.fault.get("times", 1)) - 1
                    if ch.fault["times"] <= 0:
                        ch.fault = None
            part = data[start:max(start, int(fault["at"]))]
        if not cut:
            h.reply({"status": status, "body_bytes": part, "headers": headers})
            return
        head = "HTTP/1.1 %d %s\r\n" % (status, "Partial Content" if status == 206 else "OK")
        for k, v in headers + [["Content-Length", str(len(data) - start)]]:
            head += "%s: %s\r\n" % (k, v)
        h.close_connection = True
        try:
            h.send_all(head.encode("latin-1") + b"\r\n" + part)
            h.wfile.flush()
            if fault["fault"] == "hang":
                cs.wait_for_close(h.request)
            else:
                h.request.shutdown(2)
        except OSError:
            pass


def file_name(a, b):
    return "%d.upd.bz2" % a if a == b else "%d-%d.upd.diff" % (a, b)


def parse_range(value, size):
    """The first byte of a "bytes=N-" range (0 without one); None when it
    lies past the file."""
    if not value:
        return 0
    if not value.startswith("bytes=") or not value.endswith("-") or not value[6:-1].isdigit():
        return 0
    start = int(value[6:-1])
    return start if start < size else None



UPDATES = None
cs = None


def install(module, lists_module, args):
    global UPDATES, cs
    cs = module
    UPDATES = Updates(lists_module.LISTS, args.state)
    cs.STATE.extra_handlers.append(UPDATES.handle)
    cs.CONTROL_OPS.update({"update_container": lambda req: UPDATES.make_container(req),
                           "update_list": lambda req: UPDATES.set_list(req),
                           "update_fault": op_fault})


def op_fault(req):
    ch = UPDATES.channel(req.get("channel"))
    fault = {k: v for k, v in req.items() if k not in ("op", "channel")}
    with UPDATES.lock:
        ch.fault = fault if fault.get("fault") else None
    return {}
