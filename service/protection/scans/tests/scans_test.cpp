// The scans in a machine folder without a kernel (C: is VYK_ROOT/mnt/C,
// known as \Device\HarddiskVolume1, no core monitoring driver): the file
// loop and its progress, the scan threads' paths without a driver or an
// engine, the detection callbacks, the snapshot context over snapprov and
// the full scan's handler side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/win_paths.h"
#include "common/win_registry.h"
#include "platform/base/utf.h"
#include "platform/win/sync/sync.h"
#include "service/comm/xml_report.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/lifecycle/frame_handlers.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/messages/scan_requests.h"
#include "service/protection/quarantine/tests/machine_folder_fixture.h"
#include "service/protection/scans/full_scan.h"
#include "service/protection/scans/quick_scan.h"
#include "service/protection/scans/snapshot_scan.h"
#include "tests/support/log.h"

namespace fs = std::filesystem;

namespace {

struct Rec {
  int32_t kind, tasks, current;
  std::u16string name;
  int32_t completion;
  std::u16string item;
};

// An engine double: counts the switches, keeps what was loaded; the recent
// files can be held until released.
struct Engine : IMonitoringCalls {
  int32_t IsSignatureTableLoaded() override { return 0; }
  void ReloadExclusions(DBHandlerGeneric&, int32_t) override {}
  void CorrectProtectionList(DBHandlerGeneric&, const std::vector<std::u16string>&,
                             int32_t) override {}
  bool SetOption(int32_t, int32_t) override { return true; }
  bool HasAVBase(DBHandlerGeneric&) override { return true; }
  bool EnableRealTimeProtection(bool on) override {
    rtp += on ? 1 : -1;
    return true;
  }
  bool SetScanActive(bool on) override {
    scan_active += on ? 1 : -1;
    return true;
  }
  int32_t GetProtectionLevel() override { return 2; }
  void SetScanContext(uint32_t, int32_t kind, int32_t level, int64_t) override {
    contexts.push_back({kind, level});
  }
  bool GetRecentProcessFiles(std::vector<std::string>* paths) override {
    std::unique_lock<std::mutex> g(mu);
    ++recent_calls;
    cv.notify_all();
    cv.wait(g, [this] { return !hold; });
    *paths = recent;
    return true;
  }
  bool LoadRegexpGroup(int32_t group, const std::vector<std::u16string>& texts, int32_t flag,
                       int32_t) override {
    groups.push_back({group, flag, texts});
    return true;
  }
  void SetThreadCallback(ThreadCallback) override { ++callbacks; }
  bool ClearThreadCallback() override { return true; }

  std::atomic<int> rtp{0}, scan_active{0}, callbacks{0};
  std::vector<std::pair<int32_t, int32_t>> contexts;
  struct Group {
    int32_t id, flag;
    std::vector<std::u16string> texts;
  };
  std::vector<Group> groups;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;     // guarded by mu
  int recent_calls = 0;  // guarded by mu
  std::vector<std::string> recent;
};

class Scans : public prottest::MachineFolderTest {
 protected:
  void TearDown() override {
    StartupAreas::SetAnalyzer(nullptr);
    SetMonitoringCalls(nullptr);
    prottest::MachineFolderTest::TearDown();
  }

  // The progress records posted until one satisfies `last` (other commands
  // are dropped); a hang limit only.
  template <class F>
  std::vector<Rec> ProgressUntil(F last) {
    std::vector<Rec> out;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < limit) {
      CommandList list;
      queue_->get_commands(list, 64);
      bool done = false;
      for (auto& [id, rec] : list) {
        if (id == QCMD_PROGRESS && rec) {
          auto* p = reinterpret_cast<ProgressPayload*>(rec->payload());
          out.push_back({p->kind, p->number_of_tasks, p->current_task, p->task_name,
                         p->task_completion, ProgressItem(rec)});
          done = done || last(out.back());
        }
        FreeCommandData(rec);
      }
      if (done) return out;
    }
    ADD_FAILURE() << "no last record";
    return out;
  }
  // The progress records posted by now.
  std::vector<Rec> Pending() {
    std::vector<Rec> out;
    for (;;) {
      CommandList list;
      queue_->get_commands(list, 64);
      for (auto& [id, rec] : list) {
        if (id == QCMD_PROGRESS && rec) out.push_back({});
        FreeCommandData(rec);
      }
      if (list.empty()) return out;
    }
  }
  static bool End(const Rec& r) {
    return (r.tasks == 1 && r.name == u"Quick Scan aborted") ||
           (r.current == 4 && r.completion == 100);
  }

  std::vector<std::u16string> Files(int n) {
    std::vector<std::u16string> out;
    for (int i = 0; i < n; ++i) {
      std::ofstream(Host("data/f" + std::to_string(i) + ".bin")) << i;
      out.push_back(u"\\device\\harddiskvolume1\\data\\f" + vyk::u16(std::to_string(i)) + u".bin");
    }
    return out;
  }

  // snapprov in C:\Snap Prov registered as {snapprov} for the mount and
  // content questions; `control` its control file.
  void Provider(const std::string& control) {
    const fs::path home = Host("Snap Prov");
    fs::create_directories(home / "snapshots");
    fs::create_directories(Host("Windows/Temp"));
    fs::copy_file(VYK_BINARY_DIR_PATH "/bin/snapprov", home / "snapprov.exe",
                  fs::copy_options::overwrite_existing);
    std::ofstream(home / "snapprov.conf")
        << "device=\\Device\\HarddiskVolume1\nfolder=\\Snap Prov\n";
    std::ofstream(home / "control") << control;
    const std::u16string prog = u"\"C:\\Snap Prov\\snapprov.exe\"";
    const std::u16string key = std::u16string(kRestoreProvidersKey) + u"{snapprov}";
    for (auto [op, sw] : std::vector<std::pair<std::u16string, std::u16string>>{
             {u"SVC.MountSnapshot", u" /M %1"}, {u"SVC.ListSnapshotContent", u" /L %1"}}) {
      const std::u16string value = prog + sw;
      ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, key.c_str(), op.c_str(), value.c_str(),
                                   static_cast<DWORD>((value.size() + 1) * 2), REG_SZ),
                0u);
    }
  }
  void Raw(const std::string& name, const std::string& bytes) {
    std::ofstream(Host("Snap Prov/" + name)) << bytes;
  }
};

TEST(FullScanTimes, StoredForms) {
  struct Case {
    std::string bytes;
    bool ok;
    int64_t value;
  } cases[] = {
      {"1700000000123", true, 1700000000123},
      {std::string("42\0junk", 7), true, 42},
      {"-7", true, -7},
      {std::string("\x01\x02\0\0\0\0\0\0", 8), true, 0x0201},
      {"12345678", true, 12345678},  // 8 bytes of decimal text are text
      {"12a", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(
        ParseFullScanTime(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &v),
        c.ok)
        << c.bytes;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.bytes;
    }
  }
}

TEST_F(Scans, FullScanTimesAndMode) {
  CallbackSlots slots;
  char text[32] = {};
  int64_t v = -1;
  {
    FullScanSupport full(db_.get());
    ASSERT_TRUE(full.InitFullScanTimes(slots));
    EXPECT_TRUE(slots.QueryFeature(kFullScanSlot, kParamLastFullScanStart, &v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(slots.QueryTextAny(kParamLastFullScanFinish, text, sizeof text));
    EXPECT_STREQ(text, "0");
    EXPECT_FALSE(slots.QueryTextAny(0xFFFF0018, text, sizeof text));

    ASSERT_TRUE(db_->SetParameter("LastFullScanStart", "1700000000123", 13));
    EXPECT_TRUE(slots.QueryTextAny(kParamLastFullScanStart, text, sizeof text));
    EXPECT_STREQ(text, "0") << "read again only on a configuration change";
    full.LoadFullScanTimes();
    EXPECT_TRUE(slots.QueryTextAny(kParamLastFullScanStart, text, sizeof text));
    EXPECT_STREQ(text, "1700000000123");
    // A value that cannot be read keeps the last one.
    ASSERT_TRUE(db_->SetParameter("LastFullScanStart", "bad", 3));
    full.LoadFullScanTimes();
    EXPECT_TRUE(slots.QueryFeature(kFullScanSlot, kParamLastFullScanStart, &v));
    EXPECT_EQ(v, 1700000000123);

    EXPECT_FALSE(full.StartFullScanMode(1)) << "no engine";
    Engine engine;
    SetMonitoringCalls(&engine);
    EXPECT_TRUE(full.StartFullScanMode(1));
    EXPECT_EQ(engine.scan_active.load(), 1);
    EXPECT_TRUE(full.StopFullScanMode());
    EXPECT_EQ(engine.scan_active.load(), 0);
    SetMonitoringCalls(nullptr);
  }
  EXPECT_FALSE(slots.QueryFeature(kFullScanSlot, kParamLastFullScanStart, &v))
      << "the slot goes with its object";
}

TEST_F(Scans, FullScanHandlerSignalsItsPoster) {
  InstallScanHandlers();
  CallbackSlots slots;
  std::unique_ptr<CommandHandler> handler(CreateFullScanHandler(*queue_, {}, db_.get(), slots));
  ASSERT_TRUE(handler->Init());
  Engine engine;
  for (bool with_engine : {false, true}) {
    SetMonitoringCalls(with_engine ? &engine : nullptr);
    HANDLE event = nullptr;
    CommandData* r = CreateFullScanRequest(77, &event);
    ASSERT_NE(r, nullptr);
    handler->HandleCommand(QCMD_START_FULL_SCAN, r);
    FreeCommandData(r);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "signalled also without the engine";
    CloseHandle(event);
  }
  EXPECT_EQ(engine.scan_active.load(), 1);
  handler->HandleCommand(QCMD_STOP_FULL_SCAN, nullptr);
  EXPECT_EQ(engine.scan_active.load(), 0);
  // A record dropped unhandled closes its handle on the event.
  HANDLE event = nullptr;
  FreeCommandData(CreateFullScanRequest(1, &event));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(event);
  handler.reset();
  SetHandlerWorkFactory("FullScan", nullptr);
  SetHandlerWorkFactory("QuickScan", nullptr);
}

TEST_F(Scans, FileLoopOpensEachFileAndReportsProgress) {
  struct Case {
    int files;
    std::vector<int32_t> percents;
  } cases[] = {
      {10, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {30, {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 100}},
      {3, {33, 66, 99}},
      {0, {}},
  };
  QuickScanImpl scans(db_.get(), *queue_);
  for (const Case& c : cases) {
    vyk::test::LogCapture log;
    const std::vector<std::u16string> files = Files(c.files);
    ASSERT_TRUE(scans.ScanFiles(files, nullptr, 0));
    const int32_t last = c.percents.empty() ? 0 : c.percents.back();
    std::vector<Rec> recs =
        ProgressUntil([&](const Rec& r) { return r.current == 3 && r.completion == last; });
    const size_t step = c.files < 20 ? 1 : size_t(c.files) / 20;
    std::vector<int32_t> percents;
    for (size_t i = 1; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].kind, 0);
      EXPECT_EQ(recs[i].item, files[(percents.size() + 1) * step - 1]);
      percents.push_back(recs[i].completion);
    }
    EXPECT_EQ(percents, c.percents) << c.files << " files";
    EXPECT_EQ(log.count("QuickScanImpl::ScanFiles: process "), c.files);
    // Nothing after the 100 (the 30 files' last ten).
    EXPECT_EQ(Pending().size(), 0u);
  }
  // A file that is not there is logged and skipped.
  vyk::test::LogCapture log;
  ASSERT_TRUE(scans.ScanFiles({u"\\device\\harddiskvolume1\\data\\missing.bin"}, nullptr, 0));
  EXPECT_EQ(log.count("open returns C0000034 for \\device\\harddiskvolume1\\data\\missing.bin"), 1);
  EXPECT_EQ(Pending().size(), 2u) << "start and 100";
}

TEST_F(Scans, PauseEventHoldsTheLoop) {
  HANDLE pause = CreateEventW(nullptr, TRUE, TRUE, u"{7F77EEDA-95AB-43BC-8C1C-1CB3A81495B5}");
  ASSERT_NE(pause, nullptr);
  Engine engine;
  QuickScanImpl scans(db_.get(), *queue_);
  vyk::test::LogCapture log;
  const std::vector<std::u16string> files = Files(2);
  std::thread t([&] { scans.ScanFiles(files, &engine, 0); });
  ProgressUntil([](const Rec& r) { return r.current == 3 && r.completion == 0; });
  Sleep(300);
  EXPECT_EQ(log.count("process "), 0) << "held before its first file";
  ResetEvent(pause);
  ProgressUntil([](const Rec& r) { return r.completion == 100; });
  t.join();
  EXPECT_EQ(log.count("process "), 2);
  CloseHandle(pause);
}

TEST_F(Scans, QuickScanWithoutEngineOrDriver) {
  QuickScanImpl scans(db_.get(), *queue_);
  EXPECT_EQ(QuickScanImpl::Instance(), &scans);
  EXPECT_TRUE(scans.CancelScan(0)) << "no scan ran yet";
  EXPECT_FALSE(scans.CancelScan(3));
  // No engine: closed with its text (the cancel before the start is gone).
  ASSERT_TRUE(StartQuickScanThroughSeam(nullptr, 5));
  std::vector<Rec> recs = ProgressUntil(End);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].name, u"Initializing Quick Scan");
  EXPECT_EQ(recs[1].item, u"AV scanning engine is not available");
  while (scans.Running(0)) Sleep(10);
  EXPECT_FALSE(scans.CancelScan(0)) << "its thread has ended";

  // An engine, but the driver gives no process list: the analysis ran and
  // loaded its groups, the scan closes with the error.
  Engine engine;
  SetMonitoringCalls(&engine);
  StartupAreas::SetAnalyzer([](StartupAreas::AreaMap* map, StartupAreas::IAnalysisHost* host,
                               const StartupAreas::EntryCallback& entry) {
    EXPECT_EQ(host, nullptr);
    entry(u"HKLM\\Run\\evil", 50);
    auto& items = (*map)[u"\\device\\harddiskvolume1\\evil.exe"];
    items.push_back(std::make_unique<StartupAreas::RegistryValueArea>(
        StartupAreas::kRootLocalMachine, u"Run", u"a", false));
    items.push_back(std::make_unique<StartupAreas::RegistryValueArea>(
        StartupAreas::kRootLocalMachine, u"Run", u"b", false));
    items.push_back(std::make_unique<StartupAreas::FileArea>(u"C:\\evil.exe"));
    return true;
  });
  ASSERT_TRUE(scans.StartQuickScan(nullptr, 9));
  recs = ProgressUntil(End);
  ASSERT_GE(recs.size(), 5u);
  EXPECT_EQ(recs[2].name, u"Analyzing");
  EXPECT_EQ(recs[3].item, u"HKLM\\Run\\evil");
  EXPECT_EQ(recs[3].completion, 50);
  EXPECT_EQ(recs.back().item, u"Error has occurred during the scan");
  while (scans.Running(0)) Sleep(10);
  EXPECT_EQ(engine.rtp.load(), 0) << "switched on and off again";
  ASSERT_EQ(engine.contexts.size(), 1u);
  EXPECT_EQ(engine.contexts[0], std::make_pair(int32_t{kScanQuick}, int32_t{2}));
  ASSERT_EQ(engine.groups.size(), 2u);
  EXPECT_EQ(engine.groups[0].id, kGroupFileStartup);
  EXPECT_EQ(engine.groups[0].texts, std::vector<std::u16string>{u"C:\\evil.exe"});
  EXPECT_EQ(engine.groups[1].id, kGroupRegistryStartup);
  EXPECT_EQ(engine.groups[1].flag, 1);
  EXPECT_EQ(engine.groups[1].texts.size(), 2u);

  // A detection of that file gains each item once, also when reported twice.
  AVDetectReport report;
  report.file = u"\\Device\\HarddiskVolume1\\EVIL.EXE";
  ASSERT_TRUE(scans.MalwareNotificationCallback(&report));
  ASSERT_TRUE(scans.MalwareNotificationCallback(&report));
  EXPECT_TRUE(report.quick_scan);
  EXPECT_EQ(report.locations.size(), 3u);
  AVDetectReport other;
  other.file = u"\\Device\\HarddiskVolume1\\other.exe";
  EXPECT_FALSE(scans.MalwareNotificationCallback(&other));
  EXPECT_TRUE(other.quick_scan);
}

TEST_F(Scans, SecondStartsAndTheUpdateScan) {
  Engine engine;
  engine.hold = true;
  engine.recent = {"\\Device\\HarddiskVolume1\\Recent.exe"};
  SetMonitoringCalls(&engine);
  QuickScanImpl scans(db_.get(), *queue_);
  ASSERT_TRUE(scans.StartMiniScan());
  {
    std::unique_lock<std::mutex> g(engine.mu);
    engine.cv.wait(g, [&] { return engine.recent_calls == 1; });
  }
  EXPECT_TRUE(scans.StartMiniScan()) << "one runs: nothing new starts";
  // A quick scan held in its analysis refuses a second start and closes
  // the second token.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  StartupAreas::SetAnalyzer([&](StartupAreas::AreaMap*, StartupAreas::IAnalysisHost*,
                                const StartupAreas::EntryCallback&) {
    std::unique_lock<std::mutex> g(mu);
    entered = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
    return true;
  });
  ASSERT_TRUE(scans.StartQuickScan(nullptr, 1));
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return entered; });
  }
  HANDLE token = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(scans.StartQuickScan(token, 2));
  EXPECT_FALSE(CloseHandle(token)) << "closed by the refused start";
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
    cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> g(engine.mu);
    engine.hold = false;
    engine.cv.notify_all();
  }
  // Both end on the missing process list; the update scan's records are
  // kind 5 and it ran once.
  std::vector<Rec> recs =
      ProgressUntil([n = 0](const Rec& r) mutable { return End(r) && ++n == 2; });
  int update_ends = 0;
  for (const Rec& r : recs)
    if (r.kind == 5) update_ends += End(r);
  EXPECT_EQ(update_ends, 1);
  for (const Rec& r : recs) {
    if (r.kind == 5 && End(r)) {
      EXPECT_EQ(r.item, u"Error has occurred during the scan");
    }
  }
  {
    std::lock_guard<std::mutex> g(engine.mu);
    EXPECT_EQ(engine.recent_calls, 1);
  }
  while (scans.Running(0) || scans.Running(1)) Sleep(10);
  EXPECT_EQ(engine.rtp.load(), 0);

  // Without an engine the update scan only logs.
  SetMonitoringCalls(nullptr);
  vyk::test::LogCapture log;
  ASSERT_TRUE(scans.StartMiniScan());
  recs = ProgressUntil([](const Rec& r) { return r.current == 1; });
  while (scans.Running(1)) Sleep(10);
  EXPECT_TRUE(log.has("QuickScanImpl::MiniScanThread", "AV engine unavailable"));
  EXPECT_EQ(Pending().size(), 0u) << "no closing record";
}

TEST_F(Scans, StopEndsTheLoopWithinOneFile) {
  // Each file is a FIFO: its open waits for a writer, so the list is as
  // slow as the test makes it.
  QuickScanImpl scans(db_.get(), *queue_);
  vyk::test::LogCapture log;
  std::vector<std::u16string> files;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(::mkfifo(Host("data/q" + std::to_string(i)).c_str(), 0600), 0);
    files.push_back(u"\\device\\harddiskvolume1\\data\\q" + vyk::u16(std::to_string(i)));
  }
  std::atomic<bool> ended{false};
  std::thread t([&] {
    scans.ScanFiles(files, nullptr, 0);
    ended = true;
  });
  ProgressUntil([](const Rec& r) { return r.current == 3 && r.completion == 0; });
  std::thread stop([&] { scans.Stop(); });
  // The first open ends when a writer comes; the stop is in by then or
  // comes before the next file. A stop before the first file opens none, so
  // the writer waits for a reader or for the loop's end.
  stop.join();
  int w = -1;
  while (!ended && (w = ::open(Host("data/q0").c_str(), O_WRONLY | O_NONBLOCK)) < 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  t.join();
  if (w >= 0) ::close(w);
  EXPECT_LE(log.count("process "), 1);
  EXPECT_FALSE(scans.StartQuickScan(nullptr, 1)) << "nothing starts after the stop";
}

TEST_F(Scans, PauseGivesWayToACancel) {
  HANDLE pause = CreateEventW(nullptr, TRUE, TRUE, u"{7F77EEDA-95AB-43BC-8C1C-1CB3A81495B5}");
  ASSERT_NE(pause, nullptr);
  Engine engine;
  QuickScanImpl scans(db_.get(), *queue_);
  vyk::test::LogCapture log;
  const std::vector<std::u16string> files = Files(5);
  std::thread t([&] { scans.ScanFiles(files, &engine, 1); });
  ProgressUntil([](const Rec& r) { return r.current == 3 && r.completion == 0; });
  EXPECT_TRUE(scans.CancelScan(1));
  t.join();
  EXPECT_EQ(log.count("process "), 0);
  CloseHandle(pause);
}

TEST_F(Scans, CancelDuringTheAnalysis) {
  Engine engine;
  SetMonitoringCalls(&engine);
  QuickScanImpl scans(db_.get(), *queue_);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  StartupAreas::SetAnalyzer([&](StartupAreas::AreaMap*, StartupAreas::IAnalysisHost*,
                                const StartupAreas::EntryCallback&) {
    std::unique_lock<std::mutex> g(mu);
    entered = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
    return true;
  });
  ASSERT_TRUE(scans.StartQuickScan(nullptr, 1));
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return entered; });
    EXPECT_TRUE(scans.CancelScan(0));
    EXPECT_TRUE(scans.CancelScan(0)) << "cancels add up";
    release = true;
    cv.notify_all();
  }
  std::vector<Rec> recs = ProgressUntil(End);
  EXPECT_EQ(recs.back().name, u"Quick Scan aborted");
  EXPECT_EQ(recs.back().item, u"Quick Scan was canceled by user");
  while (scans.Running(0)) Sleep(10);
  EXPECT_EQ(engine.rtp.load(), 0);
}

TEST_F(Scans, SnapshotContextMapsPathsAndHives) {
  // Mount rows: paths under the live volume lie under the location.
  Provider("raw M mount.csv\n");
  Raw("mount.csv",
      "\\Device\\HarddiskVolume1,\\Device\\HarddiskVolume1\\Snap Prov\\snapshots\\s\\C\r\n"
      "\\Device\\HarddiskVolume7,\\Device\\HarddiskVolumeShadowCopy1");
  {
    SnapshotScanContext c(u"{snapprov}", u"S1");
    c.Build();
    EXPECT_EQ(c.MapPath(u"C:\\Windows\\x.exe"),
              u"\\\\?\\C:\\SNAP PROV\\SNAPSHOTS\\S\\C\\WINDOWS\\X.EXE");
    EXPECT_EQ(c.MapPath(u"\\Device\\HarddiskVolume1\\a"),
              u"\\\\?\\C:\\SNAP PROV\\SNAPSHOTS\\S\\C\\A");
    EXPECT_EQ(c.MapPath(u"\\Device\\HarddiskVolume17\\a"), u"") << "a prefix ends at a name";
    EXPECT_EQ(c.MapPath(u"\\Device\\HarddiskVolume7\\a"),
              u"\\DEVICE\\HARDDISKVOLUMESHADOWCOPY1\\A");
  }
  EXPECT_EQ(FindMountedSnapshot(u"\\Device\\HarddiskVolumeShadowCopy1\\x.exe"),
            std::make_pair(std::u16string(u"{snapprov}"), std::u16string(u"S1")));
  EXPECT_EQ(FindMountedSnapshot(u"\\device\\harddiskvolumeshadowcopy1"),
            std::make_pair(std::u16string(u"{snapprov}"), std::u16string(u"S1")));
  EXPECT_EQ(FindMountedSnapshot(u"\\Device\\HarddiskVolumeShadowCopy10\\x.exe").first, u"");
  EXPECT_EQ(FindMountedSnapshot(u"C:\\x\\Device\\HarddiskVolumeShadowCopy1\\x.exe").first, u"")
      << "only as a prefix";

  // Content rows, hives among them.
  Provider("raw M empty.csv\nraw L content.csv\n");
  Raw("empty.csv", "");
  Raw("content.csv",
      "C:\\Docs\\a.txt,\\Device\\HarddiskVolume1\\Snap Prov\\copy\\a.txt,0,1,0,0,0\r\n"
      "REG,\\Device\\HarddiskVolume1\\hives\\_REGISTRY_MACHINE_SOFTWARE,0,1,0,0,0\r\n"
      "REG,\\Device\\HarddiskVolume1\\hives\\_REGISTRY_MACHINE_SYSTEM,0,1,0,0,0\r\n"
      "REG,\\Device\\HarddiskVolume1\\hives\\_REGISTRY_USER_NTUSER_S-1-5-21-7,0,1,0,0,0");
  struct Profiles : StartupAreas::IProfileResolver {
    std::u16string ProfileFolder(const std::u16string& sid) override {
      return sid == u"S-1-5-21-7" ? u"C:\\Users\\ann" : u"";
    }
    void Release(int32_t flag) override { released = flag; }
    int32_t released = 0;
  } profiles;
  {
    SnapshotScanContext c(u"{snapprov}", u"S2");
    c.Build();
    EXPECT_EQ(c.MapPath(u"C:\\Docs\\a.txt"), u"") << "the key is the native form";
    EXPECT_EQ(c.MapPath(u"C:\\Missing\\b.txt"), u"");
    char16_t windows[260] = {};
    win::os::GetWindowsDirectoryW(windows, 260);
    const std::u16string config = std::u16string(windows) + u"\\System32\\Config\\";
    EXPECT_EQ(c.GetHiveFile(config + u"Software"), u"\\\\?\\C:\\HIVES\\_REGISTRY_MACHINE_SOFTWARE");
    EXPECT_EQ(c.GetHiveFile(config + u"System"), u"\\\\?\\C:\\HIVES\\_REGISTRY_MACHINE_SYSTEM");
    EXPECT_EQ(c.GetHiveFile(u"C:\\Users\\ann\\ntuser.dat"), u"") << "no profile resolver yet";
    c.SetProfileResolver(&profiles);
    EXPECT_EQ(c.GetHiveFile(u"C:\\Users\\ann\\ntuser.dat"),
              u"\\\\?\\C:\\HIVES\\_REGISTRY_USER_NTUSER_S-1-5-21-7");
    EXPECT_EQ(c.GetHiveFile(u"C:\\Users\\bob\\ntuser.dat"), u"");
  }
  EXPECT_EQ(profiles.released, 1);
}

TEST_F(Scans, SnapshotScanEndsCleanOrWithMalware) {
  Engine engine;
  SetMonitoringCalls(&engine);
  QuickScanImpl scans(db_.get(), *queue_);
  // A provider with no rows: nothing maps, nothing is opened. Without a
  // driver the process list fails, so the list is given by the analysis.
  Provider("raw M empty.csv\nraw L empty.csv\n");
  Raw("empty.csv", "");
  ASSERT_TRUE(scans.StartQuickScanOnSnapshot(nullptr, u"{snapprov}", u"S3", 7));
  std::vector<Rec> recs = ProgressUntil(End);
  EXPECT_EQ(recs.back().kind, 8);
  EXPECT_EQ(recs.back().item, u"Error has occurred during the scan")
      << "no process list without the driver";
  while (scans.Running(2)) Sleep(10);
  ASSERT_EQ(engine.contexts.size(), 1u);
  EXPECT_EQ(engine.contexts[0].first, kScanSnapshot);

  // The detection callback marks the report with the scan's snapshot.
  ASSERT_TRUE(scans.StartQuickScanOnSnapshot(nullptr, u"{snapprov}", u"S4", 8));
  AVDetectReport report;
  report.file = u"\\Device\\HarddiskVolume1\\x.exe";
  EXPECT_FALSE(scans.MalwareNotificationCallbackOnSnapshot(&report));
  EXPECT_TRUE(report.on_snapshot);
  EXPECT_TRUE(report.quick_scan);
  ProgressUntil(End);
}

}  // namespace
