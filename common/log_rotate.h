// Rotation of the service log at start: a log older than 7 days (by its
// creation time) or larger than 10 MiB becomes "<log>.<local time>.srvbak";
// backups older than 31 days in the log's folder are deleted, and the oldest
// of the rest while all of them together take more than 100 MiB.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace log_rotate {

// Wall-clock milliseconds since 1970-01-01 UTC. An empty clock is the
// system clock; tests pass their own.
using Clock = std::function<int64_t()>;

constexpr int64_t kMaxAgeMs = 604800000;          // 7 days
constexpr uint64_t kMaxSize = 10485760;           // 10 MiB
constexpr int64_t kBackupMaxAgeMs = 2678400000;   // 31 days
constexpr uint64_t kBackupsMaxTotal = 104857600;  // 100 MiB of backups in one folder

// log_path is a host path. true unless a needed rename failed.
bool rotate_if_needed(const char16_t* log_path, const Clock& now = {});

// Deletes every "*.srvbak" in the log's folder, whichever log it came from,
// whose creation time is more than 31 days in the past; then, oldest first,
// backups until the others take at most kBackupsMaxTotal (the newest stays
// whatever its size).
void delete_old_backups(const char16_t* log_path, const Clock& now = {});

// A log file opened by applog_open_file also rotates within its run: a
// line that would take it past `bytes` (0: kMaxSize) first moves it to a
// backup and a new file takes its name; its backups are kept within ten
// times that. Applies to files opened from now on.
void set_live_limit(uint64_t bytes);

// The rotation itself, logging nothing (the log's own sink calls it):
// renames the log at host path `path` to "<path>.<local time of now>.srvbak"
// with the creation time `now`. An existing backup of that name is replaced,
// or with fresh_name kept and "-2", "-3" ... added before ".srvbak". 0 or
// the Win32 error of the rename; *backup gets the name.
uint32_t move_to_backup(const std::string& path, int64_t now, bool fresh_name, std::string* backup);
// delete_old_backups with another bound on the backups' total, logging
// nothing.
void trim_backups_quietly(const std::string& path, int64_t now, uint64_t max_total);

}  // namespace log_rotate
