// A small machine for the driver's in-process tests: disk images with MBR
// partitions under the storage stack, the driver registered as the volume
// class's upper filter, its "Parameters" value, and a toy file system that
// serves a few files on the system volume (the run-parameter file).
#pragma once
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "drivers/vyksystem/filter.h"
#include "drivers/vyksystem/start.h"
#include "drivers/vyksystem/support.h"
#include "platform/kernel/storage/boot.h"
#include "platform/kernel/tests/fixture.h"

namespace vyksystem::test {

// Files by upper-case volume-relative path ("\VYK.DAT"); directories too.
// Mounted on a volume through its VPB, as a file system would be. While not
// ready every create fails, as a file system that is still starting does.
class ToyFileSystem {
 public:
  ToyFileSystem() = default;
  ToyFileSystem(const ToyFileSystem&) = delete;
  ToyFileSystem& operator=(const ToyFileSystem&) = delete;

  void start(vyk::kernel::Runtime& rt);
  void mount(PDEVICE_OBJECT volume_pdo);
  // volume_gone: the volume it was mounted on has been removed already.
  void stop(vyk::kernel::Runtime& rt, bool volume_gone);

  std::map<std::u16string, std::vector<uint8_t>> files;
  std::set<std::u16string> directories{u"", u"\\WINDOWS"};
  // First cluster of a file's one extent, answered to retrieval-pointer
  // queries (4096-byte clusters).
  std::map<std::u16string, int64_t> first_cluster;
  bool ready = true;

 private:
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
  NTSTATUS handle(PIRP irp);

  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  PDEVICE_OBJECT mounted_on_ = nullptr;
};

struct Partition {
  uint8_t type = 7;
  bool boot = false;
  uint64_t start = 2048;
  uint64_t sectors = 8192;
};

struct LogEntry {
  ULONG code;
  NTSTATUS status;
};

class DriverTest : public vyk::kernel::test::KernelTest {
 protected:
  void TearDown() override;

  // An image of `bytes` with the given partitions, each starting with an
  // NTFS-like boot sector.
  std::filesystem::path make_disk(const std::string& name, uint64_t bytes,
                                  const std::vector<Partition>& parts);

  // Parameters the service would write for drive C: with the run-parameter
  // file "C:\vyk.dat".
  static DriverParameters default_parameters();
  void set_parameters_value(const void* data, size_t size);
  void set_parameters(const DriverParameters& p) { set_parameters_value(&p, sizeof p); }
  void register_filter();
  // The sealed record as "C:\vyk.dat".
  void put_run_parameter(const RunParameter& record,
                         const DriverParameters& p = default_parameters());

  // Loads the storage stack and the driver and starts the volumes; no
  // reinitialisation round has run yet. The toy file system is mounted on
  // volume 1 when it exists.
  void boot(std::vector<vyk::kernel::storage::DiskOptions> disks = {});
  // Makes "\SystemRoot" available and runs one reinitialisation round.
  void finish_boot();
  // PnP remove of every volume, unload, and the machine's end: what must
  // leave no pool block behind.
  void shut_down();

  std::vector<LogEntry> error_log() const;

  std::filesystem::path system_disk_;
  std::unique_ptr<vyk::kernel::storage::Machine> machine_;
  PDRIVER_OBJECT driver_ = nullptr;
  ToyFileSystem fs_;
  bool driver_loaded_ = false;
};

}  // namespace vyksystem::test
