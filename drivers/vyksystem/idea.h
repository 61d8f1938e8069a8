// IDEA block cipher: the published key schedule (52 subkeys), its inversion
// for deciphering, and the block function. Bytes are taken as 16-bit words in
// memory order (little-endian), as the driver and the service have always
// done; the word-level functions are the plain published algorithm.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vyksystem {

constexpr size_t kIdeaBlockBytes = 8;
constexpr size_t kIdeaKeyBytes = 16;
constexpr size_t kIdeaSubkeys = 52;

using IdeaSchedule = std::array<uint16_t, kIdeaSubkeys>;
using IdeaWords = std::array<uint16_t, 4>;

// Encryption schedule from eight key words (word 0 is the most significant).
IdeaSchedule IdeaEncryptionSchedule(const std::array<uint16_t, 8>& key);
// The published inversion of an encryption schedule.
IdeaSchedule IdeaDecryptionSchedule(const IdeaSchedule& enc);
// One block with either schedule.
IdeaWords IdeaCrypt(const IdeaWords& in, const IdeaSchedule& schedule);

// Both schedules of one key. Plain data (no pointers, no ownership), so the
// driver can keep it in its global state.
struct IdeaKey {
  IdeaSchedule enc{};
  IdeaSchedule dec{};

  // key: 16 bytes read as eight little-endian words.
  static IdeaKey FromBytes(std::span<const uint8_t, kIdeaKeyBytes> key);
  static IdeaKey FromWords(const std::array<uint16_t, 8>& key);

  // ECB over whole 8-byte blocks, in place; data.size() must be a multiple of 8
  // (a trailing partial block is left as it is).
  void Encipher(std::span<uint8_t> data) const;
  void Decipher(std::span<uint8_t> data) const;
};

// Deciphers a fixed 512-byte pattern and enciphers the result again; true
// when the pattern comes back unchanged.
bool IdeaSelfTest(const IdeaKey& key);

}  // namespace vyksystem
