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
