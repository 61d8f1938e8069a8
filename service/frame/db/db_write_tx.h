// A write transaction taken at its start ("BEGIN IMMEDIATE"), for
// operations whose reads decide what they write: with shared cache a second
// writer waits at the begin instead of failing with a deadlock later.
// Rolled back when destroyed uncommitted; a pooled connection whose rollback
// fails is replaced, like SQLiteTransaction does.
#pragma once
#include "service/frame/db/db_handler.h"
#include "service/frame/db/sqlite_db.h"

class WriteTransaction {
 public:
  explicit WriteTransaction(DBHandlerGeneric& db) : slot_(db.connectionSlot()) {
    if (!*slot_) throw SQLiteException("SQLiteDB::checkDB", CPPSQLITE_ERROR, "Database not open");
    (*slot_)->beginTransaction(true);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction() {
    if (!slot_ || !*slot_) return;
    if ((*slot_)->rollbackTransaction() != 0) ReplacePooledConnection(slot_);
  }
  void commit() {
    (*slot_)->execDML("COMMIT;");
    slot_ = nullptr;
  }

 private:
  SQLiteDB** slot_;
};
