#include "service/comm/comm_upload.h"

#include <rpc/xdr.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "service/comm/comm_exchange.h"
#include "service/comm/comm_session.h"
#include "service/comm/comm_signon.h"
#include "service/comm/comm_transport.h"
#include "service/comm/digests.h"

namespace {

void fold_log(void* ctx, const FoldCallbacks* cb, const char* fmt, ...) {
  if (!cb->log) return;
  va_list ap;
  va_start(ap, fmt);
  cb->log(ctx, fmt, ap);
  va_end(ap);
}

// The levels above the bottom are folded from a buffer in memory; saving
// and logging go to the caller's callbacks.
struct MemoryContent {
  const uint8_t* data;
  uint32_t size;
  void* outer;
  const FoldCallbacks* outer_cb;
};

int32_t memory_read(void* ctx, int64_t position, uint32_t max, const uint8_t** data, int* end) {
  auto* m = static_cast<MemoryContent*>(ctx);
  if (position < 0 || position > m->size) return -1;
  const uint32_t left = m->size - static_cast<uint32_t>(position);
  if (left == 0) {
    *end = 1;
    *data = nullptr;
    return 0;
  }
  *data = m->data + position;
  return static_cast<int32_t>(left < max ? left : max);
}
void memory_release(void*, int64_t, uint32_t, const uint8_t*) {}
void memory_log(void* ctx, const char* fmt, va_list ap) {
  auto* m = static_cast<MemoryContent*>(ctx);
  if (m->outer_cb->log) m->outer_cb->log(m->outer, fmt, ap);
}
int memory_save_bottom(void* ctx, const uint8_t*, uint32_t, int64_t, const uint8_t*) {
  auto* m = static_cast<MemoryContent*>(ctx);
  fold_log(m->outer, m->outer_cb, "save_bottom_chunk with int_ctx called");
  return -1;
}
int memory_save_interim(void* ctx, const uint8_t digest[32], uint32_t length, const uint8_t* data) {
  auto* m = static_cast<MemoryContent*>(ctx);
  return m->outer_cb->save_interim(m->outer, digest, length, data);
}
int memory_save_blob(void* ctx, const uint8_t*, uint32_t, int32_t, const uint8_t*, int64_t) {
  auto* m = static_cast<MemoryContent*>(ctx);
  fold_log(m->outer, m->outer_cb, "save_blob with int_ctx called");
  return -1;
}
void* memory_allocate(void* ctx, size_t size) {
  auto* m = static_cast<MemoryContent*>(ctx);
  return m->outer_cb->allocate(m->outer, size);
}
void memory_free(void* ctx, void* p) {
  auto* m = static_cast<MemoryContent*>(ctx);
  m->outer_cb->release_memory(m->outer, p);
}

const FoldCallbacks kMemoryCallbacks = {memory_read,         memory_release,   memory_save_bottom,
                                        memory_save_interim, memory_save_blob, memory_log,
                                        memory_allocate,     memory_free};

struct FoldResult {
  uint8_t top[32];
  uint32_t top_length;
  uint8_t content[32];
  int64_t content_size;
};

// One level: its chunks saved, then (when it is more than one chunk) its
// description folded as the next level. -1 on failure.
int fold_level(void* ctx, const FoldCallbacks* cb, int32_t* level, FoldResult* out) {
  Sha256Context whole;
  sha256_init(&whole);
  comm_digest* digests = nullptr;
  uint32_t count = 0, capacity = 0;
  int64_t position = 0;
  const uint8_t* data = nullptr;
  int end = 0;
  int32_t n = cb->read(ctx, position, kCommChunkSize, &data, &end);
  int result = 0;
  while (true) {
    if (n < 0 || (n > 0 && !data)) {
      fold_log(ctx, cb, "Error reading content at pos %ld", static_cast<long>(position));
      result = -1;
      break;
    }
    if (n == 0 || end) break;
    uint8_t digest[32];
    sha256_buffer(data, static_cast<size_t>(n), digest);
    sha256_update(&whole, data, static_cast<size_t>(n));
    if (count == capacity) {
      // Grown by doubling: a 64 MiB file has 2048 digests.
      const uint32_t grown = capacity ? capacity * 2 : 64;
      auto* bigger = static_cast<comm_digest*>(cb->allocate(ctx, grown * sizeof(comm_digest)));
      if (!bigger) {
        fold_log(ctx, cb, "Cannot allocate chunk_checksums");
        result = -1;
        break;
      }
      if (count) memcpy(bigger, digests, count * sizeof(comm_digest));
      if (digests) cb->release_memory(ctx, digests);
      digests = bigger;
      capacity = grown;
    }
    memcpy(digests[count++].bytes, digest, 32);
    const int saved = *level == 0
                          ? cb->save_bottom(ctx, digest, static_cast<uint32_t>(n), position, data)
                          : cb->save_interim(ctx, digest, static_cast<uint32_t>(n), data);
    if (saved == -1) {
      fold_log(ctx, cb, "save chunk failed");
      result = -1;
      break;
    }
    cb->release(ctx, position, static_cast<uint32_t>(n), data);
    position += n;
    data = nullptr;
    end = 0;
    n = cb->read(ctx, position, kCommChunkSize, &data, &end);
  }
  uint8_t level_digest[32];
  sha256_final(&whole, level_digest);
  if (result == 0) {
    if (*level == 0) {
      memcpy(out->content, level_digest, 32);
      out->content_size = position;
    }
    if (position <= kCommChunkSize || position > INT32_MAX) {
      if (position > INT32_MAX) {
        fold_log(ctx, cb, "xdr_blob_data_presence failed");
        result = -1;
      } else {
        memcpy(out->top, level_digest, 32);
        out->top_length = static_cast<uint32_t>(position);
      }
    } else {
      blob_data_presence presence{};
      presence.size = static_cast<int32_t>(position);
      memcpy(presence.digest, level_digest, 32);
      presence.chunks.len = count;
      presence.chunks.val = digests;
      const size_t buffer_size = (static_cast<size_t>(count) + 10) * 32;
      auto* buffer = static_cast<uint8_t*>(cb->allocate(ctx, buffer_size));
      if (!buffer) {
        fold_log(ctx, cb, "Cannot allocate xdr memory %d", static_cast<int>(buffer_size));
        result = -1;
      } else {
        XDR x;
        xdrmem_create(&x, reinterpret_cast<char*>(buffer), static_cast<u_int>(buffer_size),
                      XDR_ENCODE);
        if (!xdr_blob_data_presence(&x, &presence)) {
          fold_log(ctx, cb, "xdr_blob_data_presence failed");
          result = -1;
        } else {
          MemoryContent next{buffer, xdr_getpos(&x), ctx, cb};
          xdr_destroy(&x);
          ++*level;
          result = fold_level(&next, &kMemoryCallbacks, level, out);
        }
        cb->release_memory(ctx, buffer);
      }
    }
  }
  if (digests) cb->release_memory(ctx, digests);
  return result;
}

// ---- the exchange ----

ChunkRecordHead* record_at(const ChunkList& list, uint32_t index) {
  return reinterpret_cast<ChunkRecordHead*>(static_cast<uint8_t*>(list.first) +
                                            static_cast<size_t>(index) * list.stride);
}

std::string hex_digest(const uint8_t* d) {
  static const char* hex = "0123456789abcdef";
  std::string s(64, '0');
  for (int i = 0; i < 32; ++i) {
    s[2 * i] = hex[d[i] >> 4];
    s[2 * i + 1] = hex[d[i] & 15];
  }
  return s;
}

std::string chunk_base(const CommSession* s) {
  return std::string(s->plain_http ? "http://" : "https://") + s->current_host + "/1/F2/" +
         s->client_id;
}

// Decodes a chunk server reply; COMM_E_FORMAT with the log line otherwise.
CommResult decode_reply(CommSession* s, const char* body, uint32_t length, chunk_reply* reply) {
  if (CommDecode(xdr_chunk_reply, reply, reinterpret_cast<const uint8_t*>(body), length) !=
      COMM_OK) {
    comm_log(s, 3, "Invalid reply from the chunk server");
    return COMM_E_FORMAT;
  }
  if (reply->result < 0 || reply->result > 3) {
    comm_log(s, 3, "Invalid result from the chunk server");
    return COMM_E_FORMAT;
  }
  return COMM_OK;
}

void set_busy(CommSession* s, int32_t seconds) {
  s->chunk_busy_until = static_cast<uint32_t>(comm_now(s) + seconds);
  comm_log(s, 4, "The chunk server is busy");
}

void dump(CommSession* s, const void* bytes, size_t length) {
  if (!s->dump_fn) return;
  const std::string text = comm_hex_dump("Chunk:\n", static_cast<const uint8_t*>(bytes), length);
  s->dump_fn(text.c_str(), s->dump_arg);
}

void log_summary(CommSession* s, const ChunkUploadJob* j) {
  comm_log(s, 5,
           "Chunk upload:\nselected: %d\nneeded: %d\nsuccess: %d\nrejected: %d\nskipped: "
           "%d\nfailed: %d\n",
           j->selected, j->needed, j->success, j->rejected, j->skipped, j->failed);
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The posts of the wanted chunks; the offer's reply was accepted.
CommResult post_wanted(ChunkUploadJob* j, const chunk_reply& offer, CommThrottle* throttle) {
  CommSession* s = j->session;
  std::vector<bool> posted(static_cast<size_t>(j->selected), false);
  const std::string base = chunk_base(s);
  for (u_int w = 0; w < offer.wanted.len; ++w) {
    const int32_t index = offer.wanted.val[w];
    // Only the chunks of this offer, each once: anything else would read
    // outside the list or draw uploads past the budget.
    if (index < 0 || index >= j->selected || posted[static_cast<size_t>(index)]) {
      comm_log(s, 3, "Server requested the chunk that I did not offer!");
      return COMM_E_SYSTEM;
    }
    posted[static_cast<size_t>(index)] = true;
    ChunkRecordHead* rec = record_at(j->list, static_cast<uint32_t>(index));
    const uint8_t* data = nullptr;
    const CommResult read = j->reader(rec, &data, j->arg);
    if (read == COMM_E_CHUNK_SKIPPED) {
      ++j->skipped;
      continue;
    }
    if (read != COMM_OK) return read;
    dump(s, data, rec->length);
    const std::string url =
        base + "?chunk_id=" + hex_digest(rec->digest) + "&p=" + std::to_string(j->purpose);
    char* body = nullptr;
    uint32_t body_length = 0;
    CommResult r = comm_transport()->post(s, url.c_str(), data, rec->length, &body, &body_length,
                                          kTransportCredentials);
    if (r != COMM_OK) {
      free(body);
      comm_log(s, 3, "Failed to post chunk: %s", CommResultText(r));
      ++j->failed;
      return r;
    }
    chunk_reply reply{};
    r = decode_reply(s, body, body_length, &reply);
    free(body);
    if (r != COMM_OK) {
      CommFree(xdr_chunk_reply, &reply);
      return r;
    }
    switch (reply.result) {
      case 0:
        ++j->success;
        rec->flags |= kChunkUploaded;
        break;
      case 1:
        ++j->rejected;
        rec->flags |= kChunkNotWanted;
        break;
      case 2:
        ++j->failed;
        break;
      default:
        break;
    }
    const int32_t retry = reply.retry_after;
    CommFree(xdr_chunk_reply, &reply);
    if (retry > 0) {
      set_busy(s, retry);
      return COMM_OK;
    }
    if (j->cancel) {
      if (CommResult c = j->cancel(j->arg)) return c;
    }
    if (CommResult t = throttle->Feed(rec->length)) return t;
  }
  return COMM_OK;
}

}  // namespace

int CommFoldContent(void* ctx, const FoldCallbacks* callbacks) {
  FoldResult out{};
  int32_t level = 0;
  if (fold_level(ctx, callbacks, &level, &out) != 0) return -1;
  return callbacks->save_blob(ctx, out.top, out.top_length, level, out.content, out.content_size);
}

// ---- throttle ----

CommThrottle::~CommThrottle() {
  while (newest_) {
    Sample* older = newest_->older;
    delete newest_;
    newest_ = older;
  }
}

int64_t CommThrottle::Plan(int64_t now, uint32_t bytes) {
  auto* sample = new (std::nothrow) Sample{now, bytes, newest_};
  if (!sample) return -1;
  newest_ = sample;
  // Samples older than 5 s before the newest go; the newest always stays.
  Sample* keep = newest_;
  while (keep->older && newest_->time_us - keep->older->time_us <= 5000000) keep = keep->older;
  for (Sample* drop = keep->older; drop;) {
    Sample* next = drop->older;
    delete drop;
    drop = next;
  }
  keep->older = nullptr;
  int64_t total = 0;
  for (Sample* p = newest_; p; p = p->older) total += p->bytes;
  const int64_t span = newest_->time_us - keep->time_us;
  const int64_t expected = rate_ > 0 ? total / rate_ * 1000000 : 0;
  return expected > span ? expected - span : 0;
}

CommResult CommThrottle::Feed(uint32_t bytes) {
  if (rate_ <= 0) return COMM_OK;
  const int64_t sleep_us = Plan(now_us(), bytes);
  if (sleep_us < 0) return COMM_E_MEMORY;
  if (sleep_us > 0) {
    printf("will sleep for %lld us\n", static_cast<long long>(sleep_us));
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds((sleep_us + 500) / 1000));
  }
  return COMM_OK;
}

// ---- the upload ----

CommResult CommUploadChunks(ChunkUploadJob* j) {
  j->selected = j->needed = j->success = j->rejected = j->failed = j->skipped = 0;
  CommSession* s = j->session;
  if (!s) return COMM_E_SYSTEM;
  if (!s->signed_on) {
    if (CommResult r = comm_sign_on(s)) return r;
  }
  if (j->list.count == 0 || !j->list.first) return COMM_OK;
  if (s->chunk_busy_until && static_cast<uint32_t>(comm_now(s)) < s->chunk_busy_until)
    return COMM_OK;

  const int64_t budget = s->upload_seconds > 0 && s->upload_rate > 0
                             ? static_cast<int64_t>(s->upload_seconds) * s->upload_rate
                             : INT64_MAX;
  const uint32_t limit = j->list.count < 227 ? j->list.count : 227;
  int64_t sum = 0;
  uint32_t selected = 0;
  while (selected < limit) {
    const int64_t next = sum + record_at(j->list, selected)->length;
    if (next > budget && selected > 0) break;
    sum = next;
    ++selected;
    if (sum >= budget) break;
  }
  j->selected = static_cast<int32_t>(selected);

  std::vector<chunk_offer_item> items(selected);
  for (uint32_t i = 0; i < selected; ++i) {
    const ChunkRecordHead* rec = record_at(j->list, i);
    memcpy(items[i].digest, rec->digest, 32);
    items[i].length = rec->length;
  }
  chunk_offer_req offer{};
  offer.items.len = selected;
  offer.items.val = items.data();
  offer.total_chunks = j->total_chunks;
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  CommResult r =
      CommEncodeWithHint(xdr_chunk_offer_req, &offer, 36 * selected + 4096, &bytes, &length);
  if (r != COMM_OK) return r;
  dump(s, bytes, length);
  const std::string url = chunk_base(s) + "?p=" + std::to_string(j->purpose);
  char* body = nullptr;
  uint32_t body_length = 0;
  r = comm_transport()->post(s, url.c_str(), bytes, length, &body, &body_length,
                             kTransportCredentials);
  free(bytes);
  if (r != COMM_OK) {
    free(body);
    comm_log(s, 3, "Failed to post chunk offer: %s", CommResultText(r));
    return r;
  }
  chunk_reply reply{};
  r = decode_reply(s, body, body_length, &reply);
  free(body);
  if (r != COMM_OK) {
    CommFree(xdr_chunk_reply, &reply);
    return r;
  }
  if (reply.retry_after > 0) {
    set_busy(s, reply.retry_after);
    CommFree(xdr_chunk_reply, &reply);
    return COMM_OK;
  }
  // Only chunks of this offer can be declined.
  for (u_int u = 0; u < reply.unwanted.len; ++u) {
    const int32_t index = reply.unwanted.val[u];
    if (index >= 0 && static_cast<uint32_t>(index) < selected)
      record_at(j->list, static_cast<uint32_t>(index))->flags |= kChunkNotWanted;
  }
  CommThrottle throttle(s->upload_rate);
  r = throttle.Feed(length);
  if (r == COMM_OK) {
    j->needed = static_cast<int32_t>(reply.wanted.len);
    r = post_wanted(j, reply, &throttle);
  }
  CommFree(xdr_chunk_reply, &reply);
  if (r != COMM_E_MEMORY) log_summary(s, j);
  return r;
}
