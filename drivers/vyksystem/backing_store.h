// Where a protected volume's redirected data lives, chosen in one place: the
// volume's own free clusters, a preallocated cache file, a store file of
// 32 KB block copies (additional partitions), or nowhere (the whole-disk
// filter swallows writes). Each kind is a small table of operations; the
// request path, protection start and shutdown ask the table instead of
// branching on the cache mode.
#pragma once
#include "drivers/vyksystem/volume_state.h"

namespace vyksystem {

struct BackingStore {
  CacheMode mode;
  // Builds the free-run list of the volume before its protection state is
  // set (and starts whatever keeps the store); null where another path
  // sets the store up (store file: its worker; whole disk: start-up).
  NTSTATUS (*prepare)(VolumeState* volume);
  // Serves a transfer of the protected volume after the phase checks; null:
  // the map list redirects it.
  NTSTATUS (*transfer)(PDEVICE_OBJECT device, PIRP irp);
  // Called around a redirected write's taking of free space; null: nothing
  // watches the space left.
  void (*space_taken)(VolumeState* volume);
  // A keep-cache shutdown: records what the next start must wipe; null:
  // nothing of the session is kept.
  void (*keep)(VolumeState* volume);
};

// The table of the volume's CacheMode (set before protection, read-only
// while protected); free space for an unknown mode.
const BackingStore& MC_BackingStore(const VolumeState* volume);

}  // namespace vyksystem
