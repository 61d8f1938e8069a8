// MD5 digest (RFC 1321). Turns the database pass phrase into the file
// layer's key and digests the client identifier; not a security primitive.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace vyk::db {

std::array<uint8_t, 16> Md5(const void* data, size_t size);

}  // namespace vyk::db
