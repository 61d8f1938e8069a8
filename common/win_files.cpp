#include "common/win_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "common/applog.h"
#include "common/file_crtime.h"
#include "common/win_paths.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/identity/token.h"

namespace win {
namespace {

DWORD last_from_errno() {
  DWORD e = vyk::win32_from_errno(errno);
  ::SetLastError(e);
  return e;
}

// Owns a descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int Get() const { return fd_; }
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int open_host(const char16_t* path, int flags, mode_t mode = 0) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  auto host = host_path(path);
  if (!host) {
    errno = ENOENT;
    return -1;
  }
  return ::open(host->c_str(), flags | O_CLOEXEC, mode);
}

FILETIME ft_of(const struct timespec& ts) { return vyk::filetime_from_ticks(vyk::ticks_from_timespec(ts)); }

bool read_full(int fd, char* buf, size_t size, ssize_t* got) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    *got = n;
    return n > 0;
  }
}

bool write_full(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Mount points in /proc/self/mountinfo escape ' ', '\t', '\n' and '\\'.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 4 <= s.size()) {
      int v = 0;
      if (std::sscanf(s.c_str() + i + 1, "%3o", &v) == 1) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

uint64_t get_file_size(const char16_t* path) {
  Fd fd(open_host(path, O_RDONLY));
  struct stat st;
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool get_file_times(const char16_t* path, FILETIME* creation, FILETIME* last_write,
                    FILETIME* last_access) {
  Fd fd(open_host(path, O_RDONLY));
  struct stat st;
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0) {
    last_from_errno();
    return false;
  }
  if (creation) {
    auto ct = vyk::file_creation_time(fd.Get());
    if (!ct) {
      last_from_errno();
      return false;
    }
    *creation = vyk::filetime_from_ticks(*ct);
  }
  if (last_write) *last_write = ft_of(st.st_mtim);
  if (last_access) *last_access = ft_of(st.st_atim);
  return true;
}

bool is_ntfs_volume(const char* root, bool require_named_streams) {
  (void)require_named_streams;  // every NTFS driver here keeps named streams
  if (!root) return false;
  auto host = host_path(from_pathname_cp(root));
  if (!host) return false;
  char real[4096];
  if (!::realpath(host->c_str(), real)) return false;
  std::string target = real;

  std::ifstream in("/proc/self/mountinfo");
  std::string line, best_type;
  size_t best = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, mroot, point, tok;
    if (!(f >> id >> parent >> dev >> mroot >> point)) continue;
    while (f >> tok && tok != "-") {
    }
    std::string type;
    if (!(f >> type)) continue;
    point = unescape(point);
    bool inside = target == point || point == "/" ||
                  (target.size() > point.size() && target.compare(0, point.size(), point) == 0 &&
                   target[point.size()] == '/');
    if (inside && point.size() >= best) {
      best = point.size();
      best_type = type;
    }
  }
  return best_type == "ntfs" || best_type == "ntfs3" || best_type == "fuseblk" ||
         best_type.rfind("fuse.ntfs", 0) == 0;
}

bool ProtectFileAgainstDefragmentation(const char16_t* path) {
  Fd fd(open_host(path, O_RDWR));
  if (fd.Get() < 0) {
    applog_write(3, "win::ProtectFileAgainstDefragmentation", "CreateFile failed: %i",
                 static_cast<int>(last_from_errno()));
    return false;
  }
  return true;
}

bool CopyFileNoBuffering(const char16_t* source, const char16_t* destination, bool fail_if_exists,
                         HANDLE token) {
  static const char kFn[] = "win::CopyFileNoBuffering";
  auto dst = destination ? host_path(destination) : std::nullopt;
  if (!source || !dst) {
    ::SetLastError(destination ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return false;
  }
  struct stat st;
  if (fail_if_exists && ::lstat(dst->c_str(), &st) == 0) {
    ::SetLastError(ERROR_FILE_EXISTS);
    return false;
  }

  Fd src(open_host(source, O_RDONLY));
  if (src.Get() >= 0 && ::fstat(src.Get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    src.Close();
    errno = EACCES;  // a folder is not a file to copy
  }
  if (src.Get() < 0) {
    applog_write(3, kFn, "Error creating source file - %i", static_cast<int>(last_from_errno()));
    return false;
  }
  if (::fstat(src.Get(), &st) != 0) {
    applog_write(3, kFn, "Error GetFileSizeEx - %i", static_cast<int>(last_from_errno()));
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  ::posix_fadvise(src.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kCopyChunk]);
  if (!buf) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // Created before the first read, so an empty source gives an empty file.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_DSYNC;
  flags |= fail_if_exists ? (O_EXCL | O_NOFOLLOW) : O_TRUNC;
  // The destination is made as the token's user when one is given.
  if (token && !ImpersonateLoggedOnUser(token)) return false;
  Fd out(::open(dst->c_str(), flags, st.st_mode & 0777));
  const int open_errno = errno;
  if (token) RevertToSelf();
  errno = open_errno;
  if (out.Get() < 0) {
    bool exists = errno == EEXIST || errno == ELOOP;
    DWORD e = exists ? ERROR_FILE_EXISTS : vyk::win32_from_errno(errno);
    applog_write(3, kFn, "Error creating destination file - %i", static_cast<int>(e));
    ::SetLastError(e);
    return false;
  }

  uint64_t total = 0;
  for (;;) {
    ssize_t got = 0;
    if (!read_full(src.Get(), buf.get(), kCopyChunk, &got)) {
      DWORD e = got < 0 ? last_from_errno() : 0;
      applog_write(1, kFn, "Read finished for source file - %i", static_cast<int>(e));
      break;
    }
    if (!write_full(out.Get(), buf.get(), static_cast<size_t>(got))) {
      applog_write(3, kFn, "Error writing destination file - %i", static_cast<int>(last_from_errno()));
      break;
    }
    total += static_cast<uint64_t>(got);
  }
  buf.reset();
  bool ok = total == size;
  if (::fsync(out.Get()) != 0) {
    applog_write(3, kFn, "Error FlushFileBuffers - %i", static_cast<int>(last_from_errno()));
    ok = false;
  }
  if (out.Close() != 0) {
    last_from_errno();
    ok = false;
  }
  return ok;
}

}  // namespace win
