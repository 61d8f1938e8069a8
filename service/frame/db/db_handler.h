// The database handler: the one way a service component reaches the service
// database. Handlers are cheap: construct one on the database path, OpenDB
// (borrows a pooled connection, or opens a private one), run operations,
// destroy it (returns the connection). A handler is used by one thread at a
// time; the operations of later components catch every exception and answer
// a failure value, so SQLiteException never leaves a handler.
//
// The schema is data: CreateTables fills the list of create statements (run
// on a new or current database) and the list of numbered upgrade steps (run
// on an older one); the schema version is the number of upgrade steps.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/filetime.h"
#include "service/frame/db/feature_value.h"
#include "service/frame/db/sqlite_db.h"

// Milliseconds since 1970-01-01 UTC of a FILETIME (a zero FILETIME gives 0),
// and of now.
int64_t FileTimeToUnixMs(const FILETIME& ft);
int64_t GetUnixTimeMs();

class DBHandlerGeneric {
 public:
  // Never touches the database.
  explicit DBHandlerGeneric(std::u16string path);
  virtual ~DBHandlerGeneric();
  DBHandlerGeneric(const DBHandlerGeneric&) = delete;
  DBHandlerGeneric& operator=(const DBHandlerGeneric&) = delete;

  // Appends the schema of the frame's tables to the create and upgrade lists.
  virtual void CreateTables();
  int GetSchemaVersion() const { return static_cast<int>(upgrade_statements_.size()); }

  // own: a private connection owned by the handler; else one borrowed from
  // the process pool (may wait for one; false without a pool). True when the
  // handler holds a connection. A connection already held is closed first.
  bool OpenDB(bool own);
  // Destroys the private connection or returns the borrowed one. Idempotent.
  void CloseDB();
  bool IsOpen() const { return connection_ != nullptr; }

  int64_t lastRowId() const;

  // ---- stored parameters (table config) and feature values ----
  // Every operation needs an open handler, catches and logs every exception
  // and answers its failure value; changing ones run in one transaction.

  // The value's bytes; nullopt when the row is absent, its value is NULL or
  // on failure.
  std::optional<std::vector<uint8_t>> GetParameter(const char* name);
  // A value with size 0 (or null bytes) deletes the row.
  bool SetParameter(const char* name, const void* bytes, size_t size);
  bool DeleteParameter(const char* name);
  // 4-byte little-endian integers; any other stored size reads as def.
  int32_t GetParameterInt32(const char* name, int32_t def = 0);
  bool SetParameterInt32(const char* name, int32_t value);

  // An empty list does nothing and answers true.
  bool SetFeatures(const FeatureValue* list, size_t count);
  bool SetFeatures(const std::vector<FeatureValue>& list) {
    return SetFeatures(list.data(), list.size());
  }
  bool SetFeature(uint32_t id, const char* text);
  // Each record gets its stored value, or the feature table's default when
  // its id has no row.
  bool GetFeatures(FeatureValue* list, size_t count);
  // Every row in id order; false (list empty) when there is none or on
  // failure.
  bool GetAllFeatures(std::vector<FeatureValue>* list);
  // The list as "LastConfigChanges".
  bool SaveConfigChanges(const std::vector<FeatureValue>& list);
  // The whole records of "LastConfigChanges" replace *list; with del the
  // parameter is deleted afterwards. False when it is absent or empty.
  bool GetConfigChanges(std::vector<FeatureValue>* list, bool del);

  // ---- start-up ----
  // Creates, upgrades or recovers the database under the start-up lock; see
  // db_startup.cpp. Once per process start, on the start-up handler, after
  // CreateTables and with the process pool registered. False stops the start.
  bool InitializeDB();
  // Runs the missing upgrade steps, each in its own transaction together
  // with the version it reaches. Throws SQLiteException: code 2000 when the
  // stored version is above the schema version, or the failing step's error
  // (that step rolled back).
  bool UpgradeDB();
  // "DatabaseVersion", 0 when absent or not 4 bytes.
  int32_t GetDatabaseVersion();
  // "recover.db" beside the database when that file exists, else empty.
  std::u16string GetRecoveryDbPath() const;
  // Sets the recreated flag, then renames the database file to its path
  // with ".old" appended or, when that exists, ".old.2" to ".old.4" (the
  // last replaced): the oldest retired file is never written over.
  bool MoveDatabaseAside();

  SQLiteDB* db() const { return connection_; }
  // The connection field itself, for SQLiteTransaction (which may replace a
  // broken pooled connection in it).
  SQLiteDB** connectionSlot() { return &connection_; }

  const std::vector<std::string>& createStatements() const { return create_statements_; }
  const std::vector<std::string>& upgradeStatements() const { return upgrade_statements_; }
  const std::u16string& path() const { return path_; }
  bool ownConnection() const { return own_connection_; }

  // Start-up outcome (1 no file at start, 2 recovery entered, 3 local state
  // restored) and flags, read by the configuration manager.
  int32_t initState() const { return init_state_; }
  void setInitState(int32_t s) { init_state_ = s; }
  bool recreated() const { return recreated_; }
  void setRecreated(bool v) { recreated_ = v; }
  bool downgradeRefused() const { return downgrade_refused_; }
  void setDowngradeRefused(bool v) { downgrade_refused_ = v; }

  // Set by the monitoring engine after an upgrade; 0 when not set.
  int64_t heavyOperationsTime() const { return heavy_operations_time_; }
  void setHeavyOperationsTime(int64_t ms) { heavy_operations_time_ = ms; }

 protected:
  std::vector<std::string> create_statements_;
  std::vector<std::string> upgrade_statements_;
  int32_t init_state_ = 0;
  bool own_connection_ = false;
  SQLiteDB* connection_ = nullptr;
  int64_t heavy_operations_time_ = 0;
  std::u16string path_;
  bool recreated_ = false;
  bool downgrade_refused_ = false;
};

// Adds the behaviour event store and the upload tables.
class DBHandler : public DBHandlerGeneric {
 public:
  explicit DBHandler(std::u16string path) : DBHandlerGeneric(std::move(path)) {}
  void CreateTables() override;
};
