#include "platform/base/status.h"
#include "platform/base/utf.h"

#include <gtest/gtest.h>

using namespace vyk;

TEST(Utf, RoundTripAndLoneSurrogate) {
  EXPECT_EQ(utf16_to_utf8(u"A\u00e9\u4e2d\U0001F600"), "A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  EXPECT_EQ(*utf8_to_utf16("A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"), u"A\u00e9\u4e2d\U0001F600");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(utf16_to_utf8(lone), "a\xef\xbf\xbd" "b");
  uint32_t err = 0;
  EXPECT_FALSE(utf8_to_utf16("\xc0\x80", &err));
  EXPECT_EQ(err, ERROR_NO_UNICODE_TRANSLATION);
}
