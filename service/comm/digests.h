// The message digests the service shares: CRC-32, SHA-1 (streaming with the
// error states of RFC 3174, and one shot), MD5 (streaming over a caller-
// initialised context) and SHA-256. The block functions are libcrypto's; the
// contexts and their rules are ours, so callers never see an OpenSSL type.
// No shared state: each context belongs to one caller at a time.
#pragma once
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <string>

// CRC-32 of IEEE 802.3 (zlib's). Start with 0; chained calls over pieces
// give the value of one call over their concatenation. Null data gives 0.
uint32_t crc32_update(uint32_t crc, const void* data, size_t length);

// ---- SHA-1 ----

struct Sha1Context {
  uint32_t digest[5];    // valid once sha1_result answered 1
  uint64_t length_bits;  // of the message so far
  int computed;          // the result has been taken
  int corrupted;         // input after the result, or more than 2^64 bits
  SHA_CTX impl;
};
void sha1_reset(Sha1Context* context);
// Input after the result, or past 2^64 bits, marks the context corrupted;
// false then, and for every later call.
bool sha1_input(Sha1Context* context, const void* bytes, size_t length);
// 0 when corrupted; else pads once (the first call) and answers 1 with the
// digest in context->digest.
int sha1_result(Sha1Context* context);
// The 20 digest octets of the words, first word first, big-endian.
void sha1_digest_bytes(const Sha1Context* context, uint8_t out[20]);
void sha1_buffer(const void* data, size_t length, uint8_t out[20]);

// ---- MD5 ----

struct Md5Context {
  uint32_t state[4];
  uint64_t bits;  // message length so far
  uint8_t buffer[64];
};
// The initial state of RFC 1321; callers may set the words themselves.
void MD5Init(Md5Context* context);
void MD5Update(Md5Context* context, const void* data, size_t length);
// Pads, writes the digest and wipes the context.
void MD5Final(uint8_t digest[16], Md5Context* context);
// 32 uppercase hexadecimal characters, first byte first.
std::string Md5HexDigest(const void* data, size_t length);

// ---- SHA-256 ----

struct Sha256Context {
  SHA256_CTX impl;
};
void sha256_init(Sha256Context* context);
void sha256_update(Sha256Context* context, const void* data, size_t length);
void sha256_final(Sha256Context* context, uint8_t out[32]);
void sha256_buffer(const void* data, size_t length, uint8_t out[32]);
