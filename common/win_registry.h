// Typed registry reads and writes over the machine's registry. None throws:
// each answers a Win32 error (0 = success) and logs what failed (level 4;
// "%p" is the root key as passed). With a null subkey the value is read from
// or written to hkey itself. Keys open in the process's own view.
#pragma once
#include <string>
#include <vector>

#include "platform/base/wintypes.h"
#include "platform/win/registry/registry.h"

namespace win {

// 4 bytes of any type (another type than DWORD is logged at level 7). Any
// other size: ERROR_INCORRECT_SIZE. On failure out = def.
DWORD reg_get_value(HKEY hkey, const char16_t* subkey, const char16_t* name, DWORD& out, DWORD def);

// REG_SZ / REG_EXPAND_SZ (not expanded) without trailing NULs. An odd byte
// count: ERROR_INCORRECT_SIZE. On failure out = def (null: empty).
DWORD reg_get_value(HKEY hkey, const char16_t* subkey, const char16_t* name, std::u16string& out,
                    const char16_t* def);

// The raw bytes and their type (type may be null). On failure out is empty
// and the type 0.
DWORD reg_get_value(HKEY hkey, const char16_t* subkey, const char16_t* name, std::vector<BYTE>& out,
                    DWORD* type);

// Creates the subkey when needed; null data deletes the value.
DWORD reg_set_value(HKEY hkey, const char16_t* subkey, const char16_t* name, const void* data,
                    DWORD size, DWORD type);

// Names the path (with " /s" for its whole tree) as not to be backed up nor
// snapshotted, under the value `name` of both BackupRestore keys. A text
// longer than the value's 1024-character buffer is refused with
// ERROR_FILENAME_EXCED_RANGE rather than cut to another path.
DWORD exclude_from_backup(const char16_t* name, const char16_t* path, bool recursive);
DWORD remove_backup_exclusion(const char16_t* name);

constexpr size_t kBackupExclusionChars = 1024;

}  // namespace win

// The installer's "Path" (HKLM\SOFTWARE\Karvesto\VYK3\Installer); empty when
// missing.
std::u16string GetInstallerPath();
