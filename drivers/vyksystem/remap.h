// Redirection of a protected volume's reads and writes: the map list (where
// each written sector now lives), the free-run and excluded-run lists, and
// the read/write path that fans a request out into sub-requests.
//
// The list routines are plain code over the runtime's pool and a
// VolumeState's list heads, so they can be driven without any device; the
// request path sits on top of them.
#pragma once
#include "drivers/vyksystem/volume_state.h"

namespace vyksystem {

// ---- Map list ----
constexpr ULONG kMapPageTriples = 200000;
// What one page adds to the volume's map-memory counter (reported to the
// service): the page header and its triples.
constexpr ULONG kMapPageBytes = 2400024;
constexpr ULONG kMapTag = POOL_TAG("VyMp");
constexpr ULONG kRunPageTag = POOL_TAG("VyRn");

struct MapTriple {
  ULONG Native;
  ULONG Redirected;
  ULONG Count;
};
static_assert(sizeof(MapTriple) == 12);

// One page of VolumeState::MapList (newest first). Triples are sorted by
// native sector; no sector is covered twice across all pages; only the
// newest page receives insertions. Guarded by VolumeState::ListLock.
struct MapPage {
  LIST_ENTRY Link;
  ULONG Count;
  ULONG LastInserted;  // 1-based position; 0 when there is none to extend
  ULONG FirstSector;   // native sector of the first triple
  ULONG LastSector;    // last native sector of the last triple
  MapTriple Triples[kMapPageTriples];
};

// ---- Free-run and excluded-run lists (oldest page first) ----
constexpr ULONG kRunPageRuns = 1022;
constexpr SIZE_T kRunPageBytes = 8200;
struct RunPage {
  LIST_ENTRY Link;
  ULONG Count;
  ULONG Consume;  // free list only: the run being consumed
  ULONG Start[kRunPageRuns];
  ULONG End[kRunPageRuns];  // inclusive
};
static_assert(sizeof(RunPage) == kRunPageBytes);

// ---- Run list: one redirected request ----
constexpr ULONG kRunListEntries = 65535;
struct RunEntry {
  PIRP SubRequest;
  ULONG Target;
  ULONG Count;
};
static_assert(sizeof(RunEntry) * kRunListEntries == kRunListBytes);
// Marks, in RunEntry::SubRequest before sub-requests exist, an entry whose
// sectors this request mapped just now (rolled back if the write fails).
inline PIRP const kFreshRun = reinterpret_cast<PIRP>(uintptr_t{1});

// Sets up whichever of the list heads and the held-request queue are still
// zero; heads already set are left alone.
void RE_InitLists(VolumeState* volume);
// Frees every page of the three lists and clears the counters.
void RE_FreeLists(VolumeState* volume);

// Records native [o, o + n) -> redirected [r, r + n). Caller holds ListLock;
// the sectors must be unmapped. 0 extended or inserted, 1 inserted into a
// page it started, -1 no memory.
int RE_UpdateMapList(ULONG native, ULONG redirected, ULONG count, VolumeState* volume);

// Splits [first, last] into mapped and unmapped runs (taking free runs for
// unmapped sectors of a write) and writes one entry per run into runs.
// Answers the number of entries, 0 on failure; on failure the mappings this
// call created are removed again. Takes ListLock.
ULONG RE_TranslateRequest(BOOLEAN is_read, ULONG first, ULONG last, RunEntry* runs,
                          VolumeState* volume);

// Removes native [o, o + n) -> redirected [r, ...) when it is mapped exactly
// so (a failed write's fresh runs). Caller holds ListLock. False when the
// mapping is not there or a split needed a page that could not be had.
bool RE_RemoveMapping(ULONG native, ULONG redirected, ULONG count, VolumeState* volume);

// Where a native sector lives now (itself when unmapped). Takes ListLock.
ULONG RE_Lookup(VolumeState* volume, ULONG native);
// Number of triples with a nonzero count, over all pages. Takes ListLock.
ULONG64 RE_TripleCount(VolumeState* volume);

// Appends a run to a run list without joining (excluded list; free runs
// known to be apart). False when a page could not be allocated.
bool RE_AppendRun(PLIST_ENTRY head, ULONG start, ULONG end);
// True when [first, last] lies inside one excluded run.
bool RE_IsExcluded(VolumeState* volume, ULONG first, ULONG last);

// ---- Request path ----
// Read and write of every device: control devices succeed, worker devices
// queue, unprotected filters pass down, protected ones redirect.
NTSTATUS MC_DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS MC_ProtectReadWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS MC_SubRequestComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
// A write of native sectors [first, first + count) past the session (the
// direct-volume device). While the volume is protected, the session's view
// must not change under its file system: the native content of every
// sector the session still reads from its native place is first copied to
// free sectors and mapped there. Fails, writing nothing natively, when that
// copy cannot be made. PASSIVE_LEVEL.
NTSTATUS MC_WriteNativeSectors(VolumeState* volume, PVOID data, ULONG first, ULONG count,
                               PIO_STATUS_BLOCK iosb);
// Holds `sectors` free sectors for writes past the session (0 gives them
// back), in place of an earlier reservation. STATUS_DISK_FULL, holding
// nothing new, when fewer are free. *free_sectors: the free sectors now.
NTSTATUS MC_ReserveForWritesPast(VolumeState* volume, ULONG sectors, ULONG* free_sectors);
// Cache-file store: completes the service's pended overflow request once
// the cache runs low.
void MC_CheckCacheOverflow(VolumeState* volume);
// Whole-disk filter while protected: reads pass down, writes succeed
// without reaching the disk.
NTSTATUS MC_WholeDiskTransfer(PDEVICE_OBJECT device, PIRP irp);
// Sends the requests held while protection was starting or the commit ran
// through the read/write dispatch again.
void MC_ReleaseHeldRequests(VolumeState* volume);

}  // namespace vyksystem
