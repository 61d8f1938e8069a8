#include "platform/com/codec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/base/utf.h"

namespace vyk::com {

namespace {

constexpr size_t rndup(size_t n) { return (n + 3) & ~size_t{3}; }

bool is_array_element(VARTYPE t) {
  switch (t) {
    case VT_I2:
    case VT_I4:
    case VT_R8:
    case VT_BSTR:
    case VT_BOOL:
    case VT_VARIANT:
    case VT_UI1:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
      return true;
    default:
      return false;
  }
}

// Smallest wire size of one array element, to bound a count before the
// array is allocated.
size_t min_element_wire(VARTYPE t) {
  switch (t) {
    case VT_R8:
    case VT_I8:
    case VT_UI8:
      return 8;
    default:
      return 4;
  }
}

}  // namespace

// ---- Variant ----

Variant::Variant(const VARIANT& src) {
  VariantInit(&v_);
  if (FAILED(VariantCopy(&v_, &src))) VariantInit(&v_);
}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    Variant copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    VariantClear(&v_);
    v_ = other.v_;
    VariantInit(&other.v_);
  }
  return *this;
}

Variant Variant::adopt(VARIANT* v) {
  Variant out;
  if (v) {
    out.v_ = *v;
    VariantInit(v);
  }
  return out;
}

VARIANT Variant::release() {
  VARIANT out = v_;
  VariantInit(&v_);
  return out;
}

Variant Variant::i2(SHORT x) {
  Variant o;
  o.v_.vt = VT_I2;
  o.v_.iVal = x;
  return o;
}
Variant Variant::i4(LONG x) {
  Variant o;
  o.v_.vt = VT_I4;
  o.v_.lVal = x;
  return o;
}
Variant Variant::ui1(BYTE x) {
  Variant o;
  o.v_.vt = VT_UI1;
  o.v_.bVal = x;
  return o;
}
Variant Variant::ui4(ULONG x) {
  Variant o;
  o.v_.vt = VT_UI4;
  o.v_.ulVal = x;
  return o;
}
Variant Variant::i8(LONGLONG x) {
  Variant o;
  o.v_.vt = VT_I8;
  o.v_.llVal = x;
  return o;
}
Variant Variant::ui8(ULONGLONG x) {
  Variant o;
  o.v_.vt = VT_UI8;
  o.v_.ullVal = x;
  return o;
}
Variant Variant::r8(double x) {
  Variant o;
  o.v_.vt = VT_R8;
  o.v_.dblVal = x;
  return o;
}

Variant Variant::boolean(bool x) {
  Variant o;
  o.v_.vt = VT_BOOL;
  o.v_.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE;
  return o;
}

Variant Variant::bstr(std::u16string_view text) {
  Variant o;
  o.v_.vt = VT_BSTR;
  o.v_.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return o;
}

Variant Variant::null_bstr() {
  Variant o;
  o.v_.vt = VT_BSTR;
  o.v_.bstrVal = nullptr;
  return o;
}

Variant Variant::null() {
  Variant o;
  o.v_.vt = VT_NULL;
  return o;
}

Variant Variant::array(SAFEARRAY* psa) {
  Variant o;
  if (!psa) return o;
  o.v_.vt = static_cast<VARTYPE>(VT_ARRAY | psa->vt);
  o.v_.parray = psa;
  return o;
}

// ---- comparison and text ----

namespace {

bool bstr_equal(BSTR a, BSTR b) {
  if (!a || !b) return a == b;
  UINT n = SysStringLen(a);
  return n == SysStringLen(b) && std::memcmp(a, b, n * sizeof(OLECHAR)) == 0;
}

bool element_equal(VARTYPE t, const void* a, const void* b, size_t size) {
  if (t == VT_BSTR) return bstr_equal(*static_cast<const BSTR*>(a), *static_cast<const BSTR*>(b));
  if (t == VT_VARIANT)
    return variant_equal(*static_cast<const VARIANT*>(a), *static_cast<const VARIANT*>(b));
  return std::memcmp(a, b, size) == 0;
}

// In double quotes, as a user would type it back: '"' and '\\' escaped,
// control characters (NUL too) as \xNN, everything else as UTF-8 of the
// whole text (a surrogate pair is one character; a lone one is U+FFFD).
std::string bstr_text(BSTR s) {
  if (!s) return "null";
  std::string out = "\"";
  for (unsigned char c : vyk::u8(std::u16string_view(s, SysStringLen(s)))) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const char* type_name(VARTYPE t) {
  switch (t) {
    case VT_EMPTY:
      return "empty";
    case VT_NULL:
      return "null";
    case VT_I2:
      return "i2";
    case VT_I4:
      return "i4";
    case VT_R8:
      return "r8";
    case VT_BSTR:
      return "bstr";
    case VT_BOOL:
      return "bool";
    case VT_VARIANT:
      return "var";
    case VT_UI1:
      return "ui1";
    case VT_UI4:
      return "ui4";
    case VT_I8:
      return "i8";
    case VT_UI8:
      return "ui8";
    default:
      return "?";
  }
}

std::string scalar_text(VARTYPE t, const void* p) {
  switch (t) {
    case VT_I2:
      return std::to_string(*static_cast<const SHORT*>(p));
    case VT_BOOL:
      return std::to_string(*static_cast<const VARIANT_BOOL*>(p));
    case VT_I4:
      return std::to_string(*static_cast<const LONG*>(p));
    case VT_UI1:
      return std::to_string(*static_cast<const BYTE*>(p));
    case VT_UI4:
      return std::to_string(*static_cast<const ULONG*>(p));
    case VT_I8:
      return std::to_string(*static_cast<const LONGLONG*>(p));
    case VT_UI8:
      return std::to_string(*static_cast<const ULONGLONG*>(p));
    case VT_R8:
      return std::to_string(*static_cast<const double*>(p));
    case VT_BSTR:
      return bstr_text(*static_cast<const BSTR*>(p));
    case VT_VARIANT:
      return variant_text(*static_cast<const VARIANT*>(p));
    default:
      return "?";
  }
}

}  // namespace

bool variant_equal(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  if (a.vt & VT_ARRAY) {
    const SAFEARRAY* x = a.parray;
    const SAFEARRAY* y = b.parray;
    if (!x || !y) return x == y;
    if (x->vt != y->vt || x->rgsabound[0].cElements != y->rgsabound[0].cElements ||
        x->rgsabound[0].lLbound != y->rgsabound[0].lLbound)
      return false;
    for (ULONG i = 0; i < x->rgsabound[0].cElements; ++i) {
      const char* pa = static_cast<const char*>(x->pvData) + size_t{i} * x->cbElements;
      const char* pb = static_cast<const char*>(y->pvData) + size_t{i} * y->cbElements;
      if (!element_equal(x->vt, pa, pb, x->cbElements)) return false;
    }
    return true;
  }
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return true;
    case VT_I2:
      return a.iVal == b.iVal;
    case VT_BOOL:
      return a.boolVal == b.boolVal;
    case VT_I4:
      return a.lVal == b.lVal;
    case VT_UI1:
      return a.bVal == b.bVal;
    case VT_UI4:
      return a.ulVal == b.ulVal;
    case VT_I8:
      return a.llVal == b.llVal;
    case VT_UI8:
      return a.ullVal == b.ullVal;
    case VT_R8:
      return std::memcmp(&a.dblVal, &b.dblVal, sizeof(double)) == 0;
    case VT_BSTR:
      return bstr_equal(a.bstrVal, b.bstrVal);
    default:
      return false;
  }
}

std::string variant_text(const VARIANT& v) {
  if (v.vt & VT_ARRAY) {
    VARTYPE t = v.vt & VT_TYPEMASK;
    std::string out = std::string(type_name(t)) + "[]:";
    if (!v.parray) return out + "null";
    out += "{";
    for (ULONG i = 0; i < v.parray->rgsabound[0].cElements; ++i) {
      if (i) out += ",";
      out += scalar_text(
          t, static_cast<const char*>(v.parray->pvData) + size_t{i} * v.parray->cbElements);
    }
    return out + "}";
  }
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return type_name(v.vt);
  if (v.vt & VT_BYREF) return "byref";
  return std::string(type_name(v.vt)) + ":" + scalar_text(v.vt, &v.llVal);
}

// ---- Encoder ----

Encoder::Encoder() : buf_(256) {
  xdrmem_create(&x_, reinterpret_cast<char*>(buf_.data()), buf_.size(), XDR_ENCODE);
}

Encoder::~Encoder() { xdr_destroy(&x_); }

size_t Encoder::size() const { return xdr_getpos(const_cast<XDR*>(&x_)); }

void Encoder::reserve(size_t more) {
  size_t pos = size();
  if (pos + more <= buf_.size()) return;
  xdr_destroy(&x_);
  buf_.resize(std::max(buf_.size() * 2, pos + more));
  xdrmem_create(&x_, reinterpret_cast<char*>(buf_.data()), static_cast<u_int>(buf_.size()),
                XDR_ENCODE);
  xdr_setpos(&x_, static_cast<u_int>(pos));
}

void Encoder::u32(uint32_t x) {
  reserve(4);
  xdr_u_int32_t(&x_, &x);
}

void Encoder::i32(int32_t x) {
  reserve(4);
  xdr_int32_t(&x_, &x);
}

void Encoder::guid(const GUID& g) {
  reserve(sizeof g);
  GUID copy = g;
  xdr_opaque(&x_, reinterpret_cast<char*>(&copy), sizeof copy);
}

void Encoder::text(std::string_view utf8) {
  reserve(4 + rndup(utf8.size()));
  u32(static_cast<uint32_t>(utf8.size()));
  xdr_opaque(&x_, const_cast<char*>(utf8.data()), static_cast<u_int>(utf8.size()));
}

void Encoder::bstr(const OLECHAR* s, bool is_null, size_t units) {
  if (is_null) {
    u32(0);
    return;
  }
  size_t bytes = units * 2;
  reserve(8 + rndup(bytes));
  u32(1);
  u32(static_cast<uint32_t>(units));
  if (bytes == 0) return;
  auto* p = reinterpret_cast<uint8_t*>(xdr_inline(&x_, static_cast<u_int>(rndup(bytes))));
  for (size_t i = 0; i < units; ++i) {
    p[2 * i] = static_cast<uint8_t>(s[i] >> 8);
    p[2 * i + 1] = static_cast<uint8_t>(s[i]);
  }
  std::memset(p + bytes, 0, rndup(bytes) - bytes);
}

HRESULT Encoder::element(VARTYPE t, const void* p, int depth) {
  reserve(8);
  switch (t) {
    case VT_I2:
      xdr_short(&x_, static_cast<short*>(const_cast<void*>(p)));
      return S_OK;
    case VT_BOOL:
      xdr_short(&x_, static_cast<short*>(const_cast<void*>(p)));
      return S_OK;
    case VT_I4:
      xdr_int32_t(&x_, static_cast<int32_t*>(const_cast<void*>(p)));
      return S_OK;
    case VT_UI4:
      xdr_u_int32_t(&x_, static_cast<uint32_t*>(const_cast<void*>(p)));
      return S_OK;
    case VT_UI1:
      xdr_u_char(&x_, static_cast<u_char*>(const_cast<void*>(p)));
      return S_OK;
    case VT_I8:
      xdr_int64_t(&x_, static_cast<int64_t*>(const_cast<void*>(p)));
      return S_OK;
    case VT_UI8:
      xdr_uint64_t(&x_, static_cast<uint64_t*>(const_cast<void*>(p)));
      return S_OK;
    case VT_R8:
      xdr_double(&x_, static_cast<double*>(const_cast<void*>(p)));
      return S_OK;
    case VT_BSTR:
      bstr(*static_cast<const BSTR*>(p));
      return S_OK;
    case VT_VARIANT:
      return value(*static_cast<const VARIANT*>(p), depth + 1);
    default:
      return DISP_E_BADVARTYPE;
  }
}

HRESULT Encoder::array(const SAFEARRAY* psa, VARTYPE elt, int depth) {
  if (!psa) {
    u32(0);
    return S_OK;
  }
  if (psa->cDims != 1 || psa->vt != elt) return DISP_E_TYPEMISMATCH;
  ULONG n = psa->rgsabound[0].cElements;
  u32(1);
  i32(psa->rgsabound[0].lLbound);
  u32(n);
  const char* data = static_cast<const char*>(psa->pvData);
  if (elt == VT_UI1) {
    reserve(rndup(n));
    xdr_opaque(&x_, const_cast<char*>(data), n);
    return S_OK;
  }
  for (ULONG i = 0; i < n; ++i) {
    HRESULT hr = element(elt, data + size_t{i} * psa->cbElements, depth);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT Encoder::value(const VARIANT& v, int depth) {
  if (depth > kMaxValueDepth) return DISP_E_BADVARTYPE;
  if (v.vt & VT_BYREF) return DISP_E_BADVARTYPE;
  if (v.vt & VT_ARRAY) {
    VARTYPE elt = v.vt & ~VT_ARRAY;
    if (!is_array_element(elt)) return DISP_E_BADVARTYPE;
    u32(v.vt);
    return array(v.parray, elt, depth);
  }
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
      u32(v.vt);
      return S_OK;
    case VT_I2:
    case VT_BOOL:
    case VT_I4:
    case VT_UI4:
    case VT_UI1:
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_BSTR:
      u32(v.vt);
      return element(v.vt, &v.llVal, depth);
    default:
      return DISP_E_BADVARTYPE;
  }
}

void Encoder::patch_u32(size_t pos, uint32_t x) {
  buf_[pos] = static_cast<uint8_t>(x >> 24);
  buf_[pos + 1] = static_cast<uint8_t>(x >> 16);
  buf_[pos + 2] = static_cast<uint8_t>(x >> 8);
  buf_[pos + 3] = static_cast<uint8_t>(x);
}

std::vector<uint8_t> Encoder::take() {
  size_t n = size();
  xdr_destroy(&x_);
  std::vector<uint8_t> out = std::move(buf_);
  out.resize(n);
  buf_.assign(256, 0);
  xdrmem_create(&x_, reinterpret_cast<char*>(buf_.data()), buf_.size(), XDR_ENCODE);
  return out;
}

// ---- Decoder ----

Decoder::Decoder(const uint8_t* data, size_t size) : size_(size) {
  // The stream only reads; xdrmem wants a mutable pointer.
  xdrmem_create(&x_, reinterpret_cast<char*>(const_cast<uint8_t*>(data)),
                static_cast<u_int>(std::min<size_t>(size, std::numeric_limits<u_int>::max())),
                XDR_DECODE);
}

Decoder::~Decoder() { xdr_destroy(&x_); }

size_t Decoder::remaining() const { return size_ - xdr_getpos(const_cast<XDR*>(&x_)); }

bool Decoder::u32(uint32_t* x) { return xdr_u_int32_t(&x_, x); }
bool Decoder::i32(int32_t* x) { return xdr_int32_t(&x_, x); }

bool Decoder::guid(GUID* g) { return xdr_opaque(&x_, reinterpret_cast<char*>(g), sizeof *g); }

bool Decoder::text(std::string* out, size_t max_len) {
  uint32_t n;
  if (!u32(&n) || n > max_len || rndup(n) > remaining()) return false;
  out->resize(n);
  return n == 0 || xdr_opaque(&x_, out->data(), n);
}

bool Decoder::bstr(BSTR* out) {
  *out = nullptr;
  uint32_t present;
  if (!u32(&present) || present > 1) return false;
  if (!present) return true;
  uint32_t units;
  if (!u32(&units)) return false;
  size_t bytes = size_t{units} * 2;
  if (rndup(bytes) > remaining()) return false;
  BSTR s = SysAllocStringLen(nullptr, units);
  if (!s) return false;
  if (bytes) {
    auto* p = reinterpret_cast<const uint8_t*>(xdr_inline(&x_, static_cast<u_int>(rndup(bytes))));
    if (!p) {
      SysFreeString(s);
      return false;
    }
    for (size_t i = 0; i < units; ++i) s[i] = static_cast<char16_t>((p[2 * i] << 8) | p[2 * i + 1]);
  }
  *out = s;
  return true;
}

bool Decoder::scalar(VARTYPE t, void* p) {
  switch (t) {
    case VT_I2:
    case VT_BOOL:
      return xdr_short(&x_, static_cast<short*>(p));
    case VT_I4:
      return xdr_int32_t(&x_, static_cast<int32_t*>(p));
    case VT_UI4:
      return xdr_u_int32_t(&x_, static_cast<uint32_t*>(p));
    case VT_UI1:
      return xdr_u_char(&x_, static_cast<u_char*>(p));
    case VT_I8:
      return xdr_int64_t(&x_, static_cast<int64_t*>(p));
    case VT_UI8:
      return xdr_uint64_t(&x_, static_cast<uint64_t*>(p));
    case VT_R8:
      return xdr_double(&x_, static_cast<double*>(p));
    case VT_BSTR:
      return bstr(static_cast<BSTR*>(p));
    default:
      return false;
  }
}

HRESULT Decoder::array(VARTYPE elt, SAFEARRAY** out, int depth) {
  *out = nullptr;
  uint32_t present;
  if (!u32(&present) || present > 1) return RPC_E_INVALID_DATA;
  if (!present) return S_OK;
  int32_t lbound;
  uint32_t n;
  if (!i32(&lbound) || !u32(&n)) return RPC_E_INVALID_DATA;
  size_t need = elt == VT_UI1 ? rndup(n) : size_t{n} * min_element_wire(elt);
  if (need > remaining()) return RPC_E_INVALID_DATA;
  SAFEARRAY* psa = SafeArrayCreateVector(elt, lbound, n);
  if (!psa) return E_OUTOFMEMORY;
  char* data = static_cast<char*>(psa->pvData);
  HRESULT hr = S_OK;
  if (elt == VT_UI1) {
    if (n && !xdr_opaque(&x_, data, n)) hr = RPC_E_INVALID_DATA;
  } else {
    for (uint32_t i = 0; i < n && SUCCEEDED(hr); ++i) {
      void* slot = data + size_t{i} * psa->cbElements;
      if (elt == VT_VARIANT)
        hr = value(static_cast<VARIANT*>(slot), depth + 1);
      else if (!scalar(elt, slot))
        hr = RPC_E_INVALID_DATA;
    }
  }
  if (FAILED(hr)) {
    SafeArrayDestroy(psa);
    return hr;
  }
  *out = psa;
  return S_OK;
}

HRESULT Decoder::value(VARIANT* out, int depth) {
  VariantInit(out);
  if (depth > kMaxValueDepth) return RPC_E_INVALID_DATA;
  uint32_t raw;
  if (!u32(&raw) || raw > 0xFFFF) return RPC_E_INVALID_DATA;
  auto vt = static_cast<VARTYPE>(raw);
  if (vt & VT_ARRAY) {
    VARTYPE elt = vt & ~VT_ARRAY;
    if (!is_array_element(elt)) return RPC_E_INVALID_DATA;
    SAFEARRAY* psa;
    HRESULT hr = array(elt, &psa, depth);
    if (FAILED(hr)) return hr;
    out->vt = vt;
    out->parray = psa;
    return S_OK;
  }
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      out->vt = vt;
      return S_OK;
    case VT_I2:
    case VT_BOOL:
    case VT_I4:
    case VT_UI4:
    case VT_UI1:
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_BSTR: {
      VARIANT tmp;
      VariantInit(&tmp);
      if (!scalar(vt, &tmp.llVal)) return RPC_E_INVALID_DATA;
      tmp.vt = vt;
      *out = tmp;
      return S_OK;
    }
    default:
      return RPC_E_INVALID_DATA;
  }
}

}  // namespace vyk::com
