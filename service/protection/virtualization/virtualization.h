// The service's control of virtual mode: the state of the virtualization
// driver as the service keeps it (the Virtualization object), the protection
// status pipeline, the disk cache, the real (direct-volume) partition, the
// virtual partition and the additional partitions, and the handler that
// carries out the queue commands 5 to 11 and 24 for them.
//
// The driver is reached through the engine's functions (engine_exports.h),
// behind VirtEngine so that tests can stand in for the driver and the
// machine.
//
// Threads: the handler's commands, Init and Stop run on the command loop's
// thread; the reported values are read from COM threads; the real partition
// is also mounted from the file saver's threads. Every field is guarded by
// the object's lock (recursive: the status pipeline mounts under it); the
// mount count and the state-changed flag are atomic as well.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/wintypes.h"
#include "platform/win/sync/handle.h"
#include "service/frame/messages/virtualization_requests.h"
#include "service/protection/engine/engine_client.h"
#include "service/protection/virtualization/cache_wiper.h"

class CallbackSlots;
class DBHandlerGeneric;
class ServiceQueue;

// The engine's functions and the few machine facts the virtualization
// control asks for. The default forwards to the exports and the platform.
class VirtEngine {
 public:
  virtual ~VirtEngine() = default;

  virtual DWORD InitEngine();
  // The engine client's paths after InitEngine.
  virtual std::u16string CachePath();
  virtual std::u16string RunParameterPath();
  virtual DWORD SetProtectionOnBoot(int protect);
  virtual DWORD EnableProtectionNow();
  virtual DWORD SetShutdownAction(int action);
  virtual DWORD GetShutdownAction(int* action);
  virtual DWORD IsProtected(int* state);
  virtual DWORD GetLimitedCacheMode(int* limited);
  virtual DWORD GetProtectedDriveLetter(WCHAR* letter);
  virtual DWORD GetSystemPartition(WCHAR* buffer, DWORD size);
  virtual DWORD GetEnableInSafeMode(int* enabled);
  virtual DWORD SetEnableInSafeMode(int enable);
  virtual DWORD SpMount(WCHAR letter, int read_only, int hidden);
  virtual DWORD SpIsMounted(WCHAR* letter, int* read_only);
  virtual DWORD SpDismount();
  // Free cache sectors held for writes past the session (EngineClient::
  // ReserveForWritesPast).
  virtual DWORD SpReserve(uint64_t sectors, uint64_t* free_sectors);
  virtual DWORD VpGetImagePath(WCHAR* buffer, DWORD size);
  virtual DWORD VpSetImagePath(const WCHAR* path);
  virtual DWORD VpGetEnableAutoMount();
  virtual DWORD VpEnableAutoMount(int enable);
  virtual DWORD VpGetReadOnly(int* read_only);
  virtual DWORD VpSaveReadOnly(int read_only);
  virtual DWORD VpSetReadOnly(int read_only);
  virtual DWORD VpGetMountLetter(WCHAR* letter);
  virtual DWORD VpSetMountLetter(WCHAR letter);
  virtual DWORD VpMount();
  virtual DWORD VpIsMounted(WCHAR* letter);
  virtual DWORD VpDismount(int force);
  virtual DWORD EnableNowForAdditionalPartition(WCHAR letter, BYTE enable);
  virtual DWORD EnableOnBootForAdditionalPartition(WCHAR letter, BYTE enable);
  // The array is malloc'ed; the caller frees it.
  virtual DWORD EnumAdditionalPartitionStatus(AdditionalPartitionStatus** array, DWORD* count);
  // The event is set when the driver reports that the cache runs low (a
  // cancelled wait sets nothing); CancelOverflowWait ends the wait and
  // forgets the event.
  virtual DWORD NotifyCacheOverflow(HANDLE event);
  virtual void CancelOverflowWait();

  // Free bytes available to the caller at root ("C:\"); false when unknown.
  virtual bool FreeBytes(const std::u16string& root, uint64_t* out);
  // Physical memory; false when unknown.
  virtual bool MemoryBytes(uint64_t* out);
  virtual bool IsNtfs(char16_t letter);
  virtual bool FlushVolume(char16_t letter);
  // A search for folder\*.* finds an entry.
  virtual bool Browsable(const std::u16string& folder);
  // The machine mounts a device's folder a moment after the driver answered.
  virtual int BrowseWaitMs() { return 10000; }
};

// What the file saver offers the virtualization control; installed by its
// handler, empty until then.
struct FileSaverCalls {
  std::function<void(int32_t list)> on_file_list_set;
  // A file was saved in this service run.
  std::function<bool()> has_saved_file;
};
void SetFileSaverCalls(FileSaverCalls calls);

class VirtualizationHandlerWork;

class Virtualization {
 public:
  // Real-volume prefix: "\\.\" + name + "\".
  static constexpr char16_t kRealVolumeName[] = u"83D7190E379A8418258E9BB516CD810F";
  static std::u16string RealVolumePrefix();

  Virtualization(VirtEngine& engine, ServiceQueue& queue);
  ~Virtualization();
  Virtualization(const Virtualization&) = delete;
  Virtualization& operator=(const Virtualization&) = delete;

  // The object while it is registered (from a successful Init on); null
  // otherwise.
  static Virtualization* Instance();

  bool Init(CallbackSlots& slots, DBHandlerGeneric* db);
  // Asks the callback thread to end (the handler's PrepareForStop).
  void PrepareForStop();
  void Stop();
  void SaveSettings();
  void OnConfigurationChanged();

  // ---- critical files past the virtualization ----
  // The service log (the "-log" value), copied with the critical files.
  void SetLogPath(std::u16string path);
  // Command 11 (updates: the update files) and the stop (the database).
  void CommitCriticalFiles(bool updates);
  // Closes the pool's idle connections and leaves its size at 0.
  void CloseDatabasePoolForced();
  // Tests: the data folder that holds the update files (the product's by
  // default).
  void SetDataFolder(std::u16string folder);
  virt_cache_wiper& wiper() { return wiper_; }

  // ---- the status pipeline ----
  bool SetProtectionStatus(int32_t status, bool* reboot_needed);
  bool CheckProtectionStatus(int32_t status, bool* reboot_needed);

  // ---- disk cache and partitions ----
  bool CreateDiskCache();
  void DeleteDiskCache();
  // letter_out (may be null) gets the letter; with a hidden mount the
  // device is reached at RealVolumePrefix().
  bool MountRealPartition(char16_t* letter_out, bool forced, bool hidden);
  bool DismountRealPartition(bool forced);
  bool CreateVirtualPartition(const std::string& image_path, int64_t size, HANDLE token);
  bool MountVirtualPartition(HANDLE token);
  bool DismountVirtualPartition(bool forced);
  void UpdateExcludedFileList(bool forced);

  // ---- additional partitions (any thread, no lock) ----
  bool VirtualizeAdditionalPartition(const std::u16string& drive_path, bool enable);
  bool VirtualizeAdditionalPartitionAfterReboot(const std::u16string& drive_path, bool enable);
  bool EnumAdditionalPartitions(std::vector<AdditionalPartitionStatus>* out);

  // ---- reported values ----
  bool GetFeatureFlag(uint32_t id, uint8_t* value);
  bool GetFeature(uint32_t id, char* buffer, size_t size);
  bool FlushStates(DBHandlerGeneric* db);

  bool IsLimitedCacheMode();
  int32_t mount_count() const { return mount_count_.load(); }
  bool protected_now() const;
  bool session_lock() const;
  int32_t driver_shutdown_action() const;
  std::string cache_path() const;

 private:
  friend class VirtualizationHandlerWork;
  void PostCommand(int32_t id, struct CommandData* record);
  void NotifyConfigurationChanged();
  void ExcludeFromSnapshots(const std::string& path);
  void NotifyRealPartitionMounted(char16_t letter);
  // A hidden mount has no drive letter, yet its letter is what callers get
  // and ask the device of: the letter names the direct volume in this
  // process alone, for as long as the mount stands.
  void NameRealPartitionLetter(char16_t letter);
  void ForgetRealPartitionLetter();
  void NotifyMount(bool mount, bool succeeded);
  void LimitedModeNotice();
  void StoreLocalMessage(const char* text, int64_t duration_ms, int32_t priority);
  // Features 20200 and 20215: *known false when they cannot be read.
  bool TrustModeOn(bool* known);
  bool FileExists(const std::string& path);
  void ProtectAdditionalPartitionsAgain();
  void CallbackThread();
  // Ends the callback thread and closes its events.
  void EndCallbackThread();
  // The path on the real volume of a path of the protected volume; empty
  // when the path is not on that volume.
  std::u16string RealVolumePath(const std::u16string& path);

  // Its own thread and stop; the object only starts, stops and configures
  // it.
  virt_cache_wiper wiper_;
  VirtEngine& engine_;
  ServiceQueue& queue_;

  bool protected_now_ = false;
  bool protected_on_boot_ = false;
  bool session_lock_ = false;
  bool vp_auto_mount_ = false;
  bool image_known_ = false;
  bool vp_mounted_ = false;
  char16_t mounted_letter_ = 0;
  bool vp_read_only_ = false;
  char16_t vp_letter_ = 0;
  char16_t protected_letter_ = 0;
  std::string system_partition_;  // UTF-8
  bool run_parameter_pinned_ = false;
  int32_t shutdown_action_ = 0;
  bool save_all_changes_ = false;
  bool wipe_at_startup_ = false;
  bool no_vm_in_safe_mode_ = false;
  std::atomic<int32_t> state_changed_{0};
  DBHandlerGeneric* db_ = nullptr;
  std::string image_path_;  // file-API code page
  // The image's owner when this run created or registered it: a mount
  // refuses the file once another owns it.
  std::optional<uid_t> image_owner_;
  std::string cache_path_;  // file-API code page
  std::atomic<int32_t> mount_count_{0};
  // The letter NameRealPartitionLetter defined and its target.
  std::u16string named_letter_, named_target_;
  mutable std::recursive_mutex lock_;
  bool registered_ = false;
  // The settings among the reported values (20106, 20107, 20110 to 20112)
  // as the database held them when the object last read or wrote them
  // (the first flush, at start, stores the driver's values).
  std::map<uint32_t, std::string> synced_settings_;
  std::u16string log_path_;
  std::u16string data_folder_;  // empty: the product's
  // The callback thread and its two auto-reset events; made by Init,
  // ended by Stop or the destructor.
  std::thread callback_thread_;
  HANDLE overflow_event_ = nullptr;
  HANDLE stop_event_ = nullptr;
  class HostCalls;
  std::unique_ptr<HostCalls> host_calls_;
};

// Installs the virtualization handler's work (over the engine's exports)
// as the "VirtualizationHandler" entry's, and command 4's monitoring part.
void InstallVirtualizationHandler();
// The same with another engine (tests); null removes it.
void InstallVirtualizationHandler(VirtEngine* engine);
