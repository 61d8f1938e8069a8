// Users' profiles as Windows makes them at a user's first log-on: the
// folder below C:\Users with its usual folders, the user's keys (shell
// folders, environment), the hive file ntuser.dat and the ProfileList entry,
// written last so that a profile cut short is made again whole.
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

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
    u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
// The same folders expanded, as programs that read a user's hive without
// the user's environment expect them.
constexpr char16_t kExpandedShellFolders[] =
    u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// Folders below the profile, each made with the ones on its way.
constexpr const char16_t* kFolders[] = {
    u"AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
    u"AppData\\Roaming\\Microsoft\\Windows\\Cookies",
    u"AppData\\Local\\Temp",
    u"AppData\\Local\\Microsoft\\Windows\\History",
    u"AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files",
    u"Desktop",
    u"Documents",
};

struct FolderValue {
  const char16_t* name;
  const char16_t* value;
};
constexpr FolderValue kFolderValues[] = {
    {u"AppData", u"%USERPROFILE%\\AppData\\Roaming"},
    {u"Local AppData", u"%USERPROFILE%\\AppData\\Local"},
    {u"Startup",
     u"%USERPROFILE%\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
    {u"Cookies", u"%USERPROFILE%\\AppData\\Roaming\\Microsoft\\Windows\\Cookies"},
    {u"History", u"%USERPROFILE%\\AppData\\Local\\Microsoft\\Windows\\History"},
    {u"Cache", u"%USERPROFILE%\\AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files"},
    {u"Desktop", u"%USERPROFILE%\\Desktop"},
    {u"Personal", u"%USERPROFILE%\\Documents"},
};
constexpr FolderValue kEnvironmentValues[] = {
    {u"TEMP", u"%USERPROFILE%\\AppData\\Local\\Temp"},
    {u"TMP", u"%USERPROFILE%\\AppData\\Local\\Temp"},
};

bool SetText(HKEY root, const std::u16string& subkey, const char16_t* name,
             const std::u16string& value, DWORD type) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const auto data = vyk::reg::sz_data(value);
  const bool ok = RegSetValueExW(key, name, 0, type, data.data(),
                                 static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

bool HasProfileEntry(const std::u16string& sid) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kProfileList + sid).c_str(), 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return false;
  DWORD size = 0;
  const bool found =
      RegQueryValueExW(key, u"ProfileImagePath", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  return found;
}

// A folder and every folder on its way; the new ones given to the user.
bool MakeFolders(const std::u16string& path, uid_t uid, gid_t gid) {
  for (size_t at = path.find(u'\\', 3);; at = path.find(u'\\', at + 1)) {
    const std::u16string part = path.substr(0, at);
    if (GetFileAttributesW(part.c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (!CreateDirectoryW(part.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
      DWORD e = 0;
      const std::string host = host_file_path(part, &e);
      if (!e && ::geteuid() == 0 && ::chown(host.c_str(), uid, gid) != 0) return false;
    }
    if (at == std::u16string::npos) return true;
  }
}

gid_t PrimaryGroupOf(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_gid;
  return static_cast<gid_t>(uid);
}

std::mutex g_profiles_mu;  // one profile made at a time in the process

}  // namespace

bool make_user_profile(uid_t uid) {
  if (uid == 0) return true;
  const std::u16string sid = user_sid_text_of(uid);
  if (HasProfileEntry(sid)) return true;
  std::lock_guard<std::mutex> g(g_profiles_mu);
  if (HasProfileEntry(sid)) return true;
  // The profile is the system's work, made as the process, not as a user
  // the calling thread stands for.
  TokenIdentity as;
  const bool impersonating = impersonated_identity(&as);
  if (impersonating) revert_impersonation();
  bool ok = true;
  const std::u16string folder = user_profile_folder(uid);
  TokenIdentity who;
  who.uid = uid;
  who.gid = PrimaryGroupOf(uid);
  for (const char16_t* f : kFolders) ok = ok && MakeFolders(folder + u"\\" + f, who.uid, who.gid);
  for (const FolderValue& v : kFolderValues) {
    ok = ok && SetText(HKEY_USERS, sid + kShellFolders, v.name, v.value, REG_EXPAND_SZ);
    std::u16string expanded = v.value;
    expanded.replace(0, std::char_traits<char16_t>::length(u"%USERPROFILE%"), folder);
    ok = ok && SetText(HKEY_USERS, sid + kExpandedShellFolders, v.name, expanded, REG_SZ);
  }
  for (const FolderValue& v : kEnvironmentValues)
    ok = ok && SetText(HKEY_USERS, sid + u"\\Environment", v.name, v.value, REG_EXPAND_SZ);
  if (ok) {
    const std::u16string hive = folder + u"\\ntuser.dat";
    HKEY key = nullptr;
    ok = RegOpenKeyExW(HKEY_USERS, sid.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (ok) {
      const LSTATUS e = RegSaveKeyW(key, hive.c_str(), nullptr);
      ok = e == ERROR_SUCCESS || e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS;
      RegCloseKey(key);
    }
    DWORD e = 0;
    const std::string host = host_file_path(hive, &e);
    if (ok && !e && ::geteuid() == 0) ok = ::chown(host.c_str(), who.uid, who.gid) == 0;
  }
  ok = ok &&
       SetText(HKEY_LOCAL_MACHINE, kProfileList + sid, u"ProfileImagePath", folder, REG_EXPAND_SZ);
  if (impersonating) impersonate(as);
  return ok;
}

}  // namespace vyk::win

BOOL GetDefaultUserProfileDirectoryW(PWSTR directory, DWORD* size) {
  if (!size) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string drive;
  for (const auto& v : vyk::win::system_environment())
    if (vyk::u16_iequal(v.name, u"SystemDrive")) drive = v.value;
  if (drive.empty()) drive = u"C:";
  const std::u16string path = drive + u"\\Users\\Default";
  const DWORD need = static_cast<DWORD>(path.size() + 1);
  if (!directory || *size < need) {
    *size = need;
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(directory, path.c_str(), need * sizeof(char16_t));
  *size = need;
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}
