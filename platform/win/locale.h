// The user's locale as Windows numbers it: the language id of the POSIX
// locale that messages are shown in (LC_ALL, else LC_MESSAGES, else LANG),
// "ru_RU.UTF-8" giving 1049. A locale without a known language, and "C" or
// "POSIX", give English (United States), 1033, as a fresh system has.
#pragma once
#include <string_view>

#include "platform/base/wintypes.h"

using LCID = DWORD;
using LANGID = WORD;

LCID GetUserDefaultLCID();
LANGID GetUserDefaultUILanguage();

namespace vyk::win {

// The language id of a POSIX locale name ("pt_BR.UTF-8@x"); 0 when unknown.
LCID lcid_from_locale_name(std::string_view name);
// The POSIX name of a language id ("ru_RU"); empty when unknown.
std::string_view locale_name_from_lcid(LCID lcid);

}  // namespace vyk::win
