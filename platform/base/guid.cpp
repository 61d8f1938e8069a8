#include "platform/base/guid.h"

namespace vyk {
namespace {

int hex_value(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

template <typename Char>
std::optional<GUID> parse(std::basic_string_view<Char> s) {
  if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, 36);
  } else if (s.size() != 36) {
    return std::nullopt;
  }
  uint8_t b[16];
  size_t n = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(static_cast<char16_t>(s[i]));
    const int lo = hex_value(static_cast<char16_t>(s[i + 1]));
    if (hi < 0 || lo < 0 || static_cast<char32_t>(s[i]) > 0x7F ||
        static_cast<char32_t>(s[i + 1]) > 0x7F)
      return std::nullopt;
    b[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  GUID g{};
  g.Data1 = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  g.Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}

}  // namespace

std::optional<GUID> guid_parse(std::string_view text) { return parse(text); }
std::optional<GUID> guid_parse(std::u16string_view text) { return parse(text); }

std::string guid_format(const GUID& g) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(38);
  auto put = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
  };
  out.push_back('{');
  put(g.Data1, 8);
  out.push_back('-');
  put(g.Data2, 4);
  out.push_back('-');
  put(g.Data3, 4);
  out.push_back('-');
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  out.push_back('-');
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  out.push_back('}');
  return out;
}

std::u16string guid_format16(const GUID& g) {
  const std::string s = guid_format(g);
  return std::u16string(s.begin(), s.end());
}

}  // namespace vyk
