#include "service/frame/messages/msg_store.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/db_write_tx.h"
#include "service/frame/messages/store_sql.h"

namespace {

using store_sql::Db;
using store_sql::ExecInTransaction;

char* DupText(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* p = static_cast<char*>(std::malloc(n));
  if (p) std::memcpy(p, text, n);
  return p;
}

template <class T>
std::string JoinDecimal(const std::vector<T>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(static_cast<long long>(list[i]));
  }
  return out;
}

constexpr const char kMsgContentIndex[] =
    "CREATE INDEX IF NOT EXISTS messaging_content_nocase ON messaging "
    "(Category, Content COLLATE NOCASE);";
constexpr const char kGroupNameIndex[] =
    "CREATE INDEX IF NOT EXISTS client_groups_name_nocase ON client_groups (name COLLATE NOCASE);";

std::mutex g_matcher_mu;
ClientGroupMatcher g_matcher;  // guarded by g_matcher_mu

std::mutex g_indexed_mu;
std::set<std::u16string> g_indexed;  // database paths; guarded by g_indexed_mu

void LogStored(const char* func, const char* banner, const MsgRecord* r) {
  applog_write(1, func, "%s", banner);
  applog_write(1, func, "%s", r->Content ? r->Content : "NULL CONTENT");
  applog_write(1, func, "%s", "///////////////////////////////////////////////////////");
}

}  // namespace

MsgRecord* NewMsgRecord(int64_t id, const char* status, const char* content, int64_t activated,
                        int64_t inactivated, int32_t priority, int64_t duration, int32_t place) {
  auto* r = static_cast<MsgRecord*>(std::calloc(1, sizeof(MsgRecord)));
  if (!r) return nullptr;
  r->MsgId = id;
  r->Status = DupText(status ? status : "");
  r->Content = DupText(content ? content : "");
  r->Places = static_cast<int32_t*>(std::calloc(1, sizeof(int32_t)));
  if (!r->Status || !r->Content || !r->Places) {
    FreeMsgRecord(r);
    return nullptr;
  }
  r->Activated = activated;
  r->Inactivated = inactivated;
  r->Priority = priority;
  r->Duration = duration;
  r->PlacesCount = 1;
  r->Places[0] = place;
  return r;
}

void FreeMsgRecord(MsgRecord* record) {
  if (!record) return;
  std::free(record->Content);
  std::free(record->Status);
  std::free(record->Places);
  std::free(record);
}

// ---- client groups ----

void SetClientGroupMatcher(ClientGroupMatcher matcher) {
  std::lock_guard<std::mutex> lock(g_matcher_mu);
  g_matcher = std::move(matcher);
}

int32_t MatchClientGroup(const char* name) {
  ClientGroupMatcher m;
  {
    std::lock_guard<std::mutex> lock(g_matcher_mu);
    m = g_matcher;
  }
  if (m) return m(name ? name : "");
  applog_write(1, "WebServerHandlerGeneric::MatchClientGroup",
               "Message with group %s is not actual for client with %i groups", name ? name : "",
               0);
  return -1;
}

int32_t AddClientGroupIfNeeded(DBHandlerGeneric& db, const char* name) {
  if (!name) return -1;
  try {
    SQLiteDB& d = Db(db);
    {
      // Equality without ASCII case: a '%' or '_' in a group name is a
      // character, not a wildcard.
      SQLiteStatement st =
          d.compileStatement("select id from client_groups where name = ? COLLATE NOCASE;");
      st.bind(1, name);
      SQLiteQuery q = st.execQuery();
      if (!q.eof()) return q.getIntField(0);
    }
    SQLiteStatement ins = d.compileStatement("insert into client_groups (name) values (?);");
    ins.bind(1, name);
    ins.execDML();
    return static_cast<int32_t>(d.lastRowId());
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::AddClientGroupIfNeeded", "%s", e.what());
    return -1;
  }
}

std::string GetClientGroupName(DBHandlerGeneric& db, int32_t id) {
  SQLiteStatement st = Db(db).compileStatement("select name from client_groups where id = ?;");
  st.bind(1, id);
  SQLiteQuery q = st.execQuery();
  return q.eof() ? std::string() : std::string(q.getStringField(0));
}

// ---- messages ----

void EnsureMessageIndexes(DBHandlerGeneric& db) {
  {
    std::lock_guard<std::mutex> lock(g_indexed_mu);
    if (g_indexed.count(db.path())) return;
  }
  try {
    Db(db).execDML(kMsgContentIndex);
    Db(db).execDML(kGroupNameIndex);
    std::lock_guard<std::mutex> lock(g_indexed_mu);
    g_indexed.insert(db.path());
  } catch (const std::exception& e) {
    // The lookups stay correct without the index, only slower.
    applog_write(4, "EnsureMessageIndexes", "%s", e.what());
  }
}

namespace {

int64_t NextLocalIdOn(SQLiteDB& d) {
  SQLiteStatement st = d.compileStatement("select max(MsgId) from messaging where MsgId >= ?;");
  st.bind(1, kFirstLocalMsgId);
  SQLiteQuery q = st.execQuery();
  if (q.eof() || q.fieldIsNull(0)) return kFirstLocalMsgId;
  int64_t next = q.getInt64Field(0) + 1;
  if (next > kLastLocalMsgId) return 0;
  if (next < kFirstLocalMsgId) return kFirstLocalMsgId;
  return next;
}

bool IsLocalId(int64_t id) { return id >= kFirstLocalMsgId && id <= kLastLocalMsgId; }

}  // namespace

int64_t MsgNextLocalId(DBHandlerGeneric& db) {
  try {
    return NextLocalIdOn(Db(db));
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::MsgNextLocalId", "%s", e.what());
    return 0;
  }
}

// Steps: find the stored message (by id, by content, or the id to rewrite),
// then insert it new and unread, or merge it: by id only counts up unless
// something changed; by content it takes the new times, priority and text
// and becomes unread again.
void MsgStoreMessage(DBHandlerGeneric& db, MsgRecord* record, int32_t group, bool by_id,
                     int64_t* out_id, int64_t rewrite_id, bool skip_search) {
  const char* func = "DBHandlerGeneric::MsgStoreMessage";
  if (out_id) *out_id = kNoStoredMsgId;
  try {
    if (!record || record->PlacesCount != 1 || !record->Places)
      throw std::length_error("There should be at least and only one place");
    SQLiteDB& d = Db(db);
    const int32_t place = record->Places[0];
    if (!by_id && rewrite_id == 0 && !skip_search) EnsureMessageIndexes(db);

    WriteTransaction tx(db);
    enum { kNone, kById, kByContent } found = kNone;
    int64_t stored_id = 0;
    bool changed = false;
    if (rewrite_id != 0) {
      found = kByContent;
      stored_id = rewrite_id;
    } else if (!skip_search && by_id) {
      SQLiteStatement st = d.compileStatement(
          "select MsgId, Content, Category, Status, Duration from messaging where MsgId = ?;");
      st.bind(1, record->MsgId);
      SQLiteQuery q = st.execQuery();
      if (!q.eof()) {
        found = kById;
        stored_id = q.getInt64Field(0);
        changed = q.getIntField(2) != place ||
                  std::strcmp(q.getStringField(1), record->Content ? record->Content : "") != 0 ||
                  std::strcmp(q.getStringField(3), record->Status ? record->Status : "") != 0 ||
                  q.getInt64Field(4) != record->Duration;
      }
    } else if (!skip_search) {
      SQLiteStatement st = d.compileStatement(
          "select MsgId from messaging where Category = ? and UserStatus != ? and "
          "Content = ? COLLATE NOCASE;");
      st.bind(1, place);
      st.bind(2, static_cast<int32_t>(MSG_DELETED));
      st.bind(3, record->Content);
      SQLiteQuery q = st.execQuery();
      if (!q.eof()) {
        found = kByContent;
        stored_id = q.getInt64Field(0);
      }
    }

    const int64_t now = GetUnixTimeMs();
    int64_t stored = 0;
    if (found == kNone) {
      if (!by_id && IsLocalId(record->MsgId)) {
        int64_t id = NextLocalIdOn(d);
        if (id == 0) throw std::runtime_error("local message ids are used up");
        record->MsgId = id;
      }
      SQLiteStatement st = d.compileStatement(
          "insert into messaging (MsgId, Status, Content, Activated, Inactivated, Priority, "
          "Duration, Category, Arrival, Count, UserStatus) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?);");
      st.bind(1, record->MsgId);
      st.bind(2, record->Status);
      st.bind(3, record->Content);
      st.bind(4, record->Activated);
      st.bind(5, record->Inactivated);
      st.bind(6, record->Priority);
      st.bind(7, record->Duration);
      st.bind(8, place);
      st.bind(9, now);
      st.bind(10, int32_t{1});
      st.bind(11, static_cast<int32_t>(MSG_UNREAD));
      st.execDML();
      stored = record->MsgId;
      applog_write(7, func, "finished");
      LogStored(func, "//// MESSAGE NEW ADDED! /////////////////////////////////", record);
      int32_t group_id = AddClientGroupIfNeeded(db, std::to_string(group).c_str());
      if (!SetMessageProp(db, stored, kMsgPropClientGroup, vyk::u16(std::to_string(group_id))))
        throw std::runtime_error("cannot set the client group of the message");
    } else {
      applog_write(7, func, "updating existing message");
      if (found == kById) {
        std::string sql = "update messaging set Count = Count + 1";
        if (changed)
          sql +=
              ", Content = ?, Category = ?, Arrival = ?, UserStatus = ?, Status = ?, Duration = ?";
        sql += " where MsgId = ?;";
        SQLiteStatement st = d.compileStatement(sql.c_str());
        int i = 1;
        if (changed) {
          st.bind(i++, record->Content);
          st.bind(i++, place);
          st.bind(i++, now);
          st.bind(i++, static_cast<int32_t>(MSG_UNREAD));
          st.bind(i++, record->Status);
          st.bind(i++, record->Duration);
        }
        st.bind(i, stored_id);
        st.execDML();
      } else {
        SQLiteStatement st = d.compileStatement(
            "update messaging set Priority = ?, Duration = ?, Inactivated = ?, Arrival = ?, "
            "Count = Count + 1, UserStatus = ?, Content = ? where MsgId = ?;");
        st.bind(1, record->Priority);
        st.bind(2, record->Duration);
        st.bind(3, record->Inactivated);
        st.bind(4, now);
        st.bind(5, static_cast<int32_t>(MSG_UNREAD));
        st.bind(6, record->Content);
        st.bind(7, stored_id);
        st.execDML();
      }
      stored = stored_id;
      applog_write(7, func, "finished");
      LogStored(func, "//// MESSAGE UPDATED! /////////////////////////////////", record);
    }
    tx.commit();
    if (out_id) *out_id = stored;
  } catch (const std::exception& e) {
    applog_write(2, func, "%s", e.what());
  }
}

void MsgUpdateMessage(DBHandlerGeneric& db, const MsgRecord* record) {
  const char* func = "DBHandlerGeneric::MsgUpdateMessage";
  if (!record) return;
  applog_write(7, func, "started for %lld=%s", static_cast<long long>(record->MsgId),
               record->Status ? record->Status : "");
  ExecInTransaction(db, func, "update messaging set status = ?, Arrival = ? where MsgId = ?;",
                    record->Status, GetUnixTimeMs(), record->MsgId);
}

void MsgSetContent(DBHandlerGeneric& db, int64_t id, const char* content) {
  const char* func = "DBHandlerGeneric::MsgSetContent";
  applog_write(7, func, "started for msg=%lld", static_cast<long long>(id));
  ExecInTransaction(db, func, "update messaging set Content = ?, Arrival = ? where MsgId = ?;",
                    content, GetUnixTimeMs(), id);
}

void MsgSetPlace(DBHandlerGeneric& db, int64_t id, int32_t place) {
  const char* func = "DBHandlerGeneric::MsgSetPlace";
  applog_write(7, func, "started for msg=%lld", static_cast<long long>(id));
  ExecInTransaction(db, func, "update messaging set Category = ? where MsgId = ?;", place, id);
}

bool MsgSetMessageStatus(DBHandlerGeneric& db, int64_t id, int32_t status) {
  const char* func = "DBHandlerGeneric::MsgSetMessageStatus";
  applog_write(7, func, "started for msg=%lld, status=%d", static_cast<long long>(id), status);
  return ExecInTransaction(db, func, "update messaging set UserStatus = ? where MsgId = ?;", status,
                           id);
}

bool MsgSetMessageStatusByContent(DBHandlerGeneric& db, const char* text, int32_t status) {
  const char* func = "DBHandlerGeneric::MsgSetMessageStatus";
  applog_write(7, func, "started for msg=%s, status=%d", text ? text : "", status);
  return ExecInTransaction(db, func,
                           "update messaging set UserStatus = ? where Content = ? COLLATE NOCASE;",
                           status, text ? text : "");
}

bool MsgSetMessagesStatus(DBHandlerGeneric& db, const std::vector<int64_t>& ids, int32_t status) {
  const char* func = "DBHandlerGeneric::MsgSetMessagesStatus";
  try {
    std::string sql = "update messaging set UserStatus = " + std::to_string(status) +
                      " where MsgId in (" + JoinDecimal(ids) + ");";
    SQLiteTransaction tx(db.connectionSlot());
    Db(db).execDML(sql.c_str());
    tx.commit();
  } catch (const std::exception& e) {
    applog_write(2, func, "%s", e.what());
    return false;
  }
  return true;
}

std::string MsgGetContent(DBHandlerGeneric& db, int64_t id) {
  try {
    SQLiteStatement st = Db(db).compileStatement("select Content from messaging where MsgId = ?;");
    st.bind(1, id);
    SQLiteQuery q = st.execQuery();
    return q.eof() ? std::string() : std::string(q.getStringField(0));
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::MsgGetContent", "%s", e.what());
    return {};
  }
}

bool MsgGetStatusAndTimes(DBHandlerGeneric& db, int64_t id, std::string* status, int64_t* activated,
                          int64_t* inactivated) {
  try {
    SQLiteStatement st = Db(db).compileStatement(
        "select Status, Activated, Inactivated from messaging where MsgId = ?;");
    st.bind(1, id);
    SQLiteQuery q = st.execQuery();
    if (q.eof()) return false;
    if (status) *status = q.getStringField(0);
    if (activated) *activated = q.getInt64Field(1);
    if (inactivated) *inactivated = q.getInt64Field(2);
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::MsgGetStatusAndTimes", "%s", e.what());
    return false;
  }
}

MsgRecord* MsgFetchMessage(DBHandlerGeneric& db, int64_t id, const char* status) {
  const char* func = "DBHandlerGeneric::MsgFetchMessage";
  MsgRecord* r = nullptr;
  try {
    SQLiteStatement st =
        Db(db).compileStatement(status ? "select * from messaging where MsgId = ? and Status = ?;"
                                       : "select * from messaging where MsgId = ?;");
    st.bind(1, id);
    if (status) st.bind(2, status);
    SQLiteQuery q = st.execQuery();
    if (q.eof()) return nullptr;
    r = NewMsgRecord(q.getInt64Field("MsgId"), q.getStringField("Status"),
                     q.getStringField("Content"), q.getInt64Field("Activated"),
                     q.getInt64Field("Inactivated"), q.getIntField("Priority"),
                     q.getInt64Field("Duration"), q.getIntField("Category"));
    if (!r) throw std::runtime_error("DBHandlerGeneric::MsgFetchMessage: out of memory");
    r->UserStatus = q.getIntField("UserStatus");
    r->Arrival = q.getInt64Field("Arrival");
    r->Count = q.getIntField("Count");
    return r;
  } catch (const std::exception& e) {
    FreeMsgRecord(r);
    applog_write(2, func, "%s", e.what());
    return nullptr;
  }
}

bool GetMessagesDetails(DBHandlerGeneric& db, std::vector<int64_t>& ids, MessageDetails* out) {
  try {
    std::string sql = "select * from messaging where MsgId in (" + JoinDecimal(ids) +
                      ") order by Arrival desc limit " + std::to_string(kMaxDetailsRows) + ";";
    SQLiteQuery q = Db(db).execQuery(sql.c_str());
    MessageDetails d;
    std::vector<int64_t> found;
    const int c_id = q.fieldIndex("MsgId"), c_content = q.fieldIndex("Content"),
              c_status = q.fieldIndex("Status"), c_prio = q.fieldIndex("Priority"),
              c_dur = q.fieldIndex("Duration"), c_act = q.fieldIndex("Activated"),
              c_inact = q.fieldIndex("Inactivated"), c_cat = q.fieldIndex("Category"),
              c_arr = q.fieldIndex("Arrival"), c_count = q.fieldIndex("Count"),
              c_user = q.fieldIndex("UserStatus");
    for (; !q.eof(); q.nextRow()) {
      found.push_back(q.getInt64Field(c_id));
      d.contents.emplace_back(q.getString16Field(c_content));
      d.statuses.emplace_back(q.getString16Field(c_status));
      d.priorities.push_back(q.getIntField(c_prio));
      d.durations.push_back(q.getInt64Field(c_dur));
      d.activated.push_back(q.getInt64Field(c_act));
      d.inactivated.push_back(q.getInt64Field(c_inact));
      d.categories.push_back(q.getIntField(c_cat));
      d.arrivals.push_back(q.getInt64Field(c_arr));
      d.counts.push_back(q.getIntField(c_count));
      d.user_statuses.push_back(q.getIntField(c_user));
    }
    ids = std::move(found);
    if (out) *out = std::move(d);
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::GetMessagesDetails", "%s", e.what());
    return false;
  }
}

void MsgExpireMessages(DBHandlerGeneric& db, int64_t time_ms) {
  const char* func = "DBHandlerGeneric::MsgExpireMessages";
  applog_write(7, func, "started for exp=%lld", static_cast<long long>(time_ms));
  try {
    std::vector<int64_t> ids;
    {
      SQLiteStatement st = Db(db).compileStatement(
          "select MsgId from messaging where inactivated < ? or Status <> 'approved' or "
          "UserStatus = ?;");
      st.bind(1, time_ms);
      st.bind(2, static_cast<int32_t>(MSG_DELETED));
      for (SQLiteQuery q = st.execQuery(); !q.eof(); q.nextRow()) ids.push_back(q.getInt64Field(0));
    }
    if (!ids.empty()) {
      std::string list = JoinDecimal(ids);
      SQLiteTransaction tx(db.connectionSlot());
      Db(db).execDML(("delete from messaging where MsgId in (" + list + ");").c_str());
      Db(db).execDML(("delete from messaging_props where MsgId in (" + list + ");").c_str());
      tx.commit();
    }
    applog_write(7, func, "finished");
  } catch (const std::exception& e) {
    applog_write(2, func, "%s", e.what());
  }
}

bool MsgGetArrivalsAndPlacesById(DBHandlerGeneric& db, std::vector<int64_t>& ids,
                                 std::vector<int64_t>* arrivals, std::vector<int32_t>* places) {
  try {
    std::string sql = "select MsgId, Arrival, Category from messaging where UserStatus != " +
                      std::to_string(MSG_DELETED) + " and MsgId in (" + JoinDecimal(ids) + ");";
    std::vector<int64_t> found, arr;
    std::vector<int32_t> cat;
    for (SQLiteQuery q = Db(db).execQuery(sql.c_str()); !q.eof(); q.nextRow()) {
      found.push_back(q.getInt64Field(0));
      arr.push_back(q.getInt64Field(1));
      cat.push_back(q.getIntField(2));
    }
    ids = std::move(found);
    if (arrivals) *arrivals = std::move(arr);
    if (places) *places = std::move(cat);
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::MsgGetArrivalsAndPlacesById", "%s", e.what());
    return false;
  }
}

std::vector<MsgRecord*> MsgListDataReqMessages(DBHandlerGeneric& db, int64_t time_ms,
                                               int64_t offset, int64_t limit) {
  std::vector<MsgRecord*> out;
  try {
    std::string t = std::to_string(time_ms);
    std::string sql =
        "select MsgId, Content, Priority, Inactivated from messaging where Status = 'approved' "
        "and Activated <= " +
        t + " and Inactivated >= " + t + " and Category = 4 order by Priority desc";
    if (offset != -1 && limit != -1)
      sql += " limit " + std::to_string(limit) + " offset " + std::to_string(offset);
    sql += ";";
    std::vector<std::pair<int64_t, std::string>> rows;
    std::vector<std::pair<int32_t, int64_t>> extra;
    {
      for (SQLiteQuery q = Db(db).execQuery(sql.c_str()); !q.eof(); q.nextRow()) {
        rows.emplace_back(q.getInt64Field(0), q.getStringField(1));
        extra.emplace_back(q.getIntField(2), q.getInt64Field(3));
      }
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!IsMessageActualForClient(db, rows[i].first)) continue;
      MsgRecord* r = NewMsgRecord(rows[i].first, nullptr, rows[i].second.c_str(), 0,
                                  extra[i].second, extra[i].first, 0, 4);
      if (!r) throw std::bad_alloc();
      out.push_back(r);
    }
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::MsgListDataReqMessages", "%s", e.what());
  }
  return out;
}

bool MsgListMessagesByPlaces(DBHandlerGeneric& db, const std::vector<int32_t>& places,
                             std::vector<int64_t>* ids) {
  try {
    std::string sql =
        "select MsgId from messaging where UserStatus != " + std::to_string(MSG_DELETED) +
        " and  Category in (" + JoinDecimal(places) + ") order by Priority desc;";
    std::vector<int64_t> all;
    for (SQLiteQuery q = Db(db).execQuery(sql.c_str()); !q.eof(); q.nextRow())
      all.push_back(q.getInt64Field(0));
    ids->clear();
    for (int64_t id : all)
      if (IsMessageActualForClient(db, id)) ids->push_back(id);
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::MsgListMessagesByPlaces", "%s", e.what());
    return false;
  }
}

bool MsgListMessagesContentsByPlaces(DBHandlerGeneric& db, const std::vector<int32_t>& places,
                                     std::vector<int64_t>* ids,
                                     std::vector<std::u16string>* contents) {
  try {
    std::string t = std::to_string(GetUnixTimeMs());
    std::string sql =
        "select MsgId, Content from messaging where Status = 'approved' and Activated <= " + t +
        " and Inactivated > " + t + " and Category in (" + JoinDecimal(places) +
        ") order by Priority desc;";
    std::vector<std::pair<int64_t, std::u16string>> rows;
    for (SQLiteQuery q = Db(db).execQuery(sql.c_str()); !q.eof(); q.nextRow())
      rows.emplace_back(q.getInt64Field(0), q.getString16Field(1));
    ids->clear();
    contents->clear();
    for (auto& [id, text] : rows) {
      if (!IsMessageActualForClient(db, id)) continue;
      ids->push_back(id);
      contents->push_back(std::move(text));
    }
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::MsgListMessagesContentsByPlaces", "%s", e.what());
    return false;
  }
}

std::vector<int64_t> MsgListMessagesByCategories(DBHandlerGeneric& db, int64_t time_ms,
                                                 int64_t arrived_after,
                                                 const std::vector<int32_t>& categories,
                                                 bool include_deleted) {
  std::vector<int64_t> out;
  try {
    std::string t = std::to_string(time_ms);
    std::string sql = "select MsgId from messaging where Status = 'approved' and ";
    if (!include_deleted) sql += "UserStatus != ? and ";
    sql += "Activated <= " + t + " and Inactivated >= " + t + " and Arrival > " +
           std::to_string(arrived_after) + " and Category in (" + JoinDecimal(categories) +
           ") order by Priority desc;";
    std::vector<int64_t> all;
    {
      SQLiteStatement st(Db(db).handle(), Db(db).compile(sql.c_str()), false);
      if (!include_deleted) st.bind(1, static_cast<int32_t>(MSG_DELETED));
      for (SQLiteQuery q = st.execQuery(); !q.eof(); q.nextRow()) all.push_back(q.getInt64Field(0));
    }
    for (int64_t id : all)
      if (IsMessageActualForClient(db, id)) out.push_back(id);
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::MsgListMessagesByCategories", "%s", e.what());
    out.clear();
  }
  return out;
}

bool SetMessageProps(DBHandlerGeneric& db, int64_t id, const std::vector<int32_t>& prop_ids,
                     const std::vector<std::u16string>& values) {
  try {
    if (prop_ids.size() != values.size())
      throw std::invalid_argument("property lists differ in length");
    for (size_t i = 0; i < prop_ids.size(); ++i) {
      SQLiteStatement st =
          Db(db).compileStatement("insert or replace into messaging_props values (?, ?, ?);");
      st.bind(1, id);
      st.bind(2, prop_ids[i]);
      st.bind(3, std::u16string_view(values[i]));
      st.execDML();
    }
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::SetMessageProps", "%s", e.what());
    return false;
  }
}

bool SetMessageProp(DBHandlerGeneric& db, int64_t id, int32_t prop_id,
                    const std::u16string& value) {
  return SetMessageProps(db, id, {prop_id}, {value});
}

bool GetMessageProps(DBHandlerGeneric& db, int64_t id, std::vector<int32_t>& prop_ids,
                     std::vector<std::u16string>* values) {
  try {
    std::string sql =
        "select PropId, PropVal from messaging_props where ( MsgId=" + std::to_string(id) +
        " and PropId in (" + JoinDecimal(prop_ids) + "));";
    std::vector<int32_t> found;
    std::vector<std::u16string> vals;
    for (SQLiteQuery q = Db(db).execQuery(sql.c_str()); !q.eof(); q.nextRow()) {
      found.push_back(q.getIntField(0));
      vals.emplace_back(q.getString16Field(1));
    }
    prop_ids = std::move(found);
    if (values) *values = std::move(vals);
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::GetMessageProps", "%s", e.what());
    return false;
  }
}

bool GetMessageProp(DBHandlerGeneric& db, int64_t id, int32_t prop_id, std::u16string* value) {
  std::vector<int32_t> ids{prop_id};
  std::vector<std::u16string> values;
  if (!GetMessageProps(db, id, ids, &values) || values.empty()) return false;
  if (value) *value = values[0];
  return true;
}

bool IsMessageActualForClient(DBHandlerGeneric& db, int64_t id) {
  std::u16string prop;
  if (!GetMessageProp(db, id, kMsgPropClientGroup, &prop)) return true;
  std::string name;
  try {
    name = GetClientGroupName(
        db, static_cast<int32_t>(std::strtol(vyk::u8(prop).c_str(), nullptr, 10)));
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::IsMessageActualForClient", "%s", e.what());
    return true;
  }
  if (name.empty() || name == "-1") return true;
  return MatchClientGroup(name.c_str()) != -1;
}
