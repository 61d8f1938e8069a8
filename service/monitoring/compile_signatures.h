// The signature group compiler: a named group of text entries of one kind
// (IPv4 addresses, 16-byte addresses as sixteen decimal bytes, hexadecimal
// signatures) into one block for the core monitoring driver: a 1024-byte
// head {name in 256 UTF-16 units; key layout text in 256 units}, then the
// signature table of the entries' keys.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int32_t kSignatureKindIpv4 = 1;
constexpr int32_t kSignatureKindIpv6 = 2;
constexpr int32_t kSignatureKindHex = 3;
constexpr size_t kSignatureGroupHeadSize = 1024;

using SignatureAllocate = void* (*)(size_t size);

// Null on success: *out is one block from allocate, owned by the caller,
// and *out_size its size. Otherwise one of "EMPTY IP SET", "WRONG SIGNATURE
// GROUP", "NOT ALL SIGNATURES HAVE SAME SIZE", "NO SIGNATURES" and "ERROR IN
// SIGNATURES GENERATION", with nothing allocated and the out values as they
// were. Empty entries, and entries of other kinds, are passed over; repeated
// keys count once.
const char16_t* CompileSignatures(const std::u16string& name, int32_t kind,
                                  const std::u16string& key_spec,
                                  const std::vector<std::string>& entries,
                                  SignatureAllocate allocate, void** out, uint32_t* out_size);
