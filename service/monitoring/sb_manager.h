// What the behaviour store records of the driver's events. Per running
// process the cache knows its image, its row, the modules already recorded
// and the events held back while every file it used matches the signature
// table; the manager writes process, file and event rows through the data
// layer and serves the store's readers.
//
// sb_manager owns nothing: it works on a data layer (a borrowed connection)
// and a monitoring layer. A cache belongs to the one thread that stores
// events (the storing thread creates it and drops it when it ends).
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/monitoring/monitoring_events.h"
#include "service/monitoring/monitoring_layer.h"
#include "service/monitoring/sb_data_layer.h"

class sb_manager {
 public:
  // The store's own rule codes.
  static constexpr int32_t kModuleLoad = 3001;
  static constexpr int32_t kProcessStart = 3002;
  static constexpr int32_t kProcessExit = 3003;
  static constexpr int32_t kMalware = 3005;
  static constexpr int32_t kFirstSeen = 3006;
  static constexpr int32_t kNewRevision = 3007;
  static constexpr int32_t kGeneric = 3008;

  class cache_t {
   public:
    explicit cache_t(sb_monitoring_layer* layer) : layer_(layer) {}
    cache_t(const cache_t&) = delete;
    cache_t& operator=(const cache_t&) = delete;

    // Drops the processes the driver no longer runs (when it can tell) and
    // the files no process uses that were last used before now - max_age_ms.
    void expire(int64_t max_age_ms);
    size_t process_count() const { return processes_.size(); }
    size_t file_count() const { return files_.size(); }

   private:
    friend class sb_manager;
    struct FileEntry {
      int64_t row = -1;
      int64_t last_use = 0;  // FILETIME
    };
    using FileNode = std::pair<const FileIdentity, FileEntry>;  // stays where it is
    struct PendingModule {
      FileNode* file;
      int32_t code;
      int64_t time;
    };
    struct PendingEvent {
      std::vector<int32_t> rules;
      int64_t time;
      FileIdentity file;
    };
    struct ProcessEntry {
      FileNode* image = nullptr;  // until the process row is written
      bool no_info = false;       // the driver could not tell its image
      int64_t row = -1;
      std::vector<PendingModule> pending_modules;  // in arrival order, one per file
      std::vector<PendingEvent> pending_events;
      std::set<int64_t> stored_modules;
      int32_t count = 0;
      bool held = false;
      int32_t first_code = -1;
      int32_t revision = 0;
    };
    struct KeyHash {
      size_t operator()(const ProcessKey& k) const {
        return std::hash<int64_t>()(k.pid) * 31 ^ std::hash<int64_t>()(k.start);
      }
    };
    // What one event changed of the cache's rows and of its process entry,
    // put back when the event's writes are rolled back.
    struct Journal {
      std::vector<FileNode*> files;                            // rows set
      std::vector<std::pair<ProcessEntry*, int64_t>> modules;  // stored modules added
      ProcessEntry* process = nullptr;                         // as it was:
      FileNode* image = nullptr;
      int64_t row = -1;
      int32_t first_code = -1, count = 0;
      bool held = false;
      std::vector<PendingModule> pending_modules;
      std::vector<PendingEvent> pending_events;
      void clear() {
        files.clear();
        modules.clear();
        process = nullptr;
        pending_modules.clear();
        pending_events.clear();
      }
      void keep(ProcessEntry& p);  // before the first change of p
    };

    FileNode* file_entry(const std::string& name, const FileSignature& signature);
    // The file is cached with its row.
    bool known_row(const std::string& name, const FileSignature& signature) const {
      auto it = files_.find(FileIdentityView{name, signature});
      return it != files_.end() && it->second.row != -1;
    }
    ProcessEntry& process_entry(const BehaviourEvent& event);
    bool analyze(BehaviourEvent& event, int limit);
    bool process_started(const BehaviourEvent& event);
    bool process_exited(const BehaviourEvent& event);
    bool module_load(const BehaviourEvent& event, int limit);
    bool hold_events(BehaviourEvent& event);
    void undo(const Journal& journal);

    std::unordered_map<FileIdentity, FileEntry, FileIdentityHash, FileIdentityEqual> files_;
    std::unordered_map<ProcessKey, ProcessEntry, KeyHash> processes_;
    sb_monitoring_layer* layer_;
    Journal journal_;
  };

  sb_manager(sb_data_layer* data, sb_monitoring_layer* layer) : data_(data), layer_(layer) {}

  // Handles and removes every event of the batch, front first, in one
  // transaction with a savepoint per event (a failing event loses only
  // itself). The number of events whose handling answered true.
  uint32_t analyze(std::vector<BehaviourEvent>* batch, cache_t& cache, int limit);
  // The tables' expiry. With a cache, row ids it holds that the expiry
  // removed are forgotten, so later rows never name a removed row.
  void expire(int files, int processes, int events, cache_t* cache = nullptr);

  // Readers. find_events: the events with codes 3000-3999 of the process
  // row the key names, at most limit - 1; empty when there is none.
  void find_events(int64_t os_pid, int64_t started_ms, int32_t revision,
                   std::vector<StoredEvent>* out, int limit);
  void find_process_and_events_info(sb_data_layer::ProcessEvents* out, int process_limit,
                                    int event_limit) {
    data_->find_process_and_events_info(out, process_limit, event_limit);
  }
  void find_file_names(const FileSignature& s, std::vector<std::string>* out, int limit) {
    data_->find_file_names(s, out, limit);
  }
  void find_latest_processes(std::vector<ProcessSummary>* out, int limit) {
    data_->find_latest_processes(out, limit);
  }

 private:
  using ProcessEntry = cache_t::ProcessEntry;
  bool process_event(BehaviourEvent& event, cache_t& cache, int limit);
  bool suspicious_event(BehaviourEvent& event, cache_t& cache, int limit);
  void load_process_info(const BehaviourEvent& event, cache_t& cache, ProcessEntry& entry);
  void save_module_load(const BehaviourEvent& event, cache_t& cache, ProcessEntry& entry,
                        int limit);
  void save_suspicious_event(cache_t& cache, int64_t pid, int64_t process_row,
                             const std::vector<int32_t>& rules, const FileIdentity& file,
                             int64_t time);
  int64_t store_file(const FileIdentity& file, int64_t time);
  // Forgets the cache's row ids that name rows no longer in the tables.
  void forget_removed_rows(cache_t& cache, bool processes, bool files);

  // Before the first access to the tables of an event that may write more
  // than one row: opens its savepoint (a single statement is undone by
  // itself). Both raise the thread to normal priority for the rest of the
  // batch.
  void begin_writes();
  void raise_priority();

  sb_data_layer* data_;
  sb_monitoring_layer* layer_;
  bool savepoint_ = false;  // the current event's savepoint is open
  bool raised_ = false;     // the batch raised the thread's priority from priority_
  int priority_ = 0;
};
