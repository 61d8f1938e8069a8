// Two small drivers written the way the suite's drivers are: a RAM disk
// that completes its requests from the completion pool, and an upper filter
// that splits every read and write into sub-requests over partial MDLs.
#pragma once
#include <mutex>
#include <vector>

#include "platform/kernel/ntddk.h"

namespace vyk::kernel::test {

constexpr ULONG kRamHold = CTL_CODE(FILE_DEVICE_DISK, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kRamRelease = CTL_CODE(FILE_DEVICE_DISK, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kFilterTag = POOL_TAG("Filt");

struct RamDiskConfig {
  ULONG size = 64 * 1024;
  bool complete_on_pool = true;  // else completes in the dispatch routine
  int64_t fail_from = -1;        // byte offsets [fail_from, fail_to) fail with a data error
  int64_t fail_to = -1;
};

struct RamDisk {
  RamDiskConfig config;
  std::vector<uint8_t> data;
  std::mutex mu;
  std::vector<int64_t> completion_order;  // offsets, as completed; guarded by mu
  PDEVICE_OBJECT device = nullptr;
};
// The disk the RAM disk driver serves ("\Device\RamDisk0").
RamDisk& ram_disk();
NTSTATUS RamDiskEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

// The filter attaches over "\Device\RamDisk0" and splits requests into
// chunks of filter_chunk() bytes.
ULONG& filter_chunk();
PDEVICE_OBJECT& filter_device();
NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

}  // namespace vyk::kernel::test
