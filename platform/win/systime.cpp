#include "platform/win/systime.h"

#include <sys/time.h>

#include <cmath>
#include <ctime>

namespace {

using vyk::kTicksPerMs;
using vyk::kTicksPerSecond;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600LL;
// Days from 1899-12-30 to 1970-01-01.
constexpr double kOleEpochDays = 25569.0;

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool valid(const SYSTEMTIME& st) {
  return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 &&
         st.wDay >= 1 && st.wDay <= days_in(st.wYear, st.wMonth) && st.wHour < 24 &&
         st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

// Seconds since 1970 of the fields read as UTC.
int64_t utc_seconds(const SYSTEMTIME& st) {
  return days_from_civil(st.wYear, st.wMonth, st.wDay) * 86400 + st.wHour * 3600 + st.wMinute * 60 +
         st.wSecond;
}

void from_tm(const std::tm& t, int ms, SYSTEMTIME* st) {
  st->wYear = static_cast<WORD>(t.tm_year + 1900);
  st->wMonth = static_cast<WORD>(t.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  st->wDay = static_cast<WORD>(t.tm_mday);
  st->wHour = static_cast<WORD>(t.tm_hour);
  st->wMinute = static_cast<WORD>(t.tm_min);
  st->wSecond = static_cast<WORD>(t.tm_sec);
  st->wMilliseconds = static_cast<WORD>(ms);
}

}  // namespace

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (!st || !ft || !valid(*st)) return FALSE;
  *ft = vyk::filetime_from_ticks((utc_seconds(*st) + kEpochDelta) * kTicksPerSecond +
                                 st->wMilliseconds * kTicksPerMs);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  if (!ft || !st) return FALSE;
  const int64_t ticks = vyk::filetime_ticks(*ft);
  if (ticks < 0) return FALSE;
  int64_t secs = ticks / kTicksPerSecond - kEpochDelta;
  int ms = static_cast<int>((ticks % kTicksPerSecond) / kTicksPerMs);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return FALSE;
  from_tm(tm, ms, st);
  return TRUE;
}

void GetSystemTime(SYSTEMTIME* st) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  gmtime_r(&tv.tv_sec, &tm);
  from_tm(tm, static_cast<int>(tv.tv_usec / 1000), st);
}

void GetLocalTime(SYSTEMTIME* st) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  from_tm(tm, static_cast<int>(tv.tv_usec / 1000), st);
}

BOOL SystemTimeToTzSpecificLocalTime(const void*, const SYSTEMTIME* utc, SYSTEMTIME* local) {
  if (!utc || !local || !valid(*utc)) return FALSE;
  std::time_t t = static_cast<std::time_t>(utc_seconds(*utc));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return FALSE;
  from_tm(tm, utc->wMilliseconds, local);
  return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const void*, const SYSTEMTIME* local, SYSTEMTIME* utc) {
  if (!local || !utc || !valid(*local)) return FALSE;
  std::tm tm{};
  tm.tm_year = local->wYear - 1900;
  tm.tm_mon = local->wMonth - 1;
  tm.tm_mday = local->wDay;
  tm.tm_hour = local->wHour;
  tm.tm_min = local->wMinute;
  tm.tm_sec = local->wSecond;
  tm.tm_isdst = -1;
  std::time_t t = mktime(&tm);
  std::tm out{};
  if (!gmtime_r(&t, &out)) return FALSE;
  from_tm(out, local->wMilliseconds, utc);
  return TRUE;
}

BOOL SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date) {
  if (!st || !date || !valid(*st)) return FALSE;
  *date = static_cast<double>(utc_seconds(*st)) / 86400.0 + kOleEpochDays;
  return TRUE;
}

BOOL VariantTimeToSystemTime(DATE date, SYSTEMTIME* st) {
  if (!st) return FALSE;
  // Whole seconds: the clock's resolution for task times.
  int64_t secs = static_cast<int64_t>(std::llround((date - kOleEpochDays) * 86400.0));
  FILETIME ft = vyk::filetime_from_ticks((secs + kEpochDelta) * kTicksPerSecond);
  return FileTimeToSystemTime(&ft, st);
}

namespace vyk::win {

int64_t local_now_ticks() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  FILETIME ft{};
  SystemTimeToFileTime(&st, &ft);
  return vyk::filetime_ticks(ft);
}

int64_t ms_from_ticks(int64_t ticks) {
  return ticks == 0 ? 0 : ticks / kTicksPerMs - kEpochDelta * 1000;
}
int64_t ticks_from_ms(int64_t ms) { return ms == 0 ? 0 : (ms + kEpochDelta * 1000) * kTicksPerMs; }

}  // namespace vyk::win
