#include "service/comm/container_calls.h"

#include "service/comm/master_key.h"
#include "service/comm/signed_container.h"

static_assert(sizeof(ContainerRecord) == sizeof(container_record));

SignedContainerCalls ServiceSignedContainerCalls() {
  SignedContainerCalls c;
  c.verify = VerifySignedContainer;
  c.open = [](const void* data, size_t size) -> void* { return container_open(data, size); };
  c.close = [](void* reader) { container_close(static_cast<ContainerReader*>(reader)); };
  c.rewind = [](void* reader) { container_rewind(static_cast<ContainerReader*>(reader)); };
  c.next = [](void* reader, ContainerRecord* record) {
    container_record r{};
    if (container_next(static_cast<ContainerReader*>(reader), &r) != 0) return -1;
    *record = {r.id, r.kind, r.word3, r.offset, r.size};
    return 0;
  };
  c.versions = [](void* reader, int32_t pair[2]) {
    container_versions(static_cast<ContainerReader*>(reader), pair);
  };
  c.master_key = kMasterPublicKey;
  c.master_key_size = kMasterPublicKeySize;
  return c;
}
