// The recovery utility's core against snapprov.
#include "client/agent/restoreutility/tests/recovery_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/win/environment.h"
#include "platform/win/identity/accounts.h"
#include "platform/win/identity/identity.h"
#include "platform/win/paths/paths.h"
#include "platform/win/registry/regstore.h"

namespace {

using namespace rcvr_test;

TEST_F(RecoveryTest, ListsUndoSnapshotsWithStoredStateAndCleansUp) {
  AddSnapshot("s1", "1");
  Write(AddSnapshot("s2", "2") / "Users" / "a" / "f.txt", "x");
  AddSnapshot("s3", "3", "restore");
  AddSnapshot("s4", "4");
  AddSnapshot("s5", "5");
  SnapshotEntry declined;
  declined.snapshot_id = u"4";
  declined.provider_id = kId;
  declined.status = kStatusDeclined;
  ASSERT_TRUE(WriteRecoveryState(declined));
  SnapshotEntry running = declined;
  running.snapshot_id = u"5";
  running.status = kStatusProcessing;
  running.recovery_folder = u"C:\\R5";
  ASSERT_TRUE(WriteRecoveryState(running));

  auto rows = BuildSnapshotList(Direct());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].snapshot_id, u"1");
  EXPECT_EQ(rows[0].provider_name, u"Snapshot folders");
  EXPECT_EQ(rows[0].snapshot_name, u"Snapshot 1");
  EXPECT_EQ(rows[0].created, 133000000000000000);
  EXPECT_EQ(rows[0].status, kStatusNew);
  // No content: the mount point instead.
  EXPECT_TRUE(rows[0].content.empty());
  ASSERT_EQ(rows[0].mount_sources.size(), 1u);
  EXPECT_EQ(rows[0].mount_targets[0], u"\\DEVICE\\HARDDISKVOLUME1");
  EXPECT_EQ(rows[0].mount_sources[0],
            u"\\Device\\HarddiskVolume1\\Program Files\\Snap Prov\\snapshots\\s1\\C");
  ASSERT_EQ(rows[1].content.size(), 1u);
  EXPECT_EQ(rows[1].content[0].live_path, u"C:\\Users\\a\\f.txt");
  EXPECT_TRUE(rows[1].mount_sources.empty());
  EXPECT_EQ(rows[2].snapshot_id, u"5");
  EXPECT_EQ(rows[2].status, kStatusInterrupted);
  EXPECT_EQ(rows[2].recovery_folder, u"C:\\R5");
  // The stored value stays until the next write.
  int32_t status = 0;
  std::u16string folder;
  ReadRecoveryState(u"5", kId, &status, &folder);
  EXPECT_EQ(status, kStatusProcessing);
  EXPECT_NE(Read(home_ / "calls.log").find(R"("/S"])"), std::string::npos);

  EXPECT_TRUE(BuildSnapshotList(nullptr).empty());
  EXPECT_TRUE(BuildSnapshotList([](auto&, auto&, auto&) { return std::u16string(); }).empty());
}

TEST_F(RecoveryTest, ContentRunCopiesWhatIsNewerIntoTheFlatFolder) {
  fs::path snap = AddSnapshot("s1", "1");
  // Only in the snapshot: copied, with its time.
  Write(snap / "Users" / "a" / "gone.txt", "gone");
  SetTime(snap / "Users" / "a" / "gone.txt", 1000000);
  // The live file is newer: skipped.
  Write(snap / "Users" / "a" / "kept.txt", "old");
  SetTime(snap / "Users" / "a" / "kept.txt", 1000000);
  Write(c_ / "Users" / "a" / "kept.txt", "new");
  SetTime(c_ / "Users" / "a" / "kept.txt", 2000000);
  // One name from two folders: the newer of the two ends in the folder.
  Write(snap / "x" / "same.txt", "from x, newer");
  SetTime(snap / "x" / "same.txt", 1500000);
  Write(snap / "y" / "same.txt", "from y, older");
  SetTime(snap / "y" / "same.txt", 1200000);
  // Under the machine's TEMP: skipped.
  Write(snap / "Windows" / "Temp" / "t.tmp", "t");
  Write(snap / "System Volume Information" / "s.dat", "s");

  auto events = RunRow(u"1");
  auto n = Count(events);
  EXPECT_EQ(n[WorkerEvent::kFileProcessed], 6);
  EXPECT_EQ(n[WorkerEvent::kFileCopied], 2);
  EXPECT_EQ(n[WorkerEvent::kFileSkipped], 4);
  EXPECT_EQ(n[WorkerEvent::kNoSpace], 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), WorkerEvent::kDone);
  EXPECT_EQ(Read(folder_ / "gone.txt"), "gone");
  EXPECT_EQ(MTime(folder_ / "gone.txt"), 1000000);
  EXPECT_EQ(Read(folder_ / "same.txt"), "from x, newer");
  EXPECT_FALSE(fs::exists(folder_ / "kept.txt"));
  EXPECT_FALSE(fs::exists(folder_ / "t.tmp"));
  EXPECT_FALSE(fs::exists(folder_ / "s.dat"));
  EXPECT_EQ(Read(c_ / "Users" / "a" / "kept.txt"), "new");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 2u);  // no partial copy left
  EXPECT_NE(Read(home_ / "calls.log").find(R"("/K", "1"])"), std::string::npos);

  // A run stopped at its first file ends at once, and the provider is not
  // told the snapshot was processed.
  fs::remove(home_ / "calls.log");
  {
    rows_ = BuildSnapshotList(Direct());
    ASSERT_EQ(rows_.size(), 1u);
    rows_[0].recovery_folder = u"C:\\Recovered";
    RecoveryEngine engine(Direct());
    engine.set_reserve(0);
    RecoveryJob job{&rows_[0], false, {}};
    std::vector<WorkerEvent> stopped;
    engine.Run(job, [&](WorkerEvent k) {
      stopped.push_back(k);
      engine.RequestStop();
    });
    EXPECT_EQ(stopped.back(), WorkerEvent::kDone);
    EXPECT_LE(stopped.size(), 4u);
    EXPECT_EQ(Read(home_ / "calls.log").find(R"("/K")"), std::string::npos);
  }

  // A second run finds nothing newer than its own copies.
  n = Count(RunRow(u"1"));
  EXPECT_EQ(n[WorkerEvent::kFileCopied], 0);
  EXPECT_EQ(n[WorkerEvent::kFileSkipped], 6);
}

// Listed names that climb out, a linked snapshot file and a link planted in
// the folder: nothing outside the folder is written, nothing outside the
// snapshot is read.
TEST_F(RecoveryTest, NothingEscapesTheFolderOrTheSnapshot) {
  fs::path snap = AddSnapshot("s1", "1");
  Write(snap / "f.txt", "snapshot");
  Write(c_ / "secret.txt", "live secret");
  fs::create_symlink(c_ / "secret.txt", snap / "leak.txt");
  Write(c_ / "outside.txt", "untouched");
  SetTime(c_ / "outside.txt", 1000);
  fs::create_symlink(c_ / "outside.txt", folder_ / "f.txt");
  SetTime(folder_ / "f.txt", 1000);
  const std::string s = std::string(kDevice) + "\\Program Files\\Snap Prov\\snapshots\\s1\\C";
  std::string rows;
  for (const auto& [live, copy] : std::vector<std::pair<std::string, std::string>>{
           {"C:\\f.txt", s + "\\f.txt"},
           {"C:\\..", s + "\\f.txt"},
           {"C:\\x\\..\\..\\escape.txt", s + "\\f.txt"},
           {"C:\\a\\b.txt", s + "\\..\\..\\..\\..\\secret.txt"},
           {"C:\\leak.txt", s + "\\leak.txt"}})
    rows += "\"" + live + "\",\"" + copy + "\",0,1,0,0,0\r\n";
  Write(home_ / "rows.csv", rows);
  Write(home_ / "control", "raw L rows.csv\n");

  auto n = Count(RunRow(u"1"));
  EXPECT_EQ(n[WorkerEvent::kFileProcessed], 5);
  EXPECT_EQ(n[WorkerEvent::kFileCopied], 1);
  EXPECT_EQ(Read(c_ / "outside.txt"), "untouched");
  EXPECT_EQ(MTime(c_ / "outside.txt"), 1000);
  EXPECT_FALSE(fs::is_symlink(folder_ / "f.txt"));
  EXPECT_EQ(Read(folder_ / "f.txt"), "snapshot");
  EXPECT_FALSE(fs::exists(folder_ / "b.txt"));
  EXPECT_FALSE(fs::exists(folder_ / "leak.txt"));
  EXPECT_FALSE(fs::exists(c_ / "escape.txt"));
  EXPECT_FALSE(fs::exists(machine_.root() / "mnt" / "escape.txt"));
}

TEST_F(RecoveryTest, InPlaceKeepsTheLiveFileAsBak) {
  fs::path snap = AddSnapshot("s1", "1");
  Write(snap / "Users" / "a" / "doc.txt", "recovered");
  SetTime(snap / "Users" / "a" / "doc.txt", 2000000);
  Write(c_ / "Users" / "a" / "doc.txt", "damaged");
  SetTime(c_ / "Users" / "a" / "doc.txt", 1000000);
  Write(c_ / "Users" / "a" / "doc.txt.bak", "older bak");
  Write(snap / "Users" / "b" / "lost.txt", "lost");

  RecoveryJob job;
  auto n = Count(RunRow(u"1", true, nullptr, &job));
  EXPECT_EQ(n[WorkerEvent::kFileCopied], 2);
  EXPECT_EQ(Read(c_ / "Users" / "a" / "doc.txt"), "recovered");
  EXPECT_EQ(Read(c_ / "Users" / "a" / "doc.txt.bak"), "damaged");
  EXPECT_EQ(Read(c_ / "Users" / "b" / "lost.txt"), "lost");
  EXPECT_EQ(job.restored,
            (std::vector<std::u16string>{u"c:\\users\\a\\doc.txt", u"c:\\users\\b\\lost.txt"}));
  EXPECT_TRUE(fs::is_empty(folder_));

  // A shortcut per restored file; a taken name gets a number.
  Write(folder_ / "lost.txt.lnk", "taken");
  MakeInPlaceLinks(u"C:\\Recovered", job.restored);
  EXPECT_TRUE(fs::exists(folder_ / "doc.txt.lnk"));
  EXPECT_EQ(Read(folder_ / "lost.txt.lnk"), "taken");
  const std::string link = Read(folder_ / "lost.txt.1.lnk");
  EXPECT_NE(link.find("c:\\users\\b\\lost.txt"), std::string::npos);
}

// The current user's links after a run into the folder: the desktop's
// always, the folder's own only where the copy holds that user's folder.
TEST_F(RecoveryTest, ARunLeavesTheUsersShortcuts) {
  char16_t desktop[MAX_PATH] = {}, documents[MAX_PATH] = {};
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE, nullptr, 0,
                             reinterpret_cast<PWSTR>(desktop)),
            S_OK);
  ASSERT_EQ(
      SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, reinterpret_cast<PWSTR>(documents)),
      S_OK);
  const std::u16string user = vyk::win::current_user_name();
  auto host = [](const std::u16string& p) {
    return fs::path(*vyk::win::to_host_path(p, vyk::win::kMapAnyLetter));
  };
  MakeRunLinks(u"C:\\Recovered");
  EXPECT_TRUE(fs::exists(host(std::u16string(desktop) + u"\\Last Restored Folder.lnk")));
  EXPECT_TRUE(fs::is_empty(folder_));

  const std::u16string copied = u"C:\\Recovered" + std::u16string(desktop).substr(2);
  fs::create_directories(host(copied));
  MakeRunLinks(u"C:\\Recovered");
  const std::string link = Read(folder_ / strutil::to_utf8(user + u"_Desktop.lnk"));
  EXPECT_NE(link.find(strutil::to_utf8(desktop)), std::string::npos);
  EXPECT_FALSE(fs::exists(folder_ / strutil::to_utf8(user + u"_Personal.lnk")));
}

// Every local account with a profile: a link to the copy of its desktop
// where the folder holds one, its hive loaded for the look and unloaded
// again, or left loaded when it was there already.
TEST_F(RecoveryTest, ARunLeavesOtherAccountsShortcuts) {
  if (::geteuid() != 0) GTEST_SKIP() << "adding a local account needs root";
  auto add = [](std::u16string name) {
    std::u16string password = u"Pw-1";
    USER_INFO_1 info{};
    info.usri1_name = name.data();
    info.usri1_password = password.data();
    info.usri1_priv = USER_PRIV_USER;
    return NetUserAdd(nullptr, 1, reinterpret_cast<const BYTE*>(&info), nullptr);
  };
  ASSERT_EQ(add(u"Ada"), NERR_Success);
  ASSERT_EQ(add(u"Bo"), NERR_Success);
  ASSERT_EQ(add(u"Cy"), NERR_Success);  // no profile: skipped
  const uid_t ada = vyk::win::local_account("Ada")->uid, bo = vyk::win::local_account("Bo")->uid;
  ASSERT_TRUE(vyk::win::make_user_profile(ada));
  ASSERT_TRUE(vyk::win::make_user_profile(bo));
  // Ada is logged off: her hive is only in her ntuser.dat.
  const std::u16string ada_sid = vyk::win::user_sid_text_of(ada);
  ASSERT_EQ(RegDeleteTreeW(HKEY_USERS, ada_sid.c_str()), ERROR_SUCCESS);
  for (const char* f : {"Users/Ada/Desktop", "Users/Bo/Documents", "Users/Cy/Desktop"})
    fs::create_directories(folder_ / f);

  MakeRunLinks(u"C:\\Recovered");
  EXPECT_NE(Read(folder_ / "Ada_Desktop.lnk").find("C:\\Recovered\\Users\\Ada\\Desktop"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(folder_ / "Ada_Personal.lnk"));
  EXPECT_NE(Read(folder_ / "Bo_Personal.lnk").find("C:\\Recovered\\Users\\Bo\\Documents"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(folder_ / "Bo_Desktop.lnk"));
  EXPECT_FALSE(fs::exists(folder_ / "Cy_Desktop.lnk"));
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, ada_sid.c_str(), 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND)
      << "a hive loaded for the look is unloaded";
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, vyk::win::user_sid_text_of(bo).c_str(), 0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Short of space, the worker waits inside its notice and then copies the
// pending file.
TEST_F(RecoveryTest, SpaceShortageIsReportedBeforeTheCopy) {
  Write(AddSnapshot("s1", "1") / "big.bin", std::string(4096, 'b'));
  RecoveryEngine engine(Direct());
  engine.set_reserve(uint64_t(1) << 62);
  auto events = RunRow(u"1", false, &engine);
  EXPECT_EQ(events, (std::vector<WorkerEvent>{WorkerEvent::kNoSpace, WorkerEvent::kFileCopied,
                                              WorkerEvent::kFileProcessed, WorkerEvent::kDone}));
  EXPECT_EQ(Read(folder_ / "big.bin").size(), 4096u);
}

TEST_F(RecoveryTest, MountRunWalksTheMappedSnapshotAndSkipsLinks) {
  fs::path snap = AddSnapshot("s1", "1");
  Write(snap / "Users" / "a" / "gone.txt", "gone");
  Write(c_ / "Users" / "a" / "live.txt", "live");
  fs::create_symlink(c_ / "Users", snap / "Users" / "Application Data");
  fs::create_symlink(snap, snap / "Users" / "a" / "loop");
  fs::create_symlink(c_ / "Users" / "a" / "live.txt", snap / "Users" / "a" / "live.txt");
  RecoveryEngine engine(Direct());
  engine.set_reserve(0);
  auto n = Count(RunRow(u"1", false, &engine));
  EXPECT_EQ(n[WorkerEvent::kFileCopied], 1);
  EXPECT_EQ(n[WorkerEvent::kFileProcessed], 2);
  EXPECT_EQ(Read(folder_ / "gone.txt"), "gone");
  EXPECT_FALSE(fs::exists(folder_ / "live.txt"));
  EXPECT_EQ(engine.mapped_drive(), u"");
  EXPECT_FALSE(vyk::win::find_drive(u'Z').has_value());
}

TEST_F(RecoveryTest, Tables) {
  struct {
    const char16_t* device;
    const char16_t* drive;
  } paths[] = {
      {u"\\Device\\HarddiskVolume1\\Users\\A.txt", u"c:\\users\\a.txt"},
      {u"\\DEVICE\\HARDDISKVOLUME1", u"c:"},
      {u"\\Device\\HarddiskVolume10\\x", u""},
      {u"\\Device\\Other\\x", u""},
      {u"C:\\Users\\B.txt", u"c:\\users\\b.txt"},
      {u"", u""},
  };
  for (const auto& p : paths)
    EXPECT_EQ(DeviceToDrivePath(p.device), p.drive) << strutil::to_utf8(p.device);

  Write(folder_ / "a.txt.lnk", "");
  Write(folder_ / "a.txt.1.lnk", "");
  EXPECT_EQ(LinkNameFor(u"C:\\Recovered", u"c:\\x\\b.txt"), u"C:\\Recovered\\b.txt.lnk");
  EXPECT_EQ(LinkNameFor(u"C:\\Recovered", u"c:\\x\\a.txt"), u"C:\\Recovered\\a.txt.1.2.lnk");

  Write(c_ / "old.txt", "");
  SetTime(c_ / "old.txt", 1000);
  Write(c_ / "new.txt", "");
  SetTime(c_ / "new.txt", 2000);
  EXPECT_TRUE(Newer(u"C:\\new.txt", u"C:\\old.txt"));
  EXPECT_FALSE(Newer(u"C:\\old.txt", u"C:\\new.txt"));
  EXPECT_FALSE(Newer(u"C:\\new.txt", u"C:\\new.txt"));
  EXPECT_TRUE(Newer(u"C:\\new.txt", u"C:\\missing.txt"));
  EXPECT_FALSE(Newer(u"C:\\missing.txt", u"C:\\old.txt"));  // no time to read

  struct {
    const char16_t* text;
    const char16_t* pattern;
  } lists[] = {
      {u"c:\\pagefile.sys", u"c:\\pagefile.sys"},
      {u"\\system volume information\\* /s", u"?:\\system volume information\\...\\*"},
      {u"c:\\temp\\*.tmp /s", u"c:\\temp\\...\\*.tmp"},
      {u"*.bak /s", u"...\\*.bak"},
      {u" /s", u""},
  };
  for (const auto& l : lists)
    EXPECT_EQ(ExclusionSet::PatternOf(l.text), l.pattern) << strutil::to_utf8(l.text);

  ExclusionSet set;
  EXPECT_TRUE(set.Match(u"c:\\windows\\temp\\a\\b.txt"));
  EXPECT_TRUE(set.Match(u"d:\\system volume information\\x"));
  EXPECT_FALSE(set.Match(u"c:\\windows\\temporary.txt"));
}

// Every letter from b: to z: in use: a mount run ends at once.
TEST_F(RecoveryTest, NoFreeLetterEndsTheMountRunAtOnce) {
  Write(AddSnapshot("s1", "1") / "gone.txt", "gone");
  Write(home_ / "control", "fail L 1\n");  // no content: the snapshot is mounted
  for (char16_t l = u'B'; l <= u'Z'; ++l)
    if (l != u'C') {
      vyk::win::DriveRecord d;
      d.letter = l;
      d.device = u"\\Device\\Taken" + std::u16string(1, l);
      ASSERT_EQ(vyk::win::set_drive(d), 0u);
      fs::create_directories(vyk::win::mount_folder(l));
    }
  auto events = RunRow(u"1");
  EXPECT_EQ(events, std::vector<WorkerEvent>{WorkerEvent::kDone});
  EXPECT_FALSE(fs::exists(folder_ / "gone.txt"));
}

// A standard user may read a snapshot's state but not change it.
TEST_F(RecoveryTest, AnUnprivilegedUserCannotWriteTheState) {
  SnapshotEntry e;
  e.snapshot_id = u"7";
  e.provider_id = kId;
  e.status = kStatusProcessed;
  e.recovery_folder = u"C:\\R";
  ASSERT_TRUE(WriteRecoveryState(e));
  vyk::reg::Store::reset_machine();
  pid_t child = fork();
  if (child == 0) {
    ::setgroups(0, nullptr);
    if (::setresgid(65534, 65534, 65534) || ::setresuid(65534, 65534, 65534)) _exit(90);
    SnapshotEntry declined = e;
    declined.status = kStatusDeclined;
    _exit(WriteRecoveryState(declined) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  vyk::reg::Store::reset_machine();
  int32_t stored = 0;
  std::u16string folder;
  ReadRecoveryState(u"7", kId, &stored, &folder);
  EXPECT_EQ(stored, kStatusProcessed);
  EXPECT_EQ(folder, u"C:\\R");
}

// The killed run of the test below, in a process of its own (a fork of a
// process with threads may hang on a lock another thread held).
TEST(RecoveryChild, DISABLED_RunIntoRecovered) {
  const char* id = std::getenv("RCVR_CHILD_SNAPSHOT");
  ASSERT_NE(id, nullptr);
  auto rows = BuildSnapshotList(RecoveryTest::Direct());
  for (auto& row : rows) {
    if (row.snapshot_id != strutil::from_utf8(id)) continue;
    row.recovery_folder = u"C:\\Recovered";
    RecoveryEngine engine(RecoveryTest::Direct());
    engine.set_reserve(0);
    RecoveryJob job{&row, false, {}};
    engine.Run(job, [](WorkerEvent) {});
  }
}

// A run killed in the middle of a copy leaves no file under the copy's
// name, so the next run still finds the snapshot's file newer and copies it.
TEST_F(RecoveryTest, ACopyKilledMidWriteIsRedoneByTheNextRun) {
  fs::path snap = AddSnapshot("s1", "1");
  ASSERT_EQ(::mkfifo((snap / "big.bin").c_str(), 0600), 0);
  pid_t child = fork();
  if (child == 0) {
    ::setenv("RCVR_CHILD_SNAPSHOT", "1", 1);
    ::execl("/proc/self/exe", "restoreutility_tests", "--gtest_also_run_disabled_tests",
            "--gtest_filter=RecoveryChild.DISABLED_RunIntoRecovered", static_cast<char*>(nullptr));
    _exit(127);
  }
  int fifo = ::open((snap / "big.bin").c_str(), O_WRONLY);
  ASSERT_GE(fifo, 0);
  const std::string half(1 << 20, 'h');  // one read of the copy
  ASSERT_EQ(::write(fifo, half.data(), half.size()), ssize_t(half.size()));
  // The child has the first half in its copy once the pipe is drained.
  const fs::path part = folder_ / "big.bin.rcvpart";
  for (int i = 0; i < 6000; ++i) {
    std::error_code ec;
    if (fs::file_size(part, ec) == half.size()) break;
    ::usleep(5000);
  }
  ASSERT_EQ(fs::file_size(part), half.size());
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ::close(fifo);
  EXPECT_FALSE(fs::exists(folder_ / "big.bin"));

  fs::remove(snap / "big.bin");
  Write(snap / "big.bin", half + half);
  vyk::reg::Store::reset_machine();
  auto n = Count(RunRow(u"1"));
  EXPECT_EQ(n[WorkerEvent::kFileCopied], 1);
  EXPECT_EQ(Read(folder_ / "big.bin"), half + half);
  EXPECT_FALSE(fs::exists(part));
}

}  // namespace
