// The scans in-process against the stand-ins of a booted machine: the scan
// thread's marks in the core monitoring driver's stand-in, the files it
// opens (seen by strace), the running images the stand-in lists, and the
// snapshot scan over snapprov on C:. The engine and the start-up areas
// analyzer are doubles.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "common/win_registry.h"
#include "drivers/common/driver_interface.h"
#include "platform/base/utf.h"
#include "platform/win/sync/sync.h"
#include "service/comm/xml_report.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/tests/db_test_support.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/messages/messaging.h"
#include "service/protection/channel/core_driver.h"
#include "service/protection/channel/tests/drivers_fixture.h"
#include "service/protection/scans/quick_scan.h"
#include "tests/support/run.h"

extern char** environ;

namespace fs = std::filesystem;

namespace protection::test {
namespace {

constexpr char16_t kPause[] = u"{7F77EEDA-95AB-43BC-8C1C-1CB3A81495B5}";

struct Rec {
  int32_t kind, tasks, current, completion;
  std::u16string name, item;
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
  bool GetRecentProcessFiles(std::vector<std::string>* paths) override {
    *paths = recent;
    return true;
  }
  bool LoadRegexpGroup(int32_t, const std::vector<std::u16string>&, int32_t, int32_t) override {
    return true;
  }
  std::vector<std::string> recent;
};

// strace on this process for the opens of the files named `names`.
class OpenTrace {
 public:
  explicit OpenTrace(const fs::path& dir) : out_(dir / "strace.out"), err_(dir / "strace.err") {
    const std::string pid = std::to_string(::getpid());
    std::vector<std::string> args{"strace", "-f",          "-e", "trace=open,openat,openat2",
                                  "-o",     out_.string(), "-p", pid};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ok_ = posix_spawnp(&pid_, "strace", &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    // Traced once it says so (a hang limit only).
    for (int i = 0;
         ok_ && i < 3000 && vyk::test::read_all(err_).find("attached") == std::string::npos; ++i)
      Sleep(10);
  }
  ~OpenTrace() { Finish(); }
  bool ok() const { return ok_ && vyk::test::read_all(err_).find("attached") != std::string::npos; }
  // Ends the trace; the opened files among the names, in order.
  std::vector<std::string> Finish() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = 0;
    }
    std::vector<std::string> out;
    std::ifstream in(out_);
    std::regex open_line(R"re(open(at2?)?\(.*"([^"]*/mnt/C/[^"]*)".*\) = [0-9]+)re");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      // Programs' files only, not folders, look-ups (native paths are asked
      // for through a non-blocking open) or the provider itself.
      if (line.find("O_DIRECTORY") != std::string::npos ||
          line.find("O_PATH") != std::string::npos ||
          line.find("O_NONBLOCK") != std::string::npos || !std::regex_search(line, m, open_line))
        continue;
      const std::string rel = m[2].str().substr(m[2].str().find("/mnt/C/") + 7);
      if (rel.size() < 4 || rel.substr(rel.size() - 4) != ".exe" ||
          rel.find("snapprov.exe") != std::string::npos)
        continue;
      out.push_back(rel);
    }
    return out;
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = 0;
  bool ok_ = false;
};

class ScansMachine : public DriversMachine {
 protected:
  void SetUp() override {
    DriversMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    InstallCoreDriverSeams();
    queue_ = std::make_unique<ServiceQueue>();
    SetMonitoringCalls(&engine_);
  }
  void TearDown() override {
    StartupAreas::SetAnalyzer(nullptr);
    SetMonitoringCalls(nullptr);
    queue_.reset();
    DriversMachine::TearDown();
  }
  fs::path C(const std::string& rel) const { return dir_ / "mnt" / "C" / rel; }
  void File(const std::string& rel) {
    fs::create_directories(C(rel).parent_path());
    std::ofstream(C(rel)) << rel;
  }
  template <class F>
  std::vector<Rec> ProgressUntil(F last) {
    std::vector<Rec> out;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < limit) {
      CommandList list;
      queue_->get_commands(list, 64);
      bool done = false;
      for (auto& [id, rec] : list) {
        if (id == QCMD_PROGRESS && rec) {
          auto* p = reinterpret_cast<ProgressPayload*>(rec->payload());
          out.push_back({p->kind, p->number_of_tasks, p->current_task, p->task_completion,
                         p->task_name, ProgressItem(rec)});
          done = done || last(out.back());
        }
        FreeCommandData(rec);
      }
      if (done) return out;
    }
    ADD_FAILURE() << "no last record";
    return out;
  }
  static bool End(const Rec& r) { return r.tasks == 1 || (r.current == 4 && r.completion == 100); }
  std::string State() { return Ctl("vykmon", {"dump", "state"}); }
  static std::string Setting(uint32_t tid) {
    return "thread-setting " + std::to_string(tid) + " 1 ";
  }
  static std::string Service(uint32_t tid) { return "service-thread " + std::to_string(tid) + " "; }

  Engine engine_;
  std::unique_ptr<ServiceQueue> queue_;
};

TEST_F(ScansMachine, QuickScanMarksItsThreadAndOpensEveryFileOnce) {
  for (const char* f : {"Areas/Run1.exe", "Areas/Run2.exe", "Proc/P1.exe", "Proc/P2.exe"}) File(f);
  // The images the stand-in lists, one of them also named by an area.
  Ctl("vykmon", {"processes", "100", "1", "\\Device\\HarddiskVolume1\\Proc\\P1.exe", "0", "101",
                 "2", "\\Device\\HarddiskVolume1\\Areas\\Run1.exe", "0", "102", "3",
                 "\\Device\\HarddiskVolume1\\Proc\\P2.exe", "0"});
  // While the analysis runs, the thread is marked and does service work.
  std::string during_analysis;
  uint32_t tid = 0;
  StartupAreas::SetAnalyzer([&](StartupAreas::AreaMap* map, StartupAreas::IAnalysisHost*,
                                const StartupAreas::EntryCallback&) {
    tid = GetCurrentThreadId();
    during_analysis = State();
    for (const char16_t* f : {u"\\device\\harddiskvolume1\\areas\\run1.exe",
                              u"\\device\\harddiskvolume1\\areas\\run2.exe"})
      (*map)[f].push_back(std::make_unique<StartupAreas::FileArea>(f));
    return true;
  });
  HANDLE pause = CreateEventW(nullptr, TRUE, TRUE, kPause);
  ASSERT_NE(pause, nullptr);
  QuickScanImpl scans(nullptr, *queue_);
  OpenTrace trace(top_);
  ASSERT_TRUE(trace.ok()) << vyk::test::read_all(top_ / "strace.err");
  ASSERT_TRUE(scans.StartQuickScan(nullptr, 1));
  // Held before its first file: marked, and its opens are judged.
  ProgressUntil([](const Rec& r) { return r.current == 3 && r.completion == 0; });
  const std::string during_loop = State();
  EXPECT_NE(during_analysis.find(Setting(tid) + "2\n"), std::string::npos) << during_analysis;
  EXPECT_NE(during_analysis.find(Service(tid) + "1\n"), std::string::npos) << during_analysis;
  EXPECT_NE(during_loop.find(Setting(tid) + "2\n"), std::string::npos) << during_loop;
  EXPECT_EQ(during_loop.find(Service(tid)), std::string::npos) << during_loop;
  ResetEvent(pause);
  std::vector<Rec> recs = ProgressUntil(End);
  while (scans.Running(0)) Sleep(10);
  const std::vector<std::string> opened = trace.Finish();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().current, 4) << vyk::u8(recs.back().item);
  std::vector<int32_t> percents;
  for (const Rec& r : recs)
    if (r.current == 3 && r.completion) percents.push_back(r.completion);
  EXPECT_EQ(percents, (std::vector<int32_t>{25, 50, 75, 100}));
  // The areas' files first, then the images not listed yet; once each.
  EXPECT_EQ(opened, (std::vector<std::string>{"Areas/Run1.exe", "Areas/Run2.exe", "Proc/P1.exe",
                                              "Proc/P2.exe"}));
  const std::string after = State();
  EXPECT_EQ(after.find(Setting(tid)), std::string::npos) << after;
  EXPECT_EQ(after.find(Service(tid)), std::string::npos) << after;
  CloseHandle(pause);
}

TEST_F(ScansMachine, UpdateScanOpensRecentFilesAndImages) {
  File("Recent/R.exe");
  File("Proc/P.exe");
  engine_.recent = {"\\Device\\HarddiskVolume1\\Recent\\R.exe"};
  Ctl("vykmon", {"processes", "100", "1", "\\Device\\HarddiskVolume1\\Proc\\P.exe", "0"});
  QuickScanImpl scans(nullptr, *queue_);
  OpenTrace trace(top_);
  ASSERT_TRUE(trace.ok());
  ASSERT_TRUE(scans.StartMiniScan());
  std::vector<Rec> recs = ProgressUntil(End);
  while (scans.Running(1)) Sleep(10);
  EXPECT_EQ(trace.Finish(), (std::vector<std::string>{"Recent/R.exe", "Proc/P.exe"}));
  ASSERT_FALSE(recs.empty());
  for (const Rec& r : recs) EXPECT_EQ(r.kind, 5);
  EXPECT_EQ(recs.back().current, 4);
  // A process list that fails closes the scan with the error.
  char code[16];
  std::snprintf(code, sizeof code, "%08x", vyk::drivers::IOCTL_VYKMON_GET_PROCESS_PATHS);
  Ctl("vykmon", {"fail-next", code});
  ASSERT_TRUE(scans.StartMiniScan());
  recs = ProgressUntil(End);
  EXPECT_EQ(recs.back().item, u"Error has occurred during the scan");
}

TEST_F(ScansMachine, SnapshotScanOpensInsideTheSnapshot) {
  // snapprov on C: with one snapshot holding a copy of the running image
  // and of a file an earlier critical detection named.
  const fs::path home = C("Snap Prov");
  fs::create_directories(home / "snapshots" / "s" / "C" / "Windows");
  fs::create_directories(C("Windows/Temp"));
  std::ofstream(home / "snapshots" / "s" / "snapshot.ini")
      << "id=S1\nname=One\ncreated=130000000000000000\n";
  std::ofstream(home / "snapshots" / "s" / "C" / "Windows" / "Evil.exe") << "copy";
  std::ofstream(home / "snapshots" / "s" / "C" / "Windows" / "Old.exe") << "copy";
  fs::copy_file(vyk::test::bin_dir() + "/snapprov", home / "snapprov.exe");
  std::ofstream(home / "snapprov.conf") << "device=\\Device\\HarddiskVolume1\nfolder=\\Snap Prov\n";
  const std::u16string key = u"Software\\Karvesto\\Restore\\{snapprov}";
  for (auto [op, sw] : std::vector<std::pair<std::u16string, std::u16string>>{
           {u"SVC.MountSnapshot", u" /M %1"}, {u"SVC.ListSnapshotContent", u" /L %1"}}) {
    const std::u16string value = u"\"C:\\Snap Prov\\snapprov.exe\"" + sw;
    ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, key.c_str(), op.c_str(), value.c_str(),
                                 static_cast<DWORD>((value.size() + 1) * 2), REG_SZ),
              0u);
  }
  Ctl("vykmon", {"processes", "100", "1", "\\Device\\HarddiskVolume1\\Windows\\Evil.exe", "0"});
  // The earlier detection, in a service database of the test's own.
  std::unique_ptr<DBHandler> db =
      dbtest::OpenServiceDatabase(vyk::u16((top_ / "svc.rdb").string()));
  ASSERT_TRUE(db);
  Messaging::Instance().Bind(db.get(), queue_.get());
  AVDetectReport old;
  old.file = u"C:\\Windows\\Old.exe";
  old.restore_analysis.critical = true;
  ASSERT_GT(Messaging::Instance().sendLocalMessage(vyk::u8(old.to_xml()).c_str(), 86400000, 0,
                                                   int32_t(0x80000002u), db.get()),
            0);

  HANDLE pause = CreateEventW(nullptr, TRUE, TRUE, kPause);
  QuickScanImpl scans(db.get(), *queue_);
  OpenTrace trace(top_);
  ASSERT_TRUE(trace.ok());
  ASSERT_TRUE(scans.StartQuickScanOnSnapshot(nullptr, u"{snapprov}", u"S1", 5));
  ProgressUntil([](const Rec& r) { return r.current == 3 && r.completion == 0; });
  // A detection on the scan thread marks the snapshot as infected.
  AVDetectReport found;
  found.file = u"\\Device\\HarddiskVolume1\\Snap Prov\\snapshots\\s\\C\\Windows\\Evil.exe";
  scans.MalwareNotificationCallbackOnSnapshot(&found);
  EXPECT_EQ(found.snapshot, u"S1");
  ResetEvent(pause);
  std::vector<Rec> recs = ProgressUntil(End);
  while (scans.Running(2)) Sleep(10);
  EXPECT_EQ(trace.Finish(), (std::vector<std::string>{"Snap Prov/snapshots/s/C/Windows/Evil.exe",
                                                      "Snap Prov/snapshots/s/C/Windows/Old.exe"}));
  EXPECT_EQ(recs.back().item, u"Snapshot has malware");
  EXPECT_EQ(
      FindMountedSnapshot(u"\\DEVICE\\HARDDISKVOLUME1\\SNAP PROV\\SNAPSHOTS\\S\\C\\X.EXE").second,
      u"S1");

  // Without a detection it is clean; a provider without rows opens nothing.
  std::ofstream(home / "control") << "raw M none.csv\nraw L none.csv\n";
  std::ofstream(home / "none.csv") << "";
  OpenTrace second(top_);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(scans.StartQuickScanOnSnapshot(nullptr, u"{snapprov}", u"S1", 6));
  recs = ProgressUntil(End);
  while (scans.Running(2)) Sleep(10);
  EXPECT_TRUE(second.Finish().empty());
  EXPECT_EQ(recs.back().item, u"Snapshot is clean");
  CloseHandle(pause);
  Messaging::Instance().Bind(nullptr, nullptr);
}

}  // namespace
}  // namespace protection::test
