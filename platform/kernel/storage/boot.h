// Boot and shutdown of a machine's kernel: the storage stack over the disk
// images, the mount point manager, the boot drivers from the registry's
// service keys, volume arrival, reinitialisation with "\SystemRoot", and the
// shutdown path.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/storage/mountmgr.h"
#include "platform/kernel/storage/storage.h"

namespace vyk::reg {
class Store;
}

namespace vyk::kernel::storage {

// A kernel driver's service key.
struct ServiceEntry {
  std::u16string name;
  std::u16string group;
  uint32_t start = 0;  // 0 boot, 1 system
  uint32_t type = 1;   // 1 kernel driver, 2 file-system driver
  std::u16string image_path;
  std::u16string module;               // "VykModule": host path of the shared object, if given
  PDRIVER_INITIALIZE entry = nullptr;  // an entry point in this program, or
  std::string module_file;             // the host file of its module (Runtime::load_driver_module)
};

// The kernel drivers to start at boot (Start 0, then Start 1; Type 1 or 2),
// each start class in the order of the groups in
// "Control\ServiceGroupOrder" "List" (drivers of unlisted groups after
// those), then by name.
std::vector<ServiceEntry> boot_services(vyk::reg::Store& store);

struct BootOptions {
  std::vector<DiskOptions> disks;
  // Loaded in this order; entries with neither an entry point nor a module
  // file are skipped.
  std::vector<ServiceEntry> drivers;
  ULONG safe_mode = 0;  // 0 normal, 1 minimal, 2 with networking
  char16_t system_drive = u'C';
  std::u16string system_dir = u"\\Windows";
  // "\SystemRoot" (to the system volume's system_dir) appears before this
  // reinitialisation round: 0 = before the first. Negative: boot() runs no
  // rounds and the link appears only through make_system_root_available()
  // (tests drive the rounds themselves).
  int system_root_round = 0;
  unsigned max_reinit_rounds = 32;
  MountManager::LinkHook link_hook;
  // After the volumes were flushed at shutdown.
  std::function<void()> unmount_file_systems;
};

class Machine {
 public:
  // Creates the storage stack and the mount manager in rt (which must
  // outlive the Machine).
  Machine(Runtime& rt, BootOptions options);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Disks, drivers (DriverEntry), volume start and arrival, then the
  // reinitialisation rounds. Failures of single disks or drivers are traced
  // and the boot goes on; the result is the first of them.
  NTSTATUS boot();
  // One round of reinitialisation callbacks; the number called.
  size_t run_reinit_round();
  // Creates "\SystemRoot" when the system volume has its letter; false when
  // it has none yet. Idempotent.
  bool make_system_root_available();
  bool system_root_available() const { return system_root_; }

  // Shutdown notifications, flush and unmount of the volumes, then the
  // last-chance notifications. Call once, before the Machine goes.
  void shutdown();

  StorageStack& storage() { return *storage_; }
  MountManager& mount_manager() { return *mount_; }

  struct DriverResult {
    std::u16string name;
    NTSTATUS status;
  };
  const std::vector<DriverResult>& driver_results() const { return driver_results_; }

  // Devices, their stacks and attached filters, links and drivers, one per
  // line.
  std::string status_text() const;

 private:
  Runtime& rt_;
  BootOptions options_;
  std::unique_ptr<MountManager> mount_;
  std::unique_ptr<StorageStack> storage_;
  std::vector<DriverResult> driver_results_;
  bool system_root_ = false;
  bool shut_down_ = false;
};

}  // namespace vyk::kernel::storage
