// Log call, level filter, sink switching and the in-memory cache sink.
#include "common/applog.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

std::atomic<int> g_level{7};

// Sink lock: writers of lines hold it shared, changing the sink holds it
// exclusive. Writer preference so a sink change is not starved by a busy log.
pthread_rwlock_t g_sink_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

void cache_sink(const applog_record* rec, const char* name, const char* msg, void* ctx);

// Guarded by g_sink_lock.
applog_sink_fn g_sink = cache_sink;
void* g_sink_ctx = nullptr;
bool g_exit_hook = false;

// ---- cache ring ----
constexpr uint32_t kRing = 65536;
constexpr uint32_t kOverflowBytes = 80;

struct Cache {
  std::mutex mu;
  // Guarded by mu. Equal positions mean empty, so at most kRing - 1 bytes
  // are in use.
  uint32_t rd = 0;
  uint32_t wr = 0;
  bool overflow = false;
  applog_record overflow_rec{};
  char overflow_bytes[kOverflowBytes]{};
  unsigned char ring[kRing];
};
Cache g_cache;

uint32_t ring_used(const Cache& c) { return (c.wr - c.rd) & (kRing - 1); }

void ring_put(Cache& c, const void* p, uint32_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  uint32_t first = std::min(n, kRing - c.wr);
  std::memcpy(c.ring + c.wr, b, first);
  std::memcpy(c.ring, b + first, n - first);
  c.wr = (c.wr + n) & (kRing - 1);
}

void ring_get(Cache& c, void* p, uint32_t n) {
  auto* b = static_cast<unsigned char*>(p);
  uint32_t first = std::min(n, kRing - c.rd);
  std::memcpy(b, c.ring + c.rd, first);
  std::memcpy(b + first, c.ring, n - first);
  c.rd = (c.rd + n) & (kRing - 1);
}

void cache_store(const applog_record* rec, const char* name, const char* msg) {
  std::lock_guard<std::mutex> g(g_cache.mu);
  uint64_t need = sizeof *rec + uint64_t(rec->name_len) + rec->msg_len;
  uint32_t free_bytes = kRing - 1 - ring_used(g_cache);
  if (need > free_bytes) {
    if (!g_cache.overflow) {
      // Remember the first lost line: its writer's name becomes the message
      // of one "applog_overflow" line at replay.
      g_cache.overflow = true;
      g_cache.overflow_rec = *rec;
      g_cache.overflow_rec.level = std::min<uint32_t>(rec->level, 4);
      g_cache.overflow_rec.name_len = 15;
      g_cache.overflow_rec.msg_len = std::min<uint32_t>(rec->name_len, kOverflowBytes);
      std::memcpy(g_cache.overflow_bytes, name, g_cache.overflow_rec.msg_len);
    }
    return;
  }
  ring_put(g_cache, rec, sizeof *rec);
  ring_put(g_cache, name, rec->name_len);
  ring_put(g_cache, msg, rec->msg_len);
}

// Hands every cached line, oldest first, to the current sink. Runs while the
// caller holds the sink lock exclusive, so no new line can overtake it.
void cache_replay() {
  if (g_sink == cache_sink) return;
  std::vector<char> body;
  for (;;) {
    applog_record rec;
    bool corrupt = false;
    {
      std::lock_guard<std::mutex> g(g_cache.mu);
      uint32_t used = ring_used(g_cache);
      if (used == 0) break;
      if (used < sizeof rec) {
        corrupt = true;
      } else {
        uint32_t save = g_cache.rd;
        ring_get(g_cache, &rec, sizeof rec);
        uint64_t n = uint64_t(rec.name_len) + rec.msg_len;
        if (rec.name_len > kApplogMaxName || rec.msg_len > kApplogMaxMessage ||
            n > used - sizeof rec) {
          g_cache.rd = save;
          corrupt = true;
        } else {
          body.resize(n);
          ring_get(g_cache, body.data(), static_cast<uint32_t>(n));
        }
      }
      if (corrupt) g_cache.rd = g_cache.wr = 0;
    }
    if (corrupt) {
      if (g_level.load(std::memory_order_relaxed) >= 2) {
        static const char kName[] = "applog_cache";
        static const char kMsg[] = "corrupted, cached logs lost";
        applog_record r{applog_thread_id(), static_cast<uint32_t>(std::time(nullptr)), 2,
                        sizeof kName - 1, sizeof kMsg - 1};
        g_sink(&r, kName, kMsg, g_sink_ctx);
      }
      break;
    }
    if (static_cast<int>(rec.level) <= g_level.load(std::memory_order_relaxed))
      g_sink(&rec, body.data(), body.data() + rec.name_len, g_sink_ctx);
  }
  applog_record orec;
  char obytes[kOverflowBytes];
  {
    std::lock_guard<std::mutex> g(g_cache.mu);
    if (!g_cache.overflow) return;
    g_cache.overflow = false;
    orec = g_cache.overflow_rec;
    std::memcpy(obytes, g_cache.overflow_bytes, orec.msg_len);
  }
  if (static_cast<int>(orec.level) <= g_level.load(std::memory_order_relaxed))
    g_sink(&orec, "applog_overflow", obytes, g_sink_ctx);
}

void cache_sink(const applog_record* rec, const char* name, const char* msg, void*) {
  if (rec)
    cache_store(rec, name, msg);
  else
    cache_replay();
}

void exit_hook() { applog_use_cache(); }

thread_local uint32_t t_tid = 0;

}  // namespace

uint32_t applog_thread_id() {
  if (t_tid == 0) t_tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  return t_tid;
}

int applog_get_level() { return g_level.load(std::memory_order_relaxed); }
void applog_set_level(int level) { g_level.store(level, std::memory_order_relaxed); }

void applog_write(int level, const char* func, const char* fmt, ...) {
  if (level > g_level.load(std::memory_order_relaxed)) return;
  va_list ap;
  va_start(ap, fmt);
  applog_vwrite(level, func, fmt, ap);
  va_end(ap);
}

void applog_vwrite(int level, const char* func, const char* fmt, va_list ap) {
  if (level > g_level.load(std::memory_order_relaxed)) return;
  applog_record rec;
  rec.thread_id = applog_thread_id();
  rec.time = static_cast<uint32_t>(std::time(nullptr));
  rec.level = static_cast<uint32_t>(level);

  // Up to 1 KiB is formatted on the stack; longer texts get one heap buffer
  // of the needed size, at most kApplogMaxMessage (the rest is cut).
  char stack[1024];
  std::unique_ptr<char[]> heap;
  const char* msg = "null";
  size_t msg_len = 4;
  if (fmt) {
    stack[0] = '\0';
    va_list cp;
    va_copy(cp, ap);
    int n = std::vsnprintf(stack, sizeof stack, fmt, cp);
    va_end(cp);
    msg = stack;
    if (n < 0) {
      msg_len = strnlen(stack, sizeof stack - 1);
    } else if (static_cast<size_t>(n) < sizeof stack) {
      msg_len = static_cast<size_t>(n);
    } else {
      size_t want = std::min<size_t>(static_cast<size_t>(n), kApplogMaxMessage);
      heap.reset(new (std::nothrow) char[want + 1]);
      if (heap) {
        va_copy(cp, ap);
        int m = std::vsnprintf(heap.get(), want + 1, fmt, cp);
        va_end(cp);
        msg = heap.get();
        msg_len =
            m < 0 ? strnlen(heap.get(), want) : std::min<size_t>(static_cast<size_t>(m), want);
      } else {
        msg_len = sizeof stack - 1;
      }
    }
  }
  const char* name = func ? func : "null";
  rec.name_len = static_cast<uint32_t>(strnlen(name, kApplogMaxName));
  rec.msg_len = static_cast<uint32_t>(msg_len);

  pthread_rwlock_rdlock(&g_sink_lock);
  g_sink(&rec, name, msg, g_sink_ctx);
  pthread_rwlock_unlock(&g_sink_lock);
}

int applog_set_sink(applog_sink_fn fn, void* ctx) {
  if (!fn) return -1;
  if (pthread_rwlock_wrlock(&g_sink_lock) != 0) return -1;
  if (fn == g_sink && ctx == g_sink_ctx) {
    pthread_rwlock_unlock(&g_sink_lock);
    return 0;
  }
  applog_sink_fn old_fn = g_sink;
  void* old_ctx = g_sink_ctx;
  g_sink = fn;
  g_sink_ctx = ctx;
  if (!g_exit_hook) {
    g_exit_hook = true;
    std::atexit(exit_hook);
  }
  // Closing under the lock: the cache replays into the new sink before any
  // new line reaches it, and a closed file is never written.
  old_fn(nullptr, nullptr, nullptr, old_ctx);
  pthread_rwlock_unlock(&g_sink_lock);
  return 0;
}

void applog_use_cache() { applog_set_sink(cache_sink, nullptr); }

namespace {
const char* const kLevelNames[8] = {"emerg", "alert",  "crit", "err",
                                    "warn",  "notice", "info", "debug"};
}

const char* applog_level_name(int level, char* buf, size_t size) {
  if (level >= 0 && level < 8) return kLevelNames[level];
  if (!buf || size == 0) return "";
  std::snprintf(buf, size, "P%d", level);
  return buf;
}

int applog_parse_level(const char* text, int def) {
  if (!text || !*text) return def;
  if (*text == 'p' || *text == 'P') ++text;
  if (std::isdigit(static_cast<unsigned char>(*text))) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 0);
    if (errno != 0 || v > INT_MAX) return def;
    if (*end == '\0' || std::isspace(static_cast<unsigned char>(*end))) return static_cast<int>(v);
    return def;
  }
  // A bare "p" names no level.
  size_t len = std::strlen(text);
  if (len == 0) return def;
  for (int i = 0; i < 8; ++i) {
    size_t n = std::min(len, std::strlen(kLevelNames[i]));
    if (strncasecmp(text, kLevelNames[i], n) == 0) return i;
  }
  return def;
}
