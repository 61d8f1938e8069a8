// The compiled signature table against an independent writer
// (signature_writer.py): byte-identical tables, the same answers as Python's
// sets; and the validity check against damaged tables.
#include "service/monitoring/signature_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Bytes Build(uint32_t k, const Bytes& keys) {
  const uint32_t n = static_cast<uint32_t>(keys.size() / k);
  Bytes table(SignatureTableLayout(k, n, nullptr));
  const uint32_t size = BuildSignatureTable(table.data(), table.size(), k, n, keys.data());
  if (size != table.size()) return {};
  return table;
}

TEST(SignatureTableTest, LayoutCases) {
  const struct {
    uint32_t k, n, size, sets, bits;
  } cases[] = {
      {4, 0, 128, 0, 0},
      {4, 10, 296, 4, 0},
      {4, 11, 812, 4, 7},
      {32, 9, 128 + 16 * 32 + 512 + 9 * 32, 16, 7},
      {1, 200, 128 + 32 + 512 + 200, 1, 7},
      {2, 60000, 128 + 64 + 4 * 2048 + 60000, 2, 11},
      {16, 1000000, 128 + 512 + 4 * 32768 + 15000000, 16, 15},
      {0, 5, 0, 0, 0},
      {1, 0, 128, 0, 0},
      {4, 0x40000000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SignatureTableHeader h{};
    EXPECT_EQ(SignatureTableLayout(c.k, c.n, &h), c.size) << c.k << " " << c.n;
    if (!c.size) continue;
    EXPECT_EQ(h.set_count, c.sets) << c.k << " " << c.n;
    EXPECT_EQ(h.bucket_bits, c.bits) << c.k << " " << c.n;
  }
  uint8_t small[64];
  EXPECT_EQ(InitSignatureTable(nullptr, 1000, 4, 1), 0u);
  EXPECT_EQ(InitSignatureTable(small, 35, 4, 0), 0u);
  EXPECT_EQ(InitSignatureTable(small, sizeof small, 4, 0), 0u);  // needs 128
}

TEST(SignatureTableTest, AgreesWithAnIndependentWriter) {
  vyk::test::TempDir dir;
  const std::string listing = vyk::test::run_command(
      "python3 " VYK_SOURCE_DIR_PATH "/service/monitoring/tests/signature_writer.py " +
      dir.path().string());
  std::istringstream lines(listing);
  int cases = 0;
  for (int i, k, n, size, sets, bits; lines >> i >> k >> n >> size >> sets >> bits; ++cases) {
    const std::string base = (dir.path() / std::to_string(i)).string();
    const Bytes keys = ReadAll(base + ".keys");
    const Bytes want = ReadAll(base + ".table");
    ASSERT_EQ(want.size(), static_cast<size_t>(size));
    const Bytes got = Build(k, keys);
    ASSERT_EQ(got.size(), want.size()) << "case " << i;
    EXPECT_TRUE(got == want) << "case " << i << " k " << k << " n " << n;
    // The caller's keys stay as they were.
    EXPECT_TRUE(keys == ReadAll(base + ".keys"));
    ASSERT_TRUE(IsValidSignatureTable(got.data(), got.size(), k)) << i;
    EXPECT_FALSE(IsValidSignatureTable(got.data(), got.size(), k + 1)) << i;
    const Bytes probes = ReadAll(base + ".probes");
    const Bytes expect = ReadAll(base + ".expect");
    ASSERT_EQ(probes.size(), expect.size() * k);
    size_t wrong = 0;
    for (size_t p = 0; p < expect.size(); ++p)
      wrong += FindInSignatureTable(&probes[p * k], got.data(), 0) != (expect[p] == 1);
    EXPECT_EQ(wrong, 0u) << "case " << i;
    // Filled in place, the caller's keys come back in key order.
    if (n > 0) {
      Bytes table(size), in_place = keys;
      ASSERT_EQ(InitSignatureTable(table.data(), table.size(), k, n), static_cast<uint32_t>(size));
      ASSERT_TRUE(FillSignatureTable(table.data(), in_place.data()));
      EXPECT_TRUE(table == want);
      if (bits == 0) {
        EXPECT_TRUE(std::equal(in_place.begin(), in_place.end(), want.begin() + (size - n * k)));
      }
    }
  }
  EXPECT_GE(cases, 9);
}

TEST(SignatureTableTest, RepeatedKeysFailTheBuild) {
  for (uint32_t n : {2u, 11u, 300u}) {
    Bytes keys(n * 4);
    for (uint32_t i = 0; i < n; ++i)
      keys[i * 4] = static_cast<uint8_t>(i), keys[i * 4 + 1] = static_cast<uint8_t>(i >> 8);
    std::memcpy(&keys[(n - 1) * 4], &keys[0], 4);
    Bytes table(SignatureTableLayout(4, n, nullptr));
    EXPECT_EQ(BuildSignatureTable(table.data(), table.size(), 4, n, keys.data()), 0u) << n;
  }
}

TEST(SignatureTableTest, CompareLengthLimitsTheBytesThatCount) {
  std::mt19937 rng(7);
  Bytes keys;
  for (int i = 0; i < 500; ++i)
    for (int b = 0; b < 8; ++b) keys.push_back(static_cast<uint8_t>(b < 4 ? (i * 7 + b) : rng()));
  const Bytes table = Build(8, keys);
  ASSERT_FALSE(table.empty());
  for (int i = 0; i < 500; ++i) {
    // The last byte from another key, so that the byte-value sets, which
    // look at every byte, still let it through.
    Bytes probe(keys.begin() + i * 8, keys.begin() + i * 8 + 8);
    probe[7] = keys[((i + 1) % 500) * 8 + 7];
    if (probe[7] == keys[i * 8 + 7]) continue;
    EXPECT_FALSE(FindInSignatureTable(probe.data(), table.data(), 0));
    EXPECT_TRUE(FindInSignatureTable(probe.data(), table.data(), 4));
    EXPECT_TRUE(FindInSignatureTable(probe.data(), table.data(), 7));
    EXPECT_FALSE(FindInSignatureTable(probe.data(), table.data(), 8));
  }
}

void Put32(Bytes& t, size_t at, uint32_t v) { std::memcpy(&t[at], &v, 4); }

TEST(SignatureTableTest, DamagedTablesAreRefused) {
  Bytes keys;
  for (uint32_t i = 0; i < 40; ++i)
    for (uint32_t b = 0; b < 4; ++b) keys.push_back(static_cast<uint8_t>(i * 13 + b * 101));
  const Bytes good = Build(4, keys);  // sets at 128, buckets (d = 7), rows
  ASSERT_EQ(good.size(), 128u + 128 + 512 + 160);
  ASSERT_TRUE(IsValidSignatureTable(good.data(), good.size(), 4));
  const struct {
    const char* what;
    size_t at;
    uint32_t value;
  } damage[] = {
      {"magic", 0, 18004},
      {"header size below 36", 4, 35},
      {"header size past the end", 4, 100000},
      {"key size", 8, 8},
      {"more sets than key bytes", 20, 5},
      {"sets past the end", 16, 900},
      {"sets inside the header", 16, 64},
      {"no sets but a count", 16, 0},
      {"bucket bits beyond 24", 28, 25},
      {"bucket bits covering the key", 28, 32},
      {"buckets past the end", 24, 600},
      {"bucket bits without an index", 24, 0},
      {"rows past the end", 32, 800},
      {"no rows but keys", 32, 0},
      {"more keys than rows", 12, 41},
      {"a bucket entry past the key count", 256 + 4 * 100, 41},
      {"a falling bucket entry", 256 + 4 * 2, 39},
  };
  for (const auto& d : damage) {
    Bytes t = good;
    Put32(t, d.at, d.value);
    EXPECT_FALSE(IsValidSignatureTable(t.data(), t.size(), 4)) << d.what;
  }
  EXPECT_FALSE(IsValidSignatureTable(good.data(), good.size() - 1, 4));
  EXPECT_FALSE(IsValidSignatureTable(good.data(), 127, 4));
  EXPECT_FALSE(IsValidSignatureTable(nullptr, good.size(), 4));
  EXPECT_FALSE(IsValidSignatureTable(good.data(), good.size(), 0));
  // An empty table is valid and holds nothing.
  const Bytes empty = Build(4, {});
  ASSERT_EQ(empty.size(), 128u);
  EXPECT_TRUE(IsValidSignatureTable(empty.data(), empty.size(), 4));
  EXPECT_FALSE(FindInSignatureTable(keys.data(), empty.data(), 0));
}

}  // namespace
