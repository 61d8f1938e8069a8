// Answers of the file-system requests in their exact Windows layouts, built
// from a volume, so the kernel side only copies bytes into the caller's
// buffer and sets the request's status and information.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/base/status.h"
#include "platform/kernel/fs/volume.h"

namespace vyk::kfs {

// The records, as they cross into the caller's buffer.
struct StartingVcnInput {  // STARTING_VCN_INPUT_BUFFER
  int64_t starting_vcn;
};
struct StartingLcnInput {  // STARTING_LCN_INPUT_BUFFER
  int64_t starting_lcn;
};
struct RetrievalExtent {
  int64_t next_vcn;
  int64_t lcn;  // -1: not allocated
};
struct RetrievalPointersHeader {  // RETRIEVAL_POINTERS_BUFFER up to Extents
  uint32_t extent_count;
  uint32_t pad;
  int64_t starting_vcn;
};
struct VolumeBitmapHeader {  // VOLUME_BITMAP_BUFFER up to Buffer
  int64_t starting_lcn;
  int64_t bitmap_size;  // bits from starting_lcn to the end of the volume
};
struct FsSizeInformation {  // FILE_FS_SIZE_INFORMATION
  int64_t total_allocation_units;
  int64_t available_allocation_units;
  uint32_t sectors_per_allocation_unit;
  uint32_t bytes_per_sector;
};
struct FsFullSizeInformation {  // FILE_FS_FULL_SIZE_INFORMATION
  int64_t total_allocation_units;
  int64_t caller_available_allocation_units;
  int64_t actual_available_allocation_units;
  uint32_t sectors_per_allocation_unit;
  uint32_t bytes_per_sector;
};
static_assert(sizeof(StartingVcnInput) == 8 && sizeof(StartingLcnInput) == 8);
static_assert(sizeof(RetrievalExtent) == 16);
static_assert(offsetof(RetrievalPointersHeader, starting_vcn) == 8 &&
              sizeof(RetrievalPointersHeader) == 16);
static_assert(offsetof(VolumeBitmapHeader, bitmap_size) == 8 && sizeof(VolumeBitmapHeader) == 16);
static_assert(offsetof(FsSizeInformation, sectors_per_allocation_unit) == 16 &&
              sizeof(FsSizeInformation) == 24);
static_assert(offsetof(FsFullSizeInformation, sectors_per_allocation_unit) == 24 &&
              sizeof(FsFullSizeInformation) == 32);

// The smallest output buffers the requests accept: the whole Windows struct
// with its one-element array (and padding).
constexpr size_t kRetrievalPointersMin = 32;  // sizeof(RETRIEVAL_POINTERS_BUFFER)
constexpr size_t kVolumeBitmapMin = 24;       // sizeof(VOLUME_BITMAP_BUFFER)

// FSCTL_GET_RETRIEVAL_POINTERS over a file's runs. The answer starts at the
// run holding the asked VCN (its StartingVcn is that run's first VCN) and
// holds as many extents as fit; STATUS_BUFFER_OVERFLOW when more remain.
// STATUS_INVALID_PARAMETER: input shorter than 8 bytes or a negative VCN;
// STATUS_BUFFER_TOO_SMALL: output shorter than 32 bytes; STATUS_END_OF_FILE:
// the VCN is at or past the file's last allocated run (also for a file
// without clusters). *information is the number of bytes filled.
NTSTATUS build_retrieval_pointers(std::span<const Extent> runs, std::span<const uint8_t> input,
                                  std::span<uint8_t> output, size_t* information);

// The same for the file at path on vol (errors of file_extents pass through).
NTSTATUS query_retrieval_pointers(FsVolume& vol, std::u16string_view path,
                                  std::span<const uint8_t> input, std::span<uint8_t> output,
                                  size_t* information);

// FSCTL_GET_VOLUME_BITMAP. The starting LCN is rounded down to a multiple
// of 8; BitmapSize counts the clusters from there to the volume's end; the
// bitmap bytes that fit follow (STATUS_BUFFER_OVERFLOW when not all fit).
// STATUS_INVALID_PARAMETER: input shorter than 8 bytes, negative LCN or one
// past the volume; STATUS_BUFFER_TOO_SMALL: output shorter than 24 bytes.
NTSTATUS build_volume_bitmap(FsVolume& vol, std::span<const uint8_t> input,
                             std::span<uint8_t> output, size_t* information);

// FileFsSizeInformation and FileFsFullSizeInformation;
// STATUS_INFO_LENGTH_MISMATCH when the buffer is shorter than the record.
NTSTATUS build_fs_size_information(const SizeInfo& size, std::span<uint8_t> output,
                                   size_t* information);
NTSTATUS build_fs_full_size_information(const SizeInfo& size, std::span<uint8_t> output,
                                        size_t* information);

}  // namespace vyk::kfs
