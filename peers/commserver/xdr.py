"""XDR (RFC 4506) packing with struct only: the one encoder of the stand-in
and of the library's reference encodings (service/comm/tests)."""
import struct


class P:
    def __init__(self):
        self.b = bytearray()

    def int(self, v):
        self.b += struct.pack('>i', v)
        return self

    def uint(self, v):
        self.b += struct.pack('>I', v)
        return self

    def hyper(self, v):
        self.b += struct.pack('>q', v)
        return self

    def uhyper(self, v):
        self.b += struct.pack('>Q', v)
        return self

    def fopaque(self, data, n):
        assert len(data) == n
        self.b += data + b'\0' * ((4 - n % 4) % 4)
        return self

    def opaque(self, data):
        self.uint(len(data))
        return self.fopaque(data, len(data))

    string = opaque

    def bool(self, v):
        return self.uint(1 if v else 0)

    def array(self, items, pack):
        self.uint(len(items))
        for item in items:
            pack(self, item)
        return self

    def optional(self, v, pack):
        self.bool(v is not None)
        if v is not None:
            pack(self, v)
        return self


def list_item(p, it):
    p.uhyper(it[0]).opaque(it[1])


def list_subtree(p, s):
    p.uhyper(s[0]).uhyper(s[1]).int(s[2])


def list_node(leaf, content, signature):
    return bytes(P().int(1 if leaf else 0).hyper(0).hyper(0).int(0).int(0).opaque(content).opaque(signature).b)


def list_items(items):
    """items: (seqno, msgref bytes)..."""
    return bytes(P().array(items, list_item).b)


def list_inner(highest, last_items, subtrees):
    return bytes(P().uhyper(highest).optional(last_items, lambda q, v: q.array(v, list_item))
                 .array(subtrees, list_subtree).b)


def list_msgref(path, signature):
    return bytes(P().string(path).opaque(signature).b)


def message(cmd, prio, ts, exp, msgid, body):
    return bytes(P().int(cmd).int(prio).hyper(ts).hyper(exp).opaque(msgid).opaque(body).b)


class U:
    """The reading side: each call takes one item; short data raises
    ValueError."""

    def __init__(self, data):
        self.b = bytes(data)
        self.p = 0

    def take(self, n):
        if n < 0 or self.p + n > len(self.b):
            raise ValueError("XDR data ends early at %d" % self.p)
        v = self.b[self.p:self.p + n]
        self.p += n
        return v

    def int(self):
        return struct.unpack('>i', self.take(4))[0]

    def uint(self):
        return struct.unpack('>I', self.take(4))[0]

    def hyper(self):
        return struct.unpack('>q', self.take(8))[0]

    def opaque(self, limit=None):
        n = self.uint()
        if limit is not None and n > limit:
            raise ValueError("length %d above its bound %d" % (n, limit))
        v = self.take(n)
        self.take((4 - n % 4) % 4)
        return v

    def string(self, limit=None):
        return self.opaque(limit).decode('utf-8', 'replace')

    def array(self, unpack, limit=None):
        n = self.uint()
        if limit is not None and n > limit:
            raise ValueError("count %d above its bound %d" % (n, limit))
        return [unpack(self) for _ in range(n)]

    def done(self):
        if self.p != len(self.b):
            raise ValueError("%d bytes after the record" % (len(self.b) - self.p))


def read_message(data):
    """The message record of a post: its fields, the body as bytes."""
    u = U(data)
    m = {"command": u.int(), "priority": u.int(), "timestamp": u.hyper(), "expiration": u.hyper(),
         "msgid_hex": u.opaque().hex()}
    m["body"] = u.opaque()
    u.done()
    return m


def read_client_config(data):
    u = U(data)
    c = {"os_major": u.int(), "os_minor": u.int(), "os_build": u.int(), "service_pack": u.string(128),
         "language": u.string(64), "product_name": u.string(256), "version": u.string(32),
         "computer_name": u.string(128), "hardware": u.int(), "processors": u.int(), "flags": u.int(),
         "address": u.string(40)}
    u.done()
    return c


def read_feature_list(data):
    u = U(data)
    items = u.array(lambda r: {"id": r.int(), "value": r.string(1024)}, 1024)
    u.done()
    return items


def read_announce(data):
    """The announce body: at most 64 records of sizes, checksums and the
    requests (flags: purpose, top level x 256)."""
    def source(r):
        return {"flags": r.int(), "request_id": r.hyper(), "metadata": r.string(1024)}

    def item(r):
        return {"bottom_size": r.int(), "bottom_hex": r.take(32).hex(), "top_size": r.int(),
                "top_hex": r.take(32).hex(), "sources": r.array(source, 1024)}

    u = U(data)
    items = u.array(item, 64)
    u.done()
    return items


def read_job_status_list(data):
    """The remote jobs' report: at most 800 items of message id, arrival,
    job id, status word (state << 28 | operation << 24 | failed << 23 |
    missed runs), last and next run."""
    def item(r):
        return {"message_id": r.hyper(), "arrival": r.hyper(), "job_id": r.int(), "status": r.int() & 0xFFFFFFFF,
                "last_run": r.hyper(), "next_run": r.hyper()}

    u = U(data)
    items = u.array(item, 800)
    u.done()
    return items


def read_execution_result(data):
    u = U(data)
    r = {"message_id": u.hyper(), "succeeded": u.int(), "status": u.string(128), "details": u.string(16384)}
    u.done()
    return r


BODY_READERS = {100: ("client_config", read_client_config), 101: ("feature_list", read_feature_list),
                205: ("job_status_list", read_job_status_list), 206: ("execution_result", read_execution_result),
                600: ("announce", read_announce)}


def decode_post(data):
    """A post's inflated bytes as a dictionary: the message's fields and,
    for the types known here, the body's ("error" when it does not parse)."""
    try:
        m = read_message(data)
    except ValueError as err:
        return {"error": str(err)}
    body = m.pop("body")
    m["body_hex"] = body.hex()
    reader = BODY_READERS.get(m["command"])
    if reader:
        try:
            m[reader[0]] = reader[1](body)
        except ValueError as err:
            m["body_error"] = str(err)
    return m
