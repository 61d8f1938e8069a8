// Machines made and run with vyk-machine, their mounts, and the conditions
// under which tests that mount can run at all.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/registry/regstore.h"

namespace vyk::test {

// Mount points of this namespace at or below dir.
std::vector<std::string> mounts_under(const std::filesystem::path& dir);
// The ntfs-3g processes serving a file of the machine at dir.
std::vector<pid_t> ntfs3g_of(const std::filesystem::path& dir);
// Every file-system server (ntfs-3g, fusefat) serving a file of it.
std::vector<pid_t> servers_of(const std::filesystem::path& dir);

// Empty when a test that mounts can run here, else why not: root (else
// no_root), /dev/fuse (after a modprobe), and the given programs on PATH.
// Enters a private mount namespace once per process, so that nothing
// mounted from here on is seen outside.
std::string why_not_runnable(const std::vector<std::string>& tools = {"ntfs-3g", "ntfscat",
                                                                      "ntfsfix", "mkntfs"},
                             const std::string& no_root = "needs root (mounts)");

// As root: enters a private mount namespace, once per process, so that the
// mounts of machines booted from here on are neither seen outside nor
// copied into the namespaces of tests running beside this one (a copy keeps
// a FUSE mount alive after its unmount here). Empty, or why it failed.
std::string keep_mounts_private();

// Runs vyk-machine with args; its exit code, its output (stderr too) in *out.
int machine(const std::string& args, std::string* out = nullptr);
// Boots the machine at dir (with vyk-machine boot's options) and waits (up
// to 180 s) until exactly the drive letters given are mounted under dir/mnt;
// a failure is a fatal test failure.
void boot_machine(const std::filesystem::path& dir, const std::string& letters = "C",
                  const std::string& options = "");
// Power cut, then the machine's mounts and file-system servers gone, so that
// the folder can be removed whatever state the test left.
void clear_machine(const std::filesystem::path& dir);

// A process (unshare -m ... sleep) in a mount namespace of its own, which
// holds a copy of the mount at point, as any program started with unshare
// while a machine runs does; its pid once the copy exists, -1 when it
// never did. The caller kills and reaps it.
pid_t hold_mount_elsewhere(const std::filesystem::path& point);

// The machine of one test suite: a temporary folder (VYK_ROOT points at
// its machine), created with a disk of size_mib and booted. For the suite's
// SetUpTestSuite and TearDownTestSuite.
class SuiteMachine {
 public:
  // Empty, or why the machine is not there (fatal failures of the boot
  // are the test's own).
  std::string Boot(const std::string& prefix, int size_mib = 64);
  // Power cut and the folder removed; nothing when none was made.
  void Clear();
  const std::filesystem::path& top() const { return top_; }  // the temporary folder
  const std::filesystem::path& dir() const { return dir_; }  // the machine, top/m

 private:
  std::filesystem::path top_, dir_;
};

// A file of the NTFS partition at offset in image, read with ntfscat
// through a copy at scratch; *ok false when it is not there.
std::string ntfs_file(const std::filesystem::path& image, uint64_t offset, const std::string& name,
                      const std::filesystem::path& scratch, bool* ok);

// Adds to the registry of the machine at dir the service key of a boot-start
// kernel driver that vyk-kernel loads from module. The store and the key are
// handed back for the driver's further values.
void install_driver(const std::filesystem::path& dir, std::u16string_view name,
                    std::u16string_view group, std::u16string_view module,
                    std::shared_ptr<vyk::reg::Store>* store = nullptr,
                    vyk::reg::KeyId* key = nullptr);

// The file monitor as the installer registers it: a boot-start file system
// filter (type 2, group "FSFilter Activity Monitor") whose module is
// vykmonf.so in lib (the build's lib/ folder), with the scan engine driver.
void install_file_monitor(const std::filesystem::path& dir, const std::filesystem::path& lib);
// The network monitor as the installer registers it: a system-start kernel
// driver (type 1, start 1, group "PNP_TDI") whose module is vykmonn.so in lib.
void install_network_monitor(const std::filesystem::path& dir, const std::filesystem::path& lib);
// The scan engine driver (type 1, start 3), which the file monitor loads at
// the first definitions request.
void install_scan_engine(const std::filesystem::path& dir, const std::filesystem::path& lib);
// Creates a machine at dir (a disk of size_mib), installs the stand-ins of
// the outside drivers with their test control and the file monitor (with the
// scan engine driver), names it in VYK_ROOT and boots it; empty, or why it
// could not be made.
std::string boot_monitored_machine(const std::filesystem::path& dir, int size_mib);

}  // namespace vyk::test
