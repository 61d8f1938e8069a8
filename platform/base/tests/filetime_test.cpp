#include "platform/base/filetime.h"

#include <gtest/gtest.h>

using namespace vyk;

TEST(Filetime, UnixConversions) {
  EXPECT_EQ(ticks_from_unix_seconds(0), 116444736000000000);
  const struct {
    int64_t seconds;
    int64_t ticks;
  } cases[] = {
      {0, 116444736000000000},
      {1, 116444736010000000},
      {-1, 116444735990000000},
      {2147483648, 137919572480000000},     // past 32-bit time_t
      {253402300799, 2650467743990000000},  // 9999-12-31 23:59:59
      {-11644473600, 0},                    // 1601-01-01
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(ticks_from_unix_seconds(c.seconds), c.ticks);
    EXPECT_EQ(unix_seconds_from_ticks(c.ticks), c.seconds);
    EXPECT_EQ(unix_ms_from_ticks(ticks_from_unix_ms(c.seconds * 1000 + 999)),
              c.seconds * 1000 + 999);
    const timespec ts = timespec_from_ticks(c.ticks + 1234567);
    EXPECT_EQ(ts.tv_sec, c.seconds);
    EXPECT_EQ(ts.tv_nsec, 123456700);
    EXPECT_EQ(ticks_from_timespec(ts), c.ticks + 1234567);
    EXPECT_EQ(filetime_ticks(filetime_from_ticks(c.ticks)), c.ticks);
  }
}

TEST(Filetime, BeforeUnixEpochRoundsDown) {
  // 100 ns before 1970 is in second -1 and millisecond -1, not 0.
  EXPECT_EQ(unix_seconds_from_ticks(kFiletimeUnixEpoch - 1), -1);
  EXPECT_EQ(unix_ms_from_ticks(kFiletimeUnixEpoch - 1), -1);
  const timespec ts = timespec_from_ticks(kFiletimeUnixEpoch - 1);
  EXPECT_EQ(ts.tv_sec, -1);
  EXPECT_EQ(ts.tv_nsec, 999999900);
  // Nanoseconds below 100 are dropped.
  EXPECT_EQ(ticks_from_timespec(timespec{0, 199}), kFiletimeUnixEpoch + 1);
}

TEST(Filetime, HalvesAndNow) {
  const FILETIME ft = filetime_from_ticks(0x0123456789ABCDEF);
  EXPECT_EQ(ft.dwLowDateTime, 0x89ABCDEFu);
  EXPECT_EQ(ft.dwHighDateTime, 0x01234567u);
  EXPECT_EQ(filetime_ticks(FILETIME{0xFFFFFFFFu, 0}), 0xFFFFFFFF);
  const int64_t now = unix_seconds_from_ticks(now_ticks());
  EXPECT_LE(std::abs(now - static_cast<int64_t>(time(nullptr))), 2);
}
