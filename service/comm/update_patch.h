// What the update engine does to downloaded files in memory: bzip2 full
// images are unpacked, BSDIFF40 patches (bsdiff 4's format) applied to the
// image held. Both take signed input only (the engine checks each file's
// signature first), so sizes are trusted as far as memory allows. No shared
// state.
#pragma once
#include <cstdint>

#include "service/comm/comm_result.h"

// Unpacks a whole bzip2 stream into a heap buffer (free) of *out_length
// bytes. COMM_E_SYSTEM with libbz2's code in *bz_error for a bad stream,
// COMM_E_MEMORY when memory runs out or the output passes 4 GiB.
CommResult inmem_bunzip2(uint32_t size, uint8_t** out, const uint8_t* data, uint32_t* out_length,
                         int* bz_error);

// Applies a BSDIFF40 patch to old: 0 with the new image in a heap buffer
// (free) of *new_length bytes; -1 with errno set for a system failure, with
// errno 0 for a corrupt patch.
int bspatch(const uint8_t* old, uint32_t old_length, const uint8_t* patch, uint32_t patch_length,
            uint8_t** out, uint32_t* new_length);
