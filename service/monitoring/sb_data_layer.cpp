#include "service/monitoring/sb_data_layer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/applog.h"
#include "common/dbutil.h"
#include "platform/base/filetime.h"
#include "platform/base/le.h"
#include "service/frame/core/utility.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/sqlite_db.h"

namespace {

// Slots 8 and 9 never reach the tables.
constexpr size_t kStoredSlots = 8;

// Bit i: stored slot i is not empty.
uint32_t StoredMask(const FileSignature& s) {
  uint32_t mask = 0;
  for (size_t i = 0; i < kStoredSlots; ++i)
    if (!s.slot_empty(i)) mask |= 1u << i;
  return mask;
}

// The template with its first "%1" (and "%2") replaced by one fragment per
// stored slot: `filled` for a non-empty slot, `empty` (may be null) for an
// empty one, `filled2` for "%2".
std::string SlotStatement(std::string text, uint32_t mask, const char* filled, const char* empty,
                          const char* filled2 = nullptr) {
  std::string one, two;
  char piece[64];
  for (size_t i = 0; i < kStoredSlots; ++i) {
    const bool present = mask & (1u << i);
    const char* f = present ? filled : empty;
    if (f) {
      std::snprintf(piece, sizeof piece, f, static_cast<int>(i));
      one += piece;
    }
    if (filled2 && present) {
      std::snprintf(piece, sizeof piece, filled2, static_cast<int>(i));
      two += piece;
    }
  }
  if (size_t at = text.find("%1"); at != std::string::npos) text.replace(at, 2, one);
  if (size_t at = text.find("%2"); at != std::string::npos) text.replace(at, 2, two);
  return text;
}

// The statement texts of each slot mask, made once.
enum SlotTemplate { kFindFile, kInsertFile, kFindNames };
const std::string& SlotSql(SlotTemplate which, uint32_t mask) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t(3 << kStoredSlots);
    for (uint32_t m = 0; m < (1u << kStoredSlots); ++m) {
      t[(kFindFile << kStoredSlots) | m] =
          SlotStatement("SELECT id FROM sb_file WHERE filename = ? %1 ORDER BY id LIMIT 1 ;", m,
                        " AND sig%d = ?", " AND sig%d IS NULL");
      t[(kInsertFile << kStoredSlots) | m] =
          SlotStatement("INSERT INTO sb_file (used_on, filename %1 ) VALUES (?, ? %2 ) ;", m,
                        ", sig%d", nullptr, ", ?");
      t[(kFindNames << kStoredSlots) | m] = SlotStatement(
          "SELECT DISTINCT filename FROM sb_file WHERE 1 %1 ORDER BY used_on DESC, id DESC LIMIT ? "
          ";",
          m, " AND sig%d = ?", nullptr);
    }
    return t;
  }();
  return texts[(static_cast<uint32_t>(which) << kStoredSlots) | mask];
}

// Binds each non-empty stored slot from parameter *index on.
void BindSlots(SQLiteStatement& st, int* index, const FileSignature& s, uint32_t mask) {
  for (size_t i = 0; i < kStoredSlots; ++i)
    if (mask & (1u << i))
      st.bind((*index)++, s.slot(i), static_cast<int>(FileSignature::slot_size(i)));
}

// sig0..sig7 from column `first` on; each must have its slot's size.
void ReadSlots(SQLiteQuery& q, int first, FileSignature* s) {
  for (size_t i = 0; i < kStoredSlots; ++i)
    dbutil::get_fixed_blob<SQLiteException>(s->slot(i), FileSignature::slot_size(i), q,
                                            first + static_cast<int>(i));
}

std::vector<int32_t> ReadRules(SQLiteQuery& q, int field) {
  int size = 0;
  const unsigned char* p = q.getBlobField(field, size);
  std::vector<int32_t> rules;
  if (!p) return rules;
  for (int at = 0; at + 4 <= size; at += 4)
    rules.push_back(static_cast<int32_t>(vyk::le32(p + at)));
  return rules;
}

std::vector<uint8_t> RuleBlob(const std::vector<int32_t>& rules) {
  std::vector<uint8_t> blob(rules.size() * 4);
  for (size_t i = 0; i < rules.size(); ++i)
    vyk::le32(blob.data() + 4 * i, static_cast<uint32_t>(rules[i]));
  return blob;
}

constexpr char kEventColumns[] =
    "e.rule_id, e.triggered_on, f.filename, f.sig0, f.sig1, f.sig2, f.sig3, f.sig4, f.sig5, "
    "f.sig6, f.sig7";

// One event of a row: rule ids at `first`, then time, name and the slots.
StoredEvent ReadEvent(SQLiteQuery& q, int first) {
  StoredEvent e;
  e.rules = ReadRules(q, first);
  e.triggered_on = q.getInt64Field(first + 1);
  e.name = q.getStringField(first + 2, "");
  ReadSlots(q, first + 3, &e.signature);
  return e;
}

}  // namespace

size_t FileIdentityHash::operator()(const FileIdentityView& f) const {
  uint32_t h = SuperFastHash(f.signature.bytes, FileSignature::kSize);
  return std::hash<std::string_view>()(f.name) ^ (static_cast<size_t>(h) << 1);
}

int64_t StoreTime(int64_t filetime) { return FileTimeToUnixMs(vyk::filetime_from_ticks(filetime)); }

std::string RuleListText(const std::vector<int32_t>& rules) {
  std::string out = "<";
  for (size_t i = 0; i < rules.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(rules[i]);
  }
  return out + ">";
}

bool sb_data_layer::key_less(const ProcessSummary& a, const ProcessSummary& b) {
  if (a.started_on != b.started_on) return a.started_on < b.started_on;
  if (a.os_pid != b.os_pid) return a.os_pid < b.os_pid;
  return a.revision < b.revision;
}

int64_t sb_data_layer::find_process_id(int64_t pid, int64_t start, int32_t revision) {
  return find_process_id_stored(pid, StoreTime(start), revision);
}

int64_t sb_data_layer::find_process_id_stored(int64_t pid, int64_t started_ms, int32_t revision) {
  SQLiteStatement st = db_->compileStatement(
      "SELECT id FROM sb_process WHERE os_pid = ? AND started_on = ? AND revision = ? "
      "ORDER BY id LIMIT 1 ;");
  st.bind(1, pid);
  st.bind(2, started_ms);
  st.bind(3, revision);
  SQLiteQuery q = st.execQuery();
  return q.eof() ? -1 : q.getInt64Field(0, -1);
}

int64_t sb_data_layer::insert_process(int64_t pid, int64_t start, int32_t revision,
                                      int64_t file_id) {
  SQLiteStatement st = db_->compileStatement(
      "INSERT INTO sb_process (os_pid, started_on, revision, file_id) VALUES (?, ?, ?, ?) ;");
  st.bind(1, pid);
  st.bind(2, StoreTime(start));
  st.bind(3, revision);
  st.bind(4, file_id);
  st.execDML();
  return db_->lastRowId();
}

int64_t sb_data_layer::find_process_image(int64_t pid, int64_t started_ms, int32_t revision,
                                          std::string* name, FileSignature* signature) {
  SQLiteStatement st = db_->compileStatement(
      "SELECT p.id, f.filename, f.sig0, f.sig1, f.sig2, f.sig3, f.sig4, f.sig5, f.sig6, f.sig7 "
      "FROM sb_process p JOIN sb_file f ON p.file_id = f.id "
      "WHERE p.os_pid = ? AND p.started_on = ? AND p.revision = ? ORDER BY p.id LIMIT 1 ;");
  st.bind(1, pid);
  st.bind(2, started_ms);
  st.bind(3, revision);
  SQLiteQuery q = st.execQuery();
  if (q.eof()) return -1;
  const int64_t id = q.getInt64Field(0, -1);
  std::string n = q.getStringField(1, "");
  FileSignature s;
  ReadSlots(q, 2, &s);
  *name = std::move(n);
  *signature = s;
  return id;
}

int64_t sb_data_layer::find_file_id(const FileIdentity& file) {
  const uint32_t mask = StoredMask(file.signature);
  SQLiteStatement st = db_->compileStatement(SlotSql(kFindFile, mask).c_str());
  int index = 1;
  st.bind(index++, std::string_view(file.name));
  BindSlots(st, &index, file.signature, mask);
  SQLiteQuery q = st.execQuery();
  return q.eof() ? -1 : q.getInt64Field(0, -1);
}

int64_t sb_data_layer::insert_file(const FileIdentity& file, int64_t used) {
  const uint32_t mask = StoredMask(file.signature);
  SQLiteStatement st = db_->compileStatement(SlotSql(kInsertFile, mask).c_str());
  int index = 1;
  st.bind(index++, StoreTime(used));
  st.bind(index++, std::string_view(file.name));
  BindSlots(st, &index, file.signature, mask);
  st.execDML();
  return db_->lastRowId();
}

void sb_data_layer::touch_file(int64_t file_id, int64_t used) {
  SQLiteStatement st = db_->compileStatement("UPDATE sb_file SET used_on = ? WHERE id = ? ;");
  st.bind(1, StoreTime(used));
  st.bind(2, file_id);
  st.execDML();
}

int64_t sb_data_layer::insert_event(int64_t process_id, std::vector<int32_t> rules, int64_t time,
                                    int64_t file_id) {
  if (rules.empty()) return -1;
  if (!std::is_sorted(rules.begin(), rules.end())) std::sort(rules.begin(), rules.end());
  const std::vector<uint8_t> blob = RuleBlob(rules);
  SQLiteStatement st = db_->compileStatement(
      "INSERT INTO sb_event (process_id, rule_id, triggered_on, file_id) VALUES (?, ?, ?, ?) ;");
  st.bind(1, process_id);
  st.bind(2, blob.data(), static_cast<int>(blob.size()));
  st.bind(3, StoreTime(time));
  if (file_id == -1)
    st.bindNull(4);
  else
    st.bind(4, file_id);
  st.execDML();
  return db_->lastRowId();
}

void sb_data_layer::load_module_file_ids(int64_t process_id, int32_t rule, std::set<int64_t>* ids) {
  const std::vector<uint8_t> blob = RuleBlob({rule});
  SQLiteStatement st = db_->compileStatement(
      "SELECT DISTINCT file_id FROM sb_event WHERE process_id = ? AND rule_id = ? "
      "AND file_id IS NOT NULL ;");
  st.bind(1, process_id);
  st.bind(2, blob.data(), static_cast<int>(blob.size()));
  for (SQLiteQuery q = st.execQuery(); !q.eof(); q.nextRow()) ids->insert(q.getInt64Field(0));
}

void sb_data_layer::find_file_names(const FileSignature& signature, std::vector<std::string>* names,
                                    int limit) {
  const uint32_t mask = StoredMask(signature);
  SQLiteStatement st = db_->compileStatement(SlotSql(kFindNames, mask).c_str());
  int index = 1;
  BindSlots(st, &index, signature, mask);
  st.bind(index, limit);
  for (SQLiteQuery q = st.execQuery(); !q.eof(); q.nextRow()) {
    const char* n = q.getStringField(0, "");
    if (*n) names->emplace_back(n);
  }
}

void sb_data_layer::find_latest_processes(std::vector<ProcessSummary>* out, int limit) {
  SQLiteStatement st = db_->compileStatement(
      "SELECT p.os_pid, p.started_on, p.revision, f.filename, MAX(e.triggered_on) "
      "FROM sb_process p JOIN sb_event e ON e.process_id = p.id "
      "LEFT OUTER JOIN sb_file f ON p.file_id = f.id GROUP BY p.id "
      "ORDER BY p.started_on DESC, p.os_pid DESC, p.id DESC LIMIT ? ;");
  st.bind(1, limit);
  for (SQLiteQuery q = st.execQuery(); !q.eof(); q.nextRow()) {
    ProcessSummary p;
    p.os_pid = q.getInt64Field(0);
    p.started_on = q.getInt64Field(1);
    p.revision = q.getIntField(2);
    p.image = q.getStringField(3, "");
    p.latest_event = q.getInt64Field(4);
    out->push_back(std::move(p));
  }
}

void sb_data_layer::list_files(std::vector<StoredFile>* out) {
  SQLiteStatement st = db_->compileStatement(
      "SELECT id, filename, sig0, sig1, sig2, sig3, sig4, sig5, sig6, sig7 FROM sb_file "
      "ORDER BY id ;");
  for (SQLiteQuery q = st.execQuery(); !q.eof(); q.nextRow()) {
    StoredFile f;
    f.id = q.getInt64Field(0);
    f.name = q.getStringField(1, "");
    ReadSlots(q, 2, &f.signature);
    out->push_back(std::move(f));
  }
}

void sb_data_layer::find_events(int64_t process_id, std::vector<StoredEvent>* out, int limit,
                                int32_t low, int32_t high) {
  out->clear();
  const std::string sql = std::string("SELECT ") + kEventColumns +
                          " FROM sb_event e LEFT OUTER JOIN sb_file f ON e.file_id = f.id"
                          " WHERE e.process_id = ? ORDER BY e.triggered_on, e.id ;";
  SQLiteStatement st = db_->compileStatement(sql.c_str());
  st.bind(1, process_id);
  for (SQLiteQuery q = st.execQuery();
       !q.eof() && out->size() < static_cast<size_t>(std::max(limit, 0)); q.nextRow()) {
    try {
      StoredEvent e = ReadEvent(q, 0);
      std::erase_if(e.rules, [&](int32_t id) {
        if (id < low || id > high) return false;
        return std::any_of(out->begin(), out->end(), [&](const StoredEvent& seen) {
          return seen.signature == e.signature &&
                 std::find(seen.rules.begin(), seen.rules.end(), id) != seen.rules.end();
        });
      });
      if (!e.rules.empty()) out->push_back(std::move(e));
    } catch (const std::exception& ex) {
      applog_write(2, "sb_data_layer::find_events", "%s", ex.what());
    }
  }
}

void sb_data_layer::find_process_and_events_info(ProcessEvents* out, int process_limit,
                                                 int event_limit) {
  out->clear();
  const std::string sql =
      std::string("SELECT pf.filename, p.os_pid, p.started_on, p.revision, ") + kEventColumns +
      " FROM sb_event e JOIN sb_process p ON e.process_id = p.id"
      " JOIN sb_file pf ON p.file_id = pf.id LEFT OUTER JOIN sb_file f ON e.file_id = f.id"
      " ORDER BY p.started_on DESC, p.os_pid DESC, p.id DESC, e.triggered_on, e.id ;";
  SQLiteStatement st = db_->compileStatement(sql.c_str());
  for (SQLiteQuery q = st.execQuery(); !q.eof(); q.nextRow()) {
    try {
      ProcessSummary key;
      key.image = q.getStringField(0, "");
      key.os_pid = q.getInt64Field(1);
      key.started_on = q.getInt64Field(2);
      key.revision = q.getIntField(3);
      auto it = out->find(key);
      if (it == out->end()) {
        // Every row of the processes returned is read: the first row of a
        // process past the limit ends the walk.
        if (out->size() >= static_cast<size_t>(std::max(process_limit, 0))) break;
        it = out->emplace(std::move(key), std::vector<StoredEvent>()).first;
      }
      if (it->second.size() >= static_cast<size_t>(std::max(event_limit, 0))) continue;
      StoredEvent e = ReadEvent(q, 4);
      if (!e.rules.empty()) it->second.push_back(std::move(e));
    } catch (const std::exception& ex) {
      applog_write(2, "sb_data_layer::find_process_and_events_info", "%s", ex.what());
    }
  }
}

int sb_data_layer::expire_processes(int keep) {
  SQLiteStatement old = db_->compileStatement(
      "DELETE FROM sb_process WHERE id NOT IN (SELECT id FROM sb_process "
      "ORDER BY started_on DESC, os_pid DESC, id DESC LIMIT ?) ;");
  old.bind(1, std::max(keep, 0));
  int n = old.execDML();
  SQLiteStatement bare = db_->compileStatement(
      "DELETE FROM sb_process WHERE file_id NOT IN (SELECT id FROM sb_file) "
      "OR id NOT IN (SELECT process_id FROM sb_event) ;");
  n += bare.execDML();
  return n;
}

int sb_data_layer::expire_events(int keep) {
  // One pass over the table: without an index on process_id a delete per
  // process would read the whole table once for each.
  SQLiteStatement over = db_->compileStatement(
      "DELETE FROM sb_event WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER "
      "(PARTITION BY process_id ORDER BY triggered_on, rule_id, id) AS n FROM sb_event) "
      "WHERE n > ?) ;");
  over.bind(1, std::max(keep, 0));
  int n = over.execDML();
  SQLiteStatement orphans = db_->compileStatement(
      "DELETE FROM sb_event WHERE process_id NOT IN (SELECT id FROM sb_process) ;");
  n += orphans.execDML();
  return n;
}

int sb_data_layer::expire_files(int keep) {
  SQLiteStatement st = db_->compileStatement(
      "DELETE FROM sb_file WHERE id IN (SELECT id FROM sb_file "
      "WHERE id NOT IN (SELECT file_id FROM sb_process) "
      "AND id NOT IN (SELECT file_id FROM sb_event WHERE file_id IS NOT NULL) "
      "ORDER BY used_on DESC, id DESC LIMIT -1 OFFSET ?) ;");
  st.bind(1, std::max(keep, 0));
  return st.execDML();
}
