// The tagged pool, allocation-failure injection, the leak report and
// lookaside lists.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/kernel/internal.h"

namespace vyk::kernel {

// Header in front of every pool block. Live blocks are linked, newest first.
struct alignas(16) Runtime::Impl::Block {
  uint64_t magic;
  Block* prev;
  Block* next;
  size_t size;
  uint64_t sequence;
  ULONG tag;
  POOL_TYPE type;
  unsigned flags;
};
static_assert(sizeof(Runtime::Impl::Block) % 16 == 0);

namespace {
using Block = Runtime::Impl::Block;
constexpr uint64_t kLiveMagic = 0x4C4F4F504B5956ull;
constexpr uint64_t kFreedMagic = 0x44454545524646ull;
constexpr ULONG kProtectedTagBit = 0x80000000u;

bool is_paged(POOL_TYPE type) { return (static_cast<int>(type) & 1) != 0; }

const char* type_name(POOL_TYPE type) { return is_paged(type) ? "PagedPool" : "NonPagedPool"; }

Block* block_of(const void* p) {
  return reinterpret_cast<Block*>(const_cast<char*>(static_cast<const char*>(p))) - 1;
}
}  // namespace

std::string tag_text(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return s;
}

namespace detail {

void* pool_alloc(POOL_TYPE type, size_t size, ULONG tag, unsigned flags) {
  if (is_paged(type))
    require_irql(APC_LEVEL, "a paged pool allocation");
  else
    require_irql(DISPATCH_LEVEL, "ExAllocatePoolWithTag");
  auto& rt = Runtime::current().impl();
  tag &= ~kProtectedTagBit;
  {
    std::lock_guard<std::mutex> lock(rt.pool_mu);
    if (flags & kCounted) {
      rt.counted_allocs++;
      if (rt.fail_countdown != 0 && (rt.fail_tag == 0 || rt.fail_tag == tag) &&
          --rt.fail_countdown == 0) {
        rt.injected++;
        return nullptr;
      }
    }
  }
  auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
  if (!b) return nullptr;
  b->magic = kLiveMagic;
  b->size = size;
  b->tag = tag;
  b->type = type;
  b->flags = flags;
  b->prev = nullptr;
  void* user = b + 1;
  std::memset(user, 0xCD, size);
  std::lock_guard<std::mutex> lock(rt.pool_mu);
  b->sequence = ++rt.pool_seq;
  b->next = rt.blocks_head;
  if (rt.blocks_head) rt.blocks_head->prev = b;
  rt.blocks_head = b;
  rt.pool_bytes += size;
  return user;
}

void pool_free(void* block, ULONG tag, const char* routine) {
  if (!block) fatal(std::string("BAD_POOL_CALLER: ") + routine + " of a null pointer");
  Block* b = block_of(block);
  if (b->magic != kLiveMagic)
    fatal(std::string("BAD_POOL_CALLER: ") + routine +
          (b->magic == kFreedMagic ? " of a block freed before"
                                   : " of a pointer that is not a pool block"));
  tag &= ~kProtectedTagBit;
  if (tag != 0 && tag != b->tag)
    fatal(std::string("BAD_POOL_CALLER: ") + routine + " with tag '" + tag_text(tag) +
          "' of a block tagged '" + tag_text(b->tag) + "'");
  if (is_paged(b->type))
    require_irql(APC_LEVEL, "freeing paged pool");
  else
    require_irql(DISPATCH_LEVEL, routine);
  auto& rt = Runtime::current().impl();
  {
    std::lock_guard<std::mutex> lock(rt.pool_mu);
    if (b->prev)
      b->prev->next = b->next;
    else
      rt.blocks_head = b->next;
    if (b->next) b->next->prev = b->prev;
    rt.pool_bytes -= b->size;
  }
  b->magic = kFreedMagic;
  std::memset(block, 0xDD, b->size);
  std::free(b);
}

ULONG pool_tag_of(const void* block) { return block_of(block)->tag; }

// Frees every block still allocated (runtime teardown).
void pool_release_all(Runtime::Impl& rt) {
  std::lock_guard<std::mutex> lock(rt.pool_mu);
  for (Block* b = rt.blocks_head; b;) {
    Block* next = b->next;
    b->magic = kFreedMagic;
    std::free(b);
    b = next;
  }
  rt.blocks_head = nullptr;
  rt.pool_bytes = 0;
}

}  // namespace detail

void Runtime::fail_nth_allocation(uint64_t n, ULONG tag) {
  std::lock_guard<std::mutex> lock(impl_->pool_mu);
  impl_->fail_countdown = n;
  impl_->fail_tag = tag & ~kProtectedTagBit;
}

uint64_t Runtime::allocation_count() const {
  std::lock_guard<std::mutex> lock(impl_->pool_mu);
  return impl_->counted_allocs;
}

uint64_t Runtime::injected_failures() const {
  std::lock_guard<std::mutex> lock(impl_->pool_mu);
  return impl_->injected;
}

std::vector<PoolBlockInfo> Runtime::pool_blocks() const {
  std::vector<PoolBlockInfo> out;
  std::lock_guard<std::mutex> lock(impl_->pool_mu);
  for (Block* b = impl_->blocks_head; b; b = b->next)
    if (!(b->flags & detail::kSystem)) out.push_back({b->tag, b->size, b->type, b->sequence});
  std::reverse(out.begin(), out.end());
  return out;
}

std::string Runtime::leak_report() const {
  std::string report;
  for (const auto& b : pool_blocks())
    report += "pool leak: tag '" + tag_text(b.tag) + "' " + std::to_string(b.size) + " bytes " +
              type_name(b.type) + " #" + std::to_string(b.sequence) + "\n";
  return report;
}

size_t Runtime::pool_bytes_in_use() const {
  std::lock_guard<std::mutex> lock(impl_->pool_mu);
  return impl_->pool_bytes;
}

}  // namespace vyk::kernel

using namespace vyk::kernel;

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag) {
  return detail::pool_alloc(type, size, tag, detail::kCounted);
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T size) {
  return ExAllocatePoolWithTag(type, size, POOL_TAG("None"));
}

PVOID ExAllocatePoolZero(POOL_TYPE type, SIZE_T size, ULONG tag) {
  PVOID p = ExAllocatePoolWithTag(type, size, tag);
  if (p) std::memset(p, 0, size);
  return p;
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
  detail::pool_free(block, tag, "ExFreePoolWithTag");
}
void ExFreePool(PVOID block) { detail::pool_free(block, 0, "ExFreePool"); }

// ---- Lookaside lists ----

namespace {

PVOID default_allocate(POOL_TYPE type, SIZE_T size, ULONG tag) {
  return ExAllocatePoolWithTag(type, size, tag);
}
void default_free(PVOID p) { ExFreePool(p); }
constexpr USHORT kDefaultDepth = 4;

void init_general(GENERAL_LOOKASIDE* l, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                  SIZE_T size, ULONG tag, USHORT depth, POOL_TYPE type) {
  l->ListHead.Next = nullptr;
  l->Depth = depth ? depth : kDefaultDepth;
  l->MaximumDepth = 256;
  l->CurrentDepth = 0;
  l->Reserved = 0;
  l->TotalAllocates = l->AllocateMisses = l->TotalFrees = l->FreeMisses = 0;
  l->Type = type;
  l->Tag = tag;
  // An idle entry holds the list link.
  l->Size = static_cast<ULONG>(size < sizeof(SINGLE_LIST_ENTRY) ? sizeof(SINGLE_LIST_ENTRY) : size);
  l->Allocate = allocate ? allocate : default_allocate;
  l->Free = free ? free : default_free;
  InitializeListHead(&l->ListEntry);
}

// With the list's lock held: takes an idle entry or counts a miss.
PVOID take_idle(GENERAL_LOOKASIDE* l) {
  l->TotalAllocates++;
  PSINGLE_LIST_ENTRY e = PopEntryList(&l->ListHead);
  if (e)
    l->CurrentDepth--;
  else
    l->AllocateMisses++;
  return e;
}

// With the list's lock held: keeps the entry or counts a miss (false).
bool keep_idle(GENERAL_LOOKASIDE* l, PVOID entry) {
  l->TotalFrees++;
  if (l->CurrentDepth >= l->Depth) {
    l->FreeMisses++;
    return false;
  }
  PushEntryList(&l->ListHead, static_cast<PSINGLE_LIST_ENTRY>(entry));
  l->CurrentDepth++;
  return true;
}

}  // namespace

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG, SIZE_T size, ULONG tag,
                                     USHORT depth) {
  init_general(&lookaside->L, allocate, free, size, tag, depth, NonPagedPool);
  KeInitializeSpinLock(&lookaside->Lock);
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside) {
  KIRQL irql;
  KeAcquireSpinLock(&lookaside->Lock, &irql);
  PSINGLE_LIST_ENTRY e = lookaside->L.ListHead.Next;
  lookaside->L.ListHead.Next = nullptr;
  lookaside->L.CurrentDepth = 0;
  KeReleaseSpinLock(&lookaside->Lock, irql);
  while (e) {
    PSINGLE_LIST_ENTRY next = e->Next;
    lookaside->L.Free(e);
    e = next;
  }
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside) {
  KIRQL irql;
  KeAcquireSpinLock(&lookaside->Lock, &irql);
  PVOID entry = take_idle(&lookaside->L);
  KeReleaseSpinLock(&lookaside->Lock, irql);
  if (!entry) entry = lookaside->L.Allocate(lookaside->L.Type, lookaside->L.Size, lookaside->L.Tag);
  return entry;
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry) {
  KIRQL irql;
  KeAcquireSpinLock(&lookaside->Lock, &irql);
  bool kept = keep_idle(&lookaside->L, entry);
  KeReleaseSpinLock(&lookaside->Lock, irql);
  if (!kept) lookaside->L.Free(entry);
}

void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                    PFREE_FUNCTION free, ULONG, SIZE_T size, ULONG tag,
                                    USHORT depth) {
  init_general(&lookaside->L, allocate, free, size, tag, depth, PagedPool);
  ExInitializeFastMutex(&lookaside->Lock);
}

void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside) {
  ExAcquireFastMutex(&lookaside->Lock);
  PSINGLE_LIST_ENTRY e = lookaside->L.ListHead.Next;
  lookaside->L.ListHead.Next = nullptr;
  lookaside->L.CurrentDepth = 0;
  ExReleaseFastMutex(&lookaside->Lock);
  while (e) {
    PSINGLE_LIST_ENTRY next = e->Next;
    lookaside->L.Free(e);
    e = next;
  }
}

PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside) {
  ExAcquireFastMutex(&lookaside->Lock);
  PVOID entry = take_idle(&lookaside->L);
  ExReleaseFastMutex(&lookaside->Lock);
  if (!entry) entry = lookaside->L.Allocate(lookaside->L.Type, lookaside->L.Size, lookaside->L.Tag);
  return entry;
}

void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PVOID entry) {
  ExAcquireFastMutex(&lookaside->Lock);
  bool kept = keep_idle(&lookaside->L, entry);
  ExReleaseFastMutex(&lookaside->Lock);
  if (!kept) lookaside->L.Free(entry);
}

// ---- Interlocked lists ----

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
  InsertHeadList(head, entry);
  KeReleaseSpinLock(lock, irql);
  return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  PLIST_ENTRY last = IsListEmpty(head) ? nullptr : head->Blink;
  InsertTailList(head, entry);
  KeReleaseSpinLock(lock, irql);
  return last;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  PLIST_ENTRY e = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
  KeReleaseSpinLock(lock, irql);
  return e;
}
