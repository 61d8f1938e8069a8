#include "service/frame/db/connection.h"

#include <errno.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/win_paths.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "service/frame/db/file_layer.h"

namespace {

// blob2int(blob, length): the blob's first 4 bytes as a little-endian int32
// when it has them and length is positive; else 0.
void Blob2Int(sqlite3_context* ctx, int, sqlite3_value** argv) {
  int result = 0;
  if (sqlite3_value_type(argv[0]) == SQLITE_BLOB && sqlite3_value_bytes(argv[0]) >= 4 &&
      sqlite3_value_type(argv[1]) == SQLITE_INTEGER && sqlite3_value_int(argv[1]) > 0) {
    const auto* p = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
    result =
        int(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
  }
  sqlite3_result_int(ctx, result);
}

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// text2base64(hex32): Base64 of the 16 bytes the 32 hex digits spell; NULL
// for anything else.
void Text2Base64(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT || sqlite3_value_bytes(argv[0]) != 32) {
    sqlite3_result_null(ctx);
    return;
  }
  const unsigned char* t = sqlite3_value_text(argv[0]);
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) {
    int hi = HexDigit(t[2 * i]), lo = HexDigit(t[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      sqlite3_result_null(ctx);
      return;
    }
    bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char out[25];
  int o = 0;
  for (int i = 0; i < 16; i += 3) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (i + 1 < 16) v |= uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < 16) v |= bytes[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = i + 1 < 16 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < 16 ? kAlphabet[v & 63] : '=';
  }
  sqlite3_result_text(ctx, out, o, SQLITE_TRANSIENT);
}

// int2blob(n): n's low 32 bits as a 4-byte little-endian blob; NULL for a
// non-integer.
void Int2Blob(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_INTEGER) {
    sqlite3_result_null(ctx);
    return;
  }
  uint32_t v = uint32_t(sqlite3_value_int64(argv[0]));
  unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  sqlite3_result_blob(ctx, b, 4, SQLITE_TRANSIENT);
}

}  // namespace

std::string DatabaseFilePath(const std::u16string& path) {
  if (auto host = win::host_path(path)) return *host;
  return vyk::utf16_to_utf8(path);
}

bool UseWriteAheadLog(SQLiteDB& db) {
  // A journal in memory dies with the process and leaves half-written pages
  // behind. The write-ahead log stays on disk, enciphered by the file layer
  // like the database, and the next open replays or drops it. Where it cannot
  // be had (another process holds the file in rollback mode), SQLite's
  // rollback journal on disk serves, with the sync that mode needs.
  bool wal = false;
  try {
    // An empty file stays empty (it reads as absent at start) until the
    // start-up has written its schema and asks again.
    if (db.execScalar("PRAGMA page_count;") > 0) {
      SQLiteQuery q = db.execQuery("PRAGMA journal_mode=WAL;");
      wal = !q.eof() && std::strcmp(q.getStringField(0, ""), "wal") == 0;
    }
    db.execDML(wal ? "PRAGMA synchronous=NORMAL;" : "PRAGMA synchronous=FULL;");
  } catch (const SQLiteException& e) {
    // A damaged file still opens (SQLite's default, a rollback journal with
    // full syncs, stands); its first statement sends it to recovery.
    if (e.errorCode() != SQLITE_CORRUPT && e.errorCode() != SQLITE_NOTADB) throw;
  }
  return wal;
}

void SetUpConnection(SQLiteDB& db) {
  db.setBusyTimeout(30000);
  UseWriteAheadLog(db);
  db.create_function("blob2int", 2, SQLITE_UTF8, nullptr, Blob2Int, nullptr, nullptr);
  db.create_function("text2base64", 1, SQLITE_UTF8, nullptr, Text2Base64, nullptr, nullptr);
  db.create_function("int2blob", 1, SQLITE_UTF8, nullptr, Int2Blob, nullptr, nullptr);
}

const char* const kDatabaseSideFiles[3] = {"-wal", "-shm", "-journal"};

bool MoveDatabaseFiles(const std::string& from, const std::string& to, int* err) {
  const std::u16string f16 = vyk::u16(from), t16 = vyk::u16(to);
  // A log left beside the target would be replayed into it.
  RemoveDatabaseSideFiles(to);
  if (!MoveFileExW(f16.c_str(), t16.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    if (err) *err = static_cast<int>(::GetLastError());
    return false;
  }
  for (const char* side : kDatabaseSideFiles) {
    std::u16string f = f16 + vyk::u16(side), t = t16 + vyk::u16(side);
    // Nor may the old log stay beside the new file that takes this name.
    if (!MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING) &&
        ::GetLastError() != ERROR_FILE_NOT_FOUND)
      DeleteFileW(f.c_str());
  }
  return true;
}

void RemoveDatabaseSideFiles(const std::string& path) {
  for (const char* side : kDatabaseSideFiles) DeleteFileW(vyk::u16(path + side).c_str());
}

std::unique_ptr<SQLiteDB> OpenServiceConnection(const std::u16string& path) {
  if (!RegisterEncryptingFileLayer())
    throw SQLiteException("RegisterEncryptingFileLayer", CPPSQLITE_ERROR,
                          "Encrypting file layer unavailable");
  auto db = std::make_unique<SQLiteDB>();
  db->open(DatabaseFilePath(path).c_str(), kServiceOpenFlags);
  SetUpConnection(*db);
  return db;
}

bool CopyServiceDatabase(const std::u16string& source, const std::u16string& target,
                         std::string* error) {
  const std::string to = DatabaseFilePath(target);
  const std::string fresh = to + ".new";
  auto drop_fresh = [&] {
    DeleteFileW(vyk::u16(fresh).c_str());
    RemoveDatabaseSideFiles(fresh);
  };
  drop_fresh();
  try {
    if (!RegisterEncryptingFileLayer())
      throw SQLiteException("RegisterEncryptingFileLayer", CPPSQLITE_ERROR,
                            "Encrypting file layer unavailable");
    // Private caches: the copy's read transaction must not hold table locks
    // that the service's own (shared-cache) connections would wait for.
    SQLiteDB from;
    from.open(DatabaseFilePath(source).c_str(), kServiceOpenFlags | SQLITE_OPEN_PRIVATECACHE);
    from.setBusyTimeout(30000);
    SQLiteDB into;
    into.open(fresh.c_str(), kServiceOpenFlags | SQLITE_OPEN_PRIVATECACHE);
    into.setBusyTimeout(30000);
    into.execDML("PRAGMA synchronous=FULL;");
    sqlite3_backup* b = sqlite3_backup_init(into.handle(), "main", from.handle(), "main");
    if (!b)
      throw SQLiteException("sqlite3_backup_init", sqlite3_errcode(into.handle()),
                            sqlite3_errmsg(into.handle()));
    // One step copies every page inside one read transaction of the source.
    int rc = SQLITE_OK;
    for (int tries = 0; tries < 600; ++tries) {
      rc = sqlite3_backup_step(b, -1);
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
      sqlite3_sleep(50);
    }
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) throw SQLiteException("sqlite3_backup_step", rc, sqlite3_errstr(rc));
    into.close();
    from.close();
  } catch (const SQLiteException& e) {
    if (error) *error = e.what();
    drop_fresh();
    return false;
  }
  // The copy is no more open to others than the database it copies.
  struct stat st {};
  vyk::win::FileEnv& env = vyk::win::file_env();
  if (env.lstat(DatabaseFilePath(source), &st) != ERROR_SUCCESS ||
      env.chmod(fresh, st.st_mode & 0777) != ERROR_SUCCESS) {
    if (error) *error = "the copy's mode cannot be set";
    drop_fresh();
    return false;
  }
  int err = 0;
  if (!MoveDatabaseFiles(fresh, to, &err)) {
    if (error) *error = "MoveFileEx: " + std::to_string(err);
    drop_fresh();
    return false;
  }
  return true;
}
