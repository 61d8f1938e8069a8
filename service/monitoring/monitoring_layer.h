// What the behaviour store sees of the monitoring side: the compiled
// signature table with the key layout that says which signature
// slots form its key, and the revision of the loaded policy. The service
// has one instance, made with the monitoring engine (MonitoringLayer());
// the security data loader installs the table, the policy loader sets the
// revision. It also keeps the short list of programs that ended before the
// store wrote anything of them, and asks the core driver which processes
// run and what a process's image is.
//
// Thread-safe: the table and its key layout are replaced as one unit
// while matches run; a replaced table is released when the last match
// that reads it has finished.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/monitoring/file_signature.h"

// A process as the core driver names it: its id and start (FILETIME).
struct ProcessKey {
  int64_t pid = 0;
  int64_t start = 0;
  bool operator==(const ProcessKey& o) const { return pid == o.pid && start == o.start; }
  bool operator<(const ProcessKey& o) const { return pid != o.pid ? pid < o.pid : start < o.start; }
};
static_assert(sizeof(ProcessKey) == 16);

// The core driver's two process requests (the device client's form); an
// unset one fails.
struct ProcessDriver {
  // *count in: the entries the array holds; out: the processes running.
  std::function<bool(ProcessKey* array, uint32_t* count)> list;
  std::function<bool(uint32_t pid_low, uint32_t pid_high, uint32_t start_low, uint32_t start_high,
                     char16_t* path, uint32_t* path_size, uint32_t* flags, uint32_t digest_size,
                     uint8_t* d1, uint8_t* d2, uint8_t* d3, uint8_t* d4)>
      query;
};

class sb_monitoring_layer {
 public:
  static constexpr size_t kRecentFiles = 500;

  sb_monitoring_layer() = default;
  sb_monitoring_layer(const sb_monitoring_layer&) = delete;
  sb_monitoring_layer& operator=(const sb_monitoring_layer&) = delete;

  // Replaces the table and its key layout ("1:0,4,5": kind 1, then
  // the slots of the key in order). Always true.
  bool set_signature_table(std::vector<uint8_t> table, std::u16string key_spec);
  int32_t get_revision() const { return revision_.load(); }
  bool set_revision(int32_t revision) {
    revision_.exchange(revision);
    return true;
  }
  // The signature's key (the layout's slots) is in the table. False
  // without a table, for a layout of another kind than 1, an empty
  // key, or a table that does not hold keys of that length.
  bool match_signature(const FileSignature& signature) const;
  bool has_table() const;

  // False for an empty name; the oldest goes past kRecentFiles.
  bool add_recent_file(const std::string& name);
  // Inserts the names, oldest first, before the list's first element.
  bool get_recent_files(std::vector<std::string>* out) const;

  void set_process_driver(ProcessDriver driver);
  // The running processes (at least `hint` entries asked for, 100 at
  // least); false when the driver cannot tell.
  bool get_running_processes(std::vector<ProcessKey>* out, uint32_t hint) const;
  // The image of a running process: its path (UTF-8, without the driver's
  // terminator), digests in slots 0-3, path key in 4-5, flags in 6.
  bool query_process(const ProcessKey& key, std::string* name, FileSignature* signature) const;

  // The key the layout builds from the signature; empty when the
  // layout is not of kind 1.
  static std::vector<uint8_t> BuildKey(const std::u16string& key_spec,
                                       const FileSignature& signature);

 private:
  struct Table {
    std::vector<uint8_t> bytes;
    std::u16string key_spec;
  };
  mutable std::mutex mu_;               // guards table_ (the pointer only)
  std::shared_ptr<const Table> table_;  // null: none
  std::atomic<int32_t> revision_{-1};
  mutable std::mutex recent_mu_;
  std::deque<std::string> recent_;  // oldest first; guarded by recent_mu_
  mutable std::mutex driver_mu_;
  ProcessDriver driver_;  // guarded by driver_mu_ (copied out for a request)
};

// The service's instance (lives with the process).
sb_monitoring_layer& MonitoringLayer();
