#include "platform/base/le.h"

#include <gtest/gtest.h>

#include <cstddef>

using namespace vyk;

TEST(Le, LoadsAndStoresAreLittleEndian) {
  uint8_t b[8] = {};
  le32(b, 0x11223344);
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(b[3], 0x11);
  EXPECT_EQ(le16(b), 0x3344);
  le64(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(b[7], 0x01);
  EXPECT_EQ(le64(b), 0x0102030405060708ull);
  const uint8_t hi[2] = {0xFF, 0x80};
  EXPECT_EQ(le16(hi), 0x80FF);
}

namespace {
struct Rec {
  uint32_t kind;
  uint16_t len;
  uint16_t flags;
  uint64_t offset;
};
static_assert(sizeof(Rec) == 16 && offsetof(Rec, offset) == 8);
}  // namespace

TEST(Le, WriterAndReaderRoundTrip) {
  std::vector<uint8_t> buf;
  RecordWriter w(buf);
  w.u8(7).u16(0xBEEF).u32(0xDEADBEEF).i64(-2).u16str(u"h\u00e9").pod(Rec{1, 2, 3, 4});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(buf.size(), 1u + 2 + 4 + 8 + 4 + 16);
  RecordReader r(buf);
  EXPECT_EQ(r.u8(), 7);
  EXPECT_EQ(r.u16(), 0xBEEF);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.i64(), -2);
  EXPECT_EQ(r.u16str(2), u"h\u00e9");
  const Rec rec = r.pod<Rec>();
  EXPECT_EQ(rec.offset, 4u);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Le, BoundsAreChecked) {
  uint8_t fixed[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  RecordWriter w{std::span<uint8_t>(fixed)};
  w.u32(1).u32(2);  // the second does not fit and must not be written in part
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(fixed[4], 0xAA);
  w.u8(3);  // stays failed
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(fixed[4], 0xAA);

  const uint8_t in[5] = {1, 0, 0, 0, 9};
  RecordReader r(in);
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_EQ(r.u32(), 0u);  // past the end: zero, and failed for good
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(), 0);
  RecordReader r2(in);
  EXPECT_TRUE(r2.u16str(3).empty());  // 6 bytes asked, 5 there
  EXPECT_FALSE(r2.ok());
  RecordReader r3(in);
  EXPECT_TRUE(r3.bytes(SIZE_MAX).empty());
  EXPECT_FALSE(r3.ok());
}
