// File and volume helpers. Paths are Windows-form or host paths (see
// win_paths.h). Failures are answered by results and, where said, logged.
#pragma once
#include <cstdint>

#include "platform/base/filetime.h"
#include "platform/base/wintypes.h"
#include "platform/win/sync/handle.h"

namespace win {

// 0 when the file cannot be opened or sized.
uint64_t get_file_size(const char16_t* path);

// Any out pointer may be null. The creation time is the one the system set
// (kept in the "user.vyk.crtime" attribute), else the file system's birth
// time, else the last write time. Works on folders too.
bool get_file_times(const char16_t* path, FILETIME* creation, FILETIME* last_write,
                    FILETIME* last_access);

// root: "C:\" (8-bit). NTFS is what mounts the machine's volumes (ntfs-3g,
// or the kernel's ntfs3); both keep named streams.
bool is_ntfs_volume(const char* root, bool require_named_streams);

// The file must open for reading and writing ("CreateFile failed: %i" at
// level 3 otherwise). Nothing on this system moves a file's clusters behind
// its back, so there is nothing more to mark.
bool ProtectFileAgainstDefragmentation(const char16_t* path);

// Copies in 4 MiB pieces with write-through, then flushes. true exactly when
// every byte of the source reached the destination.
// - fail_if_exists: the destination is created exclusively and never through
//   a symbolic link; an existing one (a link included) gives false with last
//   error ERROR_FILE_EXISTS and is left untouched.
// - otherwise the destination is created or truncated.
// An empty source gives an empty destination.
// token: the destination is created as the token's user (a token that
// cannot be taken gives false and creates nothing).
bool CopyFileNoBuffering(const char16_t* source, const char16_t* destination, bool fail_if_exists,
                         HANDLE token);

constexpr size_t kCopyChunk = 4u << 20;

}  // namespace win
