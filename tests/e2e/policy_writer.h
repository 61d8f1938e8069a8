// The tests' independent writer of the monitoring policy: the policy frame
// with its metadata record and the core monitoring stand-in's rule records
// (peers/vykmon/README.md), in Python with struct.
#pragma once

namespace e2e {

// policy.py OUT REVISION-TEXT RULE...: a metadata record whose "Revision"
// entry holds REVISION-TEXT (none when it is "-"; with a leading '!' the
// entry's text offsets point past the blob), then one rule record per
// RULE "id:kinds:option:action:subject:object" (kinds in hex).
inline constexpr char kPolicyPy[] = R"PY(
import struct, sys
out, revision, rules = sys.argv[2], sys.argv[3], sys.argv[4:]
def rec(t, body): return struct.pack('<II', t, len(body)) + body
def wide(s): return s.encode('utf-16-le') + b'\0\0'
blob = b''
if revision != '-':
    past = revision.startswith('!')
    texts = wide('Revision') + wide(revision.lstrip('!'))
    entries, table = 1, 32
    head = struct.pack('<IIIIIIII', 11, 0, table, 12 * entries, 12 * entries + len(texts) + 32, 0, 0, 0)
    entry = struct.pack('<III', 0, table + 12, table + 12 + len(wide('Revision')))
    if past: entry = struct.pack('<III', 0, 0x7FFFFFF0, 0xFFFFFFF0)
    body = (head + entry + texts)[8:]
    blob += rec(11, body)
for r in rules:
    rid, kinds, option, action, subject, obj = r.split(':')
    s, o = subject.encode('utf-16-le'), obj.encode('utf-16-le')
    blob += rec(20, struct.pack('<iIIIII', int(rid), int(kinds, 16), int(option), int(action), len(s), len(o)) + s + o)
open(out, 'wb').write(blob)
)PY";

}  // namespace e2e
