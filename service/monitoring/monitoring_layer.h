// What the behaviour store sees of the monitoring side: the compiled
// signature table with the key layout that says which signature
// slots form its key, and the revision of the loaded policy. The service
// has one instance, made with the monitoring engine (MonitoringLayer());
// the security data loader installs the table, the policy loader sets the
// revision.
//
// Thread-safe: the table and its key layout are replaced as one unit
// while matches run; a replaced table is released when the last match
// that reads it has finished.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/monitoring/file_signature.h"

class sb_monitoring_layer {
 public:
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
};

// The service's instance (lives with the process).
sb_monitoring_layer& MonitoringLayer();
