// The behaviour store's tables (sb_process, sb_file, sb_event): the records
// read back from them and the only code that runs SQL on them. Times in
// memory are FILETIMEs; in the tables they are ms since 1970.
//
// sb_data_layer owns nothing: it borrows an open connection, which must
// not be used by another thread meanwhile. Every failure is an
// SQLiteException, except in find_events and find_process_and_events_info,
// which log a row that cannot be read and go on.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/monitoring/file_signature.h"

class SQLiteDB;

// A file as the store knows it: its name (UTF-8) and its signature.
struct FileIdentity {
  std::string name;
  FileSignature signature;
  bool operator==(const FileIdentity& o) const {
    return name == o.name && signature == o.signature;
  }
};
// A file identity by reference, for look-ups that copy nothing.
struct FileIdentityView {
  std::string_view name;
  const FileSignature& signature;
};
struct FileIdentityHash {
  using is_transparent = void;
  size_t operator()(const FileIdentityView& f) const;
  size_t operator()(const FileIdentity& f) const {
    return (*this)(FileIdentityView{f.name, f.signature});
  }
};
struct FileIdentityEqual {
  using is_transparent = void;
  static FileIdentityView view(const FileIdentity& f) { return {f.name, f.signature}; }
  static FileIdentityView view(const FileIdentityView& f) { return f; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const FileIdentityView x = view(a), y = view(b);
    return x.name == y.name && x.signature == y.signature;
  }
};

// One stored process as read back; latest_event only from
// find_latest_processes.
struct ProcessSummary {
  int64_t os_pid = 0;
  int64_t started_on = 0;  // ms
  int32_t revision = 0;
  std::string image;
  int64_t latest_event = 0;  // ms
};

// One stored event as read back (slots 8 and 9 zero; no file: empty name
// and signature).
struct StoredEvent {
  std::vector<int32_t> rules;
  int64_t triggered_on = 0;  // ms
  FileSignature signature;
  std::string name;
};

struct StoredFile {
  int64_t id = 0;
  FileSignature signature;
  std::string name;
};

class sb_data_layer {
 public:
  // Orders by started_on, then os_pid, then revision.
  static bool key_less(const ProcessSummary& a, const ProcessSummary& b);
  struct KeyLess {
    bool operator()(const ProcessSummary& a, const ProcessSummary& b) const {
      return key_less(a, b);
    }
  };
  using ProcessEvents = std::map<ProcessSummary, std::vector<StoredEvent>, KeyLess>;

  // "db" must stay open while this layer is used.
  explicit sb_data_layer(SQLiteDB* db) : db_(db) {}
  SQLiteDB* db() const { return db_; }

  // Row ids are -1 when there is no row. `start` FILETIME, `started_ms` ms.
  int64_t find_process_id(int64_t pid, int64_t start, int32_t revision);
  int64_t insert_process(int64_t pid, int64_t start, int32_t revision, int64_t file_id);
  int64_t find_process_id_stored(int64_t pid, int64_t started_ms, int32_t revision);
  // The process's image; the outputs stay as they were when there is none.
  int64_t find_process_image(int64_t pid, int64_t started_ms, int32_t revision, std::string* name,
                             FileSignature* signature);
  int64_t find_file_id(const FileIdentity& file);
  int64_t insert_file(const FileIdentity& file, int64_t used);
  void touch_file(int64_t file_id, int64_t used);
  // -1 and nothing written for an empty rule list; file_id -1 is NULL.
  int64_t insert_event(int64_t process_id, std::vector<int32_t> rules, int64_t time,
                       int64_t file_id);
  // Adds the file of every event of the process whose rule list is {rule}.
  void load_module_file_ids(int64_t process_id, int32_t rule, std::set<int64_t>* ids);

  // Readers; the lists are appended to.
  void find_file_names(const FileSignature& signature, std::vector<std::string>* names, int limit);
  void find_latest_processes(std::vector<ProcessSummary>* out, int limit);
  void list_files(std::vector<StoredFile>* out);
  // Cleared first. Rule ids in [low, high] that an earlier event of the
  // list already carries on an equal signature are dropped; an event left
  // without ids is not added.
  void find_events(int64_t process_id, std::vector<StoredEvent>* out, int limit, int32_t low,
                   int32_t high);
  // Cleared first: the newest process_limit processes, each with its first
  // event_limit events.
  void find_process_and_events_info(ProcessEvents* out, int process_limit, int event_limit);

  // The rows deleted.
  int expire_processes(int keep);
  int expire_events(int keep);
  int expire_files(int keep);

 private:
  SQLiteDB* db_;
};

// ms since 1970 of a FILETIME (0 stays 0).
int64_t StoreTime(int64_t filetime);
// The rule list as the log shows it: "<3005, 10301>".
std::string RuleListText(const std::vector<int32_t>& rules);
