// A disk backed by an image file: its MBR partition table, sector I/O with
// injected faults, and asynchronous transfers whose completions arrive on the
// runtime's completion pool (in random order, as lower-device completions do).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/status.h"

namespace vyk::kernel::storage {

constexpr uint32_t kSectorSize = 512;

struct MbrPartition {
  uint32_t number = 0;  // 1-based, in table order (primary entries only)
  uint8_t type = 0;
  bool boot = false;
  uint64_t start_lba = 0;
  uint64_t sectors = 0;
  uint64_t offset() const { return start_lba * kSectorSize; }
  uint64_t length() const { return sectors * kSectorSize; }
};

struct MbrTable {
  uint32_t signature = 0;  // disk signature at byte 440
  std::vector<MbrPartition> partitions;
};

// Reads the partition table from a 512-byte sector 0. Empty entries are
// skipped; nullopt when the 0xAA55 mark is missing or an entry lies beyond
// disk_bytes.
std::optional<MbrTable> parse_mbr(const uint8_t* sector0, uint64_t disk_bytes);
// Writes the four primary entries (and the signature and mark) into sector0,
// leaving the boot code alone. At most four partitions.
void write_mbr(uint8_t* sector0, const MbrTable& table);

// Faults injected into the image's transfers (all disk-relative). Thread-safe.
struct FaultPlan {
  enum class Op { Any, Read, Write };
  struct SectorFault {
    uint64_t sector;
    Op op;
    NTSTATUS status;
  };
  std::vector<SectorFault> sectors;
  // The next short_count transfers move only short_bytes (rounded down to
  // whole sectors) and report success with that length.
  uint32_t short_count = 0;
  uint32_t short_bytes = 0;
  // Every completion waits this long (on the delay thread, not a pool thread).
  std::chrono::milliseconds delay{0};

  // Writes are counted from set_faults on, 1-based. The fail_write-th one
  // fails with fail_write_status and changes nothing; 0: none.
  uint64_t fail_write = 0;
  NTSTATUS fail_write_status = STATUS_IO_DEVICE_ERROR;

  // What a power cut does to the writes since the last flush (flush() is
  // FLUSH_BUFFERS and the image's fdatasync): Drop loses them all, as a
  // disk's write cache does; Tear keeps of each a prefix of whole sectors
  // (chosen by tear_seed), as a write cut at a sector boundary does.
  enum class Cut { Drop, Tear };
  Cut cut = Cut::Drop;
  uint32_t tear_seed = 0;
  // The power goes once this many writes are done (0: never): then the
  // writes since the last flush are dropped or torn, and every later
  // transfer fails with STATUS_NO_SUCH_DEVICE until set_faults is called
  // again. While a plan with a cut is set, the image keeps what it needs to
  // undo unflushed writes (only tests set one).
  uint64_t cut_after_writes = 0;
  bool track_unflushed = false;  // keep that record without a planned cut (for power_cut())
};

class DiskImage {
 public:
  // Opens the image read-write (read-only when read_only); status() tells
  // whether it opened. The size is the file's, rounded down to sectors.
  DiskImage(const std::filesystem::path& image, bool read_only);
  // Waits for transfers still in flight.
  ~DiskImage();
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  NTSTATUS status() const { return status_; }
  uint64_t size() const { return size_; }
  bool read_only() const { return read_only_; }
  const std::filesystem::path& path() const { return path_; }

  // Replaces the plan; counts writes from zero and powers the disk on again.
  // Writes not yet flushed before the call count as flushed.
  void set_faults(FaultPlan plan);
  void clear_faults() { set_faults({}); }
  // Writes done since set_faults (failed and refused ones not counted).
  uint64_t writes() const;
  bool powered_off() const;
  // Cuts the power now, as the plan's cut would.
  void power_cut();

  // One transfer at a disk byte offset. offset and length must be whole
  // sectors (STATUS_INVALID_PARAMETER) and inside the disk
  // (STATUS_INVALID_PARAMETER too, as class drivers answer); writes to a
  // read-only image fail with STATUS_MEDIA_WRITE_PROTECTED. *moved gets the
  // bytes transferred.
  NTSTATUS transfer(bool write, uint64_t offset, void* buffer, uint32_t length, uint32_t* moved);
  NTSTATUS flush();

  // Runs transfer() and calls done(status, moved) at DISPATCH_LEVEL: at once
  // on the caller's thread, or, with pooled disk completions or a planned
  // delay, off it from a completion-pool thread (after the delay).
  // "*buffer" must stay valid until done runs.
  void submit(bool write, uint64_t offset, void* buffer, uint32_t length,
              std::function<void(NTSTATUS, uint32_t)> done);
  // Waits until every submitted transfer has called done.
  void drain();

 private:
  void delay_loop();
  void finish_one();
  bool tracking() const { return plan_.cut_after_writes || plan_.track_unflushed; }
  void cut_locked();

  std::filesystem::path path_;
  int fd_ = -1;
  bool read_only_ = false;
  uint64_t size_ = 0;
  NTSTATUS status_ = STATUS_SUCCESS;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // in-flight count fell, or the delay queue changed
  FaultPlan plan_;              // guarded by mu_
  unsigned in_flight_ = 0;      // guarded by mu_
  uint64_t writes_ = 0;         // guarded by mu_
  bool off_ = false;            // guarded by mu_
  // Unflushed writes while tracking (guarded by mu_): the flushed content of
  // each sector they touched, and the writes in order.
  std::map<uint64_t, std::vector<uint8_t>> flushed_;
  struct Unflushed {
    uint64_t offset;
    std::vector<uint8_t> data;
  };
  std::vector<Unflushed> unflushed_;
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    std::function<void()> post;
  };
  std::vector<Delayed> delayed_;  // guarded by mu_
  bool stopping_ = false;         // guarded by mu_
  std::thread delay_thread_;      // started on first delayed completion
};

}  // namespace vyk::kernel::storage
