#!/usr/bin/env python3
"""Makes the verifier's and the container's test inputs in OUT, with GnuPG
as the independent party: keys, certifications and data signatures come
from gpg, and gpg judges every flipped bit first. Packets that gpg will not
make (a version 3 key, a signature by the certify-only master key, chosen
subpackets and numbers) are written by pgp_craft.

    pgp_fixtures.py OUT
"""
import os
import random
import shutil
import struct
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[2] / 'peers' / 'commserver'))

import container  # noqa: E402
import pgp_craft as pc  # noqa: E402
from pgpkeys import Keyring, MASTER_PUBLIC, MASTER_SECRET  # noqa: E402

SIZES = [0, 1, 1024, 65536, 10 << 20]
FLIPS = 200


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    w = lambda name, data: (out / name).write_bytes(data)  # noqa: E731
    w('master.pub', MASTER_PUBLIC.read_bytes())
    master = pc.DsaSecret(MASTER_SECRET.read_bytes())
    rng = random.Random(int.from_bytes(os.urandom(8), 'big'))

    with Keyring(out / 'gnupg') as ring:
        work = ring.new_key('Karvesto work key')
        work_pub = ring.export(work)
        w('work.pub', work_pub)
        w('work.dump', pc.render(work_pub).encode())
        secret = pc.DsaSecret(ring._gpg('--export-secret-keys', work).stdout)

        other = ring.new_key('Someone else', certify=False)
        stranger = ring.new_key('Certified by someone else', certify=False)
        ring.certify(stranger, other)
        w('other_cert.pub', ring.export(stranger))
        w('sha256_cert.pub', ring.export(ring.new_key('Certified with SHA-256', cert_digest='SHA256')))

        # A version 3 RSA key whose user ID the master certified.
        n = (1 << 1023) | rng.getrandbits(1023) | 1
        v3_body = b'\x03' + struct.pack('>IH', 1700000000, 0) + b'\x01' + pc.mpi(n) + pc.mpi(65537)
        uid = b'Version 3 key'
        cert = pc.signature(master, pc.certification_prefix(v3_body, uid), sigtype=0x10,
                            unhashed=pc.subpacket(16, master.keyid))
        w('v3.pub', pc.old_packet(6, v3_body) + pc.old_packet(13, uid) + cert)

        # Data signatures: the sizes of the table, gpg's verdict on each flip.
        jobs = []
        for size in SIZES:
            data = rng.randbytes(size)
            sig = ring.sign(data, work)
            w('data_%d.bin' % size, data)
            w('data_%d.sig' % size, sig)
            for _ in range(FLIPS):
                in_data = size > 0 and rng.random() < 0.5
                bit = rng.randrange((size if in_data else len(sig)) * 8)
                jobs.append((size, 'd' if in_data else 's', bit, data, sig))

        def judge(job):
            size, where, bit, data, sig = job
            target = bytearray(data if where == 'd' else sig)
            target[bit // 8] ^= 1 << (bit % 8)
            if where == 'd':
                return size, where, bit, ring.verify(bytes(target), sig)
            return size, where, bit, ring.verify(data, bytes(target))

        with ThreadPoolExecutor(4) as pool:
            verdicts = list(pool.map(judge, jobs))
        for size in SIZES:
            lines = ['%s %d %s' % (wh, b, 'ok' if ok else 'bad') for s, wh, b, ok in verdicts if s == size]
            w('flips_%d.txt' % size, ('\n'.join(lines) + '\n').encode())

        # Known answers: gpg's signatures by three certified work keys over
        # messages of many lengths, and each with its last octet (the low
        # bits of s) changed, as gpg judges them.
        kat_keys = [(work, 'work.pub')]
        for i in (2, 3):
            fpr = ring.new_key('Karvesto work key %d' % i)
            w('work%d.pub' % i, ring.export(fpr))
            kat_keys.append((fpr, 'work%d.pub' % i))
        kat_jobs = []
        for fpr, key_file in kat_keys:
            for i in range(12):
                data = rng.randbytes(rng.randrange(1, 3000))
                sig = ring.sign(data, fpr)
                name = 'kat_%s_%d' % (key_file[:-4], i)
                w(name + '.bin', data)
                w(name + '.sig', sig)
                changed = sig[:-1] + bytes([sig[-1] ^ 1])
                w(name + '.bad', changed)
                kat_jobs += [(key_file, name, '.sig', data, sig), (key_file, name, '.bad', data, changed)]
        with ThreadPoolExecutor(4) as pool:
            kat = list(pool.map(lambda j: (j[0], j[1] + j[2], ring.verify(j[3], j[4])), kat_jobs))
        w('kat.txt', ''.join('%s %s %s\n' % (k, n, 'ok' if ok else 'bad') for k, n, ok in kat).encode())

        # Signatures that must be refused, over one message.
        msg = b'signed data\n'
        w('msg.bin', msg)
        good = ring.sign(msg, work)
        w('msg_good.sig', good)
        w('msg_sha256.sig', ring.sign(msg, work, 'SHA256'))
        rsa = ring.new_key('RSA signer', algo='rsa1024', certify=False)
        w('msg_rsa.sig', pc.replace_unhashed(ring.sign(msg, rsa), pc.subpacket(16, secret.keyid)))
        w('msg_master.sig', pc.signature(master, msg))
        w('msg_bad16.sig', pc.signature(secret, msg, wrong16=True))
        # The left 16 bits must stay right so that the numbers are reached.
        w('msg_r0.sig', resign_numbers(secret, msg, lambda r, s: (0, s)))
        w('msg_sq.sig', resign_numbers(secret, msg, lambda r, s: (r, secret.q)))
        w('msg_empty_hashed.sig', pc.signature(secret, msg, hashed=b''))
        t = pc.subpacket(2, struct.pack('>I', 1700000000))
        w('msg_critical.sig', pc.signature(secret, msg, hashed=t + pc.subpacket(100, b'x', critical=True)))
        w('msg_noncritical.sig', pc.signature(
            secret, msg, hashed=t + pc.subpacket(100, b'xyz') + pc.subpacket(16, secret.keyid),
            unhashed=pc.subpacket(9, struct.pack('>I', 0))))
        tag, body = pc.packets(good)[0]
        w('msg_oldlen3.sig', pc.old_packet(2, body, length_type=3))
        w('msg_newlen.sig', pc.new_packet(2, body))

        # Containers signed by the work key.
        sign = lambda data: ring.sign(data, work)  # noqa: E731
        records = [(0, 1, b'default'), (100, 7, rng.randbytes(300)), (101, 8, rng.randbytes(77))]
        w('c_good.upd', container.build(records, work_pub, sign, revision=3, word4=9))
        marked = records[:2] + [(102, 5, None)] + records[2:]
        w('c_end_mark.upd', container.build(marked, work_pub, sign, revision=4))
        other_pub = ring.export(stranger)
        w('c_other_signer.upd', container.build(records, other_pub, lambda d: ring.sign(d, stranger), 3))
        w('c_7.upd', container.build(records, work_pub, sign, 3)[:7])
        good_c = container.build(records, work_pub, sign, 3)
        _, length = struct.unpack('>ii', good_c[:8])
        w('c_tl_past.upd', good_c[:4] + struct.pack('>i', length + 1) + good_c[8:])
        w('c_before.upd', container.misplaced(work_pub, sign, records, before=True))
        w('c_after.upd', container.misplaced(work_pub, sign, records, before=False))
        area, entries = container.layout([(-1, 0, work_pub)] + records)
        area = container.padded(area, entries)
        begin, end = container.region(entries)
        sig = sign((b'\0' * 8 + area)[begin:end])
        entries.append((103, 1, 0, 8 + len(area) + 4096, 16))
        w('c_past_end.upd', container.assemble(area, container.table(3, sig, entries)))
        w('c_empty.upd', container.assemble(b'', container.table(3, sig, [])))
        w('c_1004.upd', table_first(work_pub, sign, 1004))
        w('c_1008.upd', table_first(work_pub, sign, 1008))
    shutil.rmtree(out / 'gnupg', ignore_errors=True)


def resign_numbers(secret, msg, change):
    """A right signature packet whose numbers are then replaced."""
    packet = pc.signature(secret, msg)
    _, body = pc.packets(packet)[0]
    hl = struct.unpack('>H', body[4:6])[0]
    ul = struct.unpack('>H', body[6 + hl:8 + hl])[0]
    i = 8 + hl + ul + 2
    r, j = pc.read_mpi(body, i)
    s, _ = pc.read_mpi(body, j)
    r, s = change(r, s)
    return pc.old_packet(2, body[:i] + pc.mpi(r) + pc.mpi(s))


def table_first(key, sign, size):
    """The table right after the head and the last record ending at 1,000:
    the signed region ends at 1,008; the file is cut to `size` bytes."""
    start = 308
    tail = 1000 - start - len(key)
    area, entries = container.layout([(-1, 0, key), (0, 1, b'x' * tail)], start=start)
    data = b'\0' * 8 + area + b'\0' * 8
    sig = sign(data[start:1008])
    tb = container.table(3, sig, entries)
    assert 8 + len(tb) <= start
    out = struct.pack('>ii', 8, len(tb)) + tb + data[8 + len(tb):]
    return out[:size]


if __name__ == '__main__':
    main(sys.argv[1])
