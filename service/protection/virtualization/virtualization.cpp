#include "service/protection/virtualization/virtualization.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "common/applog.h"
#include "common/strutil.h"
#include "common/win_files.h"
#include "common/win_paths.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/identity/token.h"
#include "platform/win/paths/drives.h"
#include "platform/win/sysinfo.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/feature_value.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/messages/file_helpers.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/incoming_commands.h"
#include "service/frame/messages/local_texts.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/messages/queue_store.h"
#include "service/protection/engine/engine_exports.h"

namespace {

constexpr uint32_t kFeatureProtectedNow = 20100;
constexpr uint32_t kFeatureProtectedOnBoot = 20101;
constexpr uint32_t kFeatureSessionLock = 20102;
constexpr uint32_t kFeatureProtectedLetter = 20104;
constexpr uint32_t kFeatureSystemPartition = 20105;
constexpr uint32_t kFeatureSaveAllChanges = 20106;
constexpr uint32_t kFeatureNoVmInSafeMode = 20107;
constexpr uint32_t kFeatureImage = 20108;
constexpr uint32_t kFeatureVpMounted = 20109;
constexpr uint32_t kFeatureVpLetter = 20110;
constexpr uint32_t kFeatureVpAutoMount = 20111;
constexpr uint32_t kFeatureVpReadOnly = 20112;
constexpr uint32_t kFeatureWipeAtStartup = 20113;
constexpr uint32_t kFeatureCachePercent = 20114;
constexpr uint32_t kFeatureTrustMode = 20200;
constexpr uint32_t kFeatureTrustModeAlt = 20215;
constexpr uint32_t kFeatureRunParameterPinned = 1000001;

constexpr int64_t kMonthMs = 2678400000LL;
constexpr int32_t kPlace = static_cast<int32_t>(0x80000004u);
constexpr uint64_t kMinimumCache = 536870912;
constexpr uint64_t kMemoryReserve = 2097152;
constexpr uint64_t kDefaultMemory = 268435456;

constexpr DWORD kFsctlLockVolume = 0x00090018;

std::mutex g_instance_mu;
Virtualization* g_instance = nullptr;  // guarded by g_instance_mu

std::mutex g_saver_mu;
FileSaverCalls g_saver;  // guarded by g_saver_mu

FileSaverCalls Saver() {
  std::lock_guard<std::mutex> g(g_saver_mu);
  return g_saver;
}

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

std::u16string Wide(const std::string& pathname_cp) {
  return win::from_pathname_cp(pathname_cp.c_str());
}

// The first character of the system folder.
char16_t SystemDriveLetter() {
  char16_t dir[260] = {};
  if (win::os::GetSystemDirectoryW(dir, 260) == 0 || !dir[0]) return u'C';
  return Upper(dir[0]);
}

}  // namespace

// ---- the default engine: the exports and the platform ----

DWORD VirtEngine::InitEngine() { return VykInitEngine(nullptr, nullptr); }
std::u16string VirtEngine::CachePath() { return TheEngineClient().CachePath(); }
std::u16string VirtEngine::RunParameterPath() { return TheEngineClient().RunParameterPath(); }
DWORD VirtEngine::SetProtectionOnBoot(int protect) { return VykSetProtectionOnBoot(protect); }
DWORD VirtEngine::EnableProtectionNow() { return VykEnableProtectionNow(); }
DWORD VirtEngine::SetShutdownAction(int action) { return VykSetShutdownAction(action); }
DWORD VirtEngine::GetShutdownAction(int* action) { return VykGetShutdownAction(action); }
DWORD VirtEngine::IsProtected(int* state) { return VykIsProtected(state); }
DWORD VirtEngine::GetLimitedCacheMode(int* limited) { return VykGetLimitedCacheMode(limited); }
DWORD VirtEngine::GetProtectedDriveLetter(WCHAR* letter) {
  return VykGetProtectedDriveLetter(letter);
}
DWORD VirtEngine::GetSystemPartition(WCHAR* buffer, DWORD size) {
  return VykGetSystemPartition(buffer, size);
}
DWORD VirtEngine::GetEnableInSafeMode(int* enabled) { return VykGetEnableInSafeMode(enabled); }
DWORD VirtEngine::SetEnableInSafeMode(int enable) { return VykSetEnableInSafeMode(enable); }
DWORD VirtEngine::SpMount(WCHAR letter, int read_only, int hidden) {
  return VykSpMount(letter, read_only, hidden);
}
DWORD VirtEngine::SpIsMounted(WCHAR* letter, int* read_only) {
  return VykSpIsMounted(letter, read_only);
}
DWORD VirtEngine::SpDismount() { return VykSpDismount(); }
DWORD VirtEngine::SpReserve(uint64_t sectors, uint64_t* free_sectors) {
  return TheEngineClient().ReserveForWritesPast(sectors, free_sectors);
}
DWORD VirtEngine::VpGetImagePath(WCHAR* buffer, DWORD size) {
  return VykVpGetImagePath(buffer, size);
}
DWORD VirtEngine::VpSetImagePath(const WCHAR* path) { return VykVpSetImagePath(path); }
DWORD VirtEngine::VpGetEnableAutoMount() { return VykVpGetEnableAutoMount(); }
DWORD VirtEngine::VpEnableAutoMount(int enable) { return VykVpEnableAutoMount(enable); }
DWORD VirtEngine::VpGetReadOnly(int* read_only) { return VykVpGetReadOnly(read_only); }
DWORD VirtEngine::VpSaveReadOnly(int read_only) { return VykVpSaveReadOnly(read_only); }
DWORD VirtEngine::VpSetReadOnly(int read_only) { return VykVpSetReadOnly(read_only); }
DWORD VirtEngine::VpGetMountLetter(WCHAR* letter) { return VykVpGetMountLetter(letter); }
DWORD VirtEngine::VpSetMountLetter(WCHAR letter) { return VykVpSetMountLetter(letter); }
DWORD VirtEngine::VpMount() { return VykVpMount(); }
DWORD VirtEngine::VpIsMounted(WCHAR* letter) { return VykVpIsMounted(letter); }
DWORD VirtEngine::VpDismount(int force) { return VykVpDismount(force); }
DWORD VirtEngine::EnableNowForAdditionalPartition(WCHAR letter, BYTE enable) {
  return VykEnableProtectionNowForAdditionalPartition(letter, enable);
}
DWORD VirtEngine::EnableOnBootForAdditionalPartition(WCHAR letter, BYTE enable) {
  return VykEnableProtectionOnBootForAdditionalPartition(letter, enable);
}
DWORD VirtEngine::EnumAdditionalPartitionStatus(AdditionalPartitionStatus** array, DWORD* count) {
  return VykEnumAdditionalPartitionStatus(array, count);
}
DWORD VirtEngine::NotifyCacheOverflow(HANDLE event) { return VykNotifyCacheOverflow(event); }
void VirtEngine::CancelOverflowWait() { TheEngineClient().CancelOverflowWait(); }

bool VirtEngine::FreeBytes(const std::u16string& root, uint64_t* out) {
  uint64_t total = 0, free_total = 0;
  return GetDiskFreeSpaceExW(root.c_str(), out, &total, &free_total) != 0;
}

bool VirtEngine::MemoryBytes(uint64_t* out) {
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  if (!GlobalMemoryStatusEx(&m)) return false;
  *out = m.ullTotalPhys;
  return true;
}

bool VirtEngine::IsNtfs(char16_t letter) {
  const char root[] = {static_cast<char>(letter), ':', '\\', 0};
  return win::is_ntfs_volume(root, true);
}

bool VirtEngine::FlushVolume(char16_t letter) { return ::FlushVolume(static_cast<char>(letter)); }

bool VirtEngine::Browsable(const std::u16string& folder) {
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((folder + u"\\*.*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return true;
}

void SetFileSaverCalls(FileSaverCalls calls) {
  std::lock_guard<std::mutex> g(g_saver_mu);
  g_saver = std::move(calls);
}

// ---- the object ----

// The additional-partition calls of the host interface.
class Virtualization::HostCalls final : public IVirtualizationCalls {
 public:
  explicit HostCalls(Virtualization& v) : v_(v) {}
  bool VirtualizeAdditionalPartition(const std::u16string& path, bool enable) override {
    return v_.VirtualizeAdditionalPartition(path, enable);
  }
  bool VirtualizeAdditionalPartitionAfterReboot(const std::u16string& path, bool enable) override {
    return v_.VirtualizeAdditionalPartitionAfterReboot(path, enable);
  }
  bool EnumAdditionalPartitions(std::vector<std::pair<char16_t, uint32_t>>* out) override {
    std::vector<AdditionalPartitionStatus> list;
    out->clear();
    if (!v_.EnumAdditionalPartitions(&list)) return false;
    for (const auto& e : list) out->push_back({static_cast<char16_t>(e.DriveLetter), e.Flags});
    return true;
  }

 private:
  Virtualization& v_;
};

std::u16string Virtualization::RealVolumePrefix() {
  return std::u16string(u"\\\\.\\") + kRealVolumeName + u"\\";
}

Virtualization::Virtualization(VirtEngine& engine, ServiceQueue& queue)
    : engine_(engine), queue_(queue) {}

Virtualization::~Virtualization() {
  // A failed Init leaves the callback thread running, and no Stop follows.
  EndCallbackThread();
  if (host_calls_ && GetVirtualizationCalls() == host_calls_.get()) SetVirtualizationCalls(nullptr);
  std::lock_guard<std::mutex> g(g_instance_mu);
  if (g_instance == this) g_instance = nullptr;
}

Virtualization* Virtualization::Instance() {
  std::lock_guard<std::mutex> g(g_instance_mu);
  return g_instance;
}

bool Virtualization::protected_now() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return protected_now_;
}
bool Virtualization::session_lock() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return session_lock_;
}
int32_t Virtualization::driver_shutdown_action() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return shutdown_action_;
}
std::string Virtualization::cache_path() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return cache_path_;
}

void Virtualization::PostCommand(int32_t id, CommandData* record) {
  queue_.PostCommand(id, record);
}

void Virtualization::NotifyConfigurationChanged() {
  PostCommand(QCMD_NOTIFY_CONFIGURATION_CHANGED, nullptr);
}

void Virtualization::ExcludeFromSnapshots(const std::string& path) {
  if (CommandData* r = CreatePathCommandData(Wide(path)))
    PostCommand(QCMD_EXCLUDE_FROM_SNAPSHOTS, r);
}

void Virtualization::NotifyRealPartitionMounted(char16_t letter) {
  if (CommandData* r = CreateByteCommandData(static_cast<uint8_t>(letter)))
    PostCommand(QCMD_REAL_PARTITION_MOUNTED, r);
}

void Virtualization::NotifyMount(bool mount, bool succeeded) {
  try {
    const char16_t* item = mount ? (succeeded ? u"Mounting of Virtual Disk succeeded"
                                              : u"Mounting of Virtual Disk failed")
                                 : (succeeded ? u"Dismounting of Virtual Disk succeeded"
                                              : u"Dismounting of Virtual Disk failed");
    CommandData* r = CreateProgressData(
        4, 1, 1, mount ? u"Mounting of Virtual Disk" : u"Dismounting of Virtual Disk", 100, item);
    if (!r) throw std::bad_alloc();
    PostCommand(QCMD_PROGRESS, r);
  } catch (const std::exception& e) {
    applog_write(2, "VirtualizationHandler::NotifyMount", "%s", e.what());
  }
}

void Virtualization::StoreLocalMessage(const char* text, int64_t duration_ms, int32_t priority) {
  Messaging::Instance().sendLocalMessage(text, duration_ms, priority, kPlace, db_);
}

bool Virtualization::IsLimitedCacheMode() {
  int limited = 0;
  return engine_.GetLimitedCacheMode(&limited) == 0 && limited == 1;
}

void Virtualization::LimitedModeNotice() {
  if (IsLimitedCacheMode()) StoreLocalMessage(GetLocalMessageText(76), kMonthMs, 10001);
}

bool Virtualization::TrustModeOn(bool* known) {
  *known = false;
  if (!db_) return false;
  FeatureValue f[2] = {FeatureValue(kFeatureTrustMode, ""), FeatureValue(kFeatureTrustModeAlt, "")};
  if (!db_->GetFeatures(f, 2)) return false;
  *known = true;
  return std::strcmp(f[0].value, "1") == 0 || std::strcmp(f[1].value, "1") == 0;
}

bool Virtualization::FileExists(const std::string& path) {
  return !path.empty() && GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// ---- reported values ----

bool Virtualization::GetFeatureFlag(uint32_t id, uint8_t* value) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  switch (id) {
    case kFeatureProtectedNow:
      *value = protected_now_;
      return true;
    case kFeatureProtectedOnBoot:
      *value = protected_on_boot_;
      return true;
    case kFeatureSessionLock:
      *value = session_lock_;
      return true;
    case kFeatureSaveAllChanges:
      *value = save_all_changes_;
      return true;
    case kFeatureNoVmInSafeMode:
      *value = no_vm_in_safe_mode_;
      return true;
    case kFeatureVpAutoMount:
      *value = vp_auto_mount_;
      return true;
    case kFeatureVpReadOnly:
      *value = vp_read_only_;
      return true;
    case kFeatureWipeAtStartup:
      *value = wipe_at_startup_;
      return true;
    case kFeatureRunParameterPinned:
      *value = run_parameter_pinned_;
      return true;
    case kFeatureProtectedLetter:
      *value = static_cast<uint8_t>(protected_letter_);
      return true;
    case kFeatureVpLetter:
      *value = static_cast<uint8_t>(vp_letter_);
      return true;
    case kFeatureSystemPartition:
      *value = system_partition_.empty() ? 0 : static_cast<uint8_t>(system_partition_[0]);
      return true;
    case kFeatureImage:
      *value = image_known_;
      return true;
    case kFeatureVpMounted:
      *value = vp_mounted_;
      return true;
    default:
      return false;
  }
}

bool Virtualization::GetFeature(uint32_t id, char* buffer, size_t size) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!buffer || size == 0) return false;
  auto put = [&](const std::string& text) {
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return true;
  };
  auto flag = [&](bool v) { return put(v ? "1" : "0"); };
  auto letter = [&](char16_t c) {
    if (size < 2) return false;
    return put(c ? std::string(1, static_cast<char>(c)) : std::string());
  };
  switch (id) {
    case kFeatureProtectedNow:
      return flag(protected_now_);
    case kFeatureProtectedOnBoot:
      return flag(protected_on_boot_);
    case kFeatureSessionLock:
      return flag(session_lock_);
    case kFeatureSaveAllChanges:
      return flag(save_all_changes_);
    case kFeatureNoVmInSafeMode:
      return flag(no_vm_in_safe_mode_);
    case kFeatureVpAutoMount:
      return flag(vp_auto_mount_);
    case kFeatureVpReadOnly:
      return flag(vp_read_only_);
    case kFeatureWipeAtStartup:
      return flag(wipe_at_startup_);
    case kFeatureProtectedLetter:
      return letter(protected_letter_);
    case kFeatureVpLetter:
      return letter(vp_letter_);
    case kFeatureSystemPartition:
      return put(system_partition_);
    case kFeatureImage:
      return put(image_known_ ? image_path_ : std::string());
    case kFeatureVpMounted:
      return put(vp_mounted_ && mounted_letter_ ? std::string(1, static_cast<char>(mounted_letter_))
                                                : std::string());
    default:
      return false;
  }
}

bool Virtualization::FlushStates(DBHandlerGeneric* db) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  try {
    DBHandlerGeneric* h = db ? db : db_;
    int32_t one = 1;
    if (!state_changed_.compare_exchange_strong(one, 1)) return true;
    if (!h) return false;
    static constexpr uint32_t kIds[] = {
        kFeatureProtectedNow,    kFeatureProtectedOnBoot, kFeatureSessionLock,
        kFeatureProtectedLetter, kFeatureSystemPartition, kFeatureSaveAllChanges,
        kFeatureNoVmInSafeMode,  kFeatureImage,           kFeatureVpMounted,
        kFeatureVpLetter,        kFeatureVpAutoMount,     kFeatureVpReadOnly};
    std::vector<FeatureValue> list;
    std::vector<std::pair<uint32_t, std::string>> settings;
    for (uint32_t id : kIds) {
      char text[FeatureValue::kValueSize] = {};
      GetFeature(id, text, sizeof text);
      // A setting the object has not changed since it last read it stays
      // as stored: a client may have changed it since, its command 24
      // still queued, and the object's old value would undo that change.
      const bool setting = id == kFeatureSaveAllChanges || id == kFeatureNoVmInSafeMode ||
                           id == kFeatureVpLetter || id == kFeatureVpAutoMount ||
                           id == kFeatureVpReadOnly;
      if (setting) {
        auto it = synced_settings_.find(id);
        if (it != synced_settings_.end() && it->second == text) continue;
        settings.emplace_back(id, text);
      }
      list.emplace_back(id, text);
    }
    state_changed_.store(0);
    if (!h->SetFeatures(list)) return false;
    for (auto& [id, text] : settings) synced_settings_[id] = text;
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "Virtualization::FlushStates", "%s", e.what());
  }
  return false;
}

// ---- the status pipeline ----

bool Virtualization::CheckProtectionStatus(int32_t status, bool* reboot_needed) {
  int state = 0;
  if (engine_.IsProtected(&state) != 0) return false;
  std::lock_guard<std::recursive_mutex> g(lock_);
  switch (status) {
    case PROTECTION_ON:
      if (protected_on_boot_) {
        if (!protected_now_) *reboot_needed = true;
        return true;
      }
      return state == 1;
    case SESSION_LOCK:
      if (state & 1) return true;
      return state == 2;
    case PROTECTION_OFF:
      if (!protected_on_boot_) {
        if (protected_now_ || (state & 2)) *reboot_needed = true;
        return true;
      }
      *reboot_needed = true;
      return false;
    default:
      return false;
  }
}

bool Virtualization::SetProtectionStatus(int32_t status, bool* reboot_needed) {
  constexpr const char* kWho = "Virtualization::SetProtectionStatus";
  applog_write(7, kWho, "SetProtectionStatus: stage 10");
  *reboot_needed = false;
  bool result = false;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (status == PROTECTION_OFF) {
      const DWORD e = engine_.SetProtectionOnBoot(0);
      if (e == 0) {
        applog_write(5, kWho, "protection set to PROTECTION_OFF");
        *reboot_needed = protected_now_;
        protected_on_boot_ = false;
        state_changed_.store(1);
        result = true;
      } else {
        applog_write(3, kWho, "VykSetProtection(%d) returned %d", 0, static_cast<int>(e));
      }
    } else if (status == PROTECTION_ON) {
      bool cache = session_lock_;
      if (!cache) {
        cache = CreateDiskCache();
        if (cache) ExcludeFromSnapshots(cache_path_);
      }
      // The boot flag without a cache would protect the next boot without
      // one: it is set only when the cache is there.
      const DWORD e = cache ? engine_.SetProtectionOnBoot(1) : 0;
      if (cache && e == 0) {
        applog_write(5, kWho, "protection set to PROTECTION_ON");
        *reboot_needed = !protected_now_;
        protected_on_boot_ = true;
        state_changed_.store(1);
        result = true;
      } else {
        applog_write(3, kWho, "CreateDiskCache() returned %d, VykSetProtection(%d) returned %d",
                     cache ? 1 : 0, 1, static_cast<int>(e));
      }
    } else if (protected_now_ || session_lock_) {
      // A running session keeps its cache: a second start would delete it
      // under the driver.
      applog_write(3, kWho, "Wrong protection status or protection is already active");
    } else if (CreateDiskCache() && engine_.FlushVolume(protected_letter_)) {
      applog_write(7, kWho, "SetProtectionStatus: stage 12");
      ExcludeFromSnapshots(cache_path_);
      const DWORD e = engine_.EnableProtectionNow();
      if (e != 0) {
        applog_write(3, kWho, "VykSessionLock() returned %d", static_cast<int>(e));
      } else {
        applog_write(7, kWho, "SetProtectionStatus: stage 13");
        applog_write(5, kWho, "protection set to SESSION_LOCK");
        MountRealPartition(nullptr, true, true);
        LimitedModeNotice();
        engine_.SetShutdownAction(shutdown_action_);
        session_lock_ = true;
        state_changed_.store(1);
        result = true;
      }
    }
  }
  if ((protected_now() || session_lock())) {
    FileSaverCalls saver = Saver();
    if (saver.on_file_list_set) saver.on_file_list_set(3);
  }
  if (result) {
    applog_write(7, kWho, "SetProtectionStatus: stage 15");
    NotifyConfigurationChanged();
  }
  return result;
}

// ---- disk cache ----

bool Virtualization::CreateDiskCache() {
  constexpr const char* kWho = "Virtualization::CreateDiskCache";
  std::lock_guard<std::recursive_mutex> g(lock_);
  // A wipe still running would write into the new cache.
  wiper_.Stop();
  wiper_.ResetAndDelete();
  if (cache_path_.empty()) return false;
  int64_t p = db_ ? GetFeatureInt(db_, kFeatureCachePercent) : -1;
  if (p < 0) p = 50;
  if (p > 100) p = 100;
  const std::u16string wide = Wide(cache_path_);
  uint64_t current = 0;
  {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(wide.c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      current = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
      FindClose(find);
    }
  }
  const char16_t letter =
      protected_letter_ ? protected_letter_ : (wide.empty() ? u'C' : Upper(wide[0]));
  const std::u16string root{letter, u':', u'\\'};
  uint64_t free_bytes = 0;
  if (!engine_.FreeBytes(root, &free_bytes)) {
    applog_write(3, kWho, "Cannot get free disk space for %s: %d", vyk::u8(root).c_str(),
                 static_cast<int>(GetLastError()));
    DeleteFileW(wide.c_str());
    return false;
  }
  uint64_t memory = 0;
  if (!engine_.MemoryBytes(&memory)) {
    applog_write(4, kWho, "Cannot get RAM size: %d", static_cast<int>(GetLastError()));
    memory = kDefaultMemory;
  }
  const uint64_t maximum = engine_.IsNtfs(letter) ? UINT64_MAX : 0xFFFFFFFFull;
  const uint64_t size = EstimateDiskCacheSize(static_cast<uint64_t>(p), current, free_bytes,
                                              memory + kMemoryReserve, kMinimumCache, maximum);
  // The numbers go with each failure, so that the user sees what to change
  // (room on the volume, the memory the machine reports, the percentage).
  const auto mib = [](uint64_t v) { return static_cast<unsigned long long>(v >> 20); };
  if (size == 0) {
    applog_write(
        3, kWho,
        "EstimateDiskCacheSize failed: %llu MiB free on %s (with %llu MiB of the present cache) "
        "is not above the reserve of %llu MiB (the memory, %llu MiB, plus 2 MiB); the cache needs "
        "at "
        "least %llu MiB beyond it",
        mib(free_bytes), vyk::u8(root).c_str(), mib(current), mib(memory + kMemoryReserve),
        mib(memory), mib(kMinimumCache));
    DeleteFileW(wide.c_str());
    return false;
  }
  // Only the driver reads the cache, below the file system, and it writes
  // each sector before it reads it: its clusters need not be written now.
  if (size != current && !CreateLargeFile(cache_path_.c_str(), size, true, nullptr, false)) {
    applog_write(
        3, kWho,
        "Cannot make the cache of %llu MiB (%lld%% of the room past the reserve of %llu MiB, "
        "at least %llu MiB): %llu MiB free on %s",
        mib(size), static_cast<long long>(p), mib(memory + kMemoryReserve), mib(kMinimumCache),
        mib(free_bytes), vyk::u8(root).c_str());
    DeleteFileW(wide.c_str());
    return false;
  }
  win::ProtectFileAgainstDefragmentation(wide.c_str());
  return true;
}

void Virtualization::DeleteDiskCache() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (cache_path_.empty()) {
    applog_write(4, "Virtualization::DeleteDiskCache", "Cannot delete cache file - path is empty");
    return;
  }
  const std::u16string wide = Wide(cache_path_);
  if (!engine_.IsNtfs(wide.empty() ? u'C' : Upper(wide[0]))) return;
  wiper_.Start();
}

// ---- the real partition ----

bool Virtualization::MountRealPartition(char16_t* letter_out, bool forced, bool hidden) {
  constexpr const char* kWho = "Virtualization::MountRealPartition";
  std::lock_guard<std::recursive_mutex> g(lock_);
  applog_write(7, kWho, "Mounting real partition");
  if (!forced && !protected_now_ && !session_lock_) {
    ++mount_count_;
    if (letter_out) *letter_out = SystemDriveLetter();
    return true;
  }
  WCHAR letter = 0;
  int read_only = 0;
  if (engine_.SpIsMounted(&letter, &read_only) == 0) {
    ++mount_count_;
    if (letter_out) {
      *letter_out = letter;
      NameRealPartitionLetter(letter);
      NotifyRealPartitionMounted(letter);
    }
    return true;
  }
  if (engine_.SpMount(0, 0, hidden ? 1 : 0) != 0) {
    applog_write(3, kWho, "VirtAPI unable to perform operation");
    return false;
  }
  bool ok = engine_.SpIsMounted(&letter, &read_only) == 0;
  if (ok) {
    // The machine mounts the device's folder just after the driver's
    // answer: the check waits for it.
    const std::u16string folder = hidden
                                      ? RealVolumePrefix().substr(0, RealVolumePrefix().size() - 1)
                                      : std::u16string{letter, u':'};
    ok = engine_.Browsable(folder);
    for (int waited = 0; !ok && waited < engine_.BrowseWaitMs(); waited += 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ok = engine_.Browsable(folder);
    }
  }
  if (!ok) {
    applog_write(3, kWho, "VirtAPI mounted but the drive is not available");
    return false;
  }
  NameRealPartitionLetter(letter);
  NotifyRealPartitionMounted(letter);
  ++mount_count_;
  if (letter_out) *letter_out = letter;
  return true;
}

void Virtualization::NameRealPartitionLetter(char16_t letter) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  const std::u16string drive{letter, u':'};
  if (!named_letter_.empty() && named_letter_ != drive) ForgetRealPartitionLetter();
  char16_t target[512] = {};
  // A visible mount's letter is the mount manager's already.
  if (QueryDosDeviceW(drive.c_str(), target, 512) != 0) return;
  if (QueryDosDeviceW(kRealVolumeName, target, 512) == 0) return;
  if (!DefineDosDeviceW(vyk::win::DDD_RAW_TARGET_PATH | vyk::win::DDD_NO_BROADCAST_SYSTEM,
                        drive.c_str(), target)) {
    applog_write(3, "Virtualization::MountRealPartition",
                 "Cannot name %c: for the real partition (%lu)", static_cast<char>(letter),
                 static_cast<unsigned long>(GetLastError()));
    return;
  }
  named_letter_ = drive;
  named_target_ = target;
}

void Virtualization::ForgetRealPartitionLetter() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (named_letter_.empty()) return;
  DefineDosDeviceW(vyk::win::DDD_RAW_TARGET_PATH | vyk::win::DDD_REMOVE_DEFINITION |
                       vyk::win::DDD_EXACT_MATCH_ON_REMOVE,
                   named_letter_.c_str(), named_target_.c_str());
  named_letter_.clear();
  named_target_.clear();
}

bool Virtualization::DismountRealPartition(bool forced) {
  constexpr const char* kWho = "Virtualization::DismountRealPartition";
  applog_write(7, kWho, "current SP mount count is %d", mount_count_.load());
  if (!forced) {
    // Never below 0: a dismount without a mount must not eat the next
    // holder's count.
    int32_t n = mount_count_.load();
    while (n > 0 && !mount_count_.compare_exchange_weak(n, n - 1)) {
    }
    if (n - 1 > 0) return true;
  }
  const bool ok = engine_.SpDismount() == 0;
  if (forced) mount_count_.store(0);
  if (ok) ForgetRealPartitionLetter();
  return ok;
}

// ---- the virtual partition ----

namespace {

// The image as the kernel will open it: a regular file with one name,
// reached from its drive's root without a symbolic link at any step (the
// kernel opens it with all rights, so a link or a second name would make any
// file of the machine the volume). Its owner, or none.
std::optional<uid_t> LoneImageOwner(const std::string& image_path) {
  const std::u16string wide = win::from_pathname_cp(image_path.c_str());
  if (wide.size() < 4 || wide[1] != u':' || wide[2] != u'\\') return std::nullopt;
  const auto root = win::host_path(wide.substr(0, 3));
  const auto host = win::host_path(wide);
  if (!root || !host) return std::nullopt;
  std::string base = *root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (host->size() <= base.size() + 1 || host->compare(0, base.size(), base) != 0 ||
      (*host)[base.size()] != '/')
    return std::nullopt;
  const int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(
      ::syscall(SYS_openat2, dir, host->c_str() + base.size() + 1, &how, sizeof how));
  ::close(dir);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool lone = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  ::close(fd);
  if (!lone) return std::nullopt;
  return st.st_uid;
}

}  // namespace

bool Virtualization::CreateVirtualPartition(const std::string& image_path, int64_t size,
                                            HANDLE token) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (image_known_) return false;
  // Only under the caller's identity: the service's rights would let any
  // file become a volume image.
  if (!token || !ImpersonateLoggedOnUser(token)) return false;
  bool there = false;
  const std::u16string wide = Wide(image_path);
  if (size != 0) {
    there = CreateLargeFile(image_path.c_str(), static_cast<uint64_t>(size), false);
  } else {
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    there = h != INVALID_HANDLE_VALUE;
    if (there) CloseHandle(h);
  }
  RevertToSelf();
  std::optional<uid_t> owner = there ? LoneImageOwner(image_path) : std::nullopt;
  if (there && !owner)
    applog_write(3, "Virtualization::CreateVirtualPartition",
                 "`%s` is no regular file of its own name, reached without a link",
                 image_path.c_str());
  // Only the caller's own image: another user's, left where the caller
  // looks (a shared folder), would stay that user's to read and change.
  vyk::win::TokenIdentity caller;
  if (owner && (!vyk::win::token_identity(token, &caller) || caller.uid != *owner)) {
    applog_write(3, "Virtualization::CreateVirtualPartition",
                 "`%s` belongs to uid %d, not to the caller (uid %d)", image_path.c_str(),
                 static_cast<int>(*owner), static_cast<int>(caller.uid));
    owner.reset();
  }
  if (owner && engine_.VpSetImagePath(wide.c_str()) == 0) {
    image_known_ = true;
    image_path_ = image_path;
    image_owner_ = owner;
    state_changed_.store(1);
  }
  if (state_changed_.load()) NotifyConfigurationChanged();
  return image_known_;
}

bool Virtualization::MountVirtualPartition(HANDLE token) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  bool result = false;
  if (vp_mounted_) {
    result = true;
  } else {
    bool refused = false;
    if (token) {
      engine_.VpSetReadOnly(vp_read_only_ ? 1 : 0);
      if (ImpersonateLoggedOnUser(token)) {
        refused = vp_letter_ && ((GetLogicalDrives() >> (Upper(vp_letter_) - u'A')) & 1);
        RevertToSelf();
      }
    }
    if (!refused) {
      const std::optional<uid_t> owner =
          FileExists(image_path_) ? LoneImageOwner(image_path_) : std::nullopt;
      if (!FileExists(image_path_)) {
        image_known_ = false;
        state_changed_.store(1);
      } else if (!owner || (image_owner_ && *owner != *image_owner_)) {
        applog_write(
            3, "Virtualization::MountVirtualPartition",
            "`%s` changed since it was registered (a link, another owner or type): not mounted",
            image_path_.c_str());
      } else {
        win::ProtectFileAgainstDefragmentation(Wide(image_path_).c_str());
        WCHAR letter = 0;
        if (engine_.VpMount() == 0 && engine_.VpIsMounted(&letter) == 0) {
          vp_letter_ = letter;
          mounted_letter_ = letter;
          vp_mounted_ = true;
          state_changed_.store(1);
          UpdateExcludedFileList(true);
          result = true;
        }
      }
    }
  }
  if (state_changed_.load()) NotifyConfigurationChanged();
  NotifyMount(true, result);
  return result;
}

namespace {

bool AcquireSafeUmnount(char16_t letter, HANDLE* volume) {
  const char16_t path[] = {u'\\', u'\\', u'.', u'\\', letter, u':', 0};
  *volume = CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
  if (*volume == INVALID_HANDLE_VALUE) {
    applog_write(3, "AcquireSafeUmnount", "CreateFile() for %s failed with error %d",
                 vyk::u8(path).c_str(), static_cast<int>(GetLastError()));
    return false;
  }
  DWORD n = 0;
  if (!DeviceIoControl(*volume, kFsctlLockVolume, nullptr, 0, nullptr, 0, &n, nullptr)) {
    applog_write(3, "AcquireSafeUmnount", "FSCTL_LOCK_VOLUME for %s failed with error %d",
                 vyk::u8(path).c_str(), static_cast<int>(GetLastError()));
    CloseHandle(*volume);
    *volume = INVALID_HANDLE_VALUE;
    return false;
  }
  return true;
}

}  // namespace

bool Virtualization::DismountVirtualPartition(bool forced) {
  constexpr const char* kWho = "Virtualization::DismountVirtualPartition";
  std::lock_guard<std::recursive_mutex> g(lock_);
  bool result = false;
  if (!vp_mounted_) {
    result = true;
  } else {
    bool lockable = forced;
    for (int i = 0; i < 3 && !lockable; ++i) {
      HANDLE v = INVALID_HANDLE_VALUE;
      lockable = AcquireSafeUmnount(mounted_letter_, &v);
      if (lockable) CloseHandle(v);
    }
    if (lockable) {
      bool ok = engine_.VpDismount(1) == 0;
      if (!ok) {
        applog_write(3, kWho, "Safe unmount failed, trying forced");
        ok = engine_.VpDismount(1) == 0;
        if (!ok) applog_write(3, kWho, "VykDismountVP() failed");
      }
      if (ok) {
        vp_mounted_ = false;
        mounted_letter_ = 0;
        state_changed_.store(1);
        result = true;
      }
    }
  }
  if (state_changed_.load()) NotifyConfigurationChanged();
  NotifyMount(false, result);
  return result;
}

void Virtualization::UpdateExcludedFileList(bool forced) {
  if (!db_) return;
  if (!forced) {
    FileList present;
    if (GetFileList(*db_, 4, false, &present) && !present.values.empty()) return;
  }
  static const PredefinedListEntry kEntries[] = {{0, u""}, {4, u""}};
  std::vector<std::u16string> list;
  if (!GetPredefinedList(kEntries, 2, &list)) return;
  std::lock_guard<std::recursive_mutex> g(lock_);
  list.push_back(Wide(image_path_));
  list.push_back(Wide(cache_path_));
  std::vector<int32_t> enabled(list.size(), 1);
  SetFileList(*db_, 4, list, enabled, false, false, false);
}

// ---- additional partitions ----

namespace {

char16_t FirstUpper(const std::u16string& path) {
  std::u16string up = path;
  for (auto& c : up) c = Upper(c);
  return up.empty() ? 0 : up[0];
}

}  // namespace

bool Virtualization::VirtualizeAdditionalPartition(const std::u16string& drive_path, bool enable) {
  const DWORD e = engine_.EnableNowForAdditionalPartition(FirstUpper(drive_path), enable ? 1 : 0);
  if (e) {
    applog_write(3, "Virtualization::VirtualizeAdditionalPartition",
                 "VykEnableProtectionNowForAdditionalPartition returned error - %i",
                 static_cast<int>(e));
    return false;
  }
  return true;
}

bool Virtualization::VirtualizeAdditionalPartitionAfterReboot(const std::u16string& drive_path,
                                                              bool enable) {
  const DWORD e =
      engine_.EnableOnBootForAdditionalPartition(FirstUpper(drive_path), enable ? 1 : 0);
  if (e) {
    applog_write(3, "Virtualization::VirtualizeAdditionalPartitionAfterReboot",
                 "VykEnableProtectionOnBootForAdditionalPartition returned error - %i",
                 static_cast<int>(e));
    return false;
  }
  return true;
}

bool Virtualization::EnumAdditionalPartitions(std::vector<AdditionalPartitionStatus>* out) {
  out->clear();
  AdditionalPartitionStatus* array = nullptr;
  DWORD count = 0;
  const DWORD e = engine_.EnumAdditionalPartitionStatus(&array, &count);
  if (e) {
    applog_write(3, "Virtualization::EnumAdditionalPartitions",
                 "VykEnumAdditionalPartitionStatus returned error - %i", static_cast<int>(e));
    std::free(array);
    return false;
  }
  if (array) out->assign(array, array + count);
  std::free(array);
  return true;
}

void Virtualization::ProtectAdditionalPartitionsAgain() {
  constexpr const char* kWho = "Virtualization::Init";
  AdditionalPartitionStatus* array = nullptr;
  DWORD count = 0;
  const DWORD e = engine_.EnumAdditionalPartitionStatus(&array, &count);
  if (e) {
    applog_write(3, kWho, "VykEnumAdditionalPartitionStatus returned error - %i",
                 static_cast<int>(e));
    std::free(array);
    return;
  }
  for (DWORD i = 0; array && i < count; ++i) {
    if (!(array[i].Flags & kPartitionOnBootList)) continue;
    if (DWORD r = engine_.EnableNowForAdditionalPartition(array[i].DriveLetter, 1))
      applog_write(3, kWho, "VykEnableProtectionNowForAdditionalPartition returned error - %i",
                   static_cast<int>(r));
  }
  std::free(array);
}

// ---- start, settings and stop ----

bool Virtualization::Init(CallbackSlots& slots, DBHandlerGeneric* db) {
  constexpr const char* kWho = "Virtualization::Init";
  std::unique_lock<std::recursive_mutex> g(lock_);
  db_ = db;
  // The engine keeps the paths stored with the driver; the object takes
  // them from it.
  if (engine_.InitEngine() != 0) {
    applog_write(1, kWho, "VykInitEngine failed");
    return false;
  }
  const std::u16string cache = engine_.CachePath();
  cache_path_ = win::to_pathname_cp(cache.c_str());
  {
    std::lock_guard<std::mutex> ig(g_instance_mu);
    g_instance = this;
  }
  host_calls_ = std::make_unique<HostCalls>(*this);
  SetVirtualizationCalls(host_calls_.get());
  const std::u16string run_parameters = engine_.RunParameterPath();
  run_parameter_pinned_ =
      !run_parameters.empty() && win::ProtectFileAgainstDefragmentation(run_parameters.c_str());
  {
    WCHAR image[1024] = {};
    if (engine_.VpGetImagePath(image, 1024) == 0 && image[0]) {
      image_path_ = win::to_pathname_cp(image);
      image_known_ = FileExists(image_path_);
      if (image_known_) win::ProtectFileAgainstDefragmentation(image);
    }
  }
  WCHAR letter = 0;
  engine_.GetProtectedDriveLetter(&letter);
  protected_letter_ = letter;
  {
    WCHAR partition[100] = {};
    if (engine_.GetSystemPartition(partition, 100) == 0) system_partition_ = vyk::u8(partition);
  }
  ProtectAdditionalPartitionsAgain();
  if (protected_letter_ == 0) {
    applog_write(3, kWho, "VykLoadEngine() export not found or VykLoadEngine() failed");
    return false;
  }
  overflow_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  stop_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (overflow_event_ && stop_event_) callback_thread_ = std::thread([this] { CallbackThread(); });
  int action = 0;
  engine_.GetShutdownAction(&action);
  shutdown_action_ = action;
  int state = 0;
  if (engine_.IsProtected(&state) != 0) return false;

  FeatureValue wipe(kFeatureWipeAtStartup, "");
  if (db_ && db_->GetFeatures(&wipe, 1))
    wipe_at_startup_ = std::strcmp(wipe.value, "1") == 0;
  else
    wipe_at_startup_ = shutdown_action_ == 2;
  wiper_.Setup(db_, cache_path_, wipe_at_startup_);
  wiper_.LoadOffset();
  protected_on_boot_ = state & 1;
  if (state != 0) {
    applog_write(1, kWho, "Virtualization is on");
    protected_now_ = true;
    session_lock_ = true;
    bool known = false;
    if (TrustModeOn(&known) && known) MountRealPartition(nullptr, true, true);
    ExcludeFromSnapshots(cache_path_);
    LimitedModeNotice();
  } else {
    applog_write(1, kWho, "Virtualization is off");
    DeleteDiskCache();
    protected_now_ = false;
    session_lock_ = false;
  }
  save_all_changes_ = shutdown_action_ == 1;
  // Only the boot bit: writing the session's bit too would protect every
  // later boot after a service restart within a session lock.
  engine_.SetProtectionOnBoot(state & 1);
  int safe_mode = 1;
  engine_.GetEnableInSafeMode(&safe_mode);
  no_vm_in_safe_mode_ = safe_mode == 0;
  vp_auto_mount_ = engine_.VpGetEnableAutoMount() == 1;
  int ro = 0;
  engine_.VpGetReadOnly(&ro);
  vp_read_only_ = ro == 1;
  WCHAR wanted = 0;
  engine_.VpGetMountLetter(&wanted);
  vp_letter_ = wanted;
  if (image_known_ && engine_.VpSetImagePath(Wide(image_path_).c_str()) == 0 && vp_auto_mount_)
    MountVirtualPartition(nullptr);
  state_changed_.store(1);
  g.unlock();
  UpdateExcludedFileList(false);

  CallbackSlot slot;
  slot.query = [this](uint32_t id, int64_t* value) {
    uint8_t v = 0;
    if (!GetFeatureFlag(id, &v)) return false;
    *value = v;
    return true;
  };
  slot.text = [this](uint32_t id, char* buffer, size_t size) {
    return GetFeature(id, buffer, size);
  };
  slot.save_state = [this](DBHandlerGeneric& h) { return FlushStates(&h); };
  slots.Set(0, std::move(slot));
  if (db_) FlushStateToDatabase(*db_, &slots);
  registered_ = true;
  return true;
}

void Virtualization::SaveSettings() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  engine_.SetShutdownAction(shutdown_action_);
  engine_.SetEnableInSafeMode(no_vm_in_safe_mode_ ? 0 : 1);
  engine_.VpEnableAutoMount(vp_auto_mount_ ? 1 : 0);
  engine_.VpSaveReadOnly(vp_read_only_ ? 1 : 0);
  engine_.VpSetMountLetter(vp_letter_);
}

void Virtualization::OnConfigurationChanged() {
  constexpr const char* kWho = "Virtualization::OnConfigurationChanged";
  std::lock_guard<std::recursive_mutex> g(lock_);
  try {
    if (!db_) return;
    FeatureValue f[6] = {
        FeatureValue(kFeatureSaveAllChanges, ""), FeatureValue(kFeatureNoVmInSafeMode, ""),
        FeatureValue(kFeatureVpLetter, ""),       FeatureValue(kFeatureVpAutoMount, ""),
        FeatureValue(kFeatureVpReadOnly, ""),     FeatureValue(kFeatureWipeAtStartup, "")};
    if (!db_->GetFeatures(f, 6)) return;
    auto is1 = [](const FeatureValue& v) { return std::strcmp(v.value, "1") == 0; };
    bool save_all = is1(f[0]);
    if (save_all && !save_all_changes_) {
      FileSaverCalls saver = Saver();
      if (saver.has_saved_file && saver.has_saved_file()) {
        save_all = false;
        db_->SetFeature(kFeatureSaveAllChanges, "0");
        Messaging::Instance().sendLocalMessage(GetLocalMessageText(83), 3600000, 10001, kPlace,
                                               db_);
        PostCommand(QCMD_CONFIGURATION_CHANGED, nullptr);
        NotifyConfigurationChanged();
      }
    }
    save_all_changes_ = save_all;
    wipe_at_startup_ = is1(f[5]);
    shutdown_action_ = save_all ? 1 : 0;
    no_vm_in_safe_mode_ = is1(f[1]);
    vp_letter_ =
        f[2].value[0] ? Upper(static_cast<char16_t>(static_cast<unsigned char>(f[2].value[0]))) : 0;
    vp_auto_mount_ = is1(f[3]);
    vp_read_only_ = is1(f[4]);
    // What is stored now, as the object reports it (a letter upper-case),
    // for FlushStates to tell its own changes apart.
    for (const FeatureValue& v : f) {
      char text[FeatureValue::kValueSize] = {};
      if (v.id != kFeatureWipeAtStartup && GetFeature(v.id, text, sizeof text))
        synced_settings_[v.id] = text;
    }
    SaveSettings();
    int state = 0;
    WCHAR letter = 0;
    int ro = 0;
    bool known = false;
    if (engine_.IsProtected(&state) == 0 && state != 0 && engine_.SpIsMounted(&letter, &ro) != 0 &&
        TrustModeOn(&known) && known)
      MountRealPartition(nullptr, true, true);
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
  }
}

void Virtualization::PrepareForStop() {
  if (stop_event_) SetEvent(stop_event_);
}

void Virtualization::Stop() {
  if (!registered_) return;
  bool known = false;
  const bool keep_real = TrustModeOn(&known) || !known;
  // The offset of a wipe cut short, for the next run to resume at.
  wiper_.Stop();
  wiper_.StoreOffset();
  DismountVirtualPartition(true);
  SaveSettings();
  CommitCriticalFiles(false);
  if (!keep_real) DismountRealPartition(true);
  EndCallbackThread();
}
