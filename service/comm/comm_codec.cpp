#include "service/comm/comm_codec.h"

#include <cstdlib>

namespace {

// The input of the CommDecode running on this thread, so that codecs can
// bound lengths by what is left of it. Nested decodes stack.
struct DecodeScope {
  DecodeScope(XDR* xdrs, u_int size) : xdrs_(xdrs), size_(size), outer_(current_) {
    current_ = this;
  }
  ~DecodeScope() { current_ = outer_; }
  DecodeScope(const DecodeScope&) = delete;
  DecodeScope& operator=(const DecodeScope&) = delete;

  static const DecodeScope* find(const XDR* xdrs) {
    for (const DecodeScope* s = current_; s; s = s->outer_)
      if (s->xdrs_ == xdrs) return s;
    return nullptr;
  }

  XDR* xdrs_;
  u_int size_;
  DecodeScope* outer_;
  static thread_local DecodeScope* current_;
};
thread_local DecodeScope* DecodeScope::current_ = nullptr;

// Reads the 4-byte count at the current position without consuming it.
bool peek_count(XDR* xdrs, u_int* count) {
  const u_int pos = xdr_getpos(xdrs);
  return xdr_u_int(xdrs, count) && xdr_setpos(xdrs, pos);
}

// On decode: the count at the stream position is within `max`, and `count`
// elements of `min_wire_size` bytes fit into what follows it.
bool count_fits(XDR* xdrs, u_int max, u_int min_wire_size) {
  u_int count = 0;
  if (!peek_count(xdrs, &count) || count > max) return false;
  const u_int remaining = comm_xdr_remaining(xdrs);
  if (remaining == kCommUnbounded) return true;
  // peek_count succeeded, so at least the 4 count bytes remain.
  const u_int after = remaining - 4;
  return min_wire_size == 0 || count <= after / min_wire_size;
}

}  // namespace

u_int comm_xdr_remaining(XDR* xdrs) {
  const DecodeScope* scope = DecodeScope::find(xdrs);
  if (!scope) return kCommUnbounded;
  const u_int pos = xdr_getpos(xdrs);
  return pos <= scope->size_ ? scope->size_ - pos : 0;
}

bool_t comm_xdr_bytes(XDR* xdrs, comm_bytes* bytes, u_int max) {
  if (xdrs->x_op == XDR_DECODE && !count_fits(xdrs, max, 1)) return FALSE;
  if (xdrs->x_op == XDR_ENCODE && bytes->len != 0 && bytes->val == nullptr) return FALSE;
  return xdr_bytes(xdrs, &bytes->val, &bytes->len, max);
}

bool_t comm_xdr_string(XDR* xdrs, char** text, u_int max) {
  if (xdrs->x_op == XDR_ENCODE && *text == nullptr) {
    u_int empty = 0;
    return xdr_u_int(xdrs, &empty);
  }
  if (xdrs->x_op == XDR_DECODE && !count_fits(xdrs, max, 1)) return FALSE;
  return xdr_string(xdrs, text, max);
}

bool_t comm_xdr_array(XDR* xdrs, char** elements, u_int* count, u_int max, u_int element_size,
                      u_int min_wire_size, xdrproc_t element_codec) {
  if (xdrs->x_op == XDR_DECODE && !count_fits(xdrs, max, min_wire_size)) return FALSE;
  if (xdrs->x_op == XDR_ENCODE && *count != 0 && *elements == nullptr) return FALSE;
  return xdr_array(xdrs, elements, count, max, element_size, element_codec);
}

bool_t comm_xdr_optional(XDR* xdrs, char** object, u_int object_size, xdrproc_t codec) {
  return xdr_pointer(xdrs, object, object_size, codec);
}

bool_t xdr_comm_bytes(XDR* xdrs, comm_bytes* bytes) {
  return comm_xdr_bytes(xdrs, bytes, kCommUnbounded);
}

CommResult CommEncode(xdrproc_t codec, const void* object, uint8_t** bytes, uint32_t* length) {
  return CommEncodeWithHint(codec, object, 0, bytes, length);
}

CommResult CommEncodeWithHint(xdrproc_t codec, const void* object, uint32_t hint, uint8_t** bytes,
                              uint32_t* length) {
  *bytes = nullptr;
  *length = 0;
  constexpr int kAttempts = 10;
  uint64_t size = hint == 0 ? 4096 : (uint64_t{hint} + 1) & ~uint64_t{1};
  for (int attempt = 0; attempt < kAttempts && size <= UINT_MAX; ++attempt, size *= 2) {
    auto* buffer = static_cast<char*>(malloc(size));
    if (!buffer) return COMM_E_MEMORY;
    XDR xdrs;
    xdrmem_create(&xdrs, buffer, static_cast<u_int>(size), XDR_ENCODE);
    const bool ok = codec(&xdrs, const_cast<void*>(object));
    const u_int used = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (ok) {
      *bytes = reinterpret_cast<uint8_t*>(buffer);
      *length = used;
      return COMM_OK;
    }
    free(buffer);
  }
  return COMM_E_MEMORY;
}

CommResult CommDecode(xdrproc_t codec, void* object, const uint8_t* bytes, uint32_t length) {
  static char empty[4];
  char* input = bytes ? reinterpret_cast<char*>(const_cast<uint8_t*>(bytes)) : empty;
  if (!bytes) length = 0;
  XDR xdrs;
  xdrmem_create(&xdrs, input, length, XDR_DECODE);
  bool ok;
  {
    DecodeScope scope(&xdrs, length);
    ok = codec(&xdrs, object);
  }
  xdr_destroy(&xdrs);
  return ok ? COMM_OK : COMM_E_FORMAT;
}

CommResult CommFree(xdrproc_t codec, void* object) {
  xdr_free(codec, object);
  return COMM_OK;
}
