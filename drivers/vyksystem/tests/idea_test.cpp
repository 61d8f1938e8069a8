#include "drivers/vyksystem/idea.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace vyksystem;

namespace {
const std::array<uint16_t, 8> kVectorKey = {1, 2, 3, 4, 5, 6, 7, 8};
const IdeaWords kVectorPlain = {0x0000, 0x0001, 0x0002, 0x0003};
const IdeaWords kVectorCipher = {0x11FB, 0xED2B, 0x0198, 0x6DE5};
}  // namespace

TEST(Idea, PublishedVectorBothWays) {
  const IdeaKey key = IdeaKey::FromWords(kVectorKey);
  EXPECT_EQ(IdeaCrypt(kVectorPlain, key.enc), kVectorCipher);
  EXPECT_EQ(IdeaCrypt(kVectorCipher, key.dec), kVectorPlain);
}

TEST(Idea, BytesAreLittleEndianWords) {
  // The same vector through the byte interface: each word is stored low byte first.
  const uint8_t key_bytes[16] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0};
  const IdeaKey key = IdeaKey::FromBytes(std::span<const uint8_t, 16>(key_bytes));
  std::vector<uint8_t> block = {0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00};
  key.Encipher(block);
  EXPECT_EQ(block, (std::vector<uint8_t>{0xFB, 0x11, 0x2B, 0xED, 0x98, 0x01, 0xE5, 0x6D}));
  key.Decipher(block);
  EXPECT_EQ(block, (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00}));
}

TEST(Idea, DecipherInvertsEncipherForAnyKey) {
  // Keys and blocks with zero and all-ones words hit the 65536 case of the
  // multiplication and of its inverse.
  std::mt19937 rng(12345);
  std::vector<std::array<uint16_t, 8>> keys = {
      {0, 0, 0, 0, 0, 0, 0, 0},
      {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
      {0, 1, 0, 1, 0, 1, 0, 1},
  };
  for (int i = 0; i < 50; ++i) {
    std::array<uint16_t, 8> k;
    for (auto& w : k) w = static_cast<uint16_t>(rng());
    keys.push_back(k);
  }
  for (const auto& k : keys) {
    const IdeaKey key = IdeaKey::FromWords(k);
    for (const IdeaWords& block :
         {IdeaWords{0, 0, 0, 0}, IdeaWords{0xFFFF, 0, 1, 0xFFFF},
          IdeaWords{static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()),
                    static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng())}}) {
      const IdeaWords c = IdeaCrypt(block, key.enc);
      EXPECT_EQ(IdeaCrypt(c, key.dec), block) << "key word 0 = " << k[0];
    }
  }
}

TEST(Idea, EcbBlocksAreIndependentAndPartialTailIsLeft) {
  const IdeaKey key = IdeaKey::FromWords(kVectorKey);
  std::vector<uint8_t> data(8 * 3 + 5, 0x5A);
  data[9] = 0x01;  // second block differs
  const std::vector<uint8_t> original = data;
  key.Encipher(data);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 8, data.begin() + 16));  // no chaining
  EXPECT_FALSE(std::equal(data.begin(), data.begin() + 8, data.begin() + 8));
  EXPECT_TRUE(std::equal(data.end() - 5, data.end(), original.end() - 5));
  key.Decipher(data);
  EXPECT_EQ(data, original);
}

TEST(Idea, SelfTestPassesAndCatchesABrokenSchedule) {
  IdeaKey key = IdeaKey::FromWords(kVectorKey);
  EXPECT_TRUE(IdeaSelfTest(key));
  key.dec[17] ^= 1;
  EXPECT_FALSE(IdeaSelfTest(key));
  key = IdeaKey::FromWords(kVectorKey);
  key.enc[51] ^= 0x8000;
  EXPECT_FALSE(IdeaSelfTest(key));
}
