// The file sink: one text line per record, appended without interleaving.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "common/applog.h"
#include "common/log_rotate.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"

namespace {

std::atomic<uint64_t> g_file_limit{log_rotate::kMaxSize};

struct LogFile {
  explicit LogFile(int d) : fd(d) {}
  ~LogFile() { ::close(fd); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  const int fd;
};

struct FileSink {
  // Writers take a reference under mu and write outside it; a rotation
  // swaps in the new file, and the old one closes with its last writer.
  std::shared_ptr<LogFile> file;  // guarded by mu
  // Regular files are written at an offset taken under mu, so concurrent
  // writers never overlap; O_APPEND descriptors let the kernel do that.
  bool regular = false;
  bool append = false;
  std::mutex mu;
  uint64_t next = 0;  // guarded by mu: the file's length with the lines handed out
  // The host path of a file opened by name (empty: never rotated), and the
  // length past which it rotates.
  std::string path;
  uint64_t limit = 0;
  uint64_t rotate_at = 0;  // guarded by mu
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

// One line: "%s %-6s %.*s[%llX]: %.*s\r\n". Its length; 0 when it cannot be
// made.
size_t format_line(const applog_record* rec, const char* name, const char* msg, char* line,
                   size_t cap) {
  char lvbuf[16];
  const char* lv = applog_level_name(static_cast<int>(rec->level), lvbuf, sizeof lvbuf);
  int head = std::snprintf(line, cap, "%s %-6s ", time_text(rec->time), lv);
  if (head < 0) return 0;
  size_t len = std::min<size_t>(static_cast<size_t>(head), cap);
  auto put = [&](const char* p, size_t n) {
    n = std::min(n, cap - len);
    std::memcpy(line + len, p, n);
    len += n;
  };
  put(name, text_len(name, rec->name_len));
  char tid[32];
  int tn =
      std::snprintf(tid, sizeof tid, "[%llX]: ", static_cast<unsigned long long>(rec->thread_id));
  put(tid, static_cast<size_t>(tn));
  put(msg, text_len(msg, rec->msg_len));
  put("\r\n", 2);
  return len;
}

int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The live log moves to a backup and a new file takes its name. Runs under
// f->mu, inside the sink: it must not log through applog_write.
void rotate(FileSink* f) {
  const int64_t now = wall_ms();
  std::string backup;
  // Whatever fails, the next try is a whole bound later, not at every line.
  f->rotate_at = f->next + f->limit;
  if (log_rotate::move_to_backup(f->path, now, true, &backup) != 0) return;
  HANDLE h = vyk::win::open_for_append(vyk::u16(f->path).c_str(), 0640);
  int fd =
      h == INVALID_HANDLE_VALUE ? -1 : ::fcntl(vyk::win::file_descriptor(h), F_DUPFD_CLOEXEC, 0);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return;  // the lines go on into the backup
  }
  auto fresh = std::make_shared<LogFile>(fd);
  f->file = fresh;
  f->next = static_cast<uint64_t>(st.st_size);
  f->rotate_at = f->next + f->limit;
  // The backups of a busy run are kept within the same bound as at start.
  log_rotate::trim_backups_quietly(
      f->path, now, f->limit * (log_rotate::kBackupsMaxTotal / log_rotate::kMaxSize));
  if (applog_enabled(7)) {
    char msg[1200];
    int n = std::snprintf(msg, sizeof msg, "Rotate started for %s: the earlier lines are in %s",
                          f->path.c_str(), backup.c_str());
    static const char kName[] = "log_rotate::rotate_if_needed";
    applog_record rec{applog_thread_id(), static_cast<uint32_t>(now / 1000), 7, sizeof kName - 1,
                      static_cast<uint32_t>(std::min<int>(std::max(n, 0), sizeof msg - 1))};
    char line[1400];
    size_t len = format_line(&rec, kName, msg, line, sizeof line);
    pwrite_all(fd, line, len, f->next);
    f->next += len;
  }
}

void file_sink(const applog_record* rec, const char* name, const char* msg, void* ctx) {
  auto* f = static_cast<FileSink*>(ctx);
  if (!rec) {
    delete f;  // the file closes with its last reference
    return;
  }
  // The fixed part of a line is far below 128 bytes.
  size_t cap = size_t(rec->name_len) + rec->msg_len + 128;
  char small[2048];
  std::unique_ptr<char[]> big;
  char* line = small;
  if (cap > sizeof small) {
    big.reset(new (std::nothrow) char[cap]);
    if (!big) return;
    line = big.get();
  }
  const size_t len = format_line(rec, name, msg, line, cap);
  if (len == 0) return;

  std::shared_ptr<LogFile> file;
  uint64_t off;
  {
    std::lock_guard<std::mutex> g(f->mu);
    if (!f->path.empty() && f->next > 0 && f->next + len > f->rotate_at) rotate(f);
    file = f->file;
    off = f->next;
    f->next += len;
  }
  if (f->regular && !f->append)
    pwrite_all(file->fd, line, len, off);
  else
    write_all(file->fd, line, len);
}

FileSink* make_sink(int fd) {
  auto* f = new (std::nothrow) FileSink;
  struct stat st;
  if (!f || ::fstat(fd, &st) != 0) {
    delete f;
    ::close(fd);
    return nullptr;
  }
  f->file = std::make_shared<LogFile>(fd);
  f->regular = S_ISREG(st.st_mode);
  int fl = ::fcntl(fd, F_GETFL);
  f->append = fl >= 0 && (fl & O_APPEND);
  f->next = f->regular ? static_cast<uint64_t>(st.st_size) : 0;
  return f;
}

int install(FileSink* f) {
  if (!f) return -1;
  if (applog_set_sink(file_sink, f) != 0) {
    delete f;
    return -1;
  }
  return 0;
}

}  // namespace

int applog_attach_file(int fd) {
  if (fd < 0) return -1;
  return install(make_sink(fd));
}

void log_rotate::set_live_limit(uint64_t bytes) {
  g_file_limit = bytes ? bytes : log_rotate::kMaxSize;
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
  FileSink* f = make_sink(fd);
  if (f && f->regular) {
    DWORD e = 0;
    f->path = vyk::win::host_file_path(std::u16string_view(path, vyk::u16len(path)), &e);
    if (e) f->path.clear();
    f->limit = g_file_limit;
    f->rotate_at = f->limit;
  }
  return install(f);
}
