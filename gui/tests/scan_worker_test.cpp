// The full scan's file enumeration worker on a machine folder's drive C:
// (a local folder): its two passes, the pattern, the drive root measured
// from used space, pause and resume, the background pause event, the start
// gate, failures; and the small path functions beside it.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "gui/pages/antimalware/file_list_counter.h"
#include "gui/pages/antimalware/scan_paths.h"
#include "platform/base/utf.h"
#include "platform/win/paths/drives.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace {

namespace fs = std::filesystem;

class Engine : public gui::IDataEngine {
 public:
  ScanTargetList list;
  std::function<void(unsigned)> on_started;
  std::atomic<unsigned> tid{0};
  std::atomic<int> fills{0};
  void fill(ScanTargetList& out) override {
    out = list;
    ++fills;
  }
  int started(unsigned id) override {
    tid = id;
    if (on_started) on_started(id);
    return 0;
  }
};

// Counts the opens of every file under a folder (inotify IN_OPEN), by the
// file's path relative to the folder.
class OpenCounter {
 public:
  explicit OpenCounter(const fs::path& root)
      : root_(root), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    add(root);
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.is_directory() && !e.is_symlink()) add(e.path());
  }
  ~OpenCounter() { ::close(fd_); }
  std::map<std::string, int> counts() {
    alignas(inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (!(e->mask & IN_ISDIR) && e->len)
          counts_[(dirs_[e->wd] / e->name).lexically_relative(root_).string()]++;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return counts_;
  }

 private:
  void add(const fs::path& p) { dirs_[inotify_add_watch(fd_, p.c_str(), IN_OPEN)] = p; }
  fs::path root_;
  int fd_;
  std::map<int, fs::path> dirs_;
  std::map<std::string, int> counts_;
};

class ScanWorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    vyk::win::DriveRecord c;
    c.letter = u'C';
    c.device = u"\\Device\\HarddiskVolume1";
    c.file_system = u"NTFS";
    c.label = u"System";
    ASSERT_EQ(vyk::win::set_drive(c), 0u);
    drive_ = vyk::win::mount_folder(u'C');
    fs::create_directories(drive_);
  }
  // folders x files of 100 bytes each under C:\tree.
  void MakeTree(int folders, int files) {
    for (int d = 0; d < folders; ++d) {
      fs::path dir = drive_ / "tree" / ("d" + std::to_string(d / 10)) / ("s" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < files; ++f)
        std::ofstream(dir / ("f" + std::to_string(f) + ".txt")) << std::string(100, 'x');
    }
  }
  ScanTarget Folder(const std::u16string& path) {
    ScanTarget t;
    t.kind = 1;
    t.path = path;
    return t;
  }
  FileListCounterProgress WaitState(FileListCounter& w, int state, int ms = 20000) {
    FileListCounterProgress p;
    vyk::test::wait_for([&] { return w.getProgress(p), p.state == state; }, ms);
    return p;
  }

  // Looks without sleeping, for up to 20 s: a sleep can miss a short stretch
  // of the walk.
  template <class Pred>
  static FileListCounterProgress WatchUntil(FileListCounter& w, Pred pred) {
    FileListCounterProgress p;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(w.getProgress(p), pred(p)) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    return p;
  }

  vyk::test::TempMachine machine_{"gui-scan"};
  fs::path drive_;
  Engine engine_;
};

TEST_F(ScanWorkerTest, BothPassesCountEveryFileOnceAndEndAtTheTotal) {
  MakeTree(12, 5);
  std::ofstream(drive_ / "tree" / "setup.EXE") << "abc";
  std::ofstream(drive_ / "tree" / "setup.exe.bak") << "abcd";
  fs::create_symlink(drive_ / "tree" / "d0", drive_ / "tree" / "link");  // a link is not walked
  OpenCounter opens(drive_ / "tree");
  engine_.list.targets = {Folder(u"C:\\tree")};
  FileListCounter worker;
  worker.setDataEngine(&engine_);
  worker.start();
  FileListCounterProgress p = WaitState(worker, 1);
  worker.closeThread();
  EXPECT_EQ(p.filesDone, 62);
  EXPECT_EQ(p.foldersDone, 12 + 2);
  EXPECT_EQ(p.totalBytes, 60u * 100 + 3 + 4);
  EXPECT_EQ(p.bytesDone, p.totalBytes);
  EXPECT_GT(engine_.tid.load(), 0u);
  std::map<std::string, int> counts = opens.counts();
  EXPECT_EQ(counts.size(), 62u);
  for (auto& [name, n] : counts) EXPECT_EQ(n, 1) << name;
  EXPECT_EQ(counts.count("setup.exe.bak"), 1u);

  // The pattern, without regard to case and anchored at the end; the
  // pattern changed, so the targets are taken whole again.
  engine_.list.extensionPattern = extensionsPattern({u".exe", u".dll"});
  engine_.list.allFiles = false;
  worker.start();
  p = WaitState(worker, 1);
  EXPECT_EQ(p.filesDone, 1);
  EXPECT_EQ(p.totalBytes, 3u);
  EXPECT_EQ(opens.counts()["setup.EXE"], 2);
  EXPECT_EQ(opens.counts()["setup.exe.bak"], 1);
}

TEST_F(ScanWorkerTest, ADriveRootWithoutAFilterIsMeasuredFromUsedSpace) {
  MakeTree(1, 3);
  engine_.list.targets = {Folder(u"C:\\")};
  FileListCounter worker;
  worker.setDataEngine(&engine_);
  worker.start();
  FileListCounterProgress p = WaitState(worker, 1);
  struct statvfs v {};
  ASSERT_EQ(::statvfs(drive_.c_str(), &v), 0);
  uint64_t used = (v.f_blocks - v.f_bfree) * uint64_t(v.f_frsize);
  // Used space moves a little while other tests write to the same disk.
  EXPECT_NEAR(static_cast<double>(p.totalBytes), static_cast<double>(used), 64.0 * 1024 * 1024);
  EXPECT_EQ(p.filesDone, 3);
  EXPECT_TRUE(FileListCounter::isVolumeRoot(u"C:\\"));
  EXPECT_FALSE(FileListCounter::isVolumeRoot(u"C:\\tree\\"));
  EXPECT_TRUE(FileListCounter::isVolumeRoot(u"\\\\server\\share\\"));
  EXPECT_FALSE(FileListCounter::isVolumeRoot(u"\\\\server\\share\\x\\"));
}

TEST_F(ScanWorkerTest, PauseAndResumeCatchUpWithoutOpeningDoneFoldersAgain) {
  // Enough files that the walk is still under way when the pause comes,
  // watched without sleeping: an idle machine walks 1,600 in a few ms.
  MakeTree(40, 150);
  OpenCounter opens(drive_ / "tree");
  engine_.list.targets = {Folder(u"C:\\tree")};
  FileListCounter worker;
  worker.setDataEngine(&engine_);
  worker.start();
  FileListCounterProgress p = WatchUntil(
      worker, [](const FileListCounterProgress& q) { return q.state == 4 && q.filesDone >= 500; });
  ASSERT_EQ(p.state, 4);
  worker.pause();
  p = WaitState(worker, 5);
  ASSERT_EQ(p.state, 5);
  int held = p.filesDone;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  worker.getProgress(p);
  EXPECT_EQ(p.filesDone, held);
  EXPECT_EQ(p.state, 5);
  worker.pause();  // resumes: targets reloaded, walked again catching up
  p = WaitState(worker, 1);
  EXPECT_EQ(p.filesDone, 6000);
  EXPECT_EQ(p.foldersDone, 44);
  EXPECT_EQ(p.bytesDone, 600000u);
  EXPECT_GE(engine_.fills.load(), 2);
  // Only the folder the pause fell in is opened again.
  std::set<std::string> twice;
  std::map<std::string, int> counts = opens.counts();
  EXPECT_EQ(counts.size(), 6000u);
  for (auto& [name, n] : counts) {
    EXPECT_LE(n, 2) << name;
    if (n == 2) twice.insert(fs::path(name).parent_path().string());
  }
  EXPECT_LE(twice.size(), 1u);
}

// The first pass hands the files' status calls to helper threads: a pause
// while they are under way drops what they had not done, closes every
// folder, and the resume measures the target again to the same total. (A
// pause that comes late falls in the second pass; the totals still hold.)
TEST_F(ScanWorkerTest, APauseWhileMeasuringMeasuresAgainToTheSameTotal) {
  MakeTree(60, 150);
  OpenCounter opens(drive_ / "tree");
  engine_.list.targets = {Folder(u"C:\\tree")};
  FileListCounter worker;
  worker.setDataEngine(&engine_);
  worker.start();
  FileListCounterProgress p = WatchUntil(worker, [](const FileListCounterProgress& q) {
    return q.state == 3 ? q.foldersDone >= 3 : q.state > 3;
  });
  worker.pause();
  p = WaitState(worker, 5);
  ASSERT_EQ(p.state, 5);
  const bool measuring = p.totalBytes == 0;
  if (measuring) {
    EXPECT_TRUE(opens.counts().empty());
  }
  worker.pause();
  p = WaitState(worker, 1);
  worker.closeThread();
  EXPECT_EQ(p.filesDone, 9000);
  EXPECT_EQ(p.totalBytes, 900000u);
  EXPECT_EQ(p.bytesDone, 900000u);
  std::map<std::string, int> counts = opens.counts();
  EXPECT_EQ(counts.size(), 9000u);
  for (auto& [name, n] : counts) EXPECT_LE(n, measuring ? 1 : 2) << name;
  // Every folder was closed.
  const std::string tree = (drive_ / "tree").string();
  for (auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(fd.path(), ec).string();
    EXPECT_NE(target.rfind(tree, 0), 0u) << target;
  }
}

TEST_F(ScanWorkerTest, APauseInTheTargetsOwnFolderRestartsTheTarget) {
  fs::create_directories(drive_ / "flat");
  for (int f = 0; f < 3000; ++f) std::ofstream(drive_ / "flat" / ("f" + std::to_string(f))) << "y";
  engine_.list.targets = {Folder(u"C:\\flat")};
  // The pause must come while the target is being opened; a run that
  // ended before the test looked (a thread scheduled late) is tried again.
  for (int attempt = 0;; ++attempt) {
    FileListCounter worker;
    worker.setDataEngine(&engine_);
    worker.start();
    FileListCounterProgress p;
    ASSERT_TRUE(vyk::test::wait_for([&] {
      worker.getProgress(p);
      return (p.state == 4 && p.filesDone >= 100) || (p.state == 1 && p.filesDone == 3000);
    }));
    if (p.state == 1) {
      ASSERT_LT(attempt, 10) << "every run ended before it could be paused";
      continue;
    }
    worker.pause();
    WaitState(worker, 5);
    worker.pause();
    p = WaitState(worker, 1);
    EXPECT_EQ(p.filesDone, 3000);  // not skipped after the resume
    EXPECT_EQ(p.bytesDone, 3000u);
    break;
  }
}

TEST_F(ScanWorkerTest, TheBackgroundPauseEventHoldsTheCountsAndAStopStillEnds) {
  MakeTree(4, 10);
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, kBackgroundPauseEventName);
  ASSERT_NE(event, nullptr);
  engine_.list.targets = {Folder(u"C:\\tree")};
  FileListCounter worker;
  worker.setDataEngine(&engine_);
  worker.start();
  FileListCounterProgress p;
  ASSERT_TRUE(vyk::test::wait_for([&] { return worker.getProgress(p), p.waiting; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  worker.getProgress(p);
  EXPECT_TRUE(p.waiting);
  EXPECT_EQ(p.filesDone, 0);
  auto t0 = std::chrono::steady_clock::now();
  worker.stop();
  ASSERT_TRUE(vyk::test::wait_for([&] { return worker.getProgress(p), p.state == 1; }, 1000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  worker.closeThread();
  EXPECT_FALSE(p.waiting);

  // Cleared, the next run goes to its end.
  ResetEvent(event);
  worker.start();
  p = WaitState(worker, 1);
  EXPECT_EQ(p.filesDone, 40);
  CloseHandle(event);
}

TEST_F(ScanWorkerTest, NothingIsOpenedBeforeTheEngineKnowsTheThread) {
  MakeTree(1, 5);
  OpenCounter opens(drive_ / "tree");
  engine_.list.targets = {Folder(u"C:\\tree")};
  FileListCounter worker;
  int fills_at_start = -1;
  size_t opens_at_start = 99;
  bool thread_exists = false;
  engine_.on_started = [&](unsigned tid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fills_at_start = engine_.fills.load();
    opens_at_start = opens.counts().size();
    thread_exists = fs::exists("/proc/self/task/" + std::to_string(tid));
  };
  worker.setDataEngine(&engine_);
  worker.start();
  EXPECT_EQ(fills_at_start, 0);
  EXPECT_EQ(opens_at_start, 0u);
  EXPECT_TRUE(thread_exists);
  EXPECT_EQ(WaitState(worker, 1).filesDone, 5);
}

TEST_F(ScanWorkerTest, SingleEntriesAndWhatCannotBeOpened) {
  MakeTree(1, 2);
  ScanTarget list;
  list.kind = 2;
  list.entries = {{u"C:\\tree\\d0\\s0\\f0.txt", 0, false},
                  {u"C:\\tree\\d0\\s0\\", 0, true},
                  {u"C:\\tree\\missing.txt", 0, false}};
  ScanTarget gone = Folder(u"C:\\nofolder");
  engine_.list.targets = {list, gone};
  FileListCounter worker;
  worker.setDataEngine(&engine_);
  worker.start();
  FileListCounterProgress p = WaitState(worker, 1);
  EXPECT_EQ(p.filesDone, 2);
  EXPECT_EQ(p.foldersDone, 1);
  EXPECT_EQ(p.totalBytes, 100u);
  std::vector<ScanFailure> failures;
  worker.swapCollected(failures);
  // Attributes unread: the path as it stands; the open: device form.
  // The folder that cannot be listed, once in each pass.
  std::vector<ScanFailure> want = {{u"C:\\tree\\missing.txt", 2},
                                   {u"C:\\nofolder\\", 3},
                                   {u"C:\\nofolder\\", 3},
                                   {u"\\Device\\HarddiskVolume1\\tree\\missing.txt", 2}};
  EXPECT_EQ(failures.size(), want.size());
  for (const ScanFailure& w : want)
    EXPECT_NE(std::find(failures.begin(), failures.end(), w), failures.end())
        << vyk::u8(w.path) << " " << w.error;
  worker.swapCollected(failures);
  EXPECT_TRUE(failures.empty());
}

TEST(ScanPaths, TextFunctionsAsTheFullScanUsesThem) {
  EXPECT_EQ(extensionsPattern({u".exe", u".dll"}), u"(\\.exe|\\.dll)$");
  EXPECT_EQ(extensionsPattern({u"exe"}), u")$");
  EXPECT_EQ(extensionsPattern({}), u"");
  using V = std::vector<std::u16string>;
  EXPECT_EQ(splitString(u"a,,b", u",", false), (V{u"a", u"b"}));
  EXPECT_EQ(splitString(u"a,,b,", u",", true), (V{u"a", u"", u"b", u""}));
  EXPECT_EQ(splitString(u"a,b", u"", false), (V{u"a,b"}));
  EXPECT_EQ(replaceAll(u"aaa", u"a", u"aa"), u"aaaaaa");
  EXPECT_EQ(replaceAll(u"x%1y%1", u"%1", u"Z"), u"xZyZ");
  EXPECT_EQ(replaceAll(u"abc", u"", u"Z"), u"abc");
  struct Case {
    const char16_t* path;
    bool want;
  } cases[] = {{u"C:\\pagefile.sys", true},
               {u"C:\\PAGEFILE.SYS", true},
               {u"C:\\pagefile.sys.bak", false},
               {u"C:\\Boot\\BCD.LOG", true},
               {u"C:\\System Volume Information\\x", true},
               {u"C:\\Windows\\System32\\config\\SYSTEM", true},
               {u"C:\\Users\\u\\NTUSER.DAT\\", true},
               {u"C:\\Users\\u\\mine.dat", true},
               {u"ntuser.dat", false},
               {u"C:\\a\\b.txt", false}};
  for (const Case& c : cases)
    EXPECT_EQ(isProtectedSystemFile(c.path, u"mine.dat"), c.want) << vyk::u8(c.path);
}

TEST(ScanPaths, DriveListsAndTheirText) {
  vyk::test::TempMachine machine("gui-drives");
  vyk::win::DriveRecord r;
  r.device = u"\\Device\\HarddiskVolume1";
  r.file_system = u"NTFS";
  for (auto [letter, type, label] : {std::tuple{u'C', vyk::win::DRIVE_FIXED, u"System"},
                                     {u'E', vyk::win::DRIVE_REMOVABLE, u""},
                                     {u'F', vyk::win::DRIVE_FIXED, u""},
                                     {u'Z', vyk::win::DRIVE_REMOTE, u"Net"}}) {
    r.letter = letter;
    r.type = type;
    r.label = label;
    r.device = u"\\Device\\HarddiskVolume" + std::u16string(1, letter);
    ASSERT_EQ(vyk::win::set_drive(r), 0u);
  }
  DriveLists lists;
  EXPECT_EQ(lists.fixedDrives(), (std::vector<std::u16string>{u"C:", u"F:"}));
  EXPECT_EQ(lists.otherDrives(), (std::vector<std::u16string>{u"E:", u"Z:"}));
  EXPECT_EQ(formatDriveList({u"C:\\", u"F:\\"}), u"(C:\\ \"System\", F:\\)");
  EXPECT_EQ(formatDriveList({}), u"");
}

}  // namespace
