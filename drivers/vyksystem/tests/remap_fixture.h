// A protected volume in-process: a runtime, a lower disk device over an
// image file that completes from the completion pool in random order, and
// the driver's filter over it. ImageFs answers the file-system requests of
// protection start from a real volume image.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drivers/vyksystem/freespace.h"
#include "drivers/vyksystem/remap.h"
#include "drivers/vyksystem/shutdown.h"
#include "platform/kernel/fs/block_device.h"
#include "platform/kernel/fs/volume.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/storage/disk_image.h"

namespace vyksystem::test {

std::filesystem::path MakeTempDir();
// Runs a shell command (sbin folders on PATH); false when it failed.
bool Sh(const std::string& cmd, std::string* out = nullptr);
bool HaveTool(const std::string& name);

// The fault plan a Volume's disk starts with: nothing fails, and what was
// written since the last flush is kept apart so that a power cut can drop it.
vyk::kernel::storage::FaultPlan BasePlan();
// BasePlan with writes touching sector failing with STATUS_DEVICE_DATA_ERROR.
vyk::kernel::storage::FaultPlan FailWritesAt(uint64_t sector);

class Volume {
 public:
  // image must exist; the filter is a system-volume filter, unprotected.
  explicit Volume(const std::string& image, bool fifo_completions = false);
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  VolumeState* state() { return StateOf(filter_); }
  PDEVICE_OBJECT filter() { return filter_; }
  // The lower disk: the image, completing from the pool; FLUSH_BUFFERS
  // reaches its flush.
  vyk::kernel::storage::DiskImage& disk() { return *disk_; }
  vyk::kernel::Runtime& runtime() { return *rt_; }

  // Protection over a free list made of the given sector runs.
  void ProtectWithFreeRuns(const std::vector<std::pair<ULONG, ULONG>>& runs);
  // Synchronous transfer through the filter.
  NTSTATUS Write(ULONG sector, const std::vector<uint8_t>& data);
  NTSTATUS Read(ULONG sector, ULONG count, std::vector<uint8_t>* out);
  // Shutdown request to the control device.
  NTSTATUS Shutdown();
  // Sends FLUSH_BUFFERS through the filter.
  NTSTATUS Flush();
  // The power goes: requests in flight end, what the disk was not asked to
  // flush is lost (or torn, by the disk's plan), and the driver's state is
  // dropped without any shutdown.
  void PowerCut();

 private:
  NTSTATUS Transfer(UCHAR major, ULONG sector, void* buffer, ULONG length);

  std::filesystem::path root_;
  std::unique_ptr<vyk::kernel::Runtime> rt_;
  std::unique_ptr<vyk::kernel::storage::DiskImage> disk_;
  PDEVICE_OBJECT disk_device_ = nullptr;
  PDRIVER_OBJECT disk_driver_ = nullptr;
  PDRIVER_OBJECT filter_driver_ = nullptr;
  PDEVICE_OBJECT filter_ = nullptr;
  PDEVICE_OBJECT control_ = nullptr;
  bool cut_ = false;
};

// FsAccess over a volume image read through libntfs-3g / the FAT reader.
// Paths "\??\C:" open the volume, "\??\C:\x" the file x.
class ImageFs : public FsAccess {
 public:
  explicit ImageFs(const std::string& image);
  NTSTATUS status() const { return status_; }
  vyk::kfs::FsVolume& volume() { return *vol_; }
  uint32_t cluster_bytes() const { return cluster_; }
  std::map<std::u16string, NTSTATUS> open_failures;  // by upper-case path

  NTSTATUS Open(PCUNICODE_STRING path, ACCESS_MASK, ULONG, ULONG, HANDLE* handle) override;
  NTSTATUS FsControl(HANDLE h, ULONG code, PVOID in, ULONG in_len, PVOID out, ULONG out_len,
                     ULONG_PTR* information) override;
  NTSTATUS Read(HANDLE h, ULONG64 offset, PVOID buffer, ULONG length,
                ULONG_PTR* information) override;
  NTSTATUS Write(HANDLE h, ULONG64 offset, const void* buffer, ULONG length) override;
  NTSTATUS QuerySize(HANDLE h, ULONG64* size) override;
  NTSTATUS Flush(HANDLE) override { return disk_ ? disk_->flush() : STATUS_SUCCESS; }
  // File writes go through this disk (its faults and power cuts) instead of
  // straight to the image.
  void set_disk(vyk::kernel::storage::DiskImage* disk) { disk_ = disk; }
  NTSTATUS Close(HANDLE h) override;

 private:
  NTSTATUS FileOffset(HANDLE h, ULONG64 offset, ULONG64* image_offset);

  std::string image_;
  vyk::kfs::FileBlockDevice dev_;
  std::unique_ptr<vyk::kfs::FsVolume> vol_;
  NTSTATUS status_ = STATUS_SUCCESS;
  uint32_t cluster_ = 0;
  std::map<intptr_t, std::u16string> open_;  // handle -> path ("" = volume)
  vyk::kernel::storage::DiskImage* disk_ = nullptr;
  intptr_t next_ = 1;
};

// Reads sectors straight from an image file.
std::vector<uint8_t> ReadImage(const std::string& image, uint64_t sector, uint64_t count);
std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed);
// The rounds of a stress test: n under the label long (VYK_FULL_ROUNDS
// set), a quarter of it in CI; divided by VYK_STRESS_DIVISOR when set (a
// sanitizer run finds a race without meeting it often, and runs slowly).
int StressCount(int n);
// The writes (1 .. total) after which a power-cut walk cuts: every one
// under the label long, else the first four, the last eight (the
// shutdown's) and a dozen evenly spaced between (CI).
std::vector<uint64_t> CutPoints(uint64_t total);

}  // namespace vyksystem::test
