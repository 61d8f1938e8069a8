// Multi-precision unsigned integers for the DSA check: 32-bit words, least
// significant first, no leading zero words (zero is one zero word). Every
// word buffer, temporaries included, is zeroed before it is freed. Values
// are plain: no shared state beyond the exponentiation counter.
//
// Exponentiation modulo an odd number runs in Montgomery form on 64-bit
// limbs with a sliding window; an even modulus takes plain square and
// multiply. Both give the same numbers.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyk::pgp {

// Frees through a wipe first.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n);
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};
void WipeBytes(void* p, size_t n);
template <class T>
void WipingAllocator<T>::deallocate(T* p, size_t n) {
  WipeBytes(p, n * sizeof(T));
  ::operator delete(p);
}

using Words = std::vector<uint32_t, WipingAllocator<uint32_t>>;

class Mpi {
 public:
  Mpi() : w_(1, 0) {}
  explicit Mpi(uint32_t v) : w_(1, v) {}
  // Big-endian octets, as OpenPGP writes them.
  static Mpi FromBytes(const uint8_t* bytes, size_t length);

  bool IsZero() const { return w_.size() == 1 && w_[0] == 0; }
  size_t BitLength() const;
  bool Bit(size_t i) const { return i / 32 < w_.size() && (w_[i / 32] >> (i % 32)) & 1; }
  const Words& words() const { return w_; }
  // The words as "%08X", most significant first.
  std::string Hex() const;

  static int Compare(const Mpi& a, const Mpi& b);
  static Mpi Add(const Mpi& a, const Mpi& b);
  // a >= b.
  static Mpi Sub(const Mpi& a, const Mpi& b);
  static Mpi Mul(const Mpi& a, const Mpi& b);
  // Schoolbook division with a normalised divisor; b must not be zero.
  static void DivMod(const Mpi& a, const Mpi& b, Mpi* quotient, Mpi* remainder);
  static Mpi Mod(const Mpi& a, const Mpi& m);
  // base^exponent mod m, most significant exponent bit first; m not zero.
  static Mpi PowMod(const Mpi& base, const Mpi& exponent, const Mpi& m);
  // a^-1 mod m by the extended Euclidean algorithm; false when none exists.
  static bool InvMod(const Mpi& a, const Mpi& m, Mpi* inverse);

 private:
  explicit Mpi(Words w) : w_(std::move(w)) { Trim(); }
  void Trim();
  Words w_;
};

// A modulus and two bases prepared once for many a^x * b^y mod m, as a DSA
// key's p, g and y are for every signature it checks: the Montgomery
// constants and a comb table of each base for exponents of up to
// exponent_bits (q's length); the two exponents share one run of squarings.
// Equal to PowMod(a, x, m) * PowMod(b, y, m) mod m for any x and y.
class DualPowMod {
 public:
  // m not zero.
  DualPowMod(const Mpi& m, const Mpi& a, const Mpi& b, size_t exponent_bits);
  ~DualPowMod();
  DualPowMod(const DualPowMod&) = delete;
  DualPowMod& operator=(const DualPowMod&) = delete;
  // Counts as two exponentiations.
  Mpi Pow(const Mpi& x, const Mpi& y) const;

 private:
  struct State;
  State* state_;
};

// How many modular exponentiations have run in this process (for tests that
// prove a check ended before the arithmetic).
uint64_t PowModCount();

}  // namespace vyk::pgp
