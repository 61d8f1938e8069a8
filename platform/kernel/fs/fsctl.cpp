#include "platform/kernel/fs/fsctl.h"

#include <algorithm>
#include <cstring>

#include "platform/base/le.h"

namespace vyk::kfs {

NTSTATUS build_retrieval_pointers(std::span<const Extent> runs, std::span<const uint8_t> input,
                                  std::span<uint8_t> output, size_t* information) {
  *information = 0;
  if (input.size() < sizeof(StartingVcnInput)) return STATUS_INVALID_PARAMETER;
  if (output.size() < kRetrievalPointersMin) return STATUS_BUFFER_TOO_SMALL;
  int64_t asked = static_cast<int64_t>(le64(input.data()));
  if (asked < 0) return STATUS_INVALID_PARAMETER;
  auto vcn = static_cast<uint64_t>(asked);
  auto it = std::find_if(runs.begin(), runs.end(),
                         [vcn](const Extent& e) { return vcn < e.vcn + e.length; });
  if (it == runs.end()) return STATUS_END_OF_FILE;

  size_t room = (output.size() - sizeof(RetrievalPointersHeader)) / sizeof(RetrievalExtent);
  size_t left = static_cast<size_t>(runs.end() - it);
  size_t n = std::min(room, left);
  uint8_t* p = output.data();
  le32(p, static_cast<uint32_t>(n));
  le32(p + 4, 0);
  le64(p + 8, it->vcn);
  p += sizeof(RetrievalPointersHeader);
  for (size_t i = 0; i < n; ++i, ++it, p += sizeof(RetrievalExtent)) {
    le64(p, it->vcn + it->length);
    le64(p + 8, static_cast<uint64_t>(it->lcn));
  }
  *information = sizeof(RetrievalPointersHeader) + n * sizeof(RetrievalExtent);
  return n < left ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS query_retrieval_pointers(FsVolume& vol, std::u16string_view path,
                                  std::span<const uint8_t> input, std::span<uint8_t> output,
                                  size_t* information) {
  *information = 0;
  // Buffer checks come before the look-up, as the request checks them first.
  if (input.size() < sizeof(StartingVcnInput)) return STATUS_INVALID_PARAMETER;
  if (output.size() < kRetrievalPointersMin) return STATUS_BUFFER_TOO_SMALL;
  std::vector<Extent> runs;
  NTSTATUS s = vol.file_extents(path, &runs);
  if (!NT_SUCCESS(s)) return s;
  return build_retrieval_pointers(runs, input, output, information);
}

NTSTATUS build_volume_bitmap(FsVolume& vol, std::span<const uint8_t> input,
                             std::span<uint8_t> output, size_t* information) {
  *information = 0;
  if (input.size() < sizeof(StartingLcnInput)) return STATUS_INVALID_PARAMETER;
  if (output.size() < kVolumeBitmapMin) return STATUS_BUFFER_TOO_SMALL;
  int64_t asked = static_cast<int64_t>(le64(input.data()));
  uint64_t total = vol.total_clusters();
  if (asked < 0 || static_cast<uint64_t>(asked) >= total) return STATUS_INVALID_PARAMETER;
  uint64_t start = static_cast<uint64_t>(asked) & ~uint64_t{7};
  uint64_t bits = total - start;
  uint64_t need = (bits + 7) / 8;
  uint64_t room = output.size() - sizeof(VolumeBitmapHeader);
  uint64_t bytes = std::min(need, room);
  uint8_t* p = output.data();
  le64(p, start);
  le64(p + 8, bits);
  NTSTATUS s =
      vol.read_bitmap(start, std::min(bits, bytes * 8),
                      output.subspan(sizeof(VolumeBitmapHeader), static_cast<size_t>(bytes)));
  if (!NT_SUCCESS(s)) return s;
  *information = sizeof(VolumeBitmapHeader) + static_cast<size_t>(bytes);
  return bytes < need ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS build_fs_size_information(const SizeInfo& size, std::span<uint8_t> output,
                                   size_t* information) {
  *information = 0;
  if (output.size() < sizeof(FsSizeInformation)) return STATUS_INFO_LENGTH_MISMATCH;
  uint8_t* p = output.data();
  le64(p, size.total_clusters);
  le64(p + 8, size.free_clusters);
  le32(p + 16, size.sectors_per_cluster);
  le32(p + 20, size.bytes_per_sector);
  *information = sizeof(FsSizeInformation);
  return STATUS_SUCCESS;
}

NTSTATUS build_fs_full_size_information(const SizeInfo& size, std::span<uint8_t> output,
                                        size_t* information) {
  *information = 0;
  if (output.size() < sizeof(FsFullSizeInformation)) return STATUS_INFO_LENGTH_MISMATCH;
  uint8_t* p = output.data();
  le64(p, size.total_clusters);
  le64(p + 8, size.free_clusters);  // no quotas: the caller may use all of it
  le64(p + 16, size.free_clusters);
  le32(p + 24, size.sectors_per_cluster);
  le32(p + 28, size.bytes_per_sector);
  *information = sizeof(FsFullSizeInformation);
  return STATUS_SUCCESS;
}

}  // namespace vyk::kfs
