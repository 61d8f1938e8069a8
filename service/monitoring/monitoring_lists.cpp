// The driver's data from the product's lists and from the machine: path
// groups compiled from the file lists, the exclusions and their defaults,
// self-protection, the excluded addresses and the environment.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/applog.h"
#include "common/path_patterns.h"
#include "common/strutil.h"
#include "common/win_paths.h"
#include "common/win_registry.h"
#include "drivers/common/driver_interface.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/registry/registry.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/core/utility.h"
#include "service/frame/lifecycle/os_version.h"
#include "service/frame/messages/file_helpers.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/queue_store.h"
#include "service/frame/store/product_paths.h"
#include "service/monitoring/compile_signatures.h"
#include "service/monitoring/environment_block.h"
#include "service/monitoring/monitoring.h"

using namespace vyk::drivers;

namespace {

constexpr char16_t kFolderWildcard[] = u"\\...\\*";
constexpr int32_t kSystemFoldersFirst = 10, kSystemFoldersLast = 21;
constexpr int32_t kExcludedSystemLocations = 22;
constexpr int32_t kExcludedAddresses = 24;

std::u16string GetRegexpGroupName(int32_t list) {
  switch (list) {
    case 1:
      return u"PROTECTED";
    case 2:
      return u"EXCLUDED";
    case 5:
      return u"EXCLUDED_PROCESSES";
    case 6:
      return u"EXCLUDED_FILES";
    case 7:
      return u"REGISTRY_STARTUP";
    case 8:
      return u"FILE_STARTUP";
    case 9:
      return u"SCANNED_FILES";
    case kExcludedSystemLocations:
      return u"EXCLUDED_SYSTEM_LOCATIONS";
    default:
      return list >= kSystemFoldersFirst && list <= kSystemFoldersLast ? u"system_folders" : u"";
  }
}

void* Allocate(size_t size) { return std::malloc(size); }

// The default rows of the exclusion lists.
constexpr PredefinedListEntry kExcludedFiles[] = {{1, nullptr}, {4, nullptr}, {5, nullptr}};
constexpr PredefinedListEntry kExcludedProcesses[] = {
    {3, u"csrss.exe"},    {3, u"smss.exe"},     {3, u"lsass.exe"},   {3, u"dfrgfat.exe"},
    {3, u"dfrgntfs.exe"}, {3, u"defrag.exe"},   {3, u"svchost.exe"}, {3, u"services.exe"},
    {3, u"winlogon.exe"}, {3, u"alg.exe"},      {3, u"logonui.exe"}, {3, u"logon.scr"},
    {1, u"explorer.exe"}, {2, u"explorer.exe"}, {3, u"dllhost.exe"}, {3, u"Consent.exe"},
};

// The entries of one list as patterns: the native paths, with the folder
// wildcard on folders when asked.
bool ReadListPatterns(DBHandlerGeneric& db, int32_t list, bool wildcard,
                      std::vector<std::u16string>* patterns, std::vector<uint16_t>* tags) {
  FileList entries;
  std::vector<std::u16string> natives;
  if (!GetFileList(db, list, true, &entries) || !GetNativeFileList(db, list, &natives))
    return false;
  for (size_t i = 0; i < entries.values.size(); ++i) {
    std::u16string pattern =
        i < natives.size() && !natives[i].empty() ? natives[i] : entries.values[i];
    if (wildcard && entries.is_directory[i]) pattern += kFolderWildcard;
    patterns->push_back(std::move(pattern));
    tags->push_back(static_cast<uint16_t>(list));
  }
  return true;
}

std::u16string WithoutTrailingSeparators(std::u16string path) {
  while (!path.empty() && (path.back() == u'\\' || path.back() == u'/')) path.pop_back();
  return path;
}

}  // namespace

bool Monitoring::CompileAndLoadGroup(const std::u16string& name,
                                     const std::vector<std::u16string>& patterns,
                                     const std::vector<uint16_t>& tags) {
  void* block = nullptr;
  uint32_t size = 0;
  if (!CompileRegExp(name, patterns, tags, &Allocate, &std::free, &block, &size) || !block)
    return false;
  const bool loaded = driver_.set_data(DRIVER_DATA_GROUP, block, size);
  std::free(block);
  return loaded;
}

bool Monitoring::LoadRegexpGroupFiles(int32_t list, bool load_empty, bool wildcard,
                                      DBHandlerGeneric& db) {
  std::lock_guard<std::recursive_mutex> g(data_mu_);
  try {
    const std::u16string name = GetRegexpGroupName(list);
    if (name.empty()) return false;
    std::vector<std::u16string> patterns;
    std::vector<uint16_t> tags;
    if (!load_empty && !ReadListPatterns(db, list, wildcard, &patterns, &tags)) return false;
    return CompileAndLoadGroup(name, patterns, tags);
  } catch (const std::exception& e) {
    applog_write(2, "Monitoring::LoadRegexpGroupFiles", "%s", e.what());
    return false;
  }
}

bool Monitoring::ReloadRegexpGroupFiles(uint32_t list, bool wildcard) {
  if (!db_ || list > 0xFFFF) return false;
  return LoadRegexpGroupFiles(static_cast<int32_t>(list), false, wildcard, *db_);
}

bool Monitoring::LoadRegexpGroup(const std::u16string& group, bool load_empty, bool wildcard,
                                 DBHandlerGeneric& db) {
  std::lock_guard<std::recursive_mutex> g(data_mu_);
  try {
    std::vector<std::u16string> patterns;
    std::vector<uint16_t> tags;
    bool found = false;
    for (int32_t id = 1; id <= 24; ++id) {
      if (GetRegexpGroupName(id) != group) continue;
      if (load_empty) {
        found = true;
        continue;
      }
      if (ReadListPatterns(db, id, wildcard, &patterns, &tags)) found = true;
    }
    if (!found) return false;
    return CompileAndLoadGroup(group, patterns, tags);
  } catch (const std::exception& e) {
    applog_write(2, "Monitoring::LoadRegexpGroup", "%s", e.what());
    return false;
  }
}

bool Monitoring::LoadRegexpGroup(uint32_t list, const std::vector<std::u16string>& paths,
                                 bool registry, bool wildcard) {
  std::lock_guard<std::recursive_mutex> g(data_mu_);
  try {
    const std::u16string name =
        list <= 0xFFFF ? GetRegexpGroupName(static_cast<int32_t>(list)) : u"";
    if (name.empty()) return false;
    std::vector<std::u16string> patterns;
    std::vector<uint16_t> tags;
    for (const std::u16string& path : paths) {
      std::u16string native = path;
      if (registry)
        ToNativeRegistryPath(native);
      else
        GetNativePath(native);
      if (native.empty()) continue;
      if (wildcard && !registry) {
        const DWORD a = GetFileAttributesW(path.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
          native += kFolderWildcard;
      }
      patterns.push_back(std::move(native));
      tags.push_back(static_cast<uint16_t>(list));
    }
    return CompileAndLoadGroup(name, patterns, tags);
  } catch (const std::exception& e) {
    applog_write(2, "Monitoring::LoadRegexpGroup", "%s", e.what());
    return false;
  }
}

bool Monitoring::LoadExcludedSystemFilesGroup(DBHandlerGeneric& db) {
  std::lock_guard<std::recursive_mutex> g(data_mu_);
  try {
    FileList entries;
    if (!GetFileList(db, kExcludedSystemLocations, true, &entries) || entries.values.empty())
      return false;
    const std::vector<uint16_t> tags(entries.values.size(), kExcludedSystemLocations);
    return CompileAndLoadGroup(u"EXCLUDED_SYSTEM_LOCATIONS", entries.values, tags);
  } catch (const std::exception& e) {
    applog_write(2, "Monitoring::LoadExcludedSystemFilesGroup", "%s", e.what());
    return false;
  }
}

void Monitoring::LoadSelfProtectionFilesGroup() {
  std::lock_guard<std::recursive_mutex> g(data_mu_);
  try {
    std::vector<std::u16string> paths;
    std::vector<uint16_t> tags;
    auto add = [&](std::u16string path, uint16_t tag) {
      std::u16string native = win::get_device_path(path);
      if (native.empty()) return;
      paths.push_back(std::move(native));
      tags.push_back(tag);
    };
    const std::u16string install = WithoutTrailingSeparators(GetInstallerPath());
    if (!install.empty()) {
      const std::u16string program = GetModuleFilePath(nullptr, true);
      const size_t cut = program.find_last_of(u"\\/");
      add(install + u"\\vykgui.exe", 1);
      add(install + kFolderWildcard, 2);
      add(install + u"\\" + (cut == std::u16string::npos ? program : program.substr(cut + 1)), 3);
    }
    char16_t windows[1024] = {};
    if (win::os::GetWindowsDirectoryW(windows, 1024) >= 2)
      add(std::u16string(windows, 2) + u"\\Karvesto" + kFolderWildcard, 4);
    const std::u16string config = WithoutTrailingSeparators(GetConfigPath());
    if (!config.empty()) {
      add(config + kFolderWildcard, 5);
      add(config + u"\\log" + kFolderWildcard, 6);
    }
    if (!paths.empty() && !CompileAndLoadGroup(u"SELF_PROTECTION", paths, tags))
      applog_write(3, "Monitoring::LoadSelfProtectionFilesGroup", "the group was not loaded");
  } catch (const std::exception& e) {
    applog_write(2, "Monitoring::LoadSelfProtectionFilesGroup", "%s", e.what());
  }
}

bool Monitoring::ReloadExclusions(DBHandlerGeneric& db, bool reset) {
  for (int32_t list : {6, 5}) {
    FileList entries;
    if (!reset && GetFileList(db, list, false, &entries) && !entries.values.empty()) continue;
    std::vector<std::u16string> rows;
    if (list == 6)
      GetPredefinedList(kExcludedFiles, std::size(kExcludedFiles), &rows);
    else
      GetPredefinedList(kExcludedProcesses, std::size(kExcludedProcesses), &rows);
    for (auto& r : rows) r = WithoutTrailingSeparators(r);
    // Stored as any path list is: rows that name nothing on this machine
    // are left out.
    SetFileList(db, list, rows, std::vector<int32_t>(rows.size(), 1), false, false, true);
  }
  LoadRegexpGroupFiles(5, false, true, db);
  return LoadRegexpGroupFiles(6, false, true, db);
}

bool Monitoring::CorrectProtectionList(DBHandlerGeneric& db,
                                       const std::vector<std::u16string>& paths) {
  try {
    FileList list;
    std::vector<std::u16string> natives;
    if (!GetFileList(db, 1, true, &list) || !GetNativeFileList(db, 1, &natives)) return false;
    // Only the moved rows are written: storing the whole list again would
    // drop every entry that does not resolve now (a file not yet made, a
    // drive not attached) and every disabled one.
    std::vector<FileListRename> renames;
    std::vector<size_t> renamed(list.values.size(), SIZE_MAX);  // index into renames
    // The serial each letter shows now, read once.
    DWORD shown[26] = {};
    bool known[26] = {};
    auto serial_at = [&](char16_t letter) -> DWORD {
      if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
      if (letter < u'A' || letter > u'Z') return 0;
      const size_t d = static_cast<size_t>(letter - u'A');
      if (!known[d]) {
        const char16_t root[] = {letter, u':', u'\\', 0};
        shown[d] = GetPathVolumeSerial(root);
        known[d] = true;
      }
      return shown[d];
    };
    for (const std::u16string& path : paths) {
      if (path.size() < 2 || path[1] != u':') continue;
      const char16_t root[] = {path[0], u':', u'\\', 0};
      const DWORD serial = serial_at(path[0]);
      if (serial == 0) continue;
      const std::u16string device =
          strutil::utf16_lower(win::get_device_path(std::u16string(root, 2)));
      if (device.empty()) continue;
      for (size_t i = 0; i < list.values.size(); ++i) {
        const int32_t value = list.enabled[i];
        if (value == 0 || value == 1 || static_cast<DWORD>(value) != serial ||
            list.values[i].empty())
          continue;
        // The device as a whole component of the native path, never as
        // the head of a longer name (HarddiskVolume1 in HarddiskVolume10).
        const std::u16string native = strutil::utf16_lower(i < natives.size() ? natives[i] : u"");
        bool holds = false;
        for (size_t at = native.find(device); at != std::u16string::npos;
             at = native.find(device, at + 1)) {
          const size_t end = at + device.size();
          if (end == native.size() || native[end] == u'\\') {
            holds = true;
            break;
          }
        }
        if (holds || list.values[i][0] == path[0]) continue;
        // Its own letter still shows the volume: a second view of it
        // arrived (the real partition's letter), and the entry has not moved.
        if (serial_at(list.values[i][0]) == serial) continue;
        if (renamed[i] == SIZE_MAX) {
          renamed[i] = renames.size();
          renames.push_back({list.values[i], i < natives.size() ? natives[i] : u"", u""});
        }
        list.values[i][0] = path[0];
        renames[renamed[i]].new_value = list.values[i];
      }
    }
    if (renames.empty()) return true;
    if (!RenameFileListEntries(db, 1, renames)) return false;
    if (features().file_protection)
      if (CommandData* r = CreateByteCommandData(1)) queue_.PostCommand(QCMD_FILE_LIST_SET, r);
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "Monitoring::CorrectProtectionList", "%s", e.what());
    return false;
  }
}

void Monitoring::OnFileListSet(uint8_t list) {
  if (!db_) return;
  switch (list) {
    case 1:
      if (features().file_protection) LoadRegexpGroupFiles(1, false, true, *db_);
      return;
    case 2:
    case 5:
    case 6:
      LoadRegexpGroupFiles(list, false, true, *db_);
      return;
    case kExcludedAddresses:
      LoadSignatureGroup(kExcludedAddresses);
      return;
    default:
      if (list >= kSystemFoldersFirst && list <= kSystemFoldersLast) {
        LoadRegexpGroup(u"system_folders", false, false, *db_);
        LoadExcludedSystemFilesGroup(*db_);
      }
      return;
  }
}

namespace {

// Four decimal numbers from 0 to 255 separated by '.', nothing else.
bool IsDottedAddress(const std::string& text) {
  int parts = 0;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('.', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string::npos)
      return false;
    if (std::stoi(part) > 255) return false;
    ++parts;
    at = end + 1;
    if (end == text.size()) break;
  }
  return parts == 4;
}

}  // namespace

void Monitoring::LoadSignatureGroup(int32_t list) {
  constexpr const char* kWho = "Monitoring::LoadSignatureGroup";
  std::lock_guard<std::recursive_mutex> g(data_mu_);
  if (!db_) return;
  FileList entries;
  if (!GetFileList(*db_, list, false, &entries)) return;
  std::vector<std::string> texts;
  for (const std::u16string& v : entries.values) {
    std::string text = vyk::u8(v);
    if (!IsDottedAddress(text)) {
      applog_write(3, kWho, "Not an address: %s", text.c_str());
      continue;
    }
    texts.push_back(std::move(text));
  }
  // The driver is always given a group; without addresses, a stand-in one.
  if (texts.empty()) texts.push_back("1.1.1.1");
  void* block = nullptr;
  uint32_t size = 0;
  if (const char16_t* error = CompileSignatures(u"EXCLUDED_IP_GROUP1", kSignatureKindIpv4, u"",
                                                texts, &std::malloc, &block, &size)) {
    applog_write(3, kWho, "Error while CompileSignatures - %s", vyk::u8(error).c_str());
    return;
  }
  if (!driver_.set_data(DRIVER_DATA_SETTINGS, block, size))
    applog_write(3, kWho, "Error while SetSettings");
  std::free(block);
}

bool Monitoring::LoadEnvironment(const EnvironmentPair* pairs, uint32_t count) {
  constexpr const char* kWho = "Monitoring::LoadEnvironment";
  std::lock_guard<std::recursive_mutex> g(data_mu_);
  static const char16_t kNames[] = u"BOOT_DRIVE\0WINDOWS_DIR\0";
  size_t size = 0;
  uint8_t* block = GetEnvironmentValues(kNames, &size, nullptr);
  auto append = [&](const std::u16string& name, const std::u16string& value) {
    uint8_t* grown = AppendEnvironmentPair(block, &size, name.c_str(), value.c_str());
    if (!grown) return false;
    block = grown;
    return true;
  };
  if (!real_partition_.empty()) append(u"SHADOWPARTITION", real_partition_);
  const OsVersion os = GetOsVersion();
  if (os.major == 6 && os.minor == 1) {
    std::u16string hidden;
    if (win::reg_get_value(HKEY_LOCAL_MACHINE, u"SYSTEM\\Setup", u"SystemPartition", hidden, u"") ==
            0 &&
        !hidden.empty()) {
      applog_write(1, kWho, "Adding env var for hidden device");
      append(u"HIDDENPARTITION", hidden);
    }
  }
  for (uint32_t i = 0; pairs && i < count; ++i)
    if (!append(pairs[i].name, pairs[i].value)) break;
  if (!block) return true;
  const bool loaded = driver_.set_data(DRIVER_DATA_ENVIRONMENT, block, static_cast<uint32_t>(size));
  if (!loaded) {
    applog_write(3, kWho, "Cannot evaluate and load environment variables into driver");
    if (applog_get_level() >= 3) {
      std::u16string units(size / 2, u'\0');
      std::memcpy(units.data(), block, units.size() * 2);
      for (char16_t& c : units)
        if (c == 0) c = u'*';
      applog_write(3, kWho, "Variables dump: %s", vyk::u8(units).c_str());
    }
  }
  std::free(block);
  return loaded;
}

void Monitoring::OnRealPartitionMounted(char16_t letter) {
  const char16_t drive[] = {letter, u':', 0};
  char16_t target[512] = {};
  if (win::os::QueryDosDeviceW(drive, target, 512) == 0) {
    applog_write(3, "Monitoring::OnRealPartitionMounted", "no device for %c: (%lu)",
                 static_cast<char>(letter), static_cast<unsigned long>(::GetLastError()));
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> g(data_mu_);
    real_partition_ = strutil::utf16_upper(std::u16string(target));
  }
  LoadEnvironment(nullptr, 0);
}
