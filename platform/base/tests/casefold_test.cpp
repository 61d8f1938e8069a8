#include "platform/base/casefold.h"

#include <gtest/gtest.h>

using namespace vyk;

TEST(Casefold, UpcasePerUnit) {
  const struct {
    char16_t in, upper;
  } cases[] = {
      {u'a', u'A'},     {u'z', u'Z'},     {u'A', u'A'},
      {u'1', u'1'},     {u'_', u'_'},     {0x00E9, 0x00C9},  // é
      {0x00FF, 0x0178},                                      // ÿ leaves Latin-1
      {0x00DF, 0x00DF},                                      // ß has no one-unit upper case
      {0x00B5, 0x039C},                                      // micro sign
      {0x03C3, 0x03A3}, {0x03C2, 0x03A3},                    // both sigmas
      {0x03AC, 0x0386},                                      // ά
      {0x0430, 0x0410},                                      // Cyrillic а
      {0xD800, 0xD800}, {0xDFFF, 0xDFFF},                    // surrogate units stay
  };
  for (const auto& c : cases) EXPECT_EQ(u16_upcase(c.in), c.upper) << std::hex << int(c.in);
  EXPECT_EQ(u16_upcase(std::u16string_view(u"Stra\u00dfe \u03c3\u03bf\u03c6\u03af\u03b1")),
            u"STRA\u00dfE \u03a3\u039f\u03a6\u038a\u0391");
}

TEST(Casefold, CompareIgnoringCase) {
  const struct {
    std::u16string_view a, b;
    int order;
  } cases[] = {
      {u"Software", u"SOFTWARE", 0},
      {u"\u00c4rger", u"\u00e4RGER", 0},
      {u"\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3", u"\u03c3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2",
       0},
      {u"stra\u00dfe", u"STRASSE", 1},  // ß stays itself, above 'S'
      {u"a", u"B", -1},
      {u"abc", u"ABCD", -1},
      {u"a", u"_", -1},  // ordered by upper case: 'A' < '_'
      {u"", u"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a.begin(), c.a.end()));
    EXPECT_EQ(u16_icompare(c.a, c.b), c.order);
    EXPECT_EQ(u16_icompare(c.b, c.a), -c.order);
    EXPECT_EQ(u16_iequal(c.a, c.b), c.order == 0);
  }
  EXPECT_TRUE(u16_istarts_with(u"\\REGISTRY\\Machine", u"\\Registry\\"));
  EXPECT_FALSE(u16_istarts_with(u"\\Reg", u"\\Registry"));
}
