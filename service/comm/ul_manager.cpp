#include "service/comm/ul_manager.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>

#include "common/applog.h"
#include "service/comm/comm_upload.h"
#include "service/comm/digests.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/sqlite_db.h"

using ul::announce_entry;
using ul::announce_record;
using ul::announce_row;
using ul::blob_row;
using ul::chunk_entry;
using ul::chunk_row;
using ul::source_row;

namespace {

constexpr size_t kMaxRetrievers = 200;
constexpr size_t kAnnouncesPerRecord = 1024;
constexpr size_t kRecordsPerMessage = 64;

const char* not_text(bool updated) { return updated ? "" : "not "; }

bool valid_content(const chunk_entry& c, const uint8_t* data, int64_t length) {
  if (!data || length != c.head.length) return false;
  uint8_t d[32];
  sha256_buffer(data, static_cast<size_t>(length), d);
  return std::memcmp(d, c.head.digest, 32) == 0;
}

}  // namespace

std::unique_ptr<data_content_retriever> data_content_retriever_factory::create(
    int32_t purpose, const std::string& filename, const std::string& metadata) {
  if (purpose == 0) return CreateContentRetriever(0, filename);
  if (purpose == 1) return CreateContentRetriever(1, metadata);
  return nullptr;
}

// What the fold callbacks receive.
struct FoldContext {
  data_content_retriever* retriever;
  blob_row* blob;
  ul_manager* manager;
};

namespace {

int32_t fold_get_content(void* ctx, int64_t offset, uint32_t length, const uint8_t** data,
                         int* end) {
  auto* f = static_cast<FoldContext*>(ctx);
  try {
    const ContentChunk c =
        f->retriever->Get(static_cast<int32_t>(offset), static_cast<int32_t>(length));
    if (c.size == 0) {
      *end = 1;
      *data = nullptr;
      return 0;
    }
    if (c.size < 0) return -1;
    int32_t size = c.size;
    if (static_cast<uint32_t>(size) > length) {
      applog_write(4, "ul_manager::fold_get_content",
                   "Returned bigger buffer than requested: blob %lld, offset %ld, required size "
                   "%u, actual size %d",
                   static_cast<long long>(f->blob->id), static_cast<long>(offset), length, size);
      size = static_cast<int32_t>(length);
    }
    if (!c.data) {
      applog_write(4, "ul_manager::fold_get_content",
                   "No buffer returned: blob %lld, offset %ld, required size %u, actual size %d",
                   static_cast<long long>(f->blob->id), static_cast<long>(offset), length, size);
      return -1;
    }
    *data = c.data;
    return size;
  } catch (const std::exception& e) {
    applog_write(3, "ul_manager::fold_get_content", "%s (blob %lld, offset %ld)", e.what(),
                 static_cast<long long>(f->blob->id), static_cast<long>(offset));
    return -1;
  }
}

void fold_release(void*, int64_t, uint32_t, const uint8_t*) {}

int fold_save_bottom_chunk(void* ctx, const uint8_t digest[32], uint32_t length, int64_t offset,
                           const uint8_t*) {
  auto* f = static_cast<FoldContext*>(ctx);
  try {
    chunk_row c;
    std::memcpy(c.cksum, digest, 32);
    c.size = static_cast<int32_t>(length);
    const int64_t id = f->manager->data().find_or_insert_chunk(c);
    f->manager->data().insert_bottom_part({f->blob->id, id, static_cast<int32_t>(offset)});
    return 0;
  } catch (const std::exception& e) {
    applog_write(3, "ul_manager::fold_save_bottom_chunk", "%s (blob %lld, offset %ld)", e.what(),
                 static_cast<long long>(f->blob->id), static_cast<long>(offset));
    return -1;
  }
}

int fold_save_interim_chunk(void* ctx, const uint8_t digest[32], uint32_t length,
                            const uint8_t* data) {
  auto* f = static_cast<FoldContext*>(ctx);
  try {
    chunk_row c;
    std::memcpy(c.cksum, digest, 32);
    c.size = static_cast<int32_t>(length);
    const int64_t id = f->manager->data().find_or_insert_chunk(c);
    f->manager->data().set_chunk_content(id, data, length);
    f->manager->data().insert_top_part({f->blob->id, id});
    return 0;
  } catch (const std::exception& e) {
    applog_write(3, "ul_manager::fold_save_interim_chunk", "%s (blob %lld)", e.what(),
                 static_cast<long long>(f->blob->id));
    return -1;
  }
}

int fold_save_blob(void* ctx, const uint8_t top[32], uint32_t top_length, int32_t levels,
                   const uint8_t bottom[32], int64_t size) {
  auto* f = static_cast<FoldContext*>(ctx);
  try {
    std::memcpy(f->blob->top_cksum, top, 32);
    f->blob->top_size = static_cast<int32_t>(top_length);
    f->blob->top_level = levels;
    std::memcpy(f->blob->btm_cksum, bottom, 32);
    f->blob->btm_size = static_cast<int32_t>(size);
    f->manager->data().update_blob(*f->blob);
    return 0;
  } catch (const std::exception& e) {
    applog_write(3, "ul_manager::fold_save_blob", "%s (blob %lld)", e.what(),
                 static_cast<long long>(f->blob->id));
    return -1;
  }
}

void fold_logerr(void*, const char* fmt, va_list ap) {
  applog_vwrite(4, "ul_manager::fold_logerr", fmt, ap);
}
void* fold_allocate(void*, size_t size) { return calloc(1, size); }
void fold_free(void*, void* p) { free(p); }

const FoldCallbacks kFoldCallbacks = {
    fold_get_content, fold_release, fold_save_bottom_chunk, fold_save_interim_chunk,
    fold_save_blob,   fold_logerr,  fold_allocate,          fold_free};

}  // namespace

ul_manager::ul_manager(SQLiteDB** slot, data_content_retriever_factory& factory,
                       vyk_ul_comm_base& comm, std::function<bool()> stop)
    : data_(slot),
      slot_(slot),
      factory_(factory),
      comm_(comm),
      stop_(std::move(stop)),
      clock_([] { return GetUnixTimeMs(); }),
      random_(std::random_device{}()) {}

// ---- submit ----

void ul_manager::merge_announce(const source_row& row, const UploadAttributes& a,
                                bool source_updated) {
  constexpr const char* kWho = "ul_manager::submit";
  announce_row last;
  if (!data_.find_last_announce(row.id, &last)) {
    announce_row n;
    n.source_id = row.id;
    n.request_id = a.request_id;
    n.modified_on = a.modification;
    const int64_t id = data_.insert_announce(n);
    applog_write(6, kWho, "Use existing source %lld (%supdated), create announcement %lld",
                 static_cast<long long>(row.id), not_text(source_updated),
                 static_cast<long long>(id));
    return;
  }
  if (last.announced_on != 0 && last.modified_on == a.modification) {
    applog_write(6, kWho, "Use existing source %lld (%supdated), existing announcement %lld",
                 static_cast<long long>(row.id), not_text(source_updated),
                 static_cast<long long>(last.id));
    return;
  }
  const bool changed = last.request_id != a.request_id || last.modified_on != a.modification ||
                       last.announced_on != 0;
  if (changed) {
    last.request_id = a.request_id;
    last.modified_on = a.modification;
    last.announced_on = 0;
    data_.invalidate_blobs({row.id}, now());
    data_.update_announce(last);
  }
  applog_write(6, kWho,
               "Use existing source %lld (%supdated), existing announcement %lld (%supdated)",
               static_cast<long long>(row.id), not_text(source_updated),
               static_cast<long long>(last.id), not_text(changed));
}

void ul_manager::submit(const UploadKey& key, const UploadAttributes& a) {
  constexpr const char* kWho = "ul_manager::submit";
  applog_write(7, kWho, "Called for purpose %d, source `%s`, metadata `%s`", key.purpose,
               key.filename.c_str(), key.metadata.c_str());
  SQLiteTransaction tx(slot_);
  source_row row;
  if (data_.find_source_by_key(key, &row)) {
    bool updated = false;
    if (a.approved && row.approved_on == 0) {
      row.approved_on = now();
      updated = true;
    } else if (!a.approved && row.approved_on != 0) {
      row.approved_on = 0;
      updated = true;
    }
    if (a.priority > row.priority) {
      row.priority = a.priority;
      updated = true;
    }
    if (a.expiration > row.expired_on) {
      row.expired_on = a.expiration;
      updated = true;
    }
    if (updated) data_.update_source(row);
    merge_announce(row, a, updated);
  } else {
    row.purpose = key.purpose;
    row.filename = key.filename;
    row.metadata = key.metadata;
    row.priority = a.priority;
    row.expired_on = a.expiration;
    row.approved_on = a.approved ? now() : 0;
    row.id = data_.insert_source(row);
    announce_row n;
    n.source_id = row.id;
    n.request_id = a.request_id;
    n.modified_on = a.modification;
    const int64_t announce = data_.insert_announce(n);
    applog_write(6, kWho, "Created new source %lld and announcement %lld",
                 static_cast<long long>(row.id), static_cast<long long>(announce));
  }
  tx.commit();
}

// ---- analysis ----

int32_t ul_manager::analyze(int64_t deadline) {
  const int64_t remaining = deadline - now();
  const int32_t batch = remaining <= 0      ? 1
                        : remaining > 10000 ? 10000
                                            : static_cast<int32_t>(remaining);
  std::vector<int64_t> ids = data_.select_sources_to_analyze(batch);
  std::shuffle(ids.begin(), ids.end(), random_);
  int32_t done = 0;
  for (int64_t id : ids) {
    if (analyze_source(id)) ++done;
    if (now() > deadline) break;
  }
  applog_write(6, "ul_manager::analyze", "%ld sources analyzed", static_cast<long>(done));
  return done;
}

bool ul_manager::analyze_source(int64_t id) {
  constexpr const char* kWho = "ul_manager::analyze_source";
  source_row src;
  if (!data_.find_source(id, &src)) {
    applog_write(4, kWho, "Source %lld not found in database", static_cast<long long>(id));
    return false;
  }
  std::unique_ptr<data_content_retriever> r =
      factory_.create(src.purpose, src.filename, src.metadata);
  if (!r || !r->IsAvailable()) {
    applog_write(
        4, kWho, "Cannot prepare content for source %lld (purpose %d, file `%s`, meta `%s`)",
        static_cast<long long>(id), src.purpose, src.filename.c_str(), src.metadata.c_str());
    return false;
  }
  SQLiteTransaction tx(slot_);
  blob_row blob;
  blob.source_id = id;
  blob.created_on = now();
  blob.id = data_.insert_blob(blob);
  FoldContext ctx{r.get(), &blob, this};
  if (CommFoldContent(&ctx, &kFoldCallbacks) != 0) {
    applog_write(4, kWho, "Error during analysis of source %lld (purpose %d, file `%s`, meta `%s`)",
                 static_cast<long long>(id), src.purpose, src.filename.c_str(),
                 src.metadata.c_str());
    return false;  // the transaction rolls back
  }
  tx.commit();
  applog_write(6, kWho, "Analyzed source %lld (purpose %d, file `%s`, meta `%s`), blob %lld",
               static_cast<long long>(id), src.purpose, src.filename.c_str(), src.metadata.c_str(),
               static_cast<long long>(blob.id));
  return true;
}

// ---- announcement ----

void ul_manager::send_batch(std::vector<announce_record>* batch, int32_t* sent) {
  if (batch->empty()) return;
  comm_.create_announce(*batch);
  std::vector<int64_t> ids;
  for (const auto& rec : *batch)
    for (const auto& e : rec.entries) ids.push_back(e.announce_id);
  {
    SQLiteTransaction tx(slot_);
    data_.set_announced(ids, now());
    tx.commit();
  }
  *sent += static_cast<int32_t>(batch->size());
  batch->clear();
}

int32_t ul_manager::announce(int32_t n) {
  if (n < 1) return 0;
  const std::vector<blob_row> blobs = data_.select_blobs_to_announce(n);
  int32_t sent = 0;
  std::vector<announce_record> batch;
  for (const blob_row& b : blobs) {
    if (sent + static_cast<int32_t>(batch.size()) >= n) break;
    std::vector<announce_entry> pending = data_.select_pending_announces(b.id);
    if (pending.empty()) {
      applog_write(4, "ul_manager::announce", "No announcements found for blob %lld",
                   static_cast<long long>(b.id));
      continue;
    }
    for (size_t at = 0; at < pending.size(); at += kAnnouncesPerRecord) {
      announce_record rec;
      rec.blob = b;
      const size_t end = std::min(pending.size(), at + kAnnouncesPerRecord);
      rec.entries.assign(pending.begin() + static_cast<ptrdiff_t>(at),
                         pending.begin() + static_cast<ptrdiff_t>(end));
      batch.push_back(std::move(rec));
      if (batch.size() == kRecordsPerMessage) send_batch(&batch, &sent);
    }
  }
  send_batch(&batch, &sent);
  applog_write(6, "ul_manager::announce", "Created %d of %ld announcements", sent,
               static_cast<long>(n));
  return sent;
}

// ---- upload ----

CommResult ul_manager::upload(bool include_uploaded, uint32_t* uploaded) {
  constexpr const char* kWho = "ul_manager::upload";
  *uploaded = 0;
  std::vector<chunk_entry> all = data_.select_chunks(include_uploaded);
  std::vector<chunk_entry> stored, pending, done;
  for (chunk_entry& c : all)
    (c.uploaded != 0 ? done : c.has_content ? stored : pending).push_back(c);
  if (shuffle_) {
    std::shuffle(stored.begin(), stored.end(), random_);
    std::shuffle(pending.begin(), pending.end(), random_);
    std::shuffle(done.begin(), done.end(), random_);
  }
  std::vector<chunk_entry> list;
  list.reserve(all.size());
  for (auto* group : {&stored, &pending, &done})
    list.insert(list.end(), group->begin(), group->end());

  UploadContext ctx;
  ctx.manager = this;
  applog_write(5, kWho,
               include_uploaded ? "Uploading all chunks" : "Uploading not uploaded chunks");
  const CommResult result =
      comm_.upload_chunks(list.data(), static_cast<uint32_t>(list.size()), upload_get_content,
                          upload_continue, &ctx, uploaded);
  if (list.empty()) return COMM_OK;

  std::vector<int64_t> uploaded_ids, needed_ids;
  for (const chunk_entry& c : list) {
    if (c.head.flags & kChunkUploaded) {
      uploaded_ids.push_back(c.chunk_id);
      auto d = ctx.delivered.find(c.chunk_id);
      if (d == ctx.delivered.end()) {
        applog_write(3, kWho, "Chunk %lld content uploaded without data retrieval",
                     static_cast<long long>(c.chunk_id));
      } else {
        auto e = ctx.cache.find(d->second);
        if (e == ctx.cache.end())
          applog_write(3, kWho, "Not found source for chunk %lld, cannot update upload stats",
                       static_cast<long long>(c.chunk_id));
        else
          e->second.bytes += c.head.length;
      }
    }
    if (c.head.flags & kChunkNotWanted) uploaded_ids.push_back(c.chunk_id);
    if (c.head.flags & ul::kChunkNeeded) needed_ids.push_back(c.chunk_id);
  }
  {
    const int64_t t = now();
    SQLiteTransaction tx(slot_);
    data_.set_uploaded(uploaded_ids, t);
    data_.set_needed(needed_ids, t);
    std::vector<int64_t> changed;
    for (const auto& [id, e] : ctx.cache) {
      if (e.changes || e.failures || e.bytes)
        data_.add_source_stats(id, e.changes ? 1 : 0, e.failures ? 1 : 0, e.bytes);
      if (e.changes) changed.push_back(id);
    }
    if (!changed.empty()) {
      data_.invalidate_blobs(changed, t);
      std::vector<int64_t> again;
      for (int64_t id : changed) {
        announce_row last;
        if (data_.find_last_announce(id, &last) && last.announced_on != 0) again.push_back(last.id);
      }
      data_.set_announced(again, 0);
      applog_write(6, kWho, "Re-requested %d announces", static_cast<int>(again.size()));
    }
    tx.commit();
  }
  long with_bytes = 0, bytes = 0, loaded = 0, cached = 0, changed = 0, failed = 0, loads = 0,
       changes = 0, failures = 0;
  for (const auto& [id, e] : ctx.cache) {
    with_bytes += e.bytes > 0;
    bytes += e.bytes;
    loaded += e.loads > 0;
    cached += e.retriever != nullptr;
    changed += e.changes > 0;
    failed += e.failures > 0;
    loads += e.loads;
    changes += e.changes;
    failures += e.failures;
  }
  applog_write(6, kWho,
               "Processed sources: total %u, sent from %ld (%ld bytes), loaded from %ld (cached "
               "%ld), changed %ld, "
               "failed %ld",
               static_cast<unsigned>(ctx.cache.size()), with_bytes, bytes, loaded, cached, changed,
               failed);
  applog_write(6, kWho,
               "Processed chunks: total %u, still needed %u, loaded %ld, changed %ld, failed %ld",
               static_cast<unsigned>(list.size()), static_cast<unsigned>(needed_ids.size()), loads,
               changes, failures);
  return result;
}

void ul_manager::close_worst_retrievers(UploadContext* ctx) {
  while (true) {
    size_t open = 0;
    CacheEntry* worst = nullptr;
    int64_t worst_score = 0;
    for (auto& [id, e] : ctx->cache) {
      if (!e.retriever) continue;
      ++open;
      const int64_t score = int64_t{e.failures} * 10 + e.changes - int64_t{e.loads} * 5;
      if (!worst || score > worst_score) {
        worst = &e;
        worst_score = score;
      }
    }
    if (open <= kMaxRetrievers || !worst) return;
    worst->retriever.reset();
  }
}

const uint8_t* ul_manager::content_from_source(UploadContext* ctx, const chunk_entry& chunk,
                                               const source_row& src,
                                               const std::vector<int32_t>& offsets,
                                               CacheEntry& entry) {
  constexpr const char* kWho = "ul_manager::upload_get_content_from_source";
  for (int32_t offset : offsets) {
    if (entry.failures > 2 || entry.changes > 5 || !entry.retriever) break;
    const ContentChunk c = entry.retriever->Get(offset, chunk.head.length);
    if (c.size < 0) {
      applog_write(
          4, kWho,
          "Chunk %lld: Cannot get content at offest %ld from source %lld (name `%s`, meta `%s`)",
          static_cast<long long>(chunk.chunk_id), static_cast<long>(offset),
          static_cast<long long>(src.id), src.filename.c_str(), src.metadata.c_str());
      ++entry.failures;
      continue;
    }
    if (valid_content(chunk, c.data, c.size)) {
      ++entry.loads;
      ctx->delivered[chunk.chunk_id] = src.id;
      applog_write(7, kWho,
                   "Chunk %lld: Loaded at offest %ld from source %lld (name `%s`, meta `%s`)",
                   static_cast<long long>(chunk.chunk_id), static_cast<long>(offset),
                   static_cast<long long>(src.id), src.filename.c_str(), src.metadata.c_str());
      return c.data;
    }
    applog_write(
        4, kWho,
        "Chunk %lld: Changed content at offest %ld from source %lld (name `%s`, meta `%s`)",
        static_cast<long long>(chunk.chunk_id), static_cast<long>(offset),
        static_cast<long long>(src.id), src.filename.c_str(), src.metadata.c_str());
    ++entry.changes;
  }
  return nullptr;
}

CommResult ul_manager::upload_get_content(void* record, const uint8_t** data, void* arg) {
  constexpr const char* kWho = "ul_manager::upload_get_content";
  auto* ctx = static_cast<UploadContext*>(arg);
  ul_manager* m = ctx->manager;
  const auto& chunk = *static_cast<const chunk_entry*>(record);
  const bool stop = m->stopping();
  applog_write(5, kWho, "Uploading chunk. Cancel: %i", stop ? 1 : 0);
  if (stop) {
    applog_write(5, kWho, "Cancelled libcomm callback %s", kWho);
    return COMM_E_ABORTED;
  }
  try {
    const auto sources = m->data_.select_chunk_sources(chunk.chunk_id, true);
    if (sources.empty()) {
      applog_write(4, kWho, "Chunk %lld: No approved sources found",
                   static_cast<long long>(chunk.chunk_id));
      return COMM_E_CHUNK_SKIPPED;
    }
    if (m->data_.get_chunk_content(chunk.chunk_id, &ctx->buffer)) {
      if (!valid_content(chunk, ctx->buffer.data(), static_cast<int64_t>(ctx->buffer.size()))) {
        applog_write(3, kWho, "Chunk %lld: Database content corrupted",
                     static_cast<long long>(chunk.chunk_id));
        return COMM_E_CHUNK_SKIPPED;
      }
      applog_write(6, kWho, "Chunk %lld: Loaded from database",
                   static_cast<long long>(chunk.chunk_id));
      const int64_t first = sources.begin()->first.id;
      ++ctx->cache[first].loads;
      ctx->delivered[chunk.chunk_id] = first;
      *data = ctx->buffer.data();
      return COMM_OK;
    }
    if (ctx->cache.size() > kMaxRetrievers) m->close_worst_retrievers(ctx);
    for (const auto& [src, offsets] : sources) {
      auto e = ctx->cache.find(src.id);
      if (e == ctx->cache.end() || !e->second.retriever) continue;
      if (const uint8_t* p = m->content_from_source(ctx, chunk, src, offsets, e->second)) {
        *data = p;
        return COMM_OK;
      }
    }
    for (const auto& [src, offsets] : sources) {
      if (ctx->cache.count(src.id)) continue;
      CacheEntry& entry = ctx->cache[src.id];
      entry.retriever = m->factory_.create(src.purpose, src.filename, src.metadata);
      if (!entry.retriever) {
        applog_write(
            4, kWho,
            "Chunk %lld: Cannot get access to content for source %lld (name `%s`, meta `%s`)",
            static_cast<long long>(chunk.chunk_id), static_cast<long long>(src.id),
            src.filename.c_str(), src.metadata.c_str());
        ++entry.failures;
        continue;
      }
      if (!entry.retriever->IsAvailable()) {
        applog_write(4, kWho,
                     "Chunk %lld: Content is not ready for source %lld (name `%s`, meta `%s`)",
                     static_cast<long long>(chunk.chunk_id), static_cast<long long>(src.id),
                     src.filename.c_str(), src.metadata.c_str());
        entry.retriever.reset();
        ++entry.failures;
        continue;
      }
      if (const uint8_t* p = m->content_from_source(ctx, chunk, src, offsets, entry)) {
        *data = p;
        return COMM_OK;
      }
    }
    return COMM_E_CHUNK_SKIPPED;
  } catch (const std::exception& e) {
    applog_write(3, kWho, "Chunk %lld: Exception caught: %s",
                 static_cast<long long>(chunk.chunk_id), e.what());
    return COMM_E_ABORTED;
  }
}

CommResult ul_manager::upload_continue(void* arg) {
  constexpr const char* kWho = "ul_manager::upload_continue";
  auto* ctx = static_cast<UploadContext*>(arg);
  const bool stop = ctx->manager->stopping();
  applog_write(5, kWho, "Processing chunk. Cancel: %i", stop ? 1 : 0);
  if (stop) {
    applog_write(5, kWho, "Cancelled libcomm callback %s", kWho);
    return COMM_E_ABORTED;
  }
  return COMM_OK;
}

// ---- approval, expiry, listing ----

void ul_manager::approve_sources(const std::vector<int64_t>& ids, bool approved) {
  if (ids.empty()) return;
  SQLiteTransaction tx(slot_);
  const int changed = data_.set_approved(ids, approved ? now() : 0);
  tx.commit();
  applog_write(6, "ul_manager::approve_sources", "set %d of %u sources to %d", changed,
               static_cast<unsigned>(ids.size()), approved ? 1 : 0);
}

void ul_manager::expire_uploads(int32_t max_age_ms, const std::vector<int64_t>& live) {
  const int64_t t = now();
  SQLiteTransaction tx(slot_);
  const int announces =
      data_.delete_announces_not_requested(live) + data_.delete_announces_of_expired_sources(t);
  const int sources = data_.delete_sources_without_announces();
  const int blobs =
      data_.delete_blobs_without_source() + data_.delete_invalid_blobs_before(t - max_age_ms);
  const int parts =
      data_.delete_bottom_parts_without_blob() + data_.delete_top_parts_without_blob();
  const int chunks = data_.delete_orphan_chunks();
  tx.commit();
  if (announces || sources || blobs || parts || chunks)
    applog_write(6, "ul_manager::expire_uploads",
                 "removed %d announces, %d sources, %d blobs, %d parts, %d chunks", announces,
                 sources, blobs, parts, chunks);
}

void ul_manager::list_sources(int32_t filter, bool include_uploaded,
                              std::map<UploadKey, UploadQueueEntry>* out) {
  const std::vector<chunk_entry> chunks = data_.select_chunks(include_uploaded);
  out->clear();
  for (const chunk_entry& c : chunks) {
    const auto sources = data_.select_chunk_sources(c.chunk_id, false);
    bool first = true;
    for (const auto& [src, offsets] : sources) {
      const bool passes = filter == -1 || src.purpose == filter;
      if (passes) {
        UploadKey key{src.purpose, src.filename, src.metadata};
        auto [it, fresh] = out->try_emplace(key);
        if (fresh) it->second = {src.id, src.approved_on != 0, src.bytes_sent, 0};
        if (first) it->second.required += c.head.length;
      }
      first = false;
    }
  }
}
