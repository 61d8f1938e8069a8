// The start-up areas analysis of the quick scan on a booted machine (the
// stand-in drivers in the kernel host, C: on NTFS, the native paths from the
// core monitoring stand-in): two user profiles, entries planted in the
// machine's keys, in the second user's ntuser.dat (not loaded) and in the
// first user's Startup folder. The engine is a double that keeps the groups
// the scan loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/base/utf.h"
#include "platform/win/environment.h"
#include "platform/win/files.h"
#include "platform/win/identity/identity.h"
#include "platform/win/identity/token.h"
#include "platform/win/registry/registry.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/monitoring/startup_areas.h"
#include "service/protection/core_driver.h"
#include "service/protection/quick_scan.h"
#include "service/protection/tests/drivers_fixture.h"

namespace fs = std::filesystem;

namespace protection::test {
namespace {

constexpr char16_t kRun[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

struct Rec {
  int32_t current, completion;
  std::u16string item;
};

struct Engine : IMonitoringCalls {
  int32_t IsSignatureTableLoaded() override { return 0; }
  void ReloadExclusions(DBHandlerGeneric&, int32_t) override {}
  void CorrectProtectionList(DBHandlerGeneric&, const std::vector<std::u16string>&,
                             int32_t) override {}
  bool SetOption(int32_t, int32_t) override { return true; }
  bool HasAVBase(DBHandlerGeneric&) override { return true; }
  bool EnableRealTimeProtection(bool) override { return true; }
  int32_t GetProtectionLevel() override { return 2; }
  bool GetRecentProcessFiles(std::vector<std::string>*) override { return true; }
  bool LoadRegexpGroup(int32_t group, const std::vector<std::u16string>& texts, int32_t,
                       int32_t) override {
    std::lock_guard<std::mutex> g(mu);
    groups[group] = texts;
    return true;
  }
  std::mutex mu;
  std::map<int32_t, std::vector<std::u16string>> groups;
};

void Put(HKEY root, const std::u16string& key, const char16_t* name, const std::u16string& value,
         DWORD type = REG_SZ, REGSAM view = 0) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  const auto data = vyk::reg::sz_data(value);
  ASSERT_EQ(RegSetValueExW(k, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

class StartupMachine : public DriversMachine {
 protected:
  static constexpr uid_t kFirst = 4244001, kSecond = 4244002;
  void SetUp() override {
    DriversMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    InstallCoreDriverSeams();
    InstallStartupAreasAnalyzer();
    queue_ = std::make_unique<ServiceQueue>();
    SetMonitoringCalls(&engine_);
  }
  void TearDown() override {
    StartupAreas::SetAnalyzer(nullptr);
    SetMonitoringCalls(nullptr);
    queue_.reset();
    DriversMachine::TearDown();
  }
  void File(const std::string& rel, const std::string& content = "MZ") {
    fs::create_directories((dir_ / "mnt/C" / rel).parent_path());
    std::ofstream(dir_ / "mnt/C" / rel) << content;
  }
  std::vector<Rec> Scan() {
    QuickScanImpl scans(nullptr, *queue_);
    EXPECT_TRUE(scans.StartQuickScan(nullptr, 1));
    std::vector<Rec> out;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < limit) {
      CommandList list;
      queue_->get_commands(list, 64);
      for (auto& [id, rec] : list) {
        if (id == QCMD_PROGRESS && rec) {
          auto* p = reinterpret_cast<ProgressPayload*>(rec->payload());
          out.push_back({p->current_task, p->task_completion, ProgressItem(rec)});
          done = done || p->number_of_tasks == 1 ||
                 (p->current_task == 4 && p->task_completion == 100);
        }
        FreeCommandData(rec);
      }
    }
    EXPECT_TRUE(done) << "no last record";
    while (scans.Running(0)) Sleep(10);
    return out;
  }
  static bool KeyExists(HKEY root, const std::u16string& key) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }

  Engine engine_;
  std::unique_ptr<ServiceQueue> queue_;
};

TEST_F(StartupMachine, TheQuickScanListsEveryPlantedProgramAndLeavesNoHiveLoaded) {
  ASSERT_TRUE(vyk::win::make_user_profile(kFirst));
  ASSERT_TRUE(vyk::win::make_user_profile(kSecond));
  // The second user is not logged on: its Run value is only in its hive.
  const std::u16string second = vyk::win::user_sid_text_of(kSecond);
  Put(HKEY_USERS, second + u"\\" + kRun, u"six", u"C:\\Apps\\six.exe");
  const std::u16string hive = vyk::win::user_profile_folder(kSecond) + u"\\ntuser.dat";
  ASSERT_TRUE(DeleteFileW(hive.c_str()));
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, second.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  ASSERT_EQ(RegSaveKeyW(k, hive.c_str(), nullptr), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(SHDeleteKeyW(HKEY_USERS, second.c_str()), ERROR_SUCCESS);

  for (const char* f : {"Apps/one.exe", "Apps/two.exe", "Windows/system32/drivers/three.sys",
                        "Windows/system32/drivers/four.sys", "Apps/five.exe", "Apps/six.exe"})
    File(f);
  const std::string startup =
      "Users/4244001/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/";
  File(startup + "seven.exe");
  File(startup + "empty.exe", "");
  Put(HKEY_LOCAL_MACHINE, kRun, u"one", u"\"C:\\Apps\\one.exe\" /silent");
  Put(HKEY_LOCAL_MACHINE, kRun, u"two", u"C:\\Apps\\two.exe", REG_SZ, KEY_WOW64_32KEY);
  Put(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\three", u"ImagePath",
      u"\\SystemRoot\\System32\\drivers\\three.sys", REG_EXPAND_SZ);
  Put(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\four", u"ImagePath",
      u"system32\\drivers\\four.sys", REG_EXPAND_SZ);
  Put(HKEY_LOCAL_MACHINE,
      u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\x.exe",
      u"Debugger", u"C:\\Apps\\five.exe");
  Put(HKEY_LOCAL_MACHINE,
      u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\"
      u"{3C374A40-BAE4-11CF-BF7D-00AA006946EE}",
      u"", u"helper");
  Ctl("vykmon", {"processes"});

  const std::vector<Rec> recs = Scan();
  // The analysis's entries: one per enumerator, in order, with number
  // started x 100 / count.
  std::vector<Rec> entries;
  for (const Rec& r : recs)
    if (r.current == 2 && !r.item.empty()) entries.push_back(r);
  ASSERT_GT(entries.size(), 100u);
  EXPECT_EQ(entries.front().item, u"HKEY_LOCAL_MACHINE\\" + std::u16string(kRun));
  EXPECT_EQ(entries.back().item, u"HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services");
  for (size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(entries[i].completion, static_cast<int32_t>(i * 100 / entries.size())) << i;
  // The files it opened: the seven programs, in the map's order.
  std::vector<std::u16string> opened;
  for (const Rec& r : recs)
    if (r.current == 3 && r.completion) opened.push_back(r.item);
  const std::u16string dev = u"\\device\\harddiskvolume1";
  const std::u16string start =
      dev +
      u"\\users\\4244001\\appdata\\roaming\\microsoft\\windows\\start menu\\programs"
      u"\\startup";
  EXPECT_EQ(opened, (std::vector<std::u16string>{
                        dev + u"\\apps\\five.exe", dev + u"\\apps\\one.exe",
                        dev + u"\\apps\\six.exe", dev + u"\\apps\\two.exe", start + u"\\seven.exe",
                        dev + u"\\windows\\system32\\drivers\\four.sys",
                        dev + u"\\windows\\system32\\drivers\\three.sys"}));
  // The groups: the Startup folder's file, and every value's place (twice
  // where both views see it).
  std::lock_guard<std::mutex> g(engine_.mu);
  EXPECT_EQ(engine_.groups[kGroupFileStartup],
            (std::vector<std::u16string>{
                u"C:\\Users\\4244001\\AppData\\Roaming\\Microsoft\\Windows\\Start "
                u"Menu\\Programs\\Startup\\seven.exe"}));
  const std::u16string run = u"HKEY_LOCAL_MACHINE\\" + std::u16string(kRun);
  const std::u16string ifeo =
      u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution "
      u"Options\\x.exe\\"
      u"Debugger";
  const std::u16string six = u"HKEY_USERS\\" + second + u"\\" + kRun + u"\\six";
  const std::u16string svc = u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
  EXPECT_EQ(engine_.groups[kGroupRegistryStartup],
            (std::vector<std::u16string>{ifeo, ifeo, run + u"\\one", six, six, run + u"\\two",
                                         svc + u"four\\ImagePath", svc + u"four\\ImagePath",
                                         svc + u"three\\ImagePath", svc + u"three\\ImagePath"}));
  // The second user's hive went with the analysis.
  EXPECT_FALSE(KeyExists(HKEY_USERS, second));
  EXPECT_TRUE(KeyExists(HKEY_USERS, vyk::win::user_sid_text_of(kFirst)));
}

}  // namespace
}  // namespace protection::test
