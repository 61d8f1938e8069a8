#include "service/frame/db/passphrase.h"

#include <string.h>

#include <vector>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "platform/win/registry/registry.h"

namespace {

// The pass phrase of every installation that has not configured its own.
constexpr char kDefaultPassPhrase[] = "Tiqo7Lm#Rv3e!Zanu-Keb9?Wos2Yp&Xd";

// ERROR_SUCCESS with *out set, ERROR_FILE_NOT_FOUND when there is no usable
// setting, or the registry's failure.
LSTATUS ReadSetting(std::string* out) {
  HKEY key = nullptr;
  LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPassPhraseKey, 0, KEY_QUERY_VALUE, &key);
  if (st != ERROR_SUCCESS) return st;
  DWORD type = 0, size = 0;
  st = RegQueryValueExW(key, kPassPhraseValue, nullptr, &type, nullptr, &size);
  if (st == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size >= 2) {
    std::vector<BYTE> buf(size + 2, 0);
    DWORD got = size;
    st = RegQueryValueExW(key, kPassPhraseValue, nullptr, &type, buf.data(), &got);
    if (st == ERROR_SUCCESS) {
      std::u16string text(reinterpret_cast<const char16_t*>(buf.data()), got / 2);
      text.resize(std::u16string_view(text.c_str()).size());  // up to the first NUL
      *out = vyk::utf16_to_utf8(text);
      explicit_bzero(text.data(), text.size() * sizeof(char16_t));
    }
    explicit_bzero(buf.data(), buf.size());
  } else if (st == ERROR_SUCCESS) {
    applog_write(4, "DatabasePassPhrase", "pass phrase setting is not a text, using the default");
    st = ERROR_FILE_NOT_FOUND;
  }
  RegCloseKey(key);
  return st;
}

}  // namespace

bool DatabasePassPhrase(std::string* phrase) {
  std::string s;
  LSTATUS st = ReadSetting(&s);
  if (st == ERROR_SUCCESS && !s.empty()) {
    *phrase = std::move(s);
    return true;
  }
  if (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) {
    *phrase = kDefaultPassPhrase;
    return true;
  }
  // Guessing the default here could turn a passing registry failure into a
  // database that reads as damaged (and is then recovered away).
  applog_write(2, "DatabasePassPhrase", "pass phrase setting cannot be read - %u", st);
  return false;
}
