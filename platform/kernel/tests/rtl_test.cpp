// Counted strings, the formatters and calendar time.
#include <cstring>

#include "platform/base/utf.h"
#include "platform/kernel/tests/fixture.h"

namespace vyk::kernel::test {
namespace {

class RtlTest : public KernelTest {};

TEST_F(RtlTest, CompareAndEqualFoldCase) {
  struct Case {
    std::u16string a, b;
    bool ci;
    int sign;
  };
  const Case cases[] = {
      {u"\\??\\C:", u"\\??\\c:", true, 0},
      {u"\\??\\C:", u"\\??\\c:", false, -1},
      {u"abc", u"abcd", true, -1},
      {u"ABD", u"abc", true, 1},
      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true, 0},  // Latin-1 letters fold too
      {u"", u"", false, 0},
  };
  for (const auto& c : cases) {
    UNICODE_STRING a = us(c.a), b = us(c.b);
    LONG r = RtlCompareUnicodeString(&a, &b, c.ci);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << vyk::u8(c.a) << " vs " << vyk::u8(c.b);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.ci), c.sign == 0);
  }
}

TEST_F(RtlTest, CopyAppendAndUpcaseRespectCapacity) {
  WCHAR buf[8];
  UNICODE_STRING dst{0, sizeof buf, buf};
  UNICODE_STRING src = RTL_CONSTANT_STRING(u"\\??\\");
  RtlCopyUnicodeString(&dst, &src);
  EXPECT_EQ(dst.Length, 8);
  EXPECT_EQ(buf[4], 0) << "terminated when there is room";
  EXPECT_EQ(RtlAppendUnicodeToString(&dst, u"C:"), STATUS_SUCCESS);
  EXPECT_EQ(RtlAppendUnicodeToString(&dst, u"\\xy"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::u16string(dst.Buffer, dst.Length / 2), u"\\??\\C:");
  UNICODE_STRING tail = RTL_CONSTANT_STRING(u"\\a");
  EXPECT_EQ(RtlAppendUnicodeStringToString(&dst, &tail), STATUS_SUCCESS);
  EXPECT_EQ(dst.Length, 16);  // full: no terminator

  UNICODE_STRING long_src = RTL_CONSTANT_STRING(u"0123456789");
  RtlCopyUnicodeString(&dst, &long_src);
  EXPECT_EQ(dst.Length, 16) << "copy cuts at the capacity";

  UNICODE_STRING lower = RTL_CONSTANT_STRING(u"\\device\\harddiskvolume1"), upper;
  ASSERT_EQ(RtlUpcaseUnicodeString(&upper, &lower, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(upper.Buffer, upper.Length / 2), u"\\DEVICE\\HARDDISKVOLUME1");
  RtlFreeUnicodeString(&upper);
  WCHAR small[4];
  UNICODE_STRING tiny{0, sizeof small, small};
  EXPECT_EQ(RtlUpcaseUnicodeString(&tiny, &lower, FALSE), STATUS_BUFFER_OVERFLOW);
}

TEST_F(RtlTest, NumbersToAndFromText) {
  WCHAR buf[12];
  UNICODE_STRING s{0, sizeof buf, buf};
  struct Case {
    ULONG value, base;
    std::u16string text;
  };
  for (const Case& c : {Case{0, 10, u"0"}, Case{12739, 0, u"12739"}, Case{255, 16, u"FF"},
                        Case{5, 2, u"101"}, Case{8, 8, u"10"}}) {
    ASSERT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buf, s.Length / 2), c.text);
    ULONG back = 0;
    ASSERT_EQ(RtlUnicodeStringToInteger(&s, c.base, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, c.value);
  }
  EXPECT_EQ(RtlIntegerToUnicodeString(1, 7, &s), STATUS_INVALID_PARAMETER);
  UNICODE_STRING two{0, 4, buf};
  EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &two), STATUS_BUFFER_OVERFLOW);
  UNICODE_STRING hex = RTL_CONSTANT_STRING(u"  0x1A");
  ULONG v = 0;
  EXPECT_EQ(RtlUnicodeStringToInteger(&hex, 0, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 26u);
}

TEST_F(RtlTest, WideFormatterDirectives) {
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\HarddiskVolume1");
  struct Case {
    std::u16string expected;
    std::u16string got;
  };
  auto fmt = [](const char16_t* f, auto... args) {
    WCHAR buf[128];
    EXPECT_EQ(RtlStringCbPrintfW(buf, sizeof buf, f, args...), STATUS_SUCCESS);
    return std::u16string(buf);
  };
  const Case cases[] = {
      {u"\\??\\C:", fmt(u"\\??\\%c:", u'C')},
      {u"\\Device\\OTPVolumeF", fmt(u"\\Device\\OTPVolume%c", 'A' + 5)},
      {u"\\DosDevices\\Z:", fmt(u"\\DosDevices\\%c:", u'Z')},
      {u"\\Device\\Harddisk0\\Partition0", fmt(u"\\Device\\Harddisk%d\\Partition0", 0)},
      {u"name \\Device\\HarddiskVolume1!", fmt(u"name %wZ!", &name)},
      {u"[  0x0000002a]", fmt(u"[%#12.8x]", 42)},
      {u"-7 4294967289 FFFFFFF9 00ff", fmt(u"%d %u %X %04x", -7, -7, -7, 255)},
      {u"big 12345678901", fmt(u"big %I64d", 12345678901LL)},
      {u"ws wide hs narrow", fmt(u"%s %s %hs %S", u"ws", u"wide", "hs", "narrow")},
      {u"%|x   |", fmt(u"%%|%-4s|", u"x")},
  };
  for (const auto& c : cases) EXPECT_EQ(vyk::u8(c.got), vyk::u8(c.expected));
}

TEST_F(RtlTest, NarrowFormatterAndTruncation) {
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"C:\\Windows");
  char buf[64];
  ASSERT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "MC_ReadFile :%d(0x%8x).\n", 1853, 0xC000009A),
            STATUS_SUCCESS);
  EXPECT_STREQ(buf, "MC_ReadFile :1853(0xc000009a).\n");
  ASSERT_EQ(
      RtlStringCbPrintfA(buf, sizeof buf, "%s (%d): EPSP %08x %c %wZ\n", "epsp", 12, 7, 'D', &name),
      STATUS_SUCCESS);
  EXPECT_STREQ(buf, "epsp (12): EPSP 00000007 D C:\\Windows\n");
  char small[8];
  EXPECT_EQ(RtlStringCbPrintfA(small, sizeof small, "%s", "0123456789"), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(small, "0123456");
  EXPECT_EQ(RtlStringCbPrintfA(small, 0, "x"), STATUS_INVALID_PARAMETER);
  WCHAR wide[4];
  EXPECT_EQ(RtlStringCbPrintfW(wide, sizeof wide, u"%s", u"abcdef"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(wide), u"abc");
}

TEST_F(RtlTest, TimeFieldsRoundTripWithWeekday) {
  struct Case {
    TIME_FIELDS fields;
  };
  // 2024-02-29 13:45:06.789 was a Thursday; 1601-01-01 a Monday.
  TIME_FIELDS cases[] = {{2024, 2, 29, 13, 45, 6, 789, 4},
                         {1601, 1, 1, 0, 0, 0, 0, 1},
                         {2000, 12, 31, 23, 59, 59, 999, 0}};
  for (TIME_FIELDS expected : cases) {
    LARGE_INTEGER t;
    ASSERT_TRUE(RtlTimeFieldsToTime(&expected, &t));
    TIME_FIELDS got;
    RtlTimeToTimeFields(&t, &got);
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
        << expected.Year << "-" << expected.Month;
  }
  TIME_FIELDS bad{2023, 2, 29, 0, 0, 0, 0, 0};
  LARGE_INTEGER t;
  EXPECT_FALSE(RtlTimeFieldsToTime(&bad, &t));
  // 1970-01-01 is the Unix epoch.
  TIME_FIELDS epoch{1970, 1, 1, 0, 0, 0, 0, 0};
  ASSERT_TRUE(RtlTimeFieldsToTime(&epoch, &t));
  EXPECT_EQ(t.QuadPart, 116444736000000000LL);
}

TEST_F(RtlTest, LocalTimeUsesTheInjectedClockAndBias) {
  TIME_FIELDS noon{2024, 6, 2, 12, 0, 0, 0, 0};  // a Sunday
  LARGE_INTEGER t;
  ASSERT_TRUE(RtlTimeFieldsToTime(&noon, &t));
  rt().set_clock([v = t.QuadPart] { return v; });
  rt().set_time_zone_bias(-5 * 60);
  LARGE_INTEGER now, local;
  KeQuerySystemTime(&now);
  EXPECT_EQ(now.QuadPart, t.QuadPart);
  ExSystemTimeToLocalTime(&now, &local);
  TIME_FIELDS f;
  RtlTimeToTimeFields(&local, &f);
  EXPECT_EQ(f.Hour, 7);
  EXPECT_EQ(f.Weekday, 0);
  LARGE_INTEGER back;
  ExLocalTimeToSystemTime(&local, &back);
  EXPECT_EQ(back.QuadPart, now.QuadPart);
}

}  // namespace
}  // namespace vyk::kernel::test
