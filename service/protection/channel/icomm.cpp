#include "service/protection/channel/icomm.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "common/applog.h"
#include "drivers/common/icomm_section.h"
#include "platform/win/sync/section.h"
#include "platform/win/sync/sync.h"

namespace {

std::atomic<uint64_t> g_delivered{0};
std::atomic<uint64_t> g_malformed{0};
std::atomic<uint64_t> g_no_memory{0};

struct ReaderContext {
  ICommChannel* channel;
  vyk::icomm::Geometry geometry;
};

void slot_freed(void* context) { SetEvent(static_cast<HANDLE>(context)); }

void dropped(void*, uint64_t first, uint32_t length) {
  applog_write(APPLOG_ERR, "ICommReader", "malformed message at offset %llu (length %u) dropped",
               static_cast<unsigned long long>(first), length);
}

// Delivers every queued message; false when the reader must end.
bool drain(ICommChannel* c, vyk::icomm::Section& s) {
  vyk::icomm::ReaderCallbacks cb;
  cb.allocate = reinterpret_cast<ICommAllocate>(static_cast<uintptr_t>(c->allocate));
  cb.release = reinterpret_cast<ICommFree>(static_cast<uintptr_t>(c->free));
  cb.data = reinterpret_cast<ICommData>(static_cast<uintptr_t>(c->data));
  cb.user = reinterpret_cast<void*>(static_cast<uintptr_t>(c->user));
  cb.slot_freed = slot_freed;
  cb.dropped = dropped;
  cb.context = icomm_handle(c->free_slot);
  vyk::icomm::ReaderCounts counts;
  const vyk::icomm::DrainEnd end = vyk::icomm::drain_messages(s, cb, &counts);
  g_delivered.fetch_add(counts.delivered, std::memory_order_relaxed);
  g_malformed.fetch_add(counts.malformed, std::memory_order_relaxed);
  g_no_memory.fetch_add(counts.no_memory, std::memory_order_relaxed);
  if (end == vyk::icomm::DrainEnd::broken)
    applog_write(APPLOG_ERR, "ICommReader",
                 "the driver's queue is malformed; the channel stops reading");
  return end == vyk::icomm::DrainEnd::empty;
}

DWORD WINAPI reader_main(LPVOID arg) {
  auto* ctx = static_cast<ReaderContext*>(arg);
  ICommChannel* c = ctx->channel;
  vyk::icomm::Section s(reinterpret_cast<void*>(static_cast<uintptr_t>(c->view)), ctx->geometry);
  delete ctx;
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  const HANDLE waits[2] = {icomm_handle(c->stop), icomm_handle(c->data_ready)};
  for (;;) {
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0 + 1) break;
    if (!drain(c, s)) {
      // Stopping, or a broken queue: wait for the stop alone.
      WaitForSingleObject(waits[0], INFINITE);
      break;
    }
  }
  return 0;
}

void close_slot(uint64_t& slot) {
  if (slot) CloseHandle(icomm_handle(slot));
  slot = 0;
}

// Undoes whatever part of ICommCreate was done; the record goes to free.
void teardown(ICommChannel* c, const vyk::icomm::Geometry& g) {
  if (c->reader) {
    WaitForSingleObject(icomm_handle(c->reader), INFINITE);
    close_slot(c->reader);
  }
  close_slot(c->data_ready);
  close_slot(c->second);
  close_slot(c->stop);
  close_slot(c->free_slot);
  if (c->view) UnmapViewOfFile(reinterpret_cast<void*>(static_cast<uintptr_t>(c->view)));
  c->view = 0;
  close_slot(c->section);
  (void)g;
  auto* release = reinterpret_cast<ICommFree>(static_cast<uintptr_t>(c->free));
  void* user = reinterpret_cast<void*>(static_cast<uintptr_t>(c->user));
  std::memset(c, 0, sizeof *c);
  release(user, c);
}

}  // namespace

ICommChannel* ICommCreate(uint32_t version, uint32_t* size, uint32_t* count, ICommAllocate allocate,
                          ICommFree free, ICommData data, void* user) {
  auto fail = [&] {
    if (size) *size = 0;
    if (count) *count = 0;
    return static_cast<ICommChannel*>(nullptr);
  };
  if (!size || !count || !allocate || !free || !data) return fail();
  vyk::icomm::Geometry g;
  if (!vyk::icomm::geometry_for(*size, *count, &g)) return fail();
  auto* c = static_cast<ICommChannel*>(allocate(user, sizeof(ICommChannel)));
  if (!c) return fail();
  std::memset(c, 0, sizeof *c);
  c->allocate = reinterpret_cast<uintptr_t>(allocate);
  c->free = reinterpret_cast<uintptr_t>(free);
  c->data = reinterpret_cast<uintptr_t>(data);
  c->user = reinterpret_cast<uintptr_t>(user);
  auto slot_of = [](HANDLE h) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)); };
  c->stop = slot_of(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  c->data_ready = slot_of(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  c->second = slot_of(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  c->free_slot = slot_of(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  if (!c->stop || !c->data_ready || !c->second || !c->free_slot) {
    teardown(c, g);
    return fail();
  }
  c->section = slot_of(CreateFileMappingW(
      INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT,
      static_cast<DWORD>(g.section_size >> 32), static_cast<DWORD>(g.section_size), nullptr));
  if (!c->section) {
    teardown(c, g);
    return fail();
  }
  void* view = MapViewOfFile(icomm_handle(c->section), FILE_MAP_WRITE, 0, 0, 0);
  if (!view) {
    teardown(c, g);
    return fail();
  }
  c->view = reinterpret_cast<uintptr_t>(view);
  vyk::icomm::Section s(view, g);
  s.format(g, version);
  c->queue1 = c->view + vyk::icomm::kQueueOneOffset;
  c->queue2 = c->view + vyk::icomm::kQueueOneOffset + g.queue_size;
  auto* ctx = new ReaderContext{c, g};
  HANDLE reader = CreateThread(nullptr, 0, reader_main, ctx, 0, nullptr);
  if (!reader) {
    delete ctx;
    teardown(c, g);
    return fail();
  }
  c->reader = slot_of(reader);
  *size = g.slot_size;
  *count = g.slot_count;
  return c;
}

void ICommSignalStop(ICommChannel* c) {
  if (!c) return;
  if (c->view) {
    vyk::icomm::Section s(reinterpret_cast<void*>(static_cast<uintptr_t>(c->view)),
                          uint64_t{vyk::icomm::kHeaderSize});
    s.set_closing();
  }
  if (c->stop) SetEvent(icomm_handle(c->stop));
}

void ICommDestroy(ICommChannel* c) {
  if (!c) return;
  ICommSignalStop(c);
  teardown(c, vyk::icomm::Geometry{});
}

ICommStats ICommGetStats() {
  return ICommStats{g_delivered.load(), g_malformed.load(), g_no_memory.load()};
}
