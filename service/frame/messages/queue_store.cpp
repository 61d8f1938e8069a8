#include "service/frame/messages/queue_store.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "common/applog.h"
#include "common/strutil.h"
#include "common/win_paths.h"
#include "platform/base/utf.h"
#include "platform/com/server.h"
#include "platform/win/files.h"
#include "platform/win/identity/token.h"
#include "platform/win/paths/drives.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/core/utility.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/messages/store_sql.h"

namespace {

using store_sql::Db;

// Table names are composed into statements: only the service's own tables.
const char* CheckedTable(const char* table) {
  if (table && (std::strcmp(table, kIncomingTable) == 0 || std::strcmp(table, kOutgoingTable) == 0))
    return table;
  throw std::invalid_argument(std::string("not a queue table: ") + (table ? table : "(null)"));
}

// Folders found missing while one list is stored. A list holds thousands
// of paths below a few folders, and every path below a missing folder
// fails alike, so each missing folder is looked up once. Kept per caller
// context: what one identity cannot see, another may.
class MissingFolders {
 public:
  // True when a folder above the drive path is known to be missing.
  bool Below(const std::u16string& path) const {
    if (missing_.empty() || !DrivePath(path)) return false;
    const std::u16string upper = strutil::utf16_upper(path);
    for (size_t at = upper.find(u'\\', 2); at != std::u16string::npos;
         at = upper.find(u'\\', at + 1))
      if (missing_.count(upper.substr(0, at))) return true;
    return false;
  }
  // After the path failed to resolve: remembers the highest of its folders
  // that is missing, looked up in the current context.
  void Learn(const std::u16string& path) {
    if (!DrivePath(path)) return;
    const std::u16string upper = strutil::utf16_upper(path);
    size_t cut = upper.find_last_of(u'\\');
    size_t highest = std::u16string::npos;
    while (cut != std::u16string::npos && cut >= 2) {
      const std::u16string folder = upper.substr(0, cut);
      if (present_.count(folder)) break;
      const std::u16string probe = cut == 2 ? path.substr(0, 3) : path.substr(0, cut);
      if (GetFileAttributesW(probe.c_str()) != INVALID_FILE_ATTRIBUTES) {
        present_.insert(folder);
        break;
      }
      const DWORD e = ::GetLastError();
      if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) break;
      highest = cut;
      cut = cut == 2 ? std::u16string::npos : upper.find_last_of(u'\\', cut - 1);
    }
    if (highest != std::u16string::npos) missing_.insert(upper.substr(0, highest));
  }

 private:
  static bool DrivePath(const std::u16string& p) {
    return p.size() > 3 && p[1] == u':' && p[2] == u'\\';
  }
  std::unordered_set<std::u16string> missing_, present_;  // upper-cased, no trailing '\\'
};

bool IsIncoming(const char* table) { return std::strcmp(table, kIncomingTable) == 0; }

constexpr const char kCreateRejected[] =
    "CREATE TABLE IF NOT EXISTS incoming_rejected (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "cmd INTEGER NOT NULL, msgid BLOB NOT NULL, body BLOB NOT NULL, priority INTEGER NOT NULL, "
    "timestamp INTEGER NOT NULL, expiration INTEGER NOT NULL, group_number INTEGER, "
    "rejected_on INTEGER NOT NULL);";

struct QueuedRow {
  int64_t row_id;
  int32_t cmd;
  std::vector<uint8_t> msgid, body;
  int32_t priority;
  int64_t timestamp, expiration;
  std::string group_name;
};

std::vector<uint8_t> Blob(const SQLiteQuery& q, int col) {
  int size = 0;
  const unsigned char* p = q.getBlobField(col, size);
  return p && size > 0 ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>();
}

}  // namespace

bool AddMessage(DBHandlerGeneric& db, const char* table, int32_t cmd, const uint8_t* msgid,
                uint32_t msgid_size, const uint8_t* body, uint32_t body_size, int32_t priority,
                int64_t timestamp, int64_t expiration, int32_t group_id) {
  const char* func = "DBHandlerGeneric::AddMessage";
  applog_write(7, func, "started for %s, cmd %d", table ? table : "", cmd);
  try {
    const char* t = CheckedTable(table);
    if (msgid_size > INT32_MAX || body_size > INT32_MAX)
      throw std::length_error("message too large");
    SQLiteTransaction tx(db.connectionSlot());
    if (cmd == 501 || cmd == 402 || cmd == 502)
      Db(db).execDML(
          (std::string("delete from ") + t + " where Cmd='" + std::to_string(cmd) + "';").c_str());
    std::string sql =
        std::string("insert into ") + t +
        (IsIncoming(t) ? " (cmd, msgid, body, priority, timestamp, expiration, group_id) values "
                         "(?, ?, ?, ?, ?, ?, ?);"
                       : " (cmd, msgid, body, priority, timestamp, expiration) values "
                         "(?, ?, ?, ?, ?, ?);");
    SQLiteStatement st = Db(db).compileStatement(sql.c_str());
    // NOT NULL columns: an empty value is an empty blob, never NULL.
    static const uint8_t kNone = 0;
    st.bind(1, cmd);
    st.bind(2, msgid ? msgid : &kNone, static_cast<int>(msgid_size));
    st.bind(3, body ? body : &kNone, static_cast<int>(body_size));
    st.bind(4, priority);
    st.bind(5, timestamp);
    st.bind(6, expiration);
    if (IsIncoming(t)) st.bind(7, group_id);
    st.execDML();
    tx.commit();
  } catch (const std::exception& e) {
    applog_write(2, func, "%s", e.what());
    return false;
  }
  applog_write(7, func, "finished");
  return true;
}

void FetchMessages(DBHandlerGeneric& db, const char* table, QueuedMessageCallback callback,
                   void* context) {
  const char* func = "DBHandlerGeneric::FetchMessages";
  try {
    const char* t = CheckedTable(table);
    const int64_t now = GetUnixTimeMs();
    applog_write(7, func, "started deletion of expired messages");
    {
      SQLiteTransaction tx(db.connectionSlot());
      Db(db).execDML(
          (std::string("delete from ") + t + " where expiration <= '" + std::to_string(now) + "';")
              .c_str());
      if (IsIncoming(t) && Db(db).tableExists(kIncomingRejectedTable))
        Db(db).execDML((std::string("delete from ") + kIncomingRejectedTable +
                        " where expiration <= " + std::to_string(now) + ";")
                           .c_str());
      tx.commit();
    }
    applog_write(7, func, "finished deletion of expired messages");

    std::vector<QueuedRow> rows;
    {
      std::string sql = IsIncoming(t) ? std::string(
                                            "select id, cmd, msgid, body, priority, timestamp, "
                                            "expiration, group_id  from ") +
                                            t + " order by timestamp asc;"
                                      : std::string(
                                            "select id, cmd, msgid, body, priority, timestamp, "
                                            "expiration from ") +
                                            t + " order by ROWID asc;";
      std::vector<int32_t> group_ids;
      for (SQLiteQuery q = Db(db).execQuery(sql.c_str()); !q.eof(); q.nextRow()) {
        QueuedRow r{q.getInt64Field(0), q.getIntField(1),   Blob(q, 2),         Blob(q, 3),
                    q.getIntField(4),   q.getInt64Field(5), q.getInt64Field(6), {}};
        group_ids.push_back(IsIncoming(t) ? q.getIntField(7, -1) : -1);
        rows.push_back(std::move(r));
      }
      for (size_t i = 0; i < rows.size(); ++i)
        if (group_ids[i] != -1) rows[i].group_name = GetClientGroupName(db, group_ids[i]);
    }

    std::vector<int64_t> processed;
    for (const QueuedRow& r : rows) {
      applog_write(1, func, "Processing command %d", r.cmd);
      if (!r.group_name.empty() && MatchClientGroup(r.group_name.c_str()) == -1) {
        applog_write(1, func, "Skipping command %d - group name is not actual", r.cmd);
        continue;
      }
      int32_t group = r.group_name.empty()
                          ? -1
                          : static_cast<int32_t>(std::strtol(r.group_name.c_str(), nullptr, 10));
      if (!callback(r.cmd, r.msgid.data(), static_cast<uint32_t>(r.msgid.size()), group,
                    r.body.data(), static_cast<uint32_t>(r.body.size()), r.priority, r.timestamp,
                    r.expiration, &db, context))
        break;
      applog_write(1, func, "Command %d successfully processed", r.cmd);
      processed.push_back(r.row_id);
    }

    if (!processed.empty()) {
      applog_write(7, func, "started deletion of processed messages");
      std::string ids;
      for (size_t i = 0; i < processed.size(); ++i) {
        if (i) ids += ",";
        ids += std::to_string(processed[i]);
      }
      SQLiteTransaction tx(db.connectionSlot());
      Db(db).execDML((std::string("delete from ") + t + " where id in (" + ids + ");").c_str());
      tx.commit();
      applog_write(7, func, "finished deletion of processes messages");
    }
  } catch (const std::exception& e) {
    applog_write(2, func, "%s", e.what());
  }
}

void DeleteQueuedRow(DBHandlerGeneric& db, int64_t row_id, const char* table) {
  SQLiteStatement st = Db(db).compileStatement(
      (std::string("delete from ") + CheckedTable(table) + " where id = ?;").c_str());
  st.bind(1, row_id);
  st.execDML();
}

bool QueuedRowExists(DBHandlerGeneric& db, int64_t row_id, const char* table) {
  SQLiteStatement st = Db(db).compileStatement(
      (std::string("select cmd from ") + CheckedTable(table) + " where id = ?;").c_str());
  st.bind(1, row_id);
  return !st.execQuery().eof();
}

bool SetAsideIncomingMessage(DBHandlerGeneric& db, int32_t cmd, const uint8_t* msgid,
                             uint32_t msgid_size, int32_t group, const uint8_t* body,
                             uint32_t body_size, int32_t priority, int64_t timestamp,
                             int64_t expiration) {
  try {
    SQLiteTransaction tx(db.connectionSlot());
    Db(db).execDML(kCreateRejected);
    SQLiteStatement st = Db(db).compileStatement(
        "insert into incoming_rejected (cmd, msgid, body, priority, timestamp, expiration, "
        "group_number, rejected_on) values (?, ?, ?, ?, ?, ?, ?, ?);");
    static const uint8_t kNone = 0;
    st.bind(1, cmd);
    st.bind(2, msgid ? msgid : &kNone, static_cast<int>(msgid_size));
    st.bind(3, body ? body : &kNone, static_cast<int>(body_size));
    st.bind(4, priority);
    st.bind(5, timestamp);
    st.bind(6, expiration);
    st.bind(7, group);
    st.bind(8, GetUnixTimeMs());
    st.execDML();
    tx.commit();
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::SetAsideIncomingMessage", "%s", e.what());
    return false;
  }
}

// ---- file lists ----

bool SetFileList(DBHandlerGeneric& db, int32_t list, const std::vector<std::u16string>& entries,
                 const std::vector<int32_t>& enabled, bool registry_list, bool as_user,
                 bool require_native, HANDLE token) {
  const char* func = "DBHandler::SetFileList";
  applog_write(7, func, "started for list %ld", static_cast<long>(list));
  try {
    if (entries.size() != enabled.size())
      throw std::invalid_argument("entry lists differ in length");
    SQLiteTransaction tx(db.connectionSlot());
    Db(db).execDML(("delete from filelist where ListId='" + std::to_string(list) + "';").c_str());
    // The drive table read once for the whole list, and each drive's serial
    // asked once: a list holds thousands of paths on a few drives.
    vyk::win::DriveTableSnapshot drives;
    MissingFolders missing_as_user, missing_as_service;
    auto resolve = [](MissingFolders& missing, const std::u16string& entry,
                      std::u16string& native) {
      if (missing.Below(entry)) {
        native.clear();
        return false;
      }
      if (GetNativePath(native)) return true;
      missing.Learn(entry);
      return false;
    };
    DWORD serials[26] = {};
    bool asked[26] = {};
    SQLiteStatement insert =
        Db(db).compileStatement("insert into filelist values (?, ?, ?, ?, ?);");
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::u16string& entry = entries[i];
      std::u16string native = entry;
      bool directory = false, resolved = false, store = false, tried_as_service = false;
      if (registry_list) {
        ToNativeRegistryPath(native);
        store = true;
      } else {
        if (as_user) {
          // The caller's context: the token given, else the COM caller.
          bool impersonated =
              token ? ImpersonateLoggedOnUser(token) != FALSE : SUCCEEDED(CoImpersonateClient());
          resolved = resolve(missing_as_user, entry, native);
          if (resolved) directory = IsDirectory(entry.c_str());
          if (impersonated) {
            if (token)
              RevertToSelf();
            else
              CoRevertToSelf();
          }
          store = resolved;
          // A failed resolution empties the path; without an impersonation
          // it already ran as the service.
          if (!resolved) native = entry;
          tried_as_service = !impersonated;
        }
        if (!resolved) {
          if (!require_native) {
            store = true;
          } else if (!tried_as_service) {
            resolved = resolve(missing_as_service, entry, native);
            if (resolved) directory = IsDirectory(entry.c_str());
            store = resolved;
          }
        }
      }
      if (!store) continue;
      int32_t value = enabled[i];
      if (list == kVolumeSerialList && !entry.empty()) {
        const char16_t letter = entry[0] >= u'a' && entry[0] <= u'z' ? entry[0] - 32 : entry[0];
        DWORD serial = 0;
        if (letter >= u'A' && letter <= u'Z') {
          const size_t d = static_cast<size_t>(letter - u'A');
          if (!asked[d]) {
            const char16_t root[] = {letter, u':', u'\\', 0};
            serials[d] = GetPathVolumeSerial(root);
            asked[d] = true;
          }
          serial = serials[d];
        } else {
          const char16_t root[] = {entry[0], u':', u'\\', 0};
          serial = GetPathVolumeSerial(root);
        }
        if (serial != 0) value = static_cast<int32_t>(serial);
      }
      SQLiteStatement& st = insert;
      st.bind(1, list);
      st.bind(2, std::u16string_view(entry));
      st.bind(3, std::u16string_view(native));
      st.bind(4, value);
      st.bind(5, int32_t{directory ? 1 : 0});
      st.execDML();
      st.reset();
    }
    tx.commit();
  } catch (const std::exception& e) {
    applog_write(2, func, "%s", e.what());
    return false;
  }
  applog_write(7, func, "finished");
  return true;
}

bool GetFileList(DBHandlerGeneric& db, int32_t list, bool only_enabled, FileList* out) {
  try {
    std::string sql = "select Value, Enabled, IsDirectory from filelist where ListId='" +
                      std::to_string(list) + "'";
    if (only_enabled) sql += " and Enabled != '0'";
    sql += ";";
    FileList l;
    for (SQLiteQuery q = Db(db).execQuery(sql.c_str()); !q.eof(); q.nextRow()) {
      l.values.emplace_back(q.getString16Field(0));
      l.enabled.push_back(q.getIntField(1));
      l.is_directory.push_back(static_cast<uint16_t>(q.getIntField(2)));
    }
    *out = std::move(l);
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "DBHandler::GetFileList", "%s", e.what());
    return false;
  }
}

bool AddFileToExcludedList(DBHandlerGeneric& db, ServiceQueue* queue, const std::u16string& path,
                           HANDLE token) {
  constexpr char kWho[] = "AddFileToExcludedList";
  FileList list;
  if (!GetFileList(db, kExcludedFilesList, false, &list)) {
    applog_write(3, kWho, "Failed to get file list in %s", kWho);
    return false;
  }
  const std::u16string wanted = strutil::utf16_lower(path);
  bool found = false;
  for (size_t i = 0; i < list.values.size(); ++i) {
    if (strutil::utf16_lower(list.values[i]) != wanted) continue;
    list.enabled[i] = 1;
    found = true;
    break;
  }
  if (!found) {
    list.values.push_back(path);
    list.enabled.push_back(1);
  }
  if (!SetFileList(db, kExcludedFilesList, list.values, list.enabled, false, true, true, token))
    return false;
  if (queue)
    queue->PostCommand(QCMD_FILE_LIST_SET, CreateByteCommandData(uint8_t(kExcludedFilesList)));
  return true;
}

bool GetNativeFileList(DBHandlerGeneric& db, int32_t list, std::vector<std::u16string>* out) {
  try {
    std::string sql = "select Native from filelist where ListId='" + std::to_string(list) +
                      "' and Enabled != '0'";
    std::vector<std::u16string> l;
    for (SQLiteQuery q = Db(db).execQuery(sql.c_str()); !q.eof(); q.nextRow())
      l.emplace_back(q.getString16Field(0));
    *out = std::move(l);
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "DBHandler::GetNativeFileList", "%s", e.what());
    return false;
  }
}

bool RenameFileListEntries(DBHandlerGeneric& db, int32_t list,
                           const std::vector<FileListRename>& renames) {
  try {
    SQLiteTransaction tx(db.connectionSlot());
    for (const FileListRename& r : renames) {
      std::u16string native = r.new_value;
      if (!GetNativePath(native)) native = win::get_device_path(r.new_value);
      if (native.empty()) native = r.native;
      SQLiteStatement st = Db(db).compileStatement(
          "update filelist set Value = ?, Native = ? where ListId = ? and Value = ? and Native = "
          "?;");
      st.bind(1, std::u16string_view(r.new_value));
      st.bind(2, std::u16string_view(native));
      st.bind(3, list);
      st.bind(4, std::u16string_view(r.value));
      st.bind(5, std::u16string_view(r.native));
      st.execDML();
    }
    tx.commit();
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "DBHandler::RenameFileListEntries", "%s", e.what());
    return false;
  }
}

bool IfListItemExists(DBHandlerGeneric& db, int32_t list, const std::u16string& item) {
  try {
    SQLiteStatement st =
        Db(db).compileStatement("select 1 from filelist where ListId = ? and Value = ?;");
    st.bind(1, list);
    st.bind(2, std::string_view(vyk::u8(item)));
    return !st.execQuery().eof();
  } catch (const std::exception& e) {
    applog_write(2, "DBHandler::IfListItemExists", "%s", e.what());
    return false;
  }
}

bool SaveStartupModulesSignature(DBHandlerGeneric& db, int32_t hash) {
  try {
    SQLiteStatement st = Db(db).compileStatement(
        "insert or replace into sb_startup_first_modules (sig_hash) values (?);");
    st.bind(1, hash);
    st.execDML();
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "DBHandler::SaveStartupModulesSignature", "%s", e.what());
    return false;
  }
}

bool DeleteStartupModulesSignature(DBHandlerGeneric& db, int32_t hash) {
  try {
    SQLiteStatement st =
        Db(db).compileStatement("delete from sb_startup_first_modules where sig_hash=?;");
    st.bind(1, hash);
    st.execDML();
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "DBHandler::DeleteStartupModulesSignature", "%s", e.what());
    return false;
  }
}

void GetFirstStartupModulesSignatures(DBHandlerGeneric& db, std::vector<int32_t>* list) {
  try {
    for (SQLiteQuery q = Db(db).execQuery("select sig_hash from sb_startup_first_modules;");
         !q.eof(); q.nextRow()) {
      int32_t h = q.getIntField(0);
      if (h != 0) list->push_back(h);
    }
  } catch (const std::exception& e) {
    applog_write(2, "DBHandler::GetFirstStartupModulesSignatures", "%s", e.what());
  }
}
