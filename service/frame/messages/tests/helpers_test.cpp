// Command records with result cells, feature accessors, path and text
// helpers, large files, the disk cache rule, file lists and update files.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <fstream>

#include "platform/base/utf.h"
#include "platform/win/identity/token.h"
#include "platform/win/paths/drives.h"
#include "platform/win/sync/sync.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/utility.h"
#include "service/frame/messages/file_helpers.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/queue_store.h"
#include "service/frame/messages/tests/messages_fixture.h"
#include "tests/support/file_faults.h"
#include "tests/support/run.h"

namespace {

namespace fs = std::filesystem;
using msgtest::MessagesTest;
constexpr uint64_t MiB = 1 << 20;

TEST(ResultCellTest, ALateAnswerWritesIntoALiveCellAndSignalsTheRecordsOwnHandle) {
  ResultCell* cell = CreateResultCell();
  HANDLE event = nullptr;
  CommandData* rec = CreateRealPartitionRequest(cell, true, &event, 1, 0, 7);
  ASSERT_NE(rec, nullptr);
  ASSERT_NE(event, nullptr);
  auto* req = reinterpret_cast<RealPartitionRequest*>(rec->payload());
  EXPECT_EQ(req->cell, cell);
  EXPECT_EQ(req->value, 7);
  EXPECT_EQ(cell->refs.load(), 2);

  // In time: the poster sees the answer.
  CompleteRealPartitionRequest(rec, 1);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(cell->result.load(), 1);
  EXPECT_EQ(cell->refs.load(), 1);
  CompleteRealPartitionRequest(rec, 5);  // once only
  EXPECT_EQ(cell->result.load(), 1);
  FreeCommandData(rec);
  ReleaseResultCell(cell);
  CloseHandle(event);

  // Too late: the poster already let go of its cell and its event.
  cell = CreateResultCell();
  std::vector<int64_t> ids{1, 2};
  rec = CreateAnalysisStatusRequest(&ids, &event, cell);
  ASSERT_NE(rec, nullptr);
  ReleaseResultCell(cell);
  CloseHandle(event);
  auto* areq = reinterpret_cast<AnalysisStatusRequest*>(rec->payload());
  EXPECT_EQ(areq->cell->refs.load(), 1);
  CompleteAnalysisStatusRequest(rec, 3);
  EXPECT_EQ(areq->cell, nullptr);
  FreeCommandData(rec);

  EXPECT_EQ(CreateAnalysisStatusRequest(&ids, &event, nullptr), nullptr);
  int64_t items[] = {10, 20};
  CommandData* up = CreateUploadStatusData(1, 2, items);
  ASSERT_EQ(up->payload_size, 24u);
  FreeCommandData(up);
}

TEST(TextHelpersTest, TrimsBlanksAndRegistryPrefixes) {
  struct {
    std::string in, out;
  } trims[] = {{"  a b\t", "a b"}, {"\t\t", ""}, {"", ""}, {"x", "x"}};
  for (auto& t : trims) {
    std::string s = t.in;
    TrimBlanks(s);
    EXPECT_EQ(s, t.out) << t.in;
  }
  struct {
    std::u16string in, out;
  } regs[] = {{u"HKEY_LOCAL_MACHINE\\Software", u"\\Registry\\Machine\\Software"},
              {u"HKEY_USERS\\S-1", u"\\Registry\\User\\S-1"},
              {u"HKEY_CURRENT_USER\\Software", u"HKEY_CURRENT_USER\\Software"},
              {u"hkey_local_machine\\x", u"hkey_local_machine\\x"}};
  for (auto& r : regs) {
    std::u16string p = r.in;
    EXPECT_TRUE(ToNativeRegistryPath(p));
    EXPECT_EQ(p, r.out);
  }
  uint8_t digest[20];
  Sha1Digest("abc", 3, digest);
  EXPECT_EQ(digest[0], 0xA9);
  EXPECT_EQ(digest[19], 0x9D);
  char16_t clsid[39];
  CLSIDtoString(GUID{0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}},
                clsid);
  EXPECT_EQ(std::u16string(clsid), u"{6B29FC40-CA47-1067-B31D-00DD010662DA}");
}

TEST(DiskCacheSizeTest, RuleKeepsACloseCurrentSizeAndNeverDividesByZero) {
  struct {
    uint64_t percent, current, free_bytes, reserved, lo, hi, want;
  } cases[] = {
      // 1030 MiB target against 1000 MiB: within 5 %, kept.
      {10, 1000 * MiB, 10300 * MiB - 1000 * MiB, 0, 512 * MiB, UINT64_MAX, 1000 * MiB},
      // 1100 MiB: a new size.
      {10, 1000 * MiB, 11000 * MiB - 1000 * MiB, 0, 512 * MiB, UINT64_MAX, 1100 * MiB},
      {10, 0, 100, 200, 0, UINT64_MAX, 0},                          // reserved above all
      {50, 0, 100000 * MiB, 0, 512 * MiB, 4096 * MiB, 4096 * MiB},  // maximum
      {1, 0, 1000 * MiB, 0, 512 * MiB, UINT64_MAX, 512 * MiB},      // minimum
      {50, 50, 0, 0, 0, UINT64_MAX, 0},                             // tiny: no hundredth
      {50, 4096, 8192, 0, 4096, UINT64_MAX, 4096},
  };
  for (auto& c : cases)
    EXPECT_EQ(EstimateDiskCacheSize(c.percent, c.current, c.free_bytes, c.reserved, c.lo, c.hi),
              c.want)
        << c.percent << " " << c.current;
  EXPECT_EQ(
      EstimateDiskCacheSize(10, 1000 * MiB, 11000 * MiB - 1000 * MiB + 12345, 0, 0, UINT64_MAX) %
          4096,
      0u);
}

class HelpersTest : public MessagesTest {
 protected:
  // "C:\<name>" on the machine's drive folder.
  std::string Drive(const std::string& name = "") {
    fs::path dir = root_ / "mnt" / "C";
    fs::create_directories(dir);
    return (dir / name).string();
  }
};

TEST_F(HelpersTest, LargeFilesAreMadeAndOnlyOwnFailuresAreDeleted) {
  Drive();
  uint64_t made = 0;
  ASSERT_TRUE(CreateLargeFile("C:\\cache.dat", 3 * MiB, false, &made));
  EXPECT_EQ(made, 3 * MiB);
  EXPECT_EQ(fs::file_size(Drive("cache.dat")), 3 * MiB);
  struct stat st;
  ASSERT_EQ(::stat(Drive("cache.dat").c_str(), &st), 0);
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 3 * MiB) << "really allocated";

  // Create-new on an existing file fails and leaves it untouched.
  { std::ofstream(Drive("keep.dat")) << "precious"; }
  EXPECT_FALSE(CreateLargeFile("C:\\keep.dat", MiB, false));
  EXPECT_EQ(fs::file_size(Drive("keep.dat")), 8u);

  // A size the system refuses (a file size limit stands in for a full
  // volume): an existing file survives, a new one goes.
  {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {MiB, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool existing = CreateLargeFile("C:\\keep.dat", 2 * MiB, true, &made);
    bool fresh = CreateLargeFile("C:\\new.dat", 2 * MiB, true);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(existing);
    EXPECT_EQ(made, 0u);
    EXPECT_TRUE(fs::exists(Drive("keep.dat")));
    EXPECT_FALSE(fresh);
    EXPECT_FALSE(fs::exists(Drive("new.dat")));
  }
  EXPECT_FALSE(CreateLargeFile("Q:\\nowhere\\x.dat", MiB, true));
}

// The file system refuses the allocation of a large file: the Win32 code is
// logged, the call fails and the file it made is gone; an existing one stays.
TEST_F(HelpersTest, AFailedLargeFileWriteIsReported) {
  Drive();
  { std::ofstream(Drive("keep.dat")) << "precious"; }
  vyk::test::LogCapture log;
  vyk::test::FailingFileEnv env(vyk::test::FailingFileEnv::kAllocate, ERROR_DISK_FULL);
  uint64_t made = 1;
  EXPECT_FALSE(CreateLargeFile("C:\\new.dat", MiB, false, &made));
  EXPECT_EQ(made, 0u);
  EXPECT_FALSE(fs::exists(Drive("new.dat")));
  EXPECT_FALSE(CreateLargeFile("C:\\keep.dat", MiB, true));
  EXPECT_EQ(fs::file_size(Drive("keep.dat")), 8u);
  EXPECT_EQ(log.count("SetEndOfFile(`C:\\new.dat`) failed 112"), 1);
  EXPECT_EQ(log.count("SetEndOfFile(`C:\\keep.dat`) failed 112"), 1);
}

// Without an allocation call (ntfs-3g) the new part is written with zeros:
// none of them through the write-through handle, which would sync every
// block, and the file is synced before the call answers.
// Without an allocation call a longer length may allocate by itself (ntfs-3g
// at the kernel host's mounts): a file whose new part may stay unwritten
// is then made with no write at all; one that must read as zeros from its
// sectors, or a length that left a hole, is written.
TEST_F(HelpersTest, ALongerLengthThatAllocatesSparesTheWritesOnlyWhereAsked) {
  Drive();
  struct Env : vyk::win::FileEnvWrapper {
    explicit Env(bool length_allocates)
        : FileEnvWrapper(vyk::win::default_file_env()), allocates(length_allocates) {
      before = vyk::win::set_file_env(this);
    }
    ~Env() override { vyk::win::set_file_env(before); }
    DWORD allocate(int, uint64_t) override { return ERROR_NOT_SUPPORTED; }
    DWORD stat(int fd, struct ::stat* st) override {
      DWORD e = next_.stat(fd, st);
      if (!e && allocates)
        st->st_blocks = (st->st_size + 511) / 512;  // as the preload's allocation reports
      return e;
    }
    DWORD write(int fd, const void* b, size_t n, size_t* done) override {
      ++writes;
      return next_.write(fd, b, n, done);
    }
    vyk::win::FileEnv* before = nullptr;
    bool allocates;
    int writes = 0;
  };
  struct Case {
    bool length_allocates, written;
    bool wants_writes;
  } cases[] = {{true, false, false}, {true, true, true}, {false, false, true}, {false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.length_allocates ? "length allocates" : "length leaves a hole") +
                 (c.written ? ", written" : ", unwritten"));
    fs::remove(Drive("cache.dat"));
    { std::ofstream(Drive("cache.dat")) << "head"; }
    Env env(c.length_allocates);
    uint64_t made = 0;
    ASSERT_TRUE(CreateLargeFile("C:\\cache.dat", 2 * MiB, true, &made, c.written));
    EXPECT_EQ(made, 2 * MiB);
    EXPECT_EQ(env.writes > 0, c.wants_writes) << env.writes;
    EXPECT_EQ(vyk::test::read_all(Drive("cache.dat")), "head" + std::string(2 * MiB - 4, '\0'));
  }
}

// On an NTFS drive a file of 4 GiB or more keeps its size; elsewhere it is
// cut to 4 GiB - 1. The drive table answers which it is: a volume that
// ntfs-3g serves from a file shows only as FUSE among the host's mounts.
TEST_F(HelpersTest, ALargeFileKeepsItsSizeOnAnNtfsDrive) {
  Drive();
  struct Env : vyk::win::FileEnvWrapper {
    Env() : FileEnvWrapper(vyk::win::default_file_env()) { before = vyk::win::set_file_env(this); }
    ~Env() override { vyk::win::set_file_env(before); }
    // Only the length: the test's folder gets no gigabytes.
    DWORD allocate(int fd, uint64_t size) override { return next_.truncate(fd, size); }
    vyk::win::FileEnv* before = nullptr;
  } env;
  constexpr uint64_t kFive = 5ull << 30;
  uint64_t made = 0;
  ASSERT_TRUE(CreateLargeFile("C:\\big.dat", kFive, false, &made));
  EXPECT_EQ(made, 0xFFFFFFFFull) << "no drive record: not known as NTFS";
  fs::remove(Drive("big.dat"));
  vyk::win::DriveRecord rec;
  rec.letter = u'C';
  rec.device = u"\\Device\\HarddiskVolume1";
  rec.file_system = u"NTFS";
  ASSERT_EQ(vyk::win::set_drive(rec), 0u);
  ASSERT_TRUE(CreateLargeFile("C:\\big.dat", kFive, false, &made));
  EXPECT_EQ(made, kFive);
  EXPECT_EQ(fs::file_size(Drive("big.dat")), kFive);
  fs::remove(Drive("big.dat"));
}

TEST_F(HelpersTest, ALargeFileWithoutAllocationIsFilledThenSyncedOnce) {
  Drive();
  struct Env : vyk::win::FileEnvWrapper {
    Env() : FileEnvWrapper(vyk::win::default_file_env()) { before = vyk::win::set_file_env(this); }
    ~Env() override { vyk::win::set_file_env(before); }
    DWORD allocate(int, uint64_t) override { return ERROR_NOT_SUPPORTED; }
    DWORD write(int fd, const void* b, size_t n, size_t* done) override {
      (::fcntl(fd, F_GETFL) & O_DSYNC ? synced_writes : plain_writes)++;
      return next_.write(fd, b, n, done);
    }
    DWORD sync(int fd) override {
      syncs_after_writes += plain_writes > 0;
      return next_.sync(fd);
    }
    vyk::win::FileEnv* before = nullptr;
    int synced_writes = 0, plain_writes = 0, syncs_after_writes = 0;
  } env;
  { std::ofstream(Drive("part.dat")) << "head"; }
  uint64_t made = 0;
  ASSERT_TRUE(CreateLargeFile("C:\\part.dat", 3 * MiB + 5, true, &made));
  EXPECT_EQ(made, 3 * MiB + 5);
  EXPECT_EQ(vyk::test::read_all(Drive("part.dat")), "head" + std::string(3 * MiB + 1, '\0'));
  struct stat st;
  ASSERT_EQ(::stat(Drive("part.dat").c_str(), &st), 0);
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 3 * MiB) << "really allocated";
  EXPECT_EQ(env.synced_writes, 0);
  EXPECT_EQ(env.plain_writes, 4);
  EXPECT_EQ(env.syncs_after_writes, 1);
}

TEST_F(HelpersTest, DrivesAndVolumes) {
  Drive();
  EXPECT_TRUE(DriveExists('c'));
  EXPECT_FALSE(DriveExists('Q'));
  EXPECT_FALSE(IsDriveBrowsable('C'));
  { std::ofstream(Drive("f.txt")) << "x"; }
  EXPECT_TRUE(IsDriveBrowsable('C'));
  EXPECT_TRUE(FlushVolume('C'));
  vyk::test::LogCapture log;
  EXPECT_FALSE(FlushVolume('Q'));
  EXPECT_EQ(log.count("Cannot open volume \\\\.\\Q: for flushing"), 1);
}

TEST_F(HelpersTest, NativePathsComeFromTheDriverAndFailuresLeaveNothing) {
  Drive();
  { std::ofstream(Drive("a.txt")) << "x"; }
  std::u16string p = u"\\device\\harddiskvolume1\\x";
  EXPECT_TRUE(GetNativePath(p));
  EXPECT_EQ(p, u"\\DEVICE\\HARDDISKVOLUME1\\X");

  p = u"C:\\missing.txt";
  EXPECT_FALSE(GetNativePath(p));
  EXPECT_TRUE(p.empty());

  SetCoreDriverNativePath([](int, char16_t* buf, size_t) {
    std::u16string a = u"\\Device\\HarddiskVolume1\\a.txt\\\\";
    std::copy(a.begin(), a.end(), buf);
    buf[a.size()] = 0;
    return true;
  });
  p = u"C:\\A.TXT";
  EXPECT_TRUE(GetNativePath(p));
  EXPECT_EQ(p, u"\\Device\\HarddiskVolume1\\a.txt");
  EXPECT_TRUE(IsDirectory(u"C:\\"));
  EXPECT_FALSE(IsDirectory(u"C:\\a.txt"));

  // File lists: unresolved entries are left out only when the native form
  // is required; registry lists take the native registry form.
  std::vector<std::u16string> entries{u"C:\\a.txt", u"C:\\gone"};
  SetCoreDriverNativePath(nullptr);
  ASSERT_TRUE(SetFileList(*db_, 3, entries, {1, 0}, false, false, false));
  FileList l;
  ASSERT_TRUE(GetFileList(*db_, 3, false, &l));
  EXPECT_EQ(l.values, entries);
  ASSERT_TRUE(GetFileList(*db_, 3, true, &l));
  EXPECT_EQ(l.values, std::vector<std::u16string>{u"C:\\a.txt"});
  ASSERT_TRUE(SetFileList(*db_, 3, entries, {1, 1}, false, false, true));
  ASSERT_TRUE(GetFileList(*db_, 3, false, &l));
  EXPECT_TRUE(l.values.empty());
  ASSERT_TRUE(SetFileList(*db_, 4, {u"HKEY_LOCAL_MACHINE\\Soft", u"HKEY_CURRENT_USER\\x"}, {1, 1},
                          true, false, true));
  std::vector<std::u16string> native;
  ASSERT_TRUE(GetNativeFileList(*db_, 4, &native));
  EXPECT_EQ(native,
            (std::vector<std::u16string>{u"\\Registry\\Machine\\Soft", u"HKEY_CURRENT_USER\\x"}));
  ASSERT_TRUE(SetFileList(*db_, 4, {}, {}, true, false, false));
  ASSERT_TRUE(GetNativeFileList(*db_, 4, &native));
  EXPECT_TRUE(native.empty());
}

// Paths below a folder found missing fail without being looked up again;
// the folder is matched as a whole component and without case, so a
// neighbour that only begins with its name still resolves.
TEST_F(HelpersTest, EntriesBelowAMissingFolderFailAlikeAndTheirNeighboursResolve) {
  Drive();
  for (const char* f : {"gone2/f.txt", "here/f.txt"}) {
    fs::create_directories(fs::path(Drive(f)).parent_path());
    std::ofstream(Drive(f)) << "x";
  }
  // The driver's answer: the opened file below the drive, in device form.
  static std::string drive;
  drive = Drive();
  SetCoreDriverNativePath([](int fd, char16_t* buf, size_t size) {
    std::error_code ec;
    const std::string at = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    if (ec || at.rfind(drive, 0) != 0) return false;
    std::u16string n = u"\\Device\\HarddiskVolume1\\" + vyk::u16(at.substr(drive.size()));
    std::replace(n.begin(), n.end(), u'/', u'\\');
    if ((n.size() + 1) * 2 > size) return false;
    std::copy(n.begin(), n.end(), buf);
    buf[n.size()] = 0;
    return true;
  });
  const std::vector<std::u16string> entries{
      u"C:\\gone\\a\\x.txt", u"C:\\GONE\\b\\y.txt", u"C:\\gone2\\f.txt", u"C:\\here\\missing.txt",
      u"C:\\here\\f.txt",    u"Q:\\x\\y.txt",       u"C:\\Gone\\c.txt"};
  std::vector<std::u16string> native;
  ASSERT_TRUE(
      SetFileList(*db_, 3, entries, std::vector<int32_t>(entries.size(), 1), false, false, true));
  ASSERT_TRUE(GetNativeFileList(*db_, 3, &native));
  EXPECT_EQ(native, (std::vector<std::u16string>{u"\\Device\\HarddiskVolume1\\gone2\\f.txt",
                                                 u"\\Device\\HarddiskVolume1\\here\\f.txt"}));
  // As the caller and not required: every entry stays, the unresolved
  // ones with their text.
  ASSERT_TRUE(
      SetFileList(*db_, 3, entries, std::vector<int32_t>(entries.size(), 1), false, true, false));
  ASSERT_TRUE(GetNativeFileList(*db_, 3, &native));
  std::vector<std::u16string> want = entries;
  want[2] = u"\\Device\\HarddiskVolume1\\gone2\\f.txt";
  want[4] = u"\\Device\\HarddiskVolume1\\here\\f.txt";
  EXPECT_EQ(native, want);
  // A folder made after a list was stored is found by the next one.
  fs::create_directories(Drive("gone/a"));
  std::ofstream(Drive("gone/a/x.txt")) << "x";
  ASSERT_TRUE(
      SetFileList(*db_, 3, entries, std::vector<int32_t>(entries.size(), 1), false, false, true));
  ASSERT_TRUE(GetNativeFileList(*db_, 3, &native));
  EXPECT_EQ(native.size(), 3u);
  SetCoreDriverNativePath(nullptr);
}

TEST_F(HelpersTest, AnEntryTheCallerCannotResolveIsResolvedAsTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to take another identity";
  Drive();
  fs::create_directories(Drive("private"));
  { std::ofstream(Drive("private/f.txt")) << "x"; }
  fs::permissions(Drive("private"), fs::perms::owner_all);
  SetCoreDriverNativePath([](int, char16_t* buf, size_t) {
    const std::u16string a = u"\\Device\\HarddiskVolume1\\private\\f.txt";
    std::copy(a.begin(), a.end(), buf);
    buf[a.size()] = 0;
    return true;
  });
  // The caller (nobody) cannot open the file; the service can: a required
  // native form is the service's.
  HANDLE nobody = vyk::win::make_token({65534, 65534, {}});
  std::vector<std::u16string> native;
  ASSERT_TRUE(SetFileList(*db_, 3, {u"C:\\private\\f.txt"}, {1}, false, true, true, nobody));
  ASSERT_TRUE(GetNativeFileList(*db_, 3, &native));
  EXPECT_EQ(native, std::vector<std::u16string>{u"\\Device\\HarddiskVolume1\\private\\f.txt"});
  // Not required: the entry is kept with its own text, never an empty one.
  ASSERT_TRUE(SetFileList(*db_, 3, {u"C:\\private\\f.txt"}, {1}, false, true, false, nobody));
  ASSERT_TRUE(GetNativeFileList(*db_, 3, &native));
  EXPECT_EQ(native, std::vector<std::u16string>{u"C:\\private\\f.txt"});
  SetCoreDriverNativePath(nullptr);
  CloseHandle(nobody);
}

TEST_F(HelpersTest, ListItemsMatchOnlyThemselvesAndList1TakesVolumeSerials) {
  Drive();
  std::vector<std::u16string> items{u"C:\\it's", u"C:\\100%", u"C:\\a_b"};
  ASSERT_TRUE(SetFileList(*db_, 1, items, {5, 5, 5}, false, false, false));
  for (const auto& i : items) EXPECT_TRUE(IfListItemExists(*db_, 1, i));
  EXPECT_FALSE(IfListItemExists(*db_, 1, u"C:\\aXb"));
  EXPECT_FALSE(IfListItemExists(*db_, 1, u"C:\\100"));
  EXPECT_FALSE(IfListItemExists(*db_, 2, u"C:\\a_b"));
  FileList l;
  ASSERT_TRUE(GetFileList(*db_, 1, false, &l));
  DWORD serial = GetPathVolumeSerial(u"C:\\");
  EXPECT_EQ(l.enabled[0], serial ? static_cast<int32_t>(serial) : 5);
  ASSERT_TRUE(SetFileList(*db_, 1, {u"Q:\\x"}, {9}, false, false, false));
  ASSERT_TRUE(GetFileList(*db_, 1, false, &l));
  EXPECT_EQ(l.enabled, std::vector<int32_t>{9});
}

TEST_F(HelpersTest, FeatureValuesReadAsTextsAndNumbers) {
  EXPECT_TRUE(IsFeatureEnabled(db_.get(), 5));    // default "1"
  EXPECT_FALSE(IsFeatureEnabled(db_.get(), 15));  // default "0"
  struct {
    const char* text;
    int64_t want;
  } numbers[] = {{"  42abc", 42}, {"-1", 4294967295}, {"", 0}, {"4294967296", 0}, {"7", 7}};
  for (auto& n : numbers) {
    ASSERT_TRUE(db_->SetFeature(4, n.text));
    EXPECT_EQ(GetFeatureInt(db_.get(), 4), n.want) << n.text;
  }
  // Without a handler, the service database named at start.
  ASSERT_TRUE(db_->SetFeature(15, "1"));
  EXPECT_FALSE(IsFeatureEnabled(nullptr, 15));
  SetServiceDatabaseForFeatures(path16("svc.rdb"));
  EXPECT_TRUE(IsFeatureEnabled(nullptr, 15));
  SetServiceDatabaseForFeatures(u"");
  EXPECT_TRUE(CheckDatabaseIntegrity(path16("svc.rdb")));
}

TEST_F(HelpersTest, PredefinedListsSkipWhatCannotBeBuilt) {
  PredefinedListEntry entries[] = {{1, u"a.exe"}, {5, u"b.exe"}, {9, u"c.exe"}, {3, u"d.dll"}};
  std::vector<std::u16string> out;
  ASSERT_TRUE(GetPredefinedList(entries, 4, &out));
  EXPECT_EQ(out,
            (std::vector<std::u16string>{u"C:\\Windows\\a.exe", u"C:\\Windows\\system32\\d.dll"}));
}

TEST_F(HelpersTest, UpdateFilesMapAndWalkOnlyWhatIsThere) {
  Drive("cfg");
  fs::create_directories(Drive("cfg"));
  UpdateFiles files(u"C:\\cfg");
  EXPECT_EQ(files.path(UpdateFiles::kPreviousStaging), u"C:\\cfg\\vykmon.stg.prv");
  EXPECT_FALSE(files.MapFile(UpdateFiles::kCurrentUpdate));
  { std::ofstream(Drive("cfg/vykmon.upd")) << std::string(64, 'u'); }
  ASSERT_TRUE(files.MapFile(UpdateFiles::kCurrentUpdate));
  EXPECT_EQ(files.size(UpdateFiles::kCurrentUpdate), 64u);
  EXPECT_FALSE(files.VerifySignature(UpdateFiles::kCurrentUpdate)) << "no checker installed";

  // A reader that lists a good record, one past the end and one at 0.
  SignedContainerCalls calls;
  static int index;
  index = 0;
  calls.open = [](const void*, size_t) -> void* { return &index; };
  calls.close = [](void*) {};
  calls.next = [](void* r, ContainerRecord* rec) {
    static const ContainerRecord table[] = {{1, 0, 0, 8, 4}, {2, 0, 0, 60, 8}, {3, 0, 0, 0, 1}};
    int& i = *static_cast<int*>(r);
    if (i >= 3) return -1;
    *rec = table[i++];
    return 0;
  };
  SetSignedContainerCalls(calls);
  std::vector<int32_t> seen;
  files.ForEachRecord(
      UpdateFiles::kCurrentUpdate, nullptr,
      [](int32_t id, const uint8_t*, size_t, void* ctx, int32_t) {
        static_cast<std::vector<int32_t>*>(ctx)->push_back(id);
        return true;
      },
      &seen);
  EXPECT_EQ(seen, std::vector<int32_t>{1});
  SetSignedContainerCalls({});
  files.UnmapFile(UpdateFiles::kCurrentUpdate);
  EXPECT_EQ(files.base(UpdateFiles::kCurrentUpdate), nullptr);
}

}  // namespace
