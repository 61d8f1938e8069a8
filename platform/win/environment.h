// The machine's Windows environment as the service sees it: the values under
// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment, read
// from the registry at every call and never from the host process's own
// environment. Names compare without case. REG_EXPAND_SZ values are expanded
// against the REG_SZ values and the expandable values before them, as the
// block is built when Windows starts.
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"
#include "platform/win/registry/registry.h"

namespace vyk::win {

struct EnvironmentVariable {
  std::u16string name;
  std::u16string value;
};

// The machine's block, in the key's value order; empty when the key is
// missing.
std::vector<EnvironmentVariable> system_environment();
// The block given, with the REG_SZ values of root\subkey set in it and then
// its REG_EXPAND_SZ values expanded against it (names without case).
std::vector<EnvironmentVariable> key_environment(HKEY root, const char16_t* subkey,
                                                 std::vector<EnvironmentVariable> block);
void put_variable(std::vector<EnvironmentVariable>& block, std::u16string name,
                  std::u16string value);

// A user's block, as Windows builds it at log-on: the machine's block, then
// the profile variables (USERPROFILE, HOMEDRIVE, HOMEPATH, APPDATA,
// LOCALAPPDATA, USERNAME), then the user's HKU\<sid>\Environment. The
// profile folder is the ProfileList entry's ProfileImagePath when there is
// one, else C:\Users\<account>; root's is the system profile
// (C:\Windows\system32\config\systemprofile, USERNAME "SYSTEM").
// The user's profile is made first when it is missing (make_user_profile).
std::vector<EnvironmentVariable> user_environment(uid_t uid);
std::u16string user_profile_folder(uid_t uid);
// Makes the user's profile unless its ProfileList entry exists: the folder
// C:\Users\<account> (user_profile_folder) with AppData (Roaming, Local,
// Local\Temp, the Startup, Cookies, History and cache folders), Desktop and
// Documents, owned by the user; the user's "User Shell Folders" and
// Environment (TEMP, TMP) values under HKU\<sid>; that key saved as
// <profile>\ntuser.dat; then the entry, last. Made as the process (a
// thread that impersonates stops for the call), which needs the right to
// write the machine's registry. True when the profile exists afterwards;
// nothing for root (the system profile).
bool make_user_profile(uid_t uid);
// Every %NAME% whose NAME the block holds replaced by its value; unknown
// names, and a '%' without its pair, stay as they are.
std::u16string expand_environment(std::u16string_view text,
                                  const std::vector<EnvironmentVariable>& block);

}  // namespace vyk::win

// The value's length without its NUL when it fits into size units; else the
// size it needs with the NUL (buffer untouched). 0 with ERROR_ENVVAR_NOT_FOUND
// for a name the block does not hold.
DWORD GetEnvironmentVariableW(PCWSTR name, PWSTR buffer, DWORD size);
// The units the expanded text needs with its NUL; it is written only when
// that fits into size. 0 with ERROR_INVALID_PARAMETER for a null source.
DWORD ExpandEnvironmentStringsW(PCWSTR source, PWSTR destination, DWORD size);

// The user's block of the token (null: the machine's block) expanded into
// destination (size units); FALSE with ERROR_INSUFFICIENT_BUFFER when it
// does not fit, ERROR_INVALID_HANDLE for a handle that is no token.
BOOL ExpandEnvironmentStringsForUserW(HANDLE token, PCWSTR source, PWSTR destination, DWORD size);

// The system folder: the machine's SystemRoot (of HKLM's
// "SOFTWARE\Microsoft\Windows NT\CurrentVersion") followed by "\System32", "C:\Windows\System32"
// without one. The length without the NUL when it fits into size units,
// else the size needed with it.
UINT GetSystemDirectoryW(PWSTR buffer, UINT size);

// Shell folders. A user's folders come from the "User Shell Folders" values
// of its HKU\<sid>\...\Explorer key, the machine's from HKLM's, expanded with the
// user's block; without a value, the usual defaults below the profile
// folder, C:\ProgramData, C:\Program Files and C:\Program Files (x86).
// The alternate Startup folders have no default. token null: the calling
// thread's impersonated user, else the service's own.
using HWND = void*;
constexpr DWORD MAX_PATH = 260;
constexpr int CSIDL_DESKTOP = 0;
constexpr int CSIDL_PERSONAL = 5;
constexpr int CSIDL_STARTUP = 7;
constexpr int CSIDL_DESKTOPDIRECTORY = 16;
constexpr int CSIDL_COMMON_STARTUP = 24;
constexpr int CSIDL_APPDATA = 26;
constexpr int CSIDL_LOCAL_APPDATA = 28;
constexpr int CSIDL_ALTSTARTUP = 29;
constexpr int CSIDL_COMMON_ALTSTARTUP = 30;
constexpr int CSIDL_INTERNET_CACHE = 32;
constexpr int CSIDL_COOKIES = 33;
constexpr int CSIDL_HISTORY = 34;
constexpr int CSIDL_COMMON_APPDATA = 35;
constexpr int CSIDL_WINDOWS = 36;
constexpr int CSIDL_PROGRAM_FILES = 38;
constexpr int CSIDL_PROFILE = 40;
constexpr int CSIDL_PROGRAM_FILESX86 = 42;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;
// path holds MAX_PATH units. E_FAIL for a folder without a value or
// default, E_INVALIDARG for an unknown CSIDL, HRESULT_FROM_WIN32(
// ERROR_INVALID_HANDLE) for a handle that is no token; with
// CSIDL_FLAG_CREATE a missing folder is made.
HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, PWSTR path);
BOOL SHGetSpecialFolderPathW(HWND owner, PWSTR path, int csidl, BOOL create);

// The default user's profile folder, <SystemDrive>\Users\Default. *size in
// characters: in, the buffer's; out, the path's with its NUL (also with
// ERROR_INSUFFICIENT_BUFFER).
BOOL GetDefaultUserProfileDirectoryW(PWSTR directory, DWORD* size);
