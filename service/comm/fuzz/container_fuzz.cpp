// Input: a container. Whatever opens must walk and free cleanly, every
// record it lists must be checked before anything trusts it, and the check
// must end in 0 or -1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "service/comm/master_key.h"
#include "service/comm/signed_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ContainerReader* r = container_open(data, size)) {
    container_record rec{};
    int32_t pair[2];
    container_versions(r, pair);
    size_t n = 0;
    while (container_next(r, &rec) == 0) ++n;
    if (container_remaining(r) != 0) abort();
    container_rewind(r);
    if (container_remaining(r) != n) abort();
    (void)container_find(r, -1, &rec);
    container_close(r);
  }
  const char* error = nullptr;
  const int rc = VerifySignedContainer(data, size, kMasterPublicKey, kMasterPublicKeySize, &error);
  if (rc != 0 && rc != -1) abort();
  return 0;
}
