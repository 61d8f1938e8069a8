#include "service/monitoring/signature_table.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

uint32_t Load32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}
void Store32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The header's nine words, read from a block of any alignment.
struct Head {
  uint32_t magic, header_size, k, n, sets, c, buckets, d, rows;
  explicit Head(const void* table) {
    const auto* b = static_cast<const uint8_t*>(table);
    uint32_t* w[] = {&magic, &header_size, &k, &n, &sets, &c, &buckets, &d, &rows};
    for (int i = 0; i < 9; ++i) *w[i] = Load32(b + 4 * i);
  }
};

// Bits 0..23 of the key's first bytes (those it has).
uint32_t BucketOf(const uint8_t* key, uint32_t k, uint32_t d) {
  uint32_t p = key[0];
  if (k > 1) p |= uint32_t{key[1]} << 8;
  if (k > 2) p |= uint32_t{key[2]} << 16;
  return p & ((1u << d) - 1);
}

// memcmp of n bytes, the first eight compared as one big-endian word.
int CompareBytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
  if (n >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    return n == 8 ? 0 : std::memcmp(a + 8, b + 8, n - 8);
  }
  return std::memcmp(a, b, n);
}

bool SearchRows(const uint8_t* rows, uint32_t m, uint32_t s, const uint8_t* key, uint32_t length) {
  if (length == 0 || length > s) length = s;
  if (s <= 1) return std::memchr(rows, key[0], m) != nullptr;
  if (m > 10) {
    uint32_t lo = 0, hi = m;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      const int c = CompareBytes(rows + size_t{mid} * s, key, length);
      if (c == 0) return true;
      if (c < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return false;
  }
  for (uint32_t i = 0; i < m; ++i) {
    const int c = CompareBytes(rows + size_t{i} * s, key, length);
    if (c == 0) return true;
    if (c > 0) return false;
  }
  return false;
}

}  // namespace

uint32_t SignatureTableLayout(uint32_t k, uint32_t n, SignatureTableHeader* header) {
  if (k == 0 || uint64_t{n} * k > UINT32_MAX) return 0;
  const uint32_t c = n == 0 ? 0 : std::min<uint32_t>(k, 16);
  uint32_t d = 0;
  if (!(n <= 10 && n <= 256 / k)) {
    d = 24;
    for (uint32_t v = 7; v <= 24; ++v)
      if ((uint64_t{1} << (v + 1)) >= n / 16) {
        d = v;
        break;
      }
    if (d / 8 >= k) d = 8 * k - 1;
  }
  const uint64_t row_bytes = uint64_t{n} * (k - d / 8);
  uint64_t at = kSignatureTableHeaderSize;
  const uint64_t sets = c ? at : 0;
  at += 32 * uint64_t{c};
  const uint64_t buckets = d ? at : 0;
  if (d) at += uint64_t{4} << d;
  const uint64_t rows = row_bytes ? at : 0;
  at += row_bytes;
  if (at > UINT32_MAX) return 0;
  if (header) {
    header->magic = kSignatureTableMagic;
    header->header_size = kSignatureTableHeaderSize;
    header->key_size = k;
    header->key_count = n;
    header->sets_offset = static_cast<uint32_t>(sets);
    header->set_count = c;
    header->bucket_offset = static_cast<uint32_t>(buckets);
    header->bucket_bits = d;
    header->rows_offset = static_cast<uint32_t>(rows);
  }
  return static_cast<uint32_t>(at);
}

uint32_t InitSignatureTable(void* block, size_t block_size, uint32_t k, uint32_t n) {
  if (!block || block_size < 36) return 0;
  SignatureTableHeader h{};
  const uint32_t size = SignatureTableLayout(k, n, &h);
  if (size == 0 || block_size < size) return 0;
  auto* b = static_cast<uint8_t*>(block);
  std::memset(b, 0, kSignatureTableHeaderSize);
  const uint32_t words[] = {h.magic,         h.header_size, h.key_size,
                            h.key_count,     h.sets_offset, h.set_count,
                            h.bucket_offset, h.bucket_bits, h.rows_offset};
  for (int i = 0; i < 9; ++i) Store32(b + 4 * i, words[i]);
  return size;
}

bool FillSignatureTable(void* table, uint8_t* keys) {
  auto* t = static_cast<uint8_t*>(table);
  const Head h(table);
  const uint32_t k = h.k, n = h.n, d = h.d, skip = d / 8, rs = k - skip;
  uint32_t c = h.c;
  if (n == 0) return true;
  try {
    // Key order: bucket first (counted out), then the bytes from d/8 on.
    std::vector<uint32_t> order(n);
    const uint32_t nb = d ? 1u << d : 1;
    {
      std::vector<uint32_t> start(size_t{nb} + 1, 0);
      for (uint32_t i = 0; i < n; ++i) ++start[(d ? BucketOf(keys + size_t{i} * k, k, d) : 0) + 1];
      for (uint32_t b = 0; b < nb; ++b) start[b + 1] += start[b];
      std::vector<uint32_t> fill(start.begin(), start.end() - 1);
      for (uint32_t i = 0; i < n; ++i)
        order[fill[d ? BucketOf(keys + size_t{i} * k, k, d) : 0]++] = i;
      for (uint32_t b = 0; b < nb; ++b) {
        if (start[b + 1] - start[b] < 2) continue;
        std::sort(
            order.begin() + start[b], order.begin() + start[b + 1], [&](uint32_t x, uint32_t y) {
              return std::memcmp(keys + size_t{x} * k + skip, keys + size_t{y} * k + skip, rs) < 0;
            });
      }
    }
    std::vector<uint8_t> sorted(size_t{n} * k);
    for (uint32_t i = 0; i < n; ++i)
      std::memcpy(&sorted[size_t{i} * k], keys + size_t{order[i]} * k, k);
    std::memcpy(keys, sorted.data(), sorted.size());
  } catch (const std::bad_alloc&) {
    return false;
  }

  uint8_t* sets = t + h.sets;
  uint8_t* index = t + h.buckets;
  uint8_t* rows = t + h.rows;
  const uint32_t last_bucket = d ? (1u << d) - 1 : 0;
  uint32_t previous = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* key = keys + size_t{i} * k;
    if (i > 0 && std::memcmp(key, key - k, k) == 0) return false;
    if (i == 0 && c) std::memset(sets, 0, 32 * size_t{c});
    for (uint32_t j = 0; j < c; ++j)
      sets[32 * j + key[j] / 8] |= static_cast<uint8_t>(1u << (key[j] % 8));
    if (d) {
      const uint32_t b = BucketOf(key, k, d);
      if (i == 0) {
        for (uint32_t e = 0; e <= b; ++e) Store32(index + 4 * size_t{e}, 0);
      } else if (previous < b) {
        for (uint32_t e = previous + 1; e <= b; ++e) Store32(index + 4 * size_t{e}, i);
      } else if (previous > b) {
        return false;
      }
      if (i == n - 1)
        for (uint32_t e = b + 1; e <= last_bucket; ++e) Store32(index + 4 * size_t{e}, n);
      previous = b;
    }
    std::memcpy(rows + size_t{i} * rs, key + skip, rs);
  }
  // Sets in which every value occurs reject nothing: drop them from the end.
  while (c > 0) {
    const uint8_t* s = sets + 32 * size_t{c - 1};
    if (!std::all_of(s, s + 32, [](uint8_t b) { return b == 0xFF; })) break;
    --c;
  }
  Store32(t + 20, c);
  if (c == 0) Store32(t + 16, 0);
  return true;
}

uint32_t BuildSignatureTable(void* block, size_t block_size, uint32_t k, uint32_t n,
                             const uint8_t* keys) {
  const uint32_t size = InitSignatureTable(block, block_size, k, n);
  if (size == 0) return 0;
  if (n == 0) return size;
  try {
    std::vector<uint8_t> copy(keys, keys + size_t{n} * k);
    return FillSignatureTable(block, copy.data()) ? size : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

bool IsValidSignatureTable(const void* table, size_t size, uint32_t k) {
  if (!table || size < kSignatureTableHeaderSize || k == 0) return false;
  const Head h(table);
  if (h.magic != kSignatureTableMagic) return false;
  if (h.header_size < 36 || h.header_size > size) return false;
  if (h.k != k || h.c > k) return false;
  const uint64_t sz = size;
  if (h.sets) {
    const uint64_t bytes = 32 * uint64_t{h.c};
    if (h.sets < h.header_size || h.sets > sz || bytes > sz || h.sets > sz - bytes || h.c == 0 ||
        h.n == 0)
      return false;
  } else if (h.c != 0) {
    return false;
  }
  if (h.d / 8 >= k || h.d > 24) return false;
  if (h.buckets) {
    const uint64_t bytes = uint64_t{4} << h.d;
    if (h.buckets < h.header_size || h.buckets > sz || bytes > sz || h.buckets > sz - bytes ||
        h.d == 0 || h.n == 0)
      return false;
  } else if (h.d != 0) {
    return false;
  }
  const uint64_t row_bytes = uint64_t{k - h.d / 8} * h.n;
  if (h.rows) {
    if (h.rows < h.header_size || h.rows > sz || row_bytes > sz || h.rows > sz - row_bytes ||
        h.n == 0)
      return false;
  } else if (h.n != 0) {
    return false;
  }
  // Every bucket must name rows inside the table: the index rises and never
  // passes the key count.
  if (h.buckets) {
    const auto* index = static_cast<const uint8_t*>(table) + h.buckets;
    uint32_t previous = 0;
    for (uint64_t e = 0; e < (uint64_t{1} << h.d); ++e) {
      const uint32_t v = Load32(index + 4 * e);
      if (v < previous || v > h.n) return false;
      previous = v;
    }
  }
  return true;
}

bool FindInSignatureTable(const uint8_t* key, const void* table, uint32_t compare_length) {
  const Head h(table);
  if (h.n == 0) return false;
  const auto* t = static_cast<const uint8_t*>(table);
  for (uint32_t j = 0; j < h.c; ++j)
    if (!(t[h.sets + 32 * j + key[j] / 8] & (1u << (key[j] % 8)))) return false;
  if (!h.buckets) return SearchRows(t + h.rows, h.n, h.k, key, compare_length);
  const uint32_t skip = h.d / 8, rs = h.k - skip;
  const uint32_t b = BucketOf(key, h.k, h.d);
  const uint8_t* index = t + h.buckets;
  const uint32_t first = Load32(index + 4 * size_t{b});
  const uint32_t end = b == (1u << h.d) - 1 ? h.n : Load32(index + 4 * (size_t{b} + 1));
  if (first >= end) return false;
  // A compare length within the bytes the bucket covers whole is decided by
  // the bucket alone.
  if (compare_length != 0 && compare_length <= skip) return true;
  return SearchRows(t + h.rows + size_t{first} * rs, end - first, rs, key + skip,
                    compare_length ? compare_length - skip : 0);
}
