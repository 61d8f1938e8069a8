// The encrypting file layer, seen the way SQLite sees it (through the VFS),
// and the database files it leaves, read back by independent tools.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "platform/base/utf.h"
#include "platform/win/registry/registry.h"
#include "service/frame/db/connection.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/file_layer.h"
#include "service/frame/db/md5.h"
#include "service/frame/db/passphrase.h"
#include "service/frame/db/tests/db_test_support.h"
#include "tests/support/run.h"

namespace {

using dbtest::DbTest;

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::array<uint8_t, 16> DefaultKey() {
  std::array<uint8_t, 16> k{};
  DeriveFileLayerKey(dbtest::kDefaultPhrase, k.data(), k.size());
  return k;
}

std::vector<uint8_t> ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(DbMd5, Rfc1321Vectors) {
  const struct {
    const char* in;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // 56..64 bytes: the length no longer fits the first padding block.
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0123",
       "cffd031ee047cfb01e1e691c468edf75"},
  };
  for (const auto& c : cases) {
    auto d = vyk::db::Md5(c.in, std::strlen(c.in));
    EXPECT_EQ(Hex(d.data(), d.size()), c.hex) << c.in;
  }
}

TEST(FileLayerKey, IsMd5OfPhraseAndNul) {
  std::string in = std::string(dbtest::kDefaultPhrase) + '\0';
  auto want = vyk::db::Md5(in.data(), in.size());
  EXPECT_EQ(DefaultKey(), want);

  // A buffer shorter than a key is left alone.
  uint8_t small[8];
  std::memset(small, 0xAB, sizeof small);
  DeriveFileLayerKey("x", small, sizeof small);
  for (uint8_t b : small) EXPECT_EQ(b, 0xAB);
}

TEST(XorFileCipher, ConsistentForAnySplitAndOffset) {
  auto key = DefaultKey();
  std::vector<uint8_t> plain(777);
  std::iota(plain.begin(), plain.end(), uint8_t(3));
  for (uint64_t base : {0ull, 5ull, 1024ull, 4096ull * 1000 + 13}) {
    std::vector<uint8_t> whole = plain;
    XorFileCipher(whole.data(), whole.size(), base, key.data());
    for (size_t j = 0; j < whole.size(); ++j)
      ASSERT_EQ(whole[j], plain[j] ^ key[(base + j) % 16]) << base << " " << j;
    // Pieces of odd sizes at their own offsets give the same bytes.
    std::vector<uint8_t> pieces = plain;
    for (size_t at = 0; at < pieces.size();) {
      size_t n = std::min<size_t>(pieces.size() - at, 1 + at % 37);
      XorFileCipher(pieces.data() + at, n, base + at, key.data());
      at += n;
    }
    EXPECT_EQ(pieces, whole);
    XorFileCipher(whole.data(), whole.size(), base, key.data());
    EXPECT_EQ(whole, plain);
  }
}

// Opens a raw file through the registered layer, as SQLite would.
class RawFile {
 public:
  explicit RawFile(const std::string& path) {
    EXPECT_TRUE(RegisterEncryptingFileLayer());
    vfs_ = sqlite3_vfs_find(EncryptingFileLayerName().c_str());
    EXPECT_NE(vfs_, nullptr);
    mem_.reset(new char[size_t(vfs_->szOsFile)]());
    f_ = reinterpret_cast<sqlite3_file*>(mem_.get());
    path_ = path;
    int out = 0;
    rc_ = vfs_->xOpen(vfs_, path_.c_str(), f_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB, &out);
  }
  ~RawFile() {
    if (f_->pMethods) f_->pMethods->xClose(f_);
  }
  int openResult() const { return rc_; }
  sqlite3_file* f() { return f_; }
  int write(const void* p, int n, int64_t off) { return f_->pMethods->xWrite(f_, p, n, off); }
  int read(void* p, int n, int64_t off) { return f_->pMethods->xRead(f_, p, n, off); }

 private:
  sqlite3_vfs* vfs_ = nullptr;
  std::unique_ptr<char[]> mem_;
  sqlite3_file* f_ = nullptr;
  std::string path_;
  int rc_ = SQLITE_ERROR;
};

TEST_F(DbTest, LayerIsDefaultAndStacksOnUnix) {
  ASSERT_TRUE(RegisterEncryptingFileLayer());
  EXPECT_EQ(EncryptingFileLayerName(), "unixEnc");
  EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, "unixEnc");
  // A second registration changes nothing.
  ASSERT_TRUE(RegisterEncryptingFileLayer("no-such-layer"));
  EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, "unixEnc");
}

// The registry store is shared with every process of the machine, so it stays
// plain SQLite even after this process made the encrypting layer its default.
TEST_F(DbTest, RegistryStoreStaysPlainUnderTheEncryptingDefault) {
  ASSERT_TRUE(RegisterEncryptingFileLayer());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto\\PlainCheck", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD v = 7;
  ASSERT_EQ(RegSetValueExW(key, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v),
            ERROR_SUCCESS);
  RegCloseKey(key);
  std::ifstream in(path("registry.db"), std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  EXPECT_EQ(std::memcmp(head, "SQLite format 3", 16), 0);
}

TEST_F(DbTest, BytesOnDiskAreDataXorKeyAndReadsComeBackClear) {
  auto key = DefaultKey();
  RawFile f(path("raw.bin"));
  ASSERT_EQ(f.openResult(), SQLITE_OK);
  // Without memory-mapped access every page passes through the cipher.
  EXPECT_LE(f.f()->pMethods->iVersion, 2);

  std::vector<uint8_t> page(1024), small(100);
  for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i * 7 + 1);
  for (size_t i = 0; i < small.size(); ++i) small[i] = uint8_t(200 - i);
  const std::vector<uint8_t> page_copy = page, small_copy = small;
  ASSERT_EQ(f.write(page.data(), 1024, 1024), SQLITE_OK);
  ASSERT_EQ(f.write(small.data(), 100, 3), SQLITE_OK);  // small, unaligned: stack buffer
  std::vector<uint8_t> big(8192, 0x5A);
  ASSERT_EQ(f.write(big.data(), int(big.size()), 4096), SQLITE_OK);  // heap buffer
  EXPECT_EQ(page, page_copy) << "the caller's buffer must not change";
  EXPECT_EQ(small, small_copy);

  auto disk = ReadAll(path("raw.bin"));
  ASSERT_EQ(disk.size(), 4096u + 8192u);
  for (size_t j = 0; j < 1024; ++j) ASSERT_EQ(disk[1024 + j], page[j] ^ key[(1024 + j) % 16]);
  for (size_t j = 0; j < 100; ++j) ASSERT_EQ(disk[3 + j], small[j] ^ key[(3 + j) % 16]);
  for (size_t j = 0; j < big.size(); ++j) ASSERT_EQ(disk[4096 + j], 0x5A ^ key[(4096 + j) % 16]);

  // The page read back in two halves.
  std::vector<uint8_t> back(1024);
  ASSERT_EQ(f.read(back.data(), 512, 1024), SQLITE_OK);
  ASSERT_EQ(f.read(back.data() + 512, 512, 1536), SQLITE_OK);
  EXPECT_EQ(back, page);
}

TEST_F(DbTest, ShortReadKeepsZeroTailAndEmptyWriteIsRefused) {
  vyk::test::LogCapture log;
  RawFile f(path("short.bin"));
  ASSERT_EQ(f.openResult(), SQLITE_OK);
  std::vector<uint8_t> data(100, 0x11);
  ASSERT_EQ(f.write(data.data(), 100, 0), SQLITE_OK);

  std::vector<uint8_t> buf(300, 0xEE);
  EXPECT_EQ(f.read(buf.data(), 300, 0), SQLITE_IOERR_SHORT_READ);
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(buf[i], 0x11) << i;
  for (size_t i = 100; i < 300; ++i) ASSERT_EQ(buf[i], 0) << i;

  // Entirely past the end: all zeros.
  std::vector<uint8_t> past(64, 0xEE);
  EXPECT_EQ(f.read(past.data(), 64, 4096), SQLITE_IOERR_SHORT_READ);
  for (uint8_t b : past) ASSERT_EQ(b, 0);

  EXPECT_EQ(f.write(data.data(), 0, 100), SQLITE_ERROR);
  EXPECT_EQ(ReadAll(path("short.bin")).size(), 100u);
  EXPECT_EQ(log.count("Size must be a positive number."), 1);
}

// A service database: refused by the sqlite3 tool, readable after an
// independent decipher, with exactly the service's tables and index.
TEST_F(DbTest, DatabaseFileIsEncipheredAndDeciphersToTheSchema) {
  vyk::test::LogCapture log;
  const std::string db = path("0123456789ABCDEF0123456789ABCDEF.rdb");
  {
    DBHandler h(vyk::u16(db));
    h.CreateTables();
    ASSERT_TRUE(h.OpenDB(true));
    for (const auto& s : h.createStatements()) h.db()->execDML(s.c_str());
    UseWriteAheadLog(*h.db());  // as the start-up does once the schema is there
    SQLiteStatement st = h.db()->compileStatement("insert into features values (?, ?);");
    for (int i = 0; i < 500; ++i) {  // several pages of data
      st.bind(1, i);
      st.bind(2, std::string(200, char('a' + i % 26)));
      st.execDML();
    }
    EXPECT_TRUE(h.db()->integrityCheck());
  }

  auto disk = ReadAll(db);
  ASSERT_GT(disk.size(), 4096u * 10);
  EXPECT_NE(std::string(disk.begin(), disk.begin() + 15), "SQLite format 3");

  int status = 0;
  std::string cli =
      vyk::test::run_command("sqlite3 '" + db + "' 'select count(*) from features;' 2>&1", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(cli.find("file is not a database"), std::string::npos) << cli;

  std::string report = dbtest::DecipherAndInspect(db, path("clear.db"), dbtest::kDefaultPhrase);
  EXPECT_EQ(report,
            "ok\n"
            "index sig_index\n"
            "table client_groups\n"
            "table config\n"
            "table features\n"
            "table filelist\n"
            "table incoming\n"
            "table messaging\n"
            "table messaging_props\n"
            "table outgoing\n"
            "table sb_event\n"
            "table sb_file\n"
            "table sb_process\n"
            "table sb_startup_first_modules\n"
            "table sqlite_sequence\n"
            "table ul_announce\n"
            "table ul_blob\n"
            "table ul_btm_part\n"
            "table ul_chunk\n"
            "table ul_source\n"
            "table ul_top_part\n");
  EXPECT_FALSE(log.contains(dbtest::kDefaultPhrase));
}

// A writer killed at random moments: what it committed is in the file, the
// file is sound, and the log beside it is enciphered too.
TEST_F(DbTest, KilledWriterLosesNothingItCommitted) {
  const std::string db = path("killed.rdb");
  {
    DBHandlerGeneric h(vyk::u16(db));
    ASSERT_TRUE(h.OpenDB(true));
    // n spreads over a thousand pages that every transaction rewrites, so a
    // kill often lands while pages reach the file.
    h.db()->execDML(
        "create table t (id integer primary key, b blob); create table n (c integer, f text);"
        "with recursive k(i) as (select 1 union all select i + 1 from k where i < 2000) "
        "insert into n select 0, printf('%.1000c', 'f') from k;");
    ASSERT_TRUE(UseWriteAheadLog(*h.db()));
  }
  std::mt19937 rng(11);
  std::set<int64_t> acknowledged;
  bool wal_seen = false;
  for (int round = 0; round < 5; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      applog_set_level(0);
      DBHandlerGeneric h(vyk::u16(db));
      if (!h.OpenDB(true)) ::_exit(2);
      // A kill does not undo what reached the kernel, so syncs add nothing
      // here; without them the kills land mostly while pages are written.
      h.db()->execDML("PRAGMA synchronous=OFF;");
      const std::string blob(60 * 1024, char('a' + round));
      for (;;) {
        h.db()->execDML("BEGIN TRANSACTION;");
        SQLiteStatement st = h.db()->compileStatement("insert into t (b) values (?);");
        st.bind(1, blob.data(), int(blob.size()));
        st.execDML();
        h.db()->execDML("update n set c = c + 1, f = printf('%.1000c', char(97 + c % 26));");
        h.db()->execDML("COMMIT;");
        int64_t id = h.db()->lastRowId();
        if (::write(fds[1], &id, sizeof id) != sizeof id) ::_exit(3);
      }
    }
    ::close(fds[1]);
    // The kill lands after the writer's first commit, at a random moment:
    // every round then has something acknowledged to lose.
    int64_t first = 0;
    const bool committed = ::read(fds[0], &first, sizeof first) == ssize_t(sizeof first);
    if (committed) {
      acknowledged.insert(first);
      ::usleep(useconds_t(rng() % 400000));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(committed) << "the writer ended before its first commit: " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    int64_t id;
    while (::read(fds[0], &id, sizeof id) == sizeof id) acknowledged.insert(id);
    ::close(fds[0]);

    if (!wal_seen && !acknowledged.empty()) {
      wal_seen = true;
      auto wal = ReadAll(db + "-wal");
      ASSERT_GT(wal.size(), 32u) << "the log is on disk";
      std::string all(wal.begin(), wal.end());
      EXPECT_EQ(all.find(std::string(4096, 'a')), std::string::npos) << "the log holds clear text";
    }
    std::istringstream report(vyk::test::decipher_and_query(
        db, path("clear.db"), dbtest::kDefaultPhrase,
        "select count(distinct c) from n union all select id from t"));
    std::string check, versions;
    std::getline(report, check);
    std::getline(report, versions);
    EXPECT_EQ(check, "ok") << "round " << round;
    EXPECT_EQ(versions, "1") << "a torn transaction in round " << round;
    std::set<int64_t> present;
    for (std::string line; std::getline(report, line);) present.insert(std::stoll(line));
    for (int64_t a : acknowledged)
      ASSERT_TRUE(present.count(a)) << "row " << a << " lost in round " << round;
  }
  EXPECT_GT(acknowledged.size(), 0u);
  DBHandlerGeneric h(vyk::u16(db));
  ASSERT_TRUE(h.OpenDB(true));
  EXPECT_TRUE(h.db()->integrityCheck());
  EXPECT_GE(h.db()->execScalar("select count(*) from t;"), int(acknowledged.size()));
}

// The pass phrase is the registry setting. A fresh process is needed because
// the key is derived once per process.
TEST(FileLayerSetting, PassPhraseComesFromTheRegistry) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The re-executed child inherits the parent's folder through the
  // environment (setenv without overwrite keeps the inherited value).
  std::string tmpl = (std::filesystem::temp_directory_path() / "vykdb-XXXXXX").string();
  const bool parent = getenv("VYKDB_SETTING_ROOT") == nullptr;
  if (parent) {
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  }
  setenv("VYKDB_SETTING_ROOT", tmpl.c_str(), 0);
  const std::string root = getenv("VYKDB_SETTING_ROOT");
  setenv("VYK_ROOT", root.c_str(), 1);
  const std::string phrase = "a different phrase, 32 chars ok!";
  const std::string db = root + "/setting.rdb";

  EXPECT_EXIT(
      {
        vyk::test::LogCapture log;
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPassPhraseKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr) != ERROR_SUCCESS)
          _exit(2);
        std::u16string v = vyk::u16(phrase);
        RegSetValueExW(key, kPassPhraseValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                       DWORD((v.size() + 1) * 2));
        RegCloseKey(key);
        try {
          auto c = OpenServiceConnection(vyk::u16(db));
          c->execDML("create table t (x); insert into t values (42);");
        } catch (...) {
          _exit(3);
        }
        // Neither the setting nor the default may reach the log.
        if (log.contains(phrase) || log.contains(dbtest::kDefaultPhrase)) _exit(4);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  // An unreadable registry store: no guessing of the default, no file.
  const std::string broken = root + "/broken";
  if (parent) {
    std::filesystem::create_directories(broken);
    std::ofstream(broken + "/registry.db") << std::string(4096, 'x');
  }
  EXPECT_EXIT(
      {
        setenv("VYK_ROOT", broken.c_str(), 1);
        try {
          OpenServiceConnection(vyk::u16(broken + "/x.rdb"));
        } catch (const SQLiteException& e) {
          _exit(e.errorCode() == 1000 && !std::filesystem::exists(broken + "/x.rdb") ? 0 : 5);
        }
        _exit(6);
      },
      ::testing::ExitedWithCode(0), "");

  if (!parent) return;
  EXPECT_EQ(dbtest::DecipherAndInspect(db, root + "/clear.db", phrase), "ok\ntable t\n");
  EXPECT_NE(dbtest::DecipherAndInspect(db, root + "/clear2.db", dbtest::kDefaultPhrase)
                .find("not a database"),
            std::string::npos);
  unsetenv("VYKDB_SETTING_ROOT");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
