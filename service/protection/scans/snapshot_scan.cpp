#include "service/protection/scans/snapshot_scan.h"

#include <map>
#include <mutex>

#include "common/applog.h"
#include "common/strutil.h"
#include "common/win_paths.h"
#include "platform/base/casefold.h"
#include "platform/base/utf.h"
#include "platform/win/paths/drives.h"
#include "platform/win/sync/sync.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/protection/scans/quick_scan.h"

namespace {

constexpr char16_t kMachineSystem[] = u"_REGISTRY_MACHINE_SYSTEM";
constexpr char16_t kMachineSoftware[] = u"_REGISTRY_MACHINE_SOFTWARE";
constexpr char16_t kUserPrefix[] = u"_REGISTRY_USER_NTUSER_";

// Every location a snapshot scan mounted, for the process' life:
// location (upper case) -> (provider id, snapshot id).
std::mutex g_mounted_mu;
std::map<std::u16string, std::pair<std::u16string, std::u16string>>&
Mounted() {  // guarded by g_mounted_mu
  static std::map<std::u16string, std::pair<std::u16string, std::u16string>> m;
  return m;
}

std::u16string Upper(std::u16string_view s) { return vyk::u16_upcase(s); }

}  // namespace

bool IsPathPrefix(const std::u16string& path, const std::u16string& prefix) {
  if (prefix.empty() || !path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == u'\\' || prefix.back() == u'\\';
}

std::pair<std::u16string, std::u16string> FindMountedSnapshot(const std::u16string& path) {
  const std::u16string lower = strutil::utf16_lower(path);
  std::lock_guard<std::mutex> g(g_mounted_mu);
  for (const auto& [location, ids] : Mounted())
    if (IsPathPrefix(lower, strutil::utf16_lower(location))) return ids;
  return {};
}

SnapshotScanContext::SnapshotScanContext(std::u16string provider_id, std::u16string snapshot_id)
    : provider_(provider_id),
      provider_id_(std::move(provider_id)),
      snapshot_id_(std::move(snapshot_id)) {}

SnapshotScanContext::~SnapshotScanContext() {
  if (resolver_) resolver_->Release(1);
}

void SnapshotScanContext::Build() {
  const std::string snapshot = vyk::u8(snapshot_id_);
  std::vector<SnapshotMountPoint> mounts;
  restore_provider_wrapper::query_mount_point(provider_, snapshot, mounts);
  if (!mounts.empty()) {
    std::lock_guard<std::mutex> g(g_mounted_mu);
    for (const SnapshotMountPoint& m : mounts) {
      const std::u16string location = Upper(vyk::u16(m.location));
      const std::u16string prefix = Upper(vyk::u16(m.live_prefix));
      Mounted()[location] = {provider_id_, snapshot_id_};
      mounts_.emplace_back(prefix, location);
    }
  } else {
    std::vector<SnapshotContentEntry> content;
    restore_provider_wrapper::query_modified_files(provider_, snapshot, content);
    for (const SnapshotContentEntry& e : content) {
      const std::u16string key = Upper(vyk::u16(e.live_path));
      if (key == u"REG")
        hives_.push_back(Upper(vyk::u16(e.snapshot_path)));
      else
        path_map_[key] = Upper(vyk::u16(e.snapshot_path));
    }
  }
  ReadDevices();
}

void SnapshotScanContext::ReadDevices() {
  std::vector<char16_t> names(1024);
  for (;;) {
    if (QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size())) != 0) break;
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() > (1u << 24)) return;
    names.assign(names.size() * 2, 0);
  }
  for (const char16_t* name = names.data(); *name;
       name += std::char_traits<char16_t>::length(name) + 1) {
    char16_t target[1024] = {};
    if (QueryDosDeviceW(name, target, 1024) == 0) continue;
    target[1023] = 0;
    if (target[0]) devices_.emplace_back(Upper(target), Upper(name));
  }
}

std::u16string SnapshotScanContext::Finish(std::u16string path) const {
  path = Upper(path);
  for (const auto& [target, name] : devices_)
    if (IsPathPrefix(path, target)) return u"\\\\?\\" + name + path.substr(target.size());
  return path;
}

std::u16string SnapshotScanContext::MapPath(const std::u16string& path) {
  std::u16string native = path;
  if (!GetNativePath(native)) native = win::get_device_path(path);
  native = Upper(native);
  if (native.empty()) return {};
  std::u16string found;
  for (const auto& [prefix, location] : mounts_) {
    if (IsPathPrefix(native, prefix)) {
      found = location + native.substr(prefix.size());
      break;
    }
  }
  if (found.empty()) {
    auto it = path_map_.find(native);
    if (it != path_map_.end()) found = it->second;
  }
  return found.empty() ? found : Finish(found);
}

std::u16string SnapshotScanContext::GetHiveFile(const std::u16string& hive_path) {
  if (std::u16string mapped = MapPath(hive_path); !mapped.empty()) return mapped;
  char16_t windows[260] = {};
  win::os::GetWindowsDirectoryW(windows, 260);
  const std::u16string folder = std::u16string(windows) + u"\\";
  const std::u16string system = folder + u"System32\\Config\\System";
  const std::u16string software = folder + u"System32\\Config\\Software";
  for (const std::u16string& hive : hives_) {
    const size_t slash = hive.rfind(u'\\');
    if (slash == std::u16string::npos || slash + 1 == hive.size()) continue;
    const std::u16string name = hive.substr(slash + 1);
    bool match = (hive_path == system && name == kMachineSystem) ||
                 (hive_path == software && name == kMachineSoftware);
    if (!match && resolver_ && name.starts_with(kUserPrefix)) {
      const std::u16string sid = name.substr(std::char_traits<char16_t>::length(kUserPrefix));
      match = hive_path == resolver_->ProfileFolder(sid) + u"\\ntuser.dat";
    }
    if (match) return Finish(hive);
  }
  return {};
}

void SnapshotScanContext::SetProfileResolver(StartupAreas::IProfileResolver* resolver) {
  if (resolver_ && resolver_ != resolver) resolver_->Release(1);
  resolver_ = resolver;
}
