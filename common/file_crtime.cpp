#include "common/file_crtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/filetime.h"

namespace vyk {
namespace {

constexpr char kAttr[] = "user.vyk.crtime";

std::optional<int64_t> decode(const unsigned char* b, ssize_t n) {
  if (n != 8) return std::nullopt;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return static_cast<int64_t>(v);
}

int64_t ticks_of(const struct statx_timestamp& t) {
  return ticks_from_timespec(timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)});
}

std::optional<int64_t> from_statx(int dirfd, const char* path, int flags) {
  struct statx sx;
  if (::statx(dirfd, path, flags, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  if (sx.stx_mask & STATX_BTIME) return ticks_of((sx.stx_btime));
  return ticks_of((sx.stx_mtime));
}

}  // namespace

std::optional<int64_t> file_creation_time(int fd) {
  unsigned char b[8];
  if (auto v = decode(b, ::fgetxattr(fd, kAttr, b, sizeof b))) return v;
  return from_statx(fd, "", AT_EMPTY_PATH);
}

std::optional<int64_t> file_creation_time(const char* path) {
  unsigned char b[8];
  if (auto v = decode(b, ::getxattr(path, kAttr, b, sizeof b))) return v;
  return from_statx(AT_FDCWD, path, 0);
}

bool set_file_creation_time(int fd, int64_t ticks) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(static_cast<uint64_t>(ticks) >> (8 * i));
  return ::fsetxattr(fd, kAttr, b, sizeof b, 0) == 0;
}

}  // namespace vyk
