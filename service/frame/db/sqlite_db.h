// The service's SQLite wrapper: one connection with its statement cache
// (SQLiteDB), prepared statements (SQLiteStatement), result rows
// (SQLiteQuery) and scoped transactions (SQLiteTransaction). Every failure is
// an SQLiteException; nothing else escapes, and destructors never throw.
//
// Connections run in shared-cache mode, so a table lock held by another
// connection of the process gives SQLITE_LOCKED at once instead of waiting.
// compile, execDML, execQuery and the steps of statements and queries then
// wait on SQLite's unlock notification and try again (the lock-wait loop);
// SQLITE_BUSY (another process) is left to the busy timeout.
//
// Thread rules: a connection and everything made from it is used by one
// thread at a time; the pool (resource_pool.h) hands connections out.
#pragma once
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;

// Code of failures the wrapper finds itself (not SQLite).
constexpr int CPPSQLITE_ERROR = 1000;

// Flags every service connection is opened with: read-write, create,
// full mutex.
constexpr int kServiceOpenFlags = 0x10006;

// SQLite's name of a primary result code ("SQLITE_BUSY"), "CPPSQLITE_ERROR"
// for 1000, "UNKNOWN_ERROR" for anything else (26 included).
const char* SQLiteErrorCodeName(int code);

class SQLiteException : public std::exception {
 public:
  // Text: "<context>: <code name> (<code>)[: <message>]"; no "<context>: "
  // when the context is empty. message may be null.
  SQLiteException(std::string_view context, int code, const char* message);
  const char* what() const noexcept override { return text_.c_str(); }
  int errorCode() const noexcept { return code_; }

 private:
  int code_;
  std::string text_;
};

// The file whose copy becomes "recover.db" when SQLite reports damage; set
// once by the start-up before the first database access.
void SetServiceDatabasePath(const std::u16string& path);

// Once SQLite reports damage of the service database, the process writes no
// more to that file: a statement that would change it, or commit a change,
// fails with SQLITE_CORRUPT until the start-up retires the file
// (AllowServiceDatabaseWrites). A restart recovers from "recover.db", which
// holds every change acknowledged before the damage, and none after it.
bool ServiceDatabaseWritesRefused();
void AllowServiceDatabaseWrites();

// Copies the service database to "recover.db" beside it, never over an
// existing one. The next start recovers from it.
void CreateRecoveryMarker();

// Limits of the lock-wait loop. Tests shorten them; the service keeps these.
struct LockWaitPolicy {
  uint32_t wait_ms = 5000;      // one wait for the unlock notification
  uint32_t give_up_ms = 25000;  // since the first SQLITE_LOCKED
  int max_iterations = 100000;
  int max_failed_waits = 5;  // the next failed wait ends the loop
};
void SetLockWaitPolicy(const LockWaitPolicy& p);
LockWaitPolicy GetLockWaitPolicy();

class SQLiteQuery;

class SQLiteStatement {
 public:
  SQLiteStatement() = default;
  // cached: the statement belongs to the connection's cache and is never
  // finalized by this object.
  SQLiteStatement(sqlite3* db, sqlite3_stmt* vm, bool cached);
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;
  SQLiteStatement(SQLiteStatement&& o) noexcept;
  SQLiteStatement& operator=(SQLiteStatement&& o) noexcept;
  ~SQLiteStatement();

  // Parameter indexes are 1-based. Texts and blobs are copied at once.
  void bind(int index, const char* text);  // null binds NULL
  void bind(int index, std::string_view text);
  void bind(int index, const char16_t* text);  // null binds NULL
  void bind(int index, std::u16string_view text);
  void bind(int index, int32_t value);
  void bind(int index, int64_t value);
  void bind(int index, const void* blob, int size);
  void bindNull(int index);

  // Steps to completion; the number of rows changed. A statement that yields
  // a row fails (code 0).
  int execDML();
  // Steps once. The query borrows the statement; for a cached statement it
  // resets it when destroyed, ready for the next use of the same text.
  SQLiteQuery execQuery();
  void reset();
  void finalize();

  bool isCached() const { return cached_; }
  sqlite3_stmt* handle() const { return vm_; }

 private:
  void checkDB() const;
  void checkVM() const;
  void bindResult(int rc, const char* context, const char* message);

  bool cached_ = false;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* vm_ = nullptr;
};

class SQLiteQuery {
 public:
  SQLiteQuery() = default;
  SQLiteQuery(sqlite3* db, sqlite3_stmt* vm, bool eof, bool owns_vm, bool reset_on_destroy);
  SQLiteQuery(const SQLiteQuery&) = delete;
  SQLiteQuery& operator=(const SQLiteQuery&) = delete;
  SQLiteQuery(SQLiteQuery&& o) noexcept;
  // Finalizes its own statement (errors logged), then takes the other's.
  SQLiteQuery& operator=(SQLiteQuery&& o) noexcept;
  ~SQLiteQuery();

  bool eof() const { return eof_; }
  int numFields() const;
  void nextRow();

  int fieldDataType(int index) const;  // SQLITE_INTEGER .. SQLITE_NULL (5)
  int fieldIndex(const char* name) const;
  bool fieldIsNull(int index) const;

  // The default when the column is NULL. Texts point into SQLite's row
  // buffer and stay valid until the next step.
  int getIntField(int index, int def = 0) const;
  int getIntField(const char* name, int def = 0) const;
  int64_t getInt64Field(int index, int64_t def = 0) const;
  int64_t getInt64Field(const char* name, int64_t def = 0) const;
  const char* getStringField(int index, const char* def = "") const;
  const char* getStringField(const char* name, const char* def = "") const;
  const char16_t* getString16Field(int index, const char16_t* def = u"") const;
  const char16_t* getString16Field(const char* name, const char16_t* def = u"") const;
  const unsigned char* getBlobField(int index, int& size) const;

  void finalize();

 private:
  void checkVM() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* vm_ = nullptr;
  bool eof_ = true;
  int cols_ = 0;
  bool owns_vm_ = false;
  bool reset_on_destroy_ = false;
};

class SQLiteDB {
 public:
  static constexpr size_t kMaxCachedStatements = 100;

  SQLiteDB() = default;
  SQLiteDB(const SQLiteDB&) = delete;
  SQLiteDB& operator=(const SQLiteDB&) = delete;
  // Finalizes the cached statements and closes the connection.
  ~SQLiteDB();

  // Turns shared-cache mode on for the process and opens the file through
  // the default file layer.
  void open(const char* path_utf8, int flags);
  void close();
  bool isOpen() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  void setBusyTimeout(int ms);
  void create_function(const char* name, int nargs, int encoding, void* user_data,
                       void (*scalar)(sqlite3_context*, int, sqlite3_value**),
                       void (*step)(sqlite3_context*, int, sqlite3_value**),
                       void (*final)(sqlite3_context*));
  int64_t lastRowId() const;

  // Prepares the whole text; the caller owns the result.
  sqlite3_stmt* compile(const char* sql);
  // A statement from the connection's cache (at most 100 texts, never
  // evicted); past that, an uncached statement the caller owns. A cached
  // statement is shared by every use of the same text: bind every parameter
  // before each execution and let the previous query go first.
  SQLiteStatement compileStatement(const char* sql) { return compileStatementCached(sql); }
  SQLiteStatement compileStatementCached(const char* sql);
  size_t cachedStatementCount() const { return cache_.size(); }

  // Runs every statement of the text; the rows changed by the last one.
  int execDML(const char* sql);
  // Compiles and steps once; the query owns its statement.
  SQLiteQuery execQuery(const char* sql);
  // The first column of the first row as an integer (0 when NULL).
  int execScalar(const char* sql);

  bool tableExists(const char* table);
  // True only when "PRAGMA integrity_check;" answers exactly "ok".
  bool integrityCheck();

  void beginTransaction(bool immediate);
  // 0 when "ROLLBACK;" ran; else the code of the last failure.
  int rollbackTransaction();

 private:
  void checkDB() const;

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> cache_;  // owned; finalized by the destructor
};

// A deferred transaction on the connection in *slot (the handler's or the
// pool's connection field). Destroyed without commit it rolls back; when the
// rollback fails on a pooled connection, the connection is discarded and
// *slot gets a fresh one from the pool, so a connection stuck in a
// transaction is never handed out again.
class SQLiteTransaction {
 public:
  explicit SQLiteTransaction(SQLiteDB** slot);
  SQLiteTransaction(const SQLiteTransaction&) = delete;
  SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;
  ~SQLiteTransaction();

  void commit();

 private:
  SQLiteDB** slot_;  // null after commit or rollback
};

// Implemented by the pool (resource_pool.cpp): when the process pool has
// *slot in use, discards it and puts a fresh pooled connection in *slot.
// False (and *slot unchanged) when there is no pool or *slot is not pooled.
bool ReplacePooledConnection(SQLiteDB** slot);
