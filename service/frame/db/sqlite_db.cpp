#include "service/frame/db/sqlite_db.h"

#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/sync/sync.h"
#include "service/frame/db/connection.h"

namespace {

std::mutex g_settings_mu;
std::u16string g_service_db_path;  // guarded by g_settings_mu
LockWaitPolicy g_policy;           // guarded by g_settings_mu

std::atomic<bool> g_writes_refused{false};

// By identity, not by name: the service path is in Windows form, SQLite
// holds the host path.
bool IsServiceDatabase(sqlite3* db) {
  const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
  if (!name || !*name) return false;
  std::u16string path;
  {
    std::lock_guard<std::mutex> g(g_settings_mu);
    path = g_service_db_path;
  }
  if (path.empty()) return false;
  struct stat a, b;
  return ::stat(name, &a) == 0 && ::stat(DatabaseFilePath(path).c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

[[noreturn]] void Fail(const char* context, int code, const char* message, sqlite3* db = nullptr) {
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
    CreateRecoveryMarker();
    if (IsServiceDatabase(db) && !g_writes_refused.exchange(true))
      applog_write(1, "SQLiteDB",
                   "The database is damaged: no more writes until the service restarts");
  }
  throw SQLiteException(context, code, message);
}

[[noreturn]] void FailDb(const char* context, int code, sqlite3* db) {
  Fail(context, code, db ? sqlite3_errmsg(db) : nullptr, db);
}

// Before each statement runs: after damage, nothing more reaches the damaged
// file, neither a change nor the commit of one made before.
void RefuseWriteAfterDamage(sqlite3* db, sqlite3_stmt* vm, const char* who) {
  if (!g_writes_refused.load(std::memory_order_acquire) || !vm) return;
  bool writes = !sqlite3_stmt_readonly(vm);
  if (!writes && sqlite3_txn_state(db, nullptr) == SQLITE_TXN_WRITE) {
    const char* text = sqlite3_sql(vm);
    while (text && (*text == ' ' || *text == '\n' || *text == '\t')) ++text;
    writes = text && (strncasecmp(text, "COMMIT", 6) == 0 || strncasecmp(text, "END", 3) == 0 ||
                      strncasecmp(text, "RELEASE", 7) == 0);
  }
  // A connection's set-up pragmas change no data.
  const char* sql = sqlite3_sql(vm);
  if (writes && sql && strncasecmp(sql, "PRAGMA", 6) == 0) writes = false;
  if (writes && IsServiceDatabase(db))
    throw SQLiteException(who, SQLITE_CORRUPT,
                          "The database is damaged; writes wait for the restart");
}

// Every statement: a debug line (at notice level a start wrote ~150).
void LogSql(const char* who, const char* sql) {
  if (applog_enabled(7)) applog_write(7, who, "%s", sql ? sql : "");
}

// What a thread that waits for an unlock registers with SQLite. It belongs to
// the waiting frame: after the registration is cancelled SQLite no longer
// holds it (the callback runs under the same SQLite mutex as the cancel).
struct UnlockNotifyWaiter {
  HANDLE event;
  int priority;
};

void UnlockNotifyCallback(void** args, int count) {
  std::vector<UnlockNotifyWaiter*> waiters;
  waiters.reserve(size_t(count));
  for (int i = 0; i < count; ++i) waiters.push_back(static_cast<UnlockNotifyWaiter*>(args[i]));
  std::sort(waiters.begin(), waiters.end(),
            [](const UnlockNotifyWaiter* a, const UnlockNotifyWaiter* b) {
              return a->priority > b->priority;
            });
  for (UnlockNotifyWaiter* w : waiters) SetEvent(w->event);
}

// The lock-wait loop: calls `call` until it answers something other than
// SQLITE_LOCKED or the limits are reached; `between` prepares the next attempt.
template <class Call, class Between>
int WithLockWait(sqlite3* db, const char* who, Call call, Between between) {
  int rc = call();
  if (rc != SQLITE_LOCKED) return rc;
  const LockWaitPolicy pol = GetLockWaitPolicy();
  const auto start = std::chrono::steady_clock::now();
  int iteration = 0;
  int failed = 0;
  while (rc == SQLITE_LOCKED) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    if (iteration > pol.max_iterations || elapsed >= int64_t(pol.give_up_ms) ||
        failed > pol.max_failed_waits)
      break;
    applog_write(7, who, "wait iteration begin %d", iteration);
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ev) {
      applog_write(3, who, "CreateEvent failed - %u", GetLastError());
      break;
    }
    UnlockNotifyWaiter waiter{ev, GetThreadPriority(GetCurrentThread())};
    int reg = sqlite3_unlock_notify(db, UnlockNotifyCallback, &waiter);
    if (reg != SQLITE_OK) {
      // SQLite refuses when waiting would deadlock: no unlock will come.
      applog_write(3, who, "unlock notification refused - %d", reg);
      CloseHandle(ev);
      break;
    }
    applog_write(7, who, "unlock notification registered");
    for (;;) {
      DWORD w = WaitForSingleObjectEx(ev, pol.wait_ms, TRUE);
      if (w == WAIT_IO_COMPLETION) {
        applog_write(3, who, "WAIT_IO_COMPLETION arrived, continue");
        continue;
      }
      if (w == WAIT_OBJECT_0) {
        applog_write(7, who, "Wait completed successfully");
      } else {
        applog_write(3, who, "Wait failed - %i", int(w));
        ++failed;
      }
      break;
    }
    sqlite3_unlock_notify(db, nullptr, nullptr);
    CloseHandle(ev);
    applog_write(7, who, "wait iteration end %d", iteration);
    ++iteration;
    between();
    rc = call();
  }
  return rc;
}

}  // namespace

// ---- error codes and the exception ----

const char* SQLiteErrorCodeName(int code) {
  static const char* const kNames[] = {
      "SQLITE_OK",       "SQLITE_ERROR",     "SQLITE_INTERNAL", "SQLITE_PERM",
      "SQLITE_ABORT",    "SQLITE_BUSY",      "SQLITE_LOCKED",   "SQLITE_NOMEM",
      "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR",    "SQLITE_CORRUPT",
      "SQLITE_NOTFOUND", "SQLITE_FULL",      "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",
      "SQLITE_EMPTY",    "SQLITE_SCHEMA",    "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
      "SQLITE_MISMATCH", "SQLITE_MISUSE",    "SQLITE_NOLFS",    "SQLITE_AUTH",
      "SQLITE_FORMAT",   "SQLITE_RANGE"};
  if (code >= 0 && code <= 25) return kNames[code];
  if (code == 100) return "SQLITE_ROW";
  if (code == 101) return "SQLITE_DONE";
  if (code == CPPSQLITE_ERROR) return "CPPSQLITE_ERROR";
  return "UNKNOWN_ERROR";
}

SQLiteException::SQLiteException(std::string_view context, int code, const char* message)
    : code_(code) {
  const char* name = SQLiteErrorCodeName(code);
  if (!name || !*name) name = "unknown error";
  if (!context.empty()) {
    text_.append(context);
    text_.append(": ");
  }
  text_.append(name);
  text_.append(" (");
  text_.append(std::to_string(code));
  text_.append(")");
  if (message) {
    text_.append(": ");
    text_.append(message);
  }
}

// ---- settings ----

bool ServiceDatabaseWritesRefused() { return g_writes_refused.load(); }

void AllowServiceDatabaseWrites() {
  if (g_writes_refused.exchange(false))
    applog_write(1, "SQLiteDB", "Database writes allowed again");
}

void SetServiceDatabasePath(const std::u16string& path) {
  std::lock_guard<std::mutex> g(g_settings_mu);
  g_service_db_path = path;
}

void SetLockWaitPolicy(const LockWaitPolicy& p) {
  std::lock_guard<std::mutex> g(g_settings_mu);
  g_policy = p;
}

LockWaitPolicy GetLockWaitPolicy() {
  std::lock_guard<std::mutex> g(g_settings_mu);
  return g_policy;
}

void CreateRecoveryMarker() {
  applog_write(1, "CreateRecoveryMarker", "CreateRecoveryMarker started");
  std::u16string path;
  {
    std::lock_guard<std::mutex> g(g_settings_mu);
    path = g_service_db_path;
  }
  if (path.empty()) {
    applog_write(2, "CreateRecoveryMarker",
                 "SQL_CREATE_RECOVERY_MARKER defined but base path is empty");
    return;
  }
  // Host paths use '/', the service's Windows-form paths '\'.
  size_t cut = path.find_last_of(u"\\/");
  if (cut == std::u16string::npos) return;
  std::string src = DatabaseFilePath(path);
  std::string dst = DatabaseFilePath(path.substr(0, cut + 1) + u"recover.db");

  // A new file only (never over an existing one), flushed; a half copy must
  // not pass for a marker.
  const std::u16string src16 = vyk::u16(src), dst16 = vyk::u16(dst);
  if (GetFileAttributesW(src16.c_str()) == INVALID_FILE_ATTRIBUTES) {
    applog_write(3, "CreateRecoveryMarker", "File %s cannot be created", dst.c_str());
    return;
  }
  // Past the source, a failed copy that is not an existing marker made the
  // file it leaves.
  if (CopyFileW(src16.c_str(), dst16.c_str(), TRUE)) {
    // The newest committed pages may still be in the write-ahead log; the
    // copy needs it, and must not meet a stale one of an earlier copy.
    RemoveDatabaseSideFiles(dst);
    const std::u16string wal_src = src16 + u"-wal", wal_dst = dst16 + u"-wal";
    if (!CopyFileW(wal_src.c_str(), wal_dst.c_str(), TRUE) &&
        ::GetLastError() != ERROR_FILE_NOT_FOUND)
      DeleteFileW(wal_dst.c_str());
    applog_write(1, "CreateRecoveryMarker", "File %s created", dst.c_str());
    return;
  }
  DWORD err = ::GetLastError();
  if (err == ERROR_FILE_EXISTS) return;
  DeleteFileW(dst16.c_str());
  applog_write(3, "CreateRecoveryMarker", "File %s cannot be created", dst.c_str());
}

// ---- SQLiteStatement ----

SQLiteStatement::SQLiteStatement(sqlite3* db, sqlite3_stmt* vm, bool cached)
    : cached_(cached), db_(db), vm_(vm) {}

SQLiteStatement::SQLiteStatement(SQLiteStatement&& o) noexcept
    : cached_(o.cached_), db_(o.db_), vm_(o.vm_) {
  o.vm_ = nullptr;
  o.cached_ = false;
}

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& o) noexcept {
  if (this != &o) {
    if (!cached_ && vm_) sqlite3_finalize(vm_);
    cached_ = o.cached_;
    db_ = o.db_;
    vm_ = o.vm_;
    o.vm_ = nullptr;
    o.cached_ = false;
  }
  return *this;
}

SQLiteStatement::~SQLiteStatement() {
  if (cached_) return;
  try {
    finalize();
  } catch (const SQLiteException& e) {
    applog_write(4, "SQLiteStatement::~SQLiteStatement", "%s", e.what());
  }
}

void SQLiteStatement::checkDB() const {
  if (!db_) throw SQLiteException("SQLiteStatement::checkDB", CPPSQLITE_ERROR, "Database not open");
}

void SQLiteStatement::checkVM() const {
  if (!vm_)
    throw SQLiteException("SQLiteStatement::checkVM", CPPSQLITE_ERROR,
                          "Null Virtual Machine pointer");
}

void SQLiteStatement::bindResult(int rc, const char* context, const char* message) {
  if (rc != SQLITE_OK) Fail(context, rc, message);
}

void SQLiteStatement::bind(int index, const char* text) {
  checkVM();
  int rc = text ? sqlite3_bind_text(vm_, index, text, -1, SQLITE_TRANSIENT)
                : sqlite3_bind_null(vm_, index);
  bindResult(rc, "SQLiteStatement::bind", "Error binding string param");
}

void SQLiteStatement::bind(int index, std::string_view text) {
  checkVM();
  bindResult(
      sqlite3_bind_text64(vm_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
      "SQLiteStatement::bind", "Error binding string param");
}

void SQLiteStatement::bind(int index, const char16_t* text) {
  checkVM();
  int rc = text ? sqlite3_bind_text16(vm_, index, text, -1, SQLITE_TRANSIENT)
                : sqlite3_bind_null(vm_, index);
  bindResult(rc, "SQLiteStatement::bind", "Error binding string param");
}

void SQLiteStatement::bind(int index, std::u16string_view text) {
  checkVM();
  bindResult(sqlite3_bind_text64(vm_, index, reinterpret_cast<const char*>(text.data()),
                                 text.size() * sizeof(char16_t), SQLITE_TRANSIENT, SQLITE_UTF16),
             "SQLiteStatement::bind", "Error binding string param");
}

void SQLiteStatement::bind(int index, int32_t value) {
  checkVM();
  bindResult(sqlite3_bind_int(vm_, index, value), "SQLiteStatement::bind",
             "Error binding int param");
}

void SQLiteStatement::bind(int index, int64_t value) {
  checkVM();
  bindResult(sqlite3_bind_int64(vm_, index, value), "SQLiteStatement::bind",
             "Error binding int param");
}

void SQLiteStatement::bind(int index, const void* blob, int size) {
  checkVM();
  bindResult(sqlite3_bind_blob(vm_, index, blob, size, SQLITE_TRANSIENT), "SQLiteStatement::bind",
             "Error binding blob param");
}

void SQLiteStatement::bindNull(int index) {
  checkVM();
  bindResult(sqlite3_bind_null(vm_, index), "SQLiteStatement::bindNull",
             "Error binding NULL param");
}

int SQLiteStatement::execDML() {
  checkDB();
  checkVM();
  const char* who = "SQLiteStatement::execDML";
  RefuseWriteAfterDamage(db_, vm_, who);
  int rc = WithLockWait(
      db_, who, [&] { return sqlite3_step(vm_); }, [&] { sqlite3_reset(vm_); });
  if (rc == SQLITE_DONE) {
    int changes = sqlite3_changes(db_);
    int r = sqlite3_reset(vm_);
    if (r != SQLITE_OK) FailDb(who, r, db_);
    return changes;
  }
  int r = sqlite3_reset(vm_);
  FailDb(who, r, db_);
}

SQLiteQuery SQLiteStatement::execQuery() {
  checkDB();
  checkVM();
  const char* who = "SQLiteStatement::execQuery";
  RefuseWriteAfterDamage(db_, vm_, who);
  int rc = WithLockWait(
      db_, who, [&] { return sqlite3_step(vm_); }, [&] { sqlite3_reset(vm_); });
  if (rc == SQLITE_DONE) return SQLiteQuery(db_, vm_, true, false, cached_);
  if (rc == SQLITE_ROW) return SQLiteQuery(db_, vm_, false, false, cached_);
  int r = sqlite3_reset(vm_);
  FailDb(who, r, db_);
}

void SQLiteStatement::reset() {
  if (!vm_) return;
  int rc = sqlite3_reset(vm_);
  if (rc != SQLITE_OK) FailDb("SQLiteStatement::reset", rc, db_);
}

void SQLiteStatement::finalize() {
  if (!vm_) return;
  int rc = sqlite3_finalize(vm_);
  vm_ = nullptr;
  if (rc != SQLITE_OK) FailDb("SQLiteStatement::finalize", rc, db_);
}

// ---- SQLiteQuery ----

SQLiteQuery::SQLiteQuery(sqlite3* db, sqlite3_stmt* vm, bool eof, bool owns_vm,
                         bool reset_on_destroy)
    : db_(db),
      vm_(vm),
      eof_(eof),
      cols_(vm ? sqlite3_column_count(vm) : 0),
      owns_vm_(owns_vm),
      reset_on_destroy_(reset_on_destroy) {}

SQLiteQuery::SQLiteQuery(SQLiteQuery&& o) noexcept
    : db_(o.db_),
      vm_(o.vm_),
      eof_(o.eof_),
      cols_(o.cols_),
      owns_vm_(o.owns_vm_),
      reset_on_destroy_(o.reset_on_destroy_) {
  o.vm_ = nullptr;
  o.eof_ = true;
  o.owns_vm_ = false;
  o.reset_on_destroy_ = false;
}

SQLiteQuery& SQLiteQuery::operator=(SQLiteQuery&& o) noexcept {
  if (this == &o) return *this;
  try {
    finalize();
    if (reset_on_destroy_ && vm_) sqlite3_reset(vm_);
  } catch (const SQLiteException& e) {
    applog_write(4, "SQLiteQuery::operator =", "%s", e.what());
  }
  db_ = o.db_;
  vm_ = o.vm_;
  eof_ = o.eof_;
  cols_ = o.cols_;
  owns_vm_ = o.owns_vm_;
  reset_on_destroy_ = o.reset_on_destroy_;
  o.vm_ = nullptr;
  o.eof_ = true;
  o.owns_vm_ = false;
  o.reset_on_destroy_ = false;
  return *this;
}

SQLiteQuery::~SQLiteQuery() {
  try {
    finalize();
    if (reset_on_destroy_ && vm_) sqlite3_reset(vm_);
  } catch (const SQLiteException& e) {
    applog_write(4, "SQLiteQuery::~SQLiteQuery", "%s", e.what());
  }
}

void SQLiteQuery::checkVM() const {
  if (!vm_)
    throw SQLiteException("SQLiteQuery::checkVM", CPPSQLITE_ERROR, "Null Virtual Machine pointer");
}

int SQLiteQuery::numFields() const {
  checkVM();
  return cols_;
}

void SQLiteQuery::nextRow() {
  checkVM();
  const char* who = "SQLiteQuery::nextRow";
  int rc = WithLockWait(
      db_, who, [&] { return sqlite3_step(vm_); }, [] {});
  if (rc == SQLITE_DONE) {
    eof_ = true;
  } else if (rc == SQLITE_ROW) {
    eof_ = false;
  } else {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "";
    finalize();
    Fail(who, rc, msg.c_str(), db_);
  }
}

int SQLiteQuery::fieldDataType(int index) const {
  checkVM();
  if (index < 0 || index > cols_ - 1)
    throw SQLiteException("SQLiteQuery::fieldDataType", CPPSQLITE_ERROR,
                          "Invalid field index requested");
  return sqlite3_column_type(vm_, index);
}

int SQLiteQuery::fieldIndex(const char* name) const {
  checkVM();
  if (name) {
    for (int i = 0; i < cols_; ++i) {
      const char* c = sqlite3_column_name(vm_, i);
      if (c && std::strcmp(c, name) == 0) return i;
    }
  }
  throw SQLiteException("SQLiteQuery::fieldIndex", CPPSQLITE_ERROR, "Invalid field name requested");
}

bool SQLiteQuery::fieldIsNull(int index) const { return fieldDataType(index) == SQLITE_NULL; }

int SQLiteQuery::getIntField(int index, int def) const {
  return fieldDataType(index) == SQLITE_NULL ? def : sqlite3_column_int(vm_, index);
}
int SQLiteQuery::getIntField(const char* name, int def) const {
  return getIntField(fieldIndex(name), def);
}

int64_t SQLiteQuery::getInt64Field(int index, int64_t def) const {
  return fieldDataType(index) == SQLITE_NULL ? def : sqlite3_column_int64(vm_, index);
}
int64_t SQLiteQuery::getInt64Field(const char* name, int64_t def) const {
  return getInt64Field(fieldIndex(name), def);
}

const char* SQLiteQuery::getStringField(int index, const char* def) const {
  if (fieldDataType(index) == SQLITE_NULL) return def;
  return reinterpret_cast<const char*>(sqlite3_column_text(vm_, index));
}
const char* SQLiteQuery::getStringField(const char* name, const char* def) const {
  return getStringField(fieldIndex(name), def);
}

const char16_t* SQLiteQuery::getString16Field(int index, const char16_t* def) const {
  if (fieldDataType(index) == SQLITE_NULL) return def;
  return static_cast<const char16_t*>(sqlite3_column_text16(vm_, index));
}
const char16_t* SQLiteQuery::getString16Field(const char* name, const char16_t* def) const {
  return getString16Field(fieldIndex(name), def);
}

const unsigned char* SQLiteQuery::getBlobField(int index, int& size) const {
  checkVM();
  if (index < 0 || index > cols_ - 1)
    throw SQLiteException("SQLiteQuery::getBlobField", CPPSQLITE_ERROR,
                          "Invalid field index requested");
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(vm_, index));
  size = sqlite3_column_bytes(vm_, index);
  return p;
}

void SQLiteQuery::finalize() {
  if (!owns_vm_ || !vm_) return;
  int rc = sqlite3_finalize(vm_);
  vm_ = nullptr;
  if (rc != SQLITE_OK) FailDb("SQLiteQuery::finalize", rc, db_);
}

// ---- SQLiteDB ----

SQLiteDB::~SQLiteDB() {
  for (auto& [sql, vm] : cache_) sqlite3_finalize(vm);
  cache_.clear();
  close();
}

void SQLiteDB::checkDB() const {
  if (!db_) throw SQLiteException("SQLiteDB::checkDB", CPPSQLITE_ERROR, "Database not open");
}

void SQLiteDB::open(const char* path_utf8, int flags) {
  sqlite3_enable_shared_cache(1);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path_utf8, &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    Fail("SQLiteDB::open", rc, msg.c_str());
  }
  db_ = db;
  applog_write(7, "SQLiteDB::open", "%p", static_cast<void*>(db_));
}

void SQLiteDB::close() {
  if (!db_) return;
  // close_v2: statements still held elsewhere keep the handle alive until
  // they are finalized instead of leaking the connection.
  sqlite3_close_v2(db_);
  applog_write(7, "SQLiteDB::close", "%p", static_cast<void*>(db_));
  db_ = nullptr;
}

void SQLiteDB::setBusyTimeout(int ms) {
  checkDB();
  sqlite3_busy_timeout(db_, ms);
}

void SQLiteDB::create_function(const char* name, int nargs, int encoding, void* user_data,
                               void (*scalar)(sqlite3_context*, int, sqlite3_value**),
                               void (*step)(sqlite3_context*, int, sqlite3_value**),
                               void (*final)(sqlite3_context*)) {
  checkDB();
  int rc = sqlite3_create_function(db_, name, nargs, encoding, user_data, scalar, step, final);
  if (rc != SQLITE_OK) FailDb("SQLiteDB::create_function", rc, db_);
}

int64_t SQLiteDB::lastRowId() const {
  checkDB();
  return sqlite3_last_insert_rowid(db_);
}

sqlite3_stmt* SQLiteDB::compile(const char* sql) {
  const char* who = "SQLiteDB::compile";
  LogSql(who, sql);
  checkDB();
  sqlite3_stmt* vm = nullptr;
  int rc = WithLockWait(
      db_, who, [&] { return sqlite3_prepare_v2(db_, sql, -1, &vm, nullptr); }, [] {});
  if (rc != SQLITE_OK) FailDb(who, rc, db_);
  return vm;
}

SQLiteStatement SQLiteDB::compileStatementCached(const char* sql) {
  LogSql("SQLiteDB::compileStatementCached", sql);
  checkDB();
  std::string key(sql ? sql : "");
  auto it = cache_.find(key);
  if (it != cache_.end()) return SQLiteStatement(db_, it->second, true);
  sqlite3_stmt* vm = compile(key.c_str());
  if (cache_.size() >= kMaxCachedStatements) return SQLiteStatement(db_, vm, false);
  cache_.emplace(std::move(key), vm);
  return SQLiteStatement(db_, vm, true);
}

int SQLiteDB::execDML(const char* sql) {
  const char* who = "SQLiteDB::execDML";
  LogSql(who, sql);
  checkDB();
  // Statement by statement, so that a lock met half-way repeats only the
  // statement that met it, never the ones that already ran.
  const char* rest = sql ? sql : "";
  while (*rest) {
    sqlite3_stmt* vm = nullptr;
    const char* tail = nullptr;
    int rc = WithLockWait(
        db_, who, [&] { return sqlite3_prepare_v2(db_, rest, -1, &vm, &tail); }, [] {});
    if (rc != SQLITE_OK) FailDb(who, rc, db_);
    if (!vm) {  // only white space or a comment left
      rest = tail;
      continue;
    }
    try {
      RefuseWriteAfterDamage(db_, vm, who);
    } catch (...) {
      sqlite3_finalize(vm);
      throw;
    }
    rc = WithLockWait(
        db_, who, [&] { return sqlite3_step(vm); }, [&] { sqlite3_reset(vm); });
    while (rc == SQLITE_ROW) rc = sqlite3_step(vm);
    if (rc != SQLITE_DONE) {
      std::string msg = sqlite3_errmsg(db_);
      sqlite3_finalize(vm);
      Fail(who, rc, msg.c_str(), db_);
    }
    sqlite3_finalize(vm);
    rest = tail;
  }
  return sqlite3_changes(db_);
}

SQLiteQuery SQLiteDB::execQuery(const char* sql) {
  const char* who = "SQLiteDB::execQuery";
  LogSql(who, sql);
  checkDB();
  sqlite3_stmt* vm = compile(sql);
  try {
    RefuseWriteAfterDamage(db_, vm, who);
  } catch (...) {
    sqlite3_finalize(vm);
    throw;
  }
  int rc = WithLockWait(
      db_, who, [&] { return sqlite3_step(vm); },
      [&] {
        sqlite3_finalize(vm);
        vm = nullptr;
        vm = compile(sql);
      });
  if (rc == SQLITE_DONE) return SQLiteQuery(db_, vm, true, true, false);
  if (rc == SQLITE_ROW) return SQLiteQuery(db_, vm, false, true, false);
  std::string msg = sqlite3_errmsg(db_);
  rc = sqlite3_finalize(vm);
  Fail(who, rc, msg.c_str(), db_);
}

int SQLiteDB::execScalar(const char* sql) {
  LogSql("SQLiteDB::execScalar", sql);
  SQLiteQuery q = execQuery(sql);
  if (q.eof() || q.numFields() < 1)
    throw SQLiteException("SQLiteDB::execScalar", CPPSQLITE_ERROR, "Invalid scalar query");
  return q.getIntField(0, 0);
}

bool SQLiteDB::tableExists(const char* table) {
  SQLiteStatement st =
      compileStatement("select count(*) from sqlite_master where type='table' and name=?;");
  st.bind(1, table);
  SQLiteQuery q = st.execQuery();
  if (q.eof() || q.numFields() < 1)
    throw SQLiteException("SQLiteDB::execScalar", CPPSQLITE_ERROR, "Invalid scalar query");
  return q.getIntField(0, 0) > 0;
}

bool SQLiteDB::integrityCheck() {
  try {
    SQLiteStatement st = compileStatement("PRAGMA integrity_check;");
    SQLiteQuery q = st.execQuery();
    if (q.eof() || q.numFields() != 1) return false;
    const char* text = q.getStringField(0, "");
    return text && std::strcmp(text, "ok") == 0;
  } catch (const SQLiteException& e) {
    applog_write(2, "SQLiteDB::integrityCheck", "%s", e.what());
    return false;
  }
}

void SQLiteDB::beginTransaction(bool immediate) {
  execDML(immediate ? "BEGIN IMMEDIATE TRANSACTION;" : "BEGIN TRANSACTION;");
}

int SQLiteDB::rollbackTransaction() {
  int result = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    try {
      execDML("ROLLBACK;");
      return 0;
    } catch (const SQLiteException& e) {
      result = e.errorCode();
      if (result == SQLITE_OK || result == SQLITE_ERROR) return result;
      applog_write(4, "SQLiteDB::rollbackTransaction", "%s", e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
    }
  }
  return result;
}

// ---- SQLiteTransaction ----

SQLiteTransaction::SQLiteTransaction(SQLiteDB** slot) : slot_(slot) {
  if (!slot_ || !*slot_)
    throw SQLiteException("SQLiteDB::checkDB", CPPSQLITE_ERROR, "Database not open");
  (*slot_)->beginTransaction(false);
}

void SQLiteTransaction::commit() {
  if (!slot_)
    throw SQLiteException("SQLiteTransaction::commit", CPPSQLITE_ERROR,
                          "Double commit for the same transaction");
  (*slot_)->execDML("COMMIT;");
  slot_ = nullptr;
}

SQLiteTransaction::~SQLiteTransaction() {
  if (!slot_ || !*slot_) return;
  int rc = (*slot_)->rollbackTransaction();
  if (rc != 0) {
    try {
      ReplacePooledConnection(slot_);
    } catch (const std::exception& e) {
      applog_write(4, "SQLiteTransaction::~SQLiteTransaction", "%s", e.what());
    }
  }
  slot_ = nullptr;
}
