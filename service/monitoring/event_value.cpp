#include "service/monitoring/event_value.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace {

// libtirpc's two memory stream tables (aligned and unaligned buffers), to
// tell a memory stream, whose x_handy counts the bytes left, from others.
struct MemoryOps {
  const void* ops[2];
  MemoryOps() {
    alignas(8) static char buffer[16];
    for (int i = 0; i < 2; ++i) {
      XDR x;
      xdrmem_create(&x, buffer + i, 8, XDR_DECODE);
      ops[i] = x.x_ops;
      xdr_destroy(&x);
    }
  }
};

u_int Remaining(XDR* xdrs) {
  const u_int scoped = comm_xdr_remaining(xdrs);
  if (scoped != kCommUnbounded) return scoped;
  static const MemoryOps memory;
  if (xdrs->x_ops == memory.ops[0] || xdrs->x_ops == memory.ops[1]) return xdrs->x_handy;
  return kCommUnbounded;
}

// On decode: the count at the stream position, of items at least
// `wire_size` bytes each on the wire, fits into what follows it.
bool CountFits(XDR* xdrs, u_int wire_size) {
  if (xdrs->x_op != XDR_DECODE) return true;
  const u_int left = Remaining(xdrs);
  if (left == kCommUnbounded) return true;
  const u_int pos = xdr_getpos(xdrs);
  u_int count = 0;
  if (!xdr_u_int(xdrs, &count) || !xdr_setpos(xdrs, pos)) return false;
  return left >= 4 && count <= (left - 4) / wire_size;
}

// Items of one XDR unit each, straight from a stream that lends its buffer
// (a memory stream): the per-item codec call costs more than the copy. The
// value is cut to T as the item codecs cut it. False leaves the stream
// where it was, for the general path.
template <class T>
bool DecodeUnitsInline(XDR* xdrs, EventArray<T>* a) {
  const u_int pos = xdr_getpos(xdrs);
  u_int count = 0;
  if (!xdr_u_int(xdrs, &count)) return false;
  if (count == 0) {
    a->len = 0;
    return true;
  }
  const int32_t* in = count <= 0x3FFFFFFFu
                          ? reinterpret_cast<const int32_t*>(xdr_inline(xdrs, count * 4))
                          : nullptr;
  T* out = in ? static_cast<T*>(std::malloc(count * sizeof(T))) : nullptr;
  if (!out) {
    xdr_setpos(xdrs, pos);
    return false;
  }
  for (u_int i = 0; i < count; ++i) out[i] = static_cast<T>(ntohl(static_cast<uint32_t>(in[i])));
  a->val = out;
  a->len = count;
  return true;
}

template <class T>
bool_t Array(XDR* xdrs, EventArray<T>* a, u_int wire_size, xdrproc_t codec) {
  if (!CountFits(xdrs, wire_size)) return FALSE;
  if (xdrs->x_op == XDR_ENCODE && a->len != 0 && a->val == nullptr) return FALSE;
  if (xdrs->x_op == XDR_DECODE && wire_size == 4 && a->val == nullptr && DecodeUnitsInline(xdrs, a))
    return TRUE;
  if (xdrs->x_op == XDR_FREE) {
    // Plain items: nothing to release one by one.
    std::free(a->val);
    a->val = nullptr;
    a->len = 0;
    return TRUE;
  }
  return xdr_array(xdrs, reinterpret_cast<char**>(&a->val), &a->len, ~0u, sizeof(T), codec);
}

bool_t xdr_hyper_item(XDR* xdrs, int64_t* v) { return xdr_int64_t(xdrs, v); }

}  // namespace

bool_t xdr_vyk_event_kind(XDR* xdrs, int32_t* kind) { return xdr_vyk_int(xdrs, kind); }

bool_t xdr_vyk_event_value(XDR* xdrs, EventValue* v) {
  if (!xdr_vyk_int(xdrs, &v->kind)) return FALSE;
  switch (v->kind) {
    case kEventValueInt32:
      return xdr_int(xdrs, &v->int32);
    case kEventValueInt64:
      return xdr_int64_t(xdrs, &v->int64);
    case kEventValueBytes4:
      return xdr_vector(xdrs, reinterpret_cast<char*>(v->bytes4), 4, 1,
                        reinterpret_cast<xdrproc_t>(xdr_u_char));
    case kEventValueBytes16:
      return xdr_vector(xdrs, reinterpret_cast<char*>(v->bytes16), 16, 1,
                        reinterpret_cast<xdrproc_t>(xdr_u_char));
    case kEventValueText:
      if (xdrs->x_op == XDR_ENCODE && v->text == nullptr) {
        u_int empty = 0;
        return xdr_u_int(xdrs, &empty);
      }
      if (!CountFits(xdrs, 1)) return FALSE;
      return xdr_string(xdrs, &v->text, ~0u);
    case kEventValueUnits:
      return Array(xdrs, &v->units, 4, reinterpret_cast<xdrproc_t>(xdr_u_short));
    case kEventValueShorts:
      return Array(xdrs, &v->shorts, 4, reinterpret_cast<xdrproc_t>(xdr_short));
    case kEventValueInts:
      return Array(xdrs, &v->ints, 4, reinterpret_cast<xdrproc_t>(xdr_int));
    case kEventValueHypers:
      return Array(xdrs, &v->hypers, 8, reinterpret_cast<xdrproc_t>(xdr_hyper_item));
    case kEventValueOpaque:
      if (!CountFits(xdrs, 1)) return FALSE;
      if (xdrs->x_op == XDR_ENCODE && v->opaque.len != 0 && v->opaque.val == nullptr) return FALSE;
      return xdr_bytes(xdrs, &v->opaque.val, &v->opaque.len, ~0u);
    default:
      return FALSE;
  }
}

bool_t xdr_vyk_event_param(XDR* xdrs, EventParam* p) {
  return xdr_vyk_int(xdrs, &p->attribute) && xdr_vyk_event_value(xdrs, &p->value);
}
