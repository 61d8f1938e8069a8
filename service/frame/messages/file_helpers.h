// File-system helpers of the service: drive tests, volume flushing, large
// preallocated files (the disk cache, the virtual partition image), the
// disk cache sizing rule, the signed update files of a folder and the
// expansion of predefined file lists. Paths are Windows paths; they become
// host paths only here, at the I/O edge. No shared state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

bool DriveExists(char letter);
bool IsDriveBrowsable(char letter);
bool FlushVolume(char letter);
// 8-bit paths are in the file-API code page.
bool IsFileCompressed(const char* path);
// fd: an open descriptor of the file.
bool UncompressFile(int fd);

// Creates (or, with open_existing, opens or creates) the file and gives it
// `size` bytes of real allocation, cut to 0xFFFFFFFF bytes on a volume
// without large files (not NTFS). On failure the file is deleted only when
// this call created it. *made (optional): the size the file was given.
// written: the new part is written with zeros where the file system cannot
// mark it as zeros on disk, so that it reads back as zeros also after sectors
// of it were written below the file system and its own changes were dropped
// (a virtual disk image). Without it the new part may stay unwritten, read as
// zeros through the file system only (the disk cache, which only its driver
// reads, below the file system); that is quick.
bool CreateLargeFile(const char* path, uint64_t size, bool open_existing, uint64_t* made = nullptr,
                     bool written = true);

// Size of the disk cache file: `percent` of what current plus free leaves
// above `reserved`, between `minimum` and `maximum`, in 4 KiB steps; the
// current size when the new one is within 5 % of it; 0 when nothing is left.
uint64_t EstimateDiskCacheSize(uint64_t percent, uint64_t current, uint64_t free_bytes,
                               uint64_t reserved, uint64_t minimum, uint64_t maximum);

// ---- update files ----

// One record of a signed container's table.
struct ContainerRecord {
  int32_t id;
  int32_t kind;
  int32_t reserved;
  int32_t offset;  // from the container's start
  int32_t size;
};

// The signed container reader and check, and the built-in master public
// key, installed by the component that owns the container format. Until
// they are installed no update file verifies and none is walked.
struct SignedContainerCalls {
  // 0 when valid.
  int (*verify)(const void* data, size_t size, const void* key, size_t key_size,
                const char** error) = nullptr;
  void* (*open)(const void* data, size_t size) = nullptr;
  void (*close)(void* reader) = nullptr;
  void (*rewind)(void* reader) = nullptr;
  // 0 with the next record, -1 after the last.
  int (*next)(void* reader, ContainerRecord* record) = nullptr;
  void (*versions)(void* reader, int32_t pair[2]) = nullptr;
  const void* master_key = nullptr;
  size_t master_key_size = 0;
};
void SetSignedContainerCalls(const SignedContainerCalls& calls);

// (id, data, size, context, kind) -> false ends the walk.
using UpdateRecordCallback = bool (*)(int32_t id, const uint8_t* data, size_t size, void* context,
                                      int32_t kind);

class UpdateFiles {
 public:
  enum Member { kCurrentUpdate = 0, kCurrentStaging, kPreviousUpdate, kPreviousStaging, kCount };

  explicit UpdateFiles(const std::u16string& folder);
  ~UpdateFiles();
  UpdateFiles(const UpdateFiles&) = delete;
  UpdateFiles& operator=(const UpdateFiles&) = delete;

  // Maps the whole file read-only (unmapping first). False when missing,
  // empty or not mappable; the member stays unmapped.
  bool MapFile(Member m);
  void UnmapFile(Member m);
  bool VerifySignature(Member m) const;
  // header: the container's version pair, when asked.
  void ForEachRecord(Member m, int32_t header[2], UpdateRecordCallback callback,
                     void* context) const;

  const std::u16string& folder() const { return folder_; }
  const std::u16string& path(Member m) const { return files_[m].path; }
  const uint8_t* base(Member m) const { return files_[m].base; }
  size_t size(Member m) const { return files_[m].size; }

 private:
  struct File {
    std::u16string path;
    uint8_t* base = nullptr;
    size_t size = 0;
  };
  std::u16string folder_;  // ends in "\"
  File files_[kCount];
};

// ---- predefined lists ----

struct PredefinedListEntry {
  int32_t place;  // 0 system drive root, 1 Windows folder, 2 system Windows
                  // folder, 3 system folder, 4 program folder, 5 installer path
  const char16_t* relative;
};
bool GetPredefinedList(const PredefinedListEntry* entries, size_t count,
                       std::vector<std::u16string>* out);
