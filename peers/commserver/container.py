"""The signed update container, written with struct only.

    head     table offset T, table length L (XDR ints)
    data     the records' bytes from offset 8, each record where the table
             says, then zeros up to the signed region's end
    table    at T, L bytes of XDR: four header words (word 3 is the
             revision), the detached signature (opaque<>), the records
             (id, kind, word 3, offset, size)<>

The signature covers the region from the lowest record offset to the highest
record end, rounded up to 16 bytes; an end mark (offset 0, size 0) covers
nothing and ends the readers' walk. Record -1 is the signer's transferable
public key (certified by the master key), record 0 the update name.

build() makes a good container; layout(), table() and assemble() are the
pieces, for containers that break one rule on purpose; misplaced() makes one
whose extra record lies outside the signed region.
"""
import struct


def layout(records, start=8):
    """records: (id, kind, data) in table order, placed one after another
    from `start`; data None makes an end mark. Returns the data area (from offset 8) and the table
    entries (id, kind, word3, offset, size)."""
    area = bytearray(b'\0' * (start - 8))
    entries = []
    for rid, kind, data in records:
        if data is None:  # an end mark
            entries.append((rid, kind, 0, 0, 0))
            continue
        entries.append((rid, kind, 0, 8 + len(area), len(data)))
        area += data
    return bytes(area), entries


def region(entries):
    """The signed stretch (begin, end) of the container's bytes."""
    covered = [e for e in entries if e[3] != 0 or e[4] != 0]
    begin = min(e[3] for e in covered)
    end = max(e[3] + e[4] for e in covered)
    return begin, (end + 15) & ~15


def xdr_opaque(data):
    return struct.pack('>I', len(data)) + data + b'\0' * ((4 - len(data) % 4) % 4)


def table(revision, signature, entries, word1=1, word2=0, word4=0):
    out = struct.pack('>iiii', word1, word2, revision, word4) + xdr_opaque(signature)
    out += struct.pack('>I', len(entries))
    for e in entries:
        out += struct.pack('>iiiii', *e)
    return out


def assemble(area, table_bytes, table_offset=None, table_length=None):
    """Head, data area and table; the head's words may be forced."""
    t = 8 + len(area) if table_offset is None else table_offset
    length = len(table_bytes) if table_length is None else table_length
    return struct.pack('>ii', t, length) + area + table_bytes


def padded(area, entries):
    """The data area grown with zeros to the signed region's end."""
    _, end = region(entries)
    need = end - 8
    return area + b'\0' * max(0, need - len(area))


def build(records, signer_key, sign, revision, word4=0):
    """A container that verifies: records (id, kind, data) besides the
    signer's key, which becomes record -1 in front; sign(bytes) -> the
    detached signature of the region."""
    area, entries = layout([(-1, 0, signer_key)] + list(records))
    area = padded(area, entries)
    begin, end = region(entries)
    body = struct.pack('>ii', 0, 0) + area
    signature = sign(body[begin:end])
    return assemble(area, table(revision, signature, entries, word4=word4))


def parse(data):
    """(header words, signature, entries) of a container."""
    t, length = struct.unpack('>ii', data[:8])
    tb = data[t:t + length]
    words = struct.unpack('>iiii', tb[:16])
    n = struct.unpack('>I', tb[16:20])[0]
    sig = tb[20:20 + n]
    p = 20 + n + (4 - n % 4) % 4
    count = struct.unpack('>I', tb[p:p + 4])[0]
    entries = [struct.unpack('>iiiii', tb[p + 4 + 20 * i:p + 24 + 20 * i]) for i in range(count)]
    return words, sig, entries


def misplaced(key, sign, records, before, revision=3):
    """A record at the front (or the back) of the data that the table lists
    between the others, signed as if the region ran from the table's first
    record to its last."""
    extra = (200, 3, b'unsigned record' * 4)
    if before:
        placed = [extra, (-1, 0, key)] + list(records)
    else:
        placed = [(-1, 0, key)] + list(records) + [extra]
    area, entries = layout(placed)
    by_id = {e[0]: e for e in entries}
    order = [by_id[-1], by_id[200]] + [by_id[r[0]] for r in records]
    first, last = order[0], order[-1]
    begin, end = first[3], (last[3] + last[4] + 15) & ~15
    area = area + b'\0' * max(0, end - 8 - len(area))
    sig = sign((b'\0' * 8 + area)[begin:end])
    return assemble(area, table(revision, sig, order))
