// The kernel host of a machine (VYK_ROOT), the whole of vyk-kernel: boots the
// storage stack over the disk images, loads the boot drivers named by the
// service keys (shared objects exporting "DriverEntry"), serves device handles
// on run/kernel.sock, and on a shutdown request, a signal or request_exit()
// runs the shutdown path.
//
// Configuration (HKLM\SYSTEM\CurrentControlSet\Control\VykMachine):
//   Disks           MULTI_SZ  images, relative to VYK_ROOT (default: disks/*.img)
//   RemovableDisks  MULTI_SZ  the images among them that are removable media
//   UnreadableSectors MULTI_SZ "IMAGE FIRST[-LAST]": disk sectors whose reads
//                   fail, as bad sectors do (for tests of failing reads)
//   SystemDrive     SZ        "C:"
//   SecureDevices   MULTI_SZ  names of devices only administrators may open
// A service's module is its "VykModule" value, else its ImagePath when that
// is an existing host file, else the file its ImagePath names on the system
// drive ("C:\Windows\system32\Drivers\x.sys", "\SystemRoot\...",
// "System32\..."), read out of the disk as a boot loader reads it, else
// <name>.so in one of the folders of VYK_DRIVER_PATH (colon-separated).
// VYK_TEST_WAIT_ON_HELD_VOLUMES=1 (tests only): file-system calls on a
// volume whose writes a driver holds wait, as they once did, instead of
// failing at once; a machine can so be hung in a held write on purpose.
//
// Threads: run() sets up, waits for the stop and unwinds on its caller's
// thread; a signal thread when it takes the signals. The kernel runtime is
// one per process, so one host runs at a time in a process.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vyk::reg {
class Store;
}
namespace vyk::kernel {
class Runtime;
namespace fsd {
class FileSystems;
}
namespace storage {
class Machine;
}
}  // namespace vyk::kernel
namespace vyk::flt {
class FilterManager;
}

namespace vyk::hosts {

class DeviceServer;
class FanotifySource;
class HostMounts;
class NetSource;
class VolumeExport;

class KernelHost {
 public:
  struct Options {
    std::filesystem::path root;  // empty: the machine VYK_ROOT names
    uint32_t safe_mode = 0;      // 0 normal, 1 minimal, 2 networking
    // The machine's loopback traffic reaches the transport (the machine runs
    // in a network namespace of its own, left from booted_from).
    bool netns = false;
    uint64_t booted_from = 0;
    // SIGTERM, SIGINT and SIGHUP ask for the stop (the program); in-process
    // users call request_exit() instead.
    bool handle_signals = true;
  };

  explicit KernelHost(Options options);
  KernelHost(const KernelHost&) = delete;
  KernelHost& operator=(const KernelHost&) = delete;
  ~KernelHost();

  // Boots the machine and serves it until a shutdown request, a signal or
  // request_exit(), then shuts it down; everything set up is undone in
  // reverse order on every path. 0 after a clean run, 1 when it could not
  // set up (the log says why). Once per object.
  int run();
  // Ends run() through the shutdown path; callable from any thread, also
  // before run() is serving.
  void request_exit();

 private:
  struct PrivateTemp;
  struct Pauses;

  int set_up();
  void start_runtime();
  void start_volume_files();
  void install_hooks();
  void boot_machine();
  int start_server();
  void serve();
  void close_all();
  // A lettered volume whose file system is known: into the drive table, and
  // an NTFS or FAT one exported and mounted at its letter.
  void volume_ready(char16_t letter, const std::u16string& device);

  Options opt_;
  std::unique_ptr<PrivateTemp> temp_;
  sigset_t signals_{};
  std::shared_ptr<vyk::reg::Store> store_;
  // Made in this order by set_up() and its steps, undone in reverse by
  // close_all().
  std::unique_ptr<vyk::kernel::Runtime> rt_;
  std::unique_ptr<vyk::flt::FilterManager> filter_manager_;
  std::unique_ptr<FanotifySource> fanotify_;
  std::unique_ptr<VolumeExport> volume_export_;
  std::unique_ptr<HostMounts> host_mounts_;
  bool hooks_installed_ = false;
  std::unique_ptr<vyk::kernel::storage::Machine> machine_;
  std::unique_ptr<vyk::kernel::fsd::FileSystems> fsys_;
  std::unique_ptr<NetSource> net_source_;
  std::unique_ptr<DeviceServer> server_;
  std::thread signal_thread_;
  // What the hooks reach while the machine and its file systems stand.
  vyk::kernel::storage::Machine* machine_ptr_ = nullptr;
  vyk::kernel::fsd::FileSystems* fsys_ptr_ = nullptr;

  // The ntfs-3g servers of the volumes whose mounts a filter paused.
  std::unique_ptr<Pauses> pauses_;

  std::mutex exit_mu_;
  bool exit_requested_ = false;  // guarded by exit_mu_
  bool serving_ = false;         // guarded by exit_mu_: server_ takes request_stop()
};

}  // namespace vyk::hosts
