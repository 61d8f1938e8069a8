// The signed update container: an 8-byte head (table offset and length,
// XDR ints), the records' data, and an XDR table of the header words, one
// detached OpenPGP signature over the records' data and the records (id,
// kind, a word nobody reads, offset, size). Record -1 holds the signer's
// transferable public key, certified by the master key; record 0 the update
// name.
//
// A reader decodes the table only: the caller keeps the container's bytes
// alive and unchanged for the reader's life.
#pragma once
#include <cstddef>
#include <cstdint>

#include "service/comm/comm_exchange.h"

struct ContainerReader;

// Null with errno EINVAL when the head or the table is malformed.
ContainerReader* container_open(const void* data, size_t size);
void container_close(ContainerReader* reader);
void container_rewind(ContainerReader* reader);
size_t container_remaining(const ContainerReader* reader);
// 0 with the next record, -1 after the last.
int container_next(ContainerReader* reader, container_record* record);
// Header words 3 (the revision) and 4.
void container_versions(const ContainerReader* reader, int32_t pair[2]);
// 0 with the first record of that id in table order, else -1.
int container_find(const ContainerReader* reader, int32_t id, container_record* record);

// 0 when the signer's key is certified by the master key and its signature
// covers every record; else -1 with a static or OpenPGP text (null when the
// container did not open). The text lives until the next call on the thread.
int VerifySignedContainer(const void* data, size_t size, const void* master_key,
                          size_t master_key_size, const char** error);
