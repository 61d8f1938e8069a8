// Reading of ini files as GetPrivateProfile* do it: sections and keys
// compare without case; the file may be UTF-16LE (with its byte order mark)
// or 8-bit (read as UTF-8, bytes that are not UTF-8 kept one to one). Paths
// are Windows paths or host paths.
#pragma once
#include <string>
#include <vector>

#include "platform/base/wintypes.h"

// The key's value read as a decimal number (leading digits; a leading minus
// sign negates); def when the file, section or key is missing.
UINT GetPrivateProfileIntW(const char16_t* section, const char16_t* key, int def,
                           const char16_t* file);

// The "key=value" lines of the section (blank lines and ';' comments left
// out), each trimmed of surrounding blanks. Empty when the file or the
// section is missing.
std::vector<std::u16string> GetPrivateProfileSectionLines(const char16_t* section,
                                                          const char16_t* file);
