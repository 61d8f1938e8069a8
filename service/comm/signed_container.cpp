#include "service/comm/signed_container.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "service/comm/comm_codec.h"
#include "service/comm/pgp.h"

struct ContainerReader {
  container_table table{};
  u_int index = 0;
};

namespace {

int32_t ReadInt(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
                              p[3]);
}

}  // namespace

ContainerReader* container_open(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!data || size <= 7) {
    errno = EINVAL;
    return nullptr;
  }
  const int32_t offset = ReadInt(bytes), length = ReadInt(bytes + 4);
  if (offset < 0 || length < 0 || uint64_t(offset) + uint64_t(length) > size) {
    errno = EINVAL;
    return nullptr;
  }
  auto* reader = new (std::nothrow) ContainerReader;
  if (!reader) {
    errno = EINVAL;
    return nullptr;
  }
  if (CommDecode(xdr_container_table, &reader->table, bytes + offset,
                 static_cast<uint32_t>(length)) != COMM_OK) {
    container_close(reader);
    errno = EINVAL;
    return nullptr;
  }
  return reader;
}

void container_close(ContainerReader* reader) {
  if (!reader) return;
  CommFree(xdr_container_table, &reader->table);
  delete reader;
}

void container_rewind(ContainerReader* reader) { reader->index = 0; }

size_t container_remaining(const ContainerReader* reader) {
  return reader->table.records.len - reader->index;
}

int container_next(ContainerReader* reader, container_record* record) {
  if (reader->index >= reader->table.records.len) return -1;
  *record = reader->table.records.val[reader->index++];
  return 0;
}

void container_versions(const ContainerReader* reader, int32_t pair[2]) {
  pair[0] = reader->table.revision;
  pair[1] = reader->table.word4;
}

int container_find(const ContainerReader* reader, int32_t id, container_record* record) {
  for (u_int i = 0; i < reader->table.records.len; ++i) {
    if (reader->table.records.val[i].id == id) {
      *record = reader->table.records.val[i];
      return 0;
    }
  }
  return -1;
}

namespace {

thread_local char t_error[2048];

const char* Keep(const char* text) {
  std::snprintf(t_error, sizeof t_error, "%s", text);
  return t_error;
}

void Discard(void*, const char*, size_t) {}

// Every record lies inside the file, and the signed region runs from the
// lowest record offset to the highest record end, rounded up to 16 bytes:
// a record outside the stretch the signature covers would be handed on as
// verified while nobody signed it. An end mark (offset 0, size 0) covers
// nothing; a record at offset 0 with data would cover the unsigned head.
bool SignedRegion(const ContainerReader* reader, size_t size, uint64_t* begin, uint64_t* end) {
  const auto& records = reader->table.records;
  uint64_t low = UINT64_MAX, high = 0;
  for (u_int i = 0; i < records.len; ++i) {
    const container_record& r = records.val[i];
    if (r.offset < 0 || r.size < 0) return false;
    if (r.offset == 0) {
      if (r.size != 0) return false;
      continue;
    }
    const uint64_t record_end = uint64_t(r.offset) + uint64_t(r.size);
    if (record_end > size) return false;
    low = std::min<uint64_t>(low, uint64_t(r.offset));
    high = std::max(high, record_end);
  }
  if (low == UINT64_MAX) return false;
  high = (high + 15) & ~uint64_t{15};
  if (high > size) return false;
  *begin = low;
  *end = high;
  return true;
}

}  // namespace

int VerifySignedContainer(const void* data, size_t size, const void* master_key,
                          size_t master_key_size, const char** error) {
  if (error) *error = nullptr;
  ContainerReader* reader = container_open(data, size);
  if (!reader) return -1;
  auto fail = [&](const char* text) {
    if (error) *error = Keep(text);
    container_close(reader);
    return -1;
  };
  container_record key{};
  if (container_find(reader, -1, &key) != 0) return fail("cannot find public key in the update");
  if (key.offset < 0 || key.size < 0 || uint64_t(key.offset) + uint64_t(key.size) > size)
    return fail("update file is corrupt");

  PgpKeyRing* ring = pgp_ring_create(Discard, nullptr);
  if (!ring) return fail("allocation error");
  const auto* bytes = static_cast<const uint8_t*>(data);
  const char* text = nullptr;
  uint64_t begin = 0, end = 0;
  int rc = -1;
  if (pgp_set_master_key(ring, master_key, master_key_size, &text) != 0 ||
      pgp_install_work_key(ring, bytes + key.offset, static_cast<size_t>(key.size), &text) != 0) {
    rc = -1;
  } else if (!SignedRegion(reader, size, &begin, &end)) {
    text = "update file is corrupt";
  } else {
    const PgpDataRecord region{bytes + begin, static_cast<size_t>(end - begin)};
    rc = pgp_verify(ring, &region, 1, reader->table.signature.val, reader->table.signature.len,
                    &text);
  }
  if (rc == 0) {
    pgp_ring_free(ring);
    container_close(reader);
    return 0;
  }
  const char* kept = Keep(text ? text : "update file is corrupt");
  pgp_ring_free(ring);
  container_close(reader);
  if (error) *error = kept;
  return -1;
}
