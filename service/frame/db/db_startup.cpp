// Database start-up: create, upgrade, or recover what can be recovered.
//
// Recovery moves the database aside as "<path>.old" (later ones as
// "<path>.old.N"), starts a new one and
// carries over the features and stored parameters from the damaged copy
// ("recover.db", left by the wrapper when SQLite reported damage) or, when
// an upgrade step failed on a sound file, from the database itself.
// Messages, queues, lists and the behaviour and upload stores stay in the
// ".old" file.
#include <errno.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include "common/applog.h"
#include "platform/base/le.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "service/frame/db/connection.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/resource_pool.h"
#include "service/frame/db/start_failure.h"
#include "service/frame/db/startup_lock.h"

namespace {

constexpr const char* kInit = "DBHandlerGeneric::InitializeDB";
constexpr int kDowngradeRefused = 2000;
constexpr int kRetiredFilesKept = 4;

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A file the pool created by opening it holds no database yet.
bool DatabaseFileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Failures of the disk, the memory or another process, not of the file:
// retiring a sound file for one of them would lose it for nothing.
bool FileIsSound(int code) {
  switch (code) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
    case SQLITE_ABORT:
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
      return true;
    default:
      return false;
  }
}

// The Win32 code a failed start reports for a fault that keeps the file.
uint32_t Win32FromSqlite(int code) {
  switch (code & 0xFF) {
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_IOERR:
      return kIoDeviceError;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_LOCK_VIOLATION;
    case SQLITE_READONLY:
      return ERROR_WRITE_PROTECT;
    case SQLITE_CANTOPEN:
      return ERROR_OPEN_FAILED;
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    default:
      return 0;
  }
}

std::atomic<uint32_t> g_start_failure{0};

struct SavedParameter {
  uint32_t id;
  std::vector<uint8_t> bytes;
};

// What a recovery carries into the new database.
struct SavedState {
  std::vector<FeatureValue> features;
  std::vector<SavedParameter> parameters;
  bool present() const { return !features.empty(); }
};

// Features, then every named parameter with at least one byte. The new
// database's own schema version stands: "DatabaseVersion" is not carried.
void ReadState(DBHandlerGeneric& from, SavedState* out) {
  if (!from.GetAllFeatures(&out->features)) return;
  for (uint32_t id = kFirstParameterId; id <= kLastParameterId; ++id) {
    const char* name = GetParameterName(id);
    if (!name || id == kParamDatabaseVersion) continue;
    auto v = from.GetParameter(name);
    if (v && !v->empty()) out->parameters.push_back({id, std::move(*v)});
  }
}

}  // namespace

int32_t DBHandlerGeneric::GetDatabaseVersion() {
  return GetParameterInt32(GetParameterName(kParamDatabaseVersion), 0);
}

std::u16string DBHandlerGeneric::GetRecoveryDbPath() const {
  size_t cut = path_.find_last_of(u"\\/");
  if (cut == std::u16string::npos) return {};
  std::u16string marker = path_.substr(0, cut + 1) + u"recover.db";
  return FileExists(DatabaseFilePath(marker)) ? marker : std::u16string();
}

bool DBHandlerGeneric::MoveDatabaseAside() {
  recreated_ = true;
  std::string from = DatabaseFilePath(path_);
  // The first retired file keeps ".old" and holds the most history; later
  // ones take ".old.2" to ".old.4", the last of them replaced.
  std::string to = DatabaseFilePath(path_ + u".old");
  for (int n = 2; n <= kRetiredFilesKept && FileExists(to); ++n)
    to = DatabaseFilePath(path_ + u".old." + vyk::u16(std::to_string(n)));
  int err = 0;
  if (!MoveDatabaseFiles(from, to, &err)) {
    applog_write(3, "DBHandlerGeneric::MoveDatabaseAside", "%s: %d", from.c_str(), err);
    return false;
  }
  return true;
}

bool DBHandlerGeneric::UpgradeDB() {
  constexpr const char* kWho = "DBHandlerGeneric::UpgradeDB";
  int32_t v = GetDatabaseVersion();
  int32_t n = GetSchemaVersion();
  if (v > n) throw SQLiteException(kWho, kDowngradeRefused, "Database can't be downgraded");
  for (int32_t k = v < 0 ? 0 : v; k < n; ++k) {
    try {
      SQLiteTransaction tx(&connection_);
      const std::string& step = upgrade_statements_[size_t(k)];
      if (!step.empty()) connection_->execDML(step.c_str());
      // The version moves with each step, so an interrupted upgrade resumes
      // at the first step it lacks.
      SQLiteStatement st =
          connection_->compileStatement("insert or replace into config values (?, ?);");
      uint8_t b[4];
      vyk::le32(b, uint32_t(k + 1));
      st.bind(1, GetParameterName(kParamDatabaseVersion));
      st.bind(2, b, 4);
      st.execDML();
      tx.commit();
    } catch (const SQLiteException& e) {
      applog_write(5, kWho, "step %d: %s", int(k), e.what());
      throw;
    }
  }
  return true;
}

uint32_t DatabaseStartFailure() { return g_start_failure; }

bool DBHandlerGeneric::InitializeDB() {
  g_start_failure = 0;
  try {
    applog_write(1, kInit, "Initializing DB - %s", vyk::u8(path_).c_str());
    if (!DatabaseFileExists(DatabaseFilePath(path_))) {
      applog_write(1, kInit, "Previous DB is absent");
      init_state_ = 1;
    }

    StartupLock lock;
    switch (lock.Acquire()) {
      case StartupLock::Outcome::Failed:
        return false;
      case StartupLock::Outcome::OtherFinished:
        return true;
      case StartupLock::Outcome::Owned:
        break;
    }

    bool result = true;
    bool recovery_allowed = true;
    bool marker_seen = false;
    SavedState saved;
    for (;;) {
      bool upgrading = false;
      try {
        if (!connection_ && !OpenDB(false)) {
          // Nothing is known about the file yet; a connection that cannot be
          // opened is no reason to retire it.
          applog_write(1, kInit, "DB cannot be opened");
          return false;
        }
        if (!marker_seen && !GetRecoveryDbPath().empty()) {
          marker_seen = true;
          throw SQLiteException(kInit, CPPSQLITE_ERROR, "Recovery marker found");
        }
        applog_write(1, kInit, "Checking for possible upgrade");
        if (connection_->tableExists("config") && GetSchemaVersion() != GetDatabaseVersion()) {
          applog_write(1, kInit, "DB will be upgraded");
          upgrading = true;
          result = UpgradeDB();
          upgrading = false;
          applog_write(1, kInit, "DB upgrade finished");
          if (!SetParameterInt32(GetParameterName(kParamHeavyOperationsPostponed), 1))
            result = false;
        } else {
          // The version is written with the schema it describes, so a new
          // database is never taken for an old one.
          {
            SQLiteTransaction tx(&connection_);
            for (const std::string& s : create_statements_) connection_->execDML(s.c_str());
            SQLiteStatement st =
                connection_->compileStatement("insert or replace into config values (?, ?);");
            uint8_t b[4];
            vyk::le32(b, uint32_t(GetSchemaVersion()));
            st.bind(1, GetParameterName(kParamDatabaseVersion));
            st.bind(2, b, 4);
            st.execDML();
            tx.commit();
          }
          UseWriteAheadLog(*connection_);
          if (saved.present()) {
            init_state_ = 3;
            applog_write(1, kInit, "Local features and state restoration started");
            if (SetFeatures(saved.features)) {
              applog_write(1, kInit, "Local features restored");
              for (size_t i = 0; i < saved.parameters.size(); ++i) {
                const SavedParameter& p = saved.parameters[i];
                if (SetParameter(GetParameterName(p.id), p.bytes.data(), p.bytes.size()))
                  applog_write(1, kInit, "Local state restored for %i", int(i));
                else
                  result = false;
              }
            } else {
              result = false;
            }
            saved = SavedState();
          }
        }
        break;
      } catch (const std::exception& e) {
        applog_write(2, kInit, "%s", e.what());
        auto* sql = dynamic_cast<const SQLiteException*>(&e);
        bool downgrade = sql && sql->errorCode() == kDowngradeRefused;
        if (downgrade) downgrade_refused_ = true;
        if (sql && recovery_allowed && !marker_seen && FileIsSound(sql->errorCode())) {
          // The start fails and a later one, once the fault is gone, finds
          // the file as it was.
          applog_write(1, kInit, "Database kept as it is: %s", e.what());
          g_start_failure = Win32FromSqlite(sql->errorCode());
          result = false;
          break;
        }
        init_state_ = 2;

        std::u16string marker = GetRecoveryDbPath();
        if (!marker.empty()) {
          {
            DBHandlerGeneric copy(marker);
            if (copy.OpenDB(true)) {
              ReadState(copy, &saved);
              if (saved.present()) {
                applog_write(2, kInit, "Found features from recover.db");
                applog_write(2, kInit, "Found %i parameters from prev config",
                             int(saved.parameters.size()));
              }
            }
            copy.CloseDB();
          }
        } else if (upgrading && !downgrade && connection_ && !saved.present()) {
          // The file is sound; only its upgrade failed. Keep its settings.
          ReadState(*this, &saved);
          if (saved.present())
            applog_write(2, kInit, "Found %i parameters from prev config",
                         int(saved.parameters.size()));
        }

        // The marker goes once no connection is left on the damaged file:
        // closing one reports the damage again and would leave a new marker,
        // which would retire the sound database at the next start.
        auto remove_marker = [&] {
          if (marker.empty()) return;
          std::string marker_file = DatabaseFilePath(marker);
          if (!DeleteFileW(vyk::u16(marker_file).c_str()))
            applog_write(3, kInit, "Recovery DB locked - %i", int(::GetLastError()));
          else
            RemoveDatabaseSideFiles(marker_file);
        };
        SQLitePool* pool = GetConnectionPool();
        if (!pool) {
          applog_write(2, kInit, "sqlite_pool cannot be constructed");
          remove_marker();
          result = false;
          break;
        }
        unsigned size = pool->size();
        SQLiteDB* c = connection_;
        connection_ = nullptr;
        if (c && own_connection_)
          delete c;
        else if (c)
          pool->discard(c);
        pool->resize(0);
        remove_marker();

        if (recovery_allowed && MoveDatabaseAside()) {
          // The damaged file is gone from the path; the new one takes writes.
          AllowServiceDatabaseWrites();
          applog_write(1, kInit, "Trying to recover DB");
          pool->resize(size);
          if (!OpenDB(false)) {
            result = false;
            break;
          }
          applog_write(1, kInit, "DB recovered and opened");
          recovery_allowed = false;
          continue;
        }
        applog_write(1, kInit, "DB recovery failed");
        result = false;
        break;
      }
    }
    return result;
  } catch (const std::exception& e) {
    applog_write(2, kInit, "%s", e.what());
    return false;
  }
}
