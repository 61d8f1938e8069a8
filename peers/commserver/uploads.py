"""The stand-in's chunk server and what it keeps of uploads.

Joined to commserver.py at start. The chunk server answers "/1/F2/<client>":
a POST with "?p=" is an offer (chunk_offer_req), answered by the current
offer policy; a POST with "?chunk_id=" is one chunk, checked against its id
by SHA-256, kept when it matches, and answered by the current chunk policy.
Announcements are the posts of type 600 (lists.py decodes them).

Control operations it adds:
  chunk_policy {[offer], [chunk], [retry], [after], [status]}: offer: "all"
           (the default), "none", "half" (a random half), "retry"
           (retry-after `retry`), "index_count" (an index equal to the whole
           list's count), "negative", "past_selected" (the count of the
           chunks offered), "repeat" (the first twice); chunk: "accept" (the
           default), "reject", "not_xdr", "status" (`status`, e.g. 403),
           "retry", "hang", "close" (the HTTPS listener shut); the first
           `after` chunks are accepted before the chunk policy applies
  uploads  {[since]}: {"offers": [...], "chunks": [{id, size, ok, result,
           time}...] from index since, "kept": count}
  announces {}: the announcements received, decoded
  rebuild  {top_hex, top_size, level, bottom_hex, bottom_size}: the content
           rebuilt from the kept chunks alone: {ok, size, sha256, missing}
  data_request {client, msgid, xml, [priority]}: a data request (a user
           message of category 4) queued in the client's list
  refresh  {client, kinds}: command 204 with those kinds queued
  forget   {}: drops the kept chunks and the upload log
"""
import hashlib
import random
import threading
import time

import xdr

UPLOADS = None
cs = None
lists = None


def pack_reply(result, retry, wanted, unwanted):
    p = xdr.P().int(result).int(retry)
    p.array(wanted, lambda q, v: q.int(v))
    p.array(unwanted, lambda q, v: q.int(v))
    return bytes(p.b)


def read_offer(data):
    u = xdr.U(data)
    items = u.array(lambda r: (r.take(32), r.int()))
    total = u.int()
    u.done()
    return items, total


def read_presence(data):
    u = xdr.U(data)
    size = u.int()
    digest = u.take(32)
    chunks = u.array(lambda r: r.take(32), 65536)
    u.done()
    return size, digest, chunks


class Uploads:
    def __init__(self):
        self.lock = threading.Lock()
        self.chunks = {}  # sha256 hex -> bytes
        self.offers = []
        self.posted = []
        self.policy = {"offer": "all", "chunk": "accept", "retry": 30, "after": 0, "status": 403}
        self.answered = 0

    def offer_reply(self, items, total):
        with self.lock:
            pol = dict(self.policy)
        n = len(items)
        wanted, unwanted, retry = [], [], 0
        kind = pol["offer"]
        if kind == "all":
            wanted = list(range(n))
        elif kind == "none":
            unwanted = list(range(n))
        elif kind == "half":
            wanted = sorted(random.sample(range(n), n // 2))
            unwanted = [i for i in range(n) if i not in wanted]
        elif kind == "retry":
            retry = int(pol["retry"])
        elif kind == "index_count":
            wanted = [0, total]
        elif kind == "negative":
            wanted = [-1]
        elif kind == "past_selected":
            wanted = [0, n]
        elif kind == "repeat":
            wanted = [0, 0]
        return pack_reply(0, retry, wanted, unwanted)

    def handle(self, h, entry, body):
        path, _, query = h.path.partition("?")
        if not path.startswith("/1/F2/") or h.command != "POST":
            return False
        client = path[len("/1/F2/"):]
        data = bytes.fromhex(entry.get("decoded_hex", ""))
        if not lists.credentials_ok(h, client):
            h.reply({"status": 401})
            return True
        args = dict(kv.partition("=")[::2] for kv in query.split("&") if kv)
        now = time.time()
        if "chunk_id" not in args:
            try:
                items, total = read_offer(data)
            except ValueError as err:
                entry["offer_error"] = str(err)
                h.reply({"status": 400})
                return True
            reply = self.offer_reply(items, total)
            with self.lock:
                self.offers.append({"count": len(items), "total": total, "bytes": sum(x[1] for x in items),
                                    "purpose": args.get("p"), "time": now,
                                    "ids": [x[0].hex() for x in items]})
            h.reply({"status": 200, "body_bytes": reply})
            return True
        cid = args["chunk_id"].lower()
        ok = hashlib.sha256(data).hexdigest() == cid
        with self.lock:
            pol = dict(self.policy)
            self.answered += 1
            normal = self.answered <= int(pol.get("after", 0))
        kind = "accept" if normal else pol["chunk"]
        if kind == "hang":
            h.reply({"hang": True})
            return True
        if kind == "close":
            threading.Thread(target=cs.set_listener, args=("https", False), daemon=True).start()
            h.reply({"reset": True})
            return True
        if kind == "status":
            h.reply({"status": int(pol["status"])})
            return True
        if kind == "not_xdr":
            h.reply({"status": 200, "body_bytes": b"\x00\x01"})
            return True
        result = 1 if kind == "reject" else (0 if ok else 2)
        retry = int(pol["retry"]) if kind == "retry" else 0
        with self.lock:
            if result == 0:
                self.chunks[cid] = data
            self.posted.append({"id": cid, "size": len(data), "ok": ok, "result": result, "time": now})
        h.reply({"status": 200, "body_bytes": pack_reply(result, retry, [], [])})
        return True

    def rebuild(self, top, top_size, level, bottom, bottom_size):
        """The content from the top chunk down through the levels: each
        level's bytes are the chunks the description above it names."""
        missing = []

        def take(digest):
            with self.lock:
                data = self.chunks.get(digest.hex())
            if data is None:
                missing.append(digest.hex())
            return data

        current = take(top)
        if current is not None and (len(current) != top_size or hashlib.sha256(current).digest() != top):
            missing.append("the top chunk does not match")
        depth = level
        while current is not None and depth > 0:
            try:
                size, level_digest, chunks = read_presence(current)
            except ValueError as err:
                missing.append("level %d: %s" % (depth, err))
                current = None
                break
            parts = [take(c) for c in chunks]
            if any(p is None for p in parts):
                current = None
                break
            current = b"".join(parts)
            if len(current) != size or hashlib.sha256(current).digest() != level_digest:
                missing.append("level %d does not match its description" % (depth - 1))
            depth -= 1
        content = current or b""
        digest = hashlib.sha256(content).hexdigest()
        return {"ok": not missing and digest == bottom.hex() and len(content) == bottom_size, "size": len(content),
                "sha256": digest, "missing": missing[:10]}


def user_message(msgid, content, place, priority=1):
    now = int(time.time() * 1000)
    p = xdr.P().hyper(msgid).string(b"approved").string(content.encode())
    p.hyper(now - 60000).hyper(now + 86400000).int(priority).hyper(86400000)
    p.array([place], lambda q, v: q.int(v))
    return bytes(p.b)


def install(module, lists_module, args):
    global UPLOADS, cs, lists
    cs = module
    lists = lists_module
    UPLOADS = Uploads()
    cs.STATE.extra_handlers.insert(0, UPLOADS.handle)
    cs.CONTROL_OPS.update({"chunk_policy": op_chunk_policy, "uploads": op_uploads, "announces": op_announces,
                           "rebuild": op_rebuild, "data_request": op_data_request, "refresh": op_refresh,
                           "forget": op_forget})


def op_chunk_policy(req):
    with UPLOADS.lock:
        for k in ("offer", "chunk", "retry", "after", "status"):
            if k in req:
                UPLOADS.policy[k] = req[k]
        UPLOADS.answered = 0
    return {}


def op_uploads(req):
    since = int(req.get("since", 0))
    with UPLOADS.lock:
        return {"offers": list(UPLOADS.offers), "chunks": UPLOADS.posted[since:], "kept": len(UPLOADS.chunks)}


def op_announces(req):
    with lists.LISTS.lock:
        return {"announces": [p["decoded"] for p in lists.LISTS.posts if p["decoded"].get("command") == 600]}


def op_rebuild(req):
    return UPLOADS.rebuild(bytes.fromhex(req["top_hex"]), int(req["top_size"]), int(req["level"]),
                           bytes.fromhex(req["bottom_hex"]), int(req["bottom_size"]))


def op_data_request(req):
    body = user_message(int(req["msgid"]), req["xml"], 4, int(req.get("priority", 1)))
    return lists.LISTS.queue({"client": req["client"], "message": {"command": 300, "body_hex": body.hex()}})


def op_refresh(req):
    body = bytes(xdr.P().array([int(k) for k in req["kinds"]], lambda q, v: q.int(v)).b)
    return lists.LISTS.queue({"client": req["client"], "message": {"command": 204, "body_hex": body.hex()}})


def op_forget(req):
    with UPLOADS.lock:
        UPLOADS.chunks.clear()
        UPLOADS.offers = []
        UPLOADS.posted = []
    return {}
