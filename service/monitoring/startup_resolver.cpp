// The start-up areas' command resolver and the users' profiles.
#include <cstring>

#include "common/applog.h"
#include "common/strutil.h"
#include "common/win_paths.h"
#include "platform/win/environment.h"
#include "platform/win/files.h"
#include "platform/win/identity/identity.h"
#include "platform/win/process/process.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/monitoring/startup_areas.h"

namespace StartupAreas {

namespace {

constexpr size_t kPathChars = 260;  // with the NUL
constexpr DWORD kFolderChars = 4096;

std::u16string WindowsFolder() {
  char16_t buffer[kPathChars] = {};
  const UINT n = win::os::GetWindowsDirectoryW(buffer, kPathChars);
  return n > 0 && n < kPathChars ? std::u16string(buffer, n) : std::u16string();
}

std::u16string SystemFolder() {
  char16_t buffer[kPathChars] = {};
  const UINT n = win::os::GetSystemDirectoryW(buffer, kPathChars);
  return n > 0 && n < kPathChars ? std::u16string(buffer, n) : std::u16string();
}

// GetLongPathNameW into 260 characters; false (and the error) when it
// fails or does not fit.
bool LongPath(const std::u16string& text, std::u16string* out, DWORD* error) {
  if (text.size() >= kPathChars) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  char16_t buffer[kPathChars] = {};
  const DWORD n = GetLongPathNameW(text.c_str(), buffer, kPathChars);
  if (n == 0 || n >= kPathChars) {
    *error = n == 0 ? ::GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  *out = std::u16string(buffer, n);
  return true;
}

}  // namespace

// ---- the resolver ----

bool CommandResolver::FileExists(const std::u16string& path) const {
  // A host path ("/...") is no Windows path: registry data must not name
  // the host's files.
  if (path.empty() || path[0] == u'/') return false;
  WIN32_FIND_DATAW data{};
  const HANDLE find = FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && data.nFileSizeLow != 0;
}

std::u16string CommandResolver::ExpandEnvironment(const std::u16string& text) const {
  // Without a reference there is nothing to expand (and no block to read).
  if (text.find(u'%') == std::u16string::npos) return std::u16string(text.c_str());
  const DWORD need = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (need == 0) return {};
  std::u16string out(need, u'\0');
  if (ExpandEnvironmentStringsW(text.c_str(), out.data(), need) != need) return {};
  out.resize(need - 1);
  return out;
}

std::u16string CommandResolver::ResolveExecutable(const std::u16string& text, bool whole) const {
  std::u16string name;
  const size_t a = text.find(u'"'), b = text.rfind(u'"');
  if (a != std::u16string::npos) {
    name = b > a ? text.substr(a + 1, b - a - 1) : text.substr(a + 1);
  } else if (!whole) {
    name = text.substr(0, text.find(u' '));
  } else {
    name = text;
  }
  std::u16string out;
  DWORD error = 0;
  if (LongPath(name, &out, &error)) return out;
  // Not found, by name or by folder: the usual places are tried.
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return name;
  const std::u16string system = SystemFolder(), windows = WindowsFolder();
  for (const char16_t* ext : {u"", u".exe", u".dll", u".com"}) {
    const std::u16string candidate = name + ext;
    if (LongPath(candidate, &out, &error)) return out;
    for (const std::u16string& folder : {system, windows}) {
      if (folder.empty()) continue;
      const std::u16string in_folder = folder + u"\\" + candidate;
      // Candidates are built in 260 characters: a longer one is none.
      if (in_folder.size() < kPathChars && FileExists(in_folder)) return in_folder;
    }
  }
  return {};
}

std::u16string CommandResolver::ResolvePath(const std::u16string& text) const {
  if (text.empty()) return {};
  return ResolveExecutable(ExpandEnvironment(text), true);
}

std::u16string CommandResolver::ResolveShortcut(const std::u16string&) const { return {}; }

std::u16string CommandResolver::ResolveClsid(const std::u16string& clsid,
                                             const std::u16string& subkey) const {
  for (const std::u16string& key :
       {u"CLSID\\" + clsid + u"\\" + subkey, u"CLSID\\" + clsid + u"\\LocalServer32"}) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS)
      continue;
    char16_t value[131] = {};
    DWORD type = 0, size = 260;
    const LSTATUS e =
        RegQueryValueExW(h, u"", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(h);
    if (e == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) return ResolvePath(value);
    return {};
  }
  return {};
}

std::u16string CommandResolver::GetSpecialFolder(int csidl) const {
  char16_t path[MAX_PATH] = {};
  if (!SHGetSpecialFolderPathW(nullptr, path, csidl, FALSE)) return {};
  char16_t buffer[kFolderChars] = {};
  const DWORD n = GetLongPathNameW(path, buffer, kFolderChars);
  return n > 0 && n < kFolderChars ? std::u16string(buffer, n) : std::u16string();
}

std::u16string CommandResolver::GetProfileRelativeFolder(int csidl) const {
  const std::u16string folder = GetSpecialFolder(csidl), profile = GetSpecialFolder(CSIDL_PROFILE);
  if (folder.empty() || profile.empty() || folder.size() <= profile.size() + 1 ||
      folder.compare(0, profile.size(), profile) != 0 || folder[profile.size()] != u'\\')
    return {};
  return folder.substr(profile.size() + 1);
}

std::u16string CommandResolver::MapFile(const std::u16string& path) const {
  if (!host_) return path;
  std::u16string mapped = host_->MapPath(path);
  return !mapped.empty() && FileExists(mapped) ? mapped : std::u16string();
}

std::vector<std::u16string> CommandResolver::ResolveCommandLine(
    const std::u16string& command) const {
  std::vector<std::u16string> out;
  const std::u16string text = strutil::utf16_lower(ExpandEnvironment(command));
  if (text.empty()) return out;
  const std::u16string windows = WindowsFolder();
  auto counts = [&](const std::u16string& candidate) {
    std::u16string path = MapFile(candidate);
    if (path.empty() || !FileExists(path) || !GetNativePath(path)) return false;
    out.push_back(strutil::utf16_lower(path));
    return true;
  };
  static constexpr std::u16string_view kSystemRoot = u"\\systemroot";
  if (text.starts_with(kSystemRoot)) {
    counts(windows + text.substr(kSystemRoot.size()));
  } else if (text.starts_with(u"system32")) {
    counts(windows + u"\\" + text);
  } else if (!counts(text)) {
    int n = 0;
    if (PWSTR* argv = CommandLineToArgvW(text.c_str(), &n)) {
      for (int i = 0; i < n; ++i) counts(argv[i]);
      LocalFree(argv);
    }
  }
  return out;
}

// ---- user profiles ----

namespace {

// The account of a SID text; empty when there is none.
std::u16string AccountOf(const std::u16string& sid_text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(sid_text.c_str(), &sid)) return {};
  char16_t name[260] = {}, domain[260] = {};
  DWORD name_chars = 260, domain_chars = 260;
  SID_NAME_USE use{};
  const bool found =
      LookupAccountSidW(nullptr, sid, name, &name_chars, domain, &domain_chars, &use);
  LocalFree(sid);
  return found ? std::u16string(name, name_chars) : std::u16string();
}

}  // namespace

UserProfiles::UserProfiles(const std::u16string& list_key, CommandResolver& resolver)
    : list_key_(list_key) {
  RegistrySubkeysEnumerator walk(kRootLocalMachine, list_key);
  while (!walk.IsDone()) {
    std::unique_ptr<AreaItem> item = walk.Next();
    if (!item) {
      if (!walk.IsDone()) break;  // failed
      continue;
    }
    const std::unique_ptr<Area> area = item->CreateArea();
    if (area->GetKind() != 3 || area->GetValueName() != u"ProfileImagePath") continue;
    const std::u16string key = area->GetKeyPath();
    const std::u16string sid = key.substr(key.rfind(u'\\') + 1);
    std::u16string data = item->GetCommandText();
    while (!data.empty() && data.back() == 0) data.pop_back();
    profiles_[sid].folder = resolver.ResolvePath(data);
    GetAccountName(sid);
  }
  for (const WELL_KNOWN_SID_TYPE type :
       {WinLocalSystemSid, WinLocalServiceSid, WinNetworkServiceSid}) {
    uint8_t sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    char16_t name[260] = {}, domain[260] = {};
    DWORD name_chars = 260, domain_chars = 260;
    SID_NAME_USE use{};
    PWSTR text = nullptr;
    if (!CreateWellKnownSid(type, nullptr, sid, &size) ||
        !LookupAccountSidW(nullptr, sid, name, &name_chars, domain, &domain_chars, &use) ||
        !ConvertSidToStringSidW(sid, &text))
      continue;
    const std::u16string id = text;
    LocalFree(text);
    Profile& p = profiles_[id];
    p.account = std::u16string(name, name_chars);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (list_key + u"\\" + id).c_str(), 0, KEY_QUERY_VALUE,
                      &key) == ERROR_SUCCESS) {
      char16_t value[kPathChars] = {};
      DWORD type_read = 0, bytes = sizeof value - sizeof(char16_t);
      if (RegQueryValueExW(key, u"ProfileImagePath", nullptr, &type_read,
                           reinterpret_cast<BYTE*>(value), &bytes) == ERROR_SUCCESS &&
          (type_read == REG_SZ || type_read == REG_EXPAND_SZ))
        p.folder = resolver.ResolvePath(value);
      RegCloseKey(key);
    }
  }
}

void UserProfiles::ListUsers(std::vector<std::u16string>* out) const {
  out->clear();
  for (const auto& [sid, p] : profiles_) out->push_back(sid);
}

std::u16string UserProfiles::FindUserByName(const std::u16string& account) const {
  for (const auto& [sid, p] : profiles_)
    if (p.account == account) return sid;
  return {};
}

std::u16string UserProfiles::GetProfilePath(const std::u16string& sid) const {
  const auto it = profiles_.find(sid);
  return it == profiles_.end() ? std::u16string() : it->second.folder;
}

std::u16string UserProfiles::GetAccountName(const std::u16string& sid) {
  const auto it = profiles_.find(sid);
  if (it != profiles_.end() && !it->second.account.empty()) return it->second.account;
  std::u16string name = AccountOf(sid);
  if (it != profiles_.end()) it->second.account = name;
  return name;
}

void UserProfiles::Release(int32_t flag) {
  if (flag & 1) delete this;
}

}  // namespace StartupAreas
