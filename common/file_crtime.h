// Creation times on a file system that cannot set them. Linux keeps a birth
// time but offers no way to change it, so a creation time set by the system
// (SetFileTime, log rotation) is kept in the extended attribute
// "user.vyk.crtime": 8 bytes, little-endian FILETIME ticks.
#pragma once
#include <cstdint>
#include <optional>

namespace vyk {

// The creation time of an open file: the attribute when present, else the
// file system's birth time, else the last write time. nullopt (errno set)
// when the file cannot be queried.
std::optional<int64_t> file_creation_time(int fd);
std::optional<int64_t> file_creation_time(const char* path);

// Ticks are FILETIME ticks (platform/base/filetime.h).
// Stores a creation time in the attribute. false with errno set on failure
// (ENOTSUP where the file system has no user attributes).
bool set_file_creation_time(int fd, int64_t ticks);

}  // namespace vyk
