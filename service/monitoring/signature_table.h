// The compiled signature table: a set of fixed-size keys in one relocatable
// block with no pointers inside, so that it can be copied, handed to the
// core monitoring driver or loaded from a file byte for byte.
//
// Layout (little-endian 32-bit words): a 128-byte header, then per-position
// byte-value sets (32 bytes each, at most 16), an optional bucket index on
// the key's low bits (2^d entries, each the first row of its bucket), and
// the rows: the keys in ascending (bucket, remaining bytes) order, each
// without the d/8 leading bytes the bucket covers whole.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t kSignatureTableMagic = 18003;
constexpr uint32_t kSignatureTableHeaderSize = 128;

struct SignatureTableHeader {
  uint32_t magic;
  uint32_t header_size;
  uint32_t key_size;
  uint32_t key_count;
  uint32_t sets_offset;  // 0 when there are no byte-value sets
  uint32_t set_count;
  uint32_t bucket_offset;  // 0 when there is no bucket index
  uint32_t bucket_bits;
  uint32_t rows_offset;  // 0 when there are no rows
  uint32_t zero[23];
};
static_assert(sizeof(SignatureTableHeader) == kSignatureTableHeaderSize);
static_assert(offsetof(SignatureTableHeader, rows_offset) == 32);

// The table's size for n keys of k bytes, 0 when there is none (k = 0, or a
// size beyond 32 bits); fills the first 36 bytes of *header.
uint32_t SignatureTableLayout(uint32_t k, uint32_t n, SignatureTableHeader* header);
// Writes the header of that layout and zeroes the rest of its 128 bytes;
// the size, or 0 for a null or too short block.
uint32_t InitSignatureTable(void* block, size_t block_size, uint32_t k, uint32_t n);
// Sorts the n keys of k bytes in `keys` in place and fills the areas of a
// table whose header InitSignatureTable wrote. False on a repeated key.
bool FillSignatureTable(void* table, uint8_t* keys);
// InitSignatureTable, then FillSignatureTable on a private copy of the keys
// (the caller's stay as they were). The size, or 0 on failure.
uint32_t BuildSignatureTable(void* block, size_t block_size, uint32_t k, uint32_t n,
                             const uint8_t* keys);
// The table is coherent for keys of k bytes: every area lies inside `size`
// bytes, and the bucket index rises and never passes the key count.
bool IsValidSignatureTable(const void* table, size_t size, uint32_t k);
// The key (k bytes) is in a table that passed IsValidSignatureTable; with a
// compare length other than 0 only that many leading bytes count.
bool FindInSignatureTable(const uint8_t* key, const void* table, uint32_t compare_length);
