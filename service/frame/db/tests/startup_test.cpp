// Database start-up: a new database, upgrades, a refused downgrade, recovery
// from damage found while the database is live, and the start-up lock
// between processes.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/utf.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/file_layer.h"
#include "service/frame/db/resource_pool.h"
#include "service/frame/db/start_failure.h"
#include "service/frame/db/startup_lock.h"
#include "service/frame/db/tests/db_test_support.h"

namespace {

namespace fs = std::filesystem;
using vyk::test::LogCapture;

class DbStartupTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db_path_ = path("svc.rdb");
    NewProcess();
    SetServiceDatabasePath(vyk::u16(db_path_));
    SetStartupLockTimeout(5000);
  }
  void TearDown() override {
    SetConnectionPool(nullptr);
    pool_.reset();
    SetServiceDatabasePath(u"");
    SetStartupLockTimeout(300000);
    DbTest::TearDown();
  }
  // What a new start of the service has: a fresh pool on the database.
  void NewProcess() {
    SetConnectionPool(nullptr);
    pool_ = std::make_unique<SQLitePool>();
    pool_->set_path(vyk::u16(db_path_));
    pool_->resize(3);
    SetConnectionPool(pool_.get());
  }
  std::unique_ptr<DBHandler> Start(bool* ok) {
    auto h = std::make_unique<DBHandler>(vyk::u16(db_path_));
    h->CreateTables();
    *ok = h->InitializeDB();
    return h;
  }
  // A file made with a private connection, as an older product left it.
  void MakeFile(const std::string& sql) {
    DBHandlerGeneric h(vyk::u16(db_path_));
    ASSERT_TRUE(h.OpenDB(true));
    h.db()->execDML(sql.c_str());
  }
  static int Scalar(DBHandlerGeneric& h, const char* sql) { return h.db()->execScalar(sql); }
  std::string Feature(DBHandlerGeneric& h, uint32_t id) {
    FeatureValue f(id, "");
    EXPECT_TRUE(h.GetFeatures(&f, 1));
    return f.value;
  }
  static bool DescriptorOpenOn(const std::string& suffix) {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      std::string target = fs::read_symlink(e.path(), ec).string();
      if (!ec && target.size() >= suffix.size() &&
          target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    }
    return false;
  }
  std::string db_path_;
  std::unique_ptr<SQLitePool> pool_;
};

TEST_F(DbStartupTest, NewDatabase) {
  LogCapture log;
  bool ok = false;
  auto h = Start(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(h->initState(), 1);
  EXPECT_EQ(log.count("Previous DB is absent"), 1);
  EXPECT_FALSE(h->recreated());
  // The version is written with the schema, so the next start does not
  // take the new file for an old one.
  EXPECT_EQ(h->GetDatabaseVersion(), 19);
  EXPECT_EQ(Scalar(*h, "select count(*) from sqlite_master where type = 'table';"), 19);
  h.reset();

  LogCapture again;
  auto second = Start(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(second->initState(), 0);
  EXPECT_EQ(again.count("DB will be upgraded"), 0);
  EXPECT_FALSE(fs::exists(db_path_ + ".old"));
}

TEST_F(DbStartupTest, UpgradeFromVersion12) {
  MakeFile(
      "CREATE TABLE config (name CHAR(20) PRIMARY KEY, value BLOB DEFAULT NULL);"
      "CREATE TABLE features (feature INTEGER PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE filelist (ListId INTEGER NOT NULL, Value TEXT NOT NULL);"
      "CREATE TABLE sb_file (id INTEGER PRIMARY KEY, used_on INTEGER NOT NULL,"
      " filename TEXT NOT NULL, sig0 BLOB, sig1 BLOB, sig2 BLOB, sig3 BLOB);"
      "CREATE TABLE sb_process (id INTEGER PRIMARY KEY, os_pid INTEGER NOT NULL,"
      " started_on INTEGER NOT NULL, file_id INTEGER NOT NULL);"
      "CREATE TABLE ul_chunk (id INTEGER PRIMARY KEY, cksum BLOB NOT NULL,"
      " csize INTEGER NOT NULL, needed_since INTEGER NOT NULL DEFAULT 0, content BLOB,"
      " UNIQUE(cksum, csize));"
      "INSERT INTO config VALUES ('DatabaseVersion', x'0C000000'), ('ClientID', 'ABC');"
      "INSERT INTO features VALUES (20114, '70');"
      "INSERT INTO filelist VALUES (1, 'C:\\x');"
      "INSERT INTO sb_file VALUES (4, 10, 'C:\\a.exe', x'01', NULL, NULL, NULL);"
      "INSERT INTO sb_process VALUES (8, 100, 5, 4);"
      "INSERT INTO ul_chunk VALUES (3, x'AA', 16, 1, x'BB');");
  LogCapture log;
  bool ok = false;
  auto h = Start(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(log.count("DB will be upgraded"), 1);
  EXPECT_EQ(h->GetDatabaseVersion(), 19);
  EXPECT_EQ(h->GetParameterInt32("HeavyOperationsPostponed"), 1);
  EXPECT_FALSE(h->recreated());
  EXPECT_EQ(Feature(*h, 20114), "70");
  EXPECT_EQ(Scalar(*h, "select count(*) from filelist;"), 0);  // step 18 empties it
  EXPECT_EQ(Scalar(*h, "select uploaded from ul_chunk where id = 3;"), 0);
  EXPECT_EQ(Scalar(*h, "select count(*) from sb_file;"), 0);  // steps 16 and 17 rebuild it empty
  EXPECT_EQ(Scalar(*h, "select revision from sb_process where id = 8;"), 0);
  EXPECT_EQ(Scalar(*h, "select count(*) from pragma_table_info('sb_file') where name = 'sig7';"),
            1);
}

TEST_F(DbStartupTest, FailingUpgradeStepRecoversTheSettings) {
  // Version 13 without the table that step 13 rebuilds.
  MakeFile(
      "CREATE TABLE config (name CHAR(20) PRIMARY KEY, value BLOB DEFAULT NULL);"
      "CREATE TABLE features (feature INTEGER PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO config VALUES ('DatabaseVersion', x'0D000000'), ('Installation', "
      "x'0102030405060708');"
      "INSERT INTO features VALUES (20106, '1'), (6, '3.2-b3');");
  LogCapture log;
  bool ok = false;
  auto h = Start(&ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(log.contains("step 13"));
  EXPECT_EQ(h->initState(), 3);
  EXPECT_TRUE(h->recreated());
  EXPECT_TRUE(fs::exists(db_path_ + ".old"));
  EXPECT_EQ(Feature(*h, 20106), "1");
  auto inst = h->GetParameter("Installation");
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->size(), 8u);
  EXPECT_EQ(h->GetDatabaseVersion(), 19);  // the new file's own version
  EXPECT_EQ(Scalar(*h, "select count(*) from sqlite_master where name = 'ul_chunk';"), 1);
}

TEST_F(DbStartupTest, DowngradeIsRefused) {
  MakeFile(
      "CREATE TABLE config (name CHAR(20) PRIMARY KEY, value BLOB DEFAULT NULL);"
      "CREATE TABLE features (feature INTEGER PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO config VALUES ('DatabaseVersion', x'14000000');"
      "INSERT INTO features VALUES (20106, '1');");
  std::ofstream(db_path_ + ".old") << "an older retired file";
  bool ok = false;
  auto h = Start(&ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(h->downgradeRefused());
  EXPECT_TRUE(h->recreated());
  EXPECT_EQ(h->initState(), 2);
  EXPECT_EQ(Feature(*h, 20106), "0");  // the default: nothing carried over
  // The older retired file stays; the refused one goes beside it.
  EXPECT_EQ(fs::file_size(db_path_ + ".old"), 21u);
  EXPECT_GT(fs::file_size(db_path_ + ".old.2"), 1000u);
}

// Every retirement keeps the first retired file; past the bound the newest
// slot is reused.
TEST_F(DbStartupTest, RetiredFilesAreBounded) {
  for (int round = 1; round <= 5; ++round) {
    DBHandlerGeneric h(vyk::u16(db_path_));
    std::ofstream(db_path_) << "retired " << round;
    ASSERT_TRUE(h.MoveDatabaseAside());
  }
  auto text = [](const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  EXPECT_EQ(text(db_path_ + ".old"), "retired 1");
  EXPECT_EQ(text(db_path_ + ".old.2"), "retired 2");
  EXPECT_EQ(text(db_path_ + ".old.3"), "retired 3");
  EXPECT_EQ(text(db_path_ + ".old.4"), "retired 5");
  EXPECT_FALSE(fs::exists(db_path_ + ".old.5"));
  EXPECT_FALSE(fs::exists(db_path_));
}

TEST_F(DbStartupTest, DamageFoundLiveIsRecoveredAtTheNextStart) {
  bool ok = false;
  Start(&ok).reset();
  ASSERT_TRUE(ok);
  int root = 0, page_size = 0;
  {
    DBHandler h(vyk::u16(db_path_));
    ASSERT_TRUE(h.OpenDB(false));
    ASSERT_TRUE(h.SetFeature(20114, "77"));
    ASSERT_TRUE(h.SetFeature(20100, "1"));
    ASSERT_TRUE(h.SetParameter("ClientID", "0123456789ABCDEF0123456789ABCDEF", 32));
    ASSERT_TRUE(h.SetParameterInt32("HeavyOperationsPostponed", 0));
    root = Scalar(h, "select rootpage from sqlite_master where name = 'messaging';");
    page_size = Scalar(h, "pragma page_size;");
  }
  ASSERT_GT(root, 1);

  // Another writer zeroes the messaging table's root page and bumps the
  // change counter, so every connection rereads the file.
  uint8_t key[kFileKeySize];
  DeriveFileLayerKey(dbtest::kDefaultPhrase, key, sizeof key);
  {
    int fd = ::open(db_path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> page(size_t(page_size), 0);
    uint64_t off = uint64_t(root - 1) * uint64_t(page_size);
    XorFileCipher(page.data(), page.size(), off, key);
    ASSERT_EQ(::pwrite(fd, page.data(), page.size(), off), page_size);
    uint8_t counter[4];
    ASSERT_EQ(::pread(fd, counter, 4, 24), 4);
    XorFileCipher(counter, 4, 24, key);
    counter[3] = uint8_t(counter[3] + 1);
    XorFileCipher(counter, 4, 24, key);
    ASSERT_EQ(::pwrite(fd, counter, 4, 24), 4);
    ::close(fd);
  }
  {
    DBHandler h(vyk::u16(db_path_));
    ASSERT_TRUE(h.OpenDB(false));
    EXPECT_THROW(h.db()->execScalar("select count(*) from messaging;"), SQLiteException);
  }
  ASSERT_TRUE(fs::exists(path("recover.db")));

  NewProcess();
  LogCapture log;
  auto h = Start(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(h->initState(), 3);
  EXPECT_TRUE(h->recreated());
  EXPECT_FALSE(h->downgradeRefused());
  EXPECT_EQ(log.count("Found features from recover.db"), 1);
  EXPECT_EQ(log.count("Local features restored"), 1);
  EXPECT_FALSE(fs::exists(path("recover.db")));
  EXPECT_TRUE(fs::exists(db_path_ + ".old"));
  EXPECT_FALSE(DescriptorOpenOn(".old"));
  EXPECT_EQ(Feature(*h, 20114), "77");
  EXPECT_EQ(Feature(*h, 20100), "1");
  auto id = h->GetParameter("ClientID");
  ASSERT_TRUE(id);
  EXPECT_EQ(std::string(id->begin(), id->end()), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(Scalar(*h, "select count(*) from messaging;"), 0);  // the new, sound table
  EXPECT_EQ(h->GetDatabaseVersion(), 19);
  h.reset();

  // The start after that finds a current database and leaves it alone.
  auto next = Start(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(next->initState(), 0);
  EXPECT_FALSE(next->recreated());
}

// Damage found while running: from then on nothing reaches the damaged file,
// so every change the service acknowledged is in the recovery copy and
// survives the restart; nothing is acknowledged that the restart drops.
TEST_F(DbStartupTest, NoWriteIsAcknowledgedAfterLiveDamage) {
  bool ok = false;
  auto h = Start(&ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(h->SetFeature(20006, "777"));
  int root = Scalar(*h, "select rootpage from sqlite_master where name = 'messaging';");
  int page_size = Scalar(*h, "pragma page_size;");
  // A writer of another component is in the middle of a transaction.
  DBHandlerGeneric writer(vyk::u16(db_path_));
  ASSERT_TRUE(writer.OpenDB(true));
  writer.db()->execDML("BEGIN; insert or replace into features values (20007, '9');");

  uint8_t key[kFileKeySize];
  DeriveFileLayerKey(dbtest::kDefaultPhrase, key, sizeof key);
  {
    int fd = ::open(db_path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> page(size_t(page_size), 0x33);
    uint64_t off = uint64_t(root - 1) * uint64_t(page_size);
    XorFileCipher(page.data(), page.size(), off, key);
    ASSERT_EQ(::pwrite(fd, page.data(), page.size(), off), page_size);
    ::close(fd);
  }
  // Reading the root page from the file, not a cache.
  {
    DBHandlerGeneric reader(vyk::u16(db_path_));
    ASSERT_TRUE(reader.OpenDB(true));
    EXPECT_THROW(reader.db()->execScalar("select count(*) from messaging;"), SQLiteException);
  }
  ASSERT_TRUE(fs::exists(path("recover.db")));
  EXPECT_TRUE(ServiceDatabaseWritesRefused());

  LogCapture log;
  EXPECT_THROW(writer.db()->execDML("COMMIT;"), SQLiteException);
  writer.CloseDB();  // rolls back
  EXPECT_FALSE(h->SetFeature(20006, "778"));
  EXPECT_FALSE(h->SetParameterInt32("HeavyOperationsPostponed", 1));
  EXPECT_TRUE(log.contains("writes wait for the restart"));
  EXPECT_EQ(Feature(*h, 20006), "777");  // reading goes on
  h.reset();

  NewProcess();
  h = Start(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(h->initState(), 3);
  EXPECT_FALSE(ServiceDatabaseWritesRefused());
  EXPECT_EQ(Feature(*h, 20006), "777");
  EXPECT_NE(Feature(*h, 20007), "9");
  EXPECT_TRUE(h->SetFeature(20006, "779"));
}

// A file damaged while the service was down: the start retires it, opens a
// new database and carries over what the damaged copy still gives.
TEST_F(DbStartupTest, DamagedFileAtStartIsRetired) {
  struct Case {
    const char* name;
    uint64_t offset;  // of the clear bytes overwritten
    size_t size;
  };
  for (const Case& c :
       {Case{"whole file", 0, 1 << 20}, Case{"header", 0, 100}, Case{"schema page", 100, 3996}}) {
    SCOPED_TRACE(c.name);
    for (const char* side : {"", ".old", "-wal", "-shm", ".old-wal"}) fs::remove(db_path_ + side);
    ASSERT_FALSE(fs::exists(path("recover.db")));
    NewProcess();
    bool ok = false;
    {
      auto h = Start(&ok);
      ASSERT_TRUE(ok);
      ASSERT_TRUE(h->SetFeature(20114, "77"));
    }
    SetConnectionPool(nullptr);
    pool_.reset();  // the last connection folds the log into the file
    ASSERT_FALSE(fs::exists(db_path_ + "-wal"));
    {
      uint8_t key[kFileKeySize];
      DeriveFileLayerKey(dbtest::kDefaultPhrase, key, sizeof key);
      size_t size = std::min<size_t>(c.size, fs::file_size(db_path_) - c.offset);
      std::vector<uint8_t> junk(size, 0x5a);
      XorFileCipher(junk.data(), junk.size(), c.offset, key);
      int fd = ::open(db_path_.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), off_t(c.offset)), ssize_t(junk.size()));
      ::close(fd);
    }
    NewProcess();
    LogCapture log;
    auto h = Start(&ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(h->initState(), 2);
    EXPECT_TRUE(h->recreated());
    EXPECT_EQ(log.count("DB recovered and opened"), 1);
    EXPECT_TRUE(fs::exists(db_path_ + ".old"));
    EXPECT_FALSE(fs::exists(path("recover.db")));
    EXPECT_TRUE(h->db()->integrityCheck());
    EXPECT_EQ(Feature(*h, 20114), "50");  // the default: the copy gave nothing
    EXPECT_EQ(h->GetDatabaseVersion(), 19);
  }
}

// The newest commits may live in the write-ahead log only: the recovery copy
// takes the log along, and the retired file keeps its own.
TEST_F(DbStartupTest, RecoveryCopyAndRetiredFileKeepTheirLogs) {
  bool ok = false;
  auto h = Start(&ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(h->SetFeature(20114, "78"));
  ASSERT_GT(fs::file_size(db_path_ + "-wal"), 0u);  // the pool keeps it open: not folded in
  CreateRecoveryMarker();
  ASSERT_TRUE(fs::exists(path("recover.db-wal")));
  {
    // Another process's log, left over, must not be taken for the new one's.
    std::ofstream(db_path_ + ".old-wal") << std::string(5000, 'w');
  }
  h.reset();
  NewProcess();
  LogCapture log;
  h = Start(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(h->initState(), 3);
  EXPECT_EQ(Feature(*h, 20114), "78");
  for (const char* gone : {"recover.db", "recover.db-wal", "recover.db-shm"})
    EXPECT_FALSE(fs::exists(path(gone))) << gone;
  h.reset();
  SetConnectionPool(nullptr);
  pool_.reset();
  DBHandlerGeneric old(vyk::u16(db_path_ + ".old"));
  ASSERT_TRUE(old.OpenDB(true));
  EXPECT_TRUE(old.db()->integrityCheck());
  EXPECT_EQ(Feature(old, 20114), "78");
}

// A full disk (or any failure that is not damage) during the start keeps
// the sound file as it is: the start fails and the next one, with space
// again, finds the settings.
TEST_F(DbStartupTest, FullDiskAtStartKeepsTheDatabase) {
  const std::pair<int, uint32_t> faults[] = {{SQLITE_FULL, ERROR_DISK_FULL},
                                             {SQLITE_IOERR, kIoDeviceError}};
  for (auto [code, reported] : faults) {
    SCOPED_TRACE(code);
    for (const char* side : {"", ".old", "-wal", "-shm"}) fs::remove(db_path_ + side);
    NewProcess();
    bool ok = false;
    {
      auto h = Start(&ok);
      ASSERT_TRUE(ok);
      ASSERT_TRUE(h->SetFeature(20006, "555"));
      // An older file: the start has an upgrade step to write.
      ASSERT_TRUE(h->SetParameterInt32("DatabaseVersion", 18));
    }
    SetConnectionPool(nullptr);
    pool_.reset();
    {
      dbtest::FailingWrites full(code);
      NewProcess();
      LogCapture log;
      auto h = Start(&ok);
      EXPECT_FALSE(ok);
      EXPECT_GT(full.refused(), 0);
      EXPECT_FALSE(h->recreated());
      EXPECT_TRUE(log.contains("kept"));
      EXPECT_EQ(DatabaseStartFailure(), reported) << "what the failed start reports to the manager";
      h.reset();
      SetConnectionPool(nullptr);
      pool_.reset();
    }
    EXPECT_FALSE(fs::exists(db_path_ + ".old"));
    EXPECT_FALSE(fs::exists(path("recover.db")));
    NewProcess();
    auto h = Start(&ok);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(h->recreated());
    EXPECT_EQ(Feature(*h, 20006), "555");
    EXPECT_EQ(h->GetDatabaseVersion(), 19);
  }
}

TEST_F(DbStartupTest, GarbageMarkerGivesAnEmptyDatabase) {
  bool ok = false;
  {
    auto h = Start(&ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(h->SetFeature(20114, "77"));
  }
  std::ofstream(path("recover.db")) << std::string(5000, 'x');
  NewProcess();
  auto h = Start(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(h->initState(), 2);
  EXPECT_TRUE(h->recreated());
  EXPECT_FALSE(fs::exists(path("recover.db")));
  std::vector<FeatureValue> all;
  EXPECT_FALSE(h->GetAllFeatures(&all));
  EXPECT_EQ(Feature(*h, 20114), "50");
}

TEST_F(DbStartupTest, NoConnectionRetiresNothing) {
  bool ok = false;
  Start(&ok).reset();
  ASSERT_TRUE(ok);
  SetConnectionPool(nullptr);
  auto h = Start(&ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(h->recreated());
  EXPECT_TRUE(fs::exists(db_path_));
  EXPECT_FALSE(fs::exists(db_path_ + ".old"));
}

// A second process waits for the first one's start, then leaves the
// database alone; past the time limit it gives up.
TEST_F(DbStartupTest, SecondProcessWaitsForTheFirst) {
  StartupLock first;
  ASSERT_EQ(first.Acquire(), StartupLock::Outcome::Owned);
  struct Case {
    uint32_t limit_ms;
    int hold_ms;
    int exit_code;
  } cases[] = {{5000, 300, 0}, {100, 600, 1}};
  for (const Case& c : cases) {
    if (c.limit_ms != 5000) {
      ASSERT_EQ(first.Acquire(), StartupLock::Outcome::Owned);
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetStartupLockTimeout(c.limit_ms);
      SetConnectionPool(nullptr);
      DBHandler h(vyk::u16(path("waiter.rdb")));
      h.CreateTables();
      ::_exit(h.InitializeDB() ? 0 : 1);
    }
    ::usleep(useconds_t(c.hold_ms) * 1000);
    int status = 0;
    if (c.exit_code == 0) {
      EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "did not wait";
    }
    first.Release();
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.limit_ms;
    EXPECT_FALSE(fs::exists(path("waiter.rdb"))) << "the waiting process opened the database";
  }
}

TEST_F(DbStartupTest, LockFolderMustBePrivate) {
  fs::create_directories(root_ / "run" / "lock");
  ::chmod((root_ / "run" / "lock").c_str(), 0777);
  StartupLock lock;
  EXPECT_EQ(lock.Acquire(), StartupLock::Outcome::Failed);
  bool ok = true;
  Start(&ok);
  EXPECT_FALSE(ok);

  fs::remove(root_ / "run" / "lock");
  fs::create_directories(root_ / "elsewhere");
  ::chmod((root_ / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "run" / "lock");
  EXPECT_EQ(lock.Acquire(), StartupLock::Outcome::Failed);

  fs::remove(root_ / "run" / "lock");
  EXPECT_EQ(lock.Acquire(), StartupLock::Outcome::Owned);
  struct stat st;
  ASSERT_EQ(::stat((root_ / "run" / "lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
