#include "service/frame/lifecycle/profile_file.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "common/strutil.h"
#include "common/win_paths.h"
#include "platform/base/utf.h"

namespace {

std::optional<std::u16string> ReadText(const char16_t* file) {
  if (!file || !*file) return std::nullopt;
  std::string host = win::host_path(file).value_or(vyk::u8(file));
  std::ifstream in(host, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
      static_cast<uint8_t>(bytes[1]) == 0xFE) {
    std::u16string t;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      t.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                        static_cast<uint8_t>(bytes[i + 1]) << 8));
    return t;
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  return vyk::u16(bytes);
}

std::u16string Trim(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == u' ' || s[b] == u'\t' || s[b] == u'\r')) ++b;
  while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t' || s[e - 1] == u'\r')) --e;
  return std::u16string(s.substr(b, e - b));
}

bool SameText(const std::u16string& a, const char16_t* b) {
  return strutil::utf16_lower(a) == strutil::utf16_lower(b);
}

}  // namespace

std::vector<std::u16string> GetPrivateProfileSectionLines(const char16_t* section,
                                                          const char16_t* file) {
  std::vector<std::u16string> out;
  auto text = ReadText(file);
  if (!text || !section) return out;
  bool in_section = false;
  size_t pos = 0;
  while (pos <= text->size()) {
    size_t nl = text->find(u'\n', pos);
    if (nl == std::u16string::npos) nl = text->size();
    std::u16string line = Trim(std::u16string_view(*text).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == u';') continue;
    if (line[0] == u'[') {
      size_t close = line.find(u']');
      in_section =
          close != std::u16string::npos && SameText(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (in_section) out.push_back(line);
  }
  return out;
}

UINT GetPrivateProfileIntW(const char16_t* section, const char16_t* key, int def,
                           const char16_t* file) {
  for (const std::u16string& line : GetPrivateProfileSectionLines(section, file)) {
    size_t eq = line.find(u'=');
    if (eq == std::u16string::npos || !SameText(Trim(std::u16string_view(line).substr(0, eq)), key))
      continue;
    std::u16string v = Trim(std::u16string_view(line).substr(eq + 1));
    bool neg = !v.empty() && v[0] == u'-';
    uint32_t n = 0;
    for (size_t i = neg ? 1 : 0; i < v.size() && v[i] >= u'0' && v[i] <= u'9'; ++i)
      n = n * 10 + static_cast<uint32_t>(v[i] - u'0');
    return neg ? 0u - n : n;
  }
  return static_cast<UINT>(def);
}
