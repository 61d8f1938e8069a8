// Input: one byte choosing the operation, then its bytes. 0: install the
// rest as a work key; 1: a two-byte signature length, the signature, and
// the signed data, checked with the master key in both slots (the master's
// self-certification certifies it as its own work key). Every input must
// end in 0 or -1 with a text, and leave the ring usable.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "service/comm/master_key.h"
#include "service/comm/pgp.h"

namespace {

void Discard(void*, const char*, size_t) {}

// with_work: the master key in the work slot too, installed once.
PgpKeyRing* Ring(bool with_work) {
  auto make = [](bool work) {
    PgpKeyRing* r = pgp_ring_create(Discard, nullptr);
    const char* error = nullptr;
    if (pgp_set_master_key(r, kMasterPublicKey, kMasterPublicKeySize, &error) != 0) abort();
    if (work && pgp_install_work_key(r, kMasterPublicKey, kMasterPublicKeySize, &error) != 0)
      abort();
    return r;
  };
  static PgpKeyRing* installs = make(false);
  static PgpKeyRing* checks = make(true);
  return with_work ? checks : installs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* error = nullptr;
  int rc;
  if (data[0] == 0) {
    rc = pgp_install_work_key(Ring(false), data + 1, size - 1, &error);
  } else {
    if (size < 3) return 0;
    const size_t n = std::min<size_t>(size - 3, size_t{data[1]} << 8 | data[2]);
    const PgpDataRecord record{data + 3 + n, size - 3 - n};
    rc = pgp_verify(Ring(true), &record, 1, data + 3, n, &error);
  }
  if ((rc != 0 && rc != -1) || !error || (rc == -1 && !*error)) abort();
  (void)std::strlen(error);
  return 0;
}
