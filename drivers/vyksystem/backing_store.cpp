#include "drivers/vyksystem/backing_store.h"

#include "drivers/vyksystem/direct_volume.h"
#include "drivers/vyksystem/freespace.h"
#include "drivers/vyksystem/remap.h"
#include "drivers/vyksystem/shutdown.h"

namespace vyksystem {

namespace {

constexpr BackingStore kFreeSpace{kCacheFreeSpace, MC_PrepareFreeSpace, nullptr, nullptr, nullptr};
constexpr BackingStore kCacheFileStore{kCacheFile, MC_PrepareCacheFile, nullptr,
                                       MC_CheckCacheOverflow, MC_WriteCacheHeader};
constexpr BackingStore kStoreFile{kCacheStoreFile, nullptr, MC_QueueToWorker, nullptr, nullptr};
constexpr BackingStore kWholeDisk{kCacheWholeDisk, nullptr, MC_WholeDiskTransfer, nullptr, nullptr};

}  // namespace

const BackingStore& MC_BackingStore(const VolumeState* v) {
  switch (v->CacheMode) {
    case kCacheFile:
      return kCacheFileStore;
    case kCacheStoreFile:
      return kStoreFile;
    case kCacheWholeDisk:
      return kWholeDisk;
    default:
      return kFreeSpace;
  }
}

}  // namespace vyksystem
