#include "common/log_rotate.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/applog.h"
#include "platform/base/filetime.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"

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

int last_win32() { return static_cast<int>(::GetLastError()); }

std::u16string wide(const std::string& s) { return vyk::u16(s); }

// The creation time of the file at path (see GetFileTime), in ms since 1970.
std::optional<int64_t> born_ms(const std::string& path) {
  HANDLE h = vyk::win::open_for_query(wide(path).c_str());
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  FILETIME ct;
  bool ok = GetFileTime(h, &ct, nullptr, nullptr);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return vyk::unix_ms_from_ticks(vyk::filetime_ticks(ct));
}

}  // namespace

namespace {

// report: whether failures are logged (never from inside the log's sink).
void trim_backups(const std::string& path, int64_t now, uint64_t max_total, bool report) {
  static const char kFn[] = "log_rotate::delete_old_backups";
  size_t slash = path.find_last_of('/');
  std::string dir;
  if (path.empty()) {
    if (report)
      applog_write(3, kFn, "Error obtaining log path - %i %s",
                   static_cast<int>(ERROR_INVALID_PARAMETER), path.c_str());
    return;
  }
  if (slash == std::string::npos)
    dir = ".";
  else
    dir = slash == 0 ? "/" : path.substr(0, slash);

  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(wide(dir + "/*.srvbak").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    if (report && ::GetLastError() != ERROR_FILE_NOT_FOUND)
      applog_write(3, kFn, "Error obtaining log path - %i %s", last_win32(), path.c_str());
    return;
  }
  struct Backup {
    int64_t born;
    std::string file;
    uint64_t size;
  };
  std::vector<Backup> kept;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    std::string name = vyk::u8(found.cFileName);
    if (!ends_with(name.c_str(), ".srvbak")) continue;  // the pattern matches without case
    std::string file = dir == "/" ? "/" + name : dir + "/" + name;
    auto born = born_ms(file);
    if (!born) continue;
    if (now - *born <= kBackupMaxAgeMs) {
      uint64_t size = (uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
      kept.push_back({*born, file, size});
      continue;
    }
    if (!DeleteFileW(wide(file).c_str()) && report)
      applog_write(3, kFn, "Cannot delete log file - %i %s", last_win32(), file.c_str());
  } while (FindNextFileW(find, &found));
  FindClose(find);

  // A service that restarts again and again rotates at every start: the
  // oldest backups go until the rest fit the bound. The newest one stays.
  std::sort(kept.begin(), kept.end(), [](const Backup& a, const Backup& b) {
    return a.born != b.born ? a.born > b.born : a.file > b.file;
  });
  uint64_t total = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    total += kept[i].size;
    if (i == 0 || total <= max_total) continue;
    if (!DeleteFileW(wide(kept[i].file).c_str()) && report)
      applog_write(3, kFn, "Cannot delete log file - %i %s", last_win32(), kept[i].file.c_str());
    total -= kept[i].size;
  }
}

}  // namespace

void delete_old_backups(const char16_t* log_path, const Clock& clock) {
  trim_backups(to_host(log_path), now_ms(clock), kBackupsMaxTotal, true);
}

uint32_t move_to_backup(const std::string& path, int64_t now, bool fresh_name,
                        std::string* backup) {
  time_t secs = static_cast<time_t>(now / 1000);
  struct tm tm;
  localtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, ".%i-%.2i-%.2i_%.2i-%.2i-%.2i", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string name = path + stamp + ".srvbak";
  if (fresh_name) {
    // Two rotations within one second: the second backup must not replace
    // the first.
    for (int n = 2; GetFileAttributesW(wide(name).c_str()) != INVALID_FILE_ATTRIBUTES; ++n)
      name = path + stamp + "-" + std::to_string(n) + ".srvbak";
  } else {
    DeleteFileW(wide(name).c_str());
  }
  // The backup carries the rotation time, and a new log created under the
  // old name starts with a fresh creation time of its own.
  HANDLE h = vyk::win::open_for_query(wide(path).c_str());
  if (h != INVALID_HANDLE_VALUE) {
    FILETIME born = vyk::filetime_from_ticks(vyk::ticks_from_unix_ms(now));
    SetFileTime(h, &born, nullptr, nullptr);
    CloseHandle(h);
  }
  if (backup) *backup = name;
  if (!MoveFileExW(wide(path).c_str(), wide(name).c_str(), MOVEFILE_REPLACE_EXISTING))
    return ::GetLastError();
  return 0;
}

void trim_backups_quietly(const std::string& path, int64_t now, uint64_t max_total) {
  trim_backups(path, now, max_total, false);
}

bool rotate_if_needed(const char16_t* log_path, const Clock& clock) {
  static const char kFn[] = "log_rotate::rotate_if_needed";
  delete_old_backups(log_path, clock);
  std::string path = to_host(log_path);
  if (path.empty()) return true;
  HANDLE log = vyk::win::open_for_query(wide(path).c_str());
  if (log == INVALID_HANDLE_VALUE) return true;
  LARGE_INTEGER size{};
  FILETIME ct;
  bool sized = GetFileSizeEx(log, &size), timed = GetFileTime(log, &ct, nullptr, nullptr);
  CloseHandle(log);
  if (!sized) return true;
  int64_t now = now_ms(clock);
  bool old = timed && now - vyk::unix_ms_from_ticks(vyk::filetime_ticks(ct)) > kMaxAgeMs;
  if (!old && static_cast<uint64_t>(size.QuadPart) <= kMaxSize) return true;

  applog_write(7, kFn, "Rotate started for %s", path.c_str());
  if (move_to_backup(path, now, false, nullptr) != 0) {
    applog_write(3, kFn, "Rotate failed for %s, error - %i", path.c_str(), last_win32());
    return false;
  }
  delete_old_backups(log_path, clock);  // the new backup counts towards the bound
  return true;
}

}  // namespace log_rotate
