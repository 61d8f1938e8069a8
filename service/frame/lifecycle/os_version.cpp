#include "service/frame/lifecycle/os_version.h"

#include <cstdlib>
#include <cstring>

#include "common/win_registry.h"
#include "platform/base/utf.h"
#include "platform/win/registry/registry.h"

namespace {
constexpr char16_t kVersionKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
}

OsVersion GetOsVersion() {
  OsVersion v;
  DWORD d = 0;
  if (win::reg_get_value(HKEY_LOCAL_MACHINE, kVersionKey, u"CurrentMajorVersionNumber", d,
                         v.major) == ERROR_SUCCESS)
    v.major = d;
  if (win::reg_get_value(HKEY_LOCAL_MACHINE, kVersionKey, u"CurrentMinorVersionNumber", d,
                         v.minor) == ERROR_SUCCESS)
    v.minor = d;
  std::u16string s;
  if (win::reg_get_value(HKEY_LOCAL_MACHINE, kVersionKey, u"CurrentBuildNumber", s, u"") ==
          ERROR_SUCCESS &&
      !s.empty())
    v.build = static_cast<uint32_t>(std::strtoul(vyk::u8(s).c_str(), nullptr, 10));
  std::u16string sp;
  if (win::reg_get_value(HKEY_LOCAL_MACHINE, kVersionKey, u"CSDVersion", sp, u"") == ERROR_SUCCESS)
    v.service_pack = sp;
  if (win::reg_get_value(HKEY_LOCAL_MACHINE, kVersionKey, u"VykProductType", d, 1) ==
          ERROR_SUCCESS &&
      d >= 1 && d <= 3)
    v.product_type = static_cast<uint8_t>(d);
  return v;
}

std::u16string GetSystemLanguageName() {
  static const struct {
    const char* code;
    const char16_t* name;
  } kNames[] = {{"en", u"English"}, {"de", u"German"},    {"fr", u"French"},     {"es", u"Spanish"},
                {"it", u"Italian"}, {"nl", u"Dutch"},     {"pt", u"Portuguese"}, {"ru", u"Russian"},
                {"pl", u"Polish"},  {"cs", u"Czech"},     {"sv", u"Swedish"},    {"fi", u"Finnish"},
                {"da", u"Danish"},  {"nb", u"Norwegian"}, {"ja", u"Japanese"},   {"zh", u"Chinese"},
                {"ko", u"Korean"},  {"tr", u"Turkish"},   {"hu", u"Hungarian"},  {"el", u"Greek"}};
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    for (const auto& n : kNames)
      if (std::strncmp(v, n.code, 2) == 0 && (v[2] == '\0' || v[2] == '_' || v[2] == '.'))
        return n.name;
    break;
  }
  return u"English";
}
