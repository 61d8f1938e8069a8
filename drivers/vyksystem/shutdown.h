// End of a virtual session at shutdown: discard (write back the saved
// sector 0), commit (copy every redirected run back to its native place) or
// keep the cache (write the cache-file header), and the wipe of the used
// cache at the next start.
#pragma once
#include <map>

#include "drivers/vyksystem/remap.h"

namespace vyksystem {

// Written into the cache file's reserved first sector by a keep-cache
// shutdown.
struct CacheFileHeader {
  ULONG UsedSectors;  // total redirect sectors - free sectors
  UCHAR Zero[506];
  USHORT Signature;  // 0xAA55
};
static_assert(sizeof(CacheFileHeader) == 512);
static_assert(offsetof(CacheFileHeader, Signature) == 510);

// Shutdown dispatch of every device; the control device's first one ends
// the virtual session by the system volume's shutdown action.
NTSTATUS MC_Shutdown(PDEVICE_OBJECT device, PIRP irp);
// Wipes the used part of the cache file at start (keep-cache sessions).
NTSTATUS MC_CleanCache();

NTSTATUS MC_WriteSavedSector(VolumeState* volume);
// Cache-file store, keep-cache shutdown: the CacheFileHeader into the
// sector reserved at protection start (nothing when none was).
void MC_WriteCacheHeader(VolumeState* volume);

// The commit. Requests to the volume wait while it runs (phase 3); it copies
// every redirected run to its native sectors without ever overwriting
// redirected data still needed, breaking cycles of runs that block each
// other through memory. On success every triple's count is 0; on failure
// the copied parts are unmapped (their native sectors hold the data) and the
// rest stays redirected.
NTSTATUS MC_SaveChange(VolumeState* volume);

// Live redirected areas: start -> end (inclusive), disjoint.
using RedirectAreas = std::map<ULONG, ULONG>;
// Whether [*native, *native + *count) may be written now without touching a
// live area; may_shorten_tail lets it answer the head before the first
// area, may_skip_head the tail after the last one (the redirected start
// moves with it). The answer is the run, its head or its tail.
bool MC_CheckCommitConflict(const RedirectAreas& areas, ULONG* native, ULONG* redirected,
                            ULONG* count, bool may_shorten_tail, bool may_skip_head);

// Redirected requests still in flight, over all volumes (the commit waits
// for them to end).
LONG RE_InFlight();

}  // namespace vyksystem
