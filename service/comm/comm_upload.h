// Chunked upload: content cut into 32 KiB chunks named by their SHA-256,
// the digest lists folded into further levels until one chunk describes
// the whole content (CommFoldContent), and the exchange that offers a
// batch of chunks to the server and posts those it asks for, within the
// session's byte budget and bandwidth throttle (CommUploadChunks).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "service/comm/comm_result.h"

struct CommSession;

constexpr uint32_t kCommChunkSize = 32768;

// The content callbacks of CommFoldContent; every one gets the caller's
// context first.
struct FoldCallbacks {
  // The bytes at the position (at most max): their count with *data set;
  // 0 with *end set at the end; -1 on an error.
  int32_t (*read)(void* ctx, int64_t position, uint32_t max, const uint8_t** data, int* end);
  // After each piece has been processed.
  void (*release)(void* ctx, int64_t position, uint32_t length, const uint8_t* data);
  // -1 fails the folding.
  int (*save_bottom)(void* ctx, const uint8_t digest[32], uint32_t length, int64_t position,
                     const uint8_t* data);
  int (*save_interim)(void* ctx, const uint8_t digest[32], uint32_t length, const uint8_t* data);
  // Its answer is CommFoldContent's. levels: 0 when the content is one chunk.
  int (*save_blob)(void* ctx, const uint8_t top_digest[32], uint32_t top_length, int32_t levels,
                   const uint8_t content_digest[32], int64_t content_size);
  void (*log)(void* ctx, const char* fmt, va_list ap);
  void* (*allocate)(void* ctx, size_t size);
  void (*release_memory)(void* ctx, void* memory);
};

// Folds the content; the save-blob callback's answer (0 on success), or
// -1 when reading, saving, encoding or allocating failed (logged through
// the log callback).
int CommFoldContent(void* ctx, const FoldCallbacks* callbacks);

// A chunk record of the caller's list: the digest, then the length at byte
// 32 and the flags at byte 36; the rest is the caller's.
struct ChunkRecordHead {
  uint8_t digest[32];
  uint16_t length;
  uint16_t pad;
  uint32_t flags;
};
static_assert(sizeof(ChunkRecordHead) == 40);
constexpr uint32_t kChunkUploaded = 1;   // the server took it
constexpr uint32_t kChunkNotWanted = 2;  // the server has it or refused it

struct ChunkList {
  void* first;
  uint32_t count;
  uint32_t stride;  // bytes from one record to the next, at least 40
};

// (chunk record, out data of its length, argument): 0, COMM_E_CHUNK_SKIPPED
// to skip the chunk, or any other result to stop.
using ChunkReaderFn = CommResult (*)(void* record, const uint8_t** data, void* arg);
// (argument): nonzero stops the upload with that value.
using ChunkCancelFn = CommResult (*)(void* arg);

struct ChunkUploadJob {
  CommSession* session;
  ChunkList list;
  ChunkReaderFn reader;
  ChunkCancelFn cancel;  // or null
  void* arg;
  int32_t purpose;       // the query value p
  int32_t total_chunks;  // sent in the offer
  // Filled by the upload.
  int32_t selected, needed, success, rejected, failed, skipped;
};

// One offer and the posts of the chunks the server wants. 0 also when the
// server is busy (nothing sent); else the first failure. A wanted index
// must name a chunk of this offer, once: anything else ends the upload with
// COMM_E_SYSTEM.
CommResult CommUploadChunks(ChunkUploadJob* job);

// The throttle of one upload: fed with the bytes sent, it sleeps while the
// last 5 seconds ran ahead of the rate (bytes per second; 0 is off).
class CommThrottle {
 public:
  explicit CommThrottle(int64_t rate) : rate_(rate) {}
  CommThrottle(const CommThrottle&) = delete;
  CommThrottle& operator=(const CommThrottle&) = delete;
  ~CommThrottle();
  // COMM_E_MEMORY when a sample cannot be kept.
  CommResult Feed(uint32_t bytes);
  // The sleep Feed would take after adding (now_us, bytes), in
  // microseconds, without sleeping (tests).
  int64_t Plan(int64_t now_us, uint32_t bytes);

 private:
  struct Sample {
    int64_t time_us;
    uint32_t bytes;
    Sample* older;
  };
  int64_t rate_;
  Sample* newest_ = nullptr;
};
