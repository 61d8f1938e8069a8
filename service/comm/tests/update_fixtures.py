#!/usr/bin/env python3
"""The update engine's test channel in OUT: containers of revisions 5, 6
and 7 (builder-made, signed by a certified signer), the full image of 7
(bz2), the patches 5-6 and 6-7 (Debian's bsdiff), broken files, and signed
revision lists over them (CR LF rows, a blank line, the hex signature).

    update_fixtures.py OUT
"""
import bz2
import os
import random
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2] / 'peers' / 'commserver'))
import container  # noqa: E402
from pgpkeys import Keyring  # noqa: E402


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    rng = random.Random(5)
    with Keyring(out / 'gnupg') as ring:
        work = ring.new_key('Update work key')
        key = ring.export(work)
        (out / 'work.pub').write_bytes(key)
        sign = lambda d: ring.sign(d, work)  # noqa: E731
        base = rng.randbytes(30000)
        images = {
            5: [(0, 1, b'default'), (100, 7, base), (101, 8, b'five')],
            6: [(0, 1, b'default'), (100, 7, base), (101, 8, b'six')],
            # Revision 7 adds much new data, so that its patch is large.
            7: [(0, 1, b'default'), (100, 7, base), (101, 8, b'seven'), (102, 8, rng.randbytes(60000))],
        }
        for rev, records in images.items():
            (out / ('r%d.upd' % rev)).write_bytes(container.build(records, key, sign, revision=rev))
        files = {'7.upd.bz2': bz2.compress((out / 'r7.upd').read_bytes())}
        for a, b in ((5, 6), (6, 7)):
            subprocess.run(['bsdiff', str(out / ('r%d.upd' % a)), str(out / ('r%d.upd' % b)),
                            str(out / 'patch')], check=True)
            files['%d-%d.upd.diff' % (a, b)] = (out / 'patch').read_bytes()
        os.unlink(out / 'patch')
        good56 = files['5-6.upd.diff']
        # Broken but signed: blocks past the patch's end, and not bzip2.
        files['corrupt.diff'] = good56[:8] + (len(good56) * 2).to_bytes(8, 'little') + good56[16:]
        files['garbage.bz2'] = rng.randbytes(3000)
        for name, data in files.items():
            (out / name).write_bytes(data)
        sigs = {name: ring.sign(data, work).hex() for name, data in files.items()}

        def row(a, b, name, sig_of=None):
            return '%d %d %d - %s\r\n' % (a, b, len(files[name]), sigs[sig_of or name])

        def signed(rows):
            body = '# revisions of the channel\r\n' + ''.join(rows)
            return (body + '\r\n' + sign(''.join(rows).encode()).hex() + '\r\n').encode()

        main_rows = [row(7, 7, '7.upd.bz2'), row(5, 6, '5-6.upd.diff'), row(6, 7, '6-7.upd.diff')]
        lists = {
            'list_main': signed(main_rows),
            'list_badsig': signed([row(7, 7, '7.upd.bz2'), row(5, 6, '5-6.upd.diff'),
                                   row(6, 7, '6-7.upd.diff', sig_of='5-6.upd.diff')]),
            'list_corrupt': signed([row(5, 6, 'corrupt.diff'), row(6, 7, '6-7.upd.diff')]),
            'list_badbz': signed([row(7, 7, 'garbage.bz2')]),
            'list_four': signed(['7 7 100 ab\r\n']),
            'list_unsigned': ''.join(main_rows).encode() + b'\r\n',
        }
        for name, data in lists.items():
            (out / name).write_bytes(data)
    shutil.rmtree(out / 'gnupg', ignore_errors=True)


if __name__ == '__main__':
    main(sys.argv[1])
