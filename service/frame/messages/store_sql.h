// What the message store and the queue store share in front of the
// database: the open connection, and one statement run in a transaction.
#pragma once
#include <exception>

#include "common/applog.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/sqlite_db.h"

namespace store_sql {

inline SQLiteDB& Db(DBHandlerGeneric& db) {
  if (!db.db()) throw SQLiteException("SQLiteDB::checkDB", CPPSQLITE_ERROR, "Database not open");
  return *db.db();
}

// Runs sql with args bound as ?1, ?2, ... in a transaction of its own. An
// error is logged under func and gives false; success logs "finished".
template <class... Args>
bool ExecInTransaction(DBHandlerGeneric& db, const char* func, const char* sql,
                       const Args&... args) {
  try {
    SQLiteTransaction tx(db.connectionSlot());
    SQLiteStatement st = Db(db).compileStatement(sql);
    int index = 0;
    (st.bind(++index, args), ...);
    st.execDML();
    tx.commit();
  } catch (const std::exception& e) {
    applog_write(2, func, "%s", e.what());
    return false;
  }
  applog_write(7, func, "finished");
  return true;
}

}  // namespace store_sql
