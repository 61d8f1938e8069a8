// The upload store: the data layer of ul_manager over the tables ul_source,
// ul_announce, ul_blob, ul_chunk, ul_btm_part and ul_top_part of the
// service database, one statement per operation. The callers open and
// commit the transactions; every failure is an SQLiteException.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "service/comm/comm_upload.h"

class SQLiteDB;

// What identifies a source: purpose, then file name, then metadata.
struct UploadKey {
  int32_t purpose = 0;
  std::string filename;  // UTF-8
  std::string metadata;  // UTF-8
  bool operator<(const UploadKey& o) const {
    if (purpose != o.purpose) return purpose < o.purpose;
    if (filename != o.filename) return filename < o.filename;
    return metadata < o.metadata;
  }
  bool operator==(const UploadKey&) const = default;
};

namespace ul {

struct source_row {
  int64_t id = -1;
  int32_t purpose = -1;
  std::string filename, metadata;
  int32_t priority = 0;
  int64_t expired_on = 0;
  int32_t bytes_sent = 0, fail_count = 0, change_count = 0;
  int64_t approved_on = 0;
  // Ordered by id, then the key (the chunk-source map's order).
  bool operator<(const source_row& o) const {
    if (id != o.id) return id < o.id;
    return UploadKey{purpose, filename, metadata} < UploadKey{o.purpose, o.filename, o.metadata};
  }
};

struct announce_row {
  int64_t id = -1, source_id = -1, request_id = 0, modified_on = 0, announced_on = 0;
};

struct blob_row {
  int64_t id = -1, source_id = -1;
  int32_t top_level = 0;
  uint8_t top_cksum[32] = {};
  int32_t top_size = 0;
  uint8_t btm_cksum[32] = {};
  int32_t btm_size = 0;
  int64_t created_on = 0, invalid_on = 0;
};

struct chunk_row {
  int64_t id = -1;
  uint8_t cksum[32] = {};
  int32_t size = 0;
  int64_t needed_since = 0;
};

struct bottom_part {
  int64_t blob_id, chunk_id;
  int32_t src_offset;
};
struct top_part {
  int64_t blob_id, chunk_id;
};

// An element of the chunk list the exchange walks: its head is the
// exchange's record (digest, length, flags).
struct chunk_entry {
  ChunkRecordHead head{};  // flags: 1 uploaded, 2 not wanted, 4 needed
  int64_t chunk_id = -1;
  int64_t uploaded = 0;
  bool has_content = false;
};
constexpr uint32_t kChunkNeeded = 4;

struct announce_entry {
  int64_t announce_id = 0, request_id = 0;
  int32_t purpose = 0;
  std::string metadata;
  int64_t expired_on = 0;
};

// "a,b,c" of the ids, for an "IN (%1)" clause.
std::string id_list(const std::vector<int64_t>& ids);

class ul_data_layer {
 public:
  // *slot is the connection in use; the caller's transactions may replace
  // it, so it is read at every operation.
  explicit ul_data_layer(SQLiteDB** slot) : slot_(slot) {}

  int64_t insert_source(const source_row& r);
  void update_source(const source_row& r);
  bool find_source(int64_t id, source_row* out);
  bool find_source_by_key(const UploadKey& key, source_row* out);
  void add_source_stats(int64_t id, int32_t changed, int32_t failed, int32_t bytes);
  int set_approved(const std::vector<int64_t>& ids, int64_t time);
  std::vector<int64_t> select_sources_to_analyze(int32_t limit);
  int delete_sources_without_announces();
  int64_t count_sources_with_pending_chunks(bool all);

  bool find_last_announce(int64_t source_id, announce_row* out);
  int64_t insert_announce(const announce_row& r);
  void update_announce(const announce_row& r);
  void set_announced(const std::vector<int64_t>& ids, int64_t time);
  std::vector<announce_entry> select_pending_announces(int64_t blob_id);
  int delete_announces_not_requested(const std::vector<int64_t>& request_ids);
  int delete_announces_of_expired_sources(int64_t time);

  int64_t insert_blob(const blob_row& r);
  void update_blob(const blob_row& r);
  void invalidate_blobs(const std::vector<int64_t>& source_ids, int64_t time);
  std::vector<blob_row> select_blobs_to_announce(int32_t limit);
  int delete_blobs_without_source();
  int delete_invalid_blobs_before(int64_t time);

  int64_t find_or_insert_chunk(const chunk_row& r);
  void set_chunk_content(int64_t id, const uint8_t* bytes, size_t length);
  bool get_chunk_content(int64_t id, std::vector<uint8_t>* out);
  void set_uploaded(const std::vector<int64_t>& ids, int64_t time);
  void reset_uploaded();
  void set_needed(const std::vector<int64_t>& ids, int64_t time);
  std::vector<chunk_entry> select_chunks(bool include_uploaded);
  int delete_orphan_chunks();
  void insert_bottom_part(const bottom_part& p);
  void insert_top_part(const top_part& p);
  int delete_bottom_parts_without_blob();
  int delete_top_parts_without_blob();
  std::map<source_row, std::vector<int32_t>> select_chunk_sources(int64_t chunk_id,
                                                                  bool approved_only);

  SQLiteDB& db() const { return **slot_; }

 private:
  // An id-list statement: spliced, prepared uncached (its text changes
  // with the ids), the one time bound, run; the rows changed.
  int exec_id_list(const char* sql, const std::vector<int64_t>& ids, int64_t time, bool bind_time);

  SQLiteDB** slot_;
};

}  // namespace ul
