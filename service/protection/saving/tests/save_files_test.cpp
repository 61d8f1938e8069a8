// File saving in-process: a session volume at C: and the real volume in its
// own folder behind the real-volume prefix, the service database, the
// queue of progress records, virtual mode answered by slot 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "platform/base/utf.h"
#include "platform/win/dir_notify.h"
#include "platform/win/files.h"
#include "platform/win/modules.h"
#include "platform/win/paths/drives.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/file_saver.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/messages/queue_store.h"
#include "service/frame/messages/tests/messages_fixture.h"
#include "service/protection/saving/file_watcher.h"
#include "service/protection/saving/regexp_set.h"
#include "service/protection/saving/save_files.h"
#include "tests/support/run.h"

namespace {

namespace fs = std::filesystem;
using vyk::test::read_all;
using vyk::test::write_all;

constexpr char kRealName[] = "83D7190E379A8418258E9BB516CD810F";
constexpr char16_t kRealDevice[] = u"\\Device\\D1C1729C-E0F5-434E-8F45-903721BD551F";

struct Progress {
  int32_t kind, tasks, current, completion;
  std::u16string name, item;
};

class SaveFilesTest : public msgtest::MessagesTest {
 protected:
  void SetUp() override {
    msgtest::MessagesTest::SetUp();
    fs::create_directories(Session());
    fs::create_directories(Real());
    ASSERT_EQ(vyk::win::set_global_dos_device(vyk::u16(kRealName), kRealDevice), ERROR_SUCCESS);
    ASSERT_EQ(vyk::win::set_volume_folder(kRealDevice, root_ / "mnt/.volumes" / kRealName),
              ERROR_SUCCESS);
    CallbackSlot s;
    s.query = [this](uint32_t id, int64_t* v) {
      if (id != SaveFilesImpl::kFeatureVirtualOn && id != SaveFilesImpl::kFeatureSessionLock)
        return false;
      *v = id == SaveFilesImpl::kFeatureSessionLock ? virtual_on_.load() : 0;
      return true;
    };
    slots_.Set(0, s);
  }
  void TearDown() override {
    impl_.reset();
    vyk::win::reset_module_table();
    msgtest::MessagesTest::TearDown();
  }

  fs::path Session(const std::string& rel = "") const { return root_ / "mnt/C/Docs" / rel; }
  fs::path Real(const std::string& rel = "") const {
    return root_ / "mnt/.volumes" / kRealName / "Docs" / rel;
  }

  void SetList(std::vector<std::u16string> items) {
    std::vector<int32_t> on(items.size(), 1);
    ASSERT_TRUE(SetFileList(*db_, kSavedFileList, items, on, false, false, false));
  }
  void Make() { impl_ = std::make_unique<SaveFilesImpl>(path16("svc.rdb"), queue_.get(), &slots_); }

  // Progress records posted since the last call (other commands dropped).
  std::vector<Progress> Records() {
    std::vector<Progress> out;
    Drain([&](int32_t id, CommandData* rec) {
      if (id != QCMD_PROGRESS || !rec) return;
      auto* p = reinterpret_cast<const ProgressPayload*>(rec->payload());
      out.push_back({p->kind, p->number_of_tasks, p->current_task, p->task_completion, p->task_name,
                     p->analysed_item});
    });
    all_.insert(all_.end(), out.begin(), out.end());
    return out;
  }
  template <class P>
  bool WaitFor(P pred, int seconds = 20) {
    // By the clock: on a loaded machine one round takes far more than its
    // sleep.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      Records();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
  std::map<std::u16string, int32_t> Queue() {
    std::map<std::u16string, int32_t> m;
    for (const FileQueueEntry& e : impl_->QueueEntries()) m[e.path] = e.operation;
    return m;
  }
  // Runs one save and waits for its closing record.
  void Save() {
    Records();
    all_.clear();
    ASSERT_TRUE(impl_->StartSaveOperation());
    ASSERT_TRUE(WaitFor([&] {
      for (const Progress& p : all_)
        if (p.kind == 12 && p.current == -1) return true;
      return false;
    })) << "no closing progress record";
    ASSERT_TRUE(WaitFor([&] { return !impl_->IsSaveOperationInProgress(); }));
  }
  // The files below a folder, relative, with their contents.
  static std::map<std::string, std::string> Tree(const fs::path& dir) {
    std::map<std::string, std::string> m;
    if (!fs::exists(dir)) return m;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      m[fs::relative(e.path(), dir).string()] = e.is_directory() ? "<dir>" : read_all(e.path());
    return m;
  }

  CallbackSlots slots_;
  std::atomic<int64_t> virtual_on_{1};
  std::unique_ptr<SaveFilesImpl> impl_;
  std::vector<Progress> all_;
};

TEST(RegExpSetTest, TemporaryMasksMatchByNameAnywhereWithoutCase) {
  RegExpSet set;
  for (const char16_t* p : {u"?:\\...\\*.tmp", u"?:\\...\\~*.*", u"?:\\...\\*.??~",
                            u"?:\\...\\*.$$$", u"?:\\Docs\\...\\*.bak"})
    set.Add(p);
  EXPECT_FALSE(set.Match(u"C:\\a.tmp"));  // before Compile
  ASSERT_TRUE(set.Compile());
  struct {
    const char16_t* path;
    bool temporary;
  } cases[] = {
      {u"C:\\a.tmp", true},           {u"c:\\Users\\Ann\\Docs\\A.TMP", true},
      {u"C:\\Docs\\~x.doc", true},    {u"C:\\Docs\\b.ab~", true},
      {u"C:\\Docs\\x.$$$", true},     {u"C:\\Docs\\a.tmpl", false},
      {u"C:\\Docs\\a.b~", false},     {u"C:\\~Docs\\x.doc", false},
      {u"C:\\Docs\\x~.doc", false},   {u"Docs\\a.tmp", false},
      {u"C:\\Docs\\tmp", false},      {u"C:\\", false},
      {u"C:\\Docs\\In\\x.bak", true}, {u"C:\\Docs\\x.bak", true},
      {u"C:\\Other\\x.bak", false},   {u"C:a.tmp", false},
      {u"\\\\?\\C:\\a.tmp", false},   {u"C:\\Docs\\", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.Match(c.path), c.temporary) << vyk::u8(c.path);
}

TEST(FileQueueTest, AnAdditionReplacesOnlyTheSamePathAndWhatLiesBelowIt) {
  FileQueue q;
  q.Add({u"C:\\Docs\\a.txt", 0, 10});
  q.Add({u"C:\\Docs\\Sub\\x", 0, 20});
  q.Add({u"C:\\Docs\\Sub\\y", 0, 30});
  q.Add({u"C:\\Docs\\Sub b", 0, 40});
  q.Add({u"C:\\Docs\\a.tx", 1, 1});   // no substring removal: a.txt stays
  q.Add({u"c:\\docs\\SUB", 1, 1});    // removes Sub\x and Sub\y, not "Sub b"
  q.Add({u"C:\\Docs\\A.TXT", 1, 1});  // replaces a.txt, keeps its own case
  std::vector<FileQueueEntry> e = q.Entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].path, u"C:\\Docs\\Sub b");
  EXPECT_EQ(e[1].path, u"C:\\Docs\\a.tx");
  EXPECT_EQ(e[2].path, u"c:\\docs\\SUB");
  EXPECT_EQ(e[3].path, u"C:\\Docs\\A.TXT");
  EXPECT_EQ(q.total(), 43u);
  std::vector<uint64_t> sizes;
  q.Sizes(&sizes);
  EXPECT_EQ(sizes, (std::vector<uint64_t>{40, 1, 1, 1}));
  EXPECT_EQ(q.TakeAll().size(), 4u);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.total(), 0u);
}

TEST_F(SaveFilesTest, WatchedAndEarlierChangesAreSavedWithTheirCaseTemporaryFilesExcepted) {
  // Before the list is set: a new file, a new folder, a changed file and a
  // file gone in the session.
  write_all(Session("old.txt"), "made before the list");
  fs::create_directories(Session("Sub"));
  write_all(Session("Sub/inner.txt"), "inner");
  write_all(Real("same.txt"), "real");
  write_all(Real("removed.txt"), "only on the real volume");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_all(Session("same.txt"), "changed in the session");
  SetList({u"C:\\Docs\\"});
  Make();
  ASSERT_TRUE(impl_->Init());
  ASSERT_TRUE(WaitFor([&] { return Queue().count(u"C:\\Docs\\removed.txt"); }));
  const std::map<std::u16string, int32_t> first = Queue();
  EXPECT_EQ(first, (std::map<std::u16string, int32_t>{{u"C:\\Docs\\old.txt", 0},
                                                      {u"C:\\Docs\\Sub", 0},
                                                      {u"C:\\Docs\\same.txt", 0},
                                                      {u"C:\\Docs\\removed.txt", 1}}));
  auto q = Queue();

  // While watched: new, renamed (case kept), temporary, created-and-deleted.
  write_all(Session("New File.TXT"), "watched");
  fs::rename(Session("old.txt"), Session("Old2.TXT"));
  for (const char* t : {"~x.doc", "a.tmp", "b.ab~"}) write_all(Session(t), "temporary");
  write_all(Session("brief.bin"), "soon gone");
  fs::remove(Session("brief.bin"));
  ASSERT_TRUE(WaitFor([&] {
    return Queue().count(u"C:\\Docs\\brief.bin") && Queue()[u"C:\\Docs\\brief.bin"] == 1;
  }));
  q = Queue();
  EXPECT_EQ(q[u"C:\\Docs\\Old2.TXT"], 0);
  EXPECT_EQ(q[u"C:\\Docs\\old.txt"], 1);
  EXPECT_EQ(q.count(u"C:\\Docs\\New File.TXT"), 1u);
  std::vector<uint64_t> sizes;
  ASSERT_TRUE(WithFileSaver([&](FileSaver& s) { s.GetQueueStatus(&sizes); }));
  EXPECT_EQ(sizes.size(), impl_->QueueEntries().size());
  bool changed = false;
  for (const Progress& p : all_)
    changed |= p.kind == 11 && p.name == u"Save Files Queue has been changed";
  EXPECT_TRUE(changed);

  const size_t queued = impl_->QueueEntries().size();
  uint64_t total = 0;
  for (const FileQueueEntry& e : impl_->QueueEntries()) total += e.size;
  ASSERT_NO_FATAL_FAILURE(Save());
  auto session = Tree(Session()), real = Tree(Real());
  for (const char* t : {"~x.doc", "a.tmp", "b.ab~"}) {
    EXPECT_EQ(real.count(t), 0u) << t;
    session.erase(t);
  }
  EXPECT_EQ(real, session);
  EXPECT_EQ(real.count("Old2.TXT"), 1u);
  EXPECT_EQ(real.count("New File.TXT"), 1u);

  // Progress: the opening record with the total as text, one per entry with
  // its index (temporary files too), the closing one.
  std::vector<Progress> run;
  for (const Progress& p : all_)
    if (p.kind == 12) run.push_back(p);
  ASSERT_EQ(run.size(), queued + 2);
  const std::u16string t = vyk::u16(std::to_string(total));
  EXPECT_EQ(run.front().tasks, 0);
  EXPECT_EQ(run.front().current, 0);
  EXPECT_EQ(run.front().name, t);
  for (size_t i = 1; i + 1 < run.size(); ++i) {
    EXPECT_EQ(run[i].tasks, static_cast<int32_t>(queued));
    EXPECT_EQ(run[i].current, static_cast<int32_t>(i));
    EXPECT_EQ(run[i].name, t);
    EXPECT_EQ(run[i].item.rfind(kRealVolumePrefix, 0), 0u);
  }
  EXPECT_EQ(run.back().current, -1);
  EXPECT_TRUE(impl_->QueueEntries().empty());
  EXPECT_TRUE(db_->GetParameter("LastAutoCommitTime").has_value());
  EXPECT_EQ(db_->GetParameter("LastAutoCommitTime")->size(), 8u);

  // A run with an empty queue stores the time too and copies nothing.
  ASSERT_NO_FATAL_FAILURE(Save());
  impl_->PrepareForStop();
  impl_->Stop();
}

TEST_F(SaveFilesTest, AFolderWithOneTargetThatCannotBeWrittenIsRolledBackWhole) {
  fs::create_directories(Session("A"));
  fs::create_directories(Session("B"));
  for (const char* f : {"A/a.txt", "A/clash.txt", "A/b.txt", "B/c.txt"}) write_all(Session(f), f);
  fs::create_directories(Real("A/clash.txt"));  // a folder at the file's place
  SetList({u"C:\\Docs"});
  Make();
  ASSERT_TRUE(impl_->Init());
  ASSERT_TRUE(WaitFor([&] { return Queue().size() == 4; }));
  ASSERT_NO_FATAL_FAILURE(Save());
  EXPECT_FALSE(fs::exists(Real("A/a.txt")));
  EXPECT_FALSE(fs::exists(Real("A/b.txt")));
  EXPECT_TRUE(fs::is_directory(Real("A/clash.txt")));
  EXPECT_EQ(read_all(Real("B/c.txt")), "B/c.txt");
  bool failed = false;
  for (const Progress& p : all_)
    if (p.kind == 13) {
      failed = true;
      EXPECT_EQ(p.current, static_cast<int32_t>(ERROR_ACCESS_DENIED));
      EXPECT_EQ(p.name, u"Commit file operation failed");
      EXPECT_EQ(p.item, u"C:\\Docs\\A\\clash.txt");
    }
  EXPECT_TRUE(failed);
  // The whole folder waits again, nothing else.
  auto q = Queue();
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.count(u"C:\\Docs\\A\\clash.txt"), 1u);
  EXPECT_EQ(q.count(u"C:\\Docs\\A\\a.txt"), 1u);
  for (const auto& e : fs::recursive_directory_iterator(Real()))
    EXPECT_EQ(e.path().filename().string().rfind(vyk::win::kStagingPrefix, 0), std::string::npos)
        << e.path();
}

// A run whose only folder fails saved nothing: it stores no time of a
// last save (the interface would show one); the run after the cause is
// gone saves the folder and stores it.
TEST_F(SaveFilesTest, ARunThatSavedNothingStoresNoLastSave) {
  fs::create_directories(Session("A"));
  for (const char* f : {"A/a.txt", "A/clash.txt"}) write_all(Session(f), f);
  fs::create_directories(Real("A/clash.txt"));
  SetList({u"C:\\Docs"});
  Make();
  ASSERT_TRUE(impl_->Init());
  ASSERT_TRUE(WaitFor([&] { return Queue().size() == 2; }));
  ASSERT_NO_FATAL_FAILURE(Save());
  EXPECT_FALSE(fs::exists(Real("A/a.txt")));
  EXPECT_EQ(Queue().size(), 2u);
  EXPECT_FALSE(db_->GetParameter("LastAutoCommitTime").has_value());
  fs::remove(Real("A/clash.txt"));
  ASSERT_NO_FATAL_FAILURE(Save());
  EXPECT_EQ(read_all(Real("A/clash.txt")), "A/clash.txt");
  EXPECT_TRUE(impl_->QueueEntries().empty());
  EXPECT_TRUE(db_->GetParameter("LastAutoCommitTime").has_value());
}

// Refuses the rename of one staged file into place (a commit that fails).
class RenameRefused : public vyk::win::FileEnvWrapper {
 public:
  explicit RenameRefused(std::string target)
      : FileEnvWrapper(vyk::win::default_file_env()), target_(target) {}
  DWORD rename(const std::string& from, const std::string& to, bool replace) override {
    if (to == target_) return ERROR_ACCESS_DENIED;
    return next_.rename(from, to, replace);
  }

 private:
  std::string target_;
};

// Folders are committed together, but a folder below what another one
// writes waits until that is in place; a folder whose commit fails is
// reported and queued again, the others are saved.
TEST_F(SaveFilesTest, FoldersCommittedTogetherKeepTheirOrderAndAFailedCommitIsQueuedAgain) {
  fs::create_directories(Session("New/Sub"));
  fs::create_directories(Session("Blocked"));
  fs::create_directories(Real("Blocked"));
  for (const char* f : {"New/a.txt", "New/Sub/x.txt", "Blocked/b.txt"}) write_all(Session(f), f);
  RenameRefused env(Real("Blocked/b.txt").string());
  vyk::win::FileEnv* before = vyk::win::set_file_env(&env);
  SetList({u"C:\\Docs"});
  Make();
  ASSERT_TRUE(impl_->Init());
  ASSERT_TRUE(WaitFor([&] { return Queue().size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(Queue().count(u"C:\\Docs\\New"), 1u);
  // A change below the new folder, queued after it.
  impl_->AddFileToQueue(3, u"C:\\Docs\\New\\Sub\\x.txt", nullptr, false);
  ASSERT_EQ(Queue().size(), 3u);
  ASSERT_NO_FATAL_FAILURE(Save());
  vyk::win::set_file_env(before);
  EXPECT_EQ(read_all(Real("New/a.txt")), "New/a.txt");
  EXPECT_EQ(read_all(Real("New/Sub/x.txt")), "New/Sub/x.txt");
  EXPECT_FALSE(fs::exists(Real("Blocked/b.txt")));
  int failures = 0;
  for (const Progress& p : all_)
    if (p.kind == 13) {
      ++failures;
      EXPECT_EQ(p.current, static_cast<int32_t>(ERROR_ACCESS_DENIED));
      EXPECT_EQ(p.item, u"C:\\Docs\\Blocked");
    }
  EXPECT_EQ(failures, 1);
  auto q = Queue();
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.count(u"C:\\Docs\\Blocked\\b.txt"), 1u);
  for (const auto& e : fs::recursive_directory_iterator(Real()))
    EXPECT_EQ(e.path().filename().string().rfind(vyk::win::kStagingPrefix, 0), std::string::npos)
        << e.path();
  // The next run saves it.
  ASSERT_NO_FATAL_FAILURE(Save());
  EXPECT_EQ(Tree(Real()), Tree(Session()));
}

// Fails every flush of a whole file system.
class SyncRefused : public vyk::win::FileEnvWrapper {
 public:
  SyncRefused() : FileEnvWrapper(vyk::win::default_file_env()) {}
  DWORD sync_fs(int) override { return ERROR_WRITE_FAULT; }
};

// A run whose flush of the real volume fails has saved nothing for sure:
// it does not count as done, what it wrote waits again and the failure is
// a progress record; the next run saves it and is done.
TEST_F(SaveFilesTest, ARunWhoseFlushFailsIsNotDoneAndQueuesItsEntriesAgain) {
  fs::create_directories(Session("D"));
  for (const char* f : {"a.txt", "D/b.txt"}) write_all(Session(f), f);
  SetList({u"C:\\Docs"});
  Make();
  ASSERT_TRUE(impl_->Init());
  ASSERT_TRUE(WaitFor([&] { return impl_->QueueSize() == 2; }));
  SyncRefused env;
  vyk::win::FileEnv* before = vyk::win::set_file_env(&env);
  ASSERT_NO_FATAL_FAILURE(Save());
  vyk::win::set_file_env(before);
  EXPECT_FALSE(db_->GetParameter("LastAutoCommitTime").has_value());
  EXPECT_EQ(Queue(),
            (std::map<std::u16string, int32_t>{{u"C:\\Docs\\a.txt", 0}, {u"C:\\Docs\\D", 0}}));
  bool reported = false;
  for (const Progress& p : all_)
    reported |= p.kind == 13 && p.current == static_cast<int32_t>(ERROR_WRITE_FAULT);
  EXPECT_TRUE(reported);
  ASSERT_NO_FATAL_FAILURE(Save());
  EXPECT_TRUE(db_->GetParameter("LastAutoCommitTime").has_value());
  EXPECT_TRUE(impl_->QueueEntries().empty());
  EXPECT_EQ(Tree(Real()), Tree(Session()));
  impl_->Stop();
}

// A run in which one folder fails (a place on the real volume is a link):
// the folders before and after it are saved, the failed folder is rolled
// back whole and every entry of it waits again, the failure is in the
// progress records; nothing goes through the link.
TEST_F(SaveFilesTest, AFailedFolderLeavesTheRunsOtherFoldersSavedAndItsOwnQueued) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  for (const char* d : {"M", "Old"}) fs::create_directories(Real(d));
  for (const char* d : {"A", "M/Linked", "Old", "Z/Deep"}) fs::create_directories(Session(d));
  fs::create_directory_symlink(outside, Real("M/Linked"));
  std::map<std::string, std::string> files;
  for (const char* f : {"top.txt", "A/a.txt", "M/Linked/l1.txt", "M/m.txt", "M/n.txt", "Old/o1.txt",
                        "Old/o2.txt", "Z/Deep/z.txt"})
    write_all(Session(f),
              files[f] = vyk::test::random_bytes(5000, static_cast<unsigned>(files.size())));
  SetList({u"C:\\Docs"});
  Make();
  ASSERT_TRUE(impl_->Init());
  ASSERT_TRUE(WaitFor([&] { return impl_->QueueSize() == 8; }));
  ASSERT_NO_FATAL_FAILURE(Save());
  for (const auto& [f, bytes] : files) {
    if (f.rfind("M/", 0) == 0) {
      EXPECT_FALSE(fs::exists(Real(f))) << f << " of the failed folder is saved";
      continue;
    }
    EXPECT_TRUE(fs::exists(Real(f)) && read_all(Real(f)) == bytes) << f << " is not saved";
  }
  EXPECT_TRUE(fs::is_empty(outside)) << "written through the link";
  int failures = 0;
  for (const Progress& p : all_)
    if (p.kind == 13) {
      ++failures;
      EXPECT_EQ(p.current, static_cast<int32_t>(ERROR_STOPPED_ON_SYMLINK));
      EXPECT_NE(vyk::u8(p.item).find("Linked"), std::string::npos) << vyk::u8(p.item);
    }
  EXPECT_GE(failures, 1);
  EXPECT_EQ(Queue(), (std::map<std::u16string, int32_t>{{u"C:\\Docs\\M\\Linked", 0},
                                                        {u"C:\\Docs\\M\\m.txt", 0},
                                                        {u"C:\\Docs\\M\\n.txt", 0}}));
  impl_->Stop();
}

// Single files on the list beside a folder: saved whole, with their sizes
// in the queue, both from the comparison and when changed while watched.
TEST_F(SaveFilesTest, ListedSingleFilesAreSavedWholeWithTheirSizes) {
  const std::string keep = vyk::test::random_bytes(1 << 20, 56);
  write_all(Session("keep-me.txt"), keep);
  write_all(Real("older.txt"), "real");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_all(Session("older.txt"), "newer in the session");
  fs::create_directories(Session("Folder"));
  write_all(Session("Folder/f.txt"), "in a folder");
  SetList({u"C:\\Docs\\keep-me.txt", u"C:\\Docs\\older.txt", u"C:\\Docs\\Folder\\"});
  Make();
  ASSERT_TRUE(impl_->Init());
  ASSERT_TRUE(WaitFor([&] { return impl_->QueueSize() == 3; }));
  std::map<std::u16string, std::pair<int32_t, uint64_t>> q;
  for (const FileQueueEntry& e : impl_->QueueEntries()) q[e.path] = {e.operation, e.size};
  EXPECT_EQ(q, (std::map<std::u16string, std::pair<int32_t, uint64_t>>{
                   {u"C:\\Docs\\keep-me.txt", {0, keep.size()}},
                   {u"C:\\Docs\\older.txt", {0, 20}},
                   {u"C:\\Docs\\Folder\\f.txt", {0, 11}}}));
  ASSERT_NO_FATAL_FAILURE(Save());
  EXPECT_TRUE(read_all(Real("keep-me.txt")) == keep)
      << "the single file is not saved byte for byte";
  EXPECT_EQ(read_all(Real("older.txt")), "newer in the session");
  EXPECT_EQ(read_all(Real("Folder/f.txt")), "in a folder");
  EXPECT_TRUE(impl_->QueueEntries().empty());

  // Changed while watched; a neighbour that is not listed stays behind.
  const std::string changed = vyk::test::random_bytes(300000, 57);
  write_all(Session("keep-me.txt"), changed);
  write_all(Session("unlisted.txt"), "not on the list");
  ASSERT_TRUE(WaitFor([&] {
    for (const FileQueueEntry& e : impl_->QueueEntries())
      if (e.path == u"C:\\Docs\\keep-me.txt" && e.size == changed.size()) return true;
    return false;
  })) << "the changed single file is not queued with its size";
  ASSERT_NO_FATAL_FAILURE(Save());
  EXPECT_TRUE(read_all(Real("keep-me.txt")) == changed);
  EXPECT_FALSE(fs::exists(Real("unlisted.txt")));
  impl_->Stop();
}

// A file changed after its change was handled, with no later notification
// (one may never come): the queue shows it and a save copies it as it is
// when asked, not as it was when its notification was handled.
TEST_F(SaveFilesTest, AFileChangedAfterItsNotificationIsShownAndSavedAsItIsNow) {
  struct Case {
    const char* name;
    std::string first, last;
  };
  const std::vector<Case> cases = {
      {"grows.txt", "begun", vyk::test::random_bytes(1 << 20, 58)},
      {"shrinks.txt", vyk::test::random_bytes(70000, 59), "short"},
      {"emptied.txt", "had text", ""},
  };
  Make();  // no watcher: nothing but the one handled addition queues them
  uint64_t sum = 0;
  for (const Case& c : cases) {
    write_all(Session(c.name), c.first);
    impl_->AddFileToQueue(FILE_ACTION_ADDED, u"C:\\Docs\\" + vyk::u16(c.name), nullptr, false);
  }
  std::vector<uint64_t> expected;
  for (const Case& c : cases) {
    write_all(Session(c.name), c.last);
    expected.push_back(std::max<uint64_t>(1, c.last.size()));
    sum += expected.back();
  }
  std::vector<uint64_t> sizes;
  impl_->GetQueueStatus(&sizes);
  EXPECT_EQ(sizes, expected) << "the queue shows sizes of the files as they were";
  ASSERT_NO_FATAL_FAILURE(Save());
  for (const Case& c : cases)
    EXPECT_TRUE(read_all(Real(c.name)) == c.last) << c.name << " is not saved as it is now";
  bool total = false;
  for (const Progress& p : all_)
    if (p.kind == 12 && p.current == -1) total = p.name == vyk::u16(std::to_string(sum));
  EXPECT_TRUE(total) << "the run's total is not what it copied";
  impl_->Stop();
}

// Listed items that are not there when the watch begins, made later: a
// file, a folder with its contents, a file below folders still to come.
TEST_F(SaveFilesTest, ListedItemsMadeAfterTheWatchBeganAreSaved) {
  SetList({u"C:\\Docs\\later.txt", u"C:\\Docs\\LaterDir", u"C:\\Docs\\Deep\\er\\x.txt"});
  Make();
  ASSERT_TRUE(impl_->Init());
  // The comparison's records come after the watch began.
  ASSERT_TRUE(WaitFor([&] {
    for (const Progress& p : all_)
      if (p.kind == 11 && p.item == u"C:\\Docs\\Deep\\er\\x.txt") return true;
    return false;
  }));
  EXPECT_TRUE(impl_->QueueEntries().empty());
  write_all(Session("later.txt"), "made later");
  fs::create_directories(Session("LaterDir/In"));
  write_all(Session("LaterDir/In/a.txt"), "inside");
  fs::create_directories(Session("Deep/er"));
  write_all(Session("Deep/er/x.txt"), "deep");
  write_all(Session("Deep/er/other.txt"), "not listed");
  ASSERT_TRUE(WaitFor([&] {
    auto q = Queue();
    return q.count(u"C:\\Docs\\later.txt") && q.count(u"C:\\Docs\\Deep\\er\\x.txt") &&
           (q.count(u"C:\\Docs\\LaterDir") || q.count(u"C:\\Docs\\LaterDir\\In\\a.txt"));
  })) << "the items made later are not queued";
  ASSERT_NO_FATAL_FAILURE(Save());
  EXPECT_EQ(read_all(Real("later.txt")), "made later");
  EXPECT_EQ(read_all(Real("LaterDir/In/a.txt")), "inside");
  EXPECT_EQ(read_all(Real("Deep/er/x.txt")), "deep");
  EXPECT_FALSE(fs::exists(Real("Deep/er/other.txt")));

  // Once there they are watched as any other item, after a new start too.
  impl_->Stop();
  impl_.reset();
  Make();
  ASSERT_TRUE(impl_->Init());
  ASSERT_TRUE(WaitFor([&] {
    for (const Progress& p : all_)
      if (p.kind == 11 && p.item == u"C:\\Docs\\Deep\\er\\x.txt") return true;
    return false;
  }));
  write_all(Session("LaterDir/In/b.txt"), "second");
  ASSERT_TRUE(WaitFor([&] { return Queue().count(u"C:\\Docs\\LaterDir\\In\\b.txt"); }));
  impl_->Stop();
}

TEST_F(SaveFilesTest, FeaturesRefuseSaveAtOnceAndSaveAtLogOff) {
  write_all(Session("x.txt"), "x");
  SetList({u"C:\\Docs"});
  Make();
  ASSERT_TRUE(impl_->Init());
  ASSERT_TRUE(WaitFor([&] { return Queue().size() == 1; }));

  // Saving all changes: the run is refused with message 82, nothing moves.
  ASSERT_TRUE(db_->SetFeature(SaveFilesImpl::kFeatureSaveAllChanges, "1"));
  ASSERT_NO_FATAL_FAILURE(Save());
  EXPECT_FALSE(fs::exists(Real("x.txt")));
  EXPECT_EQ(Queue().size(), 1u);
  EXPECT_EQ(Scalar("select count(*) from messaging where Content like 'Auto saving of User Files "
                   "was ignored%'"),
            1);
  ASSERT_TRUE(db_->SetFeature(SaveFilesImpl::kFeatureSaveAllChanges, "0"));

  // 30 minutes, then 0: one run at once and no more.
  ASSERT_TRUE(db_->SetFeature(SaveFilesImpl::kFeatureInterval, "30"));
  impl_->RestartTimerIfNeeded(db_.get());
  Records();
  all_.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Records();
  EXPECT_TRUE(all_.empty());
  ASSERT_TRUE(db_->SetFeature(SaveFilesImpl::kFeatureInterval, "0"));
  impl_->RestartTimerIfNeeded(db_.get());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Real("x.txt")); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Records();
  int closing = 0;
  for (const Progress& p : all_) closing += p.kind == 12 && p.current == -1;
  EXPECT_EQ(closing, 1);

  // Log-off saves only with feature 20116 "1".
  write_all(Session("y.txt"), "y");
  ASSERT_TRUE(WaitFor([&] { return Queue().size() == 1; }));
  impl_->OnLogOff();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(Real("y.txt")));
  ASSERT_TRUE(db_->SetFeature(SaveFilesImpl::kFeatureSaveOnLogOff, "1"));
  impl_->OnLogOff();
  ASSERT_TRUE(
      WaitFor([&] { return fs::exists(Real("y.txt")) && !impl_->IsSaveOperationInProgress(); }));
  EXPECT_EQ(read_all(Real("y.txt")), "y");

  // Without virtual mode a new list starts no watcher.
  impl_->Stop();
  impl_.reset();
  virtual_on_ = 0;
  Make();
  ASSERT_TRUE(impl_->Init());
  write_all(Session("z.txt"), "z");
  impl_->OnFileListSet(kSavedFileList);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(impl_->QueueEntries().empty());
}

TEST_F(SaveFilesTest, WithoutTheTransactedFunctionsTheSameRunSavesUntransacted) {
  vyk::win::hide_module(u"KtmW32.dll", true);
  {
    FileWorker w;
    EXPECT_FALSE(w.TransactionsAvailable());
    EXPECT_TRUE(w.StartTransaction());
    EXPECT_TRUE(w.CommitTransaction());
    EXPECT_TRUE(w.CancelTransaction());
  }
  vyk::win::reset_module_table();
  vyk::win::hide_module_function(u"kernel32.dll", "SetFileAttributesTransactedW", true);
  {
    FileWorker w;
    EXPECT_FALSE(w.TransactionsAvailable());
  }
  fs::create_directories(Session("Deep/er"));
  write_all(Session("Deep/er/f.txt"), "deep");
  write_all(Session("top.txt"), "top");
  write_all(Real("old.txt"), "to go");
  SetList({u"C:\\Docs"});
  Make();
  ASSERT_TRUE(impl_->Init());
  ASSERT_TRUE(WaitFor([&] { return Queue().size() == 3; }));
  ASSERT_NO_FATAL_FAILURE(Save());
  EXPECT_EQ(Tree(Real()), Tree(Session()));
}

TEST_F(SaveFilesTest, AHundredThousandChangesWithTheOverflowForcedLoseNone) {
  // The folder is on both sides, so every file must be found one by one.
  fs::create_directories(Session("Many"));
  fs::create_directories(Real("Many"));
  SetList({u"C:\\Docs"});
  const size_t old = vyk::win::set_directory_change_limit(2000);
  Make();
  ASSERT_TRUE(impl_->Init());
  // Watching has begun once a first file is queued: the comparison runs
  // only after the watch starts. Files written before would be found by the
  // comparison and force no overflow.
  write_all(Session("Many/probe"), "");
  ASSERT_TRUE(WaitFor([&] { return impl_->QueueSize() >= 1; }, 60));
  constexpr int kFiles = 100000;
  for (int i = 0; i < kFiles; ++i) {
    write_all(Session("Many/f" + std::to_string(i)), "");
    if (i % 5000 == 0) Records();
  }
  ASSERT_TRUE(WaitFor([&] { return impl_->QueueSize() >= kFiles + 1; }, 120)) << impl_->QueueSize();
  // Settled: nothing more arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Records();
  std::set<std::u16string> paths;
  for (const FileQueueEntry& e : impl_->QueueEntries()) paths.insert(e.path);
  EXPECT_EQ(paths.size(), static_cast<size_t>(kFiles) + 1);
  for (int i = 0; i < kFiles; i += 997)
    EXPECT_TRUE(paths.count(u"C:\\Docs\\Many\\f" + vyk::u16(std::to_string(i))));
  EXPECT_GT(impl_->OverflowReloads(), 0);
  vyk::win::set_directory_change_limit(old);
  impl_->Stop();
}

// The saving process is killed mid-run (the child is this test program in
// the mode below); on the real volume every file is whole or not there, and
// the next run, from the comparison, saves the rest and leaves no staging.
TEST_F(SaveFilesTest, KilledMidSaveLosesNothingAndTheNextRunFinishes) {
  const std::string block(128 * 1024, 'b');
  for (int d = 0; d < 30; ++d)
    for (int f = 0; f < 8; ++f) {
      fs::create_directories(Session("D" + std::to_string(d)));
      write_all(Session("D" + std::to_string(d) + "/f" + std::to_string(f)),
                block + std::to_string(d * 100 + f));
    }
  SetList({u"C:\\Docs"});
  for (int round = 0; round < 3; ++round) {
    pid_t child = fork();
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      execl("/proc/self/exe", "save-child", "--gtest_filter=SaveFilesChild.DISABLED_RunOneSave",
            "--gtest_also_run_disabled_tests", nullptr);
      _exit(127);
    }
    ASSERT_GT(child, 0);
    // Once the child has staged something, at a different point each round.
    bool staged = false;
    for (int i = 0; i < 2000 && !staged; ++i) {
      for (const auto& e : fs::recursive_directory_iterator(Real()))
        if (e.path().filename().string().rfind(vyk::win::kStagingPrefix, 0) == 0) staged = true;
      if (!staged) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(staged) << "the child never staged a file";
    for (auto it = fs::recursive_directory_iterator(Real());
         it != fs::recursive_directory_iterator(); ++it) {
      const fs::directory_entry& e = *it;
      // What is staged (a folder staged whole with all in it) is nobody's
      // yet: the next run removes it.
      const std::string name = e.path().filename().string();
      if (name.rfind(vyk::win::kStagingPrefix, 0) == 0) {
        if (e.is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (e.is_directory()) continue;
      EXPECT_EQ(read_all(e.path()), read_all(Session(fs::relative(e.path(), Real()).string())))
          << "a half-written file on the real volume: " << e.path();
    }
  }
  Make();
  ASSERT_TRUE(impl_->Init());
  ASSERT_TRUE(WaitFor([&] { return impl_->QueueSize() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_NO_FATAL_FAILURE(Save());
  EXPECT_EQ(Tree(Real()), Tree(Session()));
  impl_->Stop();
}

// The child of the kill test: the machine and database of the parent (its
// environment), one save run without end.
TEST(SaveFilesChild, DISABLED_RunOneSave) {
  const char* root = std::getenv("VYK_ROOT");
  ASSERT_NE(root, nullptr);
  const fs::path r(root);
  vyk::win::set_global_dos_device(vyk::u16(kRealName), kRealDevice);
  vyk::win::set_volume_folder(kRealDevice, r / "mnt/.volumes" / kRealName);
  ServiceQueue queue;
  CallbackSlots slots;
  CallbackSlot s;
  s.query = [](uint32_t, int64_t* v) {
    *v = 1;
    return true;
  };
  slots.Set(0, s);
  SaveFilesImpl impl(vyk::u16((r / "svc.rdb").string()), nullptr, &slots);
  ASSERT_TRUE(impl.Init());
  while (impl.QueueSize() < 30) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  impl.StartSaveOperation();
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace
