// UTF conversions checked against Python's codecs, run at test time. Where
// Python's strict codec accepts, we must give the same result; where it
// refuses, strict decoding must refuse too. Two places follow our own
// defined behaviour, checked explicitly:
//  - UTF-8 that encodes a surrogate code point (ED A0 80): Python's
//    'surrogatepass' would decode it; we refuse it (error 1113).
//  - A lone surrogate in UTF-16: Python's strict UTF-16 refuses it; we encode
//    it as U+FFFD (EF BF BD), which equals Python's decode with 'replace'.
#include "platform/base/utf.h"
#include "platform/base/status.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace vyk;

namespace {

std::string to_hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += {d[c >> 4], d[c & 15]};
  return out;
}

std::string u16_hex_le(std::u16string_view s) {
  std::string b;
  for (char16_t c : s) b += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  return to_hex(b);
}

// For each argument "d:<hex>" (UTF-8 bytes) or "e:<hex>" (UTF-16LE bytes)
// Python prints one line: what its codecs make of it.
const char* kScript = R"PY(
import sys
def run(f):
    try: return f().hex()
    except Exception: return 'ERR'
for a in sys.argv[1:]:
    kind, h = a.split(':')
    b = bytes.fromhex(h)
    if kind == 'd':
        print(run(lambda: b.decode('utf-8').encode('utf-16-le')),
              run(lambda: b.decode('utf-8', 'surrogatepass').encode('utf-16-le', 'surrogatepass')))
    else:
        print(run(lambda: b.decode('utf-16-le').encode('utf-8')),
              run(lambda: b.decode('utf-16-le', 'replace').encode('utf-8')))
)PY";

// Runs the script over args; one pair of answers per argument.
std::vector<std::pair<std::string, std::string>> python(const std::vector<std::string>& args) {
  std::string cmd = "python3 -c '";
  for (const char* p = kScript; *p; ++p) {
    if (*p == '\'')
      cmd += "'\\''";
    else
      cmd += *p;
  }
  cmd += "'";
  for (const auto& a : args) cmd += " " + a;
  std::vector<std::pair<std::string, std::string>> out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char a[4096], b[4096];
  while (std::fscanf(f, "%4095s %4095s", a, b) == 2) out.emplace_back(a, b);
  pclose(f);
  return out;
}

bool have_python() { return std::system("python3 -c pass >/dev/null 2>&1") == 0; }

}  // namespace

TEST(Utf, Utf8DecodingAgreesWithPython) {
  if (!have_python()) GTEST_SKIP() << "python3 not available";
  struct Case {
    const char* what;
    std::string bytes;
    bool encoded_surrogate;  // Python's surrogatepass decodes it; we refuse
  };
  const std::vector<Case> cases = {
      {"ascii", "plain", false},
      {"two to four bytes", "A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", false},
      {"embedded NUL", std::string("a\0b", 3), false},
      {"highest scalar", "\xf4\x8f\xbf\xbf", false},
      {"U+FFFF", "\xef\xbf\xbf", false},
      {"overlong NUL", "\xc0\x80", false},
      {"overlong slash", "\xe0\x80\xaf", false},
      {"overlong 4-byte", "\xf0\x82\x82\xac", false},
      {"high surrogate", "\xed\xa0\x80", true},
      {"low surrogate", "\xed\xbf\xbf", true},
      {"surrogate pair in CESU form", "\xed\xa0\xbd\xed\xb8\x80", true},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"5-byte form", "\xf8\x88\x80\x80\x80", false},
      {"truncated 2", "a\xc3", false},
      {"truncated 3", "\xe4\xb8", false},
      {"truncated 4", "\xf0\x9f\x98", false},
      {"lone continuation", "\x80", false},
      {"bad continuation", "\xc3\x28", false},
      {"0xFF byte", "\xff", false},
  };
  std::vector<std::string> args;
  for (const auto& c : cases) args.push_back("d:" + to_hex(c.bytes));
  const auto py = python(args);
  ASSERT_EQ(py.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    uint32_t err = 0;
    const auto ours = utf8_to_utf16(cases[i].bytes, &err);
    if (py[i].first == "ERR") {
      EXPECT_FALSE(ours);
      EXPECT_EQ(err, ERROR_NO_UNICODE_TRANSLATION);
    } else {
      ASSERT_TRUE(ours);
      EXPECT_EQ(err, ERROR_SUCCESS);
      EXPECT_EQ(u16_hex_le(*ours), py[i].first);
    }
    if (cases[i].encoded_surrogate) {
      EXPECT_NE(py[i].second, "ERR") << "Python's surrogatepass decodes it";
      EXPECT_FALSE(ours) << "we refuse encoded surrogates";
    }
  }
}

TEST(Utf, Utf16EncodingAgreesWithPython) {
  if (!have_python()) GTEST_SKIP() << "python3 not available";
  struct Case {
    const char* what;
    std::u16string units;
  };
  const std::vector<Case> cases = {
      {"ascii", u"plain"},
      {"BMP and pair", u"A\u00e9\u4e2d\U0001F600"},
      {"highest scalar", u"\U0010FFFF"},
      {"lone high", std::u16string{u'a', char16_t(0xD800), u'b'}},
      {"lone low", std::u16string{char16_t(0xDC00)}},
      {"high at end", std::u16string{u'x', char16_t(0xDBFF)}},
      {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)}},
      {"two highs then low", std::u16string{char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)}},
  };
  std::vector<std::string> args;
  for (const auto& c : cases) args.push_back("e:" + u16_hex_le(c.units));
  const auto py = python(args);
  ASSERT_EQ(py.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string ours = to_hex(utf16_to_utf8(cases[i].units));
    if (py[i].first != "ERR") {
      EXPECT_EQ(ours, py[i].first);
    } else {
      // Lone surrogates: Python's strict codec refuses; we give U+FFFD.
      EXPECT_EQ(ours, py[i].second);
      EXPECT_NE(ours.find("efbfbd"), std::string::npos);
    }
  }
}

TEST(Utf, LenientDecodingReplacesEachBadByte) {
  EXPECT_EQ(u16("a\xff"
                "b"),
            u"a\uFFFD"
            "b");
  EXPECT_EQ(u16("\xed\xa0\x80"), u"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(u16("\xc3\xa9"), u"\u00e9");
}
