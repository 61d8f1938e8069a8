#include "platform/base/filetime.h"

namespace vyk {
namespace {

// Floor division: ticks before 1970 give earlier, not later, Unix times.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

int64_t ticks_from_timespec(const timespec& ts) {
  return ticks_from_unix_seconds(ts.tv_sec) + floor_div(ts.tv_nsec, 100);
}

int64_t unix_seconds_from_ticks(int64_t ticks) {
  return floor_div(ticks - kFiletimeUnixEpoch, kTicksPerSecond);
}

int64_t unix_ms_from_ticks(int64_t ticks) {
  return floor_div(ticks - kFiletimeUnixEpoch, kTicksPerMs);
}

timespec timespec_from_ticks(int64_t ticks) {
  const int64_t rel = ticks - kFiletimeUnixEpoch;
  const int64_t s = floor_div(rel, kTicksPerSecond);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>((rel - s * kTicksPerSecond) * 100);
  return ts;
}

int64_t now_ticks() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ticks_from_timespec(ts);
}

}  // namespace vyk
