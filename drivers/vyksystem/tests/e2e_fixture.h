// A booted machine with the driver installed, for tests that run as root in
// a private mount namespace: the machine folder under /tmp, the driver's
// service key and "Parameters" value, boot, clean shutdown and power cut,
// the control device, and small file helpers.
#pragma once
#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drivers/vyksystem/vyksystem_interface.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"

namespace vyksystem::e2e {

using vyk::test::mounts_under;
using vyk::test::random_bytes;
using vyk::test::read_all;
using vyk::test::sh;
using vyk::test::why_not_runnable;
using vyk::test::write_all;

// The driver's service key, its "Parameters" value p, and the driver as the
// volume class's upper filter, in the registry of the machine at dir.
void InstallVykSystem(const std::filesystem::path& dir, const DriverParameters& p);
// A request to the control device of the booted machine; the Win32 error
// (0 when it succeeded).
DWORD ControlRequest(ULONG code, void* in, DWORD in_len, void* out, DWORD out_len);

class BootedMachine : public ::testing::Test {
 protected:
  static constexpr char kKeyText[] = "e2e-session-key";

  // Skips without root, FUSE or ntfs-3g; creates the machine (one disk of
  // disk_mib_ with an NTFS system partition at 1 MiB) and installs the
  // driver with the parameters of Parameters().
  void SetUp() override;
  // Power cut, left mounts and ntfs-3g gone, the folder removed; on a
  // failure the machine's logs are printed first.
  void TearDown() override;

  // The driver's "Parameters" value; derived tests add to it.
  virtual DriverParameters Parameters();
  // Called by SetUp; derived tests that install the driver themselves
  // override it.
  virtual void InstallDriver();
  // A further disk: disks/<name>.img of mib MiB, one NTFS partition at
  // 1 MiB labelled label (no partition when label is empty). It is booted
  // with the machine from the next boot on.
  void AddDisk(const std::string& name, uint64_t mib, const std::string& label);

  // Boots and waits until exactly the letters given are mounted.
  void Boot(const std::string& letters = "C");
  // Writes the sealed run-parameter file C:\vyk.dat (C: mounted) that has
  // the driver protect C: in free-space mode from the next boot on.
  void ProtectFromNextBoot();
  void Shutdown();
  void PowerCut();

  // A request to the control device; a failure is a test failure.
  bool Control(ULONG code, void* in, DWORD in_len, void* out, DWORD out_len);
  // The same, answering the Win32 error (0 when it succeeded).
  DWORD TryControl(ULONG code, void* in, DWORD in_len, void* out, DWORD out_len);
  EngineStatus Status();
  // A raw volume as uid 65534 sees it: true when its open is refused with
  // access denied. And as root: true when its first sector reads.
  bool RefusedToNobody(const char16_t* name);
  bool RootReads(const char16_t* name);

  std::filesystem::path Letter(char letter) const { return dir_ / "mnt" / std::string(1, letter); }
  std::filesystem::path C() const { return Letter('C'); }
  std::filesystem::path Image(const std::string& disk = "disk0") const {
    return dir_ / "disks" / (disk + ".img");
  }
  // A file of the NTFS partition at offset in the image, read with ntfscat;
  // ok false when it is not there.
  std::string FromImage(const std::string& name, bool* ok, const std::string& disk = "disk0",
                        uint64_t offset = 1 << 20);
  // Waits up to 30 s until the letter's mount is there (or gone).
  bool WaitMounted(char letter, bool mounted = true);

  uint64_t disk_mib_ = 64;
  std::filesystem::path top_, dir_;
  std::vector<std::string> disks_{"disks/disk0.img"};
};

}  // namespace vyksystem::e2e
