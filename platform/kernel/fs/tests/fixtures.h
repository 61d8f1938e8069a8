// Test fixtures: images made with the real tools, and a device that fails.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/kernel/fs/block_device.h"
#include "platform/kernel/fs/volume.h"
#include "tests/support/tools.h"

namespace vyk::kfs::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The tool's path when it is installed (PATH, then the sbin folders).
std::string find_tool(const std::string& name);
// Runs a shell command; its standard output, and false when it failed.
bool run(const std::string& cmd, std::string* out = nullptr);
// Writes n pseudo-random bytes (seeded) to path.
void write_random(const std::string& path, size_t n, unsigned seed);

// GTEST_SKIP unless every tool is installed.
#define VYK_REQUIRE_TOOLS(...)                                                    \
  if (std::string why_ = ::vyk::test::tools_needed({__VA_ARGS__}); !why_.empty()) \
  GTEST_SKIP() << why_ << " (Debian: ntfs-3g, mtools, dosfstools)"

// Forwards to an inner device until armed, then fails every read.
class FailingDevice : public BlockDevice {
 public:
  explicit FailingDevice(BlockDevice& inner) : inner_(inner) {}
  void arm() { armed_ = true; }
  NTSTATUS read(uint64_t offset, std::span<uint8_t> out) override {
    return armed_ ? STATUS_IO_DEVICE_ERROR : inner_.read(offset, out);
  }
  NTSTATUS write(uint64_t offset, std::span<const uint8_t> data) override {
    return inner_.write(offset, data);
  }
  uint64_t size() const override { return inner_.size(); }
  uint32_t sector_size() const override { return inner_.sector_size(); }

 private:
  BlockDevice& inner_;
  bool armed_ = false;
};

// The runs reassembled the way the driver asks for them: repeated
// FSCTL_GET_RETRIEVAL_POINTERS with an output buffer of out_size bytes.
std::vector<Extent> runs_by_request(FsVolume& vol, std::u16string_view path, size_t out_size,
                                    NTSTATUS* status);
// Free clusters counted from repeated FSCTL_GET_VOLUME_BITMAP answers.
uint64_t free_by_request(FsVolume& vol, size_t out_size, NTSTATUS* status);

}  // namespace vyk::kfs::test
