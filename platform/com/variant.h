// Automation value types: BSTR, VARIANT and one-dimensional SAFEARRAY, with
// the allocation and copy rules the host interface relies on. The wire codec
// is built over these types; nothing here knows about transport.
//
// Ownership follows automation rules: a VARIANT owns the BSTR or SAFEARRAY
// it holds (not what a VT_BYREF value points to); a SAFEARRAY of VT_BSTR or
// VT_VARIANT owns its elements. Thread safety: none; a value belongs to one
// thread at a time.
#pragma once
#include <cstdint>

#include "platform/base/status.h"
#include "platform/base/wintypes.h"

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using DOUBLE = double;
using OLECHAR = char16_t;
// Points at the first character; a 32-bit byte length sits in front of it
// and a NUL after the last character. Null is a valid, distinct value.
using BSTR = OLECHAR*;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UI1 = 17,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_VARIANT = 0x0800;

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
  VARTYPE vt;  // element type (kept in front of the descriptor on Windows)
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    SHORT iVal;
    BYTE bVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    SAFEARRAY* parray;
    // VT_BYREF forms: the VARIANT does not own what these point to.
    LONGLONG* pllVal;
    ULONGLONG* pullVal;
    LONG* plVal;
    ULONG* pulVal;
    SHORT* piVal;
    BYTE* pbVal;
    DOUBLE* pdblVal;
    VARIANT_BOOL* pboolVal;
    BSTR* pbstrVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    PVOID byref;
  };
};
using VARIANTARG = VARIANT;

// ---- BSTR ----
// Copies up to the NUL; null in gives null out.
BSTR SysAllocString(const OLECHAR* s);
// `len` characters from s (embedded NULs kept); s null gives a zeroed text of
// that length. Null when memory runs out or len is too large.
BSTR SysAllocStringLen(const OLECHAR* s, UINT len);
// Characters (not bytes); 0 for null.
UINT SysStringLen(BSTR s);
UINT SysStringByteLen(BSTR s);
void SysFreeString(BSTR s);

// ---- VARIANT ----
void VariantInit(VARIANTARG* v);
// Frees what the value owns and leaves VT_EMPTY. DISP_E_BADVARTYPE for a type
// this layer does not know (the value is left as it was).
HRESULT VariantClear(VARIANTARG* v);
// Deep copy (BSTR and arrays are duplicated; VT_BYREF pointers are copied as
// they are). dest is cleared first; on failure dest is VT_EMPTY.
HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src);

// ---- SAFEARRAY (one dimension) ----
// Element types: VT_I2, VT_I4, VT_R8, VT_BSTR, VT_BOOL, VT_VARIANT, VT_UI1,
// VT_UI4, VT_I8, VT_UI8. Elements start zeroed (empty texts are null BSTRs,
// VARIANTs are VT_EMPTY). Null for another type or when memory runs out.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Frees the elements the array owns, then the array. DISP_E_ARRAYISLOCKED
// while data access is outstanding.
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
// Locks the array and gives its element storage.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
// nDim is 1-based; DISP_E_BADINDEX for any dimension but 1. An empty array
// answers lLbound - 1.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// pv points to one element value of the array's type: a BSTR is copied
// (pv is the BSTR itself, as on Windows), a VARIANT is deep-copied, other
// types are copied by size. The previous element is freed.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv);
// Copies one element out into pv; BSTR and VARIANT copies belong to the caller.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv);
// Deep copy of the whole array.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
