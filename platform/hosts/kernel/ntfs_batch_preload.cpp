// Preloaded into an ntfs-3g that the kernel host starts (see ntfs_batch.h):
// its writes to the volume's file are kept in order and sent as one batch
// before ntfs-3g next speaks to the kernel (its answer to the request that
// made them, or its wait for the next one), before a flush or a close of the
// file, and when the batch is full. A read of the file sees the writes still
// kept. A batch that fails fails the call that sent it (a flush, close,
// ioctl or large write of the file) and turns the request's answer into EIO.
// Large reads of the file that follow each other are read ahead through the
// export into the area's slots while ntfs-3g answers the kernel; any other
// read goes to the file.
// Without the variables of ntfs_batch.h every call passes unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/hosts/kernel/ntfs_batch.h"

namespace {

namespace nb = vyk::hosts::ntfs_batch;

using open_fn = int (*)(const char*, int, ...);
using close_fn = int (*)(int);
using pread_fn = ssize_t (*)(int, void*, size_t, off_t);
using pwrite_fn = ssize_t (*)(int, const void*, size_t, off_t);
using read_fn = ssize_t (*)(int, void*, size_t);
using write_fn = ssize_t (*)(int, const void*, size_t);
using writev_fn = ssize_t (*)(int, const struct iovec*, int);
using fsync_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);

struct Real {
  open_fn open = nullptr;
  close_fn close = nullptr;
  pread_fn pread = nullptr;
  pwrite_fn pwrite = nullptr;
  read_fn read = nullptr;
  write_fn write = nullptr;
  writev_fn writev = nullptr;
  fsync_fn fsync = nullptr;
  fsync_fn fdatasync = nullptr;
  ioctl_fn ioctl = nullptr;
};

Real& real() {
  static Real r = [] {
    Real x;
    x.open = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
    x.close = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
    x.pread = reinterpret_cast<pread_fn>(dlsym(RTLD_NEXT, "pread"));
    x.pwrite = reinterpret_cast<pwrite_fn>(dlsym(RTLD_NEXT, "pwrite"));
    x.read = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    x.write = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    x.writev = reinterpret_cast<writev_fn>(dlsym(RTLD_NEXT, "writev"));
    x.fsync = reinterpret_cast<fsync_fn>(dlsym(RTLD_NEXT, "fsync"));
    x.fdatasync = reinterpret_cast<fsync_fn>(dlsym(RTLD_NEXT, "fdatasync"));
    x.ioctl = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return x;
  }();
  return r;
}

struct Kept {
  uint64_t offset;
  uint32_t length;
  size_t at;  // in area
};

// A read ahead: kSlotBytes at offset asked for, `got` bytes of it placed in
// its slot once answered.
struct Slot {
  uint64_t offset = 0;
  int32_t got = -1;
  uint64_t changes = 0;  // the export's counter when it was asked for
  bool pending = false;  // its answer is still to come
  bool stale = true;     // not to be used (a write of ours met it, or it failed)
};

// Reads of at least this size, in sequence, are read ahead.
constexpr size_t kLargeRead = 64 * 1024;
constexpr int kBatchAnswer = -1;

struct State {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  int socket = -1;       // -1: off
  dev_t device_dev = 0;  // the volume's file, however ntfs-3g names it
  ino_t device_ino = 0;
  std::vector<int> device_fds;
  int fuse_fd = -1;
  std::vector<Kept> kept;  // in the order written
  char* area = nullptr;    // the batch as the export reads it (kAreaBytes)
  size_t used = sizeof(nb::Header);
  uint64_t bytes = 0;   // written bytes kept
  bool failed = false;  // a batch failed since the last answer
  Slot slots[nb::kReadSlots];
  std::vector<int> waiting;        // what the answers still to come are for, in order
  uint64_t next_fetch = 0;         // where the next read ahead starts
  uint64_t last_end = UINT64_MAX;  // the end of the last large read
};

State& state() {
  static State s = [] {
    State x;
    const char* fd = std::getenv(nb::kFdVariable);
    const char* dev = std::getenv(nb::kDeviceVariable);
    const char* mem = std::getenv(nb::kMemVariable);
    struct stat st {};
    if (!fd || !dev || !mem || ::stat(dev, &st) != 0) return x;
    const int area = std::atoi(mem);
    void* p = ::mmap(nullptr, nb::kAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, area, 0);
    if (p == MAP_FAILED) return x;
    real().close(area);  // not ours: this runs inside the first call
    x.area = static_cast<char*>(p);
    x.socket = std::atoi(fd);
    x.device_dev = st.st_dev;
    x.device_ino = st.st_ino;
    if (::fcntl(x.socket, F_GETFD) < 0)
      x.socket = -1;
    else
      ::fcntl(x.socket, F_SETFD, FD_CLOEXEC);
    return x;
  }();
  return s;
}

struct Lock {
  explicit Lock(State& s) : s_(s) { pthread_mutex_lock(&s_.mu); }
  ~Lock() { pthread_mutex_unlock(&s_.mu); }
  State& s_;
};

bool is_device(const State& s, int fd) {
  for (int d : s.device_fds)
    if (d == fd) return true;
  return false;
}

// Our writes of [offset, offset + n): what was read ahead of it is old.
void wrote(State& s, uint64_t offset, size_t n) {
  for (Slot& slot : s.slots)
    if (slot.offset < offset + n && offset < slot.offset + nb::kSlotBytes) slot.stale = true;
}

// Takes the next answer and gives it to what it is for; false when the
// export is gone (no slot waits any more). mu held.
bool take_answer(State& s, int* what, int32_t* answer) {
  int32_t a = 0;
  const bool ok = nb::recv_all(s.socket, &a, sizeof a);
  if (!ok) {
    for (Slot& slot : s.slots) {
      slot.pending = false;
      slot.stale = true;
    }
    s.waiting.clear();
    return false;
  }
  *what = s.waiting.front();
  s.waiting.erase(s.waiting.begin());
  *answer = a;
  if (*what >= 0) {
    Slot& slot = s.slots[*what];
    slot.pending = false;
    slot.got = a;
    if (a < 0) slot.stale = true;
  }
  return true;
}

// Sends what is kept; mu held. 0 or an errno.
int flush_locked(State& s) {
  if (s.kept.empty()) return 0;
  // The batch was laid out in the area as the export reads it.
  const nb::Header h{nb::kMagic, static_cast<uint32_t>(s.kept.size()), s.bytes, 0};
  std::memcpy(s.area, &h, sizeof h);
  int32_t answer = EIO;
  if (nb::send_all(s.socket, &h, sizeof h)) {
    // Reads ahead sent before it are answered first.
    s.waiting.push_back(kBatchAnswer);
    int what = 0;
    int32_t a = 0;
    while (take_answer(s, &what, &a))
      if (what == kBatchAnswer) {
        answer = a;
        break;
      }
  }
  // A slot asked for while they were kept holds what they replaced.
  for (const Kept& k : s.kept) wrote(s, k.offset, k.length);
  s.kept.clear();
  s.used = sizeof(nb::Header);
  s.bytes = 0;
  if (answer != 0) s.failed = true;
  return answer;
}

int flush(State& s) {
  if (s.socket < 0) return 0;
  Lock lock(s);
  return flush_locked(s);
}

// Before a call on the volume's file that must come after its writes: 0,
// or the errno of the batch that failed.
int flush_before(State& s, int fd) {
  if (s.socket < 0) return 0;
  Lock lock(s);
  return is_device(s, fd) ? flush_locked(s) : 0;
}

// Kept writes over what a read of [offset, offset + got) returned.
void overlay(const State& s, char* buf, uint64_t offset, size_t got) {
  const uint64_t end = offset + got;
  for (const Kept& k : s.kept) {
    const uint64_t a = std::max<uint64_t>(k.offset, offset),
                   b = std::min<uint64_t>(k.offset + k.length, end);
    if (a < b) std::memcpy(buf + (a - offset), s.area + k.at + (a - k.offset), b - a);
  }
}

uint64_t changes_now(const State& s) {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(s.area + nb::kReadAt), __ATOMIC_SEQ_CST);
}

// Copies [offset, offset + n) from slots that were read ahead; false when
// any part of it is not there as it stands now. mu held.
bool from_slots(State& s, char* buf, uint64_t offset, size_t n) {
  while (n > 0) {
    Slot* found = nullptr;
    for (Slot& slot : s.slots)
      if (!slot.stale && slot.offset <= offset && offset < slot.offset + nb::kSlotBytes)
        found = &slot;
    if (!found) return false;
    int what = 0;
    int32_t a = 0;
    while (found->pending)
      if (!take_answer(s, &what, &a)) return false;
    const uint64_t end = found->offset + static_cast<uint64_t>(std::max(found->got, 0));
    if (found->stale || offset >= end || found->changes != changes_now(s)) return false;
    const size_t part = static_cast<size_t>(std::min<uint64_t>(n, end - offset));
    std::memcpy(buf,
                s.area + nb::kSlotsAt + (found - s.slots) * uint64_t{nb::kSlotBytes} +
                    (offset - found->offset),
                part);
    buf += part;
    offset += part;
    n -= part;
  }
  return true;
}

// Keeps the slots reading ahead of end: each one used up (or unusable) asks
// for the next part. mu held.
void read_ahead(State& s, uint64_t end) {
  for (Slot& slot : s.slots) {
    if (slot.pending || (!slot.stale && slot.offset + nb::kSlotBytes > end)) continue;
    const nb::Header h{nb::kFetchMagic, static_cast<uint32_t>(&slot - s.slots), nb::kSlotBytes,
                       s.next_fetch};
    slot.offset = s.next_fetch;
    slot.got = -1;
    slot.changes = changes_now(s);
    slot.stale = false;
    if (!nb::send_all(s.socket, &h, sizeof h)) {
      slot.stale = true;
      return;
    }
    slot.pending = true;
    s.waiting.push_back(static_cast<int>(&slot - s.slots));
    s.next_fetch += nb::kSlotBytes;
  }
}

// A large read of [offset, offset + n) that continues the last one from the
// slots; false if it is not for them.
bool large_read(State& s, char* buf, uint64_t offset, size_t n) {
  if (!from_slots(s, buf, offset, n)) return false;
  overlay(s, buf, offset, n);
  s.last_end = offset + n;
  read_ahead(s, s.last_end);
  return true;
}

// After a large read the file answered: read ahead if it continued the last.
void after_large_read(State& s, uint64_t offset, size_t got) {
  const bool in_sequence = offset == s.last_end;
  s.last_end = offset + got;
  if (!in_sequence || got == 0) return;
  // What is read ahead starts here again.
  for (Slot& slot : s.slots) slot.stale = true;
  s.next_fetch = s.last_end;
  read_ahead(s, s.last_end);
}

// The mode argument of an open that creates.
mode_t mode_of(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// An open file: the volume's file and the FUSE channel are marked.
int opened(int fd, const char* path) {
  State& s = state();
  struct stat st {};
  if (fd >= 0 && s.socket >= 0 && ::fstat(fd, &st) == 0) {
    Lock lock(s);
    if (st.st_dev == s.device_dev && st.st_ino == s.device_ino)
      s.device_fds.push_back(fd);
    else if (std::strcmp(path, "/dev/fuse") == 0)
      s.fuse_fd = fd;
  }
  return fd;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  return opened(real().open(path, flags, mode), path);
}

// The same under its large-file name (one function: the variadic mode
// cannot be passed on).
__attribute__((visibility("default"), alias("open"))) int open64(const char* path, int flags, ...);

// The fortified open, which libntfs-3g calls for the device.
__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
  return opened(real().open(path, flags, 0), path);
}

__attribute__((visibility("default"))) int close(int fd) {
  State& s = state();
  int failed = 0;
  if (s.socket >= 0) {
    Lock lock(s);
    if (fd == s.socket) {
      errno = EBADF;
      return -1;
    }
    if (is_device(s, fd)) {
      failed = flush_locked(s);
      s.device_fds.erase(std::remove(s.device_fds.begin(), s.device_fds.end(), fd),
                         s.device_fds.end());
    }
  }
  const int r = real().close(fd);
  if (failed == 0 || r != 0) return r;
  errno = failed;
  return -1;
}

__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* buf, size_t n,
                                                      off_t offset) {
  State& s = state();
  if (s.socket >= 0 && n > 0 && offset >= 0 && n <= nb::kMaxBytes) {
    Lock lock(s);
    if (is_device(s, fd)) {
      if (s.bytes + n > nb::kMaxBytes || s.kept.size() >= nb::kMaxRecords) {
        if (int e = flush_locked(s); e != 0) {
          errno = e;
          return -1;
        }
      }
      const nb::Record r{static_cast<uint64_t>(offset), static_cast<uint32_t>(n), 0};
      std::memcpy(s.area + s.used, &r, sizeof r);
      s.used += sizeof r;
      s.kept.push_back({r.offset, r.length, s.used});
      std::memcpy(s.area + s.used, buf, n);
      s.used += n;
      s.bytes += n;
      return static_cast<ssize_t>(n);
    }
  } else if (s.socket >= 0) {
    Lock lock(s);
    if (is_device(s, fd)) {
      if (int e = flush_locked(s); e != 0) {
        errno = e;
        return -1;
      }
      wrote(s, static_cast<uint64_t>(offset), n);
    }
  }
  return real().pwrite(fd, buf, n, offset);
}

__attribute__((visibility("default"))) ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  State& s = state();
  const bool large = s.socket >= 0 && n >= kLargeRead && offset >= 0;
  if (large) {
    Lock lock(s);
    if (is_device(s, fd) &&
        large_read(s, static_cast<char*>(buf), static_cast<uint64_t>(offset), n))
      return static_cast<ssize_t>(n);
  }
  const ssize_t got = real().pread(fd, buf, n, offset);
  if (got > 0 && s.socket >= 0) {
    Lock lock(s);
    if (is_device(s, fd)) {
      overlay(s, static_cast<char*>(buf), static_cast<uint64_t>(offset), static_cast<size_t>(got));
      if (large) after_large_read(s, static_cast<uint64_t>(offset), static_cast<size_t>(got));
    }
  }
  return got;
}

// The same under their large-file names.
__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* buf, size_t n,
                                                        off_t offset) {
  return pwrite(fd, buf, n, offset);
}
__attribute__((visibility("default"))) ssize_t pread64(int fd, void* buf, size_t n, off_t offset) {
  return pread(fd, buf, n, offset);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buf, size_t n) {
  State& s = state();
  if (s.socket >= 0) {
    Lock lock(s);
    // A read at the file's position, or the wait for the kernel's next
    // request: what was written goes first.
    flush_locked(s);
  }
  return real().read(fd, buf, n);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t n) {
  State& s = state();
  if (s.socket >= 0) {
    Lock lock(s);
    flush_locked(s);
  }
  return real().write(fd, buf, n);
}

__attribute__((visibility("default"))) ssize_t writev(int fd, const struct iovec* iov, int count) {
  State& s = state();
  if (s.socket >= 0) {
    Lock lock(s);
    flush_locked(s);
    // The answer to a request whose writes failed to reach the volume.
    if (fd == s.fuse_fd && s.failed && count > 0 && iov[0].iov_len >= sizeof(fuse_out_header)) {
      fuse_out_header h;
      std::memcpy(&h, iov[0].iov_base, sizeof h);
      if (h.unique != 0) {
        s.failed = false;
        if (h.error == 0) {
          h.error = -EIO;
          h.len = sizeof h;
          const ssize_t w = real().write(fd, &h, sizeof h);
          if (w < 0) return w;
          size_t total = 0;
          for (int i = 0; i < count; ++i) total += iov[i].iov_len;
          return static_cast<ssize_t>(total);
        }
      }
    }
  }
  return real().writev(fd, iov, count);
}

__attribute__((visibility("default"))) int fsync(int fd) {
  if (int e = flush_before(state(), fd); e != 0) {
    errno = e;
    return -1;
  }
  return real().fsync(fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
  if (int e = flush_before(state(), fd); e != 0) {
    errno = e;
    return -1;
  }
  return real().fdatasync(fd);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (int e = flush_before(state(), fd); e != 0) {
    errno = e;
    return -1;
  }
  return real().ioctl(fd, request, arg);
}

}  // extern "C"

namespace {
// What is still kept when ntfs-3g ends normally.
__attribute__((destructor)) void flush_at_exit() { flush(state()); }
}  // namespace
