// The tests' reader of the core monitoring stand-in's request log, in
// Python, written from the driver's option, thread word and data layouts;
// groups are probed with the pattern automaton's Python oracle.
#pragma once

namespace e2e {

// Run as: reader.py LOG SOURCE-DIR PROBE...
// One line a request, version checks left out:
//   opt ID 0|1                          SET_OPTION
//   word THREAD KIND VALUE a,b,c,d,e    SET_THREAD_SETTINGS (the word's fields)
//   clear THREAD KIND
//   group NAME ids;ids;...              SET_DATA 2, the ids each probe path matches
//   env NAME=VALUE|NAME=VALUE...        SET_DATA 3
//   data KIND SIZE SHA256               SET_DATA of any other kind
//   connect, disconnect, post
// A request the driver failed ends in " !".
inline constexpr char kRequestReaderPy[] = R"PY(
import hashlib, os, struct, sys
sys.path.insert(0, os.path.join(sys.argv[2], 'common', 'tests'))
import pattern_oracle
probes = sys.argv[3:]
def words(b, n): return struct.unpack('<%dI' % n, b[:4 * n])
for line in open(sys.argv[1]).read().splitlines():
    parts = line.split(' ')
    code = int(parts[0], 16)
    f = dict(p.split('=', 1) for p in parts[1:] if '=' in p)
    raw = bytes.fromhex(f.get('in', ''))
    data = bytes.fromhex(f.get('data', ''))
    bad = '' if f.get('status') == '0' else ' !'
    if code in (0x80006018, 0x80006010, 0x8000600c): continue
    if code == 0x80006014:
        size, on, one, opt = words(raw, 4)
        out = 'opt %d %d' % (opt, on)
    elif code == 0x80006034:
        tid, kind = struct.unpack('<qI', raw[:12])
        v = struct.unpack('<I', data)[0]
        out = 'word %d %d %d %d,%d,%d,%d,%d' % (tid, kind, v, v & 1, v >> 1 & 7, v >> 4 & 7, v >> 7 & 7, v >> 10 & 127)
    elif code == 0x80006038:
        tid, kind = struct.unpack('<qI', raw[:12])
        out = 'clear %d %d' % (tid, kind)
    elif code == 0x80006008:
        kind, size = words(raw, 2)
        if kind == 2 and size:
            g = pattern_oracle.Group(data)
            out = 'group %s %s' % (g.name, ';'.join(','.join(str(i) for i in g.match(p)) or '-' for p in probes))
        elif kind == 3 and size:
            u = data.decode('utf-16-le').split('\0')[:-1]
            out = 'env ' + '|'.join(u[i] + '=' + u[i + 1] for i in range(0, len(u) - 1, 2))
        else:
            out = 'data %d %d %s' % (kind, size, hashlib.sha256(data).hexdigest())
    elif code == 0x80006028: out = 'connect'
    elif code == 0x8000602c: out = 'disconnect'
    elif code == 0x80006030: out = 'post'
    else: out = 'code %08x' % code
    print(out + bad)
)PY";

}  // namespace e2e
