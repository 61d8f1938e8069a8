// The schema as created, and the upgrade steps run on an old database.
#include <map>
#include <string>

#include "platform/base/utf.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/tests/db_test_support.h"

namespace {

// "name|type|notnull|default|pk" of every column, per table, plus the index
// list: what two schemas must agree on.
std::map<std::string, std::string> Describe(SQLiteDB& db) {
  std::map<std::string, std::string> out;
  SQLiteQuery tables = db.execQuery(
      "select type, name from sqlite_master where name not like 'sqlite_autoindex%' order by "
      "name;");
  for (; !tables.eof(); tables.nextRow()) {
    std::string type = tables.getStringField(0), name = tables.getStringField(1);
    if (type != "table") {
      out[type + " " + name] = "";
      continue;
    }
    std::string cols;
    SQLiteQuery q = db.execQuery(("pragma table_info('" + name + "');").c_str());
    for (; !q.eof(); q.nextRow())
      cols += std::string(q.getStringField(1)) + "|" + q.getStringField(2) + "|" +
              q.getStringField(3) + "|" + q.getStringField(4, "-") + "|" + q.getStringField(5) +
              ";";
    out["table " + name] = cols;
  }
  return out;
}

void RunCreateList(DBHandlerGeneric& h) {
  for (const auto& s : h.createStatements()) h.db()->execDML(s.c_str());
}

class DbSchemaTest : public dbtest::DbTest {};

TEST_F(DbSchemaTest, CreateListMakesTheTablesAndIsRepeatable) {
  DBHandlerGeneric generic(path16("g.rdb"));
  generic.CreateTables();
  EXPECT_EQ(generic.createStatements().size(), 7u);
  EXPECT_EQ(generic.GetSchemaVersion(), 4);

  DBHandler h(path16("s.rdb"));
  h.CreateTables();
  EXPECT_EQ(h.createStatements().size(), 10u);
  EXPECT_EQ(h.GetSchemaVersion(), 19);
  ASSERT_TRUE(h.OpenDB(true));
  RunCreateList(h);
  auto first = Describe(*h.db());
  int tables = 0, indexes = 0;
  for (const auto& [k, v] : first) (k.rfind("table ", 0) == 0 ? tables : indexes)++;
  EXPECT_EQ(tables, 19);  // 18 and sqlite_sequence
  EXPECT_EQ(indexes, 1);
  EXPECT_TRUE(first.count("index sig_index"));
  EXPECT_EQ(first["table features"], "feature|INTEGER|0|-|1;value|TEXT|1|-|0;");
  EXPECT_EQ(first["table config"], "name|CHAR(20)|0|-|1;value|BLOB|0|NULL|0;");

  RunCreateList(h);
  EXPECT_EQ(Describe(*h.db()), first);

  // Feature ids from 0xFFFF0001 up are stored as signed 32-bit values.
  SQLiteStatement st = h.db()->compileStatement("insert or replace into features values (?, ?);");
  st.bind(1, static_cast<int32_t>(0xFFFF0001u));
  st.bind(2, "x");
  st.execDML();
  EXPECT_EQ(h.db()->execScalar("select feature from features;"), -65535);
}

// A database of schema version 0 (the frame's tables in their first form)
// taken through every upgrade step ends equal to a created one, apart from
// the two documented differences.
TEST_F(DbSchemaTest, UpgradeStepsFromTheFirstForm) {
  DBHandler old(path16("old.rdb"));
  old.CreateTables();
  ASSERT_TRUE(old.OpenDB(true));
  SQLiteDB& db = *old.db();
  db.execDML(
      "CREATE TABLE config (name CHAR(20) PRIMARY KEY, value BLOB DEFAULT NULL);"
      "CREATE TABLE features (feature INTEGER PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE messaging (MsgId INTEGER PRIMARY KEY, Status TEXT NOT NULL,"
      " Content TEXT NOT NULL, Activated INTEGER NOT NULL, Inactivated INTEGER NOT NULL,"
      " Priority INTEGER NOT NULL, Duration INTEGER NOT NULL, Places BLOB, PlacesLen INTEGER,"
      " Arrival INTEGER NOT NULL, Count INTEGER NOT NULL);"
      "CREATE TABLE incoming (id INTEGER PRIMARY KEY AUTOINCREMENT, cmd INTEGER NOT NULL,"
      " msgid BLOB NOT NULL, body BLOB NOT NULL, priority INTEGER NOT NULL,"
      " timestamp INTEGER NOT NULL, expiration INTEGER NOT NULL);"
      "CREATE TABLE outgoing (id INTEGER PRIMARY KEY AUTOINCREMENT, cmd INTEGER NOT NULL,"
      " msgid BLOB NOT NULL, body BLOB NOT NULL, priority INTEGER NOT NULL,"
      " timestamp INTEGER NOT NULL, expiration INTEGER NOT NULL);"
      "CREATE TABLE filelist (ListId INTEGER NOT NULL, Value TEXT NOT NULL);"
      "INSERT INTO features VALUES (6, '3.0-2'), (7, '3.0-2');"
      "INSERT INTO messaging VALUES (5, 'approved', '<m/>', 1, 2, 3, 4, x'0700000000', 5, 6, 1);"
      "INSERT INTO incoming (cmd, msgid, body, priority, timestamp, expiration)"
      " VALUES (9, x'01', x'02', 1, 2, 3);"
      "INSERT INTO filelist VALUES (1, 'C:\\x');");

  const auto& steps = old.upgradeStatements();
  for (size_t k = 0; k < steps.size(); ++k) {
    SQLiteTransaction tx(old.connectionSlot());
    if (!steps[k].empty()) {
      try {
        db.execDML(steps[k].c_str());
      } catch (const SQLiteException& e) {
        ADD_FAILURE() << "step " << k << ": " << e.what();
      }
    }
    tx.commit();
  }

  // The data the steps carry over.
  SQLiteQuery m = db.execQuery("select Category, UserStatus, Content from messaging;");
  ASSERT_FALSE(m.eof());
  EXPECT_EQ(m.getIntField(0), 7);
  EXPECT_EQ(m.getIntField(1), 1);
  EXPECT_STREQ(m.getStringField(2), "<m/>");
  EXPECT_EQ(db.execScalar("select count(*) from features where value = '3.2-b3';"), 1);
  EXPECT_EQ(db.execScalar("select count(*) from incoming where cmd = 9 and group_id is null;"), 1);
  EXPECT_EQ(db.execScalar("select count(*) from filelist;"), 0);  // step 18 empties it

  DBHandler fresh(path16("new.rdb"));
  fresh.CreateTables();
  ASSERT_TRUE(fresh.OpenDB(true));
  RunCreateList(fresh);
  auto want = Describe(*fresh.db());
  auto got = Describe(db);
  // Documented differences: sb_event.rule_id is a BLOB after the upgrade,
  // and sig_index comes back with the next run of the create list.
  EXPECT_EQ(got.count("index sig_index"), 0u);
  want.erase("index sig_index");
  std::string& ev = want["table sb_event"];
  ev.replace(ev.find("rule_id|INTEGER"), 15, "rule_id|BLOB");
  EXPECT_EQ(got, want);

  RunCreateList(old);
  EXPECT_EQ(Describe(db).count("index sig_index"), 1u);
}

}  // namespace
