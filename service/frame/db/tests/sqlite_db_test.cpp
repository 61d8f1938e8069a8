// The wrapper: error texts, statements and the cache, queries, transactions,
// the recovery marker and the lock-wait loop between connections.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/base/utf.h"
#include "service/frame/db/connection.h"
#include "service/frame/db/sqlite_db.h"
#include "service/frame/db/tests/db_test_support.h"

namespace {

using dbtest::DbTest;
using vyk::test::LogCapture;

std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Runs fn, expecting an SQLiteException; returns it.
template <class F>
SQLiteException Catch(F fn) {
  try {
    fn();
  } catch (const SQLiteException& e) {
    return e;
  }
  ADD_FAILURE() << "no SQLiteException";
  return SQLiteException("", -1, nullptr);
}

TEST(SQLiteException, Texts) {
  const struct {
    const char* context;
    int code;
    const char* message;
    const char* text;
  } cases[] = {
      {"SQLiteDB::execDML", 1, "no such table: x",
       "SQLiteDB::execDML: SQLITE_ERROR (1): no such table: x"},
      {"SQLiteStatement::execDML", 0, "not an error",
       "SQLiteStatement::execDML: SQLITE_OK (0): not an error"},
      {"a", 6, nullptr, "a: SQLITE_LOCKED (6)"},
      {"", 25, "m", "SQLITE_RANGE (25): m"},
      {"x", 26, nullptr, "x: UNKNOWN_ERROR (26)"},
      {"x", 100, nullptr, "x: SQLITE_ROW (100)"},
      {"x", 101, nullptr, "x: SQLITE_DONE (101)"},
      {"x", 1000, "Invalid scalar query", "x: CPPSQLITE_ERROR (1000): Invalid scalar query"},
      {"x", 2000, nullptr, "x: UNKNOWN_ERROR (2000)"},
      {"x", -1, nullptr, "x: UNKNOWN_ERROR (-1)"},
  };
  for (const auto& c : cases) {
    SQLiteException e(c.context, c.code, c.message);
    EXPECT_STREQ(e.what(), c.text);
    EXPECT_EQ(e.errorCode(), c.code);
  }
}

class DbWrapperTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db_ = OpenServiceConnection(path16("w.rdb"));
    db_->execDML("create table t (i integer, s text, b blob);");
  }
  void TearDown() override {
    db_.reset();
    DbTest::TearDown();
  }
  std::unique_ptr<SQLiteDB> db_;
};

TEST_F(DbWrapperTest, BindAndReadEveryType) {
  SQLiteStatement st = db_->compileStatement("insert into t values (?, ?, ?);");
  st.bind(1, int32_t(-65535));
  st.bind(2, "eight");
  const unsigned char blob[] = {0, 1, 2, 0xFF};
  st.bind(3, blob, 4);
  EXPECT_EQ(st.execDML(), 1);
  st.bind(1, int64_t(1) << 40);
  st.bind(2, u"sixteen \u00e9");
  st.bindNull(3);
  EXPECT_EQ(st.execDML(), 1);
  st.bind(1, int32_t(7));
  st.bind(2, std::string_view("with\0nul", 8));
  st.bind(3, static_cast<const char*>(nullptr));
  EXPECT_EQ(st.execDML(), 1);
  EXPECT_EQ(db_->lastRowId(), 3);

  SQLiteQuery q = db_->execQuery("select i, s, b from t order by rowid;");
  ASSERT_FALSE(q.eof());
  EXPECT_EQ(q.numFields(), 3);
  EXPECT_EQ(q.getIntField(0), -65535);
  EXPECT_STREQ(q.getStringField("s"), "eight");
  int n = 0;
  const unsigned char* p = q.getBlobField(2, n);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::memcmp(p, blob, 4), 0);
  q.nextRow();
  EXPECT_EQ(q.getInt64Field("i"), int64_t(1) << 40);
  EXPECT_EQ(std::u16string(q.getString16Field(1)), u"sixteen \u00e9");
  EXPECT_TRUE(q.fieldIsNull(2));
  EXPECT_STREQ(q.getStringField(2, "dflt"), "dflt");
  EXPECT_EQ(q.getIntField("b", 99), 99);
  q.nextRow();
  EXPECT_EQ(q.fieldDataType(1), SQLITE_TEXT);
  q.nextRow();
  EXPECT_TRUE(q.eof());
}

TEST_F(DbWrapperTest, FixedMessagesOfTheWrappersOwnFailures) {
  SQLiteQuery q = db_->execQuery("select i from t;");
  const struct {
    std::function<void()> fn;
    int code;
    const char* text;
  } cases[] = {
      {[&] { q.fieldDataType(1); }, 1000,
       "SQLiteQuery::fieldDataType: CPPSQLITE_ERROR (1000): Invalid field index requested"},
      {[&] { q.fieldIndex("I"); }, 1000,  // names compare case-sensitively
       "SQLiteQuery::fieldIndex: CPPSQLITE_ERROR (1000): Invalid field name requested"},
      {[&] { q.fieldIndex(nullptr); }, 1000,
       "SQLiteQuery::fieldIndex: CPPSQLITE_ERROR (1000): Invalid field name requested"},
      {[&] {
         int n;
         q.getBlobField(-1, n);
       },
       1000, "SQLiteQuery::getBlobField: CPPSQLITE_ERROR (1000): Invalid field index requested"},
      {[&] { db_->execScalar("select i from t;"); }, 1000,
       "SQLiteDB::execScalar: CPPSQLITE_ERROR (1000): Invalid scalar query"},
      {[&] { SQLiteDB().execDML("select 1;"); }, 1000,
       "SQLiteDB::checkDB: CPPSQLITE_ERROR (1000): Database not open"},
      {[&] { SQLiteStatement().execDML(); }, 1000,
       "SQLiteStatement::checkDB: CPPSQLITE_ERROR (1000): Database not open"},
      {[&] { SQLiteQuery().nextRow(); }, 1000,
       "SQLiteQuery::checkVM: CPPSQLITE_ERROR (1000): Null Virtual Machine pointer"},
      // A DML statement that yields a row fails with the reset's code: 0.
      {[&] { db_->compileStatement("select 1;").execDML(); }, 0,
       "SQLiteStatement::execDML: SQLITE_OK (0): not an error"},
      {[&] { db_->execDML("insert into nowhere values (1);"); }, 1,
       "SQLiteDB::execDML: SQLITE_ERROR (1): no such table: nowhere"},
      {[&] { db_->compileStatement("select ?;").bind(2, int32_t(1)); }, 25,
       "SQLiteStatement::bind: SQLITE_RANGE (25): Error binding int param"},
  };
  for (const auto& c : cases) {
    SQLiteException e = Catch(c.fn);
    EXPECT_EQ(e.errorCode(), c.code) << c.text;
    EXPECT_STREQ(e.what(), c.text);
  }
  // The scalar of a real row.
  EXPECT_EQ(db_->execScalar("select count(*) + 5 from t;"), 5);
  EXPECT_EQ(db_->execScalar("select null;"), 0);
}

TEST_F(DbWrapperTest, StatementCacheHoldsOneHundredTexts) {
  std::vector<sqlite3_stmt*> first;
  size_t before = db_->cachedStatementCount();
  for (size_t i = 0; db_->cachedStatementCount() < SQLiteDB::kMaxCachedStatements; ++i) {
    SQLiteStatement st = db_->compileStatement(("select " + std::to_string(i) + ";").c_str());
    EXPECT_TRUE(st.isCached());
    first.push_back(st.handle());
  }
  ASSERT_EQ(first.size(), SQLiteDB::kMaxCachedStatements - before);
  // Same text: the same prepared statement.
  EXPECT_EQ(db_->compileStatement("select 0;").handle(), first[0]);
  // A new text past the limit: uncached, owned (and finalized) by its holder.
  {
    SQLiteStatement extra = db_->compileStatement("select 'extra';");
    EXPECT_FALSE(extra.isCached());
    SQLiteQuery q = extra.execQuery();
    EXPECT_STREQ(q.getStringField(0), "extra");
  }
  EXPECT_EQ(db_->cachedStatementCount(), SQLiteDB::kMaxCachedStatements);
  // A cached statement is reset when its query goes, so it can run again.
  for (int round = 0; round < 2; ++round) {
    SQLiteQuery q = db_->compileStatement("select 0;").execQuery();
    EXPECT_EQ(q.getIntField(0, -1), 0);
  }
}

TEST_F(DbWrapperTest, TransactionsCommitRollBackAndRefuseDoubleCommit) {
  SQLiteDB* slot = db_.get();
  {
    SQLiteTransaction tx(&slot);
    db_->execDML("insert into t (i) values (1);");
    tx.commit();
    SQLiteException e = Catch([&] { tx.commit(); });
    EXPECT_EQ(e.errorCode(), 1000);
    EXPECT_STREQ(e.what(),
                 "SQLiteTransaction::commit: CPPSQLITE_ERROR (1000): Double commit for the same "
                 "transaction");
  }
  {
    SQLiteTransaction tx(&slot);
    db_->execDML("insert into t (i) values (2);");
  }  // no commit: rolled back
  EXPECT_EQ(slot, db_.get());
  EXPECT_EQ(db_->execScalar("select count(*) from t;"), 1);
  // Nothing open: a rollback answers SQLite's "no transaction" code at once.
  EXPECT_EQ(db_->rollbackTransaction(), SQLITE_ERROR);

  EXPECT_TRUE(db_->tableExists("t"));
  EXPECT_FALSE(db_->tableExists("t' or '1'='1"));
}

TEST_F(DbWrapperTest, ExecDmlRunsEveryStatementOfAText) {
  EXPECT_EQ(db_->execDML("insert into t (i) values (1); insert into t (i) values (2);"
                         " update t set s = 'x'; -- trailing comment"),
            2);
  EXPECT_EQ(db_->execScalar("select count(*) from t where s = 'x';"), 2);
}

TEST_F(DbTest, IntegrityCheckAndTheRecoveryMarker) {
  LogCapture log;
  const std::string db = path("svc.rdb");
  SetServiceDatabasePath(vyk::u16(db));
  {
    auto c = OpenServiceConnection(vyk::u16(db));
    c->execDML("create table big (x text); create index big_x on big(x);");
    for (int i = 0; i < 200; ++i)
      c->execDML(
          ("insert into big values ('" + std::string(300, char('a' + i % 26)) + "');").c_str());
    EXPECT_TRUE(c->integrityCheck());
  }
  ASSERT_FALSE(std::filesystem::exists(path("recover.db")));

  // Damage a page in the middle of the file.
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 5 + 100);
    std::string junk(2000, '\x5c');
    f.write(junk.data(), std::streamsize(junk.size()));
  }
  {
    auto c = OpenServiceConnection(vyk::u16(db));
    EXPECT_FALSE(c->integrityCheck());
  }

  // A file that is no database at all: code 26, and the marker is a copy.
  const std::string garbage(8192, 'g');
  std::ofstream(db, std::ios::binary | std::ios::trunc) << garbage;
  std::filesystem::remove(path("recover.db"));
  for (int round = 0; round < 2; ++round) {
    // The connection opens (so the start-up can recover); its first
    // statement fails.
    auto c = OpenServiceConnection(vyk::u16(db));
    SQLiteException e = Catch([&] { c->tableExists("config"); });
    EXPECT_EQ(e.errorCode(), SQLITE_NOTADB);
    EXPECT_NE(std::string(e.what()).find("UNKNOWN_ERROR (26)"), std::string::npos) << e.what();
    ASSERT_TRUE(std::filesystem::exists(path("recover.db")));
    if (round == 0) {
      EXPECT_TRUE(Slurp(path("recover.db")) == garbage);
      // A marker that exists is never written over.
      std::ofstream(path("recover.db"), std::ios::trunc) << "first";
    }
  }
  EXPECT_EQ(Slurp(path("recover.db")), "first");
  EXPECT_GE(log.count("File " + path("recover.db") + " created"), 1);
  EXPECT_EQ(log.count("cannot be created"), 0);

  SetServiceDatabasePath(u"");
  CreateRecoveryMarker();
  EXPECT_EQ(log.count("SQL_CREATE_RECOVERY_MARKER defined but base path is empty"), 1);
}

// Two connections of one process on one file share the cache; the second
// meets the first one's table lock as SQLITE_LOCKED.
class DbLockTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    a_ = OpenServiceConnection(path16("lock.rdb"));
    b_ = OpenServiceConnection(path16("lock.rdb"));
    a_->execDML("create table t1 (x); create table t2 (x); insert into t1 values (1);");
    saved_ = GetLockWaitPolicy();
  }
  void TearDown() override {
    SetLockWaitPolicy(saved_);
    a_.reset();
    b_.reset();
    DbTest::TearDown();
  }
  std::unique_ptr<SQLiteDB> a_, b_;
  LockWaitPolicy saved_;
};

TEST_F(DbLockTest, WaiterIsWokenByTheUnlock) {
  LogCapture log;
  a_->execDML("begin; insert into t1 values (2);");
  std::atomic<int> seen{-1};
  std::thread reader([&] {
    try {
      seen = b_->execScalar("select count(*) from t1;");
    } catch (const SQLiteException& e) {
      ADD_FAILURE() << e.what();
    }
  });
  // Commit once the reader is waiting.
  while (log.count("wait iteration begin 0") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  a_->execDML("commit;");
  reader.join();
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(log.count("Wait completed successfully"), 1);
  EXPECT_EQ(log.count("Wait failed"), 0);
}

TEST_F(DbLockTest, LockNeverReleasedEndsAfterFiveFailedWaits) {
  LogCapture log;
  SetLockWaitPolicy({20, 100000, 100000, 5});
  a_->execDML("begin; insert into t1 values (2);");
  SQLiteStatement st = b_->compileStatement("select count(*) from t1;");
  SQLiteException e = Catch([&] { st.execQuery(); });
  EXPECT_EQ(e.errorCode(), SQLITE_LOCKED);
  EXPECT_EQ(log.count("Wait failed - 258"), 6);  // the sixth failed wait ends the loop
  // The time limit ends it at the first check once it has passed.
  SetLockWaitPolicy({20, 50, 100000, 1000});
  e = Catch([&] { b_->execDML("insert into t1 values (3);"); });
  EXPECT_EQ(e.errorCode(), SQLITE_LOCKED);
  EXPECT_LE(log.count("Wait failed - 258"), 6 + 4);
  a_->execDML("rollback;");
  EXPECT_EQ(b_->execScalar("select count(*) from t1;"), 1);
}

TEST_F(DbLockTest, DeadlockIsRefusedAtOnce) {
  LogCapture log;
  // b reads t2 inside a transaction (read lock kept); a writes t1.
  b_->execDML("begin;");
  EXPECT_EQ(b_->execScalar("select count(*) from t2;"), 0);
  a_->execDML("begin; insert into t1 values (2);");
  std::atomic<int> a_rows{-1};
  std::thread writer([&] {
    try {
      a_rows = a_->execDML("insert into t2 values (9);");  // waits for b
      a_->execDML("commit;");
    } catch (const SQLiteException& e) {
      ADD_FAILURE() << e.what();
    }
  });
  // Only once a's registration is in does b's close the cycle.
  while (log.count("unlock notification registered") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // b now waits for a, which waits for b: SQLite refuses the registration.
  SQLiteException e = Catch([&] { b_->execScalar("select count(*) from t1;"); });
  EXPECT_EQ(e.errorCode(), SQLITE_LOCKED);
  EXPECT_EQ(log.count("unlock notification refused"), 1);
  EXPECT_EQ(log.count("Wait failed"), 0);
  b_->execDML("rollback;");  // releases a
  writer.join();
  EXPECT_EQ(a_rows, 1);
  EXPECT_EQ(b_->execScalar("select count(*) from t2;"), 1);
}

}  // namespace
