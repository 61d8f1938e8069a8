#!/usr/bin/env python3
"""An independent oracle of the path pattern automaton, standard library only.

    pattern_oracle.py cases SEED SETS PATHS
        prints random pattern sets and paths with the indexes of the patterns
        that match each path, computed with `re`:
            set <count>
            pat <id> u<units as hex>           (count lines)
            path u<units as hex> <indexes, comma-separated, or ->
    pattern_oracle.py check FILE
        FILE holds lines "<block as hex>" each followed by lines
        "path u<units as hex> <ids, comma-separated, or ->"; decodes every
        compiled group block from its byte layout alone and matches each path
        by walking its cells. Prints one line per disagreement, then "checked
        <groups> <paths>".
    pattern_oracle.py decode HEX PATH...
        prints the group's name, then the ids each path matches.
"""
import random
import re
import struct
import sys

SEP = '\\'


def fold(s):
    return ''.join(chr(ord(c) + 32) if 'A' <= c <= 'Z' else c for c in s)


def to_regex(p):
    """The pattern syntax as a regular expression over the folded text."""
    p = fold(p)
    n = len(p)
    out = []
    i = 0
    while i < n:
        c = p[i]
        if c == '*':
            out.append(r'[^\\]*')
            i += 1
        elif c == '?':
            out.append(r'[^\\]')
            i += 1
        elif c == '.' and i == 0 and n > 3 and p[1:4] == '..' + SEP:
            out.append(r'.*\\')
            i = 4
        elif c == '.' and i == 0 and n == 3 and p[1:3] == '..':
            out.append(r'.*')
            i = n
        elif c == SEP and i + 4 < n and p[i + 1:i + 5] == '...' + SEP:
            out.append(r'\\(?:.*\\)?')
            i += 5
        elif c == SEP and i + 4 == n and p[i + 1:i + 4] == '...':
            out.append(r'\\.*')
            i = n
        else:
            out.append(re.escape(c))
            i += 1
    return re.compile(''.join(out), re.DOTALL)


def units_hex(s):
    return 'u' + ''.join('%04x' % ord(c) for c in s)


def from_units_hex(h):
    assert h[0] == 'u'
    return ''.join(chr(int(h[i:i + 4], 16)) for i in range(1, len(h), 4))


LETTERS = 'abAB'
EXTRA = ['\u00e9', '\u00c9', '\u0130', '\u042f', '\u044f']


def random_pattern(r):
    pieces = []
    if r.random() < 0.05:
        return '...'
    if r.random() < 0.2:
        pieces.append('...' + SEP)
    runs = 0
    for _ in range(r.randint(0, 6)):
        k = r.random()
        if k < 0.35:
            pieces.append(r.choice(LETTERS))
        elif k < 0.45:
            pieces.append(r.choice(EXTRA))
        elif k < 0.6:
            pieces.append(SEP)
        elif k < 0.68:
            pieces.append('.')
        elif k < 0.78:
            pieces.append('?')
        elif k < 0.9 and runs < 2:
            pieces.append('*')
            runs += 1
        elif runs < 2:
            pieces.append(SEP + '...' + SEP)
            runs += 1
    if r.random() < 0.15:
        pieces.append(SEP + '...')
    return ''.join(pieces)


def random_path(r, patterns):
    if patterns and r.random() < 0.6:
        # An instance of one pattern: runs and wildcards filled in.
        p = r.choice(patterns)
        out = []
        for c in p:
            if c == '*':
                out.append(''.join(r.choice('aBé.') for _ in range(r.randint(0, 3))))
            elif c == '?':
                out.append(r.choice('aZé?*'))
            elif c == '.' and r.random() < 0.3:
                out.append(r.choice(['', SEP, 'a' + SEP]))
            else:
                out.append(c.upper() if r.random() < 0.3 else c)
        return ''.join(out)
    alphabet = [SEP, '.', '?', '*'] + list('ABCabc') + EXTRA + ['\ufdd8', '\ufdd1']
    return ''.join(r.choice(alphabet) for _ in range(r.randint(0, 12)))


def cases(seed, sets, paths):
    r = random.Random(seed)
    out = sys.stdout
    for _ in range(sets):
        count = r.randint(0, 50)
        patterns = [random_pattern(r) for _ in range(count)]
        ids = [r.randint(0, 0xFFFE) for _ in range(count)]
        regexes = [to_regex(p) for p in patterns]
        out.write('set %d\n' % count)
        for p, i in zip(patterns, ids):
            out.write('pat %d %s\n' % (i, units_hex(p)))
        for _ in range(paths):
            path = random_path(r, patterns)
            f = fold(path)
            hits = [str(k) for k, x in enumerate(regexes) if x.fullmatch(f)]
            out.write('path %s %s\n' % (units_hex(path), ','.join(hits) or '-'))


# ---- the compiled group, read from its byte layout alone ----

def packed_int(b, pos):
    head = b[pos]
    pos += 1
    neg = head & 0x80
    h = head & 0x7F
    if h <= 0x3F:
        m, more = h, 0
    elif h <= 0x5F:
        m, more = h - 0x40, 1
    elif h <= 0x6F:
        m, more = h - 0x60, 2
    elif h <= 0x77:
        m, more = h - 0x70, 3
    elif h == 0x78:
        m, more = 0, 4
    else:
        raise ValueError('bad head byte %02x' % head)
    for _ in range(more):
        m = (m << 8) | b[pos]
        pos += 1
    return (-m if neg else m), pos


class Group:
    def __init__(self, block):
        total, = struct.unpack_from('<I', block, 0)
        if total != len(block):
            raise ValueError('size %d in a block of %d' % (total, len(block)))
        name = block[4:516].decode('utf-16-le')
        self.name = name.split('\0', 1)[0]
        pos = 516
        ncells, pos = packed_int(block, pos)
        nids, pos = packed_int(block, pos)
        self.start, pos = packed_int(block, pos)
        self.cells = []
        for _ in range(ncells):
            a, pos = packed_int(block, pos)
            b, pos = packed_int(block, pos)
            self.cells.append((a, b))
        self.ids = []
        for _ in range(nids):
            v, pos = packed_int(block, pos)
            self.ids.append(v)
        if pos != len(block):
            raise ValueError('%d bytes after the stream' % (len(block) - pos))
        self.states = 0
        at = 0
        while at < ncells:
            self.states += 1
            at += self.cells[at][0] + 2

    def match(self, path):
        s = self.start
        for c in path:
            u = ord(fold(c))
            ntrans, target = self.cells[s]
            for k in range(ntrans):
                unit, to = self.cells[s + 2 + k]
                if unit == u:
                    target = to
                    break
            if target == -1:
                return []
            s = target
        count, index = self.cells[s + 1]
        got = self.ids[index:index + count]
        assert len(got) == count and self.ids[index + count] == 0xFFFF
        return sorted(got)


def check(path):
    groups = paths = 0
    group = None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts[0] == 'path':
                text = from_units_hex(parts[1])
                want = [] if parts[2] == '-' else sorted(int(x) for x in parts[2].split(','))
                got = group.match(text)
                paths += 1
                if got != want:
                    print('mismatch group %d path %s: decoder %s, expected %s' % (groups, parts[1], got, want))
            else:
                group = Group(bytes.fromhex(parts[0]))
                groups += 1
    print('checked %d %d' % (groups, paths))


def main():
    if sys.argv[1] == 'cases':
        cases(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == 'check':
        check(sys.argv[2])
    elif sys.argv[1] == 'decode':
        g = Group(bytes.fromhex(sys.argv[2]))
        print(g.name)
        for p in sys.argv[3:]:
            print(','.join(str(i) for i in g.match(p)) or '-')
    else:
        sys.exit('unknown mode')


if __name__ == '__main__':
    main()
