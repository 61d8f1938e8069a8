// XDR codec of automation values (VARIANT, BSTR, one-dimensional SAFEARRAY,
// HRESULT) over libtirpc memory streams, and `Variant`, the owning holder
// the RPC layer hands values around in.
//
// Wire form of a value: its VARTYPE (u32), then by type:
//   VT_EMPTY, VT_NULL      nothing
//   VT_I2, VT_BOOL         short (VARIANT_BOOL travels as it is: -1 stays -1)
//   VT_I4 / VT_UI4         int / u_int;  VT_UI1  u_char
//   VT_I8 / VT_UI8         hyper / u_hyper;  VT_R8  double
//   VT_BSTR                u32 0 (null) or 1, then u32 count of UTF-16
//                          units and the units big-endian, padded to 4
//                          (embedded NULs kept, empty distinct from null)
//   VT_ARRAY | t           u32 0 (no array) or 1, int lower bound, u32
//                          count, then the elements: VT_UI1 as padded
//                          opaque bytes, VT_VARIANT as whole values, the
//                          others as the payload of t
// VT_BYREF and other types do not travel (DISP_E_BADVARTYPE).
//
// Thread safety: none; an Encoder, Decoder or Variant belongs to one thread.
#pragma once
#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/guid.h"
#include "platform/com/variant.h"

namespace vyk::com {

// Owns one VARIANT (and what it holds, by automation rules).
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  // Deep copy of src; VT_EMPTY when the copy fails.
  explicit Variant(const VARIANT& src);
  Variant(const Variant& other) : Variant(other.v_) {}
  Variant& operator=(const Variant& other);
  Variant(Variant&& other) noexcept : v_(other.v_) { VariantInit(&other.v_); }
  Variant& operator=(Variant&& other) noexcept;
  ~Variant() { VariantClear(&v_); }

  // Takes what v holds; v is left VT_EMPTY.
  static Variant adopt(VARIANT* v);
  static Variant i2(SHORT x);
  static Variant i4(LONG x);
  static Variant ui1(BYTE x);
  static Variant ui4(ULONG x);
  static Variant i8(LONGLONG x);
  static Variant ui8(ULONGLONG x);
  static Variant r8(double x);
  static Variant boolean(bool x);  // VARIANT_TRUE (-1) or VARIANT_FALSE
  static Variant bstr(std::u16string_view text);
  static Variant null_bstr();  // VT_BSTR holding a null BSTR
  static Variant null();       // VT_NULL
  // Takes ownership of psa; the type is VT_ARRAY | the array's element type.
  static Variant array(SAFEARRAY* psa);

  VARIANT* get() { return &v_; }
  const VARIANT* get() const { return &v_; }
  VARIANT* operator->() { return &v_; }
  const VARIANT* operator->() const { return &v_; }
  VARTYPE vt() const { return v_.vt; }
  // Gives the value up to the caller (who must VariantClear it).
  VARIANT release();
  void clear() { VariantClear(&v_); }

 private:
  VARIANT v_;
};
static_assert(sizeof(Variant) == sizeof(VARIANT), "a vector<Variant> is usable as VARIANT[]");

// Deep equality of two values (same type, same content; BSTR null differs
// from empty; arrays element by element). For tests and diagnostics.
bool variant_equal(const VARIANT& a, const VARIANT& b);
// Short text of a value for diagnostics: "i4:5", "bstr:\"a\"", "bstr:null",
// "i4[]:{1,2}".
std::string variant_text(const VARIANT& v);

// Nested VT_VARIANT arrays deeper than this are refused, so a hostile frame
// cannot exhaust the stack.
constexpr int kMaxValueDepth = 8;

// Appends XDR to a growing buffer.
class Encoder {
 public:
  Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();

  void u32(uint32_t x);
  void i32(int32_t x);
  void hr(HRESULT x) { i32(x); }
  void guid(const GUID& g);          // 16 bytes as opaque, in its record layout
  void text(std::string_view utf8);  // XDR string
  void bstr(const OLECHAR* s, bool is_null, size_t units);
  void bstr(BSTR s) { bstr(s, s == nullptr, SysStringLen(s)); }
  // DISP_E_BADVARTYPE for a type that does not travel, DISP_E_TYPEMISMATCH
  // for an array whose descriptor contradicts its VARIANT. On failure the
  // buffer holds a partial value; the caller drops it.
  HRESULT value(const VARIANT& v, int depth = 0);

  size_t size() const;
  // Overwrites 4 bytes at `pos` (big-endian), for length prefixes.
  void patch_u32(size_t pos, uint32_t x);
  // The encoded bytes, buffer trimmed to size().
  std::vector<uint8_t> take();

 private:
  void reserve(size_t more);
  HRESULT array(const SAFEARRAY* psa, VARTYPE elt, int depth);
  HRESULT element(VARTYPE elt, const void* p, int depth);

  std::vector<uint8_t> buf_;
  XDR x_;
};

// Reads XDR from a byte range that must stay alive while the Decoder does.
// Every failed read answers false (or RPC_E_INVALID_DATA) and leaves the
// stream unusable; lengths are checked against the bytes left before
// anything is allocated.
class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();

  bool u32(uint32_t* x);
  bool i32(int32_t* x);
  bool hr(HRESULT* x) { return i32(x); }
  bool guid(GUID* g);
  bool text(std::string* out, size_t max_len);
  // *out is a new BSTR (or null) owned by the caller.
  bool bstr(BSTR* out);
  // *out must be VT_EMPTY (or uninitialised); on failure it is VT_EMPTY.
  HRESULT value(VARIANT* out, int depth = 0);

  size_t remaining() const;
  bool at_end() const { return remaining() == 0; }

 private:
  HRESULT array(VARTYPE elt, SAFEARRAY** out, int depth);
  bool scalar(VARTYPE vt, void* dst);

  size_t size_;
  XDR x_;
};

}  // namespace vyk::com
