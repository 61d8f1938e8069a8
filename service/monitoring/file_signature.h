// The identity record of one file as the monitoring engine and the
// behaviour store share it: ten fixed slots (digests, the path key, the
// driver's flags word, the file monitor's digest block, a 32-bit value and
// a further digest) in 416 bytes, and the path key of a path.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

struct FileSignature {
  static constexpr size_t kSlots = 10;
  static constexpr size_t kSize = 416;

  uint8_t bytes[kSize] = {};

  // Slot i's bytes and length; a slot number outside 0-9 has none.
  uint8_t* slot(size_t i);
  const uint8_t* slot(size_t i) const;
  static size_t slot_size(size_t i);
  bool slot_empty(size_t i) const;
  void clear_slot(size_t i);
  bool empty() const;
  uint32_t word(size_t i) const;  // slots 4, 5, 6, 8
  void set_word(size_t i, uint32_t value);

  bool operator==(const FileSignature& other) const;
};
static_assert(sizeof(FileSignature) == FileSignature::kSize);

// The present-slot mask in lower-case hex (bit i: slot i not all zero),
// then "," and the Base64 text of each present slot, in slot order.
std::string FidText(const FileSignature& signature);

// (name hash, folder hash) of the upper-cased path without its drive,
// volume device or long-path root: "C:\Windows\Notepad.exe" and
// "\Device\HarddiskVolume1\Windows\Notepad.exe" give the same pair.
std::pair<uint32_t, uint32_t> MakePathKey(std::u16string_view path);
