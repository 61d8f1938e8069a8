#include "service/comm/update_patch.h"

#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

CommResult inmem_bunzip2(uint32_t size, uint8_t** out, const uint8_t* data, uint32_t* out_length,
                         int* bz_error) {
  *out = nullptr;
  *out_length = 0;
  if (bz_error) *bz_error = BZ_OK;
  bz_stream z{};
  int rc = BZ2_bzDecompressInit(&z, 0, 0);
  if (rc != BZ_OK) {
    if (bz_error) *bz_error = rc;
    return rc == BZ_MEM_ERROR ? COMM_E_MEMORY : COMM_E_SYSTEM;
  }
  // Three times the input at first (at most 0x3FFFFFFF bytes a step), then
  // grown by the input's size whenever it fills.
  const uint64_t step = std::max<uint64_t>(1, std::min<uint64_t>(size, 0x3FFFFFFF));
  uint64_t capacity = std::min<uint64_t>(uint64_t{size} * 3 + 1, 0x3FFFFFFF);
  auto* buffer = static_cast<uint8_t*>(std::malloc(capacity));
  if (!buffer) {
    BZ2_bzDecompressEnd(&z);
    return COMM_E_MEMORY;
  }
  z.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
  z.avail_in = size;
  uint64_t produced = 0;
  CommResult result = COMM_OK;
  for (;;) {
    if (produced == capacity) {
      const uint64_t grown = capacity + step;
      if (grown > UINT32_MAX) {
        result = COMM_E_MEMORY;
        break;
      }
      auto* bigger = static_cast<uint8_t*>(std::realloc(buffer, grown));
      if (!bigger) {
        result = COMM_E_MEMORY;
        break;
      }
      buffer = bigger;
      capacity = grown;
    }
    z.next_out = reinterpret_cast<char*>(buffer + produced);
    z.avail_out = static_cast<unsigned>(std::min<uint64_t>(capacity - produced, 0x3FFFFFFF));
    const unsigned before = z.avail_out;
    rc = BZ2_bzDecompress(&z);
    produced += before - z.avail_out;
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_OK || (z.avail_in == 0 && z.avail_out != 0)) {
      // A stream cut short ends in BZ_OK with nothing left to read.
      if (bz_error) *bz_error = rc == BZ_OK ? BZ_UNEXPECTED_EOF : rc;
      result = rc == BZ_MEM_ERROR ? COMM_E_MEMORY : COMM_E_SYSTEM;
      break;
    }
  }
  BZ2_bzDecompressEnd(&z);
  if (result != COMM_OK) {
    std::free(buffer);
    return result;
  }
  *out = buffer;
  *out_length = static_cast<uint32_t>(produced);
  return COMM_OK;
}

namespace {

// bsdiff's sign-magnitude number: the magnitude from the first four bytes
// (little-endian, as a signed 32-bit value), the sign in bit 7 of the last.
bool OffT(const uint8_t* b, int64_t* value) {
  const int32_t magnitude = static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 |
                                                 uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24);
  if (magnitude < 0) return false;
  *value = (b[7] & 0x80) ? -int64_t{magnitude} : magnitude;
  return true;
}

// One bzip2 block of the patch, read in order; false when it ends early or
// is not bzip2.
class BlockReader {
 public:
  BlockReader(const uint8_t* data, uint64_t size) {
    ok_ = inited_ = BZ2_bzDecompressInit(&z_, 0, 0) == BZ_OK;
    z_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    z_.avail_in = static_cast<unsigned>(size);
  }
  ~BlockReader() {
    if (inited_) BZ2_bzDecompressEnd(&z_);
  }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  bool Read(uint8_t* out, uint64_t n) {
    while (n > 0) {
      if (!ok_ || ended_) return false;
      const unsigned want = static_cast<unsigned>(std::min<uint64_t>(n, 1u << 30));
      z_.next_out = reinterpret_cast<char*>(out);
      z_.avail_out = want;
      const int rc = BZ2_bzDecompress(&z_);
      const unsigned got = want - z_.avail_out;
      out += got;
      n -= got;
      if (rc == BZ_STREAM_END) {
        ended_ = true;
      } else if (rc != BZ_OK || (got == 0 && z_.avail_in == 0)) {
        ok_ = false;
      }
    }
    return true;
  }

 private:
  bz_stream z_{};
  bool inited_ = false, ok_ = false, ended_ = false;
};

}  // namespace

int bspatch(const uint8_t* old, uint32_t old_length, const uint8_t* patch, uint32_t patch_length,
            uint8_t** out, uint32_t* new_length) {
  *out = nullptr;
  *new_length = 0;
  auto corrupt = [] {
    errno = 0;
    return -1;
  };
  int64_t ctrl_length, diff_length, size;
  if (patch_length < 32 || std::memcmp(patch, "BSDIFF40", 8) != 0 ||
      !OffT(patch + 8, &ctrl_length) || !OffT(patch + 16, &diff_length) ||
      !OffT(patch + 24, &size) || ctrl_length < 0 || diff_length < 0 || size < 0 ||
      32 + ctrl_length + diff_length > patch_length)
    return corrupt();

  BlockReader ctrl(patch + 32, static_cast<uint64_t>(ctrl_length));
  BlockReader diff(patch + 32 + ctrl_length, static_cast<uint64_t>(diff_length));
  BlockReader extra(patch + 32 + ctrl_length + diff_length,
                    patch_length - static_cast<uint64_t>(32 + ctrl_length + diff_length));
  // One spare byte, so that an empty image is a buffer too.
  auto* image = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size) + 1));
  if (!image) {
    errno = ENOMEM;
    return -1;
  }
  int64_t old_pos = 0, new_pos = 0;
  while (new_pos < size) {
    uint8_t triple[24];
    int64_t x, y, z;
    if (!ctrl.Read(triple, 24) || !OffT(triple, &x) || !OffT(triple + 8, &y) ||
        !OffT(triple + 16, &z) || x < 0 || y < 0 || new_pos + x > size ||
        !diff.Read(image + new_pos, static_cast<uint64_t>(x))) {
      std::free(image);
      return corrupt();
    }
    // The diff bytes are added to the old bytes where the old image has them.
    const int64_t lo = std::max<int64_t>(0, -old_pos);
    const int64_t hi = std::min<int64_t>(x, int64_t{old_length} - old_pos);
    for (int64_t i = lo; i < hi; ++i)
      image[new_pos + i] = static_cast<uint8_t>(image[new_pos + i] + old[old_pos + i]);
    new_pos += x;
    old_pos += x;
    if (new_pos + y > size || !extra.Read(image + new_pos, static_cast<uint64_t>(y))) {
      std::free(image);
      return corrupt();
    }
    new_pos += y;
    old_pos += z;
  }
  *out = image;
  *new_length = static_cast<uint32_t>(size);
  return 0;
}
