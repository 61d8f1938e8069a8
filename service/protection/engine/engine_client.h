// The service's one client of the virtualization driver: the private
// requests on "\\.\VYKSYSTEM", the driver's "Parameters" value, and the
// run-parameter record, which is rewritten through the driver's raw sector
// requests so that a change reaches the real disk even while the system
// volume is virtualized (the file system is the fallback).
//
// One global instance (TheEngineClient()) serves the exported engine
// functions (engine_exports.h). Tests make their own instances.
//
// Thread rules: the record copy, its load and every save are guarded by the
// engine lock (lock_), a recursive critical section; two saves at once would
// interleave their sector writes and leave a torn record. The device handle
// is opened once by Init and stays open; requests need no lock.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drivers/vyksystem/idea.h"
#include "drivers/vyksystem/vyksystem_interface.h"
#include "platform/base/wintypes.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/iocp.h"
#include "platform/win/sync/sync.h"

// Settings of the engine (HKLM). "CipherKey" (REG_SZ): the text whose first
// 15 characters key the run-parameter record; "ConflictingUninstallKeys"
// (REG_MULTI_SZ, at most four names under the Uninstall key) and
// "ConflictingUpgradeCode" (REG_SZ): products that cannot run beside this
// one. All optional.
inline constexpr char16_t kEngineSettingsKey[] = u"SOFTWARE\\Karvesto\\VYK3\\Engine";
inline constexpr char16_t kDefaultCipherKeyText[] = u"{7C41A0E2-5D93-4B6F-A8C7-1E92D4F3B056}";

inline constexpr char16_t kVolumeClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
inline constexpr char16_t kVykSystemServiceKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\VykSystem";
inline constexpr char16_t kUninstallKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

constexpr DWORD ERROR_INSTALL_FAILURE = 1603;

// The size of a new run-parameter file: the record and random filler.
constexpr uint64_t kRunParameterFileSize = 2360320;

// One entry of VykEnumAdditionalPartitionStatus's array.
struct AdditionalPartitionStatus {
  uint16_t DriveLetter;  // 'A'..'Z'
  uint16_t Unused;
  uint32_t Flags;  // kPartitionOnBootList, kPartitionProtectedNow
};
static_assert(sizeof(AdditionalPartitionStatus) == 8);
constexpr uint32_t kPartitionOnBootList = 0x1;
constexpr uint32_t kPartitionProtectedNow = 0x2;

class EngineClient {
 public:
  EngineClient();
  virtual ~EngineClient();
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // ---- initialisation (VykInitEngine) ----
  // Null paths keep the stored ones. Always 0, as the export answers.
  DWORD Init(const char16_t* cache_path, const char16_t* run_parameter_path);
  bool IsOpen() const { return device_ != INVALID_HANDLE_VALUE; }

  // ---- requests (Win32 codes; 6 while the device is not open) ----
  // The 512-byte status, zeroed first.
  DWORD GetStatus(vyksystem::EngineStatus* out);
  // One sector of the system volume below the virtualization. Virtual so
  // that tests can make raw transfers fail.
  virtual bool ReadSector(ULONG sector, uint8_t* data);
  virtual bool WriteSector(ULONG sector, const uint8_t* data);
  DWORD EnableProtection();
  DWORD SetShutdownAction(ULONG action);
  DWORD SetVpReadOnly(ULONG flag);
  DWORD RescanExcludedFiles();
  // Holds free cache sectors for writes past the session (0 gives them
  // back); ERROR_DISK_FULL when fewer are free. *free_sectors: free now.
  DWORD ReserveForWritesPast(uint64_t sectors, uint64_t* free_sectors);
  // SP_MOUNT / VP_MOUNT; *status gets the record's status dword.
  DWORD Mount(ULONG code, vyksystem::MountRecord* record);
  // SP_DISMOUNT / VP_DISMOUNT with {0, letter index, value}.
  DWORD Dismount(ULONG code, ULONG letter_index, ULONG value);
  // SP_QUERY / VP_QUERY.
  DWORD Query(ULONG code, vyksystem::MountState* state);
  DWORD EpspRequest(ULONG code, vyksystem::EpspRecord* record);
  DWORD EpspList(vyksystem::AdditionalPartitionList* list, DWORD* returned);
  // Sends WAIT_CACHE_OVERFLOW on a handle of its own and returns at once;
  // event is set when the request completes successfully. A new wait or
  // CancelOverflowWait() ends the previous one (its event is not set).
  DWORD NotifyCacheOverflow(HANDLE event);
  void CancelOverflowWait();

  DWORD RefreshExcludedFiles();

  // ---- the run-parameter record ----
  // Reads and deciphers the file's head; the copy is zero when that fails.
  bool LoadRunParameters();
  // Seals, enciphers and writes a copy of the record: 0, or the error of
  // the failed write.
  DWORD SaveRunParameters();
  // Under the engine lock: edit changes the copy and answers whether it
  // changed anything; a change is saved. The save's result, 0 unchanged.
  DWORD EditRunParameters(const std::function<bool(vyksystem::RunParameter&)>& edit);
  vyksystem::RunParameter RunParameters();

  // Raw transfer of a file's bytes through the sectors of its clusters.
  bool WriteFileRaw(const std::u16string& path, uint64_t offset, uint8_t* buffer, size_t length,
                    bool write);
  // The raw transfer, else the file system. WriteFileBytes creates a
  // missing file first.
  bool WriteFileBytes(const std::u16string& path, uint64_t offset, const uint8_t* data,
                      size_t length);
  bool ReadFileBytes(const std::u16string& path, uint64_t offset, uint8_t* data, size_t length);

  // ---- the "Parameters" value and the cipher key ----
  void BuildCipherKey();
  // Composes and writes the whole value; true (the write's result is
  // logged, not reported).
  bool BuildParameters();
  bool ReadParameters(vyksystem::DriverParameters* out);
  DWORD WriteParameters(const vyksystem::DriverParameters& p);
  DWORD SetCachePath(const std::u16string& path);
  DWORD SetRunParameterPath(const std::u16string& path);
  DWORD SetImagePath(const std::u16string& path);
  // A new file of total_size bytes: the initial record, sealed and
  // enciphered with the key in force, then pseudo-random filler.
  bool CreateRunParameterFile(const std::u16string& path, uint64_t total_size);

  // ---- installation (engine_install.cpp) ----
  // 0, 1603 (conflicting products, their names each followed by ';' in
  // buffer), 234 (buffer too small for them), or the installation's error.
  DWORD Install(char16_t* buffer, DWORD size);
  DWORD InstallDriver();
  DWORD AddUpperFilter();
  DWORD RemoveUpperFilter();
  DWORD Uninstall();
  // The names of the conflicting products, each followed by ';'.
  std::u16string ConflictingProducts();

  // ---- state read by the exports ----
  char16_t SystemDriveLetter() const { return system_drive_; }
  char16_t ProtectedDriveLetter() const { return protected_drive_; }
  std::u16string SystemVolumeName() const { return system_volume_; }
  std::u16string CachePath() const { return cache_path_; }
  std::u16string RunParameterPath() const { return run_parameter_path_; }
  std::u16string ImagePath() const { return image_path_; }
  int SpReadOnly() const { return sp_read_only_; }
  void SetSpReadOnly(int ro) { sp_read_only_ = ro; }
  bool EnabledNow() const { return enabled_now_; }
  void SetEnabledNow() { enabled_now_ = true; }
  const vyksystem::IdeaKey& CipherKey() const { return key_; }
  const char* KeyText() const { return key_text_; }

  // The first letter not in use from 'Z' down to 'B'; 0 when none.
  static char16_t FirstFreeLetter();
  // The driver file: the system folder, "Drivers\", name and ".sys".
  static std::u16string DriverFilePath(const char16_t* name);

 protected:
  // Sends one buffered request; 0 or the error. 6 when not open.
  DWORD Control(ULONG code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned);

 private:
  // The volume's cluster of each of the file's sectors; false when the
  // clusters cannot be listed.
  bool FileSectors(const std::u16string& path, uint64_t* size, std::vector<ULONG>* sectors);
  bool FileSystemTransfer(const std::u16string& path, uint64_t offset, uint8_t* data, size_t length,
                          bool write);

  char16_t system_drive_ = u'C';
  char16_t protected_drive_ = 0;
  std::u16string system_volume_;
  vyksystem::RunParameter record_{};  // guarded by lock_
  int sp_read_only_ = 0;
  HANDLE device_ = INVALID_HANDLE_VALUE;
  bool enabled_now_ = false;
  CRITICAL_SECTION lock_;

  std::u16string folder_, run_parameter_path_, cache_path_, image_path_;
  char key_text_[vyksystem::kKeyTextBytes] = {};
  vyksystem::IdeaKey key_{};
  // The system volume's geometry, taken from the status on first use.
  ULONG sectors_per_cluster_ = 0;  // guarded by lock_
  ULONG first_data_sector_ = 0;
  // The sectors of the file last listed, kept while the file is the same
  // one (device, inode, size and change time as the file system shows
  // them): a raw write changes none of them, and listing the clusters
  // costs a request through the file system. Guarded by lock_.
  struct SectorCache {
    std::u16string path;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t ctime_ns = 0;
    std::vector<ULONG> sectors;
  } sector_cache_;

  // The pending overflow wait: its own handle and OVERLAPPED, and a thread
  // that sets the caller's event when it completes well.
  struct OverflowWait;
  OverflowWait* overflow_ = nullptr;  // guarded by overflow_mu_
  CRITICAL_SECTION overflow_mu_;
};

EngineClient& TheEngineClient();
