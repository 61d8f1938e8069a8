// The storage stack over disk images.
//
// For disk n (0-based, in the order added):
//   \Device\Harddisk<n>\DR<n>         the whole-disk device (links:
//                                     \Device\Harddisk<n>\Partition0 and
//                                     \??\PhysicalDrive<n>)
//   \Device\Harddisk<n>\DP(<k>)       partition k of the MBR (1-based)
//   \Device\HarddiskVolume<v>         the volume on that partition, numbered
//                                     across disks from 1 (link:
//                                     \Device\Harddisk<n>\Partition<k>)
// Volumes are PnP devices: the volume device class's upper filters (the
// registry's MULTI_SZ "UpperFilters" under the class key) are attached
// through their drivers' AddDevice when the volume starts.
//
// Every transfer of a partition or volume goes straight to the image, i.e.
// to the disk below anything attached over the whole-disk device: a filter
// of the whole disk sees only what is sent to the disk itself. Transfers
// complete from the runtime's completion pool.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/ntddk.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/storage/disk_image.h"

namespace vyk::kernel::storage {

// "{71A27CDD-812A-11D0-BEC7-08002BE2092F}": the volume device class.
extern const char16_t kVolumeClassKey[];

struct DiskOptions {
  std::filesystem::path image;
  bool removable = false;
  bool read_only = false;
  // Sectors whose reads fail with STATUS_DEVICE_DATA_ERROR, as a disk's
  // bad sectors do (disk-relative).
  std::vector<uint64_t> unreadable_sectors = {};
};

struct VolumeInfo {
  int disk = 0;
  uint32_t partition = 0;
  uint32_t number = 0;         // N of \Device\HarddiskVolumeN
  std::u16string device_name;  // \Device\HarddiskVolumeN
  uint64_t offset = 0;         // on the disk
  uint64_t length = 0;
  uint8_t type = 0;
  bool boot = false;
  std::vector<uint8_t> unique_id;  // disk signature + starting offset (12 bytes)
  PDEVICE_OBJECT pdo = nullptr;    // the volume device itself (bottom of its stack)
  bool started = false;
  bool online = false;
  bool removed = false;
  uint32_t paging_files = 0;
  DEVICE_POWER_STATE power = PowerDeviceD0;
};

struct DiskInfo {
  int number = 0;
  std::filesystem::path image;
  uint64_t size = 0;
  uint32_t signature = 0;
  bool removable = false;
  PDEVICE_OBJECT device = nullptr;  // \Device\Harddisk<n>\DR<n>
  std::vector<PDEVICE_OBJECT> partitions;
};

class StorageStack {
 public:
  // Creates the drivers "\Driver\Disk" and "\Driver\volmgr". One per runtime.
  explicit StorageStack(Runtime& rt);
  // Deletes the devices (the runtime must still be alive).
  ~StorageStack();
  StorageStack(const StorageStack&) = delete;
  StorageStack& operator=(const StorageStack&) = delete;

  NTSTATUS status() const { return status_; }

  // Opens the image and creates the disk, its partitions and their volumes
  // (not started yet). STATUS_DISK_CORRUPT_ERROR for an image without a
  // valid MBR.
  NTSTATUS add_disk(const DiskOptions& options, int* number = nullptr);

  // Starts every volume not started yet: attaches the class upper filters
  // (AddDevice), sends the PnP start, then calls arrival(volume) (the mount
  // manager), then IOCTL_VOLUME_ONLINE to the top of the stack. Failures of
  // single volumes are traced and leave the volume unstarted.
  NTSTATUS start_volumes(const std::function<void(const VolumeInfo&)>& arrival = {});

  // PnP and power requests sent to the top of a volume's stack (volumes by
  // their number); each answers the status of the request.
  NTSTATUS remove_volume(uint32_t volume);
  NTSTATUS usage_notification(uint32_t volume, DEVICE_USAGE_NOTIFICATION_TYPE type, bool in_path);
  NTSTATUS set_power(uint32_t volume, DEVICE_POWER_STATE state);
  NTSTATUS set_system_power(uint32_t volume, SYSTEM_POWER_STATE state, POWER_ACTION action);
  // IRP_MJ_FLUSH_BUFFERS to the top of every started volume, then the images
  // are synced. The first failure is returned; every volume is tried.
  NTSTATUS flush_all();

  // Faults of disk n's image.
  DiskImage* image(int disk);
  std::vector<DiskInfo> disks() const;
  std::vector<VolumeInfo> volumes() const;
  // The volume behind a device of its stack, or of its name; nullptr if none.
  const VolumeInfo* find_volume(PDEVICE_OBJECT any_device_of_stack) const;
  const VolumeInfo* volume(uint32_t number) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  NTSTATUS status_ = STATUS_SUCCESS;
};

// Sends a request that the caller built with IoAllocateIrp (next stack
// location filled) and waits for it; the IRP is freed. IRQL PASSIVE_LEVEL.
NTSTATUS send_and_wait(PDEVICE_OBJECT device, PIRP irp, ULONG_PTR* information = nullptr);

// The device a name leads to (links followed; "\??\C:" and "\Device\X"
// alike), referenced; nullptr when it names no device or more than one.
PDEVICE_OBJECT reference_device_by_name(std::u16string_view name);
// The same for a path that may go on past the device ("\Device\X\dir"):
// the rest goes to *rest.
PDEVICE_OBJECT reference_device_by_path(std::u16string_view path, std::u16string* rest);
// The full namespace name of an object ("" when unnamed).
std::u16string object_name(PVOID object);

}  // namespace vyk::kernel::storage
