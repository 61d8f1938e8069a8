// The file sink: one text line per record, appended without interleaving.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"

namespace {

struct FileSink {
  int fd = -1;
  // Regular files are written at an offset taken under mu, so concurrent
  // writers never overlap; O_APPEND descriptors let the kernel do that.
  bool regular = false;
  bool append = false;
  std::mutex mu;
  uint64_t next = 0;  // guarded by mu
};

// "YYYY-MM-DD hh:mm:ss" (UTC), cached per thread for the current second.
const char* time_text(uint32_t t) {
  thread_local uint32_t last = 0;
  thread_local char text[64] = "";
  if (t != last || text[0] == '\0') {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    gmtime_r(&tt, &tm);
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = t;
  }
  return text;
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // write errors of the log are ignored
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void pwrite_all(int fd, const char* p, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
    off += static_cast<uint64_t>(w);
  }
}

// %.*s semantics: a range stops at an embedded NUL.
size_t text_len(const char* p, size_t n) {
  const void* z = std::memchr(p, '\0', n);
  return z ? static_cast<size_t>(static_cast<const char*>(z) - p) : n;
}

void file_sink(const applog_record* rec, const char* name, const char* msg, void* ctx) {
  auto* f = static_cast<FileSink*>(ctx);
  if (!rec) {
    ::close(f->fd);
    delete f;
    return;
  }
  // "%s %-6s %.*s[%llX]: %.*s\r\n"; the fixed part is far below 128 bytes.
  size_t cap = size_t(rec->name_len) + rec->msg_len + 128;
  char small[2048];
  std::unique_ptr<char[]> big;
  char* line = small;
  if (cap > sizeof small) {
    big.reset(new (std::nothrow) char[cap]);
    if (!big) return;
    line = big.get();
  }
  char lvbuf[16];
  const char* lv = applog_level_name(static_cast<int>(rec->level), lvbuf, sizeof lvbuf);
  int head = std::snprintf(line, cap, "%s %-6s ", time_text(rec->time), lv);
  if (head < 0) return;
  size_t len = std::min<size_t>(static_cast<size_t>(head), cap);
  auto put = [&](const char* p, size_t n) {
    n = std::min(n, cap - len);
    std::memcpy(line + len, p, n);
    len += n;
  };
  put(name, text_len(name, rec->name_len));
  char tid[32];
  int tn = std::snprintf(tid, sizeof tid, "[%llX]: ", static_cast<unsigned long long>(rec->thread_id));
  put(tid, static_cast<size_t>(tn));
  put(msg, text_len(msg, rec->msg_len));
  put("\r\n", 2);

  if (f->regular && !f->append) {
    uint64_t off;
    {
      std::lock_guard<std::mutex> g(f->mu);
      off = f->next;
      f->next += len;
    }
    pwrite_all(f->fd, line, len, off);
  } else {
    write_all(f->fd, line, len);
  }
}

}  // namespace

int applog_attach_file(int fd) {
  if (fd < 0) return -1;
  auto* f = new (std::nothrow) FileSink;
  struct stat st;
  if (!f || ::fstat(fd, &st) != 0) {
    delete f;
    ::close(fd);
    return -1;
  }
  f->fd = fd;
  f->regular = S_ISREG(st.st_mode);
  int fl = ::fcntl(fd, F_GETFL);
  f->append = fl >= 0 && (fl & O_APPEND);
  f->next = f->regular ? static_cast<uint64_t>(st.st_size) : 0;
  if (applog_set_sink(file_sink, f) != 0) {
    delete f;
    ::close(fd);
    return -1;
  }
  return 0;
}

int applog_open_file(const char16_t* path) {
  if (!path || !*path) return -1;
  // Logs name files, users and machines: not for other users.
  HANDLE h = vyk::win::open_for_append(path, 0640);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // The log keeps a descriptor of its own; the handle goes.
  int fd = ::fcntl(vyk::win::file_descriptor(h), F_DUPFD_CLOEXEC, 0);
  CloseHandle(h);
  if (fd < 0) return -1;
  return applog_attach_file(fd);
}
