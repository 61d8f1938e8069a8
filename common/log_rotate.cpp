#include "common/log_rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <string>
#include <vector>

#include "common/applog.h"
#include "common/file_crtime.h"
#include "platform/base/filetime.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"

namespace log_rotate {
namespace {

int64_t now_ms(const Clock& c) {
  if (c) return c();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string to_host(const char16_t* p) {
  return p ? vyk::utf16_to_utf8(std::u16string_view(p, vyk::u16len(p))) : std::string();
}

bool ends_with(const char* s, const char* tail) {
  size_t n = std::char_traits<char>::length(s), m = std::char_traits<char>::length(tail);
  return n >= m && std::char_traits<char>::compare(s + n - m, tail, m) == 0;
}

int last_win32() { return static_cast<int>(vyk::win32_from_errno(errno)); }

}  // namespace

void delete_old_backups(const char16_t* log_path, const Clock& clock) {
  static const char kFn[] = "log_rotate::delete_old_backups";
  std::string path = to_host(log_path);
  size_t slash = path.find_last_of('/');
  std::string dir;
  if (path.empty()) {
    applog_write(3, kFn, "Error obtaining log path - %i %s", static_cast<int>(ERROR_INVALID_PARAMETER),
                 path.c_str());
    return;
  }
  if (slash == std::string::npos) dir = ".";
  else dir = slash == 0 ? "/" : path.substr(0, slash);

  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    applog_write(3, kFn, "Error obtaining log path - %i %s", last_win32(), path.c_str());
    return;
  }
  int64_t now = now_ms(clock);
  struct Backup {
    int64_t born;
    std::string file;
    uint64_t size;
  };
  std::vector<Backup> kept;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_type == DT_DIR || !ends_with(e->d_name, ".srvbak")) continue;
    std::string file = dir == "/" ? "/" + std::string(e->d_name) : dir + "/" + e->d_name;
    auto ct = vyk::file_creation_time(file.c_str());
    if (!ct) continue;
    int64_t born = vyk::unix_ms_from_ticks(*ct);
    if (now - born <= kBackupMaxAgeMs) {
      struct stat st;
      if (::lstat(file.c_str(), &st) == 0) kept.push_back({born, file, static_cast<uint64_t>(st.st_size)});
      continue;
    }
    if (::unlink(file.c_str()) != 0)
      applog_write(3, kFn, "Cannot delete log file - %i %s", last_win32(), file.c_str());
  }
  ::closedir(d);

  // A service that restarts again and again rotates at every start: the
  // oldest backups go until the rest fit the bound. The newest one stays.
  std::sort(kept.begin(), kept.end(), [](const Backup& a, const Backup& b) {
    return a.born != b.born ? a.born > b.born : a.file > b.file;
  });
  uint64_t total = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    total += kept[i].size;
    if (i == 0 || total <= kBackupsMaxTotal) continue;
    if (::unlink(kept[i].file.c_str()) != 0)
      applog_write(3, kFn, "Cannot delete log file - %i %s", last_win32(), kept[i].file.c_str());
    total -= kept[i].size;
  }
}

bool rotate_if_needed(const char16_t* log_path, const Clock& clock) {
  static const char kFn[] = "log_rotate::rotate_if_needed";
  delete_old_backups(log_path, clock);
  std::string path = to_host(log_path);
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return true;
  int64_t now = now_ms(clock);
  auto ct = vyk::file_creation_time(path.c_str());
  bool old = ct && now - vyk::unix_ms_from_ticks(*ct) > kMaxAgeMs;
  if (!old && static_cast<uint64_t>(st.st_size) <= kMaxSize) return true;

  applog_write(7, kFn, "Rotate started for %s", path.c_str());
  time_t secs = static_cast<time_t>(now / 1000);
  struct tm tm;
  localtime_r(&secs, &tm);
  char tail[64];
  std::snprintf(tail, sizeof tail, ".%i-%.2i-%.2i_%.2i-%.2i-%.2i%s", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ".srvbak");
  std::string backup = path + tail;
  ::unlink(backup.c_str());

  // The backup carries the rotation time, and a new log created under the
  // old name starts with a fresh creation time of its own.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    vyk::set_file_creation_time(fd, vyk::ticks_from_unix_ms(now));
    ::close(fd);
  }
  if (::rename(path.c_str(), backup.c_str()) != 0) {
    applog_write(3, kFn, "Rotate failed for %s, error - %i", path.c_str(), last_win32());
    return false;
  }
  delete_old_backups(log_path, clock);  // the new backup counts towards the bound
  return true;
}

}  // namespace log_rotate
