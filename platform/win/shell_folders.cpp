// A user's environment block and the shell folders, built from the registry
// as Windows builds them at log-on.
#include <unistd.h>

#include <cstring>
#include <span>

#include "platform/base/casefold.h"
#include "platform/base/status.h"
#include "platform/win/environment.h"
#include "platform/win/files.h"
#include "platform/win/identity/identity.h"
#include "platform/win/identity/token.h"
#include "platform/win/registry/registry.h"

namespace vyk::win {

namespace {

constexpr char16_t kProfileList[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
constexpr char16_t kShellFolders[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr char16_t kSystemProfile[] = u"C:\\Windows\\system32\\config\\systemprofile";

std::u16string Lookup(const std::vector<EnvironmentVariable>& block, std::u16string_view name) {
  for (const auto& v : block)
    if (vyk::u16_iequal(v.name, name)) return v.value;
  return {};
}

// A REG_SZ or REG_EXPAND_SZ value; false when missing.
bool ReadText(HKEY root, const std::u16string& subkey, const char16_t* name, std::u16string* out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  std::vector<uint8_t> data(65536);
  DWORD type = 0, size = static_cast<DWORD>(data.size());
  const LSTATUS e = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
  RegCloseKey(key);
  if (e != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  *out = vyk::reg::sz_from_data(std::span<const uint8_t>(data.data(), size));
  return true;
}

struct Folder {
  int csidl;
  bool common;               // the machine's value, not the user's
  const char16_t* value;     // the "User Shell Folders" value name
  const char16_t* fallback;  // expanded with the user's block; null: none
};
constexpr Folder kFolders[] = {
    {CSIDL_DESKTOP, false, u"Desktop", u"%USERPROFILE%\\Desktop"},
    {CSIDL_PERSONAL, false, u"Personal", u"%USERPROFILE%\\Documents"},
    {CSIDL_DESKTOPDIRECTORY, false, u"Desktop", u"%USERPROFILE%\\Desktop"},
    {CSIDL_STARTUP, false, u"Startup",
     u"%APPDATA%\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
    {CSIDL_COMMON_STARTUP, true, u"Common Startup",
     u"%ProgramData%\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
    {CSIDL_APPDATA, false, u"AppData", u"%USERPROFILE%\\AppData\\Roaming"},
    {CSIDL_LOCAL_APPDATA, false, u"Local AppData", u"%USERPROFILE%\\AppData\\Local"},
    {CSIDL_ALTSTARTUP, false, u"AltStartup", nullptr},
    {CSIDL_COMMON_ALTSTARTUP, true, u"Common AltStartup", nullptr},
    {CSIDL_INTERNET_CACHE, false, u"Cache",
     u"%USERPROFILE%\\AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files"},
    {CSIDL_COOKIES, false, u"Cookies", u"%APPDATA%\\Microsoft\\Windows\\Cookies"},
    {CSIDL_HISTORY, false, u"History",
     u"%USERPROFILE%\\AppData\\Local\\Microsoft\\Windows\\History"},
    {CSIDL_COMMON_APPDATA, true, u"Common AppData", u"%ProgramData%"},
    {CSIDL_WINDOWS, true, nullptr, u"%SystemRoot%"},
    {CSIDL_PROGRAM_FILES, true, nullptr, u"%ProgramFiles%"},
    {CSIDL_PROFILE, false, nullptr, u"%USERPROFILE%"},
    {CSIDL_PROGRAM_FILESX86, true, nullptr, u"%ProgramFiles(x86)%"},
};

// The user a call resolves for: the token's, else the thread's
// impersonated one, else the process's.
bool UserOf(HANDLE token, uid_t* uid) {
  TokenIdentity id;
  if (token) {
    if (!token_identity(token, &id)) return false;
    *uid = id.uid;
    return true;
  }
  *uid = impersonated_identity(&id) ? id.uid : geteuid();
  return true;
}

}  // namespace

std::u16string user_profile_folder(uid_t uid) {
  if (uid == 0) return kSystemProfile;
  std::u16string path;
  if (ReadText(HKEY_LOCAL_MACHINE, kProfileList + user_sid_text_of(uid), u"ProfileImagePath",
               &path) &&
      !path.empty())
    return expand_environment(path, system_environment());
  std::u16string drive = Lookup(system_environment(), u"SystemDrive");
  if (drive.empty()) drive = u"C:";
  return drive + u"\\Users\\" + user_name_of(uid);
}

std::vector<EnvironmentVariable> user_environment(uid_t uid) {
  make_user_profile(uid);
  std::vector<EnvironmentVariable> block = system_environment();
  const std::u16string profile = user_profile_folder(uid);
  put_variable(block, u"USERPROFILE", profile);
  const bool lettered = profile.size() >= 2 && profile[1] == u':';
  put_variable(block, u"HOMEDRIVE", lettered ? profile.substr(0, 2) : u"C:");
  put_variable(block, u"HOMEPATH", lettered ? profile.substr(2) : profile);
  put_variable(block, u"APPDATA", profile + u"\\AppData\\Roaming");
  put_variable(block, u"LOCALAPPDATA", profile + u"\\AppData\\Local");
  put_variable(block, u"USERNAME", uid == 0 ? u"SYSTEM" : user_name_of(uid));
  if (uid == 0) return block;
  return key_environment(HKEY_USERS, (user_sid_text_of(uid) + u"\\Environment").c_str(),
                         std::move(block));
}

}  // namespace vyk::win

BOOL ExpandEnvironmentStringsForUserW(HANDLE token, PCWSTR source, PWSTR destination, DWORD size) {
  if (!source || !destination) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<vyk::win::EnvironmentVariable> block;
  if (token) {
    vyk::win::TokenIdentity id;
    if (!vyk::win::token_identity(token, &id)) {
      ::SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    block = vyk::win::user_environment(id.uid);
  } else {
    block = vyk::win::system_environment();
  }
  const std::u16string out = vyk::win::expand_environment(source, block);
  if (out.size() + 1 > size) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(destination, out.c_str(), (out.size() + 1) * sizeof(char16_t));
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE token, DWORD flags, PWSTR path) {
  using namespace vyk::win;
  if (!path) return E_INVALIDARG;
  path[0] = 0;
  const bool create = (csidl & CSIDL_FLAG_CREATE) != 0;
  csidl &= ~CSIDL_FLAG_CREATE;
  const Folder* folder = nullptr;
  for (const Folder& f : kFolders)
    if (f.csidl == csidl) folder = &f;
  if (!folder) return E_INVALIDARG;
  uid_t uid = 0;
  if (!UserOf(token, &uid)) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  const std::vector<EnvironmentVariable> block = user_environment(uid);
  std::u16string value;
  bool found = false;
  if (folder->value && flags != SHGFP_TYPE_DEFAULT) {
    const std::u16string key = folder->common || uid == 0
                                   ? std::u16string(kShellFolders)
                                   : user_sid_text_of(uid) + u"\\" + kShellFolders;
    found = ReadText(folder->common || uid == 0 ? HKEY_LOCAL_MACHINE : HKEY_USERS, key,
                     folder->value, &value);
  }
  if (!found) {
    if (!folder->fallback) return E_FAIL;
    value = folder->fallback;
  }
  value = expand_environment(value, block);
  // An unresolved variable leaves no folder.
  if (value.empty() || value.find(u'%') != std::u16string::npos) return E_FAIL;
  if (value.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  if (create && GetFileAttributesW(value.c_str()) == INVALID_FILE_ATTRIBUTES) {
    // Each missing folder on the way.
    for (size_t at = value.find(u'\\', 3);; at = value.find(u'\\', at + 1)) {
      const std::u16string part = value.substr(0, at);
      if (GetFileAttributesW(part.c_str()) == INVALID_FILE_ATTRIBUTES &&
          !CreateDirectoryW(part.c_str(), nullptr))
        return HRESULT_FROM_WIN32(GetLastError());
      if (at == std::u16string::npos) break;
    }
  }
  std::memcpy(path, value.c_str(), (value.size() + 1) * sizeof(char16_t));
  return S_OK;
}

BOOL SHGetSpecialFolderPathW(HWND owner, PWSTR path, int csidl, BOOL create) {
  return SUCCEEDED(SHGetFolderPathW(owner, csidl | (create ? CSIDL_FLAG_CREATE : 0), nullptr,
                                    SHGFP_TYPE_CURRENT, path))
             ? TRUE
             : FALSE;
}
