// The OpenPGP verifier against GnuPG: its signatures verify, every flipped
// bit is judged as gpg judges it, keys install only with the master's SHA-1
// certification, and each refusal carries its text. Crafted packets cover
// what gpg will not make; the multi-precision arithmetic is checked against
// Python's integers.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "service/comm/pgp.h"
#include "service/comm/pgp_mpi.h"
#include "service/comm/tests/pgp_fixture_dir.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace {

using pgptest::Load;
using vyk::pgp::Mpi;

void Append(void* arg, const char* text, size_t length) {
  static_cast<std::string*>(arg)->append(text, length);
}

// A ring with the master key and, when asked, the fixture work key.
struct Ring {
  explicit Ring(bool with_work = true) : ring(pgp_ring_create(Append, &diagnostics)) {
    const auto master = Load("master.pub");
    const char* error = nullptr;
    EXPECT_EQ(pgp_set_master_key(ring, master.data(), master.size(), &error), 0) << error;
    if (with_work) {
      const auto work = Load("work.pub");
      EXPECT_EQ(pgp_install_work_key(ring, work.data(), work.size(), &error), 0) << error;
    }
    diagnostics.clear();
  }
  ~Ring() { pgp_ring_free(ring); }
  // "" when the signature verifies, else the error text.
  std::string Verify(const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig,
                     int pieces = 1) {
    std::vector<PgpDataRecord> records;
    const size_t n = data.size();
    if (pieces == 1) {
      records.push_back({data.data(), n});
    } else {
      // Three records summing to the data: a short head, the middle, the rest.
      const size_t a = std::min<size_t>(n, 7), b = a + (n - a) / 2;
      records = {{data.data(), a}, {data.data() + a, b - a}, {data.data() + b, n - b}};
    }
    const char* error = nullptr;
    const int rc = pgp_verify(ring, records.data(), records.size(), sig.data(), sig.size(), &error);
    if (rc == 0) return "";
    EXPECT_EQ(rc, -1);
    return error && *error ? error : "(no text)";
  }
  std::string diagnostics;
  PgpKeyRing* ring;
};

TEST(PgpVerifyTest, GnupgSignaturesVerifyAndEachFlippedBitIsRefusedExactlyWhenGnupgRefusesIt) {
  Ring r;
  for (size_t size : {size_t{0}, size_t{1}, size_t{1024}, size_t{65536}, size_t{10} << 20}) {
    SCOPED_TRACE("size " + std::to_string(size));
    auto data = Load("data_" + std::to_string(size) + ".bin");
    auto sig = Load("data_" + std::to_string(size) + ".sig");
    ASSERT_EQ(data.size(), size);
    EXPECT_EQ(r.Verify(data, sig, 1), "");
    EXPECT_EQ(r.Verify(data, sig, 3), "");

    // GnuPG checks less than this verifier in three places of a signature:
    // it never compares the left 16 bits of the hash, it finds the key by
    // the hashed issuer fingerprint and so ignores the unhashed area (where
    // the issuer key id sits), and it lets a packet length run past the end
    // of the input. A flip there that gpg accepts may be refused here; every
    // other flip must be judged alike, and nothing gpg refuses passes here.
    const size_t header = 1 + (sig[0] & 3 ? 2 << ((sig[0] & 3) - 1) : 1);
    const size_t hashed = size_t{sig[header + 4]} << 8 | sig[header + 5];
    const size_t unhashed_at = header + 6 + hashed;
    const size_t unhashed = size_t{sig[unhashed_at]} << 8 | sig[unhashed_at + 1];
    auto stricter = [&](size_t byte) {
      return (byte >= 1 && byte < header) ||
             (byte >= unhashed_at && byte < unhashed_at + 2 + unhashed + 2);
    };
    std::ifstream flips(pgptest::Fixtures() / ("flips_" + std::to_string(size) + ".txt"));
    std::string where, verdict;
    size_t bit = 0;
    int cases = 0, refused = 0;
    std::ostringstream disagreements;
    while (flips >> where >> bit >> verdict) {
      ++cases;
      std::vector<uint8_t>& target = where == "d" ? data : sig;
      target[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      for (int pieces : {1, 3}) {
        const std::string ours = r.Verify(data, sig, pieces);
        const bool same = ours.empty() == (verdict == "ok");
        if (!same && !(verdict == "ok" && where == "s" && stricter(bit / 8)))
          disagreements << where << " bit " << bit << " pieces " << pieces << ": gpg " << verdict
                        << ", ours " << (ours.empty() ? "ok" : ours) << "\n";
      }
      refused += verdict == "bad";
      target[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    EXPECT_EQ(cases, 200);
    EXPECT_GT(refused, 100) << "most flips break the signature";
    EXPECT_EQ(disagreements.str(), "");
  }
}

TEST(PgpVerifyTest, KnownAnswersOfThreeGnupgWorkKeys) {
  // Each key checks its messages through its own prepared powers; a ring
  // that changes its work key must not keep the last key's.
  Ring r(false);
  std::ifstream kat(pgptest::Fixtures() / "kat.txt");
  std::string key, name, verdict, installed;
  int good = 0, bad = 0;
  while (kat >> key >> name >> verdict) {
    SCOPED_TRACE(name);
    if (key != installed) {
      const auto bytes = Load(key);
      const char* error = nullptr;
      ASSERT_EQ(pgp_install_work_key(r.ring, bytes.data(), bytes.size(), &error), 0) << error;
      installed = key;
    }
    const std::string stem = name.substr(0, name.rfind('.'));
    EXPECT_EQ(r.Verify(Load(stem + ".bin"), Load(name)),
              verdict == "ok" ? "" : "Invalid signature");
    (verdict == "ok" ? good : bad)++;
  }
  EXPECT_EQ(good, 36);
  EXPECT_EQ(bad, 36);
}

TEST(PgpKeyTest, WorkKeysInstallOnlyWithTheMastersShaOneCertification) {
  const struct {
    const char* file;
    const char* error;  // "" installs
  } cases[] = {
      {"work.pub", ""},
      {"other_cert.pub", "key not signed with the master key"},
      {"sha256_cert.pub", "key not signed with the master key"},
      {"v3.pub", "no public key numbers found in key"},
      {"msg_good.sig", "PGP packet is not a public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Ring r(false);
    const auto key = Load(c.file);
    const char* error = nullptr;
    const int rc = pgp_install_work_key(r.ring, key.data(), key.size(), &error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(rc, *c.error ? -1 : 0);
    EXPECT_STREQ(error, c.error);
    // Installed or not, the slot holds a key exactly when the install worked.
    const std::string verdict = r.Verify(Load("msg.bin"), Load("msg_good.sig"));
    EXPECT_EQ(verdict.empty(), std::string(c.file) == "work.pub") << verdict;
  }

  // A failed install empties a slot that held a good key.
  Ring r;
  const auto bad = Load("other_cert.pub");
  const char* error = nullptr;
  EXPECT_EQ(pgp_install_work_key(r.ring, bad.data(), bad.size(), &error), -1);
  EXPECT_EQ(r.Verify(Load("msg.bin"), Load("msg_good.sig")),
            "Signature issuer doesn't match to key ID");

  // Without a master key nothing is certified.
  PgpKeyRing* bare = pgp_ring_create(nullptr, nullptr);
  const auto work = Load("work.pub");
  EXPECT_EQ(pgp_install_work_key(bare, work.data(), work.size(), &error), -1);
  EXPECT_STREQ(error, "key not signed with the master key");
  pgp_ring_free(bare);
}

TEST(PgpVerifyTest, RefusedSignaturesCarryTheirTexts) {
  const struct {
    const char* file;
    const char* error;
  } cases[] = {
      {"msg_good.sig", ""},
      {"msg_oldlen3.sig", ""},  // old format, length type 3: the rest of the input
      {"msg_newlen.sig", ""},
      {"msg_rsa.sig", "public key algorithm not supported"},
      {"msg_sha256.sig", "hash algorithm not supported"},
      {"msg_master.sig", "Signature issuer doesn't match to key ID"},
      {"msg_bad16.sig", "hash mismatch in signature"},
      {"msg_r0.sig", "Invalid signature"},
      {"msg_sq.sig", "Invalid signature"},
      {"msg_empty_hashed.sig", "empty subpacket"},
      {"msg_critical.sig", "Unknown critical subpacket in signature: 100"},
      {"msg_noncritical.sig", ""},
      {"work.pub", "no signature found in packet"},
  };
  Ring r;
  const auto msg = Load("msg.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const uint64_t before = vyk::pgp::PowModCount();
    EXPECT_EQ(r.Verify(msg, Load(c.file)), c.error);
    const uint64_t runs = vyk::pgp::PowModCount() - before;
    if (std::string(c.file) == "msg_bad16.sig" || std::string(c.file) == "msg_r0.sig") {
      EXPECT_EQ(runs, 0u) << "refused before any exponentiation";
    }
    if (!*c.error) {
      EXPECT_EQ(runs, 2u);
    }
  }

  // The unknown subpacket sat between the creation time and the issuer:
  // both were read (the issuer is nowhere else in that signature).
  r.diagnostics.clear();
  EXPECT_EQ(r.Verify(msg, Load("msg_noncritical.sig")), "");
  EXPECT_NE(r.diagnostics.find(":CREATION_TIME 1700000000 :ISSUER #x"), std::string::npos)
      << r.diagnostics;
}

TEST(PgpDumpTest, TheDiagnosticsOfAGnupgKeyEqualAnIndependentRendering) {
  Ring r(false);
  const auto work = Load("work.pub");
  const char* error = nullptr;
  ASSERT_EQ(pgp_install_work_key(r.ring, work.data(), work.size(), &error), 0) << error;
  const auto want = Load("work.dump");
  EXPECT_EQ(r.diagnostics, std::string(want.begin(), want.end()));
}

// Packets built here byte by byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  return std::vector<uint8_t>(b.begin(), b.end());
}

// A version 4 signature body (DSA, SHA-1) around the given areas.
std::vector<uint8_t> SignatureBody(const std::vector<uint8_t>& hashed,
                                   const std::vector<uint8_t>& unhashed) {
  std::vector<uint8_t> b = {
      4, 0, 17, 2, static_cast<uint8_t>(hashed.size() >> 8), static_cast<uint8_t>(hashed.size())};
  b.insert(b.end(), hashed.begin(), hashed.end());
  b.push_back(static_cast<uint8_t>(unhashed.size() >> 8));
  b.push_back(static_cast<uint8_t>(unhashed.size()));
  b.insert(b.end(), unhashed.begin(), unhashed.end());
  const auto tail = Bytes({0xAB, 0xCD, 0, 1, 1, 0, 1, 1});
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}
std::vector<uint8_t> OldPacket(int tag, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(0x81 | tag << 2),
                            static_cast<uint8_t>(body.size() >> 8),
                            static_cast<uint8_t>(body.size())};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

TEST(PgpFramingTest, MalformedPacketsAreRefusedWithTheirTexts) {
  const auto issuer = Bytes({9, 16, 1, 2, 3, 4, 5, 6, 7, 8});
  const auto created = Bytes({5, 2, 0, 0, 0, 1});
  auto with = [&](std::vector<uint8_t> area) { return OldPacket(2, SignatureBody(area, issuer)); };
  const struct {
    const char* what;
    std::vector<uint8_t> sig;
    const char* error;
  } cases[] = {
      {"empty", {}, "failed to parse signature packet"},
      {"bit 7 clear", Bytes({0x08, 0}), "first packet byte has bit 7 zero"},
      {"tag 20", Bytes({0xC0 | 20, 0}), "Unknown packet tag 20"},
      {"old tag 15 without a reader", Bytes({0x80 | 15 << 2, 0}), "no signature found in packet"},
      {"length past the end", Bytes({0x88, 0x05, 0x04}), "packet ended prematurely"},
      {"new format, five-octet length past the end", Bytes({0xC2, 0xFF, 0, 0, 1, 0, 4}),
       "packet ended prematurely"},
      {"signature version 3", OldPacket(2, Bytes({3, 5, 0, 0, 0, 0, 0})),
       "No issuer found in signature"},
      {"partial length in a subpacket", with(Bytes({0xE0, 2})),
       "partial length not allowed in subpackets"},
      {"subpacket past its area", with(Bytes({9, 2, 0})), "packet ended prematurely"},
      {"revocation key without bit 0x80", with([] {
         std::vector<uint8_t> a = {23, 12, 0x40, 17};
         a.resize(24, 0xEE);
         return a;
       }()),
       "Revokation key has class with bit 0x80 unset"},
      {"issuer of another key", with(created), "Signature issuer doesn't match to key ID"},
      {"empty unhashed area", OldPacket(2, SignatureBody(created, {})), "empty subpacket"},
  };
  Ring r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r.Verify(Bytes({1, 2, 3}), c.sig), c.error);
  }
}

TEST(PgpFramingTest, EveryLengthFormOfAKeyReadsTheSame) {
  // The master key re-framed: the public key with a new-format two-octet
  // length, the user ID in partial chunks of 1, 2 and 4 octets and a last
  // plain one, the certification with an old-format four-octet length.
  const auto master = Load("master.pub");
  std::vector<std::pair<int, std::vector<uint8_t>>> packets;
  for (size_t i = 0; i < master.size();) {
    const uint8_t ctb = master[i];
    const int type = ctb & 3;
    const size_t len_bytes = type == 0 ? 1 : type == 1 ? 2 : 4;
    size_t n = 0;
    for (size_t k = 0; k < len_bytes; ++k) n = n << 8 | master[i + 1 + k];
    const size_t start = i + 1 + len_bytes;
    packets.push_back({(ctb >> 2) & 15,
                       std::vector<uint8_t>(master.begin() + start, master.begin() + start + n)});
    i = start + n;
  }
  ASSERT_EQ(packets.size(), 3u);
  std::vector<uint8_t> framed;
  const auto& key = packets[0].second;
  const size_t k = key.size() - 192;
  framed.insert(framed.end(),
                {0xC6, static_cast<uint8_t>(192 + (k >> 8)), static_cast<uint8_t>(k)});
  framed.insert(framed.end(), key.begin(), key.end());
  const auto& uid = packets[1].second;
  ASSERT_GT(uid.size(), 7u);
  framed.push_back(0xCD);
  size_t at = 0;
  for (int e : {0, 1, 2}) {
    framed.push_back(static_cast<uint8_t>(0xE0 | e));
    framed.insert(framed.end(), uid.begin() + at, uid.begin() + at + (1u << e));
    at += 1u << e;
  }
  framed.push_back(static_cast<uint8_t>(uid.size() - at));
  framed.insert(framed.end(), uid.begin() + at, uid.end());
  const auto& sig = packets[2].second;
  framed.insert(framed.end(), {0x8A, 0, 0, static_cast<uint8_t>(sig.size() >> 8),
                               static_cast<uint8_t>(sig.size())});
  framed.insert(framed.end(), sig.begin(), sig.end());

  std::string plain_dump, framed_dump;
  const std::pair<const std::vector<uint8_t>*, std::string*> runs[] = {{&master, &plain_dump},
                                                                       {&framed, &framed_dump}};
  for (auto [bytes, dump] : runs) {
    PgpKeyRing* ring = pgp_ring_create(Append, dump);
    const char* error = nullptr;
    EXPECT_EQ(pgp_set_master_key(ring, bytes->data(), bytes->size(), &error), 0) << error;
    const auto work = Load("work.pub");
    EXPECT_EQ(pgp_install_work_key(ring, work.data(), work.size(), &error), 0) << error;
    pgp_ring_free(ring);
  }
  EXPECT_EQ(framed_dump, plain_dump);
}

TEST(PgpMpiTest, ArithmeticAgreesWithPythonIntegers) {
  // Operands rich in all-ones, top-bit and zero words, where the quotient
  // estimate of the division is most often too large.
  std::mt19937 rng(17);
  auto operand = [&](int max_words) {
    const int n = 1 + static_cast<int>(rng() % max_words);
    std::vector<uint8_t> b(static_cast<size_t>(n) * 4);
    for (size_t i = 0; i < b.size(); i += 4) {
      const uint32_t pick = rng() % 5;
      const uint32_t w = pick == 0   ? 0xFFFFFFFF
                         : pick == 1 ? 0x80000000
                         : pick == 2 ? 0
                         : pick == 3 ? 1
                                     : rng();
      for (int k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(w >> (24 - 8 * k));
    }
    if (b[0] == 0) b[0] = 1;
    return Mpi::FromBytes(b.data(), b.size());
  };
  std::ostringstream lines;
  // bits: the exponent length the two bases are prepared for; longer ones
  // take another way.
  auto line = [&](const Mpi& a, const Mpi& b, const Mpi& m, const Mpi& e, const Mpi& f,
                  size_t bits = 0) {
    Mpi q, r, inv;
    Mpi::DivMod(a, b, &q, &r);
    const bool has_inv = Mpi::InvMod(a, m, &inv);
    lines << a.Hex() << ' ' << b.Hex() << ' ' << m.Hex() << ' ' << e.Hex() << ' ' << f.Hex() << ' '
          << Mpi::Mul(a, b).Hex() << ' ' << q.Hex() << ' ' << r.Hex() << ' '
          << Mpi::PowMod(a, e, m).Hex() << ' '
          << vyk::pgp::DualPowMod(m, a, b, bits).Pow(e, f).Hex() << ' '
          << (has_inv ? inv.Hex() : "-") << ' ' << Mpi::Compare(a, b) << '\n';
  };
  for (int i = 0; i < 300; ++i)
    line(operand(40), operand(20), operand(8), operand(6), operand(6), rng() % 200);
  // Odd moduli of every length up to 3072 bits take the Montgomery path:
  // bases above the modulus, empty and one-word exponents, moduli 1 and 3.
  auto odd = [&](int words) {
    Mpi m = operand(words);
    while (!(m.words()[0] & 1)) m = operand(words);
    return m;
  };
  for (int words = 1; words <= 96; words += words < 8 ? 1 : 7) {
    line(operand(words + 2), operand(words), odd(words), operand(words / 4 + 1), operand(6));
    line(operand(words), operand(words), odd(words), Mpi(), operand(1));
    line(operand(words), operand(2), odd(words), operand(1), Mpi(1));
  }
  // A key's shape: p of 1024 bits, exponents below 2^160.
  for (int i = 0; i < 20; ++i) line(operand(32), operand(32), odd(32), operand(5), operand(5), 160);
  line(operand(32), operand(32), odd(32), operand(6), operand(5), 160);
  line(operand(9), operand(9), Mpi(1), operand(5), operand(5));
  line(operand(9), operand(9), Mpi(3), operand(5), operand(5));
  vyk::test::TempDir dir("pgp-mpi");
  vyk::test::write_all(dir.path() / "cases.txt", lines.str());
  const std::string script =
      "import sys\n"
      "bad = 0\n"
      "for line in open(sys.argv[1]):\n"
      "  a, b, m, e, f, mul, q, r, pw, dual, inv, cmp = line.split()\n"
      "  a, b, m, e, f = (int(x, 16) for x in (a, b, m, e, f))\n"
      "  want = [a * b, a // b, a % b, pow(a, e, m), pow(a, e, m) * pow(b, f, m) % m]\n"
      "  got = [int(x, 16) for x in (mul, q, r, pw, dual)]\n"
      "  try: wi = pow(a, -1, m)\n"
      "  except ValueError: wi = None\n"
      "  gi = None if inv == '-' else int(inv, 16)\n"
      "  if m == 1: wi = gi\n"
      "  c = (a > b) - (a < b)\n"
      "  if want != got or wi != gi or c != int(cmp): bad += 1; print(line.strip())\n"
      "print('bad', bad)\n";
  vyk::test::write_all(dir.path() / "check.py", script);
  const std::string out =
      vyk::test::run_command("python3 " + (dir.path() / "check.py").string() + " " +
                             (dir.path() / "cases.txt").string() + " 2>&1");
  EXPECT_EQ(out, "bad 0\n");
}

}  // namespace
