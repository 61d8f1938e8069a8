// Rotation of the service log at start: a log older than 7 days (by its
// creation time) or larger than 10 MiB becomes "<log>.<local time>.srvbak";
// backups older than 31 days in the log's folder are deleted, and the oldest
// of the rest while all of them together take more than 100 MiB.
#pragma once
#include <cstdint>
#include <functional>

namespace log_rotate {

// Wall-clock milliseconds since 1970-01-01 UTC. An empty clock is the
// system clock; tests pass their own.
using Clock = std::function<int64_t()>;

constexpr int64_t kMaxAgeMs = 604800000;       // 7 days
constexpr uint64_t kMaxSize = 10485760;         // 10 MiB
constexpr int64_t kBackupMaxAgeMs = 2678400000; // 31 days
constexpr uint64_t kBackupsMaxTotal = 104857600; // 100 MiB of backups in one folder

// log_path is a host path. true unless a needed rename failed.
bool rotate_if_needed(const char16_t* log_path, const Clock& now = {});

// Deletes every "*.srvbak" in the log's folder, whichever log it came from,
// whose creation time is more than 31 days in the past; then, oldest first,
// backups until the others take at most kBackupsMaxTotal (the newest stays
// whatever its size).
void delete_old_backups(const char16_t* log_path, const Clock& now = {});

}  // namespace log_rotate
