// The handler's operations on the tables config and features.
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include "common/applog.h"
#include "platform/base/le.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/feature_table.h"

namespace {

SQLiteDB& Open(SQLiteDB* db) {
  if (!db) throw SQLiteException("SQLiteDB::checkDB", CPPSQLITE_ERROR, "Database not open");
  return *db;
}

}  // namespace

std::optional<std::vector<uint8_t>> DBHandlerGeneric::GetParameter(const char* name) {
  try {
    SQLiteStatement st =
        Open(connection_).compileStatement("select value from config where name = ?;");
    st.bind(1, name);
    SQLiteQuery q = st.execQuery();
    if (q.eof() || q.fieldIsNull(0)) return std::nullopt;
    int size = 0;
    const unsigned char* p = q.getBlobField(0, size);
    return std::vector<uint8_t>(p, p + (p ? size : 0));
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::GetParameter", "%s", e.what());
    return std::nullopt;
  }
}

bool DBHandlerGeneric::SetParameter(const char* name, const void* bytes, size_t size) {
  applog_write(7, "DBHandlerGeneric::SetParameter", "started for %s", name ? name : "");
  try {
    if (size > INT32_MAX)
      throw SQLiteException("DBHandlerGeneric::SetParameter", CPPSQLITE_ERROR, "Value too large");
    SQLiteTransaction tx(&connection_);
    if (bytes && size > 0) {
      // A value stored already is not written again: a change that alters
      // nothing leaves the file as it was.
      SQLiteStatement st =
          Open(connection_)
              .compileStatement(
                  "insert into config values (?, ?) on conflict (name) do update set value = "
                  "excluded.value where value is not excluded.value;");
      st.bind(1, name);
      st.bind(2, bytes, static_cast<int>(size));
      st.execDML();
    } else {
      SQLiteStatement st = Open(connection_).compileStatement("delete from config where name = ?;");
      st.bind(1, name);
      st.execDML();
    }
    tx.commit();
  } catch (const std::exception& e) {
    applog_write(1, "DBHandlerGeneric::SetParameter", "%s", name ? name : "");
    applog_write(2, "DBHandlerGeneric::SetParameter", "%s", e.what());
    return false;
  }
  applog_write(7, "DBHandlerGeneric::SetParameter", "finished");
  return true;
}

bool DBHandlerGeneric::DeleteParameter(const char* name) {
  applog_write(7, "DBHandlerGeneric::DeleteParameter", "started for %s", name ? name : "");
  try {
    SQLiteTransaction tx(&connection_);
    SQLiteStatement st = Open(connection_).compileStatement("delete from config where name = ?;");
    st.bind(1, name);
    st.execDML();
    tx.commit();
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::DeleteParameter", "%s", e.what());
    return false;
  }
  applog_write(7, "DBHandlerGeneric::DeleteParameter", "finished");
  return true;
}

int32_t DBHandlerGeneric::GetParameterInt32(const char* name, int32_t def) {
  auto v = GetParameter(name);
  if (!v || v->size() != 4) return def;
  return static_cast<int32_t>(vyk::le32(v->data()));
}

bool DBHandlerGeneric::SetParameterInt32(const char* name, int32_t value) {
  uint8_t b[4];
  vyk::le32(b, static_cast<uint32_t>(value));
  return SetParameter(name, b, sizeof b);
}

bool DBHandlerGeneric::SetFeatures(const FeatureValue* list, size_t count) {
  if (!list || count == 0) return true;
  applog_write(7, "DBHandlerGeneric::SetFeatures", "started for (%d - %d)",
               static_cast<int>(list[0].id), static_cast<int>(list[count - 1].id));
  try {
    SQLiteTransaction tx(&connection_);
    for (size_t i = 0; i < count; ++i) {
      SQLiteStatement st =
          Open(connection_)
              .compileStatement(
                  "insert into features values (?, ?) on conflict (feature) do update set value = "
                  "excluded.value where value is not excluded.value;");
      st.bind(1, static_cast<int32_t>(list[i].id));
      // The field is NUL-terminated by construction; bound up to it.
      st.bind(
          2, std::string_view(list[i].value, strnlen(list[i].value, FeatureValue::kValueSize - 1)));
      st.execDML();
    }
    tx.commit();
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::SetFeatures", "%s", e.what());
    return false;
  }
  applog_write(7, "DBHandlerGeneric::SetFeatures", "finished");
  return true;
}

bool DBHandlerGeneric::SetFeature(uint32_t id, const char* text) {
  FeatureValue f(id, text ? text : "");
  return SetFeatures(&f, 1);
}

bool DBHandlerGeneric::GetFeatures(FeatureValue* list, size_t count) {
  if (!list || count == 0) return true;
  try {
    std::string sql = "select * from features where Feature in (";
    for (size_t i = 0; i < count; ++i) {
      if (i) sql += ",";
      // Stored as the 32-bit value read as signed.
      sql += std::to_string(static_cast<int32_t>(list[i].id));
    }
    sql += ");";
    std::map<uint32_t, std::string> rows;
    SQLiteQuery q = Open(connection_).execQuery(sql.c_str());
    for (; !q.eof(); q.nextRow())
      rows.emplace(static_cast<uint32_t>(q.getIntField(0)), q.getStringField(1));
    for (size_t i = 0; i < count; ++i) {
      auto it = rows.find(list[i].id);
      list[i].SetValue(it != rows.end() ? it->second.c_str() : GetFeatureDefault(list[i].id));
    }
    return true;
  } catch (const std::exception& e) {
    std::string asked;
    for (size_t i = 0; i < count; ++i) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%i: ", static_cast<int>(list[i].id));
      asked += buf;
      asked += std::string_view(list[i].value, strnlen(list[i].value, FeatureValue::kValueSize));
      asked += " | ";
    }
    applog_write(1, "DBHandlerGeneric::GetFeatures", "%s", asked.c_str());
    applog_write(2, "DBHandlerGeneric::GetFeatures", "%s", e.what());
    return false;
  }
}

bool DBHandlerGeneric::GetAllFeatures(std::vector<FeatureValue>* list) {
  list->clear();
  try {
    SQLiteQuery q = Open(connection_).execQuery("select * from features order by feature;");
    for (; !q.eof(); q.nextRow())
      list->emplace_back(static_cast<uint32_t>(q.getIntField(0)), q.getStringField(1));
  } catch (const std::exception& e) {
    applog_write(2, "DBHandlerGeneric::GetAllFeatures", "%s", e.what());
    list->clear();
    return false;
  }
  return !list->empty();
}

bool DBHandlerGeneric::SaveConfigChanges(const std::vector<FeatureValue>& list) {
  std::vector<uint8_t> bytes = FeatureListToBytes(list);
  return SetParameter(GetParameterName(kParamLastConfigChanges), bytes.data(), bytes.size());
}

bool DBHandlerGeneric::GetConfigChanges(std::vector<FeatureValue>* list, bool del) {
  const char* name = GetParameterName(kParamLastConfigChanges);
  auto bytes = GetParameter(name);
  if (!bytes || bytes->empty()) return false;
  *list = FeatureListFromBytes(bytes->data(), bytes->size());
  return del ? DeleteParameter(name) : true;
}
