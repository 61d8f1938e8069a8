#include "drivers/vyksystem/remap.h"

#include <atomic>
#include <cstring>

#include "drivers/vyksystem/backing_store.h"
#include "drivers/vyksystem/direct_volume.h"
#include "drivers/vyksystem/filter.h"
#include "drivers/vyksystem/shutdown.h"
#include "drivers/vyksystem/support.h"

namespace vyksystem {

namespace {

constexpr ULONG kSectorShift = 9;

inline MapPage* PageOf(PLIST_ENTRY e) { return CONTAINING_RECORD(e, MapPage, Link); }
inline RunPage* RunPageOf(PLIST_ENTRY e) { return CONTAINING_RECORD(e, RunPage, Link); }
inline ULONG64 EndOf(const MapTriple& t) { return ULONG64{t.Native} + t.Count - 1; }

void UpdateBounds(MapPage* page) {
  if (page->Count == 0) {
    page->FirstSector = 0;
    page->LastSector = 0;
    return;
  }
  page->FirstSector = page->Triples[0].Native;
  const MapTriple& last = page->Triples[page->Count - 1];
  page->LastSector = last.Native + last.Count - 1;
}

// First position whose triple ends at or after b (Count when none). Ends
// grow with positions because triples are sorted and apart.
ULONG LowerBound(const MapPage* page, ULONG b) {
  ULONG lo = 0, hi = page->Count;
  while (lo < hi) {
    ULONG mid = lo + (hi - lo) / 2;
    const MapTriple& t = page->Triples[mid];
    if (t.Count == 0 || EndOf(t) < b)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The mapped triple with the lowest native sector among those ending at or
// after b, over all pages; null when none.
const MapTriple* FindCandidate(VolumeState* v, ULONG b) {
  const MapTriple* best = nullptr;
  for (PLIST_ENTRY e = v->MapList.Flink; e != &v->MapList; e = e->Flink) {
    MapPage* page = PageOf(e);
    if (page->Count == 0 || page->LastSector < b) continue;
    ULONG pos = LowerBound(page, b);
    while (pos < page->Count && page->Triples[pos].Count == 0) ++pos;
    if (pos == page->Count) continue;
    const MapTriple& t = page->Triples[pos];
    if (!best || t.Native < best->Native) best = &t;
  }
  return best;
}

// Takes up to need sectors from the current free run. False when the list
// is exhausted. The session's writes (past_session false) leave the
// reserved sectors; writes past it draw on the reservation first.
bool TakeFree(VolumeState* v, ULONG need, ULONG* start, ULONG* got, bool past_session = false) {
  if (!past_session) {
    const ULONG usable =
        v->FreeSectors > v->ReservedSectors ? v->FreeSectors - v->ReservedSectors : 0;
    if (usable == 0) return false;
    if (need > usable) need = usable;
  }
  for (;;) {
    if (IsListEmpty(&v->FreeRunList)) return false;
    RunPage* page = RunPageOf(v->FreeRunList.Flink);
    if (page->Consume >= page->Count) {
      if (page->Link.Flink == &v->FreeRunList) return false;
      RemoveEntryList(&page->Link);
      ExFreePoolWithTag(page, kRunPageTag);
      continue;
    }
    const ULONG c = page->Consume;
    if (page->Start[c] > page->End[c]) {
      ++page->Consume;
      continue;
    }
    const ULONG64 avail = ULONG64{page->End[c]} - page->Start[c] + 1;
    const ULONG take = avail < need ? static_cast<ULONG>(avail) : need;
    *start = page->Start[c];
    *got = take;
    if (take == avail)
      ++page->Consume;  // End may be 0xFFFFFFFF: never step Start past it
    else
      page->Start[c] += take;
    v->FreeSectors -= take;
    if (past_session) v->ReservedSectors -= take < v->ReservedSectors ? take : v->ReservedSectors;
    if (v->ReservedSectors > v->FreeSectors) v->ReservedSectors = v->FreeSectors;
    return true;
  }
}

// Removes the fresh runs of entries [0, n) of a request starting at first,
// newest first. Caller holds ListLock.
void RollBackEntries(VolumeState* v, ULONG first, const RunEntry* runs, ULONG n) {
  // Natives are cumulative from the request's first sector.
  ULONG native_end = first;
  for (ULONG i = 0; i < n; ++i) native_end += runs[i].Count;
  for (ULONG i = n; i-- > 0;) {
    native_end -= runs[i].Count;
    if (runs[i].SubRequest == kFreshRun)
      RE_RemoveMapping(native_end, runs[i].Target, runs[i].Count, v);
  }
}

void Erase(MapPage* page, ULONG pos) {
  std::memmove(&page->Triples[pos], &page->Triples[pos + 1],
               (page->Count - pos - 1) * sizeof(MapTriple));
  --page->Count;
  if (page->LastInserted == pos + 1)
    page->LastInserted = 0;
  else if (page->LastInserted > pos + 1)
    --page->LastInserted;
  UpdateBounds(page);
}

NTSTATUS PassDown(VolumeState* v, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(v->LowerDevice, irp);
}

bool IsWrite(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_WRITE; }

// Whether a filter holds the request now: the writes of a volume whose
// protection is being set up, and every transfer of a protected volume
// while protection starts or the commit runs. Read under QueueLock by Hold,
// without it by the dispatch routines.
bool MustHold(const VolumeState* v, PIRP irp) {
  const Phase phase = PhaseOf(v);
  if (ProtectionOf(v) == kNotProtected) return phase == kPhaseStarting && IsWrite(irp);
  return phase == kPhaseCommitting || phase == kPhaseStarting;
}

// Parks a request on the volume's queue until MC_ReleaseHeldRequests. The
// phase is checked again under the queue lock, which every phase change
// takes before its drain: a request is either queued before the drain or
// sees the new phase.
NTSTATUS Hold(VolumeState* v, PIRP irp) {
  NTSTATUS answer;
  if (MC_QueueRequest(v, irp, MustHold, &answer)) return answer;
  return MC_DispatchReadWrite(v->Device, irp);
}

struct RedirectContext {
  PIRP Parent;
  VolumeState* Volume;
  volatile LONG Pending;
  volatile LONG Status;  // the first failure of any sub-request
  ULONG FreshCount;
  MapTriple Fresh[1];  // FreshCount entries: this write's new mappings
};
constexpr ULONG kContextTag = POOL_TAG("VyRc");

// Redirected requests between their phase check and their completion. A
// request counts itself before it checks the phase again, and the commit
// changes the phase before it reads the count (both with full fences), so
// either the commit waits for the request or the request sees the commit.
volatile LONG g_in_flight = 0;

void RollBackFresh(VolumeState* v, const MapTriple* fresh, ULONG n) {
  KIRQL irql;
  KeAcquireSpinLock(&v->ListLock, &irql);
  for (ULONG i = n; i-- > 0;)
    RE_RemoveMapping(fresh[i].Native, fresh[i].Redirected, fresh[i].Count, v);
  KeReleaseSpinLock(&v->ListLock, irql);
}

void FinishParent(RedirectContext* ctx) {
  PIRP parent = ctx->Parent;
  const NTSTATUS status = ctx->Status;
  parent->IoStatus.Status = status;
  if (!NT_SUCCESS(status)) {
    parent->IoStatus.Information = 0;
    // No sector may stay mapped to space its write never reached.
    if (ctx->FreshCount) RollBackFresh(ctx->Volume, ctx->Fresh, ctx->FreshCount);
  }
  ExFreePoolWithTag(ctx, kContextTag);
  IoCompleteRequest(parent, IO_DISK_INCREMENT);
  InterlockedDecrement(&g_in_flight);
}

PVOID AllocateRunList() {
  if (g_Driver.LookasideReady) return ExAllocateFromNPagedLookasideList(&g_Driver.RunListLookaside);
  return ExAllocatePoolWithTag(NonPagedPool, kRunListBytes, kPoolTag);
}

void FreeRunList(PVOID runs) {
  if (g_Driver.LookasideReady)
    ExFreeToNPagedLookasideList(&g_Driver.RunListLookaside, runs);
  else
    ExFreePoolWithTag(runs, kPoolTag);
}

}  // namespace

LONG RE_InFlight() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return __atomic_load_n(&g_in_flight, __ATOMIC_SEQ_CST);
}

// ---- Lists ----

void RE_InitLists(VolumeState* v) {
  if (!v->FreeRunList.Flink) InitializeListHead(&v->FreeRunList);
  if (!v->ExcludedRunList.Flink) InitializeListHead(&v->ExcludedRunList);
  if (!v->MapList.Flink) InitializeListHead(&v->MapList);
  if (!v->QueueHead.Flink) {
    KeInitializeSpinLock(&v->QueueLock);
    InitializeListHead(&v->QueueHead);
  }
}

void RE_FreeLists(VolumeState* v) {
  for (PLIST_ENTRY head : {&v->FreeRunList, &v->ExcludedRunList}) {
    if (!head->Flink) continue;
    while (!IsListEmpty(head)) ExFreePoolWithTag(RunPageOf(RemoveHeadList(head)), kRunPageTag);
  }
  if (v->MapList.Flink) {
    while (!IsListEmpty(&v->MapList))
      ExFreePoolWithTag(PageOf(RemoveHeadList(&v->MapList)), kMapTag);
  }
  v->FreeSectors = 0;
  v->ReservedSectors = 0;
  v->TotalRedirectSectors = 0;
  v->MapMemoryBytes = 0;
}

int RE_UpdateMapList(ULONG native, ULONG redirected, ULONG count, VolumeState* v) {
  MapPage* page = IsListEmpty(&v->MapList) ? nullptr : PageOf(v->MapList.Flink);
  if (page && page->LastInserted) {
    MapTriple& t = page->Triples[page->LastInserted - 1];
    if (native == t.Native + t.Count && redirected == t.Redirected + t.Count) {
      t.Count += count;  // sequential writes extend one triple
      UpdateBounds(page);
      return 0;
    }
  }
  int started = 0;
  if (!page || page->Count >= kMapPageTriples) {
    page = static_cast<MapPage*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MapPage), kMapTag));
    if (!page) {
      DbgPrint("RE_UpdateMapList :%d(0x%8x).\n", __LINE__, STATUS_INSUFFICIENT_RESOURCES);
      return -1;
    }
    // Only the header needs zeroing: nothing past Count is ever read.
    std::memset(page, 0, offsetof(MapPage, Triples));
    InsertHeadList(&v->MapList, &page->Link);
    v->MapMemoryBytes += kMapPageBytes;
    started = 1;
  }
  // Position after every triple with a lower native sector.
  ULONG lo = 0, hi = page->Count;
  while (lo < hi) {
    ULONG mid = lo + (hi - lo) / 2;
    if (page->Triples[mid].Native < native)
      lo = mid + 1;
    else
      hi = mid;
  }
  std::memmove(&page->Triples[lo + 1], &page->Triples[lo], (page->Count - lo) * sizeof(MapTriple));
  page->Triples[lo] = MapTriple{native, redirected, count};
  ++page->Count;
  page->LastInserted = lo + 1;
  UpdateBounds(page);
  return started;
}

bool RE_RemoveMapping(ULONG native, ULONG redirected, ULONG count, VolumeState* v) {
  if (count == 0) return true;
  for (PLIST_ENTRY e = v->MapList.Flink; e != &v->MapList; e = e->Flink) {
    MapPage* page = PageOf(e);
    if (page->Count == 0 || page->FirstSector > native || page->LastSector < native) continue;
    ULONG pos = LowerBound(page, native);
    if (pos == page->Count || page->Triples[pos].Native > native) continue;
    MapTriple& t = page->Triples[pos];
    const ULONG64 last = ULONG64{native} + count - 1;
    if (t.Redirected + (native - t.Native) != redirected || last > EndOf(t)) return false;
    const ULONG head = native - t.Native;
    const ULONG tail = static_cast<ULONG>(EndOf(t) - last);
    if (!head && !tail) {
      Erase(page, pos);
    } else if (!head) {
      t.Native += count;
      t.Redirected += count;
      t.Count -= count;
    } else if (!tail) {
      t.Count -= count;
    } else {
      const MapTriple rest{native + count, redirected + count, tail};
      t.Count = head;
      UpdateBounds(page);
      if (RE_UpdateMapList(rest.Native, rest.Redirected, rest.Count, v) < 0) {
        t.Count = head + count + tail;
        UpdateBounds(page);
        return false;
      }
    }
    UpdateBounds(page);
    return true;
  }
  return false;
}

ULONG RE_TranslateRequest(BOOLEAN is_read, ULONG first, ULONG last, RunEntry* runs,
                          VolumeState* v) {
  KIRQL irql;
  KeAcquireSpinLock(&v->ListLock, &irql);
  ULONG n = 0;
  bool failed = false;
  ULONG64 b = first;
  ULONG64 rounds = 0;
  const ULONG64 max_rounds = ULONG64{last} - first + 1;
  while (b <= last && rounds++ < max_rounds && !failed) {
    const MapTriple* cand = FindCandidate(v, static_cast<ULONG>(b));
    ULONG64 run_end = last;
    bool mapped = false;
    ULONG target = static_cast<ULONG>(b);
    if (cand && cand->Native > b) {
      run_end = cand->Native - 1 < run_end ? cand->Native - 1 : run_end;
    } else if (cand) {
      run_end = EndOf(*cand) < run_end ? EndOf(*cand) : run_end;
      mapped = true;
      target = cand->Redirected + static_cast<ULONG>(b - cand->Native);
    }
    ULONG len = static_cast<ULONG>(run_end - b + 1);
    if (mapped || is_read) {
      if (n == kRunListEntries) {
        failed = true;
        break;
      }
      runs[n++] = RunEntry{nullptr, target, len};
      b += len;
      continue;
    }
    while (len > 0) {
      ULONG start = 0, got = 0;
      if (n == kRunListEntries || !TakeFree(v, len, &start, &got)) {
        failed = true;
        break;
      }
      if (RE_UpdateMapList(static_cast<ULONG>(b), start, got, v) < 0) {
        failed = true;  // the taken sectors are lost to the session, never mapped
        break;
      }
      runs[n++] = RunEntry{kFreshRun, start, got};
      b += got;
      len -= got;
    }
  }
  if (failed) {
    RollBackEntries(v, first, runs, n);
    n = 0;
  }
  KeReleaseSpinLock(&v->ListLock, irql);
  return n;
}

ULONG RE_Lookup(VolumeState* v, ULONG native) {
  KIRQL irql;
  KeAcquireSpinLock(&v->ListLock, &irql);
  const MapTriple* t = FindCandidate(v, native);
  ULONG where = native;
  if (t && t->Native <= native) where = t->Redirected + (native - t->Native);
  KeReleaseSpinLock(&v->ListLock, irql);
  return where;
}

ULONG64 RE_TripleCount(VolumeState* v) {
  KIRQL irql;
  KeAcquireSpinLock(&v->ListLock, &irql);
  ULONG64 n = 0;
  for (PLIST_ENTRY e = v->MapList.Flink; e != &v->MapList; e = e->Flink) {
    MapPage* page = PageOf(e);
    for (ULONG i = 0; i < page->Count; ++i) n += page->Triples[i].Count != 0;
  }
  KeReleaseSpinLock(&v->ListLock, irql);
  return n;
}

bool RE_AppendRun(PLIST_ENTRY head, ULONG start, ULONG end) {
  RunPage* page = IsListEmpty(head) ? nullptr : RunPageOf(head->Blink);
  if (!page || page->Count >= kRunPageRuns) {
    page = static_cast<RunPage*>(ExAllocatePoolWithTag(NonPagedPool, kRunPageBytes, kRunPageTag));
    if (!page) return false;
    std::memset(page, 0, offsetof(RunPage, Start));
    page->Start[0] = start;
    page->End[0] = end;
    // Readers of the excluded list walk it without the lock: the run is in
    // place before the page is linked.
    __atomic_store_n(&page->Count, 1u, __ATOMIC_RELEASE);
    page->Link.Flink = head;
    page->Link.Blink = head->Blink;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    head->Blink->Flink = &page->Link;
    head->Blink = &page->Link;
    return true;
  }
  page->Start[page->Count] = start;
  page->End[page->Count] = end;
  __atomic_store_n(&page->Count, page->Count + 1, __ATOMIC_RELEASE);
  return true;
}

bool RE_IsExcluded(VolumeState* v, ULONG first, ULONG last) {
  if (!v->ExcludedRunList.Flink) return false;
  for (PLIST_ENTRY e = __atomic_load_n(&v->ExcludedRunList.Flink, __ATOMIC_ACQUIRE);
       e != &v->ExcludedRunList; e = __atomic_load_n(&e->Flink, __ATOMIC_ACQUIRE)) {
    RunPage* page = RunPageOf(e);
    const ULONG count = __atomic_load_n(&page->Count, __ATOMIC_ACQUIRE);
    for (ULONG i = 0; i < count; ++i)
      if (page->Start[i] <= first && last <= page->End[i]) return true;
  }
  return false;
}

// ---- Request path ----

// Cache-file mode: completes the service's pended overflow request once the
// cache runs low: 10 % left, or less than 1 GB left of a cache more than half
// used (a cache of little more than 1 GB would be "low" from its first
// write); no cache at all is low.
void MC_CheckCacheOverflow(VolumeState* v) {
  KIRQL irql;
  KeAcquireSpinLock(&v->ListLock, &irql);
  const ULONG64 free = v->FreeSectors;
  const ULONG64 total = v->TotalRedirectSectors;
  KeReleaseSpinLock(&v->ListLock, irql);
  // 64-bit: free * 100 overflows 32 bits above about 20 GB.
  if (total != 0 && free * 100 / total > 10 && (free >= 0x200000 || free * 2 >= total)) return;
  PIRP irp = InterlockedExchangePointer(&v->OverflowIrp, static_cast<PIRP>(nullptr));
  if (!irp) return;
  if (IoSetCancelRoutine(irp, nullptr) != nullptr) MC_CompleteRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS MC_WholeDiskTransfer(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->MajorFunction == IRP_MJ_READ) return PassDown(StateOf(device), irp);
  return MC_CompleteRequest(irp, STATUS_SUCCESS, s->Parameters.Write.Length);
}

namespace {

// The redirected transfer; the caller has counted it in g_in_flight, which
// is given back when it completes.
NTSTATUS Redirect(VolumeState* v, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const bool is_read = s->MajorFunction == IRP_MJ_READ;
  auto fail = [irp](NTSTATUS status) {
    InterlockedDecrement(&g_in_flight);
    return MC_CompleteRequest(irp, status, 0);
  };
  const BackingStore& store = MC_BackingStore(v);
  if (store.space_taken) store.space_taken(v);

  const ULONG length = s->Parameters.Read.Length;
  const LONGLONG offset = s->Parameters.Read.ByteOffset.QuadPart;
  if (length == 0) {
    InterlockedDecrement(&g_in_flight);
    return MC_CompleteRequest(irp, STATUS_SUCCESS, 0);
  }
  if (offset < 0 || (offset & 511) || (length & 511) ||
      ((static_cast<ULONG64>(offset) >> kSectorShift) + (length >> kSectorShift)) >
          (ULONG64{1} << 32) ||
      !irp->MdlAddress)
    return fail(STATUS_INVALID_PARAMETER);
  const ULONG first = static_cast<ULONG>(static_cast<ULONG64>(offset) >> kSectorShift);
  const ULONG last = first + (length >> kSectorShift) - 1;

  if (RE_IsExcluded(v, first, last)) {
    InterlockedDecrement(&g_in_flight);
    return PassDown(v, irp);
  }

  auto* runs = static_cast<RunEntry*>(AllocateRunList());
  if (!runs) {
    DbgPrint("MC_ProtectReadWrite :%d(0x%8x).\n", __LINE__, STATUS_INSUFFICIENT_RESOURCES);
    return fail(STATUS_INSUFFICIENT_RESOURCES);
  }
  // Entries are written whole as they are made, so the buffer needs no
  // zeroing beyond what is used.
  const ULONG n = RE_TranslateRequest(is_read, first, last, runs, v);
  if (n == 0) {
    FreeRunList(runs);
    return fail(STATUS_INSUFFICIENT_RESOURCES);
  }
  if (!is_read && store.space_taken) store.space_taken(v);

  ULONG fresh = 0;
  for (ULONG i = 0; i < n; ++i) fresh += runs[i].SubRequest == kFreshRun;
  const SIZE_T ctx_size = sizeof(RedirectContext) + (fresh ? fresh - 1 : 0) * sizeof(MapTriple);
  auto* ctx =
      static_cast<RedirectContext*>(ExAllocatePoolWithTag(NonPagedPool, ctx_size, kContextTag));
  NTSTATUS failure = ctx ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  if (ctx) {
    ctx->Parent = irp;
    ctx->Volume = v;
    ctx->Status = STATUS_SUCCESS;
    ctx->FreshCount = 0;
    ULONG native = first;
    for (ULONG i = 0; i < n; ++i) {
      if (runs[i].SubRequest == kFreshRun)
        ctx->Fresh[ctx->FreshCount++] = MapTriple{native, runs[i].Target, runs[i].Count};
      native += runs[i].Count;
    }
  }

  PDEVICE_OBJECT lower = v->LowerDevice;
  auto* data = static_cast<char*>(MmGetMdlVirtualAddress(irp->MdlAddress));
  ULONG built = 0;
  for (; built < n && NT_SUCCESS(failure); ++built) {
    const ULONG bytes = runs[built].Count << kSectorShift;
    PIRP sub = IoAllocateIrp(lower->StackSize, FALSE);
    PMDL mdl = sub ? IoAllocateMdl(data, bytes, FALSE, FALSE, sub) : nullptr;
    if (!mdl || irp->Cancel) {
      if (mdl) IoFreeMdl(mdl);
      if (sub) {
        sub->MdlAddress = nullptr;
        IoFreeIrp(sub);
      }
      failure = irp->Cancel ? STATUS_CANCELLED : STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    IoBuildPartialMdl(irp->MdlAddress, mdl, data, bytes);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(sub);
    next->MajorFunction = s->MajorFunction;
    next->Parameters.Read.Length = bytes;
    next->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(runs[built].Target)
                                                << kSectorShift;
    IoSetCompletionRoutine(sub, MC_SubRequestComplete, ctx, TRUE, TRUE, TRUE);
    runs[built].SubRequest = sub;
    data += bytes;
  }
  if (!NT_SUCCESS(failure)) {
    for (ULONG i = 0; i < built; ++i) {
      IoFreeMdl(runs[i].SubRequest->MdlAddress);
      runs[i].SubRequest->MdlAddress = nullptr;
      IoFreeIrp(runs[i].SubRequest);
    }
    if (ctx) {
      if (ctx->FreshCount) RollBackFresh(v, ctx->Fresh, ctx->FreshCount);
      ExFreePoolWithTag(ctx, kContextTag);
    } else {
      KIRQL irql;
      KeAcquireSpinLock(&v->ListLock, &irql);
      RollBackEntries(v, first, runs, n);
      KeReleaseSpinLock(&v->ListLock, irql);
    }
    FreeRunList(runs);
    return fail(failure);
  }

  // One count for each sub-request and one held until all are sent, so an
  // early completion cannot finish the parent.
  ctx->Pending = static_cast<LONG>(n) + 1;
  IoMarkIrpPending(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = length;
  for (ULONG i = 0; i < n; ++i) IoCallDriver(lower, runs[i].SubRequest);
  FreeRunList(runs);
  if (InterlockedDecrement(&ctx->Pending) == 0) FinishParent(ctx);
  return STATUS_PENDING;
}

}  // namespace

namespace {

// Whether writes past the session must keep the session's view: the volume
// is protected and its redirection is in force (not being set up, and no
// commit rewriting native sectors).
bool SessionViewKept(const VolumeState* v) {
  const Phase phase = PhaseOf(v);
  return ProtectionOf(v) != kNotProtected && (phase == kPhaseReady || phase == kPhaseNotReady) &&
         !MC_BackingStore(v).transfer;
}

// Copies the native content of the unmapped sectors of [first, last] to
// free sectors and maps them, so that the session reads them there from now
// on. Sectors the session maps itself meanwhile keep its mapping.
NTSTATUS PreserveNativeSectors(VolumeState* v, ULONG first, ULONG last) {
  constexpr ULONG kChunkSectors = 256;
  UCHAR* buffer = nullptr;
  NTSTATUS st = STATUS_SUCCESS;
  const BackingStore& store = MC_BackingStore(v);
  ULONG64 b = first;
  while (b <= last && NT_SUCCESS(st)) {
    ULONG start = 0, got = 0;
    KIRQL irql;
    KeAcquireSpinLock(&v->ListLock, &irql);
    const MapTriple* cand = FindCandidate(v, static_cast<ULONG>(b));
    if (cand && cand->Native <= b) {
      // Mapped already: the session no longer reads these natively.
      const ULONG64 end = EndOf(*cand);
      KeReleaseSpinLock(&v->ListLock, irql);
      b = end + 1;
      continue;
    }
    ULONG64 run_end = cand && ULONG64{cand->Native} - 1 < last ? ULONG64{cand->Native} - 1 : last;
    if (run_end - b + 1 > kChunkSectors) run_end = b + kChunkSectors - 1;
    const bool taken = TakeFree(v, static_cast<ULONG>(run_end - b + 1), &start, &got, true);
    KeReleaseSpinLock(&v->ListLock, irql);
    if (!taken) {
      // The file system above sees a full disk for this write alone.
      st = STATUS_DISK_FULL;
      break;
    }
    if (store.space_taken) store.space_taken(v);
    if (!buffer)
      buffer = static_cast<UCHAR*>(
          ExAllocatePoolWithTag(NonPagedPool, kChunkSectors << kSectorShift, kPoolTag));
    if (!buffer) {
      st = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    // The taken sectors are lost to the session when a step fails: never
    // mapped, never read.
    st = MC_AccessRequest(v->LowerDevice, IRP_MJ_READ, buffer, static_cast<ULONG>(b), got, nullptr);
    if (NT_SUCCESS(st))
      st = MC_AccessRequest(v->LowerDevice, IRP_MJ_WRITE, buffer, start, got, nullptr);
    if (!NT_SUCCESS(st)) break;
    KeAcquireSpinLock(&v->ListLock, &irql);
    for (ULONG64 x = b, e = b + got - 1; x <= e;) {
      const MapTriple* c = FindCandidate(v, static_cast<ULONG>(x));
      if (c && c->Native <= x) {
        x = EndOf(*c) + 1;
        continue;
      }
      const ULONG64 to = c && ULONG64{c->Native} - 1 < e ? ULONG64{c->Native} - 1 : e;
      if (RE_UpdateMapList(static_cast<ULONG>(x), start + static_cast<ULONG>(x - b),
                           static_cast<ULONG>(to - x + 1), v) < 0) {
        st = STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      x = to + 1;
    }
    KeReleaseSpinLock(&v->ListLock, irql);
    b += got;
  }
  if (buffer) ExFreePoolWithTag(buffer, kPoolTag);
  return st;
}

}  // namespace

NTSTATUS MC_ReserveForWritesPast(VolumeState* v, ULONG sectors, ULONG* free_sectors) {
  KIRQL irql;
  KeAcquireSpinLock(&v->ListLock, &irql);
  NTSTATUS st = STATUS_SUCCESS;
  const ULONG unused = v->ReservedSectors, free_now = v->FreeSectors;
  if (sectors > v->FreeSectors)
    st = STATUS_DISK_FULL;
  else
    v->ReservedSectors = sectors;
  KeReleaseSpinLock(&v->ListLock, irql);
  if (free_sectors) *free_sectors = free_now;
  // What a copy really took, for sizing the reservations.
  if (unused) DbgPrint("SP_Reserve: %u sectors of the last reservation unused.\n", unused);
  if (sectors) DbgPrint("SP_Reserve: %u of %u free sectors: 0x%8x.\n", sectors, free_now, st);
  return st;
}

NTSTATUS MC_WriteNativeSectors(VolumeState* v, PVOID data, ULONG first, ULONG count,
                               PIO_STATUS_BLOCK iosb) {
  if (count == 0) return STATUS_SUCCESS;
  bool counted = false;
  if (SessionViewKept(v)) {
    // Counted like a redirected request, so a commit waits for it.
    InterlockedIncrement(&g_in_flight);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    counted = true;
    if (SessionViewKept(v)) {
      const NTSTATUS st = PreserveNativeSectors(v, first, first + count - 1);
      if (!NT_SUCCESS(st)) {
        InterlockedDecrement(&g_in_flight);
        return st;
      }
    }
  }
  const NTSTATUS st = MC_AccessRequest(v->LowerDevice, IRP_MJ_WRITE, data, first, count, iosb);
  if (counted) InterlockedDecrement(&g_in_flight);
  return st;
}

NTSTATUS MC_DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  if (device == g_Driver.ControlDevice || device == g_Driver.SecondControlDevice)
    return MC_CompleteRequest(irp, STATUS_SUCCESS, 0);
  VolumeState* v = StateOf(device);
  if (MC_IsQueuedDevice(device)) return MC_QueueToWorker(device, irp);
  if (!MC_IsFilter(v)) return PassDown(v, irp);
  if (ProtectionOf(v) == kNotProtected) return MustHold(v, irp) ? Hold(v, irp) : PassDown(v, irp);
  return MC_ProtectReadWrite(device, irp);
}

NTSTATUS MC_ProtectReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  VolumeState* v = StateOf(device);
  if (PhaseOf(v) == kPhaseCommitted) return PassDown(v, irp);
  // The commit rewrites native sectors; nothing may race it.
  if (MustHold(v, irp)) return Hold(v, irp);
  if (const auto transfer = MC_BackingStore(v).transfer) return transfer(device, irp);
  InterlockedIncrement(&g_in_flight);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (PhaseOf(v) == kPhaseCommitted || MustHold(v, irp)) {
    // The commit began since the first look: let it see this request anew.
    InterlockedDecrement(&g_in_flight);
    return MC_DispatchReadWrite(device, irp);
  }
  return Redirect(v, irp);
}

NTSTATUS MC_SubRequestComplete(PDEVICE_OBJECT, PIRP sub, PVOID context) {
  auto* ctx = static_cast<RedirectContext*>(context);
  const NTSTATUS status = sub->IoStatus.Status;
  if (!NT_SUCCESS(status)) InterlockedCompareExchange(&ctx->Status, status, STATUS_SUCCESS);
  IoFreeMdl(sub->MdlAddress);
  sub->MdlAddress = nullptr;
  IoFreeIrp(sub);
  if (InterlockedDecrement(&ctx->Pending) == 0) FinishParent(ctx);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void MC_ReleaseHeldRequests(VolumeState* v) {
  if (!v->QueueHead.Flink) return;
  // All of them first: one held again (the phase moved back) must wait for
  // the next drain, not be taken again by this one.
  LIST_ENTRY held;
  InitializeListHead(&held);
  while (PIRP irp = MC_DequeueRequest(v)) InsertTailList(&held, &irp->Tail.Overlay.ListEntry);
  while (!IsListEmpty(&held)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&held), IRP, Tail.Overlay.ListEntry);
    MC_DispatchReadWrite(v->Device, irp);
  }
}

}  // namespace vyksystem
