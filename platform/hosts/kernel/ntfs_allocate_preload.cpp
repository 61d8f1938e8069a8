// Preloaded into an ntfs-3g that the kernel host starts, beside the write
// batches (ntfs_batch_preload.cpp): a file's length set past its end
// allocates the clusters of the new part, as NTFS does on Windows, instead
// of leaving a hole. The clusters are not written: the file's initialized
// size stays where it was, so a read of the new part gives zeros and never
// what deleted files left there. A file that already has holes (sparse),
// compressed or encrypted data, and the volume's own files keep ntfs-3g's
// way. A disk cache or a virtual disk of gigabytes is then made in
// milliseconds, and its sectors are real ones that a driver can address.
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

extern "C" {
// clang-format off
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
// clang-format on
}

namespace {

using truncate_fn = int (*)(ntfs_attr*, s64);

struct Calls {
  truncate_fn truncate = nullptr;
  truncate_fn solid = nullptr;
};

const Calls& calls() {
  static const Calls c = [] {
    Calls x;
    x.truncate = reinterpret_cast<truncate_fn>(dlsym(RTLD_NEXT, "ntfs_attr_truncate"));
    x.solid = reinterpret_cast<truncate_fn>(dlsym(RTLD_NEXT, "ntfs_attr_truncate_solid"));
    return x;
  }();
  return c;
}

bool allocates(const ntfs_attr* na, s64 size) {
  // The flags are kept in the volume's byte order, as the constants are.
  const uint16_t kept_data =
      static_cast<uint16_t>(ATTR_IS_SPARSE | ATTR_IS_ENCRYPTED | ATTR_COMPRESSION_MASK);
  const uint32_t kept_file =
      static_cast<uint32_t>(FILE_ATTR_SPARSE_FILE | FILE_ATTR_COMPRESSED | FILE_ATTR_ENCRYPTED);
  return na && na->ni && na->type == AT_DATA && na->ni->mft_no >= FILE_first_user &&
         size > na->data_size && !(static_cast<uint16_t>(na->data_flags) & kept_data) &&
         !(static_cast<uint32_t>(na->ni->flags) & kept_file);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ntfs_attr_truncate(ntfs_attr* na,
                                                                         const s64 newsize) {
  const Calls& c = calls();
  if (!c.truncate) {
    errno = ENOSYS;
    return -1;
  }
  if (c.solid && allocates(na, newsize)) return c.solid(na, newsize);
  return c.truncate(na, newsize);
}
