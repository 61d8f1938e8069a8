// The environment block of the core monitoring driver: packed UTF-16 name and
// value pairs, each text ending in a zero unit, one pair after the other,
// with the size in bytes carried beside it (no count, no closing
// terminator). The block is malloc memory; its owner frees it with free.
//
// Some names are folders of the machine or of a user (below); any other
// name is an environment variable. Every value but BOOT_DRIVE must name an
// existing file or folder and is given in its long form.
//
//   WINDOWS_DIR, PROGRAMS_DIR, STARTUP_DIR, APPDATA1-3, PROFILE1, COOKIES,
//   HISTORY, INTERNET_CACHE, PROGRAM_FILES1, PROGRAM_FILES3, STARTUP1-4
//                 shell folders of the user (SHGetFolderPathW)
//   HOME_DIR      the service program's folder
//   TEMP_DIR      the process's temporary folder (with its closing '\')
//   BOOT_DRIVE    the Windows folder's drive ("C:")
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/sync/handle.h"

// names: each ending in a zero unit, the list ending in an empty name. With
// a token the names resolve as that user (impersonated on the calling
// thread); null resolves as the service. The block of every name that
// resolved, in list order, and *size its bytes; null and 0 when nothing
// resolved or the token could not be impersonated.
uint8_t* GetEnvironmentValues(const char16_t* names, size_t* size, HANDLE token);
// The block (which may be null) grown by the pair, *size grown by its bytes;
// null, with the old block and size as they were, when it cannot grow.
uint8_t* AppendEnvironmentPair(uint8_t* block, size_t* size, const char16_t* name,
                               const char16_t* value);
// The pairs of a block, for diagnostics and tests.
std::vector<std::pair<std::u16string, std::u16string>> EnvironmentPairs(const uint8_t* block,
                                                                        size_t size);
