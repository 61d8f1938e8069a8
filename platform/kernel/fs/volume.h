// A file system inside a volume, opened read-only for the queries the
// virtualization driver makes: a file's extents, the allocation bitmap and
// the volume's size. The one writer of the volume is its mount; after the
// mount has flushed, refresh() makes the reader see what it wrote.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "platform/kernel/fs/block_device.h"

namespace vyk::kfs {

// One run of a file: length clusters from virtual cluster vcn, at logical
// cluster lcn, or not allocated (lcn -1: a sparse hole or the unused tail of
// a compression unit).
struct Extent {
  uint64_t vcn = 0;
  int64_t lcn = -1;
  uint64_t length = 0;
  bool operator==(const Extent&) const = default;
};

struct SizeInfo {
  uint64_t total_clusters = 0;
  uint64_t free_clusters = 0;
  uint32_t sectors_per_cluster = 0;
  uint32_t bytes_per_sector = 0;
};

// What the mounting code records for a drive letter.
struct VolumeIdentity {
  std::u16string file_system;  // "NTFS", "FAT32", "FAT16", "FAT12"
  std::u16string label;
  uint32_t serial = 0;
};

// Calls are serialised inside each volume; a volume may be shared between
// threads. "dev" given to an open function must outlive the volume.
class FsVolume {
 public:
  virtual ~FsVolume() = default;

  // Runs of the file or directory at path (relative to the volume root,
  // '\'-separated, a leading '\' optional; names compared without case),
  // in VCN order, adjacent runs joined. Empty for a file without clusters.
  // STATUS_OBJECT_NAME_NOT_FOUND / STATUS_OBJECT_PATH_NOT_FOUND for a missing
  // name or folder, STATUS_OBJECT_NAME_INVALID for "." or ".." components.
  virtual NTSTATUS file_extents(std::u16string_view path, std::vector<Extent>* out) = 0;

  // Up to out.size() bytes of the file's data from offset into out; *got
  // the bytes read (0 at or past the end), *size the file's length. Lets
  // the kernel read a small file before any host mount of the volume exists.
  // STATUS_NOT_SUPPORTED where the file system does not implement it.
  virtual NTSTATUS read_file(std::u16string_view path, uint64_t offset, std::span<uint8_t> out,
                             size_t* got, uint64_t* size) {
    (void)path, (void)offset, (void)out;
    *got = 0;
    *size = 0;
    return STATUS_NOT_SUPPORTED;
  }

  // Allocation bits of count clusters from first (a multiple of 8):
  // bit i of byte i / 8, 1 = in use. out holds (count + 7) / 8 bytes; bits
  // past the last cluster of the volume read as in use.
  virtual NTSTATUS read_bitmap(uint64_t first, uint64_t count, std::span<uint8_t> out) = 0;

  virtual uint64_t total_clusters() const = 0;
  virtual NTSTATUS size_info(SizeInfo* out) = 0;
  virtual VolumeIdentity identity() const = 0;

  // Drops what was read and reads the volume again. On failure the volume
  // answers every call with that status until a refresh succeeds.
  virtual NTSTATUS refresh() = 0;
};

// NTFS or FAT, by the boot sector; STATUS_UNRECOGNIZED_VOLUME for anything
// else.
NTSTATUS open_volume(BlockDevice& dev, std::unique_ptr<FsVolume>* out);
NTSTATUS open_ntfs(BlockDevice& dev, std::unique_ptr<FsVolume>* out);
NTSTATUS open_fat(BlockDevice& dev, std::unique_ptr<FsVolume>* out);

// Splits a volume-relative path into its names; false for "." and "..",
// empty names inside the path and names with NUL.
bool split_volume_path(std::u16string_view path, std::vector<std::u16string_view>* names);

// Appends a run, joining it to the last one when both continue each other.
void append_extent(std::vector<Extent>& runs, const Extent& e);

}  // namespace vyk::kfs
