// The master public key built into the service; never read from a setting
// or a file at run time, since a writable master key would open every check.
#pragma once
#include <cstddef>
#include <cstdint>

extern const uint8_t kMasterPublicKey[];
extern const size_t kMasterPublicKeySize;
