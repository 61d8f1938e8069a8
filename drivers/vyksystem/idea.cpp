#include "drivers/vyksystem/idea.h"

namespace vyksystem {

namespace {

// Multiplication modulo 65537, with 0 standing for 65536.
uint16_t Mul(uint16_t a, uint16_t b) {
  if (a == 0) return static_cast<uint16_t>(1 - b);
  if (b == 0) return static_cast<uint16_t>(1 - a);
  const uint32_t p = static_cast<uint32_t>(a) * b;
  const uint16_t lo = static_cast<uint16_t>(p);
  const uint16_t hi = static_cast<uint16_t>(p >> 16);
  return static_cast<uint16_t>(lo - hi + (lo < hi ? 1 : 0));
}

// Multiplicative inverse modulo 65537; 0 (65536 = -1) and 1 are their own.
uint16_t MulInv(uint16_t x) {
  if (x <= 1) return x;
  int32_t t0 = 0, t1 = 1;
  int32_t r0 = 65537, r1 = x;
  while (r1 != 0) {
    const int32_t q = r0 / r1;
    int32_t t = t0 - q * t1;
    t0 = t1;
    t1 = t;
    t = r0 - q * r1;
    r0 = r1;
    r1 = t;
  }
  if (t0 < 0) t0 += 65537;
  return static_cast<uint16_t>(t0);
}

uint16_t AddInv(uint16_t x) { return static_cast<uint16_t>(0x10000 - x); }

void CryptBlocks(std::span<uint8_t> data, const IdeaSchedule& schedule) {
  for (size_t off = 0; off + kIdeaBlockBytes <= data.size(); off += kIdeaBlockBytes) {
    uint8_t* b = data.data() + off;
    IdeaWords w;
    for (size_t i = 0; i < 4; ++i) w[i] = static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    w = IdeaCrypt(w, schedule);
    for (size_t i = 0; i < 4; ++i) {
      b[2 * i] = static_cast<uint8_t>(w[i]);
      b[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
    }
  }
}

}  // namespace

IdeaSchedule IdeaEncryptionSchedule(const std::array<uint16_t, 8>& key) {
  // The 128-bit key as two halves; each group of eight subkeys is the key
  // rotated left by 25 bits once more.
  uint64_t hi = 0, lo = 0;
  for (size_t i = 0; i < 4; ++i) hi = (hi << 16) | key[i];
  for (size_t i = 4; i < 8; ++i) lo = (lo << 16) | key[i];
  IdeaSchedule z{};
  for (size_t n = 0; n < kIdeaSubkeys; ++n) {
    const size_t k = n % 8;
    if (n > 0 && k == 0) {
      const uint64_t nh = (hi << 25) | (lo >> 39);
      const uint64_t nl = (lo << 25) | (hi >> 39);
      hi = nh;
      lo = nl;
    }
    const uint64_t half = k < 4 ? hi : lo;
    z[n] = static_cast<uint16_t>(half >> (48 - 16 * (k % 4)));
  }
  return z;
}

IdeaSchedule IdeaDecryptionSchedule(const IdeaSchedule& e) {
  IdeaSchedule d{};
  // Round r of deciphering undoes round 9 - r of enciphering; the output
  // transformation's keys come first, and the two additive keys are swapped
  // in every round but the first and the last.
  for (size_t r = 0; r <= 8; ++r) {
    const size_t src = 48 - 6 * r;  // start of the matching key group
    const bool swap = r != 0 && r != 8;
    d[6 * r + 0] = MulInv(e[src + 0]);
    d[6 * r + 1] = AddInv(e[src + (swap ? 2 : 1)]);
    d[6 * r + 2] = AddInv(e[src + (swap ? 1 : 2)]);
    d[6 * r + 3] = MulInv(e[src + 3]);
    if (r < 8) {
      d[6 * r + 4] = e[src - 2];
      d[6 * r + 5] = e[src - 1];
    }
  }
  return d;
}

IdeaWords IdeaCrypt(const IdeaWords& in, const IdeaSchedule& z) {
  uint16_t x1 = in[0], x2 = in[1], x3 = in[2], x4 = in[3];
  for (size_t r = 0; r < 8; ++r) {
    const uint16_t* k = z.data() + 6 * r;
    x1 = Mul(x1, k[0]);
    x2 = static_cast<uint16_t>(x2 + k[1]);
    x3 = static_cast<uint16_t>(x3 + k[2]);
    x4 = Mul(x4, k[3]);
    uint16_t t0 = Mul(k[4], static_cast<uint16_t>(x1 ^ x3));
    const uint16_t t1 = Mul(k[5], static_cast<uint16_t>(t0 + (x2 ^ x4)));
    t0 = static_cast<uint16_t>(t0 + t1);
    x1 ^= t1;
    x4 ^= t0;
    t0 ^= x2;
    x2 = static_cast<uint16_t>(x3 ^ t1);
    x3 = t0;
  }
  // The output transformation also undoes the last round's swap.
  return {Mul(x1, z[48]), static_cast<uint16_t>(x3 + z[49]), static_cast<uint16_t>(x2 + z[50]),
          Mul(x4, z[51])};
}

IdeaKey IdeaKey::FromWords(const std::array<uint16_t, 8>& key) {
  IdeaKey k;
  k.enc = IdeaEncryptionSchedule(key);
  k.dec = IdeaDecryptionSchedule(k.enc);
  return k;
}

IdeaKey IdeaKey::FromBytes(std::span<const uint8_t, kIdeaKeyBytes> key) {
  std::array<uint16_t, 8> w{};
  for (size_t i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(key[2 * i] | (key[2 * i + 1] << 8));
  return FromWords(w);
}

void IdeaKey::Encipher(std::span<uint8_t> data) const { CryptBlocks(data, enc); }
void IdeaKey::Decipher(std::span<uint8_t> data) const { CryptBlocks(data, dec); }

bool IdeaSelfTest(const IdeaKey& key) {
  // A fixed pattern: every byte value and a run of zeros, so that the
  // multiplications' special case of 0 is exercised too.
  std::array<uint8_t, 512> pattern{};
  for (size_t i = 0; i < 256; ++i) pattern[i] = static_cast<uint8_t>(i);
  for (size_t i = 384; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
  std::array<uint8_t, 512> work = pattern;
  key.Decipher(work);
  key.Encipher(work);
  return work == pattern;
}

}  // namespace vyksystem
