// FAT boot sector and FSInfo, as the query-only FAT reader (open_fat) and
// the volume geometry code read them.
#pragma once
#include <cstdint>
#include <span>

#include "platform/base/status.h"
#include "platform/kernel/fs/block_device.h"

namespace vyk::kfs {

struct FatGeometry {
  int type = 0;  // 12, 16 or 32, by the cluster count
  uint32_t bytes_per_sector = 0;
  uint32_t sectors_per_cluster = 0;
  uint32_t reserved_sectors = 0;
  uint32_t fat_count = 0;
  uint32_t root_entries = 0;  // FAT12/16: entries of the fixed root folder
  uint64_t total_sectors = 0;
  uint32_t sectors_per_fat = 0;
  uint32_t active_fat = 0;         // FAT32 with mirroring off: the one in use
  uint32_t root_cluster = 0;       // FAT32
  uint32_t root_dir_sectors = 0;   // FAT12/16
  uint32_t first_data_sector = 0;  // where cluster 2 (LCN 0) starts
  uint32_t cluster_count = 0;      // data clusters: LCN 0 .. cluster_count - 1
  uint32_t serial = 0;
  // FSInfo (FAT32, when its three signatures are right); 0xFFFFFFFF: unknown.
  bool fsinfo_valid = false;
  uint32_t fsinfo_free = 0xFFFFFFFF;
  uint32_t fsinfo_next_free = 0xFFFFFFFF;
};

// Checks the boot sector's parameters against each other and against the
// device size; STATUS_UNRECOGNIZED_VOLUME when it is no FAT boot sector,
// STATUS_DISK_CORRUPT_ERROR when its numbers cannot be right.
NTSTATUS parse_fat_boot_sector(std::span<const uint8_t> boot, uint64_t device_size,
                               FatGeometry* out);

// Reads sector 0 and, for FAT32, the FSInfo sector.
NTSTATUS read_fat_geometry(BlockDevice& dev, FatGeometry* out);

}  // namespace vyk::kfs
