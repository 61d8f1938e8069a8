// The scan methods of the running service on a booted machine with the
// stand-ins of the outside drivers and no anti-virus base loaded: what the
// scans answer without one, the marker's progress event, and the full-scan
// times as the interface stores them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/control_client.h"
#include "tests/e2e/service_machine.h"
#include "tests/support/run.h"

namespace {

class ScanMachine : public e2e::ServiceMachine {
 protected:
  static void SetUpTestSuite() { Start("vyk-scans", {"SVC.MountSnapshot /M %1"}, true); }
  static void TearDownTestSuite() { Stop(); }

  static std::string Hr(const std::string& out) {
    return out.substr(0, std::min<size_t>(out.size(), 13));
  }
  static std::string Parameter(const std::string& id) {
    std::smatch m;
    const std::string out = HostApi("GetProductState 'i4[]:" + id + "'");
    return std::regex_search(out, m, std::regex("bstr:\"([^\"]*)\"\\}")) ? m[1].str() : out;
  }
  static std::string State() {
    std::string reply;
    EXPECT_TRUE(vyk::peers::peer_control("vykmon", {"dump", "state"}, &reply)) << reply;
    return reply;
  }
  // Thread settings other than the default word of every thread (thread 0).
  static bool ThreadMarked() {
    const std::string s = State();
    for (size_t at = s.find("thread-setting "); at != std::string::npos;
         at = s.find("thread-setting ", at + 1))
      if (s.compare(at, 17, "thread-setting 0 ") != 0) return true;
    return false;
  }
};

TEST_F(ScanMachine, ScansWithoutAnAntivirusBase) {
  // E_ABORT: the engine runs, and has no definitions to scan with.
  EXPECT_EQ(Hr(HostApi("StartFullScan ui4:4242 ui4:2")), "hr 0x80004004") << Log();
  EXPECT_EQ(Hr(HostApi("StartQuickScan")), "hr 0x80004004");
  EXPECT_EQ(Hr(HostApi("StartQuickScanOnSnaphot 'bstr:{snapprov}' bstr:S1")), "hr 0x80004004");
  EXPECT_EQ(Hr(HostApi("StartQuickScanOnUpdate")), "hr 0x80004001");
  for (const char* m : {"CancelQuickScan", "CancelQuickScanOnUpdate", "CancelQuickScanOnSnapshot",
                        "StopFullScan ui4:4242"})
    EXPECT_EQ(Hr(HostApi(m)), "hr 0x00000000") << m;
  EXPECT_FALSE(ThreadMarked()) << State();
  // Also for another user the refusals are the same and mark nothing.
  EXPECT_EQ(Hr(HostApi("StartFullScan ui4:4243 ui4:2", 65534)), "hr 0x80004004");
  EXPECT_FALSE(ThreadMarked());
}

TEST_F(ScanMachine, MarkerComesBackAsProgress) {
  const std::string out = HostApi("--events 10 PostMarker i4:42");
  EXPECT_EQ(Hr(out), "hr 0x00000000") << out;
  EXPECT_NE(out.find("event 4 i4:8 i4:1 i4:1 bstr:\"\" i4:42 bstr:\"\""), std::string::npos) << out;
}

TEST_F(ScanMachine, FullScanTimesAsTheInterfaceStoresThem) {
  // 0xFFFF0016 and 0xFFFF0017.
  EXPECT_EQ(Parameter("-65514"), "0");
  EXPECT_EQ(Parameter("-65513"), "0");
  ASSERT_EQ(
      Hr(HostApi("ChangeProductState 'i4[]:-65514,-65513' 'bstr[]:1700000000123,1700000099000'")),
      "hr 0x00000000");
  // The handler reads them again on the configuration change.
  EXPECT_TRUE(vyk::test::wait_for([] { return Parameter("-65514") == "1700000000123"; }, 60000))
      << Log();
  EXPECT_EQ(Parameter("-65513"), "1700000099000");
}

// The user policy's well-known areas, asked by an ordinary user (uid
// 65534, whose profile the service makes at that first ask): in device
// form, reduced, upper case, stored as the file lists 10 to 22.
TEST_F(ScanMachine, UserPolicyAreasAreTheCallersOwn) {
  // The shared application data folder, as an installation leaves it.
  std::filesystem::create_directories(C("ProgramData"));
  // The engine's loads of a group into the core driver (SET_DATA, kind 2),
  // newest last: their blocks, by the UTF-16 name in their head.
  auto loads_of = [](const std::string& group) {
    std::string name;
    for (char c : group) {
      static const char* digits = "0123456789abcdef";
      name += {digits[(c >> 4) & 15], digits[c & 15], '0', '0'};
    }
    std::vector<std::string> out;
    std::string reply;
    EXPECT_TRUE(vyk::peers::peer_control("vykmon", {"dump", "requests"}, &reply)) << reply;
    std::istringstream in(reply);
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(" data=");
      // The block: a 4-byte size, then the name.
      if (line.rfind("80006008 ", 0) == 0 && at != std::string::npos &&
          line.compare(at + 6 + 8, name.size(), name) == 0)
        out.push_back(line.substr(at + 6, line.find(' ', at + 6) - at - 6));
    }
    return out;
  };
  const size_t before = loads_of("system_folders").size();
  const std::string out = HostApi("SetupUserPolicyParameters i4:0 empty", 65534);
  ASSERT_EQ(Hr(out), "hr 0x00000000") << out << Log();
  auto list = [](int id) {
    const std::string got = HostApi("GetFileList i4:" + std::to_string(id));
    return Bstrs(got, 1);
  };
  const std::string dev = "\\DEVICE\\HARDDISKVOLUME1";
  // The user's own application data lies below the fixed patterns.
  EXPECT_EQ(list(10),
            dev + "\\PROGRAMDATA\\...\\*\n" + dev +
                "\\DOCUMENTS AND SETTINGS\\*\\APPLICATION DATA\\...\\*\n" + dev +
                "\\DOCUMENTS AND SETTINGS\\*\\LOCAL SETTINGS\\APPLICATION DATA\\...\\*\n" + dev +
                "\\USERS\\*\\APPDATA\\...\\*\n");
  // A workstation: the group policy, security database and update store.
  const std::string services = list(22);
  EXPECT_NE(services.find(dev + "\\WINDOWS\\SOFTWAREDISTRIBUTION\\DATASTORE\\DATASTORE.EDB\n"),
            std::string::npos)
      << services;
  EXPECT_EQ(services.find("NTDS"), std::string::npos) << services;
  const std::string start = list(21);
  size_t autoexec = 0;
  for (size_t at = start.find("\\AUTOEXEC.BAT\n"); at != std::string::npos;
       at = start.find("\\AUTOEXEC.BAT\n", at + 1))
    ++autoexec;
  EXPECT_EQ(autoexec, 1u) << start;
  // The user's profile was made.
  EXPECT_TRUE(std::filesystem::exists(C("Users") / "nobody" / "ntuser.dat"));

  // The engine loads them into the core driver: its "system_folders" group
  // takes the user's roaming files, "EXCLUDED_SYSTEM_LOCATIONS" the update
  // store's database.
  std::vector<std::string> loads;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((loads = loads_of("system_folders")).size() <= before &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(loads.size(), before) << Log();
  const std::string oracle = std::string(VYK_SOURCE_DIR_PATH) + "/common/tests/pattern_oracle.py";
  EXPECT_EQ(
      vyk::test::run_command("python3 '" + oracle + "' decode " + loads.back() +
                             " '\\Device\\HarddiskVolume1\\Users\\u\\AppData\\Roaming\\a\\b.exe'"),
      "system_folders\n10,11\n");  // the application data and the profiles
  const auto excluded = loads_of("EXCLUDED_SYSTEM_LOCATIONS");
  ASSERT_FALSE(excluded.empty());
  EXPECT_NE(
      vyk::test::run_command(
          "python3 '" + oracle + "' decode " + excluded.back() +
          " '\\Device\\HarddiskVolume1\\Windows\\SoftwareDistribution\\Datastore\\Datastore.edb'"),
      "EXCLUDED_SYSTEM_LOCATIONS\n-\n");
}

}  // namespace
