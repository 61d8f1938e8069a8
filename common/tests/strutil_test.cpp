#include "common/strutil.h"

#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>

#include "common/win_error.h"
#include "common/win_paths.h"

namespace {

TEST(Strutil, Utf8Conversions) {
  struct Case {
    std::u16string wide;
    std::string narrow;
  } cases[] = {
      {u"", ""},
      {u"plain", "plain"},
      {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},  // surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strutil::to_utf8(c.wide), c.narrow);
    EXPECT_EQ(strutil::from_utf8(c.narrow), c.wide);
  }
  // A lone surrogate cannot be encoded: it becomes U+FFFD.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(strutil::to_utf8(lone),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(strutil::to_utf8(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(strutil::from_utf8(static_cast<const char*>(nullptr)), u"");

  const char16_t* w = u"abc";
  EXPECT_EQ(strutil::to_utf8(w + 1, w + 1), "");
  EXPECT_THROW(strutil::to_utf8(w + 2, w), std::invalid_argument);
  EXPECT_THROW(strutil::to_utf8(nullptr, w), std::invalid_argument);
  const char* n = "abc";
  EXPECT_THROW(strutil::from_utf8(n + 2, n), std::invalid_argument);

  for (const char* bad : {"\x80", "a\xc3", "\xc0\xaf", "\xed\xa0\x80"}) {
    try {
      strutil::from_utf8(std::string(bad));
      ADD_FAILURE() << "no error for invalid UTF-8";
    } catch (const win::os_error& e) {
      EXPECT_EQ(e.code(), 1113u);
      EXPECT_STREQ(e.what(),
                   "strutil::from_utf8: No mapping for the Unicode character exists. (1113)");
    }
  }
}

TEST(Strutil, OsErrorText) {
  win::os_error known("win::get_special_path", 5, "while asking");
  EXPECT_STREQ(known.what(), "win::get_special_path: Access is denied. (5): while asking");
  win::os_error unknown("place", 123456);
  EXPECT_STREQ(unknown.what(), "place: unknown error (123456)");
  const service_error& base = known;  // callers catch the service's base
  EXPECT_NE(std::string(base.what()).find("(5)"), std::string::npos);
}

TEST(Strutil, CaseMapping) {
  const std::u16string mixed = u"Stra\u00dfe \u00c4\u00e4 \u00ff \u0130 \U00010400 Abc";
  EXPECT_EQ(strutil::utf16_upper(mixed), u"STRA\u00dfE \u00c4\u00c4 \u0178 \u0130 \U00010400 ABC");
  EXPECT_EQ(strutil::utf16_lower(mixed), u"stra\u00dfe \u00e4\u00e4 \u00ff i \U00010400 abc");
  EXPECT_EQ(strutil::utf16_upper(static_cast<const char16_t*>(nullptr)), u"");

  std::u16string s = u"MiXeD \u0416";
  strutil::utf16_lower_inplace(s.data(), s.data() + s.size());
  EXPECT_EQ(s, u"mixed \u0436");
  strutil::utf16_upper_inplace(s.data() + 1, s.data() + 3);
  EXPECT_EQ(s, u"mIXed \u0436");
  strutil::utf16_upper_inplace(s.data(), s.data());  // empty: nothing

  char16_t* p = s.data();
  EXPECT_THROW(strutil::utf16_lower(p + 2, p), std::logic_error);
  EXPECT_THROW(strutil::utf16_upper(nullptr, p), std::logic_error);
  EXPECT_THROW(strutil::utf16_upper_inplace(p + 2, p), std::logic_error);
  EXPECT_THROW(strutil::utf16_lower_inplace(nullptr, nullptr), std::logic_error);

  EXPECT_EQ(strutil::ascii_upper("abc-\xc3\xa4-xyz"), "ABC-\xc3\xa4-XYZ");
  EXPECT_EQ(strutil::ascii_upper(static_cast<const char*>(nullptr)), "");
  const char* a = "ab";
  EXPECT_THROW(strutil::ascii_upper(a + 1, a), std::logic_error);
}

TEST(Strutil, LocaleCodePage) {
  EXPECT_EQ(strutil::from_mbcs("plain text"), u"plain text");
  EXPECT_EQ(strutil::to_mbcs(u"plain text"), "plain text");
  // The C locale: every byte is the character of its value both ways (an
  // interface password's digest text is stored so); beyond 0xFF nothing.
  std::string bytes;
  std::u16string chars;
  for (int b = 1; b < 256; ++b) {
    bytes += static_cast<char>(b);
    chars += static_cast<char16_t>(b);
  }
  EXPECT_EQ(strutil::to_mbcs(chars), bytes);
  EXPECT_EQ(strutil::from_mbcs(bytes), chars);
  EXPECT_EQ(strutil::to_mbcs(u"a\u0100"), "");
  EXPECT_EQ(strutil::from_mbcs(std::string("ab\0c", 4)), u"ab");
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  EXPECT_EQ(strutil::from_mbcs("\xc3\xa9\xf0\x9f\x98\x80"), u"\u00e9\U0001F600");
  EXPECT_EQ(strutil::to_mbcs(u"\u00e9\U0001F600"), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(strutil::from_mbcs("bad \xff"), u"");  // cannot be converted
  std::setlocale(LC_ALL, "C");
}

TEST(Strutil, FileApiCodePage) {
  // 1252: the 0x80 block differs from Latin-1; unmappable units become '?'.
  EXPECT_EQ(win::from_pathname_cp("\x80\xe9\x9f\x81 x"), u"\u20ac\u00e9\u0178\u0081 x");
  EXPECT_EQ(win::to_pathname_cp(u"\u20ac\u00e9\u0178 \u65e5\U0001F600"), "\x80\xe9\x9f ??");
  EXPECT_EQ(win::from_pathname_cp(nullptr), u"");
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(win::to_pathname_cp(win::from_pathname_cp(all.c_str()).c_str()), all);
}

}  // namespace
