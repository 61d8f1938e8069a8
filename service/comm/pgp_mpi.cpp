#include "service/comm/pgp_mpi.h"

#include <openssl/crypto.h>

#include <cstdio>

namespace vyk::pgp {
namespace {

std::atomic<uint64_t> g_powmod_count{0};

}  // namespace

void WipeBytes(void* p, size_t n) { OPENSSL_cleanse(p, n); }

uint64_t PowModCount() { return g_powmod_count.load(std::memory_order_relaxed); }

void Mpi::Trim() {
  while (w_.size() > 1 && w_.back() == 0) w_.pop_back();
  if (w_.empty()) w_.push_back(0);
}

Mpi Mpi::FromBytes(const uint8_t* bytes, size_t length) {
  Words w((length + 3) / 4, 0);
  for (size_t i = 0; i < length; ++i) {
    const size_t bit = (length - 1 - i) * 8;
    w[bit / 32] |= uint32_t{bytes[i]} << (bit % 32);
  }
  return Mpi(std::move(w));
}

size_t Mpi::BitLength() const {
  const uint32_t top = w_.back();
  if (top == 0) return 0;
  return (w_.size() - 1) * 32 + (32 - static_cast<size_t>(__builtin_clz(top)));
}

std::string Mpi::Hex() const {
  std::string text;
  text.reserve(w_.size() * 8);
  char word[9];
  for (size_t i = w_.size(); i-- > 0;) {
    std::snprintf(word, sizeof word, "%08X", w_[i]);
    text += word;
  }
  return text;
}

int Mpi::Compare(const Mpi& a, const Mpi& b) {
  if (a.w_.size() != b.w_.size()) return a.w_.size() < b.w_.size() ? -1 : 1;
  for (size_t i = a.w_.size(); i-- > 0;)
    if (a.w_[i] != b.w_[i]) return a.w_[i] < b.w_[i] ? -1 : 1;
  return 0;
}

Mpi Mpi::Add(const Mpi& a, const Mpi& b) {
  const Words& x = a.w_.size() >= b.w_.size() ? a.w_ : b.w_;
  const Words& y = a.w_.size() >= b.w_.size() ? b.w_ : a.w_;
  Words r(x.size() + 1, 0);
  uint64_t carry = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    carry += uint64_t{x[i]} + (i < y.size() ? y[i] : 0);
    r[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  r[x.size()] = static_cast<uint32_t>(carry);
  return Mpi(std::move(r));
}

Mpi Mpi::Sub(const Mpi& a, const Mpi& b) {
  Words r(a.w_.size(), 0);
  int64_t borrow = 0;
  for (size_t i = 0; i < a.w_.size(); ++i) {
    int64_t t = int64_t{a.w_[i]} - (i < b.w_.size() ? b.w_[i] : 0) - borrow;
    borrow = t < 0;
    r[i] = static_cast<uint32_t>(t + (borrow << 32));
  }
  return Mpi(std::move(r));
}

Mpi Mpi::Mul(const Mpi& a, const Mpi& b) {
  Words r(a.w_.size() + b.w_.size(), 0);
  for (size_t i = 0; i < a.w_.size(); ++i) {
    uint64_t carry = 0;
    const uint64_t ai = a.w_[i];
    if (ai == 0) continue;
    for (size_t j = 0; j < b.w_.size(); ++j) {
      carry += ai * b.w_[j] + r[i + j];
      r[i + j] = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
    r[i + b.w_.size()] = static_cast<uint32_t>(carry);
  }
  return Mpi(std::move(r));
}

// Knuth's algorithm D: the divisor is shifted until its top bit is set, so
// that each estimated quotient digit is at most two too large.
void Mpi::DivMod(const Mpi& a, const Mpi& b, Mpi* quotient, Mpi* remainder) {
  if (Compare(a, b) < 0) {
    if (quotient) *quotient = Mpi();
    if (remainder) *remainder = a;
    return;
  }
  const size_t m = a.w_.size(), n = b.w_.size();
  if (n == 1) {
    const uint64_t d = b.w_[0];
    Words q(m, 0);
    uint64_t rem = 0;
    for (size_t i = m; i-- > 0;) {
      const uint64_t cur = rem << 32 | a.w_[i];
      q[i] = static_cast<uint32_t>(cur / d);
      rem = cur % d;
    }
    if (quotient) *quotient = Mpi(std::move(q));
    if (remainder) *remainder = Mpi(static_cast<uint32_t>(rem));
    return;
  }
  const int s = __builtin_clz(b.w_[n - 1]);
  Words vn(n, 0), un(m + 1, 0);
  for (size_t i = n - 1; i > 0; --i)
    vn[i] = (b.w_[i] << s) | (s ? static_cast<uint32_t>(uint64_t{b.w_[i - 1]} >> (32 - s)) : 0);
  vn[0] = b.w_[0] << s;
  un[m] = s ? static_cast<uint32_t>(uint64_t{a.w_[m - 1]} >> (32 - s)) : 0;
  for (size_t i = m - 1; i > 0; --i)
    un[i] = (a.w_[i] << s) | (s ? static_cast<uint32_t>(uint64_t{a.w_[i - 1]} >> (32 - s)) : 0);
  un[0] = a.w_[0] << s;

  Words q(m - n + 1, 0);
  constexpr uint64_t kBase = uint64_t{1} << 32;
  for (size_t j = m - n + 1; j-- > 0;) {
    const uint64_t num = uint64_t{un[j + n]} << 32 | un[j + n - 1];
    uint64_t qhat = num / vn[n - 1];
    uint64_t rhat = num % vn[n - 1];
    while (qhat >= kBase || qhat * vn[n - 2] > (rhat << 32 | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= kBase) break;
    }
    // Multiply and subtract.
    int64_t k = 0, t = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t p = qhat * vn[i];
      t = static_cast<int64_t>(uint64_t{un[i + j]} - static_cast<uint64_t>(k) - (p & 0xFFFFFFFFu));
      un[i + j] = static_cast<uint32_t>(t);
      k = static_cast<int64_t>((p >> 32) - static_cast<uint64_t>(t >> 32));
    }
    t = static_cast<int64_t>(uint64_t{un[j + n]} - static_cast<uint64_t>(k));
    un[j + n] = static_cast<uint32_t>(t);
    q[j] = static_cast<uint32_t>(qhat);
    if (t < 0) {
      // The estimate was one too large: add the divisor back.
      --q[j];
      uint64_t c = 0;
      for (size_t i = 0; i < n; ++i) {
        c += uint64_t{un[i + j]} + vn[i];
        un[i + j] = static_cast<uint32_t>(c);
        c >>= 32;
      }
      un[j + n] = static_cast<uint32_t>(uint64_t{un[j + n]} + c);
    }
  }
  if (quotient) *quotient = Mpi(std::move(q));
  if (remainder) {
    Words r(n, 0);
    for (size_t i = 0; i < n; ++i)
      r[i] = (un[i] >> s) | (s ? static_cast<uint32_t>(uint64_t{un[i + 1]} << (32 - s)) : 0);
    *remainder = Mpi(std::move(r));
  }
}

Mpi Mpi::Mod(const Mpi& a, const Mpi& m) {
  Mpi r;
  DivMod(a, m, nullptr, &r);
  return r;
}

Mpi Mpi::PowMod(const Mpi& base, const Mpi& exponent, const Mpi& m) {
  g_powmod_count.fetch_add(1, std::memory_order_relaxed);
  const Mpi b = Mod(base, m);
  Mpi result = Mod(Mpi(1), m);
  for (size_t i = exponent.BitLength(); i-- > 0;) {
    result = Mod(Mul(result, result), m);
    if (exponent.Bit(i)) result = Mod(Mul(result, b), m);
  }
  return result;
}

bool Mpi::InvMod(const Mpi& a, const Mpi& m, Mpi* inverse) {
  if (m.IsZero()) return false;
  Mpi r0 = m, r1 = Mod(a, m);
  Mpi t0, t1(1);
  while (!r1.IsZero()) {
    Mpi q, r;
    DivMod(r0, r1, &q, &r);
    r0 = std::move(r1);
    r1 = std::move(r);
    // t2 = t0 - q t1 (mod m), kept non-negative.
    const Mpi qt = Mod(Mul(q, t1), m);
    Mpi t2 = Compare(t0, qt) >= 0 ? Sub(t0, qt) : Sub(Add(t0, m), qt);
    t0 = std::move(t1);
    t1 = std::move(t2);
  }
  if (Compare(r0, Mpi(1)) != 0) return false;
  *inverse = Mod(t0, m);
  return true;
}

}  // namespace vyk::pgp
