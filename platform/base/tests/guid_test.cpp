#include "platform/base/guid.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vyk;

TEST(Guid, ParseAcceptsBothFormsAnyCase) {
  const GUID want{0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
  for (const char* s :
       {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", "6b29fc40-ca47-1067-b31d-00dd010662da",
        "{6b29FC40-Ca47-1067-b31D-00dd010662Da}"}) {
    SCOPED_TRACE(s);
    const auto g = guid_parse(s);
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, want);
    EXPECT_EQ(guid_format(*g), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  }
  EXPECT_EQ(guid_parse(u"{6B29FC40-CA47-1067-B31D-00DD010662DA}"), want);
  EXPECT_EQ(guid_format16(want), u"{6B29FC40-CA47-1067-B31D-00DD010662DA}");

  // The record layout: Data1..3 little-endian, Data4 as bytes.
  const uint8_t bytes[16] = {0x40, 0xFC, 0x29, 0x6B, 0x47, 0xCA, 0x67, 0x10,
                             0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};
  EXPECT_EQ(std::memcmp(&want, bytes, 16), 0);
}

TEST(Guid, ParseRefusesNearMisses) {
  for (const char* s : {
           "",
           "{6B29FC40-CA47-1067-B31D-00DD010662DA",  // one brace
           "6B29FC40-CA47-1067-B31D-00DD010662DA}",
           "{6B29FC40-CA47-1067-B31D-00DD010662DA}x",  // trailing text
           " {6B29FC40-CA47-1067-B31D-00DD010662DA}",
           "6B29FC40CA471067B31D00DD010662DA",      // no hyphens
           "6B29FC4-0CA47-1067-B31D-00DD010662DA",  // hyphen moved
           "6B29FC40-CA47-1067-B31D_00DD010662DA",
           "6B29FC40-CA47-1067-B31D-00DD010662DG",  // not hex
           "6B29FC40-CA47-1067-B31D-00DD010662D",   // short
           "(6B29FC40-CA47-1067-B31D-00DD010662DA)",
           "+B29FC40-CA47-1067-B31D-00DD010662DA",
       }) {
    EXPECT_FALSE(guid_parse(s)) << s;
  }
  // Full-width digits are not hex digits.
  std::u16string wide = u"6B29FC40-CA47-1067-B31D-00DD010662DA";
  wide[0] = u'\uFF16';
  EXPECT_FALSE(guid_parse(wide));
  // A unit whose low byte looks like a hex digit is not one.
  wide[0] = u'\u0136';
  EXPECT_FALSE(guid_parse(wide));
}

TEST(Guid, OrderAndNull) {
  const auto a = *guid_parse("00000000-0000-0000-0000-000000000001");
  const auto b = *guid_parse("00000000-0000-0000-0000-000000000002");
  EXPECT_LT(a, b);
  EXPECT_NE(a, kNullGuid);
  EXPECT_EQ(guid_format(kNullGuid), "{00000000-0000-0000-0000-000000000000}");
}
