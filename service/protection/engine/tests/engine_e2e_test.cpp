// The exported engine functions on a booted machine, called from Python
// through ctypes (an independent caller binding them by name), with the
// registry read by vyk-reg and the records read by Python readers of their
// own. The driver module is on the machine, not installed, until the
// installation registers it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>

#include "drivers/vyksystem/tests/e2e_fixture.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/registry/regstore.h"
#include "service/protection/engine/engine_client.h"
#include "tests/support/tools.h"

namespace fs = std::filesystem;
using namespace vyksystem;
using vyk::test::read_all;
using vyk::test::sh;
using vyk::test::write_all;

namespace {

const std::string kSource = VYK_SOURCE_DIR_PATH;
const std::string kLibrary = VYK_BINARY_DIR_PATH "/lib/libvykengine.so";
const std::string kModule = VYK_BINARY_DIR_PATH "/lib/vyksystem.so";
const std::string kTests = kSource + "/service/protection/engine/tests/";

std::string DefaultKeyText() {
  return vyk::u8(std::u16string(kDefaultCipherKeyText).substr(0, 15));
}

using Fields = std::map<std::string, std::string>;

Fields ParseFields(const std::string& out) {
  Fields f;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos)
      f[line.substr(0, eq)] = line.substr(eq + 1);
  return f;
}

class EngineMachine : public vyksystem::e2e::BootedMachine {
 protected:
  void SetUp() override {
    if (vyk::test::sh("python3 -c 'import ctypes'") != 0) GTEST_SKIP() << "needs python3";
    BootedMachine::SetUp();
  }
  // The driver module is on the machine, not installed: the tests install it.
  void InstallDriver() override {}

  // One line per step of engine_caller.py; a line's words after the step's
  // name.
  std::vector<std::vector<std::string>> Engine(const std::string& steps,
                                               const std::string& as_user = "") {
    std::string out;
    const std::string cmd =
        as_user + "python3 " + kTests + "engine_caller.py " + kLibrary + " " + steps;
    const int rc = sh(cmd, &out);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (!w.empty()) lines.push_back(std::vector<std::string>(w.begin() + 1, w.end()));
    }
    return lines;
  }
  // The first result of a one-step call.
  std::string Result(const std::string& step) {
    auto lines = Engine(step);
    return lines.empty() || lines[0].empty() ? "?" : lines[0][0];
  }

  std::string Reg(const std::string& args) {
    std::string out;
    sh(vyk::test::bin_dir() + "/vyk-reg " + args, &out);
    return out;
  }
  std::string UpperFilters() {
    return Reg(
        "query "
        "'HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2092F}' "
        "UpperFilters");
  }

  // The record at the head of the run-parameter file on the disk itself.
  Fields RecordOnImage() {
    bool ok = false;
    const std::string file = FromImage("/Karvesto/Vyksystem.dat", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(file.size(), kRunParameterFileSize);
    return ReadRecord(file.substr(0, 512));
  }
  Fields ReadRecord(const std::string& head) {
    const fs::path f = top_ / "head.bin";
    write_all(f, head);
    std::string out;
    EXPECT_EQ(sh("python3 " + kTests + "record_readers.py record '" + DefaultKeyText() + "' " +
                     f.string(),
                 &out),
              0)
        << out;
    return ParseFields(out);
  }

  void PlaceDriverFile() {
    const fs::path drivers = C() / "Windows" / "system32" / "Drivers";
    fs::create_directories(drivers);
    fs::copy_file(kModule, drivers / "VykSystem.sys", fs::copy_options::overwrite_existing);
  }
  void Reboot(const std::string& letters = "C") {
    ASSERT_NO_FATAL_FAILURE(Shutdown());
    ASSERT_NO_FATAL_FAILURE(Boot(letters));
  }
};

TEST_F(EngineMachine, InstallInitProtectAndRemove) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  fs::create_directories(C() / "Karvesto");
  const std::string class_key =
      "'HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2092F}'";
  sh(vyk::test::bin_dir() + "/vyk-reg set " + class_key + " UpperFilters MULTI_SZ first second");

  // No driver file: nothing is written.
  EXPECT_EQ(Result("install 64"), "2");
  EXPECT_NE(Reg("query 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\VykSystem'").find("error"),
            std::string::npos);
  EXPECT_EQ(UpperFilters().find("VykSystem"), std::string::npos);

  // A conflicting product, by its uninstall key or by the installer's list.
  const std::string settings = "'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Engine'";
  const std::string uninstall =
      "'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OldShield'";
  const std::string product =
      "'HKLM\\SOFTWARE\\VykMachine\\Installer\\Products\\{AAAAAAAA-0000-0000-0000-000000000001}'";
  const std::string code = "{11111111-2222-3333-4444-555555555555}";
  sh(vyk::test::bin_dir() + "/vyk-reg set " + settings +
     " ConflictingUninstallKeys MULTI_SZ OldShield");
  sh(vyk::test::bin_dir() + "/vyk-reg set " + uninstall + " DisplayName SZ Name");
  PlaceDriverFile();
  auto lines = Engine("install 5 install 6");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0][0], "234");
  ASSERT_EQ(lines[1].size(), 2u);
  EXPECT_EQ(lines[1][0], "1603");
  EXPECT_EQ(lines[1][1], "Name;");
  sh(vyk::test::bin_dir() + "/vyk-reg delete " + uninstall);
  sh(vyk::test::bin_dir() + "/vyk-reg set " + settings + " ConflictingUpgradeCode SZ '" + code +
     "'");
  sh(vyk::test::bin_dir() + "/vyk-reg set " + product + " UpgradeCode SZ '" + code + "'");
  sh(vyk::test::bin_dir() + "/vyk-reg set " + product + " InstalledProductName SZ Other");
  lines = Engine("install 64");
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].size(), 2u);
  EXPECT_EQ(lines[0][0], "1603");
  EXPECT_EQ(lines[0][1], "Other;");
  EXPECT_EQ(UpperFilters().find("VykSystem"), std::string::npos);
  sh(vyk::test::bin_dir() + "/vyk-reg delete " + product);

  // A user who is no administrator cannot register a driver.
  lines =
      Engine("install 64",
             "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/env PATH=/usr/bin:/bin ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0][0], "0");
  EXPECT_EQ(UpperFilters().find("VykSystem"), std::string::npos);

  // Installed twice: one entry at the end, the others kept in order.
  EXPECT_EQ(Result("install 64"), "0");
  EXPECT_EQ(Result("install 64"), "0");
  const std::string filters = UpperFilters();
  EXPECT_NE(filters.find("first"), std::string::npos) << filters;
  EXPECT_LT(filters.find("first"), filters.find("second"));
  EXPECT_LT(filters.find("second"), filters.find("VykSystem"));
  EXPECT_EQ(vyk::test::count_of(filters, "VykSystem"), 1) << filters;
  const std::string service = Reg("query 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\VykSystem'");
  EXPECT_NE(service.find("Type    REG_DWORD    0x00000001"), std::string::npos) << service;
  EXPECT_NE(service.find("Start    REG_DWORD    0x00000000"), std::string::npos) << service;
  EXPECT_NE(service.find("Pnp Filter"), std::string::npos) << service;
  EXPECT_NE(service.find("system32\\\\Drivers\\\\VykSystem.sys"), std::string::npos) << service;
  std::string out;
  ASSERT_EQ(sh(vyk::test::bin_dir() +
                   "/vyk-reg query 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\VykSystem' "
                   "Parameters | python3 " +
                   kTests + "record_readers.py parameters",
               &out),
            0)
      << out;
  Fields p = ParseFields(out);
  EXPECT_EQ(p["size"], "1564");
  EXPECT_EQ(p["drive"], "C");
  EXPECT_EQ(p["key"], DefaultKeyText());
  EXPECT_EQ(p["key_nul"], "1");
  EXPECT_EQ(p["bootstat"], "C:\\Windows\\bootstat.dat");
  EXPECT_EQ(p["run_parameter"], "C:\\Karvesto\\Vyksystem.dat");
  EXPECT_EQ(p["image"], "C:\\Karvesto\\Vyksystem.img");
  EXPECT_EQ(p["hiberfil"], "C:\\hiberfil.sys");
  EXPECT_EQ(p["volume"], "\\Device\\HarddiskVolume1");
  EXPECT_EQ(p["cache"], "C:\\Karvesto\\Vyksystem.cch");
  EXPECT_EQ(p["bcd"], "");
  EXPECT_EQ(p["signature"], std::to_string(0xAA55));

  // After a reboot the driver runs.
  ASSERT_NO_FATAL_FAILURE(Reboot());
  EXPECT_EQ(Status().Magic, 0u);  // no run-parameter file yet

  // Initialisation creates the file with a record the driver accepts.
  lines = Engine("init protected_letter system_partition 24 system_partition 25");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0][0], "0");
  EXPECT_EQ(lines[1], (std::vector<std::string>{"0", "C"}));
  EXPECT_EQ(lines[2][0], "234");  // "\Device\HarddiskVolume1" is 23 characters
  EXPECT_EQ(lines[3], (std::vector<std::string>{"0", "\\Device\\HarddiskVolume1"}));
  EXPECT_EQ(fs::file_size(C() / "Karvesto" / "Vyksystem.dat"), kRunParameterFileSize);
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  Fields r = RecordOnImage();
  EXPECT_EQ(r["sealed"], "1") << r["problems"];
  EXPECT_EQ(r["protect_on_boot"], "0");
  EXPECT_EQ(r["cache_mode"], "1");
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_EQ(Status().Magic, kRunParameterMagic);

  // Protection on boot, in free-space mode.
  lines = Engine("init call VykSetProtectionOnBoot 1 is_protected");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1][0], "0");
  EXPECT_EQ(lines[2], (std::vector<std::string>{"0", "1"}));
  ASSERT_NO_FATAL_FAILURE(Reboot());
  EXPECT_EQ(Status().ProtectionState, kProtectedSinceStart);
  lines = Engine("init is_protected sp_mount 0 0 0 sp_is_mounted sp_dismount sp_is_mounted");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], (std::vector<std::string>{"0", "3"}));
  EXPECT_EQ(lines[2][0], "0");
  // Free space: read-only whatever was asked, on the highest free letter.
  EXPECT_EQ(lines[3], (std::vector<std::string>{"0", "Z", "1"}));
  EXPECT_EQ(lines[4][0], "0");
  EXPECT_EQ(lines[5][0], "13");

  // The change reaches the real disk during the session: after a discarding
  // shutdown the record says unprotected, and so does the next boot.
  write_all(C() / "discarded.txt", "gone");
  lines = Engine("init call VykSetProtectionOnBoot 0");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1][0], "0");
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  bool ok = true;
  FromImage("/discarded.txt", &ok);
  EXPECT_FALSE(ok) << "the session was not discarded";
  r = RecordOnImage();
  EXPECT_EQ(r["sealed"], "1") << r["problems"];
  EXPECT_EQ(r["protect_on_boot"], "0");
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_EQ(Status().ProtectionState, kNotProtected);
  EXPECT_EQ(Engine("init is_protected")[1], (std::vector<std::string>{"0", "0"}));

  // A user who is no administrator does not reach the driver.
  lines =
      Engine("init is_protected",
             "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/env PATH=/usr/bin:/bin ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1][0], "6");

  // Two threads changing a field each and saving: both last values stay.
  lines = Engine("init hammer 1000 get");
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(lines[1].size(), 3u);
  EXPECT_EQ(lines[1][0], "0") << "saves failed";
  EXPECT_EQ(lines[2][0], "auto_mount=" + lines[1][1]);
  EXPECT_EQ(lines[2][1], "vp_letter=" + lines[1][2]);
  // Raw writes pass the file system's caches by: the disk tells.
  r = RecordOnImage();
  EXPECT_EQ(r["sealed"], "1") << r["problems"];
  EXPECT_EQ(r["vp_auto_mount"], lines[1][1]);
  EXPECT_EQ(r["vp_letter"], std::to_string(static_cast<int>(lines[1][2][0])));

  // A caller killed while it saves leaves a whole record behind.
  EXPECT_EQ(sh("bash -c 'python3 " + kTests + "engine_caller.py " + kLibrary +
               " init hammer 100000000 >/dev/null 2>&1 & p=$!; sleep 1.5; kill -9 $p; wait $p'"),
            137);
  r = RecordOnImage();
  EXPECT_EQ(r["sealed"], "1") << r["problems"];

  // The on-boot list holds 20 letters; a 21st changes nothing.
  std::string steps = "init";
  for (char l = 'D'; l < 'D' + 20; ++l) steps += std::string(" onboot ") + l + " 1";
  Engine(steps);
  bool found = false;
  const std::string before = FromImage("/Karvesto/Vyksystem.dat", &found).substr(0, 512);
  lines = Engine("init onboot X 1 onboot D 1");
  EXPECT_EQ(lines[1][0], "0");
  EXPECT_EQ(FromImage("/Karvesto/Vyksystem.dat", &found).substr(0, 512), before);
  r = ReadRecord(before);
  EXPECT_EQ(r["boot_partitions"], "68,69,70,71,72,73,74,75,76,77,78,79,80,81,82,83,84,85,86,87");

  // No additional partitions.
  EXPECT_EQ(Engine("init enum")[1], (std::vector<std::string>{"0", "NULL", "0"}));

  // The virtual partition: an NTFS image mounted at its letter.
  const fs::path vp = top_ / "vp.img";
  ASSERT_TRUE(vyk::test::make_ntfs_image(vp.string(), 16 << 20, "-L Virtual"));
  fs::copy_file(vp, C() / "Karvesto" / "vp.img");
  lines = Engine(
      "init vp_mount_ex 1 C:\\\\Karvesto\\\\vp.img 0 vp_mount_ex V C:\\\\Karvesto\\\\vp.img 0 "
      "vp_is_mounted image_path 64");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1][0], "87");
  EXPECT_EQ(lines[2][0], "0");
  EXPECT_EQ(lines[3], (std::vector<std::string>{"0", "V", "-1"}));
  EXPECT_EQ(lines[4], (std::vector<std::string>{"0", "C:\\Karvesto\\vp.img"}));
  EXPECT_TRUE(WaitMounted('V'));
  EXPECT_EQ(Result("call VykVpDismount 1"), "6");  // not initialised: no device
  EXPECT_EQ(Engine("init call VykVpDismount 1")[1][0], "0");
  EXPECT_TRUE(WaitMounted('V', false));

  // Removal: the service, only its own filter entry, and the driver file.
  EXPECT_EQ(Result("uninstall"), "0");
  EXPECT_NE(Reg("query 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\VykSystem'").find("error"),
            std::string::npos);
  const std::string left = UpperFilters();
  EXPECT_EQ(left.find("VykSystem"), std::string::npos) << left;
  EXPECT_LT(left.find("first"), left.find("second")) << left;
  EXPECT_FALSE(fs::exists(C() / "Windows" / "system32" / "Drivers" / "VykSystem.sys"));
}

// An engine client whose raw transfers fail: the record still changes,
// through the file system.
class NoRawEngine : public EngineClient {
 public:
  bool ReadSector(ULONG, uint8_t*) override { return false; }
  bool WriteSector(ULONG, const uint8_t*) override { return false; }
};

TEST_F(EngineMachine, RecordChangesThroughTheFileSystemWhenRawTransfersFail) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  fs::create_directories(C() / "Karvesto");
  PlaceDriverFile();
  ASSERT_EQ(Result("install 64"), "0");
  ASSERT_NO_FATAL_FAILURE(Reboot());
  // The kernel host's copy of the driver file is the host's alone.
  const fs::path copy = dir_ / "run" / "drivers" / "VykSystem.so";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_NE(sh("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'echo x >> " +
               copy.string() + "'"),
            0);
  ASSERT_EQ(Result("init"), "0");
  NoRawEngine c;
  ASSERT_EQ(c.Init(nullptr, nullptr), 0u);
  ASSERT_TRUE(c.IsOpen());
  EXPECT_EQ(c.EditRunParameters([](RunParameter& r) {
    r.ProtectOnBoot = 1;
    r.VpDriveLetter = 'Q';
    return true;
  }),
            0u);
  // A cancelled overflow wait completes too, and must not look like an
  // overflow; a new wait replaces it the same way.
  HANDLE overflow = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(overflow, nullptr);
  EXPECT_EQ(c.NotifyCacheOverflow(overflow), 0u);
  EXPECT_EQ(c.NotifyCacheOverflow(overflow), 0u);
  EXPECT_EQ(WaitForSingleObject(overflow, 300), static_cast<DWORD>(WAIT_TIMEOUT));
  c.CancelOverflowWait();
  EXPECT_EQ(WaitForSingleObject(overflow, 300), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(overflow);

  Fields r = RecordOnImage();
  EXPECT_EQ(r["sealed"], "1") << r["problems"];
  EXPECT_EQ(r["protect_on_boot"], "1");
  EXPECT_EQ(r["vp_letter"], std::to_string('Q'));
  ASSERT_NO_FATAL_FAILURE(Reboot());
  EXPECT_EQ(Status().ProtectionState, kProtectedSinceStart);
}

TEST_F(EngineMachine, AdditionalPartitionsAreListedWithTheirFlags) {
  ASSERT_NO_FATAL_FAILURE(AddDisk("disk1", 48, "Data"));
  ASSERT_NO_FATAL_FAILURE(Boot("CD"));
  fs::create_directories(C() / "Karvesto");
  PlaceDriverFile();
  ASSERT_EQ(Result("install 64"), "0");
  ASSERT_NO_FATAL_FAILURE(Reboot("CD"));
  auto lines = Engine("init enum onboot D 1 enum epsp D 1 enum epsp D 0 enum");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], (std::vector<std::string>{"0", "array", "1", "D:0"}));
  EXPECT_EQ(lines[3], (std::vector<std::string>{"0", "array", "1", "D:1"}));
  EXPECT_EQ(lines[4][0], "0");
  EXPECT_EQ(lines[5], (std::vector<std::string>{"0", "array", "1", "D:3"}));
  EXPECT_EQ(lines[6][0], "0");
  EXPECT_EQ(lines[7], (std::vector<std::string>{"0", "array", "1", "D:1"}));
}

}  // namespace
