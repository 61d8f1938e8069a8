#include "client/agent/restoreutility/recovery_engine.h"

#include <cstdio>

#include "common/strutil.h"
#include "common/win_registry.h"
#include "platform/win/device/device.h"
#include "platform/win/environment.h"
#include "platform/win/files.h"
#include "platform/win/identity/accounts.h"
#include "platform/win/identity/identity.h"
#include "platform/win/identity/token.h"
#include "platform/win/paths/drives.h"
#include "platform/win/registry/registry.h"
#include "platform/win/shell_link.h"
#include "platform/win/sysinfo.h"
#include "platform/win/systime.h"

using namespace vyk::win;

namespace rcvr {
namespace {

constexpr char16_t kEnvironmentKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr char16_t kBackupRestoreKey[] = u"SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\";
constexpr size_t kMaxPath = 1024;
constexpr char16_t kBelow[] = u"\\...\\*";

std::u16string StateKey(const std::u16string& snapshot_id, const std::u16string& provider_id) {
  return std::u16string(kRecoveryKey) + snapshot_id + provider_id;
}

std::u16string LastComponent(const std::u16string& path) {
  size_t cut = path.find_last_of(u'\\');
  return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

// A path that names its way out of where it stands: its own walk never
// produces one, a provider's listing must not.
bool HasDotComponent(const std::u16string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of(u"\\/", start);
    if (end == std::u16string::npos) end = path.size();
    std::u16string_view part(path.data() + start, end - start);
    if (part == u"." || part == u"..") return true;
    start = end + 1;
  }
  return false;
}

// Attributes and last-write time of the name itself (a link is not followed).
bool Stat(const std::u16string& path, WIN32_FIND_DATAW* data) {
  HANDLE h = FindFirstFileW(reinterpret_cast<PCWSTR>(path.c_str()), data);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return true;
}

bool Exists(const std::u16string& path) {
  return GetFileAttributesW(reinterpret_cast<PCWSTR>(path.c_str())) != INVALID_FILE_ATTRIBUTES;
}

// What the newer rule needs of one name, in one look (a link is not
// followed): every file step asks it of three names.
struct Probe {
  bool exists = false;
  bool readable = false;  // its time and size could be read
  uint64_t written = 0;   // ns since 1970
  uint64_t size = 0;
};

Probe Look(const std::u16string& path) {
  Probe p;
  DWORD e = 0;
  const std::string host = host_file_path(path, &e);
  if (e) {
    p.exists = e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND;
    return p;
  }
  struct ::stat st {};
  if (::lstat(host.c_str(), &st) != 0) {
    p.exists = errno != ENOENT && errno != ENOTDIR;
    return p;
  }
  p.exists = p.readable = true;
  p.written = uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
  p.size = static_cast<uint64_t>(st.st_size);
  return p;
}

// b missing, or both times readable and b's earlier than a's.
bool NewerThan(const Probe& a, const Probe& b) {
  if (!b.exists) return true;
  return a.readable && b.readable && b.written < a.written;
}

std::u16string Expand(const std::u16string& text) {
  std::u16string out(kMaxPath + 1, u'\0');
  DWORD n = ExpandEnvironmentStringsW(reinterpret_cast<PCWSTR>(text.c_str()),
                                      reinterpret_cast<PWSTR>(out.data()),
                                      static_cast<DWORD>(out.size()));
  if (n == 0 || n > out.size()) return {};
  out.resize(n - 1);
  return out;
}

// Every missing folder of the path's parent, from the root down.
void MakeParents(const std::u16string& path) {
  for (size_t at = path.find(u'\\', 3); at != std::u16string::npos; at = path.find(u'\\', at + 1)) {
    std::u16string folder = path.substr(0, at);
    CreateDirectoryW(reinterpret_cast<PCWSTR>(folder.c_str()), nullptr);
  }
}

// Copies the file's bytes and last-write time into a new name beside the
// target, then renames it over the target: a killed run leaves no partial
// file under the target's name that a later run would take for newer, and
// neither end follows a link (a link at the target is replaced, not
// written through).
// `made` is the last folder made or found there in this run: a flat
// folder's parents are made once, not for every file.
bool CopyFile(const std::u16string& source, const std::u16string& target, std::u16string* made) {
  const std::u16string parent = target.substr(0, target.find_last_of(u'\\'));
  if (parent != *made) {
    MakeParents(target);
    *made = parent;
  }
  HANDLE in = create_file(reinterpret_cast<PCWSTR>(source.c_str()), GENERIC_READ, FILE_SHARE_READ,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (in == INVALID_HANDLE_VALUE) return false;
  FILETIME created{}, accessed{}, written{};
  GetFileTime(in, &created, &accessed, &written);
  const std::u16string part = target + u".rcvpart";
  HANDLE out = create_file(reinterpret_cast<PCWSTR>(part.c_str()), GENERIC_WRITE, 0, CREATE_ALWAYS,
                           FILE_FLAG_OPEN_REPARSE_POINT, 0644);
  if (out == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PATH_NOT_FOUND) {
    // The folder went away during the run.
    MakeParents(target);
    out = create_file(reinterpret_cast<PCWSTR>(part.c_str()), GENERIC_WRITE, 0, CREATE_ALWAYS,
                      FILE_FLAG_OPEN_REPARSE_POINT, 0644);
  }
  if (out == INVALID_HANDLE_VALUE) {
    CloseHandle(in);
    return false;
  }
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  bool ok = true;
  for (;;) {
    DWORD got = 0, put = 0;
    if (!file_read(in, buf.get(), 1 << 20, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!file_write(out, buf.get(), got, &put) || put != got) {
      ok = false;
      break;
    }
  }
  if (ok) ok = SetFileTime(out, nullptr, nullptr, &written) != FALSE;
  CloseHandle(in);
  CloseHandle(out);
  if (ok)
    ok = MoveFileExW(reinterpret_cast<PCWSTR>(part.c_str()),
                     reinterpret_cast<PCWSTR>(target.c_str()), MOVEFILE_REPLACE_EXISTING) != FALSE;
  if (!ok) DeleteFileW(reinterpret_cast<PCWSTR>(part.c_str()));
  return ok;
}

}  // namespace

void ReadRecoveryState(const std::u16string& snapshot_id, const std::u16string& provider_id,
                       int32_t* status, std::u16string* folder) {
  const std::u16string key = StateKey(snapshot_id, provider_id);
  DWORD value = 0;
  win::reg_get_value(HKEY_LOCAL_MACHINE, key.c_str(), u"Status", value, 0);
  *status = static_cast<int32_t>(value);
  win::reg_get_value(HKEY_LOCAL_MACHINE, key.c_str(), u"RestoreFolder", *folder, u"");
}

bool WriteRecoveryState(const SnapshotEntry& e) {
  const std::u16string key = StateKey(e.snapshot_id, e.provider_id);
  const DWORD status = static_cast<DWORD>(e.status);
  bool ok = win::reg_set_value(HKEY_LOCAL_MACHINE, key.c_str(), u"Status", &status, sizeof status,
                               REG_DWORD) == 0;
  ok = win::reg_set_value(HKEY_LOCAL_MACHINE, key.c_str(), u"RestoreFolder",
                          e.recovery_folder.c_str(),
                          static_cast<DWORD>((e.recovery_folder.size() + 1) * 2), REG_SZ) == 0 &&
       ok;
  return ok;
}

std::vector<SnapshotEntry> BuildSnapshotList(const ServiceCall& call) {
  std::vector<SnapshotEntry> rows;
  if (!call) return rows;
  for (const std::u16string& id : restore_provider_wrapper::enum_restore_providers()) {
    RestoreProvider provider(id);
    const std::u16string listed = call(id, u"SVC.QueryUndoSnapshots", u"");
    if (listed.empty()) continue;
    provider.preset_output = strutil::to_utf8(listed);
    std::vector<ProviderSnapshot> snapshots;
    restore_provider_wrapper::query_snapshots(provider, snapshots, false);
    for (const ProviderSnapshot& s : snapshots) {
      SnapshotEntry e;
      e.provider_id = id;
      e.provider_name = provider.display_name;
      e.snapshot_name = strutil::from_utf8(s.name);
      e.snapshot_id = strutil::from_utf8(s.id);
      e.created = s.created;
      RestoreProvider asked = provider;
      if (std::u16string out = call(id, u"SVC.ListSnapshotContent", e.snapshot_id); !out.empty()) {
        asked.preset_output = strutil::to_utf8(out);
        std::vector<SnapshotContentEntry> content;
        restore_provider_wrapper::query_modified_files(asked, s.id, content);
        for (const auto& c : content)
          e.content.push_back(
              {strutil::from_utf8(c.live_path), strutil::from_utf8(c.snapshot_path)});
      }
      if (e.content.empty()) {
        if (std::u16string out = call(id, u"SVC.MountSnapshot", e.snapshot_id); !out.empty()) {
          asked.preset_output = strutil::to_utf8(out);
          std::vector<SnapshotMountPoint> points;
          restore_provider_wrapper::query_mount_point(asked, s.id, points);
          for (const auto& p : points) {
            e.mount_sources.push_back(strutil::from_utf8(p.location));
            e.mount_targets.push_back(strutil::from_utf8(p.live_prefix));
          }
        }
      }
      ReadRecoveryState(e.snapshot_id, e.provider_id, &e.status, &e.recovery_folder);
      if (e.status == kStatusDeclined) continue;
      if (e.status == kStatusProcessing) e.status = kStatusInterrupted;
      rows.push_back(std::move(e));
    }
    provider.preset_output.clear();
    restore_provider_wrapper::cleanup(provider);
  }
  return rows;
}

std::u16string FormatCreated(int64_t filetime) {
  FILETIME ft{static_cast<DWORD>(uint64_t(filetime)), static_cast<DWORD>(uint64_t(filetime) >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%u %02u:%02u:%02u", local.wDay, local.wMonth,
                local.wYear, local.wHour, local.wMinute, local.wSecond);
  return strutil::from_utf8(buf);
}

std::u16string DeviceToDrivePath(const std::u16string& path) {
  const std::u16string lower = strutil::utf16_lower(path);
  // Already a drive path (snapprov lists live files so).
  if (lower.size() >= 2 && lower[1] == u':' && lower[0] >= u'a' && lower[0] <= u'z' &&
      (lower.size() == 2 || lower[2] == u'\\'))
    return lower;
  for (char16_t letter = u'c'; letter <= u'z'; ++letter) {
    const char16_t name[3] = {letter, u':', 0};
    std::u16string buf(kMaxPath, u'\0');
    if (QueryDosDeviceW(reinterpret_cast<PCWSTR>(name), reinterpret_cast<PWSTR>(buf.data()),
                        kMaxPath) == 0)
      continue;
    buf.resize(buf.find(u'\0'));
    const std::u16string device = strutil::utf16_lower(buf);
    if (device.empty()) continue;
    // The device must end at a component: HarddiskVolume1 is no prefix of
    // HarddiskVolume10.
    auto at_end = [&](size_t pos) { return pos == lower.size() || lower[pos] == u'\\'; };
    size_t pos = lower.find(device);
    while (pos != std::u16string::npos && !at_end(pos + device.size()))
      pos = lower.find(device, pos + 1);
    if (pos == std::u16string::npos) continue;
    std::u16string out;
    size_t from = 0;
    while (pos != std::u16string::npos) {
      out.append(lower, from, pos - from);
      out.append(name, 2);
      from = pos + device.size();
      pos = lower.find(device, from);
      while (pos != std::u16string::npos && !at_end(pos + device.size()))
        pos = lower.find(device, pos + 1);
    }
    out.append(lower, from, std::u16string::npos);
    return out;
  }
  return {};
}

bool Newer(const std::u16string& a, const std::u16string& b) { return NewerThan(Look(a), Look(b)); }

std::u16string LinkNameFor(const std::u16string& folder, const std::u16string& restored_path) {
  std::u16string name = LastComponent(restored_path);
  std::u16string link = folder + u"\\" + name + u".lnk";
  for (int n = 1; Exists(link); ++n) {
    name += u"." + strutil::from_utf8(std::to_string(n));
    link = folder + u"\\" + name + u".lnk";
  }
  return link;
}

void MakeInPlaceLinks(const std::u16string& folder, const std::vector<std::u16string>& restored) {
  for (const std::u16string& path : restored) {
    ShellLink link;
    if (SUCCEEDED(link.SetPath(path))) link.Save(LinkNameFor(folder, path));
  }
}

namespace {

constexpr char16_t kProfileList[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
constexpr char16_t kShellFolders[] =
    u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

std::vector<std::u16string> LocalAccounts() {
  std::vector<std::u16string> names;
  BYTE* buffer = nullptr;
  DWORD read = 0, total = 0, resume = 0;
  if (NetUserEnum(nullptr, 0, FILTER_NORMAL_ACCOUNT, &buffer, MAX_PREFERRED_LENGTH, &read, &total,
                  &resume) != NERR_Success)
    return names;
  const auto* info = reinterpret_cast<const USER_INFO_0*>(buffer);
  for (DWORD i = 0; i < read; ++i) names.emplace_back(info[i].usri0_name);
  NetApiBufferFree(buffer);
  return names;
}

std::u16string SidTextOf(const std::u16string& account) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid, domain_chars = 256;
  char16_t domain[256];
  SID_NAME_USE use{};
  if (!LookupAccountNameW(nullptr, account.c_str(), sid, &sid_size, domain, &domain_chars, &use))
    return {};
  PWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::u16string out(text);
  LocalFree(text);
  return out;
}

// The account's folders as its hive names them: queued as links to the
// copy of each folder that the recovery folder holds.
void QueueAccountLinks(const std::u16string& folder, const std::u16string& account,
                       std::vector<std::pair<std::u16string, std::u16string>>* queued) {
  const std::u16string sid = SidTextOf(account);
  if (sid.empty()) return;
  std::u16string profile;
  if (win::reg_get_value(HKEY_LOCAL_MACHINE, (kProfileList + sid).c_str(), u"ProfileImagePath",
                         profile, u"") != 0 ||
      profile.empty())
    return;
  profile = Expand(profile);
  if (profile.empty()) return;
  bool loaded = false;
  HKEY present = nullptr;
  if (RegOpenKeyExW(HKEY_USERS, sid.c_str(), 0, KEY_READ, &present) == ERROR_SUCCESS) {
    RegCloseKey(present);
  } else {
    const std::u16string hive = profile + u"\\ntuser.dat";
    HivePrivileges privileges;
    loaded = RegLoadKeyW(HKEY_USERS, sid.c_str(), hive.c_str()) == ERROR_SUCCESS;
    if (!loaded) return;
  }
  for (const char16_t* name : {u"Desktop", u"Personal"}) {
    std::u16string value;
    win::reg_get_value(HKEY_USERS, (sid + kShellFolders).c_str(), name, value, u"");
    if (value.size() <= 2) continue;
    const std::u16string candidate = folder + value.substr(2);
    if (Exists(candidate)) queued->emplace_back(account + u"_" + name + u".lnk", candidate);
  }
  if (loaded) {
    HivePrivileges privileges;
    RegUnLoadKeyW(HKEY_USERS, sid.c_str());
  }
}

}  // namespace

void MakeRunLinks(const std::u16string& folder) {
  std::vector<std::pair<std::u16string, std::u16string>> queued;  // link name, target
  for (const std::u16string& account : LocalAccounts()) QueueAccountLinks(folder, account, &queued);
  const std::u16string user = current_user_name();
  auto shell_folder = [](int csidl) {
    char16_t path[MAX_PATH] = {};
    return SUCCEEDED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT,
                                      reinterpret_cast<PWSTR>(path)))
               ? std::u16string(path)
               : std::u16string();
  };
  if (!user.empty()) {
    // Made when missing: the link on it is what the user looks for after
    // a run, and root's system profile has no desktop until then.
    const std::u16string desktop = shell_folder(CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE);
    if (desktop.size() > 2) {
      if (Exists(folder + desktop.substr(2))) queued.emplace_back(user + u"_Desktop.lnk", desktop);
      ShellLink link;
      if (SUCCEEDED(link.SetPath(folder))) link.Save(desktop + u"\\Last Restored Folder.lnk");
    }
    const std::u16string documents = shell_folder(CSIDL_PERSONAL);
    if (documents.size() > 2 && Exists(folder + documents.substr(2)))
      queued.emplace_back(user + u"_Personal.lnk", documents);
  }
  for (const auto& [name, target] : queued) {
    ShellLink link;
    if (SUCCEEDED(link.SetPath(target))) link.Save(folder + u"\\" + name);
  }
}

// "/s" entries ("c:\temp\*.tmp /s"): the mask holds in the folder and in
// every folder below it, so "\...\" (one backslash or any run between two)
// goes between the folder and the mask: "c:\temp\...\*.tmp". Without a
// backslash the whole text is the mask of any folder.
std::u16string ExclusionSet::PatternOf(std::u16string text) {
  if (text.empty()) return {};
  if (text.size() > kMaxPath) return {};
  const size_t recursive = text.find(u"/s");
  if (recursive != std::u16string::npos) {
    text.erase(recursive);
    while (!text.empty() && text.back() == u' ') text.pop_back();
  }
  if (text.empty()) return {};
  if (text[0] == u'\\') text = u"?:" + text;
  if (recursive == std::u16string::npos) return text;
  const size_t cut = text.find_last_of(u'\\');
  if (cut == std::u16string::npos) return u"...\\" + text;
  return text.substr(0, cut) + u"\\...\\" + text.substr(cut + 1);
}

void ExclusionSet::Add(const std::u16string& pattern) {
  if (pattern.empty()) return;
  patterns_.push_back(pattern);
  set_.Add(pattern);
}

ExclusionSet::ExclusionSet() {
  std::u16string temp(kMaxPath + 1, u'\0');
  DWORD n = GetEnvironmentVariableW(reinterpret_cast<PCWSTR>(u"TEMP"),
                                    reinterpret_cast<PWSTR>(temp.data()),
                                    static_cast<DWORD>(temp.size()));
  if (n > 0 && n <= kMaxPath) {
    temp.resize(n);
    std::u16string long_form(kMaxPath + 1, u'\0');
    DWORD m = GetLongPathNameW(reinterpret_cast<PCWSTR>(temp.c_str()),
                               reinterpret_cast<PWSTR>(long_form.data()),
                               static_cast<DWORD>(long_form.size()));
    if (m > 0 && m <= kMaxPath) temp = long_form.substr(0, m);
    Add(strutil::utf16_lower(temp) + kBelow);
  }
  std::u16string machine_temp;
  if (win::reg_get_value(HKEY_LOCAL_MACHINE, kEnvironmentKey, u"TEMP", machine_temp, u"") == 0 &&
      !machine_temp.empty()) {
    std::u16string expanded = Expand(machine_temp);
    if (!expanded.empty()) Add(strutil::utf16_lower(expanded) + kBelow);
  }
  for (const char16_t* list : {u"FilesNotToBackup", u"FilesNotToSnapshot"}) {
    const std::u16string key = std::u16string(kBackupRestoreKey) + list;
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != 0) continue;
    for (DWORD i = 0;; ++i) {
      char16_t name[512];
      DWORD name_len = 512, type = 0, size = 0;
      std::vector<BYTE> data(8192);
      size = static_cast<DWORD>(data.size());
      LSTATUS st = RegEnumValueW(h, i, name, &name_len, nullptr, &type, data.data(), &size);
      if (st == ERROR_MORE_DATA) continue;
      if (st != 0) break;
      if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) continue;
      std::u16string text(reinterpret_cast<const char16_t*>(data.data()), size / 2);
      text.resize(std::min(text.size(), text.find(u'\0')));  // the first string of a multi-string
      std::u16string expanded = Expand(text);
      if (expanded.empty()) continue;
      Add(PatternOf(strutil::utf16_lower(expanded)));
    }
    RegCloseKey(h);
  }
  Add(std::u16string(u"?:\\system volume information") + kBelow);
  compiled_ = set_.Compile();
}

bool ExclusionSet::Match(const std::u16string& path) const { return compiled_ && set_.Match(path); }

RecoveryEngine::RecoveryEngine(ServiceCall call) : call_(std::move(call)) {
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  if (GlobalMemoryStatusEx(&memory)) reserve_ = 2 * memory.ullTotalPhys;
}

std::u16string RecoveryEngine::mapped_drive() const {
  const char16_t letter = mapped_.load();
  return letter ? std::u16string{letter, u':'} : std::u16string();
}

void RecoveryEngine::RemoveMapping() {
  const std::u16string drive = mapped_drive();
  if (drive.empty()) return;
  DefineDosDeviceW(DDD_REMOVE_DEFINITION, reinterpret_cast<PCWSTR>(drive.c_str()), nullptr);
  mapped_.store(0);
}

void RecoveryEngine::FileStep(RecoveryJob& job, const std::u16string& source,
                              const std::u16string& live,
                              const std::function<void(WorkerEvent)>& notify) {
  const std::u16string& folder = job.entry->recovery_folder;
  const std::u16string name = LastComponent(live);
  const std::u16string dest = folder + u"\\" + name;
  // The exclusion set first: it costs no look at a file.
  if (exclusions_.Match(strutil::utf16_lower(live))) {
    notify(WorkerEvent::kFileSkipped);
    return;
  }
  const Probe from = Look(source), at_live = Look(live);
  const bool wanted = (job.in_place || NewerThan(from, Look(dest))) && NewerThan(from, at_live);
  if (!wanted) {
    notify(WorkerEvent::kFileSkipped);
    return;
  }
  uint64_t free_bytes = 0;
  if (!GetDiskFreeSpaceExW(reinterpret_cast<PCWSTR>(folder.c_str()), &free_bytes, nullptr,
                           nullptr) ||
      free_bytes < from.size + reserve_)
    notify(WorkerEvent::kNoSpace);
  bool copied;
  if (job.in_place) {
    if (at_live.exists) {
      const std::u16string bak = live + u".bak";
      if (!MoveFileExW(reinterpret_cast<PCWSTR>(live.c_str()),
                       reinterpret_cast<PCWSTR>(bak.c_str()), MOVEFILE_REPLACE_EXISTING))
        return;
    }
    copied = CopyFile(source, live, &made_folder_);
    if (copied) job.restored.push_back(live);
  } else {
    copied = CopyFile(source, dest, &made_folder_);
  }
  if (copied) notify(WorkerEvent::kFileCopied);
}

void RecoveryEngine::Walk(RecoveryJob& job, const std::u16string& folder,
                          const std::u16string& live_root,
                          const std::function<void(WorkerEvent)>& notify) {
  WIN32_FIND_DATAW data{};
  const std::u16string pattern = folder + u"\\*.*";
  HANDLE h = FindFirstFileW(reinterpret_cast<PCWSTR>(pattern.c_str()), &data);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    if (stop_.load()) break;
    const std::u16string name(reinterpret_cast<const char16_t*>(data.cFileName));
    if (name == u"." || name == u"..") continue;
    const std::u16string path = folder + u"\\" + name;
    // A link or junction leads to the live volume or back up the snapshot:
    // never followed, and a linked file is never taken for a recovered one.
    const bool link = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (link) continue;
      Walk(job, path, live_root, notify);
      notify(WorkerEvent::kFolderProcessed);
    } else {
      if (link) {
        notify(WorkerEvent::kFileSkipped);
      } else {
        std::u16string live = path;
        live[0] = live_root[0];
        FileStep(job, path, live, notify);
      }
      notify(WorkerEvent::kFileProcessed);
    }
  } while (FindNextFileW(h, &data));
  FindClose(h);
}

void RecoveryEngine::Run(RecoveryJob& job, const std::function<void(WorkerEvent)>& notify) {
  stop_.store(false);
  made_folder_.clear();
  SnapshotEntry& e = *job.entry;
  if (!e.content.empty()) {
    for (const ContentEntry& c : e.content) {
      if (stop_.load()) break;
      const std::u16string source = DeviceToDrivePath(c.snapshot_path);
      const std::u16string live = DeviceToDrivePath(c.live_path);
      const size_t cut = source.find_last_of(u'\\');
      if (source.empty() || live.empty() || cut == std::u16string::npos || cut == 0) continue;
      if (HasDotComponent(source) || HasDotComponent(live) || LastComponent(live).empty()) {
        notify(WorkerEvent::kFileSkipped);
      } else {
        FileStep(job, source, live, notify);
      }
      notify(WorkerEvent::kFileProcessed);
    }
  } else {
    for (size_t i = 0; i < e.mount_sources.size() && i < e.mount_targets.size(); ++i) {
      if (stop_.load()) break;
      const std::u16string live_root = DeviceToDrivePath(e.mount_targets[i]);
      if (live_root.empty()) continue;
      char16_t letter = 0;
      for (char16_t l = u'z'; l >= u'b'; --l) {
        // "x:" alone names the drive's current folder on Windows; its root
        // is what exists here.
        const char16_t drive[3] = {l, u':', 0}, root[4] = {l, u':', u'\\', 0};
        if (GetFileAttributesW(reinterpret_cast<PCWSTR>(drive)) == INVALID_FILE_ATTRIBUTES &&
            GetFileAttributesW(reinterpret_cast<PCWSTR>(root)) == INVALID_FILE_ATTRIBUTES) {
          letter = l;
          break;
        }
      }
      if (!letter) continue;
      const char16_t drive[3] = {letter, u':', 0};
      if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_NO_BROADCAST_SYSTEM,
                            reinterpret_cast<PCWSTR>(drive),
                            reinterpret_cast<PCWSTR>(e.mount_sources[i].c_str())))
        continue;
      mapped_.store(letter);
      Walk(job, std::u16string(drive, 2), live_root, notify);
      RemoveMapping();
    }
  }
  // A stopped run did not process the snapshot: the provider is not told so.
  if (!stop_.load()) {
    const std::vector<std::string> args{strutil::to_utf8(e.snapshot_id)};
    restore_provider_wrapper::execute_cmd_and_get_output(
        e.provider_id, "SVC.NotifySnapshotProcessed", &args, INFINITE);
  }
  notify(WorkerEvent::kDone);
}

}  // namespace rcvr
