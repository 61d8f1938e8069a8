// The shared digests against Python's hashlib, zlib and binascii, over the
// lengths around the padding boundaries and fed in uneven pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "service/comm/digests.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace {

std::string Hex(const uint8_t* d, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}

// Feeds data in pieces of 1 to 97 bytes.
template <class F>
void Pieces(const std::string& data, F feed) {
  std::mt19937 rng(static_cast<unsigned>(data.size()));
  for (size_t at = 0; at < data.size();) {
    const size_t n = std::min(data.size() - at, size_t{1} + rng() % 97);
    feed(data.data() + at, n);
    at += n;
  }
}

TEST(DigestsTest, EveryDigestEqualsPythonsAtThePaddingBoundaries) {
  vyk::test::TempDir dir("digests");
  for (size_t n :
       {size_t{0}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65}, size_t{1} << 20}) {
    SCOPED_TRACE("length " + std::to_string(n));
    const std::string data = vyk::test::random_bytes(n, static_cast<unsigned>(n) + 1);
    const std::string file = dir.str("data.bin");
    vyk::test::write_all(file, data);

    char crc_text[16];
    std::snprintf(crc_text, sizeof crc_text, "%08x", crc32_update(0, data.data(), data.size()));
    const size_t half = n / 3;
    EXPECT_EQ(crc32_update(crc32_update(0, data.data(), half), data.data() + half, n - half),
              crc32_update(0, data.data(), n))
        << "two calls equal one";

    Sha1Context sha1;
    sha1_reset(&sha1);
    Pieces(data, [&](const char* p, size_t k) { EXPECT_TRUE(sha1_input(&sha1, p, k)); });
    ASSERT_EQ(sha1_result(&sha1), 1);
    uint8_t d1[20], d1b[20];
    sha1_digest_bytes(&sha1, d1);
    sha1_buffer(data.data(), n, d1b);
    EXPECT_EQ(Hex(d1, 20), Hex(d1b, 20));

    Md5Context md5;
    MD5Init(&md5);
    Pieces(data, [&](const char* p, size_t k) { MD5Update(&md5, p, k); });
    uint8_t d5[16];
    MD5Final(d5, &md5);
    std::string upper = Hex(d5, 16);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(Md5HexDigest(data.data(), n), upper);

    Sha256Context sha256;
    sha256_init(&sha256);
    Pieces(data, [&](const char* p, size_t k) { sha256_update(&sha256, p, k); });
    uint8_t d256[32], d256b[32];
    sha256_final(&sha256, d256);
    sha256_buffer(data.data(), n, d256b);
    EXPECT_EQ(Hex(d256, 32), Hex(d256b, 32));

    const std::string ours =
        std::string(crc_text) + " " + Hex(d1, 20) + " " + Hex(d5, 16) + " " + Hex(d256, 32);
    const std::string python = vyk::test::run_command(
        "python3 -c 'import sys, hashlib, zlib, binascii; d = open(sys.argv[1], \"rb\").read(); "
        "assert zlib.crc32(d) == binascii.crc32(d); "
        "print(\"%08x\" % zlib.crc32(d), hashlib.sha1(d).hexdigest(), hashlib.md5(d).hexdigest(), "
        "hashlib.sha256(d).hexdigest())' " +
        file);
    EXPECT_EQ(ours + "\n", python);
  }
  EXPECT_EQ(crc32_update(5, nullptr, 10), 0u);
}

TEST(DigestsTest, ShaOneInputAfterTheResultOrPastTwoToTheSixtyFourBitsCorruptsTheContext) {
  Sha1Context c;
  sha1_reset(&c);
  ASSERT_TRUE(sha1_input(&c, "abc", 3));
  ASSERT_EQ(sha1_result(&c), 1);
  EXPECT_EQ(c.digest[0], 0xA9993E36u);  // RFC 3174's first test
  EXPECT_EQ(sha1_result(&c), 1) << "the result is taken once and kept";
  EXPECT_EQ(c.digest[0], 0xA9993E36u);
  EXPECT_FALSE(sha1_input(&c, "d", 1));
  EXPECT_EQ(c.corrupted, 1);
  EXPECT_EQ(sha1_result(&c), 0);

  sha1_reset(&c);
  c.length_bits = UINT64_MAX - 7;
  EXPECT_FALSE(sha1_input(&c, "x", 1));
  EXPECT_EQ(sha1_result(&c), 0);
}

}  // namespace
