#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "service/frame/core/utility.h"
#include "tests/support/temp.h"

namespace {

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string HexText(const std::string& t) { return Hex(std::vector<uint8_t>(t.begin(), t.end())); }

// Independent references, written from the definitions: Base64 through
// Python's own codec, the hash step by step in 32-bit arithmetic.
constexpr const char* kReference = R"PY(
import base64, sys
M = 0xFFFFFFFF
def sfh(d):
    n = len(d)
    if n == 0:
        return 0
    h = n & M
    i = 0
    for _ in range(n // 4):
        h = (h + (d[i] | d[i + 1] << 8)) & M
        second = d[i + 2] | d[i + 3] << 8
        h ^= ((second << 11) ^ (h << 16)) & M
        h = (h + (h >> 11)) & M
        i += 4
    r = n & 3
    if r == 3:
        h = (h + (d[i] | d[i + 1] << 8)) & M
        h ^= (h << 16) & M
        h ^= (d[i + 2] << 18) & M
        h = (h + (h >> 11)) & M
    elif r == 2:
        h = (h + (d[i] | d[i + 1] << 8)) & M
        h ^= (h << 11) & M
        h = (h + (h >> 17)) & M
    elif r == 1:
        h = (h + d[i]) & M
        h ^= (h << 10) & M
        h = (h + (h >> 1)) & M
    h ^= (h << 3) & M
    h = (h + (h >> 5)) & M
    h ^= (h << 4) & M
    h = (h + (h >> 17)) & M
    h ^= (h << 25) & M
    h = (h + (h >> 6)) & M
    return h
ALPHA = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
def b64decode(t):
    n = 0
    while n < len(t) and t[n] in ALPHA:
        n += 1
    t = t[:n]
    whole = len(t) // 4 * 4
    out = base64.b64decode(t[:whole])
    rest = len(t) - whole
    if rest >= 2:
        out += base64.b64decode(t[whole:] + b"=" * (4 - rest))
    return out
for line in sys.stdin:
    kind, hexdata = line.split()
    data = bytes.fromhex(hexdata) if hexdata != "-" else b""
    if kind == "E":
        print(base64.b64encode(data).decode() or "-", sfh(data))
    else:
        print(b64decode(data).hex() or "-")
)PY";

// Runs the reference over the request lines and answers its output lines.
std::vector<std::string> RunReference(const std::vector<std::string>& requests) {
  const vyk::test::TempDir dir("vyk-ref");
  if (dir.path().empty()) return {};
  std::string script = dir.str("ref.py"), input = dir.str("in.txt");
  std::ofstream(script) << kReference;
  {
    std::ofstream in(input);
    for (const auto& r : requests) in << r << "\n";
  }
  std::string cmd = "python3 " + script + " < " + input;
  std::vector<std::string> lines;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[1 << 16];
    while (fgets(buf, sizeof buf, p)) {
      std::string l(buf);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      lines.push_back(l);
    }
    pclose(p);
  }
  return lines;
}

TEST(Encoding, Base64AndHashAgreeWithReferenceOnRandomInputs) {
  std::mt19937 rng(20240611);
  std::vector<std::vector<uint8_t>> inputs = {
      {}, {0x80}, {1, 2, 3, 4, 0x80}, {0xFF, 0xFE}, {0xFF, 0xFE, 0xFD}};
  for (int i = 0; i < 400; ++i) {
    std::vector<uint8_t> b(rng() % 70);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    inputs.push_back(b);
  }
  // Decoding inputs: encodings cut at random places and spoilt by a
  // character outside the alphabet.
  std::vector<std::string> texts = {"",         "QQ", "QUI",        "QUJD",
                                    "QUJDRA==", "Q",  "QUJD\nRA==", "QU JD"};
  const std::string junk = " \n\t.-_*=\x80";
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> b(rng() % 40);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    std::string t = Base64Encode(b.data(), b.size());
    if (!t.empty() && rng() % 2) t.resize(rng() % t.size());
    if (rng() % 3 == 0)
      t.insert(t.begin() + (t.empty() ? 0 : rng() % t.size()), junk[rng() % junk.size()]);
    texts.push_back(t);
  }

  std::vector<std::string> requests;
  for (const auto& b : inputs) requests.push_back("E " + (b.empty() ? std::string("-") : Hex(b)));
  for (const auto& t : texts)
    requests.push_back("D " + (t.empty() ? std::string("-") : HexText(t)));
  auto answers = RunReference(requests);
  ASSERT_EQ(answers.size(), requests.size()) << "python3 reference did not run";

  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& b = inputs[i];
    std::string ours = Base64Encode(b.data(), b.size());
    std::ostringstream line;
    line << (ours.empty() ? "-" : ours) << " "
         << SuperFastHash(b.empty() ? nullptr : b.data(), b.size());
    EXPECT_EQ(line.str(), answers[i]) << "input " << Hex(b);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string ours = Hex(Base64Decode(texts[i]));
    EXPECT_EQ(ours.empty() ? "-" : ours, answers[inputs.size() + i])
        << "text \"" << texts[i] << "\"";
  }
}

TEST(Encoding, Base64Edges) {
  const uint8_t ab[] = {'a', 'b'};
  EXPECT_EQ(Base64Encode(ab, 2), "YWI=");
  EXPECT_EQ(Base64Encode(ab, 1), "YQ==");
  EXPECT_EQ(Base64Encode(ab, 0), "");
  char group[4];
  Base64EncodeGroup(ab, 1, group);
  EXPECT_EQ(std::string(group, 4), "YQ==");
  auto text = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
  EXPECT_EQ(text(Base64Decode("YWJj YWJj")), "abc");
  EXPECT_EQ(text(Base64Decode("YWJj\r\nYWJj")), "abc");
  EXPECT_EQ(text(Base64Decode("YWI")), "ab");
  EXPECT_EQ(text(Base64Decode("YQ")), "a");
  EXPECT_EQ(text(Base64Decode("Y")), "");
}

TEST(Encoding, HashOfNothingIsZeroAndTailBytesAreUnsigned) {
  const uint8_t data[] = {1, 2, 3, 4, 0x80};
  EXPECT_EQ(SuperFastHash(nullptr, 5), 0u);
  EXPECT_EQ(SuperFastHash(data, 0), 0u);
  // With 0x80 read as -128 the one-byte tail would differ from 128.
  const uint8_t other[] = {1, 2, 3, 4, 0x7F};
  EXPECT_NE(SuperFastHash(data, 5), SuperFastHash(other, 5));
}

TEST(Numbers, InsertBits) {
  struct Case {
    uint32_t word, mask, value, expected;
  };
  const Case cases[] = {
      {0, 0x0000FF00, 3, 0x300},
      {0x1, 0x0000FF00, 0x1FF, 0x1FF01},  // the value is not masked
      {0, 0, 1, 0x80000000},
      {0xF0, 0x1, 0x5, 0xF5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InsertBits(c.word, c.mask, c.value), c.expected) << std::hex << c.mask;
}

TEST(Numbers, StringToInt64) {
  struct Case {
    const char* text;
    int64_t expected;
  };
  const Case cases[] = {
      {"42", 42},
      {"  \t-17abc", -17},
      {"+5", 5},
      {"", 0},
      {"x1", 0},
      {"-", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"99999999999999999999", INT64_MAX},
      {"-99999999999999999999", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToInt64(c.text), c.expected) << c.text;
}

TEST(Numbers, UuidText) {
  UUID u;
  ASSERT_TRUE(StringToUuid(u"535A8864-C2D9-4337-b49a-B5E35815B9BB", &u));
  EXPECT_EQ(u.Data1, 0x535A8864u);
  EXPECT_EQ(u.Data4[7], 0xBB);
  EXPECT_EQ(UuidToText(u), u"535a8864-c2d9-4337-b49a-b5e35815b9bb");
  for (const char16_t* bad :
       {u"{535A8864-C2D9-4337-B49A-B5E35815B9BB}", u"535A8864C2D94337B49AB5E35815B9BB",
        u"535A8864-C2D9-4337-B49A-B5E35815B9B", u"535A8864-C2D9-4337-B49A-B5E35815B9BG"}) {
    EXPECT_FALSE(StringToUuid(bad, &u));
    EXPECT_EQ(u, vyk::kNullGuid);
  }
  ASSERT_TRUE(StringToUuid(nullptr, &u));
  EXPECT_EQ(UuidToText(u), u"00000000-0000-0000-0000-000000000000");
}

}  // namespace
