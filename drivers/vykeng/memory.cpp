#include "drivers/vykeng/memory.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "drivers/common/monitor.h"

namespace vyk::vykeng {
namespace {

using drivers::MON_BLOCK_BUFFER;
using drivers::MON_BLOCK_OBJECT;
using drivers::MON_POOL_NONPAGED;
using drivers::MON_POOL_PAGED;

constexpr ULONG kTrackerTag = POOL_TAG("AvMm");
constexpr ULONG kUntrackedTag = POOL_TAG("AEn1");
constexpr ULONG kTrackedTag = POOL_TAG("AEn2");

// At the start of a tracked block; the caller's data begins kTrackedHeader
// bytes in.
struct TrackedHeader {
  ULONG64 size;
  LIST_ENTRY links;
  PETHREAD owner;
  ULONG magic;
};
static_assert(sizeof(TrackedHeader) <= kTrackedHeader);

// An untracked block: {uint64 size; uint32 magic}, data 12 bytes in.
ULONG untracked_magic(const void* pointer) {
  ULONG m;
  std::memcpy(&m, static_cast<const UCHAR*>(pointer) - kUntrackedHeader + 8, 4);
  return m;
}

void* untracked_allocate(size_t size) {
  auto* b =
      static_cast<UCHAR*>(MON_Allocate(size + 16, MON_POOL_PAGED, kUntrackedTag, MON_BLOCK_BUFFER));
  if (!b) return nullptr;
  std::memset(b, 0, size + 16);
  const ULONG64 s = size;
  std::memcpy(b, &s, 8);
  std::memcpy(b + 8, &kBlockMagic, 4);
  return b + kUntrackedHeader;
}

void untracked_release(void* pointer) {
  if (untracked_magic(pointer) != kBlockMagic) return;
  UCHAR* b = static_cast<UCHAR*>(pointer) - kUntrackedHeader;
  std::memset(b + 8, 0, 4);
  MON_Release(b, 0, 1);
}

TrackedHeader* tracked_header(void* pointer) {
  return reinterpret_cast<TrackedHeader*>(static_cast<UCHAR*>(pointer) - kTrackedHeader);
}

void* tracked_block(size_t size, bool user_memory) {
  const size_t total = size + kTrackedExtra;
  void* b = nullptr;
  if (user_memory) {
    SIZE_T region = total;
    if (!NT_SUCCESS(ZwAllocateVirtualMemory(NtCurrentProcess(), &b, 0, &region,
                                            MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)))
      return nullptr;
  } else {
    b = MON_Allocate(total, MON_POOL_PAGED, kTrackedTag, MON_BLOCK_BUFFER);
    if (!b) return nullptr;
  }
  std::memset(b, 0, total);
  return b;
}

void tracked_free(TrackedHeader* h, bool user_memory) {
  h->magic = 0;
  if (user_memory) {
    PVOID base = h;
    SIZE_T size = 0;
    ZwFreeVirtualMemory(NtCurrentProcess(), &base, &size, MEM_RELEASE);
  } else {
    MON_Release(h, 0, 1);
  }
}

ThreadTracker* g_tracker = nullptr;
ULONG g_word = 0;

void* rt_allocate(size_t size) { return g_tracker ? g_tracker->Allocate(size) : nullptr; }
void rt_release(void* pointer) {
  if (g_tracker) g_tracker->Release(pointer);
}
void* rt_resize(void* pointer, size_t size) {
  return g_tracker ? g_tracker->Resize(pointer, size) : nullptr;
}
int rt_compare(const char* a, const char* b) { return strcasecmp(a, b); }
int rt_compare_n(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }
int rt_status(const char*, void*) { return -1; }
intptr_t rt_open(const char*, int) { return 0; }
intptr_t rt_read(intptr_t, void*, size_t) { return 0; }
intptr_t rt_seek(intptr_t, int64_t, int) { return 0; }

const EngineRuntime kRuntime = {rt_allocate, rt_release, rt_resize, rt_compare, rt_compare_n,
                                rt_status,   rt_open,    rt_read,   rt_seek,    &g_word};

PVOID mo_identity(PVOID object, ULONG_PTR fail) { return fail ? nullptr : object; }
ULONG mo_unsupported(PVOID) { return drivers::ENGINE_FAILED; }
BOOLEAN mo_true(PVOID) { return TRUE; }
ULONG mo_zero(PVOID) { return 0; }
ULONG mo_read(const MemoryBlock* block, ULONG offset, PVOID destination, ULONG length) {
  if (static_cast<ULONG64>(offset) + length > block->size) return drivers::ENGINE_FAILED;
  std::memcpy(destination, static_cast<const UCHAR*>(block->base) + offset, length);
  return 0;
}
ULONG mo_size(const MemoryBlock* block, ULONG* size) {
  *size = block->size;
  return 0;
}

const MemoryObjectTable kMemoryObjects = {sizeof(MemoryObjectTable),
                                          0,
                                          mo_identity,
                                          mo_unsupported,
                                          mo_true,
                                          mo_zero,
                                          mo_read,
                                          mo_unsupported,
                                          mo_size,
                                          mo_unsupported,
                                          mo_zero};

}  // namespace

ThreadTracker* ThreadTracker::Create() {
  void* b = MON_Allocate(sizeof(ThreadTracker), MON_POOL_NONPAGED, kTrackerTag, MON_BLOCK_OBJECT);
  return b ? new (b) ThreadTracker : nullptr;
}

void ThreadTracker::Destroy(ThreadTracker* tracker) {
  if (!tracker) return;
  tracker->~ThreadTracker();
  MON_Release(tracker, sizeof(ThreadTracker), 0);
}

ThreadTracker::~ThreadTracker() {
  lock_.AcquireExclusive();
  tree_.Walk([](Tree::Node* n) { FreeList(n->payload); });
  tree_.Clear();
  lock_.Release();
}

ThreadTracker::Tree::Node* ThreadTracker::FindNode(PETHREAD thread) {
  drivers::LockHold hold(lock_, true);
  return tree_.Find(thread);
}

bool ThreadTracker::Track(PETHREAD thread, bool user_memory) {
  drivers::LockHold hold(lock_, true);
  if (Tree::Node* n = tree_.Find(thread)) {
    Tree::ReleaseNode(n);
    return true;
  }
  Tree::Node* n = tree_.AllocateNode();
  if (!n) return false;
  n->payload.user_memory = user_memory ? 1 : 0;
  tree_.Insert(n, thread);
  return true;
}

void ThreadTracker::FreeList(ThreadNode& node) {
  while (!IsListEmpty(&node.blocks)) {
    PLIST_ENTRY e = RemoveHeadList(&node.blocks);
    tracked_free(CONTAINING_RECORD(e, TrackedHeader, links), node.user_memory != 0);
  }
}

void ThreadTracker::ReleaseThread(PETHREAD thread, bool thread_ends) {
  Tree::Node* n;
  {
    drivers::LockHold hold(lock_, true);
    n = tree_.Find(thread);
    if (!n) return;
    if (!n->payload.user_memory || thread_ends) tree_.Remove(n);
  }
  FreeList(n->payload);
  Tree::ReleaseNode(n);
}

bool ThreadTracker::Lookup(PETHREAD thread, bool* user_memory) {
  Tree::Node* n = FindNode(thread);
  if (!n) return false;
  if (user_memory) *user_memory = n->payload.user_memory != 0;
  Tree::ReleaseNode(n);
  return true;
}

ULONG ThreadTracker::Threads() {
  drivers::LockHold hold(lock_, true);
  return tree_.Count();
}

void* ThreadTracker::Allocate(size_t size) {
  Tree::Node* n = FindNode(CurrentScanThread());
  if (!n) return untracked_allocate(size);
  void* data = nullptr;
  if (void* b = tracked_block(size, n->payload.user_memory != 0)) {
    auto* h = static_cast<TrackedHeader*>(b);
    h->size = size;
    h->owner = CurrentScanThread();
    h->magic = kBlockMagic;
    InsertHeadList(&n->payload.blocks, &h->links);
    data = static_cast<UCHAR*>(b) + kTrackedHeader;
  }
  Tree::ReleaseNode(n);
  return data;
}

void ThreadTracker::Release(void* pointer) {
  if (!pointer) return;
  Tree::Node* n = FindNode(CurrentScanThread());
  if (!n) return untracked_release(pointer);
  TrackedHeader* h = tracked_header(pointer);
  if (h->magic == kBlockMagic) {
    // Off whichever thread's list it is on.
    RemoveEntryList(&h->links);
    tracked_free(h, n->payload.user_memory != 0);
  }
  Tree::ReleaseNode(n);
}

void* ThreadTracker::Resize(void* pointer, size_t size) {
  if (!pointer) return Allocate(size);
  if (size == 0) {
    Release(pointer);
    return nullptr;
  }
  void* fresh = Allocate(size);
  if (!fresh) return nullptr;
  bool tracked = Lookup(CurrentScanThread(), nullptr);
  ULONG magic;
  ULONG64 old_size;
  if (tracked) {
    magic = tracked_header(pointer)->magic;
    old_size = tracked_header(pointer)->size;
  } else {
    magic = untracked_magic(pointer);
    std::memcpy(&old_size, static_cast<UCHAR*>(pointer) - kUntrackedHeader, 8);
  }
  if (magic != kBlockMagic) {
    Release(fresh);
    return nullptr;
  }
  std::memcpy(fresh, pointer, std::min<ULONG64>(old_size, size));
  Release(pointer);
  return fresh;
}

PETHREAD CurrentScanThread() {
  PETHREAD t = nullptr;
  if (NT_SUCCESS(PsLookupThreadByThreadId(PsGetCurrentThreadId(), &t))) {
    // One object per id while the thread lives; the tracker only compares it.
    ObDereferenceObject(t);
    return t;
  }
  return PsGetCurrentThread();
}

void SetRuntimeTracker(ThreadTracker* tracker) { g_tracker = tracker; }
const EngineRuntime& Runtime() { return kRuntime; }
const MemoryObjectTable& MemoryObjects() { return kMemoryObjects; }

}  // namespace vyk::vykeng
