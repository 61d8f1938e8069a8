#!/usr/bin/env python3
"""Independent XDR (RFC 4506) encodings of the communication library's
records, written with struct only. Prints one case per line:

    <codec> <case> <ok|fail> <hex>

"ok" cases must decode (and re-encode to the same bytes); "fail" cases must
be refused by the decoder: bounds one past their limit, invalid union arms,
lengths larger than what follows them.
"""
import os
import struct
import sys


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'peers', 'commserver'))
from xdr import P  # noqa: E402


OUT = []


def case(codec, name, p, ok=True):
    OUT.append('%s %s %s %s' % (codec, name, 'ok' if ok else 'fail', bytes(p.b).hex()))


def edge(codec, name, build, limit):
    """The record at its limit decodes; one past it does not."""
    case(codec, name + '_at', build(limit))
    case(codec, name + '_over', build(limit + 1), ok=False)


# ---- message record ----

def message(cmd, prio, ts, exp, msgid, body):
    return P().int(cmd).int(prio).hyper(ts).hyper(exp).opaque(msgid).opaque(body)


case('message', 'empty', message(0, 0, 0, 0, b'', b''))
case('message', 'full', message(300, -2, 1700000000123, -1, b'\x01\x02\x03', b'hello'))
# Lengths that claim more than follows them.
case('message', 'msgid_len_max', P().int(1).int(2).hyper(3).hyper(4).uint(0xFFFFFFFF), ok=False)
case('message', 'msgid_len_huge', P().int(1).int(2).hyper(3).hyper(4).uint(0x7FFFFFFF).fopaque(b'abcd', 4), ok=False)
case('message', 'body_len_plus_one', P().int(1).int(2).hyper(3).hyper(4).opaque(b'').uint(9).fopaque(b'12345678', 8), ok=False)

# ---- message bodies ----

def feature_value(p, fv):
    p.int(fv[0]).string(fv[1])


case('feature_list', 'three', P().array([(1, b'srv.example.com'), (-65532, b''), (20007, b'debug')], feature_value))
edge('feature_list', 'count', lambda n: P().array([(i, b'') for i in range(n)], feature_value), 1024)
edge('feature_list', 'value', lambda n: P().array([(5, b'v' * n)], feature_value), 1024)

case('ping_body', 'empty', P().string(b''))
edge('ping_body', 'text', lambda n: P().string(b'p' * n), 1024)


def client_config(texts):
    p = P().int(6).int(1).int(7601)
    for t in texts[:5]:
        p.string(t)
    p.int(0x0409ABCD).int(4).int(0x01000101).string(texts[5])
    return p


CONFIG_TEXTS = [b'Service Pack 1', b'English', b'Karvesto Bastionel 2011',
                b'3.2.12918.5857-REL14', b'host-1', b'10.0.0.5']
case('client_config', 'full', client_config(CONFIG_TEXTS))
for index, limit in enumerate([128, 64, 256, 32, 128, 40]):
    def build(n, index=index):
        texts = list(CONFIG_TEXTS)
        texts[index] = b'c' * n
        return client_config(texts)
    edge('client_config', 'text%d' % index, build, limit)

case('command_result', 'reboot', P().int(501).int(1).string(b'rebooting'))
edge('command_result', 'text', lambda n: P().int(0).int(0).string(b't' * n), 1024)

case('refresh_list', 'codes', P().array([100, 101, 102, 205, 600], P.int))
edge('refresh_list', 'count', lambda n: P().array([100] * n, P.int), 64)


def job_status(p, j):
    p.hyper(j[0]).hyper(j[1]).int(j[2]).int(j[3]).hyper(j[4]).hyper(j[5])


case('job_status_list', 'two', P().array([(42, 1700000000000, 7, 0x01020304, -1, 0),
                                          (2**63 - 1, 0, -1, -2**31, 5, 6)], job_status))
edge('job_status_list', 'count', lambda n: P().array([(1, 2, 3, 4, 5, 6)] * n, job_status), 800)

case('execution_result', 'done', P().hyper(123456789012).int(1).string(b'done').string(b'x' * 100))
edge('execution_result', 'status', lambda n: P().hyper(1).int(0).string(b's' * n).string(b''), 128)
edge('execution_result', 'details', lambda n: P().hyper(1).int(0).string(b'').string(b'd' * n), 16384)


def user_message(status=b'approved', content=b'<m/>', places=(-2147483644, 5)):
    return (P().hyper(0x123456789).string(status).string(content).hyper(1000).hyper(2000)
            .int(20001).hyper(86400000).array(list(places), P.int))


case('user_message', 'full', user_message())
edge('user_message', 'status', lambda n: user_message(status=b's' * n), 16)
edge('user_message', 'content', lambda n: user_message(content=b'c' * n), 16384)
edge('user_message', 'places', lambda n: user_message(places=[4] * n), 16)

case('message_update', 'deleted', P().hyper(77).string(b'deleted'))
edge('message_update', 'status', lambda n: P().hyper(77).string(b's' * n), 16)


def report_texts(a=b'fid-1', b=b'20240101', c=b'a comment'):
    return P().string(a).string(b).string(c)


case('report_texts', 'exclusion', report_texts())
edge('report_texts', 'item', lambda n: report_texts(a=b'i' * n), 1024)
edge('report_texts', 'timestamp', lambda n: report_texts(b=b't' * n), 255)
edge('report_texts', 'comment', lambda n: report_texts(c=b'c' * n), 4096)

case('message_key', 'arm1', P().int(1))
case('message_key', 'arm2', P().int(2).hyper(-5))
case('message_key', 'arm3', P().int(3).hyper(8).opaque(b'\xaa\xbb'))
case('message_key', 'arm4', P().int(4).hyper(1).hyper(2))
case('message_key', 'arm5', P().int(5).opaque(b'abcde'))
case('message_key', 'arm0', P().int(0), ok=False)
case('message_key', 'arm6', P().int(6).hyper(1), ok=False)


def announce_source(p, s):
    p.int(s[0]).hyper(s[1]).string(s[2])


def announce_item(p, it):
    p.int(it[0]).fopaque(it[1], 32).int(it[2]).fopaque(it[3], 32).array(it[4], announce_source)


SOURCES = [(0x0201, 11, b'meta'), (3, -1, b'')]
case('announce', 'one', P().array([(100, bytes(range(32)), 200, bytes(range(32, 64)), SOURCES)], announce_item))
edge('announce', 'items', lambda n: P().array([(1, b'\1' * 32, 2, b'\2' * 32, [])] * n, announce_item), 64)
edge('announce', 'sources', lambda n: P().array([(1, b'\1' * 32, 2, b'\2' * 32, [(0, 0, b'')] * n)], announce_item), 1024)
edge('announce', 'metadata', lambda n: P().array([(1, b'\1' * 32, 2, b'\2' * 32, [(0, 0, b'm' * n)])], announce_item), 1024)


def blocks(p, bl):
    for b in bl:
        p.optional(b, lambda q, v: q.fopaque(v, 16))


def value(p, v):
    kind = v[0]
    p.int(kind)
    if kind in (1, 4):
        p.int(v[1])
    elif kind == 2:
        blocks(p, v[1])
    elif kind in (3, 5):
        blocks(p, v[1])
        for w in v[2]:
            p.fopaque(w, 4)
    elif kind == 6:
        blocks(p, v[1])
        p.fopaque(v[2], 4)
        p.optional(v[3], lambda q, b: q.fopaque(b, 320))
        p.fopaque(v[4], 4).fopaque(v[5], 4)
    elif kind != 0:
        p.int(0)  # bytes for an arm that does not exist


def value_item(p, it):
    p.int(it[0]).int(it[1])
    value(p, it[2])


VALUE_ITEMS = [
    (1, 2, (0,)),
    (3, 4, (1, 99)),
    (5, 6, (4, -7)),
    (7, 8, (2, [b'A' * 16, None, b'C' * 16, None])),
    (9, 10, (3, [None, None, None, b'D' * 16], [b'w001', b'w002'])),
    (11, 12, (5, [b'E' * 16] * 4, [b'w011', b'w012', b'w013'])),
    (13, 14, (6, [None] * 4, b'w111', b'\x07' * 320, b'w222', b'w333')),
]
case('value_list', 'arms', P().int(4).array(VALUE_ITEMS, value_item))
edge('value_list', 'items', lambda n: P().int(1).array([(0, 0, (0,))] * n, value_item), 1024)
for kind in (1, 2, 3):
    case('value_list', 'kind%d' % kind, P().int(kind).array([], value_item))
for kind in (0, 5):
    case('value_list', 'kind%d' % kind, P().int(kind).array([], value_item), ok=False)
for arm in (7, -1):
    case('value_list', 'arm%d' % arm, P().int(4).array([(0, 0, (arm,))], value_item), ok=False)

# ---- records of single exchanges ----

case('list_node', 'leaf', P().int(1).hyper(10).hyper(20).int(3).int(4).opaque(b'content').opaque(b'sig'))
case('list_node', 'content_len_huge', P().int(1).hyper(10).hyper(20).int(3).int(4).uint(0x7FFFFFF0), ok=False)


def list_item(p, it):
    p.uhyper(it[0]).opaque(it[1])


case('list_items', 'two', P().array([(1, b'ref1'), (2**64 - 1, b'')], list_item))
case('list_items', 'count_huge', P().uint(0x40000000).uhyper(1).opaque(b''), ok=False)
# Each item needs 12 bytes: a count of 2 over 20 bytes cannot be right.
case('list_items', 'count_plus_one', P().uint(2).uhyper(1).opaque(b'').uhyper(2), ok=False)


def list_subtree(p, s):
    p.uhyper(s[0]).uhyper(s[1]).int(s[2])


case('list_subtree', 'one', P().uhyper(1).uhyper(99).int(7))
case('list_inner', 'last_items', P().uhyper(50).optional([(49, b'r')], lambda q, v: q.array(v, list_item))
     .array([(1, 10, 2), (11, 50, 3)], list_subtree))
case('list_inner', 'no_last', P().uhyper(5).optional(None, None).array([], list_subtree))
case('list_msgref', 'one', P().string(b'/m/abc').opaque(b'\x01\x02'))
case('list_msgref', 'path_len_max', P().uint(0xFFFFFFFF).fopaque(b'/m/a', 4), ok=False)


def pair(p, fp):
    p.int(fp[0]).int(fp[1])


def staging(image, rev, partial, frm, to, size, failed):
    return (P().optional(image, P.opaque).int(rev).optional(partial, P.opaque)
            .int(frm).int(to).int(size).array(failed, pair))


case('staging', 'full', staging(b'IMG' * 3, 7, b'PART', 7, 8, 5000, [(5, 6), (6, 7)]))
case('staging', 'empty', staging(None, 0, None, 0, 0, 0, []))
case('staging', 'image_len_huge', P().bool(True).uint(0xFFFFFFF0).fopaque(b'1234', 4), ok=False)

case('container_head', 'one', P().int(8).int(60))


def container_record(p, r):
    for v in r:
        p.int(v)


case('container_record', 'key', P().int(-1).int(2).int(0).int(8).int(100))
case('container_table', 'two', P().int(1).int(2).int(7).int(3).opaque(b'signature')
     .array([(-1, 0, 0, 8, 100), (0, 1, 0, 108, 7)], container_record))
case('container_table', 'records_huge', P().int(1).int(2).int(7).int(3).opaque(b'').uint(0x10000000), ok=False)


def offer_item(p, it):
    p.fopaque(it[0], 32).int(it[1])


case('chunk_offer_req', 'two', P().array([(b'\x11' * 32, 30000), (b'\x22' * 32, 2768)], offer_item).int(2))
case('chunk_reply', 'wanted', P().int(0).int(0).array([0, 1], P.int).array([2], P.int))
case('chunk_reply', 'busy', P().int(3).int(30).array([], P.int).array([], P.int))
case('chunk_reply', 'wanted_huge', P().int(0).int(0).uint(0x3FFFFFFF).int(0), ok=False)


def presence(n, size=32769):
    return P().int(size).fopaque(b'\x33' * 32, 32).array([b'\x44' * 32] * n, lambda q, d: q.fopaque(d, 32))


case('blob_data_presence', 'two', P().int(32769).fopaque(b'\x33' * 32, 32)
     .array([b'\x44' * 32, b'\x55' * 32], lambda q, d: q.fopaque(d, 32)))
edge('blob_data_presence', 'chunks', presence, 65536)


def chain(p, items, pack):
    for it in items:
        p.bool(True)
        pack(p, it)
    return p.bool(False)


def saved(version, groups, gmod, rmod, lists, methods):
    p = P().uint(version)
    chain(p, groups, P.string)
    p.string(gmod).string(rmod)
    chain(p, lists, lambda q, l: q.string(l[0]).uhyper(l[1]).string(l[2]))
    if version == 0x434F3022:
        chain(p, methods, lambda q, m: q.int(m[0]).string(m[1]))
    return p


case('session_state', 'current', saved(0x434F3022, [b'a', b'#-c'], b'Wed, 01 Jan 2025 10:00:00 GMT', b'',
                                        [(b'client1', 10, b'lm1'), (b'grp', 2**63 + 5, b'')],
                                        [(3, b'proxy:8080'), (3, b'')]))
case('session_state', 'old', saved(0x434F3021, [b'g'], b'x', b'y', [(b'l', 1, b'z')], []))
case('session_state', 'oldest', chain(P(), [(b'old', 3), (b'older', 4)], lambda q, l: q.string(l[0]).uhyper(l[1])))
case('session_state', 'oldest_empty', P().bool(False))
case('session_state', 'group_len_huge', P().uint(0x434F3022).bool(True).uint(0xFFFFFFF8), ok=False)

sys.stdout.write('\n'.join(OUT) + '\n')
