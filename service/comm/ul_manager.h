// The upload manager: the life of every upload source over the upload
// store. A source is submitted, analysed (folded into chunks and checksum
// levels), announced, approved, uploaded chunk by chunk as the server asks
// and finally expired. The manager owns no thread and is used by one
// thread; every user builds its own over the shared database, and each
// operation writes inside short transactions, none open while chunks
// travel. Store failures (SQLiteException) roll the operation back and
// reach the caller.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "service/comm/comm_result.h"
#include "service/comm/ul_data_layer.h"
#include "service/protection/quarantine/content_retrievers.h"

class SQLiteDB;

// What a requester says of a source.
struct UploadAttributes {
  bool approved = false;
  int32_t priority = 0;
  int64_t expiration = 0;  // ms since 1970
  int64_t request_id = 0;
  int64_t modification = 0;  // ms since 1970
};

// Which reader serves which source.
class data_content_retriever_factory {
 public:
  virtual ~data_content_retriever_factory() = default;
  // Purpose 0: the quarantined item of the path when its backup is there,
  // else the file; 1: the stored report the key names; else null.
  virtual std::unique_ptr<data_content_retriever> create(int32_t purpose,
                                                         const std::string& filename,
                                                         const std::string& metadata);
};

namespace ul {
// A blob with a slice of its pending announcements (at most 1024).
struct announce_record {
  blob_row blob;
  std::vector<announce_entry> entries;
};
}  // namespace ul

// The server side of the manager: announcements and the chunk exchange.
class vyk_ul_comm_base {
 public:
  virtual ~vyk_ul_comm_base() = default;
  virtual void create_announce(const std::vector<ul::announce_record>& batch) = 0;
  virtual CommResult upload_chunks(ul::chunk_entry* first, uint32_t count, ChunkReaderFn reader,
                                   ChunkCancelFn cancel, void* arg, uint32_t* uploaded) = 0;
};

// A queue entry of list_sources.
struct UploadQueueEntry {
  int64_t source_id = -1;
  bool approved = false;
  int32_t sent = 0;
  int32_t required = 0;
};

class ul_manager {
 public:
  // slot: the connection field of the caller's database handler (the
  // transactions may replace a broken pooled connection in it). stop may
  // be empty.
  ul_manager(SQLiteDB** slot, data_content_retriever_factory& factory, vyk_ul_comm_base& comm,
             std::function<bool()> stop);

  void submit(const UploadKey& source, const UploadAttributes& attributes);
  // Sources analysed successfully until the deadline (at least one tried).
  int32_t analyze(int64_t deadline_ms);
  bool analyze_source(int64_t id);
  // Announcement records sent, at most n.
  int32_t announce(int32_t n);
  CommResult upload(bool include_uploaded, uint32_t* uploaded);
  void approve_sources(const std::vector<int64_t>& ids, bool approved);
  void expire_uploads(int32_t max_age_ms, const std::vector<int64_t>& live_requests);
  void list_sources(int32_t purpose_filter, bool include_uploaded,
                    std::map<UploadKey, UploadQueueEntry>* out);

  ul::ul_data_layer& data() { return data_; }
  // Tests: the clock (ms since 1970) and the generator of the shuffles.
  void set_clock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  // Tests: the chunk groups in the store's order.
  void set_shuffle(bool on) { shuffle_ = on; }

  // The upload context of one pass (the exchange's callbacks).
  struct CacheEntry {
    std::unique_ptr<data_content_retriever> retriever;
    int32_t failures = 0, changes = 0, loads = 0, bytes = 0;
  };
  struct UploadContext {
    ul_manager* manager;
    std::vector<uint8_t> buffer;
    std::map<int64_t, CacheEntry> cache;
    std::map<int64_t, int64_t> delivered;  // chunk id -> source id
  };

 private:
  int64_t now() const { return clock_(); }
  bool stopping() const { return stop_ && stop_(); }
  void merge_announce(const ul::source_row& row, const UploadAttributes& a, bool source_updated);
  const uint8_t* content_from_source(UploadContext* ctx, const ul::chunk_entry& chunk,
                                     const ul::source_row& src, const std::vector<int32_t>& offsets,
                                     CacheEntry& entry);
  void close_worst_retrievers(UploadContext* ctx);
  void send_batch(std::vector<ul::announce_record>* batch, int32_t* sent);

  static CommResult upload_get_content(void* record, const uint8_t** data, void* arg);
  static CommResult upload_continue(void* arg);

  ul::ul_data_layer data_;
  SQLiteDB** slot_;
  data_content_retriever_factory& factory_;
  vyk_ul_comm_base& comm_;
  std::function<bool()> stop_;
  std::function<int64_t()> clock_;
  std::mt19937_64 random_;
  bool shuffle_ = true;

  friend struct FoldContext;
};
