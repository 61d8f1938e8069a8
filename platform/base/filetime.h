// Windows time: 100-ns ticks since 1601-01-01 UTC, kept in FILETIME records
// as two 32-bit halves or as one signed 64-bit count (LARGE_INTEGER, the
// kernel's form). Conversions to Unix time round toward negative infinity,
// so times before 1970 stay ordered.
#pragma once
#include <cstdint>
#include <ctime>

#include "platform/base/wintypes.h"

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

namespace vyk {

// Ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kFiletimeUnixEpoch = 116444736000000000;
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMs = 10000;

constexpr int64_t filetime_ticks(FILETIME ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
constexpr FILETIME filetime_from_ticks(int64_t ticks) {
  const auto u = static_cast<uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

constexpr int64_t ticks_from_unix_seconds(int64_t s) {
  return s * kTicksPerSecond + kFiletimeUnixEpoch;
}
constexpr int64_t ticks_from_unix_ms(int64_t ms) { return ms * kTicksPerMs + kFiletimeUnixEpoch; }
int64_t ticks_from_timespec(const timespec& ts);

int64_t unix_seconds_from_ticks(int64_t ticks);
int64_t unix_ms_from_ticks(int64_t ticks);
timespec timespec_from_ticks(int64_t ticks);

// The current time (CLOCK_REALTIME) in ticks, as GetSystemTimeAsFileTime.
int64_t now_ticks();
inline FILETIME filetime_now() { return filetime_from_ticks(now_ticks()); }

}  // namespace vyk
