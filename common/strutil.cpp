#include "common/strutil.h"

#include <uchar.h>
#include <unicode/uchar.h>

#include <climits>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <stdexcept>

#include "common/win_error.h"
#include "platform/base/casefold.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"

namespace strutil {
namespace {

template <class C>
void check_range(const C* first, const C* last, const char* name, bool invalid_arg) {
  if (!first || !last || last < first) {
    if (invalid_arg) throw std::invalid_argument(name);
    throw std::logic_error(name);
  }
}

char16_t lower_unit(char16_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  UChar32 l = u_tolower(c);
  return l <= 0xFFFF ? static_cast<char16_t>(l) : c;
}

char16_t upper_unit(char16_t c) { return vyk::u16_upcase(c); }

template <char16_t (*Map)(char16_t)>
std::u16string mapped(const char16_t* first, const char16_t* last, const char* name) {
  check_range(first, last, name, false);
  std::u16string s(first, last);
  for (auto& c : s) c = Map(c);
  return s;
}

}  // namespace

std::string to_utf8(const char16_t* first, const char16_t* last) {
  if (first == last) return {};
  check_range(first, last, "strutil::to_utf8", true);
  return vyk::utf16_to_utf8(std::u16string_view(first, static_cast<size_t>(last - first)));
}
std::string to_utf8(const char16_t* text) {
  return text ? vyk::utf16_to_utf8(text) : std::string();
}
std::string to_utf8(const std::u16string& text) { return vyk::utf16_to_utf8(text); }

std::u16string from_utf8(const char* first, const char* last) {
  if (first == last) return {};
  check_range(first, last, "strutil::from_utf8", true);
  uint32_t err = 0;
  auto s = vyk::utf8_to_utf16(std::string_view(first, static_cast<size_t>(last - first)), &err);
  if (!s) throw win::os_error("strutil::from_utf8", err ? err : ERROR_NO_UNICODE_TRANSLATION);
  return std::move(*s);
}
std::u16string from_utf8(const char* text) {
  if (!text || !*text) return {};
  return from_utf8(text, text + std::char_traits<char>::length(text));
}
std::u16string from_utf8(const std::string& text) {
  return from_utf8(text.data(), text.data() + text.size());
}

namespace {

// The C locale holds the bytes 0-255 as the characters of the same value, as
// the Windows C runtime's does; glibc's takes ASCII only, so a password's
// digest text (bytes as Latin-1 characters) could not be stored or read.
bool InCLocale() {
  const char* name = std::setlocale(LC_CTYPE, nullptr);
  return !name || !std::strcmp(name, "C") || !std::strcmp(name, "POSIX");
}

}  // namespace

std::u16string from_mbcs(const std::string& text) {
  if (InCLocale()) {
    std::u16string out;
    for (char c : text) {
      if (c == 0) break;
      out += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return out;
  }
  std::u16string out;
  std::mbstate_t st{};
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    char16_t c;
    size_t n = mbrtoc16(&c, p, static_cast<size_t>(end - p), &st);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) return {};
    if (n == static_cast<size_t>(-3)) {  // second half of a surrogate pair
      out += c;
      continue;
    }
    if (n == 0) break;  // an embedded NUL ends the text
    out += c;
    p += n;
  }
  // A pending low surrogate.
  char16_t c;
  if (mbrtoc16(&c, "", 0, &st) == static_cast<size_t>(-3)) out += c;
  return out;
}

std::string to_mbcs(const std::u16string& text) {
  if (InCLocale()) {
    std::string out;
    for (char16_t c : text) {
      if (c == 0) break;
      if (c > 0xFF) return {};
      out += static_cast<char>(c);
    }
    return out;
  }
  std::string out;
  std::mbstate_t st{};
  char buf[MB_LEN_MAX];
  for (char16_t c : text) {
    if (c == 0) break;
    size_t n = c16rtomb(buf, c, &st);
    if (n == static_cast<size_t>(-1)) return {};
    out.append(buf, n);
  }
  return out;
}

std::u16string utf16_lower(const char16_t* first, const char16_t* last) {
  return mapped<lower_unit>(first, last, "strutil::utf16_lower");
}
std::u16string utf16_lower(const char16_t* text) {
  return text ? utf16_lower(text, text + vyk::u16len(text)) : std::u16string();
}
std::u16string utf16_lower(const std::u16string& text) {
  return utf16_lower(text.data(), text.data() + text.size());
}
std::u16string utf16_upper(const char16_t* first, const char16_t* last) {
  return mapped<upper_unit>(first, last, "strutil::utf16_upper");
}
std::u16string utf16_upper(const char16_t* text) {
  return text ? utf16_upper(text, text + vyk::u16len(text)) : std::u16string();
}
std::u16string utf16_upper(const std::u16string& text) {
  return utf16_upper(text.data(), text.data() + text.size());
}

void utf16_lower_inplace(char16_t* first, char16_t* last) {
  check_range(first, last, "strutil::utf16_lower_inplace", false);
  for (char16_t* p = first; p < last; ++p) *p = lower_unit(*p);
}
void utf16_upper_inplace(char16_t* first, char16_t* last) {
  check_range(first, last, "strutil::utf16_upper_inplace", false);
  for (char16_t* p = first; p < last; ++p) *p = upper_unit(*p);
}

std::string ascii_upper(const char* first, const char* last) {
  check_range(first, last, "strutil::ascii_upper", false);
  std::string s(first, last);
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
std::string ascii_upper(const char* text) {
  return text ? ascii_upper(text, text + std::char_traits<char>::length(text)) : std::string();
}

}  // namespace strutil
