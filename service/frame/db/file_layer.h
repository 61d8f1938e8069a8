// The encrypting file layer: an SQLite VFS stacked on a base VFS ("unix" by
// default) that enciphers every byte written and deciphers every byte read
// with a 16-byte key and a position-dependent XOR. It hides the database from
// casual reading; it is not protection against someone who has the program.
// Everything except reading and writing is forwarded to the base unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t kFileKeySize = 16;

// XORs byte j of buf with key[(offset + j) mod 16]. Its own inverse, and any
// split of a range into pieces gives the same bytes as one call.
void XorFileCipher(void* buf, size_t len, uint64_t offset, const uint8_t* key);

// key := MD5 of the pass phrase followed by its terminating NUL. A key buffer
// of fewer than 16 bytes is left alone.
void DeriveFileLayerKey(std::string_view pass_phrase, uint8_t* key, size_t key_size);

// Registers the layer "<base>Enc" over the VFS named base and makes it
// SQLite's default, so every database opened afterwards goes through it. The
// key is derived from DatabasePassPhrase() once, at the first registration;
// later calls (whatever their base) change nothing and return true.
// False when the base layer does not exist, the pass phrase setting cannot
// be read, or registration failed (a later call tries again): callers
// must then not open a database, or it would be written in clear.
bool RegisterEncryptingFileLayer(const char* base = "unix");

// The registered layer's name ("unixEnc"), empty before registration.
std::string EncryptingFileLayerName();
