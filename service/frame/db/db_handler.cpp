#include "service/frame/db/db_handler.h"

#include <exception>
#include <memory>

#include "common/applog.h"
#include "service/frame/db/connection.h"
#include "service/frame/db/resource_pool.h"

int64_t FileTimeToUnixMs(const FILETIME& ft) {
  int64_t ticks = vyk::filetime_ticks(ft);
  if (ticks == 0) return 0;
  return (ticks - vyk::kFiletimeUnixEpoch) / vyk::kTicksPerMs;
}

int64_t GetUnixTimeMs() { return FileTimeToUnixMs(vyk::filetime_now()); }

DBHandlerGeneric::DBHandlerGeneric(std::u16string path) : path_(std::move(path)) {}

DBHandlerGeneric::~DBHandlerGeneric() { CloseDB(); }

bool DBHandlerGeneric::OpenDB(bool own) {
  if (connection_) CloseDB();
  own_connection_ = own;
  try {
    if (own) {
      connection_ = OpenServiceConnection(path_).release();
    } else if (SQLitePool* pool = GetConnectionPool()) {
      connection_ = pool->allocate();
    }
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::OpenDB", "%s", e.what());
    return false;
  }
  return connection_ != nullptr;
}

void DBHandlerGeneric::CloseDB() {
  SQLiteDB* c = connection_;
  connection_ = nullptr;
  if (!c) return;
  try {
    if (own_connection_) {
      delete c;
    } else if (SQLitePool* pool = GetConnectionPool()) {
      pool->release(c);
    }
  } catch (const std::exception& e) {
    applog_write(3, "DBHandlerGeneric::CloseDB", "%s", e.what());
  }
}

int64_t DBHandlerGeneric::lastRowId() const { return connection_ ? connection_->lastRowId() : 0; }
