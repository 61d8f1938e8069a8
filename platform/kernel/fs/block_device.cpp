#include "platform/kernel/fs/block_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vyk::kfs {

NTSTATUS read_bytes(BlockDevice& dev, uint64_t offset, std::span<uint8_t> out) {
  if (out.empty()) return STATUS_SUCCESS;
  const uint64_t ss = dev.sector_size();
  if (offset > dev.size() || out.size() > dev.size() - offset) return STATUS_END_OF_FILE;
  const uint64_t first = offset / ss * ss;
  const uint64_t end = offset + out.size();
  const uint64_t last = (end + ss - 1) / ss * ss;
  if (first == offset && last == end) return dev.read(offset, out);
  // Aligned middle straight into the caller's buffer; head and tail bounced.
  uint64_t mid_begin = (offset + ss - 1) / ss * ss;
  uint64_t mid_end = end / ss * ss;
  std::vector<uint8_t> bounce(ss);
  if (mid_begin >= mid_end) {  // within one or two sectors
    bounce.resize(last - first);
    NTSTATUS s = dev.read(first, bounce);
    if (!NT_SUCCESS(s)) return s;
    std::memcpy(out.data(), bounce.data() + (offset - first), out.size());
    return STATUS_SUCCESS;
  }
  if (mid_begin > offset) {
    NTSTATUS s = dev.read(first, bounce);
    if (!NT_SUCCESS(s)) return s;
    std::memcpy(out.data(), bounce.data() + (offset - first), mid_begin - offset);
  }
  NTSTATUS s = dev.read(mid_begin, out.subspan(mid_begin - offset, mid_end - mid_begin));
  if (!NT_SUCCESS(s)) return s;
  if (end > mid_end) {
    s = dev.read(mid_end, bounce);
    if (!NT_SUCCESS(s)) return s;
    std::memcpy(out.data() + (mid_end - offset), bounce.data(), end - mid_end);
  }
  return STATUS_SUCCESS;
}

FileBlockDevice::FileBlockDevice(const std::string& path, bool writable, uint64_t start,
                                 uint64_t length, uint32_t sector_size)
    : start_(start), sector_size_(sector_size) {
  fd_ = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd_ < 0) {
    status_ = ntstatus_from_errno(errno);
    return;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    status_ = ntstatus_from_errno(errno);
    return;
  }
  uint64_t file = static_cast<uint64_t>(st.st_size);
  if (sector_size_ == 0 || (sector_size_ & (sector_size_ - 1)) || start_ % sector_size_ ||
      start_ > file) {
    status_ = STATUS_INVALID_PARAMETER;
    return;
  }
  length_ = std::min(length, file - start_) / sector_size_ * sector_size_;
}

FileBlockDevice::~FileBlockDevice() {
  if (fd_ >= 0) ::close(fd_);
}

NTSTATUS FileBlockDevice::check(uint64_t offset, size_t n) const {
  if (!NT_SUCCESS(status_)) return status_;
  if (offset % sector_size_ || n % sector_size_) return STATUS_INVALID_PARAMETER;
  if (offset > length_ || n > length_ - offset) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

NTSTATUS FileBlockDevice::read(uint64_t offset, std::span<uint8_t> out) {
  if (NTSTATUS s = check(offset, out.size()); !NT_SUCCESS(s)) return s;
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                        static_cast<off_t>(start_ + offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ntstatus_from_errno(errno);
    if (n == 0) return STATUS_END_OF_FILE;  // the file shrank under us
    done += static_cast<size_t>(n);
  }
  return STATUS_SUCCESS;
}

NTSTATUS FileBlockDevice::write(uint64_t offset, std::span<const uint8_t> data) {
  if (NTSTATUS s = check(offset, data.size()); !NT_SUCCESS(s)) return s;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                         static_cast<off_t>(start_ + offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EBADF ? STATUS_MEDIA_WRITE_PROTECTED : ntstatus_from_errno(errno);
    done += static_cast<size_t>(n);
  }
  return STATUS_SUCCESS;
}

}  // namespace vyk::kfs
