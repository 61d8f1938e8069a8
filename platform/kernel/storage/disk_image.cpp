#include "platform/kernel/storage/disk_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/base/le.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/runtime.h"

namespace vyk::kernel::storage {

std::optional<MbrTable> parse_mbr(const uint8_t* s, uint64_t disk_bytes) {
  if (le16(s + 510) != 0xAA55) return std::nullopt;
  MbrTable t;
  t.signature = le32(s + 440);
  for (uint32_t i = 0; i < 4; ++i) {
    const uint8_t* e = s + 446 + 16 * i;
    MbrPartition p;
    p.number = i + 1;
    p.boot = e[0] == 0x80;
    p.type = e[4];
    p.start_lba = le32(e + 8);
    p.sectors = le32(e + 12);
    if (p.type == 0 || p.sectors == 0) continue;
    if ((p.start_lba + p.sectors) * kSectorSize > disk_bytes) return std::nullopt;
    t.partitions.push_back(p);
  }
  return t;
}

void write_mbr(uint8_t* s, const MbrTable& t) {
  le32(s + 440, t.signature);
  std::memset(s + 446, 0, 64);
  for (size_t i = 0; i < t.partitions.size() && i < 4; ++i) {
    const MbrPartition& p = t.partitions[i];
    uint8_t* e = s + 446 + 16 * i;
    e[0] = p.boot ? 0x80 : 0;
    // CHS fields: "beyond 1024 cylinders" marks; nothing here reads them.
    e[1] = e[5] = 0xFE;
    e[2] = e[6] = 0xFF;
    e[3] = e[7] = 0xFF;
    e[4] = p.type;
    le32(e + 8, static_cast<uint32_t>(p.start_lba));
    le32(e + 12, static_cast<uint32_t>(p.sectors));
  }
  le16(s + 510, 0xAA55);
}

DiskImage::DiskImage(const std::filesystem::path& image, bool read_only)
    : path_(image), read_only_(read_only) {
  fd_ = ::open(image.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd_ < 0) {
    status_ = ntstatus_from_errno(errno);
    return;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    status_ = ntstatus_from_errno(errno);
    return;
  }
  size_ = static_cast<uint64_t>(st.st_size) / kSectorSize * kSectorSize;
}

DiskImage::~DiskImage() {
  drain();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (delay_thread_.joinable()) delay_thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void DiskImage::set_faults(FaultPlan plan) {
  std::lock_guard<std::mutex> lock(mu_);
  plan_ = std::move(plan);
  writes_ = 0;
  off_ = false;
  flushed_.clear();
  unflushed_.clear();
}

uint64_t DiskImage::writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

bool DiskImage::powered_off() const {
  std::lock_guard<std::mutex> lock(mu_);
  return off_;
}

void DiskImage::power_cut() {
  std::lock_guard<std::mutex> lock(mu_);
  cut_locked();
}

void DiskImage::cut_locked() {
  if (off_) return;
  off_ = true;
  // Back to what the last flush left, then whatever part of each later
  // write the plan lets survive, in order.
  for (const auto& [sector, data] : flushed_)
    (void)::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(sector * kSectorSize));
  std::mt19937 rng(plan_.tear_seed);
  for (const Unflushed& w : unflushed_) {
    if (plan_.cut == FaultPlan::Cut::Drop) break;
    const size_t sectors = w.data.size() / kSectorSize;
    const size_t kept = rng() % (sectors + 1);
    if (kept) (void)::pwrite(fd_, w.data.data(), kept * kSectorSize, static_cast<off_t>(w.offset));
  }
  (void)::fdatasync(fd_);
  flushed_.clear();
  unflushed_.clear();
}

NTSTATUS DiskImage::transfer(bool write, uint64_t offset, void* buffer, uint32_t length,
                             uint32_t* moved) {
  *moved = 0;
  if (fd_ < 0) return STATUS_NO_MEDIA_IN_DEVICE;
  if (offset % kSectorSize || length % kSectorSize) return STATUS_INVALID_PARAMETER;
  if (offset > size_ || length > size_ - offset) return STATUS_INVALID_PARAMETER;
  if (write && read_only_) return STATUS_MEDIA_WRITE_PROTECTED;
  uint32_t want = length;
  std::unique_lock<std::mutex> lock(mu_);
  if (off_) return STATUS_NO_SUCH_DEVICE;
  const uint64_t first = offset / kSectorSize, end = (offset + length) / kSectorSize;
  for (const auto& f : plan_.sectors) {
    const bool op_matches = f.op == FaultPlan::Op::Any || (f.op == FaultPlan::Op::Write) == write;
    if (op_matches && f.sector >= first && f.sector < end) return f.status;
  }
  if (write && plan_.fail_write && writes_ + 1 == plan_.fail_write) {
    plan_.fail_write = 0;
    return plan_.fail_write_status;
  }
  if (plan_.short_count && length) {
    --plan_.short_count;
    want = std::min(length, plan_.short_bytes / kSectorSize * kSectorSize);
  }
  const bool track = write && tracking();
  if (track) {
    // Kept under the lock, so that no other write slips between the record
    // and the disk.
    for (uint64_t s = first; s < first + want / kSectorSize; ++s) {
      if (flushed_.count(s)) continue;
      std::vector<uint8_t> old(kSectorSize);
      if (::pread(fd_, old.data(), kSectorSize, static_cast<off_t>(s * kSectorSize)) != kSectorSize)
        break;
      flushed_.emplace(s, std::move(old));
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    unflushed_.push_back({offset, std::vector<uint8_t>(in, in + want)});
  } else {
    lock.unlock();
  }
  auto* p = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < want) {
    ssize_t n = write ? ::pwrite(fd_, p + done, want - done, static_cast<off_t>(offset + done))
                      : ::pread(fd_, p + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return STATUS_DEVICE_DATA_ERROR;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  *moved = done;
  if (write) {
    if (!lock.owns_lock()) lock.lock();
    ++writes_;
    if (plan_.cut_after_writes && writes_ >= plan_.cut_after_writes) cut_locked();
  }
  return STATUS_SUCCESS;
}

NTSTATUS DiskImage::flush() {
  if (fd_ < 0) return STATUS_NO_MEDIA_IN_DEVICE;
  if (read_only_) return STATUS_SUCCESS;
  std::lock_guard<std::mutex> lock(mu_);
  if (off_) return STATUS_NO_SUCH_DEVICE;
  if (::fdatasync(fd_) != 0) return STATUS_IO_DEVICE_ERROR;
  flushed_.clear();
  unflushed_.clear();
  return STATUS_SUCCESS;
}

void DiskImage::submit(bool write, uint64_t offset, void* buffer, uint32_t length,
                       std::function<void(NTSTATUS, uint32_t)> done) {
  bool direct;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++in_flight_;
    direct = plan_.delay.count() <= 0;
  }
  Runtime& rt = Runtime::current();
  if (direct && !rt.pooled_disk_completions()) {
    // Done at once on the sending thread, and completed there at
    // DISPATCH_LEVEL as a completion from the pool would be.
    uint32_t moved = 0;
    NTSTATUS st = transfer(write, offset, buffer, length, &moved);
    struct AtDispatch {
      KIRQL was = detail::current_irql();
      KIRQL at = was < DISPATCH_LEVEL ? DISPATCH_LEVEL : was;
      AtDispatch() { detail::current_irql() = at; }
      ~AtDispatch() {
        if (detail::current_irql() != at)
          detail::report("a disk completion returned at " +
                         detail::irql_name(detail::current_irql()));
        detail::current_irql() = was;
      }
    };
    struct Finish {
      DiskImage* self;
      ~Finish() { self->finish_one(); }
    } finish{this};
    AtDispatch level;
    done(st, moved);
    return;
  }
  CompletionPool& pool = rt.completion_pool();
  pool.post([this, write, offset, buffer, length, done = std::move(done), &pool]() mutable {
    uint32_t moved = 0;
    NTSTATUS st = transfer(write, offset, buffer, length, &moved);
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> lock(mu_);
      delay = plan_.delay;
    }
    if (delay.count() <= 0) {
      done(st, moved);
      finish_one();
      return;
    }
    // A delayed completion waits on the delay thread, so the pool's threads
    // stay free for the others.
    std::lock_guard<std::mutex> lock(mu_);
    if (!delay_thread_.joinable()) delay_thread_ = std::thread([this] { delay_loop(); });
    delayed_.push_back({std::chrono::steady_clock::now() + delay,
                        [this, st, moved, done = std::move(done), &pool] {
                          pool.post([this, st, moved, done] {
                            done(st, moved);
                            finish_one();
                          });
                        }});
    cv_.notify_all();
  });
}

void DiskImage::finish_one() {
  std::lock_guard<std::mutex> lock(mu_);
  --in_flight_;
  cv_.notify_all();
}

void DiskImage::drain() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return in_flight_ == 0; });
}

void DiskImage::delay_loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (delayed_.empty()) {
      if (stopping_) return;
      cv_.wait(lock);
      continue;
    }
    auto it = std::min_element(delayed_.begin(), delayed_.end(),
                               [](const Delayed& a, const Delayed& b) { return a.due < b.due; });
    if (std::chrono::steady_clock::now() < it->due) {
      cv_.wait_until(lock, it->due);
      continue;
    }
    auto post = std::move(it->post);
    delayed_.erase(it);
    lock.unlock();
    post();
    lock.lock();
  }
}

}  // namespace vyk::kernel::storage
