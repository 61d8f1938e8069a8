#include "platform/win/locale.h"

#include <cstdlib>
#include <string>

namespace {

struct Entry {
  const char* name;  // language, or language_territory
  LCID lcid;
};

// Territory entries first: "pt_BR" before "pt".
constexpr Entry kLocales[] = {
    {"en_US", 1033}, {"en_GB", 2057}, {"pt_BR", 1046}, {"pt_PT", 2070},   {"zh_CN", 2052},
    {"zh_TW", 1028}, {"es_ES", 3082}, {"es_MX", 2058}, {"es_419", 16394}, {"de_AT", 3079},
    {"de_CH", 2055}, {"fr_CA", 3084}, {"fr_BE", 2060}, {"nl_BE", 2067},   {"bg", 1026},
    {"cs", 1029},    {"da", 1030},    {"de", 1031},    {"el", 1032},      {"en", 1033},
    {"es", 16394},   {"fi", 1035},    {"fr", 1036},    {"he", 1037},      {"hu", 1038},
    {"it", 1040},    {"ja", 1041},    {"ko", 1042},    {"nl", 1043},      {"nb", 1044},
    {"pl", 1045},    {"pt", 1046},    {"ro", 1048},    {"ru", 1049},      {"hr", 1050},
    {"sk", 1051},    {"sv", 1053},    {"tr", 1055},    {"uk", 1058},      {"zh", 2052},
};

}  // namespace

namespace vyk::win {

LCID lcid_from_locale_name(std::string_view name) {
  const size_t cut = name.find_first_of(".@");
  std::string base(name.substr(0, cut));
  if (base.empty() || base == "C" || base == "POSIX") return 0;
  for (const Entry& e : kLocales)
    if (base == e.name) return e.lcid;
  const std::string language = base.substr(0, base.find('_'));
  for (const Entry& e : kLocales)
    if (language == e.name) return e.lcid;
  return 0;
}

std::string_view locale_name_from_lcid(LCID lcid) {
  static constexpr Entry kNames[] = {
      {"bg_BG", 1026}, {"de_DE", 1031}, {"en_US", 1033}, {"fi_FI", 1035}, {"fr_FR", 1036},
      {"it_IT", 1040}, {"ja_JP", 1041}, {"ko_KR", 1042}, {"nl_NL", 1043}, {"pl_PL", 1045},
      {"pt_BR", 1046}, {"ru_RU", 1049}, {"zh_CN", 2052}, {"es_ES", 3082}, {"es_419", 16394}};
  for (const Entry& e : kNames)
    if (e.lcid == lcid) return e.name;
  for (const Entry& e : kLocales)
    if (e.lcid == lcid) return e.name;
  return {};
}

}  // namespace vyk::win

LCID GetUserDefaultLCID() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    const LCID id = vyk::win::lcid_from_locale_name(v);
    return id ? id : 1033;
  }
  return 1033;
}

LANGID GetUserDefaultUILanguage() { return static_cast<LANGID>(GetUserDefaultLCID()); }
