// Database helpers shared by the service's data layers. Header-only: the
// query and exception types belong to the database wrapper, which links
// SQLite; the log library must not.
#pragma once
#include <cstddef>
#include <cstring>
#include <utility>

namespace dbutil {

// Copies one blob column of the query's current row into a buffer of
// exactly `size` bytes. A NULL column zero-fills the buffer; any other
// length throws Exception("dbutil::get_fixed_blob", 1000, "Invalid blob
// size"). A bad field index raises the query's own error.
//   dbutil::get_fixed_blob<SQLiteException>(digest, 32, query, 3);
// Query::getBlobField may answer (field, int& len) -> pointer, or
// (field) -> pair of pointer and length.
template <class Exception, class Query>
void get_fixed_blob(void* dest, size_t size, Query& query, int field) {
  const void* blob = nullptr;
  long long len = 0;
  if constexpr (requires(int n) { query.getBlobField(field, n); }) {
    int n = 0;
    blob = query.getBlobField(field, n);
    len = n;
  } else {
    auto [p, n] = query.getBlobField(field);
    blob = p;
    len = static_cast<long long>(n);
  }
  if (!blob) {
    std::memset(dest, 0, size);
    return;
  }
  if (len > 0 && static_cast<size_t>(len) == size) {
    std::memcpy(dest, blob, size);
    return;
  }
  throw Exception("dbutil::get_fixed_blob", 1000, "Invalid blob size");
}

}  // namespace dbutil
