// The directory-change notification over inotify, file-system transactions
// as staged writes, and the module table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/dir_notify.h"
#include "platform/win/files.h"
#include "platform/win/modules.h"
#include "platform/win/sync/sync.h"
#include "platform/win/transactions.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"
#include "tests/support/tools.h"

namespace {

namespace fs = std::filesystem;
using vyk::test::read_all;
using vyk::test::write_all;

struct Watch {
  HANDLE dir = nullptr;
  IO_STATUS_BLOCK io{};
  std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
  std::vector<std::pair<DWORD, std::u16string>> seen;
  int completions = 0;
  NTSTATUS last = 0;
  ULONG_PTR last_bytes = 0;
  DWORD thread = 0;
  bool rearm = true;

  static void Apc(PVOID ctx, IO_STATUS_BLOCK* io, ULONG) {
    auto* w = static_cast<Watch*>(ctx);
    ++w->completions;
    w->last = io->Status;
    w->last_bytes = io->Information;
    w->thread = GetCurrentThreadId();
    for (size_t off = 0; io->Status == STATUS_SUCCESS && io->Information;) {
      auto* r = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(w->buffer.data() + off);
      w->seen.emplace_back(r->Action, std::u16string(r->FileName, r->FileNameLength / 2));
      if (!r->NextEntryOffset) break;
      off += r->NextEntryOffset;
    }
    if (w->rearm && io->Status == STATUS_SUCCESS) w->Arm();
  }
  NTSTATUS Arm() {
    return NtNotifyChangeDirectoryFile(dir, nullptr, &Watch::Apc, this, &io, buffer.data(),
                                       static_cast<ULONG>(buffer.size()), 0xFDF, TRUE);
  }
  bool Has(DWORD action, const std::u16string& name) const {
    for (const auto& s : seen)
      if (s.first == action && s.second == name) return true;
    return false;
  }
};

HANDLE OpenFolder(const std::u16string& path) {
  std::u16string nt = u"\\??\\" + path;
  UNICODE_STRING name{static_cast<USHORT>(nt.size() * 2), static_cast<USHORT>(nt.size() * 2),
                      nt.data()};
  OBJECT_ATTRIBUTES oa{sizeof oa, nullptr, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS s =
      NtCreateFile(&h, FILE_LIST_DIRECTORY, &oa, &io, nullptr, 0, 7, FILE_OPEN, 0, nullptr, 0);
  return NT_SUCCESS(s) ? h : nullptr;
}

// Alertable waits until pred holds or about 5 s passed.
template <class P>
bool WaitAlertably(P pred) {
  for (int i = 0; i < 500 && !pred(); ++i) SleepEx(10, TRUE);
  return pred();
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(machine_.root() / "mnt/C/Docs"); }
  fs::path Docs() const { return machine_.root() / "mnt/C/Docs"; }
  vyk::test::TempMachine machine_;
};

TEST_F(NotifyTest, ChangesInTheSubtreeArriveAsRecordsOnTheArmingThreadOnly) {
  Watch w;
  w.dir = OpenFolder(u"C:\\docs");
  ASSERT_NE(w.dir, nullptr);
  ASSERT_EQ(w.Arm(), STATUS_PENDING);
  write_all(Docs() / "a.txt", "1");
  fs::create_directory(Docs() / "Sub");
  // Not alertable: nothing runs.
  Sleep(200);
  EXPECT_EQ(w.completions, 0);
  ASSERT_TRUE(WaitAlertably([&] { return w.Has(FILE_ACTION_ADDED, u"Sub"); }));
  EXPECT_EQ(w.thread, GetCurrentThreadId());
  write_all(Docs() / "Sub" / "b.txt", "2");
  fs::rename(Docs() / "a.txt", Docs() / "c.txt");
  fs::remove(Docs() / "c.txt");
  fs::create_directories(Docs() / "New" / "Deep");
  write_all(Docs() / "New" / "Deep" / "d.txt", "3");
  ASSERT_TRUE(WaitAlertably([&] { return w.Has(FILE_ACTION_ADDED, u"New\\Deep\\d.txt"); }));
  EXPECT_TRUE(w.Has(FILE_ACTION_ADDED, u"a.txt"));
  EXPECT_TRUE(w.Has(FILE_ACTION_ADDED, u"Sub\\b.txt"));
  EXPECT_TRUE(w.Has(FILE_ACTION_MODIFIED, u"Sub\\b.txt"));
  EXPECT_TRUE(w.Has(FILE_ACTION_RENAMED_OLD_NAME, u"a.txt"));
  EXPECT_TRUE(w.Has(FILE_ACTION_RENAMED_NEW_NAME, u"c.txt"));
  EXPECT_TRUE(w.Has(FILE_ACTION_REMOVED, u"c.txt"));
  // A second request while one is out is refused.
  IO_STATUS_BLOCK io2{};
  uint8_t small[64];
  EXPECT_EQ(NtNotifyChangeDirectoryFile(w.dir, nullptr, &Watch::Apc, &w, &io2, small, sizeof small,
                                        0xFDF, TRUE),
            STATUS_INVALID_PARAMETER);

  // CancelIo completes the request out with STATUS_CANCELLED.
  w.rearm = false;
  const int before = w.completions;
  ASSERT_TRUE(CancelIo(w.dir));
  ASSERT_TRUE(WaitAlertably([&] { return w.completions > before; }));
  EXPECT_EQ(w.last, STATUS_CANCELLED);
  EXPECT_TRUE(CloseHandle(w.dir));
  // Only folders open this way; a file's open stays the file API's.
  write_all(Docs() / "f.txt", "x");
  HANDLE f = OpenFolder(u"C:\\Docs\\f.txt");
  ASSERT_NE(f, nullptr);
  IO_STATUS_BLOCK io3{};
  EXPECT_EQ(NtNotifyChangeDirectoryFile(f, nullptr, &Watch::Apc, &w, &io3, small, sizeof small,
                                        0xFDF, TRUE),
            STATUS_INVALID_HANDLE);
  CloseHandle(f);
}

TEST_F(NotifyTest, MoreChangesThanFitCompleteWithoutRecords) {
  // Changes collected while no request is out beyond the limit, and changes
  // that do not fit the buffer, both give STATUS_NOTIFY_ENUM_DIR and 0 bytes.
  const size_t old = vyk::win::set_directory_change_limit(20);
  Watch w;
  w.rearm = false;
  w.dir = OpenFolder(u"C:\\Docs");
  ASSERT_NE(w.dir, nullptr);
  ASSERT_EQ(w.Arm(), STATUS_PENDING);
  write_all(Docs() / "first", "1");
  ASSERT_TRUE(WaitAlertably([&] { return w.completions == 1; }));
  for (int i = 0; i < 50; ++i) write_all(Docs() / ("f" + std::to_string(i)), "x");
  Sleep(300);
  ASSERT_EQ(w.Arm(), STATUS_PENDING);
  ASSERT_TRUE(WaitAlertably([&] { return w.completions == 2; }));
  EXPECT_EQ(w.last, STATUS_NOTIFY_ENUM_DIR);
  EXPECT_EQ(w.last_bytes, 0u);
  vyk::win::set_directory_change_limit(old);

  w.buffer.resize(40);
  for (int i = 0; i < 5; ++i)
    write_all(Docs() / ("a-rather-long-file-name-" + std::to_string(i)), "x");
  Sleep(300);
  ASSERT_EQ(w.Arm(), STATUS_PENDING);
  ASSERT_TRUE(WaitAlertably([&] { return w.completions == 3; }));
  EXPECT_EQ(w.last, STATUS_NOTIFY_ENUM_DIR);
  EXPECT_EQ(w.last_bytes, 0u);
  CloseHandle(w.dir);
}

class TransactionTest : public NotifyTest {
 protected:
  void SetUp() override {
    NotifyTest::SetUp();
    fs::create_directories(Real());
    write_all(Docs() / "new.txt", "new content");
    write_all(Docs() / "changed.txt", "changed in the session");
    write_all(Real() / "changed.txt", "as it was");
    write_all(Real() / "gone.txt", "to delete");
  }
  fs::path Real() const { return machine_.root() / "mnt/D/Docs"; }
  std::vector<std::string> Staging(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(vyk::win::kStagingPrefix, 0) == 0)
        out.push_back(e.path().string());
    return out;
  }
  void Stage(HANDLE tx) {
    ASSERT_TRUE(CopyFileTransactedW(u"C:\\Docs\\new.txt", u"D:\\Docs\\new.txt", nullptr, nullptr,
                                    nullptr, 0, tx));
    ASSERT_TRUE(CopyFileTransactedW(u"C:\\Docs\\changed.txt", u"D:\\Docs\\changed.txt", nullptr,
                                    nullptr, nullptr, 0, tx));
    ASSERT_TRUE(DeleteFileTransactedW(u"D:\\Docs\\gone.txt", tx));
    ASSERT_TRUE(CreateDirectoryTransactedW(nullptr, u"D:\\Docs\\Made", nullptr, tx));
    ASSERT_TRUE(CopyFileTransactedW(u"C:\\Docs\\new.txt", u"D:\\Docs\\Made\\x.txt", nullptr,
                                    nullptr, nullptr, 0, tx));
    ASSERT_TRUE(CreateDirectoryTransactedW(nullptr, u"D:\\Docs\\Made\\In", nullptr, tx));
    ASSERT_TRUE(CopyFileTransactedW(u"C:\\Docs\\changed.txt", u"D:\\Docs\\made\\IN\\y.txt", nullptr,
                                    nullptr, nullptr, 0, tx));
    // Nothing is in place before the commit: two staged files and the new
    // folder staged whole.
    EXPECT_FALSE(fs::exists(Real() / "new.txt"));
    EXPECT_FALSE(fs::exists(Real() / "Made"));
    EXPECT_EQ(read_all(Real() / "changed.txt"), "as it was");
    EXPECT_TRUE(fs::exists(Real() / "gone.txt"));
    EXPECT_EQ(Staging(Real()).size(), 3u);
  }
};

TEST_F(TransactionTest, CommitPutsEverythingInPlaceAndRollbackNothing) {
  HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_NE(tx, nullptr);
  ASSERT_NO_FATAL_FAILURE(Stage(tx));
  ASSERT_TRUE(CommitTransaction(tx));
  EXPECT_EQ(read_all(Real() / "new.txt"), "new content");
  EXPECT_EQ(read_all(Real() / "changed.txt"), "changed in the session");
  EXPECT_EQ(read_all(Real() / "Made" / "x.txt"), "new content");
  EXPECT_EQ(read_all(Real() / "Made" / "In" / "y.txt"), "changed in the session");
  EXPECT_FALSE(fs::exists(Real() / "gone.txt"));
  EXPECT_TRUE(Staging(Real()).empty());
  EXPECT_FALSE(CommitTransaction(tx));
  EXPECT_EQ(GetLastError(), ERROR_TRANSACTION_NOT_ACTIVE);
  CloseHandle(tx);

  fs::remove_all(Real());
  fs::create_directories(Real());
  write_all(Real() / "changed.txt", "as it was");
  write_all(Real() / "gone.txt", "to delete");
  tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_NO_FATAL_FAILURE(Stage(tx));
  ASSERT_TRUE(RollbackTransaction(tx));
  EXPECT_FALSE(fs::exists(Real() / "new.txt"));
  EXPECT_FALSE(fs::exists(Real() / "Made"));
  EXPECT_EQ(read_all(Real() / "changed.txt"), "as it was");
  EXPECT_TRUE(fs::exists(Real() / "gone.txt"));
  EXPECT_TRUE(Staging(Real()).empty());
  CloseHandle(tx);

  // Closing an open transaction rolls it back.
  tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_NO_FATAL_FAILURE(Stage(tx));
  CloseHandle(tx);
  EXPECT_FALSE(fs::exists(Real() / "Made"));
  EXPECT_TRUE(Staging(Real()).empty());
}

TEST_F(TransactionTest, LeftStagingGoesLinksAndFoldersAreRefused) {
  // A crash's staging file (its process is gone) goes when the folder is used.
  const std::string left =
      (Real() / (std::string(vyk::win::kStagingPrefix) + "999999999.7")).string();
  write_all(left, "half");
  // And a folder it was staging whole.
  const fs::path left_folder = Real() / (std::string(vyk::win::kStagingPrefix) + "999999999.8");
  fs::create_directories(left_folder / "in");
  write_all(left_folder / "in" / "f.txt", "half");
  // A link at the source, or on the way to the target, is not gone through.
  fs::create_directories(machine_.root() / "elsewhere");
  fs::create_symlink(machine_.root() / "elsewhere", Real() / "Link");
  fs::create_symlink(Docs() / "new.txt", Docs() / "link.txt");
  fs::create_directories(Real() / "Folder");
  HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_TRUE(CopyFileTransactedW(u"C:\\Docs\\new.txt", u"D:\\Docs\\new.txt", nullptr, nullptr,
                                  nullptr, 0, tx));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(left_folder));

  struct Case {
    const char16_t* from;
    const char16_t* to;
    DWORD error;
  } cases[] = {
      {u"C:\\Docs\\link.txt", u"D:\\Docs\\l.txt", ERROR_STOPPED_ON_SYMLINK},
      {u"C:\\Docs\\new.txt", u"D:\\Docs\\Link\\x.txt", ERROR_STOPPED_ON_SYMLINK},
      {u"C:\\Docs\\new.txt", u"D:\\Docs\\Link", ERROR_STOPPED_ON_SYMLINK},
      {u"C:\\Docs\\new.txt", u"D:", ERROR_ACCESS_DENIED},
  };
  cases[3].to = u"D:\\Docs\\Folder";
  for (const Case& c : cases) {
    SCOPED_TRACE(vyk::u8(c.to));
    EXPECT_FALSE(CopyFileTransactedW(c.from, c.to, nullptr, nullptr, nullptr, 0, tx));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_FALSE(CopyFileExW(c.from, c.to, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(machine_.root() / "elsewhere"));
  EXPECT_FALSE(DeleteFileTransactedW(u"D:\\Docs\\Link\\x", tx));
  EXPECT_EQ(GetLastError(), ERROR_STOPPED_ON_SYMLINK);
  WIN32_FILE_ATTRIBUTE_DATA d{};
  ASSERT_TRUE(GetFileAttributesExW(u"C:\\Docs\\link.txt", GetFileExInfoStandard, &d));
  EXPECT_TRUE(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  ASSERT_TRUE(CommitTransaction(tx));
  CloseHandle(tx);
  EXPECT_EQ(read_all(Real() / "new.txt"), "new content");

  // An untransacted copy cancelled by its progress routine leaves the
  // target as it was.
  auto cancel = [](LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, DWORD, DWORD, HANDLE,
                   HANDLE, LPVOID) -> DWORD { return PROGRESS_CANCEL; };
  EXPECT_FALSE(
      CopyFileExW(u"C:\\Docs\\changed.txt", u"D:\\Docs\\changed.txt", cancel, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_REQUEST_ABORTED);
  EXPECT_EQ(read_all(Real() / "changed.txt"), "as it was");
  EXPECT_TRUE(Staging(Real()).empty());
}

// A private file stays private while staged and once saved: the staging
// file and the target have the source's mode and owner.
TEST_F(TransactionTest, StagedAndSavedCopiesKeepAPrivateFilePrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (another user's view)";
  fs::permissions(Docs() / "new.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(machine_.root(), fs::perms::all);  // others may walk to the files
  HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_TRUE(CopyFileTransactedW(u"C:\\Docs\\new.txt", u"D:\\Docs\\new.txt", nullptr, nullptr,
                                  nullptr, 0, tx));
  auto as_nobody = [](const fs::path& p) {
    return vyk::test::sh("setpriv --reuid=65534 --regid=65534 --clear-groups cat '" + p.string() +
                         "' >/dev/null 2>&1");
  };
  const std::vector<std::string> staged = Staging(Real());
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(fs::status(staged[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(as_nobody(staged[0]), 0) << "a staging file readable by another user";
  // A private folder new to the target is staged whole, private too.
  fs::create_directories(Docs() / "Private");
  write_all(Docs() / "Private" / "p.txt", "mine");
  fs::permissions(Docs() / "Private", fs::perms::owner_all);
  ASSERT_TRUE(CreateDirectoryTransactedW(u"C:\\Docs\\Private", u"D:\\Docs\\Private", nullptr, tx));
  ASSERT_TRUE(CopyFileTransactedW(u"C:\\Docs\\Private\\p.txt", u"D:\\Docs\\Private\\p.txt", nullptr,
                                  nullptr, nullptr, 0, tx));
  auto list_as_nobody = [](const fs::path& p) {
    return vyk::test::sh("setpriv --reuid=65534 --regid=65534 --clear-groups ls '" + p.string() +
                         "' >/dev/null 2>&1");
  };
  std::vector<std::string> folders;
  for (const std::string& s : Staging(Real()))
    if (fs::is_directory(s)) folders.push_back(s);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(list_as_nobody(folders[0]), 0) << "a staged private folder listed by another user";
  ASSERT_TRUE(CommitTransaction(tx));
  CloseHandle(tx);
  EXPECT_NE(as_nobody(Real() / "new.txt"), 0) << "a saved private file readable by another user";
  EXPECT_EQ(read_all(Real() / "Private" / "p.txt"), "mine");
  EXPECT_NE(list_as_nobody(Real() / "Private"), 0)
      << "a saved private folder listed by another user";
  fs::permissions(Docs() / "new.txt",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(
      CopyFileExW(u"C:\\Docs\\new.txt", u"D:\\Docs\\new.txt", nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(as_nobody(Real() / "new.txt"), 0) << "the copy lost the source's mode";
}

// The host refuses to copy data itself (as between two FUSE mounts).
class NoKernelCopy : public vyk::win::FileEnvWrapper {
 public:
  NoKernelCopy() : FileEnvWrapper(vyk::win::default_file_env()) {}
  DWORD copy_range(int, uint64_t, int, size_t, size_t* done) override {
    ++refused;
    *done = 0;
    return ERROR_NOT_SUPPORTED;
  }
  int refused = 0;
};

// Names are found without case on both sides, in folders there before and
// in folders the transaction made; a copy the host cannot make itself goes
// through a buffer; a folder that takes a staged target's place before the
// commit fails the commit.
TEST_F(TransactionTest, CopiesFindNamesWithoutCaseAndWorkWithoutTheHostsOwnCopy) {
  NoKernelCopy env;
  vyk::win::FileEnv* before = vyk::win::set_file_env(&env);
  HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_TRUE(CopyFileTransactedW(u"C:\\DOCS\\NEW.TXT", u"D:\\docs\\CHANGED.TXT", nullptr, nullptr,
                                  nullptr, 0, tx));
  // Again into the same folder (known to the transaction by then).
  ASSERT_TRUE(CopyFileTransactedW(u"C:\\Docs\\new.txt", u"D:\\DOCS\\Gone.TXT", nullptr, nullptr,
                                  nullptr, 0, tx));
  ASSERT_TRUE(CreateDirectoryTransactedW(nullptr, u"D:\\Docs\\Made", nullptr, tx));
  ASSERT_TRUE(CopyFileTransactedW(u"C:\\Docs\\changed.txt", u"D:\\Docs\\made\\One.txt", nullptr,
                                  nullptr, nullptr, 0, tx));
  ASSERT_TRUE(CopyFileTransactedW(u"C:\\Docs\\new.txt", u"D:\\Docs\\Made\\one.TXT", nullptr,
                                  nullptr, nullptr, 0, tx));
  ASSERT_TRUE(CommitTransaction(tx));
  CloseHandle(tx);
  vyk::win::set_file_env(before);
  EXPECT_GT(env.refused, 0);
  EXPECT_EQ(read_all(Real() / "changed.txt"), "new content");
  EXPECT_FALSE(fs::exists(Real() / "CHANGED.TXT"));
  EXPECT_EQ(read_all(Real() / "gone.txt"), "new content");
  EXPECT_FALSE(fs::exists(Real() / "Gone.TXT"));
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(Real() / "Made"))
    made.push_back(e.path().filename().string());
  ASSERT_EQ(made.size(), 1u) << "one name for one file";
  EXPECT_EQ(read_all(Real() / "Made" / made[0]), "new content");

  // Also once the folder's names are known to the transaction.
  tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_TRUE(CopyFileTransactedW(u"C:\\Docs\\new.txt", u"D:\\Docs\\early.txt", nullptr, nullptr,
                                  nullptr, 0, tx));
  ASSERT_TRUE(CopyFileTransactedW(u"C:\\Docs\\new.txt", u"D:\\Docs\\late.txt", nullptr, nullptr,
                                  nullptr, 0, tx));
  fs::create_directories(Real() / "late.txt" / "inside");
  EXPECT_FALSE(CommitTransaction(tx));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(tx);
  EXPECT_TRUE(fs::is_directory(Real() / "late.txt" / "inside"));
  EXPECT_TRUE(Staging(Real()).empty());
}

class CountedFlushes : public vyk::win::FileEnvWrapper {
 public:
  CountedFlushes() : FileEnvWrapper(vyk::win::default_file_env()) {}
  DWORD sync_fs(int fd) override {
    ++volumes;
    return next_.sync_fs(fd);
  }
  DWORD sync(int fd) override {
    ++files;
    return next_.sync(fd);
  }
  int volumes = 0, files = 0;
};

// A transaction whose files were all written before another's flush began
// commits without one of its own; a file written after it needs a new one.
TEST_F(TransactionTest, TransactionsStagedTogetherShareOneFlush) {
  CountedFlushes env;
  vyk::win::FileEnv* before = vyk::win::set_file_env(&env);
  auto copy = [](const char16_t* from, const char16_t* to, HANDLE tx) {
    return CopyFileTransactedW(from, to, nullptr, nullptr, nullptr, 0, tx) == TRUE;
  };
  HANDLE one = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  HANDLE two = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_TRUE(copy(u"C:\\Docs\\new.txt", u"D:\\Docs\\a1.txt", one));
  ASSERT_TRUE(copy(u"C:\\Docs\\changed.txt", u"D:\\Docs\\a2.txt", one));
  ASSERT_TRUE(CreateDirectoryTransactedW(nullptr, u"D:\\Docs\\Tree", nullptr, two));
  ASSERT_TRUE(copy(u"C:\\Docs\\new.txt", u"D:\\Docs\\Tree\\x.txt", two));
  ASSERT_TRUE(copy(u"C:\\Docs\\changed.txt", u"D:\\Docs\\Tree\\y.txt", two));
  ASSERT_TRUE(CommitTransaction(one));
  EXPECT_EQ(env.volumes, 1);
  HANDLE three = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_TRUE(copy(u"C:\\Docs\\new.txt", u"D:\\Docs\\b1.txt", three));
  ASSERT_TRUE(copy(u"C:\\Docs\\changed.txt", u"D:\\Docs\\b2.txt", three));
  ASSERT_TRUE(CommitTransaction(two));
  EXPECT_EQ(env.volumes, 1) << "flushed again what the first commit's flush had written";
  ASSERT_TRUE(CommitTransaction(three));
  EXPECT_EQ(env.volumes, 2) << "files written after the last flush were renamed unflushed";
  EXPECT_EQ(env.files, 0);
  vyk::win::set_file_env(before);
  for (HANDLE h : {one, two, three}) CloseHandle(h);
  EXPECT_EQ(read_all(Real() / "a2.txt"), "changed in the session");
  EXPECT_EQ(read_all(Real() / "Tree" / "x.txt"), "new content");
  EXPECT_EQ(read_all(Real() / "b1.txt"), "new content");
  EXPECT_TRUE(Staging(Real()).empty());
}

// A FUSE file system is told nothing by syncfs: the flush of a saved folder
// must still reach the device below ntfs-3g.
TEST(FileFlushTest, AFileSystemFlushReachesTheDeviceBelowNtfs3g) {
  if (std::string why =
          vyk::test::why_not_runnable({"ntfs-3g", "mkntfs", "strace"}, "mount tests need root");
      !why.empty())
    GTEST_SKIP() << why;
  const std::filesystem::path top = vyk::test::temp_folder("vyk-flush");
  ASSERT_FALSE(top.empty());
  const std::filesystem::path image = top / "dev" / "volume.img", mnt = top / "m",
                              trace = top / "trace";
  std::filesystem::create_directories(top / "dev");
  std::filesystem::create_directories(mnt);
  ASSERT_TRUE(vyk::test::make_ntfs_image(image.string(), 8 << 20));
  ASSERT_EQ(vyk::test::sh("ntfs-3g " + image.string() + " " + mnt.string()), 0);
  // The daemon ends with its mount, whatever fails below.
  struct Unmount {
    std::string at;
    ~Unmount() { vyk::test::sh("umount -l " + at); }
  } unmount{mnt.string()};
  write_all(mnt / "a.txt", "saved");
  const std::vector<pid_t> daemons = vyk::test::ntfs3g_of(top);
  ASSERT_EQ(daemons.size(), 1u);
  const std::string pid = std::to_string(daemons[0]);
  const std::string traced = trace.string();
  const char* argv[] = {"strace", "-qq",          "-f", "-e",        "trace=fsync,fdatasync",
                        "-o",     traced.c_str(), "-p", pid.c_str(), nullptr};
  pid_t strace = 0;
  ASSERT_EQ(::posix_spawnp(&strace, "strace", nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // attached
  const int fd = ::open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vyk::win::file_env().sync_fs(fd), ERROR_SUCCESS);
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(strace, SIGINT);
  ::waitpid(strace, nullptr, 0);
  EXPECT_NE(read_all(trace).find("sync("), std::string::npos)
      << "ntfs-3g flushed nothing: " << read_all(trace);
}

TEST(ModuleTableTest, FunctionsAreFoundByNameUntilATestLeavesThemOut) {
  vyk::win::reset_module_table();
  EXPECT_NE(GetModuleHandleW(u"KERNEL32.DLL"), nullptr);
  EXPECT_EQ(GetModuleHandleW(u"KtmW32.dll"), nullptr);  // not loaded yet
  HMODULE ktm = LoadLibraryW(u"C:\\Windows\\system32\\KtmW32.dll");
  ASSERT_NE(ktm, nullptr);
  EXPECT_EQ(GetModuleHandleW(u"ktmw32.dll"), ktm);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(ktm, "CommitTransaction")),
            reinterpret_cast<void*>(&CommitTransaction));
  EXPECT_EQ(GetProcAddress(ktm, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  vyk::win::hide_module_function(u"KtmW32.dll", "CommitTransaction", true);
  EXPECT_EQ(GetProcAddress(ktm, "CommitTransaction"), nullptr);
  vyk::win::hide_module(u"ktmw32.dll", true);
  EXPECT_EQ(GetModuleHandleW(u"KtmW32.dll"), nullptr);
  EXPECT_EQ(LoadLibraryW(u"KtmW32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  vyk::win::reset_module_table();
  EXPECT_NE(LoadLibraryW(u"KtmW32.dll"), nullptr);
  vyk::win::reset_module_table();
}

}  // namespace
