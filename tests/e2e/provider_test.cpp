// The running service's host methods through vyk-hostapi: snapprov copied
// onto C: and registered as a restore provider, commands injected as the
// server's, settings reloads and the upload refusal.
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win/identity/trust.h"
#include "tests/e2e/e2e_fixture.h"

namespace fs = std::filesystem;
using vyk::test::bin_dir;
using vyk::test::run_command;

namespace e2e {
namespace {

class ProviderTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (HasFatalFailure()) return;
    home_ = root_ / "mnt" / "C" / "Snap Prov";
    fs::create_directories(home_ / "snapshots" / "a" / "C" / "Windows");
    fs::create_directories(root_ / "mnt" / "C" / "Windows" / "Temp");
    fs::copy_file(bin_dir() + "/snapprov", home_ / "snapprov.exe");
    std::ofstream(home_ / "snapprov.conf")
        << "device=\\Device\\HarddiskVolume1\nfolder=\\Snap Prov\n";
    std::ofstream(home_ / "snapshots" / "a" / "snapshot.ini")
        << "id=7\nname=Seven\ncreated=130000000000000000\n";
    std::ofstream(home_ / "snapshots" / "a" / "C" / "Windows" / "win.ini") << "x";
    const std::string key = "'HKLM\\Software\\Karvesto\\Restore\\{snapprov}'";
    const std::string prog = "\"C:\\Snap Prov\\snapprov.exe\"";
    for (auto [op, sw] :
         std::vector<std::pair<std::string, std::string>>{{"SVC.QueryUndoSnapshots", " /R"},
                                                          {"SVC.QueryRestoreSnapshots", " /F"},
                                                          {"SVC.QueryFile", " /Q %1"},
                                                          {"SVC.ListSnapshotContent", " /L %1"},
                                                          {"SVC.MountSnapshot", " /M %1"}}) {
      int st = -1;
      std::string out = run_command(
          Tool("vyk-reg") + " set " + key + " " + op + " SZ '" + prog + sw + "' 2>&1", &st);
      ASSERT_EQ(st, 0) << out;
    }
  }
  static std::string Tool(const std::string& name) { return "'" + bin_dir() + "/" + name + "'"; }
  std::string HostApi(const std::string& args, int* status) {
    return run_command(Tool("vyk-hostapi") + " " + args + " 2>&1", status);
  }
  std::string Provider(const std::string& op, const std::string& param) {
    int st = -1;
    std::string out = HostApi("ExecuteRestoreProviderElevated 'bstr:{snapprov}' 'bstr:" + op +
                                  "' 'bstr:" + param + "' i4:20000",
                              &st);
    EXPECT_EQ(st, 0) << out;
    return out;
  }
  void SetFeature(const std::string& id, const std::string& value) {
    int st = -1;
    std::string out = HostApi("ChangeProductState 'i4[]:" + id + "' 'bstr[]:" + value + "'", &st);
    ASSERT_EQ(st, 0) << out;
  }
  // Lines holding text that threads of the automation call logged: the
  // service's own recovery check runs the providers too, at its own time.
  size_t Count(const std::string& text) {
    std::istringstream log(ServiceLog());
    std::set<std::string> callers;
    std::vector<std::pair<std::string, std::string>> lines;
    for (std::string line; std::getline(log, line);) {
      size_t close = line.find("]: ");
      size_t open = close == std::string::npos ? close : line.rfind('[', close);
      if (open == std::string::npos) continue;
      std::string tid = line.substr(open + 1, close - open - 1);
      if (line.find("ExecuteRestoreProviderElevated[") != std::string::npos) callers.insert(tid);
      lines.emplace_back(tid, line);
    }
    size_t n = 0;
    for (const auto& [tid, line] : lines)
      if (callers.count(tid) && line.find(text) != std::string::npos) ++n;
    return n;
  }

  fs::path home_;
};

TEST_F(ProviderTest, EveryQueryAnswersWithTheProvidersOutput) {
  SetFeature("20213", "0");
  // The service follows a changed setting through its queue, not at once.
  const std::string seven = "7,130000000000000000,Seven";
  std::string undo;
  vyk::test::wait_for(
      [&] {
        return (undo = Provider("SVC.QueryUndoSnapshots", "")).find(seven) != std::string::npos;
      },
      60000);
  EXPECT_NE(undo.find(seven), std::string::npos) << undo;
  EXPECT_EQ(Provider("SVC.QueryRestoreSnapshots", "").find("Seven"), std::string::npos);
  EXPECT_NE(Provider("SVC.QueryFile", "\\Device\\HarddiskVolume1\\Windows\\win.ini")
                .find("Seven,\\\\Device\\\\HarddiskVolume1\\\\Snap "
                      "Prov\\\\snapshots\\\\a\\\\C\\\\Windows\\\\win.ini"),
            std::string::npos);
  EXPECT_NE(Provider("SVC.ListSnapshotContent", "7").find("C:\\\\Windows\\\\win.ini,"),
            std::string::npos);
  EXPECT_NE(Provider("SVC.MountSnapshot", "7").find("\\\\DEVICE\\\\HARDDISKVOLUME1,"),
            std::string::npos);
  // No output file stays behind.
  EXPECT_TRUE(fs::is_empty(root_ / "mnt" / "C" / "Windows" / "Temp" / "vykprov"));
}

TEST_F(ProviderTest, SelfProtectionVerifiesTheProviderAtEveryRun) {
  SetFeature("20213", "1");
  EXPECT_EQ(Provider("SVC.QueryUndoSnapshots", "").find("Seven"), std::string::npos);
  EXPECT_EQ(Provider("SVC.QueryUndoSnapshots", "").find("Seven"), std::string::npos);
  EXPECT_EQ(Count("Provider was not verified - C:\\Snap Prov\\snapprov.exe"), 2u) << ServiceLog();

  ASSERT_EQ(vyk::win::trust_program(home_ / "snapprov.exe", u"Karvesto Software Ltd"), 0u);
  EXPECT_NE(Provider("SVC.QueryUndoSnapshots", "").find("Seven"), std::string::npos);

  // Replaced, with the last-write time set back: refused again.
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "snapprov.exe").c_str(), &st), 0);
  fs::remove(home_ / "snapprov.exe");
  fs::copy_file(bin_dir() + "/snapprov", home_ / "snapprov.exe");
  { std::ofstream(home_ / "snapprov.exe", std::ios::app) << "changed"; }
  struct utimbuf times {
    st.st_atime, st.st_mtime
  };
  ASSERT_EQ(::utime((home_ / "snapprov.exe").c_str(), &times), 0);
  EXPECT_EQ(Provider("SVC.QueryUndoSnapshots", "").find("Seven"), std::string::npos);
  EXPECT_EQ(Count("Provider was not verified"), 3u);
}

TEST_F(ProviderTest, InjectedCommandsSettingsAndRefusals) {
  SetFeature("20001", "1");
  int st = -1;
  // CMD_DO_CHANGE_PRODUCT_STATE for feature 20001, as xdrlib encodes it.
  std::string hex = run_command(
      "python3 -W ignore -c \"import xdrlib; p = xdrlib.Packer(); "
      "p.pack_array([(20001, b'0')], lambda f: (p.pack_uint(f[0]), p.pack_string(f[1]))); "
      "print(','.join(str(b) for b in p.get_buffer()))\"",
      &st);
  ASSERT_EQ(st, 0) << hex;
  while (!hex.empty() && hex.back() == '\n') hex.pop_back();
  std::string out =
      HostApi("AddIncomingCommand i4:201 i4:1 i8:4102444800000 'ui1[]:" + hex + "'", &st);
  EXPECT_EQ(st, 0) << out;
  out = HostApi("AddIncomingCommand i4:201 i4:1 i8:4102444800000 bstr:x", &st);
  EXPECT_NE(out.find("0x80004005"), std::string::npos) << out;
  // Taken at the next start.
  ASSERT_TRUE(StopService()) << ServiceLog();
  bool changed = vyk::test::wait_for(
      [&] {
        std::string state = HostApi("GetProductState 'i4[]:20001'", &st);
        return state.find("{bstr:0}") != std::string::npos ||
               state.find("{bstr:\"0\"}") != std::string::npos;
      },
      30000);
  EXPECT_TRUE(changed) << HostApi("GetProductState 'i4[]:20001'", &st);

  out = HostApi("SetupUserPolicyParameters i4:2 empty", &st);
  EXPECT_NE(out.find("0x80070057"), std::string::npos) << out;
  out = HostApi("ReloadSetting i4:1 'bstr:C:\\missing.bin'", &st);
  EXPECT_NE(out.find("0x80004005"), std::string::npos) << out;
  std::ofstream(root_ / "mnt" / "C" / "setting.bin") << "bytes";
  out = HostApi("ReloadSetting i4:1 'bstr:C:\\setting.bin'", &st);
  EXPECT_EQ(out.rfind("hr 0x", 0), 0u) << "answered: " << out;
  out = HostApi("GetMetricValue i4:1", &st);
  EXPECT_NE(out.find("0x80004005"), std::string::npos) << out;

  // A file the caller cannot read is refused.
  std::ofstream(root_ / "mnt" / "C" / "secret.txt") << "x";
  fs::permissions(root_ / "mnt" / "C" / "secret.txt", fs::perms(0600));
  fs::permissions(root_, fs::perms(0755));
  out =
      run_command("setpriv --reuid 65534 --regid 65534 --clear-groups env VYK_ROOT='" +
                      root_.string() + "' " + Tool("vyk-hostapi") +
                      " UploadFile i8:1 'bstr:C:\\secret.txt' i4:1 i4:0 i8:0 i8:0 bstr: i8:0 2>&1",
                  &st);
  EXPECT_NE(out.find("0x80004005"), std::string::npos) << out;
}

}  // namespace
}  // namespace e2e

#include "tests/support/machine.h"

namespace e2e {
namespace {

// The same on a booted machine: the provider runs from C: as the kernel
// host mounts it, and its output file lives there.
class BootedProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = vyk::test::why_not_runnable(); !why.empty()) GTEST_SKIP() << why;
    top_ = vyk::test::temp_folder("vyk-prov");
    ASSERT_FALSE(top_.empty());
    dir_ = top_ / "m";
    ::setenv("VYK_ROOT", dir_.c_str(), 1);
    std::string out;
    ASSERT_EQ(vyk::test::machine("create " + dir_.string() + " --size-mib=64", &out), 0) << out;
    ASSERT_NO_FATAL_FAILURE(vyk::test::boot_machine(dir_));
    const fs::path c = dir_ / "mnt" / "C";
    fs::create_directories(c / "Karvesto");
    fs::create_directories(c / "Windows" / "Temp");
    fs::create_directories(c / "Snap Prov" / "snapshots" / "a" / "C");
    fs::create_directories(dir_ / "logs");
    fs::copy_file(bin_dir() + "/snapprov", c / "Snap Prov" / "snapprov.exe");
    std::ofstream(c / "Snap Prov" / "snapprov.conf")
        << "device=\\Device\\HarddiskVolume1\nfolder=\\Snap Prov\n";
    std::ofstream(c / "Snap Prov" / "snapshots" / "a" / "snapshot.ini")
        << "id=7\nname=Seven\ncreated=5\n";
    int st = -1;
    out = run_command(
        Tool("vyk-reg") +
            " set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ 'C:\\Karvesto'"
            " && " +
            Tool("vyk-reg") +
            " set 'HKLM\\Software\\Karvesto\\Restore\\{snapprov}'"
            " SVC.QueryUndoSnapshots SZ '\"C:\\Snap Prov\\snapprov.exe\" /R' 2>&1",
        &st);
    ASSERT_EQ(st, 0) << out;
    out = run_command(Tool("vykmon") + " -install yes -log '" +
                          (dir_ / "logs" / "install.log").string() + "' -srvlog '" +
                          (dir_ / "logs" / "service.log").string() + "' -srverrlevel 7 2>&1",
                      &st);
    ASSERT_EQ(st, 0) << out;
  }
  void TearDown() override {
    if (top_.empty()) return;
    vyk::test::clear_machine(dir_);
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  static std::string Tool(const std::string& name) { return "'" + bin_dir() + "/" + name + "'"; }
  std::string HostApi(const std::string& args) {
    std::string out;
    vyk::test::wait_for(
        [&] {
          int st = -1;
          out = run_command(Tool("vyk-hostapi") + " " + args + " 2>&1", &st);
          return out.rfind("hr 0x", 0) == 0;
        },
        60000);
    return out;
  }

  fs::path top_, dir_;
};

TEST_F(BootedProviderTest, ProviderRunsFromTheMountedSystemVolume) {
  ASSERT_EQ(HostApi("ChangeProductState 'i4[]:20213' 'bstr[]:0'").rfind("hr 0x00000000", 0), 0u);
  // The service follows a changed setting through its queue, not at once.
  const std::string run =
      "ExecuteRestoreProviderElevated 'bstr:{snapprov}' bstr:SVC.QueryUndoSnapshots bstr: i4:30000";
  std::string out;
  vyk::test::wait_for([&] { return (out = HostApi(run)).find("7,5,Seven") != std::string::npos; },
                      60000);
  EXPECT_NE(out.find("7,5,Seven"), std::string::npos) << out;
  const fs::path folder = dir_ / "mnt" / "C" / "Windows" / "Temp" / "vykprov";
  // The service's own recovery check may be running the provider just now,
  // with an output file of its own: every run's file goes when it ends.
  std::error_code ec;
  for (int i = 0; i < 300 && !fs::is_empty(folder, ec); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::is_empty(folder, ec)) << "an output file stayed";
  std::ifstream calls(dir_ / "mnt" / "C" / "Snap Prov" / "calls.log");
  std::string log((std::istreambuf_iterator<char>(calls)), std::istreambuf_iterator<char>());
  // The service's own recovery check may have run it as well, the same way.
  std::istringstream runs(log);
  size_t n = 0;
  for (std::string line; std::getline(runs, line); ++n)
    EXPECT_EQ(line, "[\"C:\\\\Snap Prov\\\\snapprov.exe\", \"/R\"]");
  EXPECT_GE(n, 1u) << log;
  // With self-protection an unsigned provider does not run.
  ASSERT_EQ(HostApi("ChangeProductState 'i4[]:20213' 'bstr[]:1'").rfind("hr 0x00000000", 0), 0u);
  vyk::test::wait_for([&] { return (out = HostApi(run)).find("Seven") == std::string::npos; },
                      60000);
  EXPECT_EQ(out.find("Seven"), std::string::npos) << out;
  out = HostApi(run);
  EXPECT_EQ(out.find("Seven"), std::string::npos) << "ran again once refused: " << out;
  int st = -1;
  run_command(Tool("vyk-sc") + " stop VYKMONBL 2>&1", &st);
}

}  // namespace
}  // namespace e2e
