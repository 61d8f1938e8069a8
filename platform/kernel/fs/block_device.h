// The device a file system in a volume reads its sectors from. The storage
// stack implements it by sending read and write requests to the top of a
// volume's stack; tests and tools use an image file.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "platform/base/status.h"

namespace vyk::kfs {

// Offsets and lengths given to read() and write() are multiples of
// sector_size(); a request that reaches past size() fails with
// STATUS_INVALID_PARAMETER. Implementations must allow calls from several
// threads; the readers here serialise their own calls anyway.
class BlockDevice {
 public:
  virtual ~BlockDevice() = default;
  virtual NTSTATUS read(uint64_t offset, std::span<uint8_t> out) = 0;
  virtual NTSTATUS write(uint64_t offset, std::span<const uint8_t> data) = 0;
  virtual uint64_t size() const = 0;
  virtual uint32_t sector_size() const = 0;
};

// Reads any byte range through whole sectors (a bounce buffer covers the
// unaligned head and tail).
NTSTATUS read_bytes(BlockDevice& dev, uint64_t offset, std::span<uint8_t> out);

// An image file (or a slice of one: a partition at a byte offset).
class FileBlockDevice : public BlockDevice {
 public:
  // Opens read-only unless writable. status() tells whether it opened.
  FileBlockDevice(const std::string& path, bool writable = false, uint64_t start = 0,
                  uint64_t length = UINT64_MAX, uint32_t sector_size = 512);
  ~FileBlockDevice() override;
  FileBlockDevice(const FileBlockDevice&) = delete;
  FileBlockDevice& operator=(const FileBlockDevice&) = delete;

  NTSTATUS status() const { return status_; }
  NTSTATUS read(uint64_t offset, std::span<uint8_t> out) override;
  NTSTATUS write(uint64_t offset, std::span<const uint8_t> data) override;
  uint64_t size() const override { return length_; }
  uint32_t sector_size() const override { return sector_size_; }

 private:
  NTSTATUS check(uint64_t offset, size_t n) const;

  int fd_ = -1;
  NTSTATUS status_ = STATUS_SUCCESS;
  uint64_t start_ = 0;
  uint64_t length_ = 0;
  uint32_t sector_size_ = 512;
};

}  // namespace vyk::kfs
