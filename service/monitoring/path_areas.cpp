#include "service/monitoring/path_areas.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <span>

#include "common/path_patterns.h"
#include "platform/base/casefold.h"
#include "platform/win/identity/token.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/lifecycle/os_version.h"
#include "service/monitoring/environment_block.h"
#include "service/protection/saving/regexp_set.h"

namespace PathAreas {

namespace {

constexpr char16_t kBelow[] = u"\\...\\*";

using List = std::vector<std::u16string>;

// Folder sources of areas 10 to 17: the named sources in order, then the
// folders below the system drive.
struct FolderArea {
  uint16_t id;
  std::vector<const char16_t*> names;
  std::vector<const char16_t*> fixed;
};

const std::vector<FolderArea>& FolderAreas() {
  static const std::vector<FolderArea> areas = {
      {kApplicationData,
       {u"APPDATA1", u"APPDATA2", u"APPDATA3", u"APPDATA", u"LOCALAPPDATA"},
       {u"\\Documents and Settings\\*\\Application Data",
        u"\\Documents and Settings\\*\\Local Settings\\Application Data", u"\\Users\\*\\AppData"}},
      {kProfiles,
       {u"PROFILE1", u"USERPROFILE", u"ALLUSERSPROFILE"},
       {u"\\Users\\*", u"\\Documents and Settings\\*", u"\\ProgramData"}},
      {kTemporaryFiles,
       {u"TEMP", u"TMP", u"TEMP_DIR"},
       {u"\\Documents and Settings\\*\\Local Settings\\Temp", u"\\Users\\*\\AppData\\Local\\Temp",
        u"\\WINNT\\TEMP", u"\\WINDOWS\\TEMP"}},
      {kCookies,
       {u"COOKIES"},
       {u"\\Documents and Settings\\*\\Cookies",
        u"\\Users\\*\\AppData\\Roaming\\Microsoft\\Windows\\Cookies"}},
      {kHistory,
       {u"HISTORY"},
       {u"\\Documents and Settings\\*\\Local Settings\\History",
        u"\\Users\\*\\AppData\\Local\\Microsoft\\Windows\\History"}},
      {kInternetCache,
       {u"INTERNET_CACHE"},
       {u"\\Documents and Settings\\*\\Local Settings\\Temporary Internet Files",
        u"\\Users\\*\\AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files"}},
      {kProgramFiles,
       {u"PROGRAM_FILES1", u"ProgramFiles", u"PROGRAM_FILES3", u"ProgramFiles(x86)",
        u"ProgramW6432"},
       {u"\\Program Files", u"\\Program Files (x86)"}},
      {kStartupFolders,
       {u"STARTUP1", u"STARTUP2", u"STARTUP3", u"STARTUP4"},
       {u"\\Documents and Settings\\*\\Start Menu\\Programs\\Startup",
        u"\\Users\\*\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"}},
  };
  return areas;
}

void Emit(const List& list, uint16_t id, List* patterns, std::vector<uint16_t>* ids) {
  for (const auto& p : list) {
    patterns->push_back(p);
    ids->push_back(id);
  }
}

std::u16string Device(const std::u16string& path, bool device_form) {
  return device_form ? ToDevicePath(path) : path;
}

// The Windows folders (system drive + \Windows and \WinNT, the Windows and
// system Windows directories) or the System32 folders, each when not
// empty, in device form when asked, lower-cased and reduced.
List WindowsFolders(const std::u16string& system_drive, bool device_form) {
  List list;
  for (std::u16string f : {system_drive + u"\\Windows", system_drive + u"\\WinNT",
                           SystemFolderPath(win::os::GetWindowsDirectoryW),
                           SystemFolderPath(win::os::GetSystemWindowsDirectoryW)})
    if (!f.empty() && f != u"\\Windows" && f != u"\\WinNT") AddAreaPath(list, f, device_form);
  ReduceAreaPatterns(list);
  return list;
}

List System32Folders(bool device_form) {
  List list;
  for (std::u16string f :
       {std::u16string(u"C:\\Windows\\system32"), std::u16string(u"C:\\WinNT\\system32"),
        SystemFolderPath(win::os::GetSystemDirectoryW)})
    if (!f.empty()) AddAreaPath(list, f, device_form);
  ReduceAreaPatterns(list);
  return list;
}

std::u16string MachineText(const std::u16string& key, const std::u16string& name) {
  std::u16string out;
  ReadRegistryText(HKEY_LOCAL_MACHINE, key, name, &out, u"");
  return out;
}

void AddEach(List& list, const std::u16string& folder, std::initializer_list<const char16_t*> files,
             bool device_form) {
  for (const char16_t* f : files) AddAreaPath(list, folder + f, device_form);
}

// Area 22: the databases and logs of system services.
List ServiceData(HANDLE token, bool device_form) {
  List list;
  const std::u16string system = SystemFolderPath(win::os::GetSystemDirectoryW);
  const std::u16string windows = SystemFolderPath(win::os::GetWindowsDirectoryW);
  const std::u16string system_drive = ResolveEnvironmentName(token, u"SYSTEMDRIVE");
  if (IsDomainController()) {
    AddEach(list, system + u"\\Wins\\...", {u"\\*.log", u"\\*.chk", u"\\*.mdb"}, device_form);
    AddEach(list, system + u"\\Dns\\...", {u"\\*.log", u"\\*.dns", u"\\BOOT"}, device_form);
    const std::u16string dhcp = u"System\\CurrentControlSet\\Services\\DHCPServer\\Parameters";
    List dhcp_folders;
    for (const char16_t* v : {u"DatabasePath", u"DhcpLogFilePath", u"BackupDatabasePath"})
      if (std::u16string f = MachineText(dhcp, v); !f.empty()) dhcp_folders.push_back(f + u"\\...");
    dhcp_folders.push_back(system + u"\\DHCP\\...");
    for (const auto& f : dhcp_folders)
      AddEach(list, f, {u"\\*.pat", u"\\*.chk", u"\\*.edb", u"\\*.mdb", u"\\*.log"}, device_form);
    List dfsr_folders;
    if (std::u16string f = ParentFolder(MachineText(
            u"System\\Currentcontrolset\\Services\\DFSR\\Parameters\\Replication Groups\\GUID",
            u"Replica Set Configuration File"));
        !f.empty())
      dfsr_folders.push_back(f + u"\\...");
    dfsr_folders.push_back(system_drive + u"\\System Volume Information\\DFSR\\...");
    for (const auto& f : dfsr_folders)
      AddEach(
          list, f,
          {u"\\*.log", u"\\$db_normal$", u"\\FileIDTable_2", u"\\SimilarityTable_2", u"\\*.xml",
           u"\\$db_dirty$", u"\\Dfsr.db", u"\\Fsr.chk", u"\\*.frx", u"\\Fsr*.jrs", u"\\Tmp.edb"},
          device_form);
    const std::u16string sets =
        u"system\\currentcontrolset\\services\\NtFrs\\Parameters\\Replica Sets\\GUID";
    if (std::u16string f = MachineText(sets, u"Replica Set Root"); !f.empty())
      AddAreaPath(list, f + u"\\DO_NOT_REMOVE_NtFrs_PreInstall_Directory\\...\\Ntfrs*.*",
                  device_form);
    AddEach(list, windows + u"\\Sysvol\\Sysvol\\...",
            {u"\\*.adm", u"\\*.admx", u"\\*.adml", u"\\Registry.pol", u"\\*.aas", u"\\*.inf",
             u"\\Fdeploy.inf", u"\\Scripts.ini", u"\\*.ins", u"\\Oscfilter.ini"},
            device_form);
    if (std::u16string f = MachineText(sets, u"Replica Set Stage"); !f.empty())
      AddAreaPath(list, f + u"\\Nntfrs_cmp*.*", device_form);
    AddAreaPath(list, windows + u"\\Sysvol\\Staging areas\\Nntfrs_cmp*.*", device_form);
    const std::u16string ntfrs = u"System\\Currentcontrolset\\Services\\Ntfrs\\Parameters";
    for (const std::u16string& f :
         {MachineText(ntfrs, u"DB Log File Directory"), windows + u"\\Ntfrs"})
      if (!f.empty())
        AddEach(list, f, {u"\\Eedb*.log", u"\\FRS Working Dir\\Jet\\Log\\Edb*.jrs", u"\\Edb*.jrs"},
                device_form);
    for (const std::u16string& f : {MachineText(ntfrs, u"Working Directory"), windows + u"\\Ntfrs"})
      if (!f.empty()) AddEach(list, f, {u"\\edb.chk", u"\\Ntfrs.jdb", u"\\*.log"}, device_form);
    const std::u16string ntds = u"System\\CurrentControlSet\\Services\\NTDS\\Parameters";
    if (std::u16string f = MachineText(ntds, u"DSA Working Directory"); !f.empty())
      AddEach(list, f, {u"\\Temp.edb", u"\\Edb.chk"}, device_form);
    for (const std::u16string& f :
         {MachineText(ntds, u"Database Log Files Path"), windows + u"\\Ntds"})
      if (!f.empty())
        AddEach(list, f, {u"\\EDB*.log", u"\\Res*.log", u"\\Res*.jrs", u"\\Ntds.pat"}, device_form);
    for (const std::u16string& f : {MachineText(ntds, u"DSA Database File"), windows + u"\\Ntds"})
      if (!f.empty()) AddEach(list, f, {u"\\Ntds.pat", u"\\Ntds.dit"}, device_form);
  }
  if (std::u16string all = ResolveEnvironmentName(token, u"ALLUSERSPROFILE"); !all.empty())
    AddAreaPath(list, all + u"\\NTUser.pol", device_form);
  AddAreaPath(list, system + u"\\GroupPolicy\\Registry.pol", device_form);
  AddEach(list, windows + u"\\Security\\Database",
          {u"\\*.edb", u"\\*.sdb", u"\\*.log", u"\\*.chk", u"\\*.jrs"}, device_form);
  const std::u16string store = windows + u"\\SoftwareDistribution\\Datastore";
  AddAreaPath(list, store + u"\\Datastore.edb", device_form);
  AddEach(list, store + u"\\Logs", {u"\\Res*.log", u"\\Res*.jrs", u"\\Edb.chk", u"\\Tmp.edb"},
          device_form);
  ReduceAreaPatterns(list);
  return list;
}

}  // namespace

std::u16string ResolveEnvironmentName(HANDLE token, const std::u16string& name) {
  std::u16string names = name;
  names.push_back(u'\0');
  names.push_back(u'\0');
  size_t size = 0;
  uint8_t* block = GetEnvironmentValues(names.c_str(), &size, token);
  std::u16string value;
  for (auto& [n, v] : EnvironmentPairs(block, size))
    if (n == name) value = v;
  std::free(block);
  return value;
}

std::u16string ToDevicePath(const std::u16string& path) {
  if (path.size() < 2) return {};
  // Only a drive is replaced: a UNC path or an unexpanded reference keeps
  // its form.
  const char16_t letter = static_cast<char16_t>(path[0] | 0x20);
  if (path[1] != u':' || letter < u'a' || letter > u'z') return path;
  const char16_t drive[3] = {path[0], u':', 0};
  char16_t target[261] = {};
  std::u16string out;
  if (win::os::QueryDosDeviceW(drive, target, 260) != 0) out = target;
  return out + path.substr(2);
}

void AddAreaPath(List& list, std::u16string path, bool device_form) {
  if (device_form) path = ToDevicePath(path);
  LowerCaseInPlace(path);
  list.push_back(std::move(path));
}

void ReduceAreaPatterns(List& list) {
  RegExpSet set;
  for (const auto& entry : list) set.Add(entry);  // matched as ids 1, 2, ... in list order
  List candidates;
  for (const auto& entry : list)
    if (entry != kBelow) candidates.push_back(entry);
  const List full = std::move(list);
  list.clear();
  if (!set.Compile()) return;
  for (const auto& candidate : candidates) {
    const uint16_t* matched = nullptr;
    const uint32_t n = set.automaton()->Match(candidate.data(), candidate.size(), &matched);
    bool covered = false;
    for (uint32_t i = 0; i < n && !covered; ++i)
      covered = matched[i] >= 1 && matched[i] <= full.size() &&
                full[matched[i] - 1].size() < candidate.size();
    if (covered) continue;
    bool present = false;
    for (const auto& kept : list) present = present || kept == candidate;
    if (!present) list.push_back(candidate);
  }
}

DWORD ReadRegistryText(HKEY root, const std::u16string& subkey, const std::u16string& name,
                       std::u16string* out, const std::u16string& fallback) {
  HKEY key = root;
  if (!subkey.empty()) {
    if (LSTATUS e = RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE, &key)) {
      *out = fallback;
      return e;
    }
  }
  std::vector<uint8_t> data(520 * sizeof(char16_t));
  LSTATUS e;
  for (;;) {
    DWORD size = static_cast<DWORD>(data.size());
    e = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, data.data(), &size);
    if (e == ERROR_MORE_DATA) {
      data.resize(size);
      continue;
    }
    data.resize(e == ERROR_SUCCESS ? size : 0);
    break;
  }
  if (key != root) RegCloseKey(key);
  if (e == ERROR_SUCCESS && data.size() % 2) e = ERROR_INCORRECT_SIZE;
  if (e != ERROR_SUCCESS) {
    *out = fallback;
    return e;
  }
  std::u16string text(data.size() / 2, u'\0');
  std::memcpy(text.data(), data.data(), data.size());
  while (!text.empty() && text.back() == 0) text.pop_back();
  *out = std::move(text);
  return ERROR_SUCCESS;
}

std::u16string ParentFolder(const std::u16string& path) {
  const size_t cut = path.rfind(u'\\');
  return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
}

std::u16string SystemFolderPath(win::PathGetter function) {
  std::u16string buffer(520, u'\0');
  for (;;) {
    const UINT n = function(buffer.data(), static_cast<UINT>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return buffer.substr(0, n);
    buffer.assign(n + 1, u'\0');
  }
}

bool IsDomainController() { return GetOsVersion().product_type == 2; }

}  // namespace PathAreas

void BuildPathAreas(std::vector<std::u16string>* patterns, std::vector<uint16_t>* ids, HANDLE token,
                    bool device_form) {
  using namespace PathAreas;
  patterns->clear();
  ids->clear();
  std::u16string system_drive = ResolveEnvironmentName(token, u"SYSTEMDRIVE");
  std::u16string user_drive = ResolveEnvironmentName(token, u"HOMEDRIVE");
  if (device_form) {
    system_drive = ToDevicePath(system_drive);
    user_drive = ToDevicePath(user_drive);
  }
  for (const FolderArea& area : FolderAreas()) {
    List list;
    for (const char16_t* name : area.names) {
      std::u16string value = ResolveEnvironmentName(token, name);
      if (!value.empty()) list.push_back(Device(value, device_form) + kBelow);
    }
    if (area.id == kProfiles) {
      // Without its path the drive alone would stand for the whole volume.
      const std::u16string home = ResolveEnvironmentName(token, u"HOMEPATH");
      if (!home.empty()) list.push_back(user_drive + home + kBelow);
    }
    for (const char16_t* fixed : area.fixed) list.push_back(system_drive + fixed + kBelow);
    ReduceAreaPatterns(list);
    Emit(list, area.id, patterns, ids);
  }
  {
    std::u16string cache;
    ReadRegistryText(HKEY_LOCAL_MACHINE,
                     u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                     u"ActiveXCache", &cache, u"");
    if (!cache.empty()) Emit({Device(cache, device_form) + kBelow}, kActiveXCache, patterns, ids);
  }
  {
    List list;
    const std::u16string system = SystemFolderPath(win::os::GetSystemDirectoryW);
    for (const std::u16string& f : {system_drive + u"\\Windows\\system32\\drivers\\etc",
                                    Device(system + u"\\drivers\\etc", device_form)})
      AddAreaPath(list, f + kBelow, false);
    ReduceAreaPatterns(list);
    Emit(list, kHostsFolder, patterns, ids);
  }
  const std::u16string plain_drive = ResolveEnvironmentName(token, u"SYSTEMDRIVE");
  const List windows = WindowsFolders(plain_drive, device_form);
  {
    List list;
    for (const auto& f : windows) list.push_back(f + kBelow);
    Emit(list, kWindowsFolders, patterns, ids);
  }
  {
    List list;
    for (const std::u16string& drive : {system_drive, Device(u"C:", device_form)})
      for (const char16_t* f : {u"\\autoexec.bat", u"\\win.ini", u"\\boot.ini"})
        AddAreaPath(list, drive + f, false);
    for (const auto& folder : System32Folders(device_form))
      for (const char16_t* f : {u"\\autoexec.nt", u"\\config.nt"})
        AddAreaPath(list, folder + f, false);
    for (const auto& folder : windows)
      for (const char16_t* f : {u"\\win.ini", u"\\wininit.ini", u"\\system.ini"})
        AddAreaPath(list, folder + f, false);
    ReduceAreaPatterns(list);
    Emit(list, kSystemStartFiles, patterns, ids);
  }
  Emit(ServiceData(token, device_form), kServiceData, patterns, ids);
  for (auto& p : *patterns)
    for (char16_t& c : p) c = vyk::u16_upcase(c);
}

namespace {

// A token of the uid's identity: its primary group and supplementary groups
// from the host's accounts.
HANDLE TokenOfUid(uid_t uid) {
  vyk::win::TokenIdentity id;
  id.uid = uid;
  id.gid = static_cast<gid_t>(uid);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    id.gid = found->pw_gid;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n);
    }
    groups.resize(static_cast<size_t>(n > 0 ? n : 0));
    id.groups = std::move(groups);
  }
  return vyk::win::make_token(id);
}

}  // namespace

void InstallPathAreas() {
  SetBuildPathAreas(
      [](std::vector<std::u16string>* paths, std::vector<uint16_t>* ids, uid_t user, int32_t flag) {
        const HANDLE token = TokenOfUid(user);
        BuildPathAreas(paths, ids, token, flag != 0);
        if (token) CloseHandle(token);
      });
}
