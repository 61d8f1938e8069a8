// A volume that comes back as another device at another letter, on a booted
// machine with the core monitoring stand-in: told of its arrival, the
// service moves the protected folder on it to the new letter and the driver
// gets the group for the new device. Only an administrator may tell it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "peers/control_client.h"
#include "platform/base/utf.h"
#include "platform/win/paths/drives.h"
#include "tests/e2e/request_reader.h"
#include "tests/e2e/service_machine.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class VolumeArrivalMachine : public ServiceMachine {
 protected:
  static void SetUpTestSuite() { Start("vyk-arrival", {}, true); }
  static void TearDownTestSuite() { Stop(); }

  // The decoded requests of the stand-in from `from` on, each group probed
  // with the paths.
  static std::vector<std::string> Requests(const std::vector<std::string>& probes = {},
                                           size_t from = 0) {
    std::string raw;
    EXPECT_TRUE(vyk::peers::peer_control("vykmon", {"dump", "requests"}, &raw)) << raw;
    std::string args = std::string("'") + VYK_SOURCE_DIR_PATH + "'";
    for (const std::string& p : probes) args += " '" + p + "'";
    std::istringstream in(Python(kRequestReaderPy, raw, args));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return from < out.size()
               ? std::vector<std::string>(out.begin() + static_cast<long>(from), out.end())
               : std::vector<std::string>{};
  }
  static std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += s + "\n";
    return out;
  }
  // The protection list's entries, one a line.
  static std::string ProtectionList() { return Bstrs(HostApi("GetFileList i4:1"), 1); }
  static std::string Arrival(const std::string& letter, int uid = -1) {
    return HostApi("SetupUserPolicyParameters i4:1 'bstr[]:" + letter + "'", uid).substr(0, 13);
  }
  // Down, the disks made that are not there yet, then up from them.
  static void Reboot(const std::vector<std::string>& disks, const std::string& letters,
                     const std::string& reg_while_down = "") {
    std::string out;
    ASSERT_EQ(vyk::test::machine("shutdown " + dir_.string(), &out), 0) << out;
    for (const std::string& d : disks)
      if (!fs::exists(dir_ / "disks" / d)) {
        ASSERT_EQ(MakeDataDisk(d, "Data"), "");
      }
    SetDisks(disks);
    if (!reg_while_down.empty()) Reg(reg_while_down);
    ASSERT_NO_FATAL_FAILURE(vyk::test::boot_machine(dir_, letters));
  }
};

TEST_F(VolumeArrivalMachine, AProtectedFolderFollowsItsVolumeToItsNewLetter) {
  // D: on a disk of its own, with a protected folder; file protection on.
  ASSERT_NO_FATAL_FAILURE(Reboot({"disk0.img", "disk1.img"}, "CD"));
  const auto stick = vyk::win::find_drive(u'D');
  ASSERT_TRUE(stick);
  ASSERT_NE(stick->serial, 0u);
  fs::create_directories(dir_ / "mnt" / "D" / "Docs" / "a");
  ASSERT_EQ(HostApi("SetFileList i4:1 'bstr[]:D:\\Docs' 'i4[]:1'").substr(0, 13), "hr 0x00000000");
  ASSERT_EQ(HostApi("ChangeProductState 'i4[]:20202' 'bstr[]:1'").substr(0, 13), "hr 0x00000000");
  ASSERT_EQ(ProtectionList(), "D:\\Docs\n");

  // Another disk comes first and is given D:, which the first one had: the
  // first comes back as another volume at E:.
  ASSERT_NO_FATAL_FAILURE(Reboot({"disk0.img", "disk2.img", "disk1.img"}, "CDE",
                                 "delete 'HKLM\\SYSTEM\\MountedDevices' '\\DosDevices\\D:'"));
  const auto moved = vyk::win::find_drive(u'E'), other = vyk::win::find_drive(u'D');
  ASSERT_TRUE(moved && other);
  ASSERT_EQ(moved->serial, stick->serial);
  ASSERT_NE(other->serial, stick->serial);
  ASSERT_NE(moved->device, stick->device);
  const std::vector<std::string> probes = {vyk::u8(moved->device) + "\\Docs\\a\\f.txt",
                                           vyk::u8(stick->device) + "\\Docs\\a\\f.txt"};

  // Told by a user who is no administrator: refused, and nothing moves.
  EXPECT_EQ(Arrival("E:", 65534), "hr 0x80070005");
  EXPECT_EQ(ProtectionList(), "D:\\Docs\n");
  // D: is another volume now: nothing moves.
  EXPECT_EQ(Arrival("D:"), "hr 0x00000000");
  EXPECT_EQ(ProtectionList(), "D:\\Docs\n");
  // E: holds the folder's volume: the entry goes with it, and the driver's
  // group protects the folder at its new device only.
  const size_t from = Requests().size();
  EXPECT_EQ(Arrival("E:"), "hr 0x00000000");
  EXPECT_EQ(ProtectionList(), "E:\\Docs\n");
  std::vector<std::string> r;
  EXPECT_TRUE(vyk::test::wait_for(
      [&] {
        r = Requests(probes, from);
        for (const std::string& line : r)
          if (line.rfind("group PROTECTED ", 0) == 0) return true;
        return false;
      },
      60000))
      << Join(r) << Log();
  for (const std::string& line : r)
    if (line.rfind("group PROTECTED ", 0) == 0) {
      EXPECT_EQ(line, "group PROTECTED 1;-");
    }
}

}  // namespace
}  // namespace e2e
