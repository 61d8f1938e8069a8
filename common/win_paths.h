// Paths, modules and names.
//
// Windows-form paths stay in the system's data; they become host paths only
// at the I/O edge, through the machine's path mapper (platform/win/files.h,
// host_file_path, which host_path() calls):
//   "X:\a\b", "\??\X:\a", "\\?\X:\a"  ->  VYK_ROOT/mnt/X/a/b
//       (component by component, case-insensitively where the exact name is
//        missing; ".." stops at the drive's root)
//   "/abs/host/path"                 ->  itself (tools, tests, log files)
//   "rel\path"                       ->  "rel/path" (relative to the cwd)
//   UNC paths                        ->  not mapped (nullopt)
//
// Special folders of the system drive C: (the stand-ins in win::os):
//   Windows folder         C:\Windows            VYK_ROOT/mnt/C/Windows
//   system folder          C:\Windows\system32   VYK_ROOT/mnt/C/Windows/system32
//   32-bit system folder   C:\Windows\SysWOW64   VYK_ROOT/mnt/C/Windows/SysWOW64
//   temporary folder       C:\Windows\Temp\      VYK_ROOT/mnt/C/Windows/Temp
//   shared program data    C:\ProgramData        VYK_ROOT/mnt/C/ProgramData
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/wintypes.h"

namespace win {

std::optional<std::string> host_path(std::u16string_view path);
// "X:\..." for a host path inside a drive's folder, else the host path.
std::u16string windows_path(std::string_view host);

using PathGetter = UINT (*)(char16_t* buffer, UINT size);
using PathGetterSizeFirst = DWORD (*)(DWORD size, char16_t* buffer);

// The folder from the getter, then (when a tail is given) "\" unless it
// already ends in one, then the tail. Throws win::os_error when the getter
// fails.
std::u16string get_special_path(PathGetter getter, const char16_t* tail = nullptr);
std::u16string get_special_path(PathGetterSizeFirst getter, const char16_t* tail = nullptr);

// Null module: the program. Empty when unknown.
std::u16string get_module_file_name(void* module);

enum COMPUTER_NAME_FORMAT : int {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname = 1,
  ComputerNameDnsDomain = 2,
  ComputerNameDnsFullyQualified = 3,
  ComputerNamePhysicalNetBIOS = 4,
  ComputerNamePhysicalDnsHostname = 5,
  ComputerNamePhysicalDnsDomain = 6,
  ComputerNamePhysicalDnsFullyQualified = 7,
};
// Empty on failure.
std::u16string get_computer_name(COMPUTER_NAME_FORMAT type);

// The path without its last component, as PathRemoveFileSpecW leaves it
// ("C:\a\b" -> "C:\a", "C:\a" -> "C:\", "C:\" stays).
std::u16string get_parent_path(std::u16string_view path);

// The path with its drive ("X:") replaced by the drive's DOS device target;
// empty for an empty path or a drive without a target.
std::u16string get_device_path(std::u16string_view path);

// Texts in the file-API code page (the ANSI code page, 1252) of the whole
// NUL-terminated text. Null gives an empty text.
std::u16string from_pathname_cp(const char* text);
std::string to_pathname_cp(const char16_t* text);

}  // namespace win

// Stand-ins of the Windows facilities these helpers reach.
namespace win::os {

// Length without the NUL when it fits, else the size needed with it.
UINT GetWindowsDirectoryW(char16_t* buffer, UINT size);
UINT GetSystemWindowsDirectoryW(char16_t* buffer, UINT size);
UINT GetSystemDirectoryW(char16_t* buffer, UINT size);
UINT GetSystemWow64DirectoryW(char16_t* buffer, UINT size);
DWORD GetTempPathW(DWORD size, char16_t* buffer);

// A name that does not fit is cut (with its NUL), the size is answered and
// the last error is ERROR_INSUFFICIENT_BUFFER. 0 when the module is unknown.
DWORD GetModuleFileNameW(void* module, char16_t* buffer, DWORD size);

// *size in characters: in, the buffer's size; out, the name's length, or
// (FALSE, ERROR_MORE_DATA) the size needed with the NUL.
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT type, char16_t* buffer, DWORD* size);

// DOS device names of this process ("C:" -> "\Device\HarddiskVolume1").
// Until the machine's mount manager publishes drive letters, the process
// that knows them (the kernel host, tests) defines them here.
constexpr DWORD DDD_RAW_TARGET_PATH = 0x1;
constexpr DWORD DDD_REMOVE_DEFINITION = 0x2;
BOOL DefineDosDeviceW(DWORD flags, const char16_t* name, const char16_t* target);
// The target followed by two NULs; the count of characters stored, 0 on
// failure (ERROR_FILE_NOT_FOUND, ERROR_INSUFFICIENT_BUFFER).
DWORD QueryDosDeviceW(const char16_t* name, char16_t* buffer, DWORD size);

}  // namespace win::os
