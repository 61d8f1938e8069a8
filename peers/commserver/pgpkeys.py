"""The stand-in's OpenPGP keys and signatures, all made by GnuPG in a
GNUPGHOME of their own.

The master key pair is the product's: made once, its public half built into
the service, its secret half here (keys/master.sec, without a pass phrase)
and nowhere in the product. Work keys, special update keys and signer keys
are made per home and carry the master's certification. The service checks
certifications and signatures with SHA-1 only, which GnuPG 2.2 makes only
when told to.

    with Keyring(home) as ring:
        work = ring.new_key('Work key')
        key_bytes = ring.export(work)
        sig = ring.sign(b'data', work)

A Keyring stops the gpg-agent of its home when it is closed.
"""
import os
import subprocess
import tempfile
from pathlib import Path

KEYS = Path(__file__).resolve().parent / 'keys'
MASTER_SECRET = KEYS / 'master.sec'
MASTER_PUBLIC = KEYS / 'master.pub'


class GpgError(Exception):
    pass


class Keyring:
    def __init__(self, home):
        self.home = Path(home)
        self.home.mkdir(mode=0o700, parents=True, exist_ok=True)
        os.chmod(self.home, 0o700)
        self._gpg('--import', str(MASTER_SECRET))
        self.master = self._fingerprints()[0]

    # ---- plumbing ----

    def _gpg(self, *args, data=None, check=True):
        cmd = ['gpg', '--homedir', str(self.home), '--batch', '--no-tty', '--quiet',
               '--pinentry-mode', 'loopback', '--passphrase', '',
               '--no-auto-key-retrieve', '--no-auto-key-locate'] + list(args)
        p = subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if check and p.returncode != 0:
            raise GpgError('%s: %s' % (' '.join(args), p.stderr.decode(errors='replace')))
        return p

    def _fingerprints(self):
        out = self._gpg('--with-colons', '--list-keys').stdout.decode()
        fprs, want = [], False
        for line in out.splitlines():
            f = line.split(':')
            if f[0] == 'pub':
                want = True
            elif f[0] == 'fpr' and want:
                fprs.append(f[9])
                want = False
            elif f[0] == 'sub':
                want = False
        return fprs

    def close(self):
        subprocess.run(['gpgconf', '--homedir', str(self.home), '--kill', 'gpg-agent'],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- keys ----

    def new_key(self, uid, algo='dsa1024', certify=True, cert_digest='SHA1', certifier=None):
        """A new primary key that can sign, with no subkey. certify: the
        master (or certifier) certifies its user ID with cert_digest."""
        before = set(self._fingerprints())
        self._gpg('--cert-digest-algo', 'SHA1', '--allow-weak-key-signatures',
                  '--quick-gen-key', uid, algo, 'sign', 'never')
        fpr = (set(self._fingerprints()) - before).pop()
        if certify:
            self.certify(fpr, certifier or self.master, cert_digest)
        return fpr

    def certify(self, fpr, certifier, digest='SHA1'):
        self._gpg('-u', certifier, '--cert-digest-algo', digest, '--allow-weak-key-signatures',
                  '--quick-sign-key', fpr)

    def export(self, fpr):
        """The binary transferable public key: key, user ID, signatures."""
        return self._gpg('--export', fpr).stdout

    def keyid(self, fpr):
        return bytes.fromhex(fpr[-16:])

    # ---- signatures ----

    def sign(self, data, fpr, digest='SHA1'):
        """A binary detached signature over data."""
        return self._gpg('-u', fpr, '--digest-algo', digest, '--detach-sign', '-o', '-',
                         data=data).stdout

    def verify(self, data, signature):
        """GnuPG's verdict on a detached signature over data."""
        with tempfile.NamedTemporaryFile(dir=self.home, suffix='.sig') as sig:
            sig.write(signature)
            sig.flush()
            return self._gpg('--verify', sig.name, '-', data=data, check=False).returncode == 0
