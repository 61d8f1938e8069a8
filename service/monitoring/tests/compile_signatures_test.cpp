// The signature group compiler: its five result texts, the head, and the
// keys of each kind as found in the table behind the head.
#include "service/monitoring/compile_signatures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/monitoring/signature_table.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Result {
  std::u16string text;  // empty on success
  Bytes block;
};

int g_allocations = 0;
void* CountedAllocate(size_t n) {
  ++g_allocations;
  return std::malloc(n);
}
void* NoMemory(size_t) { return nullptr; }

Result Compile(int32_t kind, const std::vector<std::string>& entries,
               const std::u16string& name = u"EXCLUDED_IP_GROUP1",
               const std::u16string& spec = u"") {
  Result r;
  void* out = reinterpret_cast<void*>(1);
  uint32_t size = 7;
  g_allocations = 0;
  const char16_t* text = CompileSignatures(name, kind, spec, entries, CountedAllocate, &out, &size);
  if (text) {
    r.text = text;
    EXPECT_EQ(out, reinterpret_cast<void*>(1));
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(g_allocations, 0);
    return r;
  }
  EXPECT_EQ(g_allocations, 1);
  r.block.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + size);
  std::free(out);
  return r;
}

uint32_t KeyCount(const Result& r) {
  uint32_t n;
  std::memcpy(&n, r.block.data() + 1024 + 12, 4);
  return n;
}

bool Holds(const Result& r, uint32_t k, const Bytes& key) {
  const uint8_t* table = r.block.data() + 1024;
  return IsValidSignatureTable(table, r.block.size() - 1024, k) &&
         FindInSignatureTable(key.data(), table, 0);
}

std::u16string Units(const Bytes& b, size_t at, size_t n) {
  std::u16string s;
  for (size_t i = 0; i < n; ++i)
    s.push_back(static_cast<char16_t>(b[at + 2 * i] | b[at + 2 * i + 1] << 8));
  return s;
}

TEST(CompileSignaturesTest, ResultTexts) {
  const struct {
    int32_t kind;
    std::vector<std::string> entries;
    const char16_t* text;
  } cases[] = {
      {1, {}, u"EMPTY IP SET"},
      {3, {}, u"EMPTY IP SET"},
      {7, {}, u"EMPTY IP SET"},
      {1, {"1.2.3"}, u"WRONG SIGNATURE GROUP"},
      {1, {"10.0.0.1", "a.b.c.d"}, u"WRONG SIGNATURE GROUP"},
      {1, {"1 .2.3.4"}, u"WRONG SIGNATURE GROUP"},
      {2, {"1:2:3:4:5:6:7:8:9:10:11:12:13:14:15"}, u"WRONG SIGNATURE GROUP"},
      {3, {"GGGGGGGG"}, u"WRONG SIGNATURE GROUP"},
      {3, {"0A1B2C3D0A1B"}, u"WRONG SIGNATURE GROUP"},
      {3, {"0A1B2C3D", "0A1B2C3D0A1B2C3D"}, u"NOT ALL SIGNATURES HAVE SAME SIZE"},
      {3, {"", "", ""}, u"NO SIGNATURES"},
      {9, {"1.2.3.4"}, u"NO SIGNATURES"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compile(c.kind, c.entries).text, c.text) << c.kind;

  void* out = reinterpret_cast<void*>(1);
  uint32_t size = 7;
  EXPECT_EQ(std::u16string(CompileSignatures(u"G", 1, u"", {"1.1.1.1"}, NoMemory, &out, &size)),
            u"ERROR IN SIGNATURES GENERATION");
  EXPECT_EQ(out, reinterpret_cast<void*>(1));
}

TEST(CompileSignaturesTest, KeysOfEachKind) {
  // IPv4: bytes in written order; repeats count once; empty entries pass.
  const Result v4 = Compile(1, {"10.0.0.1", "", "10.0.0.1", " 192.168.1.20", "1.2.3.4x"});
  ASSERT_TRUE(v4.text.empty());
  EXPECT_EQ(KeyCount(v4), 3u);
  EXPECT_TRUE(Holds(v4, 4, {10, 0, 0, 1}));
  EXPECT_TRUE(Holds(v4, 4, {192, 168, 1, 20}));
  EXPECT_TRUE(Holds(v4, 4, {1, 2, 3, 4}));
  EXPECT_FALSE(Holds(v4, 4, {1, 0, 0, 10}));
  // Numbers beyond a byte overlap as the 32-bit sum says.
  const Result wide = Compile(1, {"256.0.0.0"});
  EXPECT_TRUE(Holds(wide, 4, {0, 1, 0, 0}));

  // Only empty entries: a table with no keys.
  const Result none = Compile(1, {"", ""});
  ASSERT_TRUE(none.text.empty());
  EXPECT_EQ(none.block.size(), 1024u + 128);
  EXPECT_EQ(KeyCount(none), 0u);

  // 16-byte addresses keep the low 8 bits of each number.
  const Result v6 = Compile(2, {"1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:300"});
  ASSERT_TRUE(v6.text.empty());
  EXPECT_TRUE(Holds(v6, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 44}));

  // Hexadecimal: most significant byte first, groups of eight digits.
  const Result hex = Compile(3, {"0A1B2C3D", "ffffffff", "", "0a1b2c3d"});
  ASSERT_TRUE(hex.text.empty());
  EXPECT_EQ(KeyCount(hex), 2u);
  EXPECT_TRUE(Holds(hex, 4, {0x0A, 0x1B, 0x2C, 0x3D}));
  EXPECT_TRUE(Holds(hex, 4, {0xFF, 0xFF, 0xFF, 0xFF}));
  const Result long_hex = Compile(3, {"0102030405060708", "1112131415161718"});
  EXPECT_TRUE(Holds(long_hex, 8, {1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(CompileSignaturesTest, TheHeadNamesTheGroupAndItsKeys) {
  const Result plain = Compile(1, {"1.1.1.1"}, u"EXCLUDED_IP_GROUP1");
  ASSERT_TRUE(plain.text.empty());
  EXPECT_EQ(Units(plain.block, 0, 19), std::u16string(u"EXCLUDED_IP_GROUP1") + u'\0');
  EXPECT_EQ(Units(plain.block, 512, 4), std::u16string(u"1:0") + u'\0');
  for (size_t i = 2 * 19; i < 512; ++i) ASSERT_EQ(plain.block[i], 0) << i;
  EXPECT_EQ(plain.block.size(), 1024u + SignatureTableLayout(4, 1, nullptr));

  const std::u16string long_name(300, u'n'), long_spec(270, u's');
  const Result cut = Compile(1, {"1.1.1.1"}, long_name, long_spec);
  ASSERT_TRUE(cut.text.empty());
  EXPECT_EQ(Units(cut.block, 0, 256), long_name.substr(0, 256));
  EXPECT_EQ(Units(cut.block, 512, 256), long_spec.substr(0, 256));
  const Result spec = Compile(1, {"1.1.1.1"}, u"G", u"4:1");
  EXPECT_EQ(Units(spec.block, 512, 4), std::u16string(u"4:1") + u'\0');
}

}  // namespace
