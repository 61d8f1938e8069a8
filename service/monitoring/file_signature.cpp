#include "service/monitoring/file_signature.h"

#include <cstring>

#include "platform/base/casefold.h"
#include "service/frame/core/utility.h"

namespace {

struct Slot {
  size_t offset, size;
};
constexpr Slot kLayout[FileSignature::kSlots] = {{0, 16}, {16, 16}, {32, 16},  {48, 16}, {64, 4},
                                                 {68, 4}, {72, 4},  {76, 320}, {396, 4}, {400, 16}};
static_assert(kLayout[9].offset + kLayout[9].size == FileSignature::kSize);

}  // namespace

uint8_t* FileSignature::slot(size_t i) { return i < kSlots ? bytes + kLayout[i].offset : nullptr; }
const uint8_t* FileSignature::slot(size_t i) const {
  return i < kSlots ? bytes + kLayout[i].offset : nullptr;
}
size_t FileSignature::slot_size(size_t i) { return i < kSlots ? kLayout[i].size : 0; }

bool FileSignature::slot_empty(size_t i) const {
  static constexpr uint8_t kZeros[320] = {};
  return i >= kSlots || std::memcmp(slot(i), kZeros, slot_size(i)) == 0;
}

void FileSignature::clear_slot(size_t i) {
  if (i < kSlots) std::memset(slot(i), 0, slot_size(i));
}

bool FileSignature::empty() const {
  uint64_t any = 0;
  for (size_t i = 0; i < kSize; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    any |= w;
  }
  return any == 0;
}

uint32_t FileSignature::word(size_t i) const {
  uint32_t v = 0;
  if (slot_size(i) == 4) std::memcpy(&v, slot(i), 4);
  return v;
}

void FileSignature::set_word(size_t i, uint32_t value) {
  if (slot_size(i) == 4) std::memcpy(slot(i), &value, 4);
}

bool FileSignature::operator==(const FileSignature& other) const {
  return std::memcmp(bytes, other.bytes, kSize) == 0;
}

std::string FidText(const FileSignature& s) {
  uint32_t mask = 0;
  for (size_t i = 0; i < FileSignature::kSlots; ++i)
    if (!s.slot_empty(i)) mask |= 1u << i;
  char head[16];
  std::snprintf(head, sizeof head, "%x", mask);
  std::string out = head;
  for (size_t i = 0; i < FileSignature::kSlots; ++i)
    if (mask & (1u << i)) out += "," + Base64Encode(s.slot(i), FileSignature::slot_size(i));
  return out;
}

std::pair<uint32_t, uint32_t> MakePathKey(std::u16string_view path) {
  std::u16string p(path);
  for (char16_t& c : p)
    c = c < 0x80 ? (c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c)
                 : vyk::u16_upcase(c);
  const size_t n = p.size();
  size_t r = 0, f = 0;
  auto past_next_slash = [&](size_t from) {
    const size_t k = p.find(u'\\', from);
    return k == std::u16string::npos ? n : k + 1;
  };
  bool fixed = false;
  if (n == 0 || p[0] != u'\\') {
    if (n >= 2 && p[1] == u':') {
      r = n > 2 && p[2] == u'\\' ? 3 : 2;
      if (n == 2) {
        r = f = n;
        fixed = true;
      }
    }
  } else if (n == 1 || p[1] != u'\\') {
    r = n > 7 && p.compare(1, 7, u"DEVICE\\") == 0 ? past_next_slash(8) : 1;
  } else {
    r = 2;
    if (n > 3 && p[2] == u'?' && p[3] == u'\\') r = past_next_slash(4);
  }
  if (!fixed) {
    if (r < n) {
      const size_t last = p.rfind(u'\\');
      f = last != std::u16string::npos && last >= r ? last + 1 : r;
    } else {
      r = f = n;
    }
  }
  const uint32_t folder = r < f ? SuperFastHash(p.data() + r, (f - r) * 2) : 0;
  const uint32_t name = f < n ? SuperFastHash(p.data() + f, (n - f) * 2) : 0;
  return {name, folder};
}
