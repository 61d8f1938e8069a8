// libcrypto's low-level digest calls keep their contexts in plain structs,
// which the service's contexts embed; they are deprecated for new code in
// OpenSSL 3 but remain its fastest road for streaming.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "service/comm/digests.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

uint32_t crc32_update(uint32_t crc, const void* data, size_t length) {
  if (!data) return 0;
  return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), length));
}

// ---- SHA-1 ----

void sha1_reset(Sha1Context* c) {
  std::memset(c, 0, sizeof *c);
  SHA1_Init(&c->impl);
}

bool sha1_input(Sha1Context* c, const void* bytes, size_t length) {
  if (c->corrupted) return false;
  if (c->computed) {
    c->corrupted = 1;
    return false;
  }
  if (length == 0) return true;
  const uint64_t bits = uint64_t{length} << 3;
  if ((length >> 61) != 0 || c->length_bits + bits < c->length_bits) {
    c->corrupted = 1;
    return false;
  }
  c->length_bits += bits;
  SHA1_Update(&c->impl, bytes, length);
  return true;
}

int sha1_result(Sha1Context* c) {
  if (c->corrupted) return 0;
  if (!c->computed) {
    uint8_t out[20];
    SHA1_Final(out, &c->impl);
    for (int i = 0; i < 5; ++i)
      c->digest[i] = uint32_t{out[4 * i]} << 24 | uint32_t{out[4 * i + 1]} << 16 |
                     uint32_t{out[4 * i + 2]} << 8 | out[4 * i + 3];
    c->computed = 1;
  }
  return 1;
}

void sha1_digest_bytes(const Sha1Context* c, uint8_t out[20]) {
  for (int i = 0; i < 5; ++i) {
    out[4 * i] = static_cast<uint8_t>(c->digest[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(c->digest[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(c->digest[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(c->digest[i]);
  }
}

void sha1_buffer(const void* data, size_t length, uint8_t out[20]) {
  SHA_CTX c;
  SHA1_Init(&c);
  SHA1_Update(&c, data, length);
  SHA1_Final(out, &c);
}

// ---- MD5 ----

namespace {

// One 64-byte block through libcrypto's compression function, on our words.
void Md5Block(uint32_t state[4], const uint8_t* block) {
  MD5_CTX c{};
  c.A = state[0];
  c.B = state[1];
  c.C = state[2];
  c.D = state[3];
  MD5_Transform(&c, block);
  state[0] = c.A;
  state[1] = c.B;
  state[2] = c.C;
  state[3] = c.D;
  OPENSSL_cleanse(&c, sizeof c);
}

}  // namespace

void MD5Init(Md5Context* c) {
  std::memset(c, 0, sizeof *c);
  c->state[0] = 0x67452301;
  c->state[1] = 0xefcdab89;
  c->state[2] = 0x98badcfe;
  c->state[3] = 0x10325476;
}

void MD5Update(Md5Context* c, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t used = static_cast<size_t>((c->bits >> 3) & 63);
  c->bits += uint64_t{length} << 3;
  if (used != 0) {
    const size_t take = std::min(length, size_t{64} - used);
    std::memcpy(c->buffer + used, p, take);
    p += take;
    length -= take;
    if (used + take < 64) return;
    Md5Block(c->state, c->buffer);
  }
  for (; length >= 64; p += 64, length -= 64) Md5Block(c->state, p);
  std::memcpy(c->buffer, p, length);
}

void MD5Final(uint8_t digest[16], Md5Context* c) {
  const uint64_t bits = c->bits;
  static const uint8_t kPad[64] = {0x80};
  const size_t used = static_cast<size_t>((bits >> 3) & 63);
  MD5Update(c, kPad, used < 56 ? 56 - used : 120 - used);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
  MD5Update(c, length, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(c->state[i] >> (8 * j));
  OPENSSL_cleanse(c, sizeof *c);
}

std::string Md5HexDigest(const void* data, size_t length) {
  Md5Context c;
  MD5Init(&c);
  MD5Update(&c, data, length);
  uint8_t d[16];
  MD5Final(d, &c);
  static const char kHex[] = "0123456789ABCDEF";
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kHex[d[i] >> 4];
    text[2 * i + 1] = kHex[d[i] & 15];
  }
  return text;
}

// ---- SHA-256 ----

void sha256_init(Sha256Context* c) { SHA256_Init(&c->impl); }

void sha256_update(Sha256Context* c, const void* data, size_t length) {
  SHA256_Update(&c->impl, data, length);
}

void sha256_final(Sha256Context* c, uint8_t out[32]) { SHA256_Final(out, &c->impl); }

void sha256_buffer(const void* data, size_t length, uint8_t out[32]) {
  Sha256Context c;
  sha256_init(&c);
  sha256_update(&c, data, length);
  sha256_final(&c, out);
}
