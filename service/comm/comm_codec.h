// The generic XDR helpers of the communication library: encode any record
// into a heap buffer, decode one from bytes, free what a decode allocated;
// and the bounded primitives every codec of the library is built from.
//
// A codec is a libtirpc XDR routine `bool_t xdr_x(XDR*, x*)` that encodes,
// decodes and frees (XDR_FREE). Records hold heap memory that only the codec
// allocates and frees: decode into a zeroed record, free it with CommFree
// (also after a failed decode) before decoding into it again.
//
// Decoding never trusts a length: every count or length is checked against
// its bound and against the bytes that remain of the input before anything
// is allocated from it, so a forged length cannot make the decoder allocate
// more than the input could fill. That remaining-bytes check applies to
// decodes that run through CommDecode.
#pragma once
#include <rpc/xdr.h>

#include <climits>
#include <cstdint>

#include "service/comm/comm_result.h"

// Variable opaque: heap bytes and their count.
struct comm_bytes {
  u_int len;
  char* val;
};

// Variable array of ints.
struct comm_int_array {
  u_int len;
  int32_t* val;
};

// Encodes into a heap buffer that the caller frees with free(). The buffer
// starts at 4096 bytes and doubles after every failed attempt, at most ten
// attempts (the last with 2 MiB); COMM_E_MEMORY when all fail (a record that
// breaks a bound fails every attempt) or an allocation fails. On failure
// *bytes is null and *length 0.
CommResult CommEncode(xdrproc_t codec, const void* object, uint8_t** bytes, uint32_t* length);
// The same with a size hint: the first buffer is `hint` rounded up to an
// even byte count (0 means the default of 4096), then doubling as above.
CommResult CommEncodeWithHint(xdrproc_t codec, const void* object, uint32_t hint, uint8_t** bytes,
                              uint32_t* length);
// 0, or COMM_E_FORMAT when the codec fails; the object then holds what was
// decoded so far. Bytes after the record are ignored.
CommResult CommDecode(xdrproc_t codec, void* object, const uint8_t* bytes, uint32_t length);
// Frees everything the codec allocated inside the object (not the object
// itself) and clears those pointers. Always 0.
CommResult CommFree(xdrproc_t codec, void* object);

// Typed forms: the codec and the record must match.
template <class T>
inline xdrproc_t CommCodec(bool_t (*codec)(XDR*, T*)) {
  return reinterpret_cast<xdrproc_t>(codec);
}
template <class T>
inline CommResult CommEncode(bool_t (*codec)(XDR*, T*), const T* object, uint8_t** bytes,
                             uint32_t* length) {
  return CommEncode(CommCodec(codec), object, bytes, length);
}
template <class T>
inline CommResult CommEncodeWithHint(bool_t (*codec)(XDR*, T*), const T* object, uint32_t hint,
                                     uint8_t** bytes, uint32_t* length) {
  return CommEncodeWithHint(CommCodec(codec), object, hint, bytes, length);
}
template <class T>
inline CommResult CommDecode(bool_t (*codec)(XDR*, T*), T* object, const uint8_t* bytes,
                             uint32_t length) {
  return CommDecode(CommCodec(codec), object, bytes, length);
}
template <class T>
inline CommResult CommFree(bool_t (*codec)(XDR*, T*), T* object) {
  return CommFree(CommCodec(codec), object);
}

// The tagged int of command numbers, union tags and result codes: exactly an
// XDR int on the wire. Inline so that the event codec may share the name.
inline bool_t xdr_vyk_int(XDR* xdrs, int32_t* value) { return xdr_int(xdrs, value); }

// ---- bounded primitives for codecs ----

constexpr u_int kCommUnbounded = UINT_MAX;

// Bytes left of the input of the CommDecode running on this stream;
// kCommUnbounded for any other stream.
u_int comm_xdr_remaining(XDR* xdrs);

// opaque<max>. Encoding a non-empty value with a null pointer fails.
bool_t comm_xdr_bytes(XDR* xdrs, comm_bytes* bytes, u_int max);
// string<max>, decoded into a fresh zero-terminated heap buffer. A null
// string encodes as the empty one.
bool_t comm_xdr_string(XDR* xdrs, char** text, u_int max);
// T<max> of elements of `element_size` bytes in memory, each at least
// `min_wire_size` bytes on the wire (the remaining-bytes check uses it).
bool_t comm_xdr_array(XDR* xdrs, char** elements, u_int* count, u_int max, u_int element_size,
                      u_int min_wire_size, xdrproc_t element_codec);
// T* (a bool, then T when TRUE): *object is a heap T or null.
bool_t comm_xdr_optional(XDR* xdrs, char** object, u_int object_size, xdrproc_t codec);

// Typed array form: `array` has the members len and val.
template <class A, class T>
inline bool_t comm_xdr_array_of(XDR* xdrs, A* array, u_int max, u_int min_wire_size,
                                bool_t (*element_codec)(XDR*, T*)) {
  static_assert(sizeof(*array->val) == sizeof(T));
  return comm_xdr_array(xdrs, reinterpret_cast<char**>(&array->val), &array->len, max, sizeof(T),
                        min_wire_size, CommCodec(element_codec));
}
template <class T>
inline bool_t comm_xdr_optional_of(XDR* xdrs, T** object, bool_t (*codec)(XDR*, T*)) {
  return comm_xdr_optional(xdrs, reinterpret_cast<char**>(object), sizeof(T), CommCodec(codec));
}

// Unbounded opaque<> as a codec of its own (for optional opaques).
bool_t xdr_comm_bytes(XDR* xdrs, comm_bytes* bytes);
