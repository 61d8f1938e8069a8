"""OpenPGP packets written by hand for the verifier's tests: framing,
signature packets with chosen subpackets and numbers, DSA signatures made
with a secret key that GnuPG exported (Python's integers do the
arithmetic), and a rendering of parse trees in the verifier's diagnostics
format, written from RFC 4880 apart from the verifier's code.
"""
import hashlib
import secrets
import struct


# ---- framing ----

def old_packet(tag, body, length_type=None):
    n = len(body)
    if length_type is None:
        length_type = 0 if n < 256 else 1 if n < 65536 else 2
    ctb = 0x80 | tag << 2 | length_type
    if length_type == 0:
        return bytes([ctb, n]) + body
    if length_type == 1:
        return bytes([ctb]) + struct.pack('>H', n) + body
    if length_type == 2:
        return bytes([ctb]) + struct.pack('>I', n) + body
    return bytes([ctb]) + body


def new_length(n):
    if n < 192:
        return bytes([n])
    if n < 8384:
        n -= 192
        return bytes([192 + (n >> 8), n & 0xFF])
    return b'\xff' + struct.pack('>I', n)


def new_packet(tag, body):
    return bytes([0xC0 | tag]) + new_length(len(body)) + body


def packets(data):
    """(tag, body) of each packet; old and new formats, partial lengths."""
    out, i = [], 0
    while i < len(data):
        ctb = data[i]
        i += 1
        if ctb & 0x40:
            tag, body = ctb & 0x3F, b''
            while True:
                o = data[i]
                i += 1
                if o < 192:
                    n, partial = o, False
                elif o < 224:
                    n, partial = ((o - 192) << 8) + data[i] + 192, False
                    i += 1
                elif o == 255:
                    n, partial = struct.unpack('>I', data[i:i + 4])[0], False
                    i += 4
                else:
                    n, partial = 1 << (o & 0x1F), True
                body += data[i:i + n]
                i += n
                if not partial:
                    break
        else:
            tag, lt = (ctb >> 2) & 0xF, ctb & 3
            if lt == 0:
                n = data[i]
                i += 1
            elif lt == 1:
                n = struct.unpack('>H', data[i:i + 2])[0]
                i += 2
            elif lt == 2:
                n = struct.unpack('>I', data[i:i + 4])[0]
                i += 4
            else:
                n = len(data) - i
            body = data[i:i + n]
            i += n
        out.append((tag, body))
    return out


def mpi(n):
    bits = n.bit_length()
    return struct.pack('>H', bits) + n.to_bytes((bits + 7) // 8, 'big')


def read_mpi(b, i):
    bits = struct.unpack('>H', b[i:i + 2])[0]
    n = (bits + 7) // 8
    return int.from_bytes(b[i + 2:i + 2 + n], 'big'), i + 2 + n


def subpacket(stype, data, critical=False):
    body = bytes([stype | (0x80 if critical else 0)]) + data
    return new_length(len(body)) + body


# ---- keys ----

class DsaSecret:
    """A version 4 DSA secret key packet without protection (s2k usage 0)."""

    def __init__(self, exported):
        tag, body = packets(exported)[0]
        assert tag == 5 and body[0] == 4 and body[5] == 17, 'not a v4 DSA secret key'
        i = 6
        self.p, i = read_mpi(body, i)
        self.q, i = read_mpi(body, i)
        self.g, i = read_mpi(body, i)
        self.y, i = read_mpi(body, i)
        assert body[i] == 0, 'protected secret key'
        self.x, _ = read_mpi(body, i + 1)
        public = b'\x04' + body[1:6] + mpi(self.p) + mpi(self.q) + mpi(self.g) + mpi(self.y)
        self.public_body = public
        fpr = hashlib.sha1(b'\x99' + struct.pack('>H', len(public)) + public).digest()
        self.keyid = fpr[12:]

    def sign_digest(self, h):
        e = int.from_bytes(h, 'big')
        while True:
            k = 1 + secrets.randbelow(self.q - 1)
            r = pow(self.g, k, self.p) % self.q
            s = pow(k, -1, self.q) * (e + self.x * r) % self.q
            if r and s:
                return r, s


def signature(key, prefix, sigtype=0, hashed=None, unhashed=None, hash_algo=2, pk_algo=17,
              numbers=None, wrong16=False):
    """A version 4 signature packet over prefix (the signed data, or the key
    and user ID of a certification). Default areas: creation time hashed,
    issuer unhashed."""
    if hashed is None:
        hashed = subpacket(2, struct.pack('>I', 1700000000))
    if unhashed is None:
        unhashed = subpacket(16, key.keyid)
    hc1 = bytes([4, sigtype, pk_algo, hash_algo]) + struct.pack('>H', len(hashed))
    trailer = b'\x04\xff' + struct.pack('>I', len(hc1) + len(hashed))
    h = hashlib.sha1(prefix + hc1 + hashed + trailer).digest()
    r, s = numbers if numbers else key.sign_digest(h)
    body = hc1 + hashed + struct.pack('>H', len(unhashed)) + unhashed
    body += (bytes([h[0] ^ 0xFF, h[1]]) if wrong16 else h[:2]) + mpi(r) + mpi(s)
    return old_packet(2, body)


def certification_prefix(key_body, uid):
    """What a certification hashes: the key as a version 4 body, the user ID."""
    return (b'\x99' + struct.pack('>H', len(key_body)) + b'\x04' + key_body[1:] +
            b'\xb4' + struct.pack('>I', len(uid)) + uid)


def replace_unhashed(sig_packet, unhashed):
    tag, body = packets(sig_packet)[0]
    hl = struct.unpack('>H', body[4:6])[0]
    ul = struct.unpack('>H', body[6 + hl:8 + hl])[0]
    rest = body[8 + hl + ul:]
    return old_packet(tag, body[:6 + hl] + struct.pack('>H', len(unhashed)) + unhashed + rest)


# ---- the diagnostics rendering ----

PACKET_NAMES = {0: 'RESERVED', 1: 'PUBLIC_ENCRYPTED_SESSION_KEY', 2: 'SIGNATURE',
                3: 'SYMMKEY_ENCRYPTED_SESSION_KEY', 4: 'ONE_PASS_SIGNATURE', 5: 'SECRET_KEY',
                6: 'PUBLIC_KEY', 7: 'SECRET_SUBKEY', 8: 'COMPRESSED_DATA',
                9: 'SYMMETRICALLY_ENCRYPTED_DATA', 10: 'MARKER_POINT', 11: 'LITERAL_DATA',
                12: 'TRUST', 13: 'USER_ID', 14: 'PUBLIC_SUBKEY', 17: 'USER_ATTRIBUTE',
                18: 'SYMM_ENCRYPTED_INT_PROTECTED_DATA', 19: 'MODIFICATION_DETECTION_CODE'}
SUB_INT = {2: 'CREATION_TIME', 3: 'EXPIRATION_TIME', 9: 'KEY_EXPIRATION_TIME'}
SUB_BOOL = {4: 'EXPORTABLE_CERT', 7: 'REVOKABLE'}
SUB_NAMED = {6: 'REGULAR_EXPRESSION', 11: 'KEY_PREFERRED_SYMMETRIC', 20: 'NOTATION_DATA',
             21: 'PREFERRED_HASH_ALGORITHMS', 22: 'PREFERRED_COMPRESSION_ALGORITHMS',
             23: 'KEYSERVER_PREFERENCES', 24: 'PREFERRED_KEY_SERVER', 25: 'PRIMARY_USER_ID',
             26: 'POLICY_URI', 28: 'SIGNERS_USER_ID', 29: 'REASON_FOR_REVOCATION',
             30: 'FEATURES', 31: 'SIGNATURE_TARGET', 32: 'EMBEDDED_SIGNATURE'}
FLAGS = [(0x01, 'CERTIFY_OTHER_KEYS'), (0x02, 'SIGN_DATA'), (0x04, 'ENCRYPT_COMMUNICATION'),
         (0x08, 'ENCRYPT_STORAGE'), (0x10, 'PRIVATE_KEY_SPLIT'), (0x20, 'AUTHENTICATION'),
         (0x80, 'PRIVATE_KEY_SHARED')]


def hexbytes(b):
    return ''.join('#x%02x' % c for c in b)


def words(n):
    h = '%X' % n
    return '"%s"' % h.zfill(max(8, (len(h) + 7) // 8 * 8))


def name(label, value=None):
    return ':' + label + ('' if value is None else ' ' + value)


def lst(items):
    return '(' + ' '.join(items) + ')'


def render_subpackets(area):
    items, i = [], 0
    while i < len(area):
        o = area[i]
        i += 1
        if o < 192:
            n = o
        elif o < 224:
            n = ((o - 192) << 8) + area[i] + 192
            i += 1
        else:
            n = struct.unpack('>I', area[i:i + 4])[0]
            i += 4
        t, d = area[i] & 0x7F, area[i + 1:i + n]
        i += n
        if t in SUB_INT:
            items.append(name(SUB_INT[t], str(struct.unpack('>I', d[:4])[0])))
        elif t in SUB_BOOL:
            items.append(name(SUB_BOOL[t], str(int(d[0] != 0))))
        elif t == 5:
            items.append(name('TRUST_SIGNATURE', lst([str(d[0]), str(d[1])])))
        elif t == 12:
            items.append(name('REVOCATION_KEY', lst([name('SENSITIVE', str(int(bool(d[0] & 0x40)))),
                                                     name('PK_ALGORITHM', str(d[1])),
                                                     name('FINGERPRINT', hexbytes(d[2:22]))])))
        elif t == 16:
            items.append(name('ISSUER', hexbytes(d[:8])))
        elif t == 27:
            items.append(name('KEY_FLAGS', lst([name(l) for bit, l in FLAGS if d[0] & bit])))
        elif t in SUB_NAMED:
            items.append(name(SUB_NAMED[t]))
    return lst(items)


def render_packet(tag, body):
    label = name(PACKET_NAMES[tag]) if tag in PACKET_NAMES else str(tag)
    f = []
    if tag in (6, 14):
        if body[0] == 4:
            f.append(name('CREATION_TIME', str(struct.unpack('>I', body[1:5])[0])))
            f.append(name('PK_ALGORITHM', str(body[5])))
            if body[5] == 17:
                i, nums = 6, []
                for lab in ('DSA_P', 'DSA_Q', 'DSA_G', 'DSA_Y'):
                    v, i = read_mpi(body, i)
                    nums.append(name(lab, words(v)))
                f.append(name('PUBLIC_KEY', lst(nums)))
            else:
                f.append(name('UNSUPPORTED'))
        else:
            f.append(name('UNSUPPORTED'))
        fpr = hashlib.sha1(b'\x99' + struct.pack('>H', len(body)) + body).digest()
        f += [name('WHOLE_PACKET', hexbytes(body[1:])), name('FINGERPRINT', hexbytes(fpr)),
              name('KEYID', hexbytes(fpr[12:]))]
    elif tag == 13:
        f.append(name('WHOLE_PACKET', hexbytes(body)))
    elif tag == 2:
        if body[0] != 4:
            f.append(name('UNSUPPORTED'))
        else:
            hl = struct.unpack('>H', body[4:6])[0]
            hashed = body[6:6 + hl]
            ul = struct.unpack('>H', body[6 + hl:8 + hl])[0]
            unhashed = body[8 + hl:8 + hl + ul]
            i = 8 + hl + ul
            f += [name('SIG_TYPE', str(body[1])), name('PK_ALGORITHM', str(body[2])),
                  name('HASH_ALGORITHM', str(body[3])), name('SIGNED_HASH_16', hexbytes(body[i:i + 2]))]
            if body[2] == 17:
                r, j = read_mpi(body, i + 2)
                s, _ = read_mpi(body, j)
                f.append(name('SIGNATURE', lst([name('DSA_R', words(r)), name('DSA_S', words(s))])))
            f += [name('HASHED_CONTENT_1', hexbytes(body[:6])), name('HASHED_CONTENT_2', hexbytes(hashed)),
                  render_subpackets(hashed), render_subpackets(unhashed)]
    else:
        f.append(name('NOTIMPLEMENTED'))
    return lst([label, lst(f)])


def render(data):
    return ''.join(render_packet(t, b) + '\n' for t, b in packets(data))
