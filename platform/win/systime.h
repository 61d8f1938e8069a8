// Calendar times: SYSTEMTIME, its FILETIME form, and the machine's local
// time (the host's time zone, TZ).
#pragma once
#include <cstdint>

#include "platform/base/filetime.h"
#include "platform/base/wintypes.h"

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// FALSE for a field out of range (month 1-12, day within the month, ...).
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);
// UTC to the machine's local time and back (the zone argument of Windows
// is always the current one here).
BOOL SystemTimeToTzSpecificLocalTime(const void* zone, const SYSTEMTIME* utc, SYSTEMTIME* local);
BOOL TzSpecificLocalTimeToSystemTime(const void* zone, const SYSTEMTIME* local, SYSTEMTIME* utc);

// OLE automation dates: days since 1899-12-30 00:00, the fraction the time
// of day. 0 is "no date" for the callers here.
using DATE = double;
BOOL SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date);
BOOL VariantTimeToSystemTime(DATE date, SYSTEMTIME* st);

namespace vyk::win {
// Local wall-clock now, as FILETIME ticks (no zone conversion).
int64_t local_now_ticks();
// Ticks <-> milliseconds since 1970; 0 stays 0 both ways.
int64_t ms_from_ticks(int64_t ticks);
int64_t ticks_from_ms(int64_t ms);
}  // namespace vyk::win
