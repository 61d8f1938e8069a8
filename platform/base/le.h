// Little-endian loads and stores at byte pointers, and bounds-checked record
// readers and writers over byte spans, for records whose layout is fixed
// (the struct side of such records carries static_asserts on size and
// offsets).
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vyk {

static_assert(std::endian::native == std::endian::little, "records are copied as host structs");

inline uint16_t le16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t le32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}
inline uint64_t le64(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return uint64_t{le32(b)} | (uint64_t{le32(b + 4)} << 32);
}
inline void le16(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
inline void le32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void le64(void* p, uint64_t v) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends little-endian fields to a growing buffer, or writes them into a
// fixed span. Writing past the end of a fixed span writes nothing more and
// makes ok() false for good. "*out" must outlive the writer.
class RecordWriter {
 public:
  explicit RecordWriter(std::span<uint8_t> fixed) : fixed_(fixed) {}
  explicit RecordWriter(std::vector<uint8_t>& grow) : grow_(&grow), pos_(grow.size()) {}

  RecordWriter& u8(uint8_t v) { return raw(&v, 1); }
  RecordWriter& u16(uint16_t v) {
    uint8_t b[2];
    le16(b, v);
    return raw(b, 2);
  }
  RecordWriter& u32(uint32_t v) {
    uint8_t b[4];
    le32(b, v);
    return raw(b, 4);
  }
  RecordWriter& u64(uint64_t v) {
    uint8_t b[8];
    le64(b, v);
    return raw(b, 8);
  }
  RecordWriter& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  RecordWriter& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
  RecordWriter& bytes(std::span<const uint8_t> b) { return raw(b.data(), b.size()); }
  // UTF-16 units as UTF-16LE, without a terminator.
  RecordWriter& u16str(std::u16string_view s) {
    for (char16_t c : s) u16(c);
    return *this;
  }
  RecordWriter& zeros(size_t n) {
    for (size_t i = 0; i < n; ++i) u8(0);
    return *this;
  }
  // A trivially copyable struct, byte for byte.
  template <typename T>
  RecordWriter& pod(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    return raw(&v, sizeof v);
  }

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }

 private:
  RecordWriter& raw(const void* p, size_t n) {
    if (!ok_) return *this;
    if (grow_) {
      const auto* b = static_cast<const uint8_t*>(p);
      grow_->insert(grow_->end(), b, b + n);
    } else if (n > fixed_.size() - pos_) {
      ok_ = false;
      return *this;
    } else if (n) {
      std::memcpy(fixed_.data() + pos_, p, n);
    }
    pos_ += n;
    return *this;
  }

  std::span<uint8_t> fixed_;
  std::vector<uint8_t>* grow_ = nullptr;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Reads little-endian fields from a byte span. Reading past the end yields
// zeros (empty spans and strings) and makes ok() false for good, so a parser
// can read a whole record and check once. "in" must outlive the reader.
class RecordReader {
 public:
  explicit RecordReader(std::span<const uint8_t> in) : in_(in) {}

  uint8_t u8() {
    const uint8_t* p = take(1);
    return p ? p[0] : 0;
  }
  uint16_t u16() {
    const uint8_t* p = take(2);
    return p ? le16(p) : 0;
  }
  uint32_t u32() {
    const uint8_t* p = take(4);
    return p ? le32(p) : 0;
  }
  uint64_t u64() {
    const uint8_t* p = take(8);
    return p ? le64(p) : 0;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  int64_t i64() { return static_cast<int64_t>(u64()); }
  std::span<const uint8_t> bytes(size_t n) {
    const uint8_t* p = take(n);
    return p ? std::span<const uint8_t>(p, n) : std::span<const uint8_t>();
  }
  // n UTF-16LE units.
  std::u16string u16str(size_t n) {
    if (n > remaining() / 2) {
      ok_ = false;
      return {};
    }
    std::u16string s(n, u'\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(u16());
    return s;
  }
  void skip(size_t n) { take(n); }
  template <typename T>
  T pod() {
    static_assert(std::is_trivially_copyable_v<T>);
    T v{};
    if (const uint8_t* p = take(sizeof v)) std::memcpy(&v, p, sizeof v);
    return v;
  }

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return ok_ ? in_.size() - pos_ : 0; }

 private:
  const uint8_t* take(size_t n) {
    if (!ok_ || n > in_.size() - pos_) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace vyk
