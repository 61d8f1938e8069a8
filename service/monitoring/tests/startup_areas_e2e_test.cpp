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
#include "service/comm/xml_report.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/monitoring/startup_areas.h"
#include "service/monitoring/tests/areas_fixture.h"
#include "service/protection/channel/core_driver.h"
#include "service/protection/channel/tests/drivers_fixture.h"
#include "service/protection/scans/quick_scan.h"
#include "tests/support/log.h"
#include "tests/support/run.h"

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
    return Progress(scans, 0);
  }
  std::vector<Rec> Progress(QuickScanImpl& scans, int slot) {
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
    while (scans.Running(slot)) Sleep(10);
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
  ASSERT_NO_FATAL_FAILURE(areastest::PlantStartupEntries(dir_ / "mnt/C", kFirst, kSecond));
  const std::u16string second = vyk::win::user_sid_text_of(kSecond);
  Ctl("vykmon", {"processes"});

  QuickScanImpl scans(nullptr, *queue_);
  ASSERT_TRUE(scans.StartQuickScan(nullptr, 1));
  const std::vector<Rec> recs = Progress(scans, 0);
  // A detection of one.exe on the scan thread carries where it was found,
  // as its report writes it.
  AVDetectReport report;
  report.file = u"\\Device\\HarddiskVolume1\\Apps\\one.exe";
  EXPECT_TRUE(scans.MalwareNotificationCallback(&report));
  const std::string xml = vyk::u8(report.to_xml());
  const size_t at = xml.find("<Location>");
  ASSERT_NE(at, std::string::npos) << xml;
  // The texts here hold no blanks: the layout's are dropped.
  std::string location = xml.substr(at, xml.find("</Location>", at) - at);
  std::erase_if(location, [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; });
  for (const char* part :
       {"<Area>7</Area>", "<HKEYRoot>HKEY_LOCAL_MACHINE</HKEYRoot>",
        "<SubKey><![CDATA[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]]></SubKey>",
        "<ValueName><![CDATA[one]]></ValueName>"})
    EXPECT_NE(location.find(part), std::string::npos) << part << " in " << location;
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
  std::unique_lock<std::mutex> g(engine_.mu);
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
  const auto groups = engine_.groups;
  engine_.groups.clear();
  g.unlock();

  // Started by the first user (the analysis stands for it): the same lists,
  // the second user's hive loaded and unloaded in the service's context.
  ASSERT_TRUE(scans.StartQuickScan(vyk::win::make_token({kFirst, kFirst, {}}), 2));
  std::vector<std::u16string> again;
  for (const Rec& r : Progress(scans, 0))
    if (r.current == 3 && r.completion) again.push_back(r.item);
  EXPECT_EQ(again, opened);
  {
    std::lock_guard<std::mutex> g2(engine_.mu);
    EXPECT_EQ(engine_.groups, groups);
  }
  EXPECT_FALSE(KeyExists(HKEY_USERS, second));
}

// A snapshot over snapprov: its own hives (saved trees of prepared keys)
// name a program only it holds; the live machine's entries stay out.
TEST_F(StartupMachine, ASnapshotsHivesAndProgramsOnly) {
  const fs::path home = dir_ / "mnt/C/Snap Prov";
  const fs::path snap = home / "snapshots" / "s" / "C";
  fs::create_directories(snap / "Windows/System32/Config");
  fs::create_directories(snap / "Users/gone");
  File("Snap Prov/snapshots/s/C/Apps/snap.exe");
  File("Apps/live.exe");
  std::ofstream(home / "snapshots" / "s" / "snapshot.ini")
      << "id=S1\nname=One\ncreated=130000000000000000\n";
  fs::copy_file(vyk::test::bin_dir() + "/snapprov", home / "snapprov.exe");
  std::ofstream(home / "snapprov.conf") << "device=\\Device\\HarddiskVolume1\nfolder=\\Snap Prov\n";
  for (auto [op, sw] : std::vector<std::pair<const char16_t*, std::u16string>>{
           {u"SVC.MountSnapshot", u" /M %1"}, {u"SVC.ListSnapshotContent", u" /L %1"}})
    Put(HKEY_LOCAL_MACHINE, u"Software\\Karvesto\\Restore\\{snapprov}", op,
        u"\"C:\\Snap Prov\\snapprov.exe\"" + sw);
  Put(HKEY_LOCAL_MACHINE, kRun, u"live", u"C:\\Apps\\live.exe");
  // The snapshot's hives.
  const std::u16string gone = vyk::win::user_sid_text_of(4244009);
  Put(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Prepared\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
      u"snap", u"C:\\Apps\\snap.exe");
  Put(HKEY_LOCAL_MACHINE,
      u"SOFTWARE\\Prepared\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + gone,
      u"ProfileImagePath", u"C:\\Users\\gone");
  Put(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Prepared\\System\\CurrentControlSet\\Services\\s", u"Start",
      u"x");
  for (const auto& [tree, file] :
       {std::pair<const char16_t*, const char*>{u"SOFTWARE\\Prepared\\Software", "Software"},
        {u"SOFTWARE\\Prepared\\System", "System"}}) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, tree, 0, KEY_READ, &k), ERROR_SUCCESS);
    ASSERT_EQ(RegSaveKeyW(k, vyk::u16((snap / "Windows/System32/Config" / file).string()).c_str(),
                          nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  ASSERT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Prepared"), ERROR_SUCCESS);
  // A link another local user could have planted in the service's
  // temporary folder.
  fs::create_directories(dir_ / "mnt/C/Windows/Temp");
  fs::create_symlink(top_ / "planted", dir_ / "mnt/C/Windows/Temp/ntuser.dat");
  Ctl("vykmon", {"processes"});
  auto machine_keys = [] {
    std::vector<std::u16string> out;
    char16_t name[256];
    for (DWORD i = 0;; ++i) {
      DWORD n = 256;
      if (RegEnumKeyExW(HKEY_LOCAL_MACHINE, i, name, &n, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      out.emplace_back(name, n);
    }
    return out;
  };
  const auto before = machine_keys();

  vyk::test::LogCapture log;
  QuickScanImpl scans(nullptr, *queue_);
  ASSERT_TRUE(scans.StartQuickScanOnSnapshot(nullptr, u"{snapprov}", u"S1", 5));
  const std::vector<Rec> recs = Progress(scans, 2);
  std::vector<std::u16string> opened;
  for (const Rec& r : recs)
    if (r.current == 3 && r.completion) opened.push_back(r.item);
  ASSERT_EQ(opened.size(), 1u) << vyk::u8(recs.back().item);
  EXPECT_TRUE(opened[0].ends_with(u"\\snapshots\\s\\c\\apps\\snap.exe")) << vyk::u8(opened[0]);
  {
    std::lock_guard<std::mutex> g(engine_.mu);
    for (const auto& text : engine_.groups[kGroupRegistryStartup])
      EXPECT_TRUE(text.ends_with(u"\\Run\\snap")) << vyk::u8(text);
  }
  // The user without a hive in the snapshot: its copy and load logged.
  bool copy_logged = false, load_logged = false;
  for (const auto& l : log.lines()) {
    copy_logged = copy_logged || (l.msg.starts_with("CopyFile(") &&
                                  l.name.ends_with("PrepareEnumeratorsForUsers"));
    load_logged = load_logged || (l.msg.starts_with("RegLoadKey('HKEY_USERS'") &&
                                  l.msg.find(vyk::u8(gone)) != std::string::npos);
  }
  EXPECT_TRUE(copy_logged);
  EXPECT_TRUE(load_logged);
  // No prefixed hive stays, no copy; the link is untouched.
  EXPECT_EQ(machine_keys(), before);
  for (const auto& e : fs::directory_iterator(dir_ / "mnt/C/Windows/Temp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("vyk-startup-")) << e.path();
  EXPECT_TRUE(fs::is_symlink(dir_ / "mnt/C/Windows/Temp/ntuser.dat"));
  EXPECT_FALSE(fs::exists(top_ / "planted"));
}

}  // namespace
}  // namespace protection::test
