#include "service/comm/ul_data_layer.h"

#include <algorithm>
#include <cstring>

#include "service/comm/ul_statements.h"
#include "service/frame/db/sqlite_db.h"

namespace ul {

namespace {

// A checksum column: exactly 32 bytes, zeros for NULL.
void get_fixed_blob(const SQLiteQuery& q, int column, uint8_t out[32]) {
  int size = 0;
  const unsigned char* p = q.getBlobField(column, size);
  if (!p || q.fieldIsNull(column)) {
    std::memset(out, 0, 32);
    return;
  }
  if (size != 32)
    throw SQLiteException("dbutil::get_fixed_blob", CPPSQLITE_ERROR, "Invalid blob size");
  std::memcpy(out, p, 32);
}

void bind_source(SQLiteStatement& st, const source_row& r) {
  st.bind(1, r.purpose);
  st.bind(2, std::string_view(r.filename));
  st.bind(3, std::string_view(r.metadata));
  st.bind(4, r.priority);
  st.bind(5, r.expired_on);
  st.bind(6, r.bytes_sent);
  st.bind(7, r.fail_count);
  st.bind(8, r.change_count);
  st.bind(9, r.approved_on);
}

void bind_blob(SQLiteStatement& st, const blob_row& r) {
  st.bind(1, r.source_id);
  st.bind(2, r.top_level);
  st.bind(3, r.top_cksum, 32);
  st.bind(4, r.top_size);
  st.bind(5, r.btm_cksum, 32);
  st.bind(6, r.btm_size);
  st.bind(7, r.created_on);
  st.bind(8, r.invalid_on);
}

std::string splice(const char* sql, const std::string& ids) {
  std::string text = sql;
  const size_t at = text.find("%1");
  if (at != std::string::npos) text.replace(at, 2, ids);
  return text;
}

}  // namespace

std::string id_list(const std::vector<int64_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

int ul_data_layer::exec_id_list(const char* sql, const std::vector<int64_t>& ids, int64_t time,
                                bool bind_time) {
  const std::string text = splice(sql, id_list(ids));
  SQLiteStatement st(db().handle(), db().compile(text.c_str()), false);
  if (bind_time) st.bind(1, time);
  return st.execDML();
}

// ---- sources ----

int64_t ul_data_layer::insert_source(const source_row& r) {
  SQLiteStatement st = db().compileStatement(sql::k_insert_source);
  bind_source(st, r);
  st.execDML();
  return db().lastRowId();
}

void ul_data_layer::update_source(const source_row& r) {
  SQLiteStatement st = db().compileStatement(sql::k_update_source);
  bind_source(st, r);
  st.bind(10, r.id);
  st.execDML();
}

bool ul_data_layer::find_source(int64_t id, source_row* out) {
  SQLiteStatement st = db().compileStatement(sql::k_find_source);
  st.bind(1, id);
  SQLiteQuery q = st.execQuery();
  if (q.eof()) return false;
  source_row r;
  r.id = id;
  r.purpose = q.getIntField(0);
  r.filename = q.getStringField(1, "");
  r.metadata = q.getStringField(2, "");
  r.priority = q.getIntField(3);
  r.expired_on = q.getInt64Field(4);
  r.bytes_sent = q.getIntField(5);
  r.fail_count = q.getIntField(6);
  r.change_count = q.getIntField(7);
  r.approved_on = q.getInt64Field(8);
  *out = std::move(r);
  return true;
}

bool ul_data_layer::find_source_by_key(const UploadKey& key, source_row* out) {
  SQLiteStatement st = db().compileStatement(sql::k_find_source_by_key);
  st.bind(1, key.purpose);
  st.bind(2, std::string_view(key.filename));
  st.bind(3, std::string_view(key.metadata));
  SQLiteQuery q = st.execQuery();
  if (q.eof()) return false;
  source_row r;
  r.id = q.getInt64Field(0);
  r.purpose = key.purpose;
  r.filename = key.filename;
  r.metadata = key.metadata;
  r.priority = q.getIntField(1);
  r.expired_on = q.getInt64Field(2);
  r.bytes_sent = q.getIntField(3);
  r.fail_count = q.getIntField(4);
  r.change_count = q.getIntField(5);
  r.approved_on = q.getInt64Field(6);
  *out = std::move(r);
  return true;
}

void ul_data_layer::add_source_stats(int64_t id, int32_t changed, int32_t failed, int32_t bytes) {
  SQLiteStatement st = db().compileStatement(sql::k_add_source_stats);
  st.bind(1, changed);
  st.bind(2, failed);
  st.bind(3, bytes);
  st.bind(4, id);
  st.execDML();
}

int ul_data_layer::set_approved(const std::vector<int64_t>& ids, int64_t time) {
  return exec_id_list(time != 0 ? sql::k_set_approved_on : sql::k_set_approved_off, ids, time,
                      true);
}

std::vector<int64_t> ul_data_layer::select_sources_to_analyze(int32_t limit) {
  SQLiteStatement st = db().compileStatement(sql::k_select_sources_to_analyze);
  st.bind(1, limit);
  std::vector<int64_t> ids;
  for (SQLiteQuery q = st.execQuery(); !q.eof(); q.nextRow()) ids.push_back(q.getInt64Field(0));
  return ids;
}

int ul_data_layer::delete_sources_without_announces() {
  return db().compileStatement(sql::k_delete_sources_without_announces).execDML();
}

int64_t ul_data_layer::count_sources_with_pending_chunks(bool all) {
  SQLiteStatement st = db().compileStatement(sql::k_count_pending);
  st.bind(1, int64_t{all ? -1 : 0});
  SQLiteQuery q = st.execQuery();
  return q.eof() ? 0 : q.getInt64Field(0);
}

// ---- announcements ----

bool ul_data_layer::find_last_announce(int64_t source_id, announce_row* out) {
  SQLiteStatement st = db().compileStatement(sql::k_find_last_announce);
  st.bind(1, source_id);
  SQLiteQuery q = st.execQuery();
  if (q.eof()) return false;
  out->id = q.getInt64Field(0);
  out->source_id = q.getInt64Field(1);
  out->request_id = q.getInt64Field(2);
  out->modified_on = q.getInt64Field(3);
  out->announced_on = q.getInt64Field(4);
  return true;
}

int64_t ul_data_layer::insert_announce(const announce_row& r) {
  SQLiteStatement st = db().compileStatement(sql::k_insert_announce);
  st.bind(1, r.source_id);
  st.bind(2, r.request_id);
  st.bind(3, r.modified_on);
  st.bind(4, r.announced_on);
  st.execDML();
  return db().lastRowId();
}

void ul_data_layer::update_announce(const announce_row& r) {
  SQLiteStatement st = db().compileStatement(sql::k_update_announce);
  st.bind(1, r.source_id);
  st.bind(2, r.request_id);
  st.bind(3, r.modified_on);
  st.bind(4, r.announced_on);
  st.bind(5, r.id);
  st.execDML();
}

void ul_data_layer::set_announced(const std::vector<int64_t>& ids, int64_t time) {
  exec_id_list(sql::k_set_announced, ids, time, true);
}

std::vector<announce_entry> ul_data_layer::select_pending_announces(int64_t blob_id) {
  SQLiteStatement st = db().compileStatement(sql::k_select_pending_announces);
  st.bind(1, blob_id);
  std::vector<announce_entry> out;
  for (SQLiteQuery q = st.execQuery(); !q.eof(); q.nextRow())
    out.push_back({q.getInt64Field(0), q.getInt64Field(1), q.getIntField(2),
                   q.getStringField(3, ""), q.getInt64Field(4)});
  return out;
}

int ul_data_layer::delete_announces_not_requested(const std::vector<int64_t>& request_ids) {
  return exec_id_list(sql::k_delete_announces_not_requested, request_ids, 0, false);
}

int ul_data_layer::delete_announces_of_expired_sources(int64_t time) {
  SQLiteStatement st = db().compileStatement(sql::k_delete_announces_of_expired_sources);
  st.bind(1, time);
  return st.execDML();
}

// ---- blobs ----

int64_t ul_data_layer::insert_blob(const blob_row& r) {
  SQLiteStatement st = db().compileStatement(sql::k_insert_blob);
  bind_blob(st, r);
  st.execDML();
  return db().lastRowId();
}

void ul_data_layer::update_blob(const blob_row& r) {
  SQLiteStatement st = db().compileStatement(sql::k_update_blob);
  bind_blob(st, r);
  st.bind(9, r.id);
  st.execDML();
}

void ul_data_layer::invalidate_blobs(const std::vector<int64_t>& source_ids, int64_t time) {
  exec_id_list(sql::k_invalidate_blobs, source_ids, time, true);
}

std::vector<blob_row> ul_data_layer::select_blobs_to_announce(int32_t limit) {
  SQLiteStatement st = db().compileStatement(sql::k_select_blobs_to_announce);
  st.bind(1, limit);
  std::vector<blob_row> out;
  for (SQLiteQuery q = st.execQuery(); !q.eof(); q.nextRow()) {
    blob_row b;
    b.id = q.getInt64Field(0);
    b.source_id = q.getInt64Field(1);
    b.top_level = q.getIntField(2);
    get_fixed_blob(q, 3, b.top_cksum);
    b.top_size = q.getIntField(4);
    get_fixed_blob(q, 5, b.btm_cksum);
    b.btm_size = q.getIntField(6);
    b.created_on = q.getInt64Field(7);
    out.push_back(b);
  }
  return out;
}

int ul_data_layer::delete_blobs_without_source() {
  return db().compileStatement(sql::k_delete_blobs_without_source).execDML();
}

int ul_data_layer::delete_invalid_blobs_before(int64_t time) {
  SQLiteStatement st = db().compileStatement(sql::k_delete_invalid_blobs_before);
  st.bind(1, time);
  return st.execDML();
}

// ---- chunks and parts ----

int64_t ul_data_layer::find_or_insert_chunk(const chunk_row& r) {
  {
    SQLiteStatement st = db().compileStatement(sql::k_find_chunk);
    st.bind(1, r.size);
    st.bind(2, r.cksum, 32);
    SQLiteQuery q = st.execQuery();
    if (!q.eof()) return q.getInt64Field(0);
  }
  SQLiteStatement st = db().compileStatement(sql::k_insert_chunk);
  st.bind(1, r.cksum, 32);
  st.bind(2, r.size);
  st.bind(3, r.needed_since);
  st.execDML();
  return db().lastRowId();
}

void ul_data_layer::set_chunk_content(int64_t id, const uint8_t* bytes, size_t length) {
  SQLiteStatement st = db().compileStatement(sql::k_set_chunk_content);
  if (!bytes || length == 0)
    st.bindNull(1);
  else
    st.bind(1, bytes, static_cast<int>(length));
  st.bind(2, id);
  st.execDML();
}

bool ul_data_layer::get_chunk_content(int64_t id, std::vector<uint8_t>* out) {
  SQLiteStatement st = db().compileStatement(sql::k_get_chunk_content);
  st.bind(1, id);
  SQLiteQuery q = st.execQuery();
  if (q.eof()) return false;
  int size = 0;
  const unsigned char* p = q.getBlobField(0, size);
  out->assign(p, p + (p ? size : 0));
  return true;
}

void ul_data_layer::set_uploaded(const std::vector<int64_t>& ids, int64_t time) {
  if (ids.empty()) return;
  exec_id_list(sql::k_set_uploaded, ids, time, true);
}

void ul_data_layer::reset_uploaded() { db().compileStatement(sql::k_reset_uploaded).execDML(); }

void ul_data_layer::set_needed(const std::vector<int64_t>& ids, int64_t time) {
  db().compileStatement(sql::k_clear_needed).execDML();
  if (!ids.empty()) exec_id_list(sql::k_set_needed, ids, time, true);
}

std::vector<chunk_entry> ul_data_layer::select_chunks(bool include_uploaded) {
  SQLiteStatement st = db().compileStatement(include_uploaded ? sql::k_select_chunks_all
                                                              : sql::k_select_chunks_pending);
  std::vector<chunk_entry> out;
  out.reserve(1024);
  for (SQLiteQuery q = st.execQuery(); !q.eof(); q.nextRow()) {
    chunk_entry e;
    e.chunk_id = q.getInt64Field(0);
    get_fixed_blob(q, 1, e.head.digest);
    e.head.length = static_cast<uint16_t>(q.getIntField(2));
    e.uploaded = q.getInt64Field(3);
    e.has_content = q.getIntField(4) != 0;
    out.push_back(e);
  }
  return out;
}

int ul_data_layer::delete_orphan_chunks() {
  return db().compileStatement(sql::k_delete_orphan_chunks).execDML();
}

void ul_data_layer::insert_bottom_part(const bottom_part& p) {
  SQLiteStatement st = db().compileStatement(sql::k_insert_bottom_part);
  st.bind(1, p.chunk_id);
  st.bind(2, p.blob_id);
  st.bind(3, p.src_offset);
  st.execDML();
}

void ul_data_layer::insert_top_part(const top_part& p) {
  SQLiteStatement st = db().compileStatement(sql::k_insert_top_part);
  st.bind(1, p.chunk_id);
  st.bind(2, p.blob_id);
  st.execDML();
}

int ul_data_layer::delete_bottom_parts_without_blob() {
  return db().compileStatement(sql::k_delete_bottom_parts_without_blob).execDML();
}

int ul_data_layer::delete_top_parts_without_blob() {
  return db().compileStatement(sql::k_delete_top_parts_without_blob).execDML();
}

std::map<source_row, std::vector<int32_t>> ul_data_layer::select_chunk_sources(int64_t chunk_id,
                                                                               bool approved_only) {
  SQLiteStatement st = db().compileStatement(sql::k_select_chunk_sources);
  st.bind(1, int64_t{approved_only ? 0 : -1});
  st.bind(2, chunk_id);
  std::map<source_row, std::vector<int32_t>> out;
  for (SQLiteQuery q = st.execQuery(); !q.eof(); q.nextRow()) {
    source_row r;
    r.id = q.getInt64Field(0);
    r.purpose = q.getIntField(1);
    r.filename = q.getStringField(2, "");
    r.metadata = q.getStringField(3, "");
    r.priority = q.getIntField(4);
    r.expired_on = q.getInt64Field(5);
    r.bytes_sent = q.getIntField(6);
    r.fail_count = q.getIntField(7);
    r.change_count = q.getIntField(8);
    r.approved_on = q.getInt64Field(9);
    out[r].push_back(q.getIntField(10));
  }
  for (auto& [row, offsets] : out) std::sort(offsets.begin(), offsets.end());
  return out;
}

}  // namespace ul
