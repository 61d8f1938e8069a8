#include "platform/base/casefold.h"

#include <unicode/uchar.h>

#include <array>

namespace vyk {
namespace {

struct Tables {
  std::array<char16_t, 0x10000> upper;
  std::array<char16_t, 0x10000> fold;
  Tables() {
    for (uint32_t c = 0; c < 0x10000; ++c) {
      upper[c] = fold[c] = static_cast<char16_t>(c);
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const UChar32 u = u_toupper(static_cast<UChar32>(c));
      const UChar32 f = u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT);
      if (u < 0x10000) upper[c] = static_cast<char16_t>(u);
      if (f < 0x10000) fold[c] = static_cast<char16_t>(f);
    }
  }
};

// Built once: ICU's per-call lookups are too slow for name comparisons in
// hot paths (path lookups compare every component).
const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

char16_t u16_upcase(char16_t c) { return tables().upper[c]; }
char16_t u16_foldcase(char16_t c) { return tables().fold[c]; }

std::u16string u16_upcase(std::u16string_view s) {
  const auto& t = tables().upper;
  std::u16string out(s);
  for (auto& c : out) c = t[c];
  return out;
}

bool u16_iequal(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  const auto& t = tables().upper;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && t[a[i]] != t[b[i]]) return false;
  return true;
}

int u16_icompare(std::u16string_view a, std::u16string_view b) {
  const auto& t = tables().upper;
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = t[a[i]], y = t[b[i]];
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool u16_istarts_with(std::u16string_view a, std::u16string_view prefix) {
  return a.size() >= prefix.size() && u16_iequal(a.substr(0, prefix.size()), prefix);
}

}  // namespace vyk
