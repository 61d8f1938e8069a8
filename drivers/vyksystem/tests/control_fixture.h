// The driver loaded in-process over small test devices: volumes that are
// windows onto one disk image (so a test can compare with the raw image;
// the image's fault plan keeps what was not flushed apart, so that a power
// cut loses it), a folder of host files reachable as "\??\T:\..." (some of
// them placed on the disk image instead), a stand-in file system that can
// be mounted on a device and made busy, and the mount point manager of the
// storage stack.
#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drivers/vyksystem/additional_partitions.h"
#include "drivers/vyksystem/filter.h"
#include "drivers/vyksystem/start.h"
#include "drivers/vyksystem/support.h"
#include "platform/kernel/storage/disk_image.h"
#include "platform/kernel/storage/mountmgr.h"
#include "platform/kernel/tests/fixture.h"

namespace vyksystem::test {

// One volume device over [offset, offset + length) of an image file.
struct TestVolume {
  std::u16string name;  // "\Device\VykTestVolume<n>"
  char letter = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint8_t type = 7;
  std::vector<uint8_t> bitmap;  // 4096-byte clusters, 1 = in use
  std::atomic<int> locks{0}, dismounts{0}, unlocks{0};
  PDEVICE_OBJECT device = nullptr;
  PDEVICE_OBJECT filter = nullptr;  // the driver's filter over it
};

// A file system stand-in mounted through a device's VPB: creates succeed,
// the lock fails while busy, a dismount takes it off the device.
struct FakeFs {
  std::atomic<bool> busy{false};
  std::atomic<int> dismounts{0};
  PDEVICE_OBJECT device = nullptr;
  PDEVICE_OBJECT mounted_on = nullptr;
};

class ControlTest : public vyk::kernel::test::KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A volume over the image at the byte offset, with its filter attached
  // and "\??\<letter>:" linked to it. The first one added becomes the
  // system volume (C:).
  TestVolume& add_volume(char letter, uint64_t offset, uint64_t length);
  // Protection of the system volume by hand: writes go into the given free
  // sector run (cache-file mode when cache_file).
  void protect_system_volume(ULONG free_first, ULONG free_last, bool cache_file);
  void mount_fake_fs(PDEVICE_OBJECT device);
  // "T:\<name>" is kept at [offset, offset + bytes) of the disk image instead
  // of a host file: a file of that fixed size, whose writes meet the
  // image's faults and power cuts. FLUSH_BUFFERS on it flushes the image.
  void place_on_disk(const std::string& name, uint64_t offset, uint64_t bytes);

  // The power goes: requests in flight end, what the image was not asked to
  // flush is lost (or torn, by its plan).
  void power_cut();
  // The next start after a power cut or a shutdown: the driver's memory is
  // dropped without any shutdown of its own, the image is powered on again
  // (with a plan that keeps unflushed writes apart), and the driver is
  // loaded anew over the same volumes, the first one known as the system
  // volume again. No reinitialisation round runs.
  void restart_driver();
  // The system's last shutdown request to the control device.
  NTSTATUS shutdown();
  NTSTATUS flush(PDEVICE_OBJECT device);

  // A request to the control device; information in *info.
  NTSTATUS control(ULONG code, void* in, ULONG in_len, void* out, ULONG out_len,
                   ULONG_PTR* info = nullptr);
  template <typename T>
  NTSTATUS control(ULONG code, T* record, ULONG_PTR* info = nullptr) {
    return control(code, record, sizeof *record, record, sizeof *record, info);
  }
  NTSTATUS read(PDEVICE_OBJECT device, uint64_t offset, ULONG length, std::vector<uint8_t>* out);
  NTSTATUS write(PDEVICE_OBJECT device, uint64_t offset, const std::vector<uint8_t>& data);
  // The device a name leads to now (nullptr when none); not referenced.
  PDEVICE_OBJECT device_of(const std::u16string& name);
  std::vector<uint8_t> image_bytes(uint64_t offset, size_t length) const;
  // The error-log entries the driver wrote (codes).
  std::vector<ULONG> logged_codes() const;
  std::filesystem::path host_file(const std::string& name) const { return files_dir_ / name; }

  std::filesystem::path image_;
  std::filesystem::path files_dir_;
  int image_fd_ = -1;
  std::unique_ptr<vyk::kernel::storage::DiskImage> disk_;
  std::vector<std::unique_ptr<TestVolume>> volumes_;
  FakeFs fake_fs_;
  std::unique_ptr<vyk::kernel::storage::MountManager> mount_manager_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDRIVER_OBJECT test_driver_ = nullptr;
  PDEVICE_OBJECT files_device_ = nullptr;

 private:
  void load_our_driver();
  void unload_our_driver();
  void attach(TestVolume& v, bool system);
};

// A sector of recognisable bytes: seed, sector number, position.
std::vector<uint8_t> Pattern(uint8_t seed, ULONG sectors, ULONG first_sector = 0);
// No faults; what was written since the last flush is kept apart so that a
// power cut can drop it.
vyk::kernel::storage::FaultPlan UnflushedPlan();

}  // namespace vyksystem::test
