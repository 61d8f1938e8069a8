// The connection pool, the handlers that borrow from it and the SQL
// functions every connection carries.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/base/utf.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/resource_pool.h"
#include "service/frame/db/tests/db_test_support.h"

namespace {

using vyk::test::LogCapture;

class DbPoolTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    pool_ = std::make_unique<SQLitePool>();
    pool_->set_path(path16("pool.rdb"));
    SetConnectionPool(pool_.get());
  }
  void TearDown() override {
    SetConnectionPool(nullptr);
    pool_.reset();
    DbTest::TearDown();
  }
  template <class F>
  static std::string PoolError(F fn) {
    try {
      fn();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  }
  std::unique_ptr<SQLitePool> pool_;
};

TEST_F(DbPoolTest, FirstBorrowOpensTheWholePool) {
  EXPECT_EQ(pool_->size(), 150u);
  DBHandler h(path16("pool.rdb"));
  ASSERT_TRUE(h.OpenDB(false));
  EXPECT_FALSE(h.ownConnection());
  EXPECT_EQ(pool_->in_use_count(), 1u);
  EXPECT_EQ(pool_->idle_count(), 149u);
  h.CloseDB();
  EXPECT_FALSE(h.IsOpen());
  EXPECT_EQ(pool_->in_use_count(), 0u);
  EXPECT_EQ(pool_->idle_count(), 150u);
  h.CloseDB();  // nothing to do
  EXPECT_EQ(pool_->idle_count(), 150u);
}

TEST_F(DbPoolTest, SecondBorrowerOfASizeOnePoolWaitsForTheFirst) {
  LogCapture log;
  pool_->resize(1);
  DBHandler first(path16("pool.rdb"));
  ASSERT_TRUE(first.OpenDB(false));
  SQLiteDB* conn = first.db();
  DBHandler second(path16("pool.rdb"));
  std::atomic<bool> opened{false};
  std::thread t([&] { opened = second.OpenDB(false); });
  while (log.count("Pool: start waiting connection.") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(opened);
  first.CloseDB();
  t.join();
  EXPECT_TRUE(opened);
  EXPECT_EQ(second.db(), conn);  // the most recently returned goes out first
}

TEST_F(DbPoolTest, MisuseAndFailuresGiveNumberedErrors) {
  LogCapture log;
  SQLiteDB* c = pool_->allocate();
  pool_->release(c);
  EXPECT_EQ(PoolError([&] { pool_->release(c); }), "resource pool error 10");
  EXPECT_EQ(PoolError([&] { pool_->discard(c); }), "resource pool error 11");
  pool_->release(nullptr);
  pool_->discard(nullptr);

  // Size 0 and nothing in use: a borrow fails, the handler logs it.
  pool_->resize(0);
  EXPECT_EQ(pool_->idle_count(), 0u);
  DBHandler h(path16("pool.rdb"));
  EXPECT_FALSE(h.OpenDB(false));
  EXPECT_EQ(log.count("resource pool error 13"), 1);

  // A file that cannot be opened: creation fails inside rebalancing.
  pool_->set_path(path16("no/such/folder/x.rdb"));
  EXPECT_EQ(PoolError([&] { pool_->resize(2); }), "resource pool error 8");
  EXPECT_EQ(PoolError([&] { pool_->allocate(); }), "resource pool error 8");
  EXPECT_EQ(pool_->idle_count(), 0u);
  EXPECT_GE(log.count("SQLITE_CANTOPEN"), 1);

  // Without a pool a borrow simply fails.
  SetConnectionPool(nullptr);
  EXPECT_FALSE(h.OpenDB(false));
}

TEST_F(DbPoolTest, TeardownReportsConnectionsStillInUse) {
  LogCapture log;
  pool_->resize(2);
  SQLiteDB* c = pool_->allocate();
  SetConnectionPool(nullptr);
  pool_.reset();
  EXPECT_EQ(log.count("resource leak 9"), 1);
  EXPECT_EQ(log.count("resource pool operation 6"), 1);
  delete c;
}

TEST_F(DbPoolTest, BrokenPooledConnectionIsReplaced) {
  pool_->resize(1);
  DBHandler h(path16("pool.rdb"));
  ASSERT_TRUE(h.OpenDB(false));
  // With the only connection in use, the replacement must not wait for itself.
  ASSERT_TRUE(ReplacePooledConnection(h.connectionSlot()));
  ASSERT_NE(h.db(), nullptr);
  EXPECT_TRUE(pool_->is_in_use(h.db()));
  EXPECT_EQ(pool_->in_use_count(), 1u);
  EXPECT_EQ(pool_->idle_count(), 0u);
  EXPECT_EQ(h.db()->execScalar("select 7;"), 7);
  h.CloseDB();
  EXPECT_EQ(pool_->idle_count(), 1u);

  // A private connection is not the pool's to replace.
  DBHandler own(path16("pool.rdb"));
  ASSERT_TRUE(own.OpenDB(true));
  SQLiteDB* before = own.db();
  EXPECT_FALSE(ReplacePooledConnection(own.connectionSlot()));
  EXPECT_EQ(own.db(), before);
}

// Eight threads borrow, write in a transaction and return, sharing four
// connections; table locks between them are ridden out by unlock-notify.
TEST_F(DbPoolTest, EightThreadsShareTheConnections) {
  LogCapture log;
  applog_set_level(4);  // statement texts would flood the capture
  pool_->resize(4);
  {
    DBHandler h(path16("pool.rdb"));
    ASSERT_TRUE(h.OpenDB(false));
    h.db()->execDML("create table hits (thread integer, n integer);");
  }
  constexpr int kThreads = 8, kRounds = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kRounds; ++n) {
        DBHandler h(path16("pool.rdb"));
        if (!h.OpenDB(false)) {
          ++failures;
          continue;
        }
        try {
          SQLiteTransaction tx(h.connectionSlot());
          SQLiteStatement st = h.db()->compileStatement("insert into hits values (?, ?);");
          st.bind(1, t);
          st.bind(2, n);
          st.execDML();
          tx.commit();
        } catch (const SQLiteException& e) {
          ++failures;
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(log.count("Wait failed"), 0);  // every wait ended by a notification
  EXPECT_EQ(pool_->in_use_count(), 0u);
  EXPECT_EQ(pool_->idle_count(), 4u);
  DBHandler h(path16("pool.rdb"));
  ASSERT_TRUE(h.OpenDB(false));
  EXPECT_EQ(h.db()->execScalar("select count(*) from hits;"), kThreads * kRounds);
  EXPECT_EQ(h.db()->execScalar("select count(distinct thread * 1000 + n) from hits;"),
            kThreads * kRounds);
}

TEST_F(DbPoolTest, SqlFunctionsOfEveryConnection) {
  DBHandlerGeneric h(path16("f.rdb"));
  ASSERT_TRUE(h.OpenDB(true));
  const struct {
    const char* expr;
    const char* want;  // quote() of the result
  } cases[] = {
      {"blob2int(x'01020304', 4)", "67305985"},
      {"blob2int(x'FFFFFFFF05', 5)", "-1"},
      {"blob2int(x'010203', 3)", "0"},
      {"blob2int(x'01020304', 0)", "0"},
      {"blob2int(x'01020304', 4294967296)", "0"},  // low 32 bits are 0
      {"blob2int('abcd', 4)", "0"},
      {"int2blob(258)", "X'02010000'"},
      {"int2blob(-1)", "X'FFFFFFFF'"},
      {"int2blob('258')", "NULL"},
      {"text2base64('00112233445566778899aabbccddeeff')", "'ABEiM0RVZneImaq7zN3u/w=='"},
      {"text2base64('00112233445566778899AABBCCDDEEFF')", "'ABEiM0RVZneImaq7zN3u/w=='"},
      {"text2base64('0011223344556677889aabbccddeeff')", "NULL"},
      {"text2base64('zz112233445566778899aabbccddeeff')", "NULL"},
      {"text2base64(x'00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff')", "NULL"},
  };
  for (const auto& c : cases) {
    SQLiteQuery q = h.db()->execQuery((std::string("select quote(") + c.expr + ");").c_str());
    EXPECT_STREQ(q.getStringField(0), c.want) << c.expr;
  }
}

TEST(DbUnixTime, FromFileTime) {
  EXPECT_EQ(FileTimeToUnixMs(FILETIME{0, 0}), 0);
  EXPECT_EQ(FileTimeToUnixMs(vyk::filetime_from_ticks(vyk::kFiletimeUnixEpoch + 12345678)), 1234);
  int64_t now = GetUnixTimeMs();
  EXPECT_GT(now, 1600000000000);  // after September 2020
}

}  // namespace
