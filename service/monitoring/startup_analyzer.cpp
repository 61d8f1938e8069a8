// The start-up areas analyzer: its enumerators in their fixed order, the
// hives it loads and unloads, its copies and its walk.
#include <cstring>

#include "common/applog.h"
#include "common/win_paths.h"
#include "platform/base/utf.h"
#include "platform/com/inproc.h"
#include "platform/win/environment.h"
#include "platform/win/files.h"
#include "platform/win/identity/token.h"
#include "platform/win/uuid.h"
#include "service/frame/lifecycle/os_version.h"
#include "service/monitoring/startup_areas.h"

namespace StartupAreas {

namespace {

constexpr char16_t kProfileList[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr char16_t kCopyFolderPrefix[] = u"vyk-startup-";
constexpr DWORD kMoveDelayUntilReboot = 0x4;

constexpr const char16_t* kMachineValueKeys[] = {
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnceEx",
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer",
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Terminal "
    u"Server\\Install\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Terminal "
    u"Server\\Install\\Software\\Microsoft\\Windows\\CurrentVersion\\Runonce",
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Terminal "
    u"Server\\Install\\Software\\Microsoft\\Windows\\CurrentVersion\\RunonceEx",
    u"SOFTWARE\\Microsoft\\Internet Explorer\\Toolbar",
    u"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
    u"SYSTEM\\ControlSet001\\Control\\Session Manager",
    u"SYSTEM\\ControlSet002\\Control\\Session Manager",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellExecuteHooks",
    u"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\Wds\\rdpwd",
    u"SYSTEM\\ControlSet001\\Control\\Terminal Server\\Wds\\rdpwd",
    u"SYSTEM\\ControlSet002\\Control\\Terminal Server\\Wds\\rdpwd",
    u"SYSTEM\\ControlSet001\\Control\\Session Manager\\KnownDlls",
    u"SYSTEM\\ControlSet002\\Control\\Session Manager\\KnownDlls",
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SharedTaskScheduler",
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ShellServiceObjectDelayLoad",
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved",
    u"SOFTWARE\\Microsoft\\Command Processor",
    u"Software\\Classes\\exefile\\shell\\open\\command",
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows",
    u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDlls",
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\GinaDLL",
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Taskman",
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
};

constexpr const char16_t* kMachineSubkeyKeys[] = {
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects",
    u"SOFTWARE\\Microsoft\\Internet Explorer\\Extensions",
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options",
    u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors",
    u"SYSTEM\\ControlSet001\\Control\\Print\\Monitors",
    u"SYSTEM\\ControlSet002\\Control\\Print\\Monitors",
    u"SOFTWARE\\Classes\\Protocols\\Filter",
    u"SOFTWARE\\Classes\\Protocols\\Handler",
    u"SOFTWARE\\Microsoft\\Active Setup\\Installed Components",
    u"Software\\Classes\\*\\ShellEx\\ContextMenuHandlers",
    u"Software\\Classes\\AllFileSystemObjects\\ShellEx\\ContextMenuHandlers",
    u"Software\\Classes\\Directory\\ShellEx\\ContextMenuHandlers",
    u"Software\\Classes\\Directory\\ShellEx\\PropertySheetHandlers",
    u"Software\\Classes\\Directory\\ShellEx\\CopyHookHandlers",
    u"Software\\Classes\\Folder\\ShellEx\\ColumnHandlers",
    u"Software\\Classes\\Folder\\ShellEx\\ContextMenuHandlers",
    u"Software\\Classes\\Directory\\Background\\ShellEx\\ContextMenuHandlers",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers",
    u"SOFTWARE\\Microsoft\\Ctf\\LangBarAddin",
    u"SOFTWARE\\Microsoft\\Internet Explorer\\Explorer Bars",
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify",
    u"SYSTEM\\CurrentControlSet\\Control\\BootVerificationProgram",
    u"SYSTEM\\ControlSet001\\Control\\BootVerificationProgram",
    u"SYSTEM\\ControlSet002\\Control\\BootVerificationProgram",
};

constexpr const char16_t* kMachineScripts[] = {
    u"Software\\Policies\\Microsoft\\Windows\\System\\Scripts\\Logon",
    u"Software\\Policies\\Microsoft\\Windows\\System\\Scripts\\Startup",
    u"Software\\Policies\\Microsoft\\Windows\\System\\Scripts\\Shutdown",
};

constexpr const char16_t* kUserValueKeys[] = {
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows",
    u"Software\\Microsoft\\Internet Explorer\\URLSearchHooks",
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer",
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Terminal "
    u"Server\\Install\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Terminal "
    u"Server\\Install\\Software\\Microsoft\\Windows\\CurrentVersion\\Runonce",
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Terminal "
    u"Server\\Install\\Software\\Microsoft\\Windows\\CurrentVersion\\RunonceEx",
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ShellServiceObjectDelayLoad",
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved",
    u"SOFTWARE\\Microsoft\\Command Processor",
    u"Control Panel\\Desktop",
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
};

constexpr const char16_t* kUserSubkeyKeys[] = {
    u"SOFTWARE\\Microsoft\\Active Setup\\Installed Components",
    u"Software\\Classes\\*\\ShellEx\\ContextMenuHandlers",
    u"Software\\Classes\\AllFileSystemObjects\\ShellEx\\ContextMenuHandlers",
    u"Software\\Classes\\Directory\\ShellEx\\ContextMenuHandlers",
    u"Software\\Classes\\Directory\\ShellEx\\DragDropHandlers",
    u"Software\\Classes\\Directory\\ShellEx\\PropertySheetHandlers",
    u"Software\\Classes\\Directory\\ShellEx\\CopyHookHandlers",
    u"Software\\Classes\\Folder\\ShellEx\\ColumnHandlers",
    u"Software\\Classes\\Folder\\ShellEx\\ContextMenuHandlers",
    u"Software\\Classes\\Directory\\Background\\ShellEx\\ContextMenuHandlers",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers",
    u"SOFTWARE\\Microsoft\\Ctf\\LangBarAddin",
    u"SOFTWARE\\Microsoft\\Internet Explorer\\Extensions",
    u"SOFTWARE\\Microsoft\\Internet Explorer\\Explorer Bars",
    u"SOFTWARE\\Microsoft\\Internet Explorer\\Desktop\\Components",
};

constexpr const char16_t* kUserScripts[] = {
    u"Software\\Policies\\Microsoft\\Windows\\System\\Scripts\\Logon",
    u"Software\\Policies\\Microsoft\\Windows\\System\\Scripts\\Logoff",
};

constexpr const char16_t* kServiceKeys[] = {
    u"SYSTEM\\CurrentControlSet\\Services",
    u"SYSTEM\\ControlSet001\\Services",
    u"SYSTEM\\ControlSet002\\Services",
};

std::u16string Folder(UINT (*getter)(char16_t*, UINT)) {
  char16_t buffer[261] = {};
  const UINT n = getter(buffer, 261);
  return n > 0 && n < 261 ? std::u16string(buffer, n) : std::u16string();
}

std::u16string TempFolder() {
  char16_t buffer[261] = {};
  const DWORD n = win::os::GetTempPathW(261, buffer);
  std::u16string out = n > 0 && n < 261 ? std::u16string(buffer, n) : std::u16string();
  if (!out.empty() && out.back() != u'\\') out += u'\\';
  return out;
}

bool IEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Hives are the service's work: a thread that stands for a user stops for
// the call (loading needs the service's rights; the copies are the
// service's own).
class ServiceContext {
 public:
  ServiceContext() {
    as_user_ = vyk::win::impersonated_identity(&user_);
    if (as_user_) vyk::win::revert_impersonation();
  }
  ~ServiceContext() {
    if (as_user_) vyk::win::impersonate(user_);
  }
  ServiceContext(const ServiceContext&) = delete;
  ServiceContext& operator=(const ServiceContext&) = delete;

 private:
  vyk::win::TokenIdentity user_;
  bool as_user_ = false;
};

using vyk::win::HivePrivileges;

std::string U8(const std::u16string& s) { return vyk::u8(s); }

}  // namespace

void RemoveLeftoverCopies() {
  const std::u16string temp = TempFolder();
  if (temp.empty()) return;
  WIN32_FIND_DATAW data{};
  const HANDLE find = FindFirstFileW((temp + kCopyFolderPrefix + u"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  std::vector<std::u16string> names;
  do {
    names.push_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  // A link is removed as a link; nothing is followed.
  for (const auto& name : names) vyk::win::remove_tree(temp + name);
}

void RemoveLeftoverHives() {
  // Only analyses of an image load hives under a prefix, one at a time: a
  // prefixed hive that is loaded now was left by an analysis that died.
  ServiceContext service;
  HivePrivileges privileges;
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_USERS}) {
    std::vector<std::u16string> names;
    char16_t name[256];
    for (DWORD i = 0;; ++i) {
      DWORD n = 256;
      if (RegEnumKeyExW(root, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      GUID uuid{};
      if (n > 36 && UuidFromStringW(std::u16string(name, 36).c_str(), &uuid) == RPC_S_OK)
        names.emplace_back(name, n);
    }
    for (const auto& n : names)
      if (RegUnLoadKeyW(root, n.c_str()) == ERROR_SUCCESS)
        applog_write(2, "StartupAreas::RemoveLeftoverHives",
                     "unloaded `%s`, left by an earlier analysis", U8(n).c_str());
  }
}

StartupAreasAnalyzer::StartupAreasAnalyzer(IAnalysisHost* host) : host_(host), resolver_(host) {
  LoadHives();
  profiles_ = std::make_unique<UserProfiles>(MapMachineKey(kProfileList), resolver_);
  if (host_) host_->SetProfileResolver(profiles_->Clone().release());
}

StartupAreasAnalyzer::~StartupAreasAnalyzer() {
  ServiceContext service;
  {
    HivePrivileges privileges;
    if (machine_loaded_[0]) RegUnLoadKeyW(HKEY_LOCAL_MACHINE, system_key_.c_str());
    if (machine_loaded_[1]) RegUnLoadKeyW(HKEY_LOCAL_MACHINE, software_key_.c_str());
    for (const auto& name : user_hives_) {
      if (LSTATUS e = RegUnLoadKeyW(HKEY_USERS, name.c_str()))
        applog_write(3, "StartupAreas::StartupAreasAnalyzer::~StartupAreasAnalyzer",
                     "RegUnLoadKey(`%s`) failed %d", U8(name).c_str(), static_cast<int>(e));
    }
  }
  // Hives are unloaded before their copies go.
  for (const auto& copy : copies_) {
    if (DeleteFileW(copy.c_str())) continue;
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) continue;
    applog_write(3, "StartupAreas::DeleteFileFunctor::operator ()", "DeleteFile(`%s`) failed %d",
                 U8(copy).c_str(), static_cast<int>(e));
    // No deletion at restart here: the next analysis removes the folder.
    if (!MoveFileExW(copy.c_str(), nullptr, kMoveDelayUntilReboot))
      applog_write(3, "StartupAreas::DeleteFileFunctor::operator ()", "MoveFileEx(`%s`) failed %d",
                   U8(copy).c_str(), static_cast<int>(::GetLastError()));
  }
  if (!copy_folder_.empty()) RemoveDirectoryW(copy_folder_.c_str());
}

std::u16string StartupAreasAnalyzer::MapHiveFile(const std::u16string& file) const {
  if (!host_) return file;
  std::u16string mapped = host_->GetHiveFile(file);
  return !mapped.empty() && resolver_.FileExists(mapped) ? mapped : std::u16string();
}

std::u16string StartupAreasAnalyzer::CopyHive(const char* who, const std::u16string& file,
                                              const std::u16string& name) {
  ServiceContext service;
  if (copy_folder_.empty() && !prefix_.empty()) {
    // A folder of this analysis alone: made new (never an existing one or a
    // link), entered by the service only.
    RemoveLeftoverCopies();
    const std::u16string folder = TempFolder() + kCopyFolderPrefix + prefix_;
    if (CreateDirectoryW(folder.c_str(), nullptr) &&
        vyk::win::make_private_folder(folder) == ERROR_SUCCESS)
      copy_folder_ = folder;
    else
      applog_write(3, who, "CreateDirectory(`%s`) failed %d", U8(folder).c_str(),
                   static_cast<int>(::GetLastError()));
  }
  const std::u16string target =
      copy_folder_.empty() ? std::u16string() : copy_folder_ + u"\\" + name;
  if (target.empty() || file.empty() || !CopyFileW(file.c_str(), target.c_str(), TRUE)) {
    applog_write(
        3, who, "CopyFile(`%s`,`%s`) failed %d", U8(file).c_str(), U8(target).c_str(),
        static_cast<int>(target.empty() || file.empty() ? ERROR_FILE_NOT_FOUND : ::GetLastError()));
    return {};
  }
  copies_.push_back(target);
  return target;
}

void StartupAreasAnalyzer::LoadHives() {
  if (!host_) return;
  RemoveLeftoverHives();
  RemoveLeftoverCopies();
  constexpr const char* kWho = "StartupAreas::StartupAreasAnalyzer::LoadHives";
  const std::u16string windows = Folder(win::os::GetWindowsDirectoryW);
  const std::u16string live[2] = {windows + u"\\System32\\Config\\System",
                                  windows + u"\\System32\\Config\\Software"};
  std::u16string mapped[2] = {MapHiveFile(live[0]), MapHiveFile(live[1])};
  GUID uuid{};
  const RPC_STATUS rs = UuidCreate(&uuid);
  char16_t* text = nullptr;
  if ((rs == RPC_S_OK || rs == RPC_S_UUID_LOCAL_ONLY) && UuidToStringW(&uuid, &text) == RPC_S_OK) {
    prefix_ = text;
    RpcStringFreeW(&text);
  }
  std::u16string* keys[2] = {&system_key_, &software_key_};
  const char16_t* names[2] = {u"system", u"software"};
  for (int i = 0; i < 2; ++i) {
    if (mapped[i] == live[i]) continue;
    if (prefix_.empty()) {
      // Without a prefix the names would be the live hives': the image's
      // keys are left unread rather than read from the live machine.
      applog_write(2, kWho, "no hive prefix: %s of the image not loaded", U8(names[i]).c_str());
      *keys[i] = u"vyk-unloaded-" + std::u16string(names[i]);
      continue;
    }
    *keys[i] = prefix_ + names[i];
    const std::u16string copy = CopyHive(kWho, mapped[i], *keys[i]);
    machine_loaded_[i] = LoadHive(HKEY_LOCAL_MACHINE, *keys[i], copy.empty() ? mapped[i] : copy);
  }
}

bool StartupAreasAnalyzer::LoadHive(HKEY root, const std::u16string& subkey,
                                    const std::u16string& file) {
  HKEY there = nullptr;
  const bool present = RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ, &there) == ERROR_SUCCESS;
  if (present) RegCloseKey(there);
  ServiceContext service;
  HivePrivileges privileges;
  if (present) {
    // There already; only a hive that an analysis which died left loaded
    // loads again (written back first), and is then this analysis's to
    // unload. A user's key and another live loader's hive stay as they are.
    return !file.empty() && RegLoadKeyW(root, subkey.c_str(), file.c_str()) == ERROR_SUCCESS;
  }
  const LSTATUS e =
      file.empty() ? ERROR_FILE_NOT_FOUND : RegLoadKeyW(root, subkey.c_str(), file.c_str());
  if (e != ERROR_SUCCESS) {
    applog_write(3, "StartupAreas::StartupAreasAnalyzer::LoadHive",
                 "RegLoadKey('%s',`%s`,`%s`) failed %d",
                 U8(RootName(static_cast<int32_t>(reinterpret_cast<uintptr_t>(root)))).c_str(),
                 U8(subkey).c_str(), U8(file).c_str(), static_cast<int>(e));
    return false;
  }
  return true;
}

std::u16string StartupAreasAnalyzer::MapMachineKey(const std::u16string& key) const {
  if (!host_) return key;
  const size_t cut = key.find(u'\\');
  const std::u16string_view first = std::u16string_view(key).substr(0, cut);
  const std::u16string rest = cut == std::u16string::npos ? std::u16string() : key.substr(cut);
  if (IEqual(first, u"software")) return software_key_ + rest;
  if (IEqual(first, u"system")) return system_key_ + rest;
  return key;
}

std::u16string StartupAreasAnalyzer::MapUserKey(const std::u16string& key) const {
  if (!host_) return key;
  const std::u16string first = key.substr(0, key.find(u'\\'));
  return live_users_.count(first) ? key : prefix_ + key;
}

void StartupAreasAnalyzer::PrepareEnumeratorsForUsers(
    const std::vector<std::u16string>& users, std::vector<std::unique_ptr<AreaEnumerator>>& out) {
  constexpr const char* kWho = "StartupAreas::StartupAreasAnalyzer::PrepareEnumeratorsForUsers";
  for (const auto& sid : users) {
    const std::u16string profile = profiles_->GetProfilePath(sid);
    const std::u16string hive = profile + u"\\ntuser.dat";
    std::u16string mapped = MapHiveFile(hive);
    if (mapped == hive) {
      live_users_.insert(sid);
    } else {
      // Each user's copy has a name of its own: one analysis loads several.
      const std::u16string copy = CopyHive(kWho, mapped, sid + u".ntuser.dat");
      if (!copy.empty()) mapped = copy;
    }
    const std::u16string name = MapUserKey(sid);
    if (LoadHive(HKEY_USERS, name, mapped)) user_hives_.push_back(name);
    for (const char16_t* k : kUserValueKeys)
      out.push_back(
          std::make_unique<RegistryValuesEnumerator>(kRootUsers, MapUserKey(sid + u"\\" + k)));
    for (const char16_t* k : kUserSubkeyKeys)
      out.push_back(
          std::make_unique<RegistrySubkeysEnumerator>(kRootUsers, MapUserKey(sid + u"\\" + k)));
    for (const char16_t* k : kUserScripts)
      out.push_back(
          std::make_unique<RegistryTreeEnumerator>(kRootUsers, MapUserKey(sid + u"\\" + k)));
    if (!host_ && !profile.empty()) {
      for (const int csidl : {CSIDL_STARTUP, CSIDL_ALTSTARTUP}) {
        const std::u16string relative = resolver_.GetProfileRelativeFolder(csidl);
        if (!relative.empty())
          out.push_back(std::make_unique<FolderFilesEnumerator>(profile + u"\\" + relative));
      }
    }
  }
}

std::vector<std::unique_ptr<AreaEnumerator>> StartupAreasAnalyzer::BuildEnumerators() {
  std::vector<std::unique_ptr<AreaEnumerator>> out;
  for (const char16_t* k : kMachineValueKeys)
    out.push_back(std::make_unique<RegistryValuesEnumerator>(kRootLocalMachine, MapMachineKey(k)));
  for (const char16_t* k : kMachineSubkeyKeys)
    out.push_back(std::make_unique<RegistrySubkeysEnumerator>(kRootLocalMachine, MapMachineKey(k)));
  for (const char16_t* k : kMachineScripts)
    out.push_back(std::make_unique<RegistryTreeEnumerator>(kRootLocalMachine, MapMachineKey(k)));
  std::vector<std::u16string> users;
  profiles_->ListUsers(&users);
  PrepareEnumeratorsForUsers(users, out);
  if (!host_) {
    for (const int csidl : {CSIDL_COMMON_STARTUP, CSIDL_COMMON_ALTSTARTUP})
      if (std::u16string f = resolver_.GetSpecialFolder(csidl); !f.empty())
        out.push_back(std::make_unique<FolderFilesEnumerator>(f));
    char16_t folder[4096] = {};
    DWORD size = 4096;
    if (GetDefaultUserProfileDirectoryW(folder, &size)) {
      for (const int csidl : {CSIDL_STARTUP, CSIDL_ALTSTARTUP}) {
        const std::u16string relative = resolver_.GetProfileRelativeFolder(csidl);
        if (!relative.empty())
          out.push_back(
              std::make_unique<FolderFilesEnumerator>(std::u16string(folder) + u"\\" + relative));
      }
    }
    const OsVersion version = GetOsVersion();
    if (version.major < 6) {
      out.push_back(std::make_unique<TaskFolderEnumerator>());
    } else {
      const HRESULT hr =
          CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
      if (SUCCEEDED(hr) || hr == RPC_E_TOO_LATE)
        out.push_back(std::make_unique<TaskServiceEnumerator>(u"\\"));
    }
  }
  for (const char16_t* k : kServiceKeys)
    out.push_back(std::make_unique<RegistrySubkeysEnumerator>(kRootLocalMachine, MapMachineKey(k)));
  return out;
}

void StartupAreasAnalyzer::ReportProgress(const std::u16string& area) {
  if (started_ > count_) started_ = count_;
  if (!callback_) return;
  const int32_t percent = count_ == 0 ? 100 : static_cast<int32_t>(started_ * 100 / count_);
  ++started_;
  callback_(area, percent);
}

void StartupAreasAnalyzer::Walk(std::vector<std::unique_ptr<AreaEnumerator>>& enumerators,
                                AreaMap* result) {
  count_ = enumerators.size();
  started_ = 0;
  for (auto& e : enumerators) {
    if (!e) continue;
    ReportProgress(e->GetName());
    while (std::unique_ptr<AreaItem> item = e->Next()) {
      for (const auto& path : resolver_.ResolveCommandLine(item->GetCommandText()))
        (*result)[path].push_back(item->CreateArea());
      if (e->IsDone()) break;
    }
    e.reset();
  }
}

bool StartupAreasAnalyzer::Run(AreaMap* result) {
  std::vector<std::unique_ptr<AreaEnumerator>> enumerators = BuildEnumerators();
  Walk(enumerators, result);
  return true;
}

}  // namespace StartupAreas

void InstallStartupAreasAnalyzer() {
  StartupAreas::SetAnalyzer([](StartupAreas::AreaMap* map, StartupAreas::IAnalysisHost* host,
                               const StartupAreas::EntryCallback& entry) {
    StartupAreas::StartupAreasAnalyzer analyzer(host);
    analyzer.SetCallback(entry);
    return analyzer.Run(map);
  });
}
