// Disk images made with sfdisk (and mkntfs), a runtime per test with the
// storage stack over them, and small drivers written the way the suite's
// drivers are: a volume upper filter that records what it sees, and a
// whole-disk filter that swallows writes.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/kernel/storage/boot.h"
#include "platform/kernel/tests/fixture.h"

namespace vyk::kernel::storage::test {

constexpr uint64_t kMiB = 1 << 20;

// A sparse image of size_mib with the sfdisk script's partitions ("label:
// dos" is added); false when sfdisk failed.
bool make_image(const std::filesystem::path& image, uint64_t size_mib, const std::string& script);
// Formats the byte range [offset, offset+length) of the image as NTFS.
bool format_ntfs(const std::filesystem::path& image, uint64_t offset, uint64_t length);
std::vector<uint8_t> read_image(const std::filesystem::path& image, uint64_t offset, size_t n);

// Sets the volume class's upper filters in the runtime's registry.
void set_upper_filters(Runtime& rt, const std::vector<std::u16string>& names);

struct FilterLog {
  std::mutex mu;
  std::vector<std::string>
      events;  // "add \Device\HarddiskVolume1 0x1", "pnp 2", "usage 1", "power", ...
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(events, {});
  }
};
FilterLog& filter_log();
// "VolFilt": an upper filter with AddDevice that passes everything down and
// logs AddDevice (name and characteristics), PnP minors, usage notices,
// power and flushes; on remove it detaches and deletes itself.
NTSTATUS VolumeFilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
// "DiskDrop": attaches over "\Device\Harddisk0\Partition0" and completes
// every write with success without passing it down.
NTSTATUS DropWritesEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
PDEVICE_OBJECT& drop_filter_device();
void delete_drop_filter();

class StorageTest : public vyk::kernel::test::KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Two partitions: 8 MiB NTFS-typed and bootable at 1 MiB, the rest FAT32-typed.
  std::filesystem::path image_;
};

NTSTATUS rw(PDEVICE_OBJECT device, bool write, void* buffer, ULONG length, int64_t offset,
            ULONG_PTR* information = nullptr);
NTSTATUS ioctl(PDEVICE_OBJECT device, ULONG code, const void* in, ULONG in_length, void* out,
               ULONG out_length, ULONG_PTR* information = nullptr);
PDEVICE_OBJECT top_of(const std::u16string& name);  // referenced

}  // namespace vyk::kernel::storage::test
