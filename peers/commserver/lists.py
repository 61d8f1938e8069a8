"""The stand-in's sign-on, posts and signed incoming lists.

Joined to commserver.py at start (a hook and a request handler). Control
operations it adds:
  queue   {client | group, [seqno], message: {command, priority, timestamp,
           expiration, msgid_hex, body_hex}}: a message at the end of the
           client's personal list or of a group's list
  groups  {client, lines: [...]} the client's group list ("n")
  signon  {[time_offset], [tokens], [redirect]}: the sign-on's answer: the
           server clock's offset in seconds, how many tokens it gives,
           a 302 to the backup address (once)
  tamper  {mode: null | "flip_node" | "flip_message" | "foreign_key" |
           "bad_xdr" | "short_node"}
  posts   the posts received: {client, auth_ok, bytes_hex, decoded}, where
          decoded holds the message's fields and, for types 100 and 101,
          the body as client_config or feature_list; each post's log entry
          carries the same as "post"
Routes set with "route" still win over these answers.
"""
import base64
import hashlib
import os
import threading
import time
from email.utils import formatdate

import xdr
from pgpkeys import Keyring

SECRET_PREFIX = os.environ.get("VYK_COMM_SECRET_PREFIX", "vyk-cred-pre")
SECRET_SUFFIX = os.environ.get("VYK_COMM_SECRET_SUFFIX", "vyk-cred-suf")
LEAF_SIZE = 4


def secret_function(user, client):
    d = hashlib.sha1((user + SECRET_PREFIX + client + SECRET_SUFFIX).encode()).digest()
    return base64.b64encode(d[:9]).decode()[:10]


def credentials_ok(h, client):
    """Whether the request carries the client's sign-on credentials."""
    auth = h.headers.get("Authorization", "")
    if not auth.startswith("Basic "):
        return False
    user, _, pw = base64.b64decode(auth[6:]).decode("latin-1").partition(":")
    return pw == secret_function(user, client)


def split(name):
    return "/".join(name[i:i + 3] for i in range(0, len(name), 3))


class Lists:
    def __init__(self, state_dir):
        self.lock = threading.Lock()
        self.ring = Keyring(os.path.join(state_dir, "gnupg"))
        self.work = self.ring.new_key("Work key")
        self.work_hex = self.ring.export(self.work).hex()
        self.foreign = None
        self.lists = {}  # url prefix ("/1/l/<split>/pt") -> dict(items, modified, nodes)
        self.messages = {}  # path -> (bytes, signature)
        self.groups = {}  # client -> text
        self.signon = {"time_offset": 0, "tokens": 3, "redirect": False}
        self.tamper = None
        self.posts = []
        self.next_msg = 0
        self.signed = {}  # bytes -> work key signature

    def sign(self, data):
        if self.tamper == "foreign_key":
            if self.foreign is None:
                self.foreign = self.ring.new_key("Foreign key", certify=False)
            return self.ring.sign(data, self.foreign)
        # A node is signed again at every request; the same bytes keep
        # their signature.
        with self.lock:
            sig = self.signed.get(data)
        if sig is None:
            sig = self.ring.sign(data, self.work)
            with self.lock:
                self.signed[data] = sig
        return sig

    # ---- building ----

    def queue(self, req):
        msg = req["message"]
        body = xdr.message(int(msg.get("command", 300)), int(msg.get("priority", 0)),
                           int(msg.get("timestamp", int(time.time() * 1000))),
                           int(msg.get("expiration", int(time.time() * 1000) + 86400000)),
                           bytes.fromhex(msg.get("msgid_hex", "")), bytes.fromhex(msg.get("body_hex", "")))
        with self.lock:
            if "client" in req:
                prefix = "/1/l/%s/pt" % split(req["client"])
            else:
                prefix = "/1/l/%s/gt" % split(req["group"])
            lst = self.lists.setdefault(prefix, {"items": [], "modified": None})
            seqno = int(req.get("seqno", (lst["items"][-1][0] + 1) if lst["items"] else 1))
            self.next_msg += 1
            path = "/m/%d" % self.next_msg
        sig = self.sign(body)
        with self.lock:
            self.messages[path] = (body, sig)
            lst["items"].append((seqno, path))
            lst["modified"] = formatdate(time.time() + len(lst["items"]), usegmt=True)
        return {"seqno": seqno, "path": path}

    def node(self, prefix, number):
        """The list_node bytes of node `number` (0 the root): up to LEAF_SIZE
        items a leaf root; more, an inner root over leaves 1.. with the
        newest leaf's items as its last items."""
        lst = self.lists[prefix]
        items = [(seq, xdr.list_msgref(path.encode(), self.messages[path][1])) for seq, path in lst["items"]]
        leaves = [items[i:i + LEAF_SIZE] for i in range(0, len(items), LEAF_SIZE)] or [[]]
        if number == 0 and len(leaves) == 1:
            leaf, content = True, xdr.list_items(leaves[0])
        elif number == 0:
            subtrees = [(leaf[0][0], leaf[-1][0], i + 1) for i, leaf in enumerate(leaves)]
            leaf, content = False, xdr.list_inner(items[-1][0], leaves[-1], subtrees)
        elif 1 <= number <= len(leaves):
            leaf, content = True, xdr.list_items(leaves[number - 1])
        else:
            return None
        sig = self.sign(content)
        if self.tamper == "flip_node":
            content = content[:-1] + bytes([content[-1] ^ 1])
        data = xdr.list_node(leaf, content, sig)
        if self.tamper == "bad_xdr":
            data = b"\x00\x00\x00\x01" + b"\xff" * 8
        return data

    # ---- answers ----

    def handle(self, h, entry, body):
        path = h.path.split("?", 1)[0]
        if path.startswith("/1/a/"):
            return self.answer_signon(h, path[5:])
        if path.startswith("/1/p/") and h.command == "POST":
            return self.answer_post(h, path[5:], entry)
        if path.startswith("/1/m/"):
            with self.lock:
                msg = self.messages.get(path[2:])
            if msg is None:
                return False
            data = msg[0]
            if self.tamper == "flip_message":
                data = data[:-1] + bytes([data[-1] ^ 1])
            h.reply({"status": 200, "body_hex": data.hex()})
            return True
        if path.startswith("/1/l/"):
            return self.answer_list(h, path)
        return False

    def answer_signon(self, h, client):
        with self.lock:
            so = dict(self.signon)
            if so["redirect"]:
                self.signon["redirect"] = False
        if so["redirect"]:
            h.reply({"status": 302, "headers": [["Location", "https://%s/1/a/%s" % (cs.ARGS.backup_address, client)]]})
            return True
        user = "u" + client[:8]
        tokens = [user, str(int(time.time()) + int(so["time_offset"])), self.work_hex][:int(so["tokens"])]
        h.reply({"status": 200, "body": "\r\n".join(tokens) + "\r\n"})
        return True

    def answer_post(self, h, client, entry):
        ok = credentials_ok(h, client)
        inflated = entry.get("decoded_hex", "")
        decoded = xdr.decode_post(bytes.fromhex(inflated))
        # The request log shows what arrived and whether its credentials held.
        entry["post"] = dict(decoded, auth_ok=ok)
        with self.lock:
            self.posts.append({"client": client, "auth_ok": ok, "bytes_hex": inflated, "decoded": decoded})
        h.reply({"status": 200 if ok else 401})
        return True

    def answer_list(self, h, path):
        if path.endswith("/n"):
            client = path[5:-2].replace("/", "")
            with self.lock:
                text = self.groups.get(client)
            if text is None:
                return False
            h.reply({"status": 200, "body": text})
            return True
        for kind in ("/pt", "/gt"):
            at = path.rfind(kind)
            if at < 0:
                continue
            prefix, rest = path[:at + 3], path[at + 3:]
            with self.lock:
                if prefix not in self.lists:
                    return False
                modified = self.lists[prefix]["modified"]
            number = int(rest) if rest.isdigit() else (0 if rest == "" else None)
            if number is None:
                return False
            data = self.node(prefix, number)
            if data is None:
                return False
            r = {"status": 200, "body_hex": data.hex()}
            if number == 0:
                r["last_modified"] = modified
            if self.tamper == "short_node":
                r["declared_length"] = len(data) + 100
            h.reply(r)
            return True
        return False


LISTS = None
cs = None  # the running commserver module


def install(module, args):
    """Joins the running server: its request handler and control operations."""
    global LISTS, cs
    cs = module
    LISTS = Lists(args.state)
    cs.STATE.extra_handlers.append(LISTS.handle)
    cs.CONTROL_OPS.update({"queue": op_queue, "groups": op_groups, "signon": op_signon, "tamper": op_tamper,
                           "posts": op_posts})


def op_queue(req):
    return LISTS.queue(req)


def op_groups(req):
    with LISTS.lock:
        LISTS.groups[req["client"]] = "\n".join(req["lines"]) + "\n"
    return {}


def op_signon(req):
    with LISTS.lock:
        for k in ("time_offset", "tokens", "redirect"):
            if k in req:
                LISTS.signon[k] = req[k]
    return {}


def op_tamper(req):
    with LISTS.lock:
        LISTS.tamper = req.get("mode")
    return {}


def op_posts(req):
    with LISTS.lock:
        return {"posts": list(LISTS.posts)}
