#include "service/comm/pgp_mpi.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <memory>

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

namespace {

using Limbs = std::vector<uint64_t, WipingAllocator<uint64_t>>;
using Digits = std::vector<uint8_t, WipingAllocator<uint8_t>>;
using u128 = unsigned __int128;

Limbs ToLimbs(const Mpi& a, size_t n) {
  Limbs r(n, 0);
  const Words& w = a.words();
  for (size_t i = 0; i < w.size() && i / 2 < n; ++i) r[i / 2] |= uint64_t{w[i]} << (32 * (i % 2));
  return r;
}

Mpi FromLimbs(const Limbs& l) {
  std::vector<uint8_t, WipingAllocator<uint8_t>> b(l.size() * 8);
  for (size_t i = 0; i < l.size(); ++i)
    for (int k = 0; k < 8; ++k)
      b[b.size() - 1 - (i * 8 + k)] = static_cast<uint8_t>(l[i] >> (8 * k));
  return Mpi::FromBytes(b.data(), b.size());
}

// An odd modulus above one with R = 2^(64 n).
struct Montgomery {
  Mpi modulus;
  size_t n = 0;
  Limbs m;
  uint64_t m0inv = 0;  // -m^-1 mod 2^64
  Limbs rr;            // R^2 mod m
  Limbs one;           // R mod m

  explicit Montgomery(const Mpi& mod) : modulus(mod) {
    n = (modulus.BitLength() + 63) / 64;
    m = ToLimbs(modulus, n);
    // Newton's iteration doubles the correct low bits: 3, 6, 12, 24, 48, 96.
    uint64_t x = m[0];
    for (int i = 0; i < 5; ++i) x *= 2 - m[0] * x;
    m0inv = 0 - x;
    std::vector<uint8_t, WipingAllocator<uint8_t>> r2(16 * n + 1, 0);
    r2[0] = 1;
    rr = ToLimbs(Mpi::Mod(Mpi::FromBytes(r2.data(), r2.size()), modulus), n);
    Limbs unit(n, 0);
    unit[0] = 1;
    one.resize(n);
    Limbs t(n + 2);
    Mul(one.data(), unit.data(), rr.data(), t.data());
  }

  // r = a b / R mod m for a, b below m; r may be a or b. t: n + 2 limbs.
  void Mul(uint64_t* r, const uint64_t* a, const uint64_t* b, uint64_t* t) const {
    // A key's p is 1024 bits: that size gets loops of fixed length.
    if (n == 16)
      MulFixed<16>(r, a, b, m.data(), m0inv, n, t);
    else
      MulFixed<0>(r, a, b, m.data(), m0inv, n, t);
  }

  // Coarsely integrated operand scanning; N = 0 takes the length from n.
  template <size_t N>
  static void MulFixed(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                       uint64_t m0inv, size_t n_any, uint64_t* scratch) {
    const size_t n = N ? N : n_any;
    uint64_t local[N ? N + 2 : 1];
    uint64_t* __restrict t = N ? local : scratch;
    std::fill(t, t + n + 2, 0);
    for (size_t i = 0; i < n; ++i) {
      u128 c = 0;
      const uint64_t bi = b[i];
      for (size_t j = 0; j < n; ++j) {
        c += static_cast<u128>(a[j]) * bi + t[j];
        t[j] = static_cast<uint64_t>(c);
        c >>= 64;
      }
      c += t[n];
      t[n] = static_cast<uint64_t>(c);
      t[n + 1] = static_cast<uint64_t>(c >> 64);
      const uint64_t q = t[0] * m0inv;
      c = (static_cast<u128>(q) * m[0] + t[0]) >> 64;
      for (size_t j = 1; j < n; ++j) {
        c += static_cast<u128>(q) * m[j] + t[j];
        t[j - 1] = static_cast<uint64_t>(c);
        c >>= 64;
      }
      c += t[n];
      t[n - 1] = static_cast<uint64_t>(c);
      t[n] = t[n + 1] + static_cast<uint64_t>(c >> 64);
    }
    // Below 2m: one subtraction at most.
    bool ge = t[n] != 0;
    if (!ge) {
      ge = true;
      for (size_t j = n; j-- > 0;)
        if (t[j] != m[j]) {
          ge = t[j] > m[j];
          break;
        }
    }
    if (ge) {
      uint64_t borrow = 0;
      for (size_t j = 0; j < n; ++j) {
        const u128 d = static_cast<u128>(t[j]) - m[j] - borrow;
        t[j] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
      }
    }
    std::copy(t, t + n, r);
  }

  Limbs To(const Mpi& a) const {
    Limbs x = ToLimbs(Mpi::Mod(a, modulus), n), t(n + 2);
    Mul(x.data(), x.data(), rr.data(), t.data());
    return x;
  }

  Mpi From(const Limbs& x) const {
    Limbs unit(n, 0), r(n), t(n + 2);
    unit[0] = 1;
    Mul(r.data(), x.data(), unit.data(), t.data());
    return FromLimbs(r);
  }

  // base^1, base^3, ... base^(2^window - 1), n limbs each.
  Limbs OddPowers(const Mpi& base, int window) const {
    const size_t count = size_t{1} << (window - 1);
    Limbs table(count * n), square(n), t(n + 2);
    const Limbs b = To(base);
    std::copy(b.begin(), b.end(), table.begin());
    Mul(square.data(), b.data(), b.data(), t.data());
    for (size_t k = 1; k < count; ++k)
      Mul(&table[k * n], &table[(k - 1) * n], square.data(), t.data());
    return table;
  }

  // Lim and Lee's comb for a fixed base: an exponent of up to d h bits is
  // read in h rows of d columns. Entry k is the product of base^(2^(i d))
  // over the set bits i of k, so one column costs one multiplication.
  Limbs Comb(const Mpi& base, size_t d, int h) const {
    const size_t count = size_t{1} << h;
    Limbs table(count * n), t(n + 2);
    Limbs row = To(base);
    std::copy(one.begin(), one.end(), table.begin());
    for (int i = 0; i < h; ++i) {
      if (i)
        for (size_t k = 0; k < d; ++k) Mul(row.data(), row.data(), row.data(), t.data());
      const size_t bit = size_t{1} << i;
      std::copy(row.begin(), row.end(), table.begin() + static_cast<long>(bit * n));
      for (size_t k = 1; k < bit; ++k)
        Mul(&table[(bit + k) * n], &table[k * n], row.data(), t.data());
    }
    return table;
  }

  // The product of the combs' entries for each exponent, column by column
  // from the top, over one shared run of squarings; in Montgomery form.
  Limbs CombRun(const Limbs* const* tables, const Mpi* const* exponents, size_t count, size_t d,
                int h) const {
    Limbs acc(n), t(n + 2);
    bool started = false;
    for (size_t j = d; j-- > 0;) {
      if (started) Mul(acc.data(), acc.data(), acc.data(), t.data());
      for (size_t k = 0; k < count; ++k) {
        size_t column = 0;
        for (int i = 0; i < h; ++i) column |= size_t{exponents[k]->Bit(i * d + j)} << i;
        if (!column) continue;
        const uint64_t* e = &(*tables[k])[column * n];
        if (started) {
          Mul(acc.data(), acc.data(), e, t.data());
        } else {
          std::copy(e, e + n, acc.begin());
          started = true;
        }
      }
    }
    if (!started) acc = one;
    return acc;
  }

  // The product of table_k^digits_k, digits of each exponent from the top
  // bit down, over one shared run of squarings; in Montgomery form.
  Limbs Run(const Limbs* const* tables, const Digits* const* digits, size_t count) const {
    size_t top = 0;
    for (size_t k = 0; k < count; ++k) top = std::max(top, digits[k]->size());
    Limbs acc(n), t(n + 2);
    bool started = false;
    for (size_t i = top; i-- > 0;) {
      if (started) Mul(acc.data(), acc.data(), acc.data(), t.data());
      for (size_t k = 0; k < count; ++k) {
        if (i >= digits[k]->size() || !(*digits[k])[i]) continue;
        const uint64_t* e = &(*tables[k])[((*digits[k])[i] >> 1) * n];
        if (started) {
          Mul(acc.data(), acc.data(), e, t.data());
        } else {
          std::copy(e, e + n, acc.begin());
          started = true;
        }
      }
    }
    if (!started) acc = one;
    return acc;
  }
};

// The exponent as odd digits below 2^window: digit i stands for digit << i.
Digits SlidingWindows(const Mpi& e, int window) {
  const long bits = static_cast<long>(e.BitLength());
  Digits d(static_cast<size_t>(bits), 0);
  for (long i = bits - 1; i >= 0;) {
    if (!e.Bit(static_cast<size_t>(i))) {
      --i;
      continue;
    }
    long j = std::max(i - window + 1, 0L);
    while (!e.Bit(static_cast<size_t>(j))) ++j;
    unsigned v = 0;
    for (long k = i; k >= j; --k) v = v << 1 | e.Bit(static_cast<size_t>(k));
    d[static_cast<size_t>(j)] = static_cast<uint8_t>(v);
    i = j - 1;
  }
  return d;
}

int WindowFor(size_t bits) { return bits > 512 ? 6 : bits > 128 ? 5 : bits > 32 ? 4 : 1; }

bool Montgomerish(const Mpi& m) { return (m.words()[0] & 1) && Mpi::Compare(m, Mpi(1)) > 0; }

Mpi PlainPowMod(const Mpi& base, const Mpi& exponent, const Mpi& m) {
  const Mpi b = Mpi::Mod(base, m);
  Mpi result = Mpi::Mod(Mpi(1), m);
  for (size_t i = exponent.BitLength(); i-- > 0;) {
    result = Mpi::Mod(Mpi::Mul(result, result), m);
    if (exponent.Bit(i)) result = Mpi::Mod(Mpi::Mul(result, b), m);
  }
  return result;
}

}  // namespace

Mpi Mpi::PowMod(const Mpi& base, const Mpi& exponent, const Mpi& m) {
  g_powmod_count.fetch_add(1, std::memory_order_relaxed);
  if (!Montgomerish(m)) return PlainPowMod(base, exponent, m);
  const Montgomery mont(m);
  const int window = WindowFor(exponent.BitLength());
  const Limbs table = mont.OddPowers(base, window);
  const Digits digits = SlidingWindows(exponent, window);
  const Limbs* tables[] = {&table};
  const Digits* ds[] = {&digits};
  return mont.From(mont.Run(tables, ds, 1));
}

struct DualPowMod::State {
  Mpi m, a, b;
  std::unique_ptr<Montgomery> mont;  // none for a modulus that is even or one
  Limbs a_comb, b_comb;
  size_t columns = 0;
  static constexpr int kRows = 8;
  static constexpr int kWindow = 5;
};

DualPowMod::DualPowMod(const Mpi& m, const Mpi& a, const Mpi& b, size_t exponent_bits)
    : state_(new State) {
  std::unique_ptr<State> s(state_);
  s->m = m;
  s->a = a;
  s->b = b;
  if (Montgomerish(m)) {
    s->mont = std::make_unique<Montgomery>(m);
    s->columns = (exponent_bits + State::kRows - 1) / State::kRows;
    if (s->columns) {
      s->a_comb = s->mont->Comb(a, s->columns, State::kRows);
      s->b_comb = s->mont->Comb(b, s->columns, State::kRows);
    }
  }
  s.release();
}

DualPowMod::~DualPowMod() { delete state_; }

Mpi DualPowMod::Pow(const Mpi& x, const Mpi& y) const {
  const State& s = *state_;
  if (!s.mont) return Mpi::Mod(Mpi::Mul(Mpi::PowMod(s.a, x, s.m), Mpi::PowMod(s.b, y, s.m)), s.m);
  g_powmod_count.fetch_add(2, std::memory_order_relaxed);
  const size_t reach = s.columns * State::kRows;
  if (s.columns && x.BitLength() <= reach && y.BitLength() <= reach) {
    const Limbs* tables[] = {&s.a_comb, &s.b_comb};
    const Mpi* es[] = {&x, &y};
    return s.mont->From(s.mont->CombRun(tables, es, 2, s.columns, State::kRows));
  }
  // Longer exponents than prepared for: sliding windows.
  const Limbs at = s.mont->OddPowers(s.a, State::kWindow),
              bt = s.mont->OddPowers(s.b, State::kWindow);
  const Digits dx = SlidingWindows(x, State::kWindow), dy = SlidingWindows(y, State::kWindow);
  const Limbs* tables[] = {&at, &bt};
  const Digits* ds[] = {&dx, &dy};
  return s.mont->From(s.mont->Run(tables, ds, 2));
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
