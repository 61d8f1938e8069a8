// Encoding, hashing, numbers, UUID text and the scoped resource.
#include <climits>
#include <cstring>

#include "service/frame/core/utility.h"

ResourceReleaser::~ResourceReleaser() = default;

ScopedResource& ScopedResource::operator=(ScopedResource&& o) noexcept {
  if (this != &o) {
    reset();
    releaser_ = o.releaser_;
    o.releaser_ = nullptr;
  }
  return *this;
}

void ScopedResource::reset() {
  if (releaser_) {
    ResourceReleaser* r = releaser_;
    releaser_ = nullptr;
    r->Invoke();
    delete r;
  }
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

inline uint32_t Get16(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

}  // namespace

void Base64EncodeGroup(const uint8_t* bytes, size_t count, char out[4]) {
  uint32_t b0 = bytes[0];
  uint32_t b1 = count > 1 ? bytes[1] : 0;
  uint32_t b2 = count > 2 ? bytes[2] : 0;
  out[0] = kAlphabet[b0 >> 2];
  out[1] = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
  out[2] = count > 1 ? kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=';
  out[3] = count > 2 ? kAlphabet[b2 & 0x3F] : '=';
}

std::string Base64Encode(const uint8_t* bytes, size_t length) {
  std::string out;
  if (!bytes || length == 0) return out;
  out.resize((length + 2) / 3 * 4);
  char* w = out.data();
  for (size_t i = 0; i < length; i += 3, w += 4)
    Base64EncodeGroup(bytes + i, length - i < 3 ? length - i : 3, w);
  return out;
}

std::vector<uint8_t> Base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  int group[4];
  size_t n = 0;
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) break;  // '=' or a character outside the alphabet ends the data
    group[n++] = v;
    if (n == 4) {
      out.push_back(static_cast<uint8_t>((group[0] << 2) | (group[1] >> 4)));
      out.push_back(static_cast<uint8_t>((group[1] << 4) | (group[2] >> 2)));
      out.push_back(static_cast<uint8_t>((group[2] << 6) | group[3]));
      n = 0;
    }
  }
  if (n >= 2) out.push_back(static_cast<uint8_t>((group[0] << 2) | (group[1] >> 4)));
  if (n == 3) out.push_back(static_cast<uint8_t>((group[1] << 4) | (group[2] >> 2)));
  return out;
}

uint32_t SuperFastHash(const void* data, size_t length) {
  if (!data || length == 0) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  // The seed is the length as a 32-bit value, as the hash defines it.
  uint32_t h = static_cast<uint32_t>(length);
  size_t blocks = length >> 2;
  for (size_t i = 0; i < blocks; ++i, p += 4) {
    h += Get16(p);
    uint32_t tmp = (Get16(p + 2) << 11) ^ h;
    h = (h << 16) ^ tmp;
    h += h >> 11;
  }
  switch (length & 3) {
    case 3:
      h += Get16(p);
      h ^= h << 16;
      h ^= static_cast<uint32_t>(p[2]) << 18;
      h += h >> 11;
      break;
    case 2:
      h += Get16(p);
      h ^= h << 11;
      h += h >> 17;
      break;
    case 1:
      h += p[0];
      h ^= h << 10;
      h += h >> 1;
      break;
  }
  h ^= h << 3;
  h += h >> 5;
  h ^= h << 4;
  h += h >> 17;
  h ^= h << 25;
  h += h >> 6;
  return h;
}

uint32_t InsertBits(uint32_t word, uint32_t mask, uint32_t value) {
  int shift = mask ? __builtin_ctz(mask) : 31;
  return word | (value << shift);
}

int64_t StringToInt64(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate as a negative number so INT64_MIN is reachable.
  int64_t v = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int d = text[i] - '0';
    if (v < (INT64_MIN + d) / 10) overflow = true;
    if (!overflow) v = v * 10 - d;
  }
  if (overflow) return negative ? INT64_MIN : INT64_MAX;
  if (!negative) return v == INT64_MIN ? INT64_MAX : -v;
  return v;
}

bool StringToUuid(const char16_t* text, UUID* out) {
  if (!out) return false;
  *out = vyk::kNullGuid;
  if (!text) return true;
  std::u16string_view s(text);
  // Exactly the bare 36-character form; braces are refused.
  if (s.size() != 36 || s.front() == u'{') return false;
  auto g = vyk::guid_parse(s);
  if (!g) return false;
  *out = *g;
  return true;
}

std::u16string UuidToText(const UUID& uuid) {
  std::u16string s = vyk::guid_format16(uuid);  // "{...}" upper case
  if (s.size() < 2) return {};
  s = s.substr(1, s.size() - 2);
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

void InitLsaString(LSA_UNICODE_STRING* s, const char16_t* text) {
  if (!s) return;
  if (!text) {
    s->Buffer = nullptr;
    s->Length = 0;
    s->MaximumLength = 0;
    return;
  }
  size_t n = 0;
  while (text[n]) ++n;
  // Both lengths are 16-bit byte counts.
  constexpr size_t kMaxChars = (0xFFFF - 2) / 2;
  if (n > kMaxChars) n = kMaxChars;
  s->Buffer = const_cast<char16_t*>(text);
  s->Length = static_cast<USHORT>(n * 2);
  s->MaximumLength = static_cast<USHORT>(n * 2 + 2);
}
