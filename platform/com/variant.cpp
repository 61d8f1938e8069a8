#include "platform/com/variant.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Byte length prefix in front of the characters, NUL after them.
constexpr size_t kBstrPrefix = sizeof(uint32_t);

size_t element_size(VARTYPE vt) {
  switch (vt) {
    case VT_I2:
      return sizeof(SHORT);
    case VT_I4:
      return sizeof(LONG);
    case VT_R8:
      return sizeof(DOUBLE);
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_BOOL:
      return sizeof(VARIANT_BOOL);
    case VT_VARIANT:
      return sizeof(VARIANT);
    case VT_UI1:
      return sizeof(BYTE);
    case VT_UI4:
      return sizeof(ULONG);
    case VT_I8:
      return sizeof(LONGLONG);
    case VT_UI8:
      return sizeof(ULONGLONG);
    default:
      return 0;
  }
}

bool known_scalar(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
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

bool known_type(VARTYPE vt) {
  if (vt & VT_BYREF)
    return known_scalar(vt & ~(VT_BYREF | VT_ARRAY)) && (vt & VT_TYPEMASK) != VT_EMPTY;
  if (vt & VT_ARRAY) return element_size(vt & ~VT_ARRAY) != 0;
  // A plain VT_VARIANT exists only by reference.
  return known_scalar(vt) && vt != VT_VARIANT;
}

void* element_at(SAFEARRAY* psa, ULONG i) {
  return static_cast<char*>(psa->pvData) + static_cast<size_t>(i) * psa->cbElements;
}

HRESULT index_of(SAFEARRAY* psa, const LONG* rgIndices, ULONG* out) {
  if (!psa || !rgIndices) return E_INVALIDARG;
  int64_t i = static_cast<int64_t>(rgIndices[0]) - psa->rgsabound[0].lLbound;
  if (i < 0 || i >= static_cast<int64_t>(psa->rgsabound[0].cElements)) return DISP_E_BADINDEX;
  *out = static_cast<ULONG>(i);
  return S_OK;
}

void clear_elements(SAFEARRAY* psa) {
  for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) {
    if (psa->vt == VT_BSTR) {
      BSTR* p = static_cast<BSTR*>(element_at(psa, i));
      SysFreeString(*p);
      *p = nullptr;
    } else if (psa->vt == VT_VARIANT) {
      VariantClear(static_cast<VARIANT*>(element_at(psa, i)));
    }
  }
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* s, UINT len) {
  // The byte length must fit the 32-bit prefix.
  if (len > (std::numeric_limits<uint32_t>::max() - kBstrPrefix - 2) / 2) return nullptr;
  size_t bytes = static_cast<size_t>(len) * sizeof(OLECHAR);
  auto* block = static_cast<char*>(std::malloc(kBstrPrefix + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  uint32_t prefix = static_cast<uint32_t>(bytes);
  std::memcpy(block, &prefix, sizeof prefix);
  auto* text = reinterpret_cast<OLECHAR*>(block + kBstrPrefix);
  if (s)
    std::memcpy(text, s, bytes);
  else
    std::memset(text, 0, bytes);
  text[len] = 0;
  return text;
}

BSTR SysAllocString(const OLECHAR* s) {
  if (!s) return nullptr;
  size_t n = 0;
  while (s[n]) ++n;
  if (n > std::numeric_limits<UINT>::max()) return nullptr;
  return SysAllocStringLen(s, static_cast<UINT>(n));
}

UINT SysStringByteLen(BSTR s) {
  if (!s) return 0;
  uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<char*>(s) - kBstrPrefix, sizeof prefix);
  return prefix;
}

UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(OLECHAR); }

void SysFreeString(BSTR s) {
  if (s) std::free(reinterpret_cast<char*>(s) - kBstrPrefix);
}

void VariantInit(VARIANTARG* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* v) {
  if (!v) return E_INVALIDARG;
  if (!known_type(v->vt)) return DISP_E_BADVARTYPE;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      if (v->parray) {
        HRESULT hr = SafeArrayDestroy(v->parray);
        if (FAILED(hr)) return hr;
      }
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  if (!known_type(src->vt)) return DISP_E_BADVARTYPE;
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) return hr;
  VARIANT tmp = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      tmp.parray = nullptr;
      if (src->parray) {
        hr = SafeArrayCopy(src->parray, &tmp.parray);
        if (FAILED(hr)) return hr;
      }
    } else if (src->vt == VT_BSTR && src->bstrVal) {
      tmp.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
      if (!tmp.bstrVal) return E_OUTOFMEMORY;
    }
  }
  *dest = tmp;
  return S_OK;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  size_t size = element_size(vt);
  if (size == 0) return nullptr;
  if (cElements > std::numeric_limits<size_t>::max() / size) return nullptr;
  auto* psa = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (!psa) return nullptr;
  // calloc(n, 0) may answer null; keep one byte so an empty array has storage.
  psa->pvData = std::calloc(cElements ? cElements : 1, size);
  if (!psa->pvData) {
    std::free(psa);
    return nullptr;
  }
  psa->cDims = 1;
  psa->fFeatures =
      FADF_HAVEVARTYPE | (vt == VT_BSTR ? FADF_BSTR : 0) | (vt == VT_VARIANT ? FADF_VARIANT : 0);
  psa->cbElements = static_cast<ULONG>(size);
  psa->rgsabound[0] = {cElements, lLbound};
  psa->vt = vt;
  if (vt == VT_VARIANT)
    for (ULONG i = 0; i < cElements; ++i) VariantInit(static_cast<VARIANT*>(element_at(psa, i)));
  return psa;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  clear_elements(psa);
  std::free(psa->pvData);
  std::free(psa);
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  ++psa->cLocks;
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (nDim != 1) return DISP_E_BADINDEX;
  *plUbound = static_cast<LONG>(static_cast<int64_t>(psa->rgsabound[0].lLbound) +
                                psa->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  if (nDim != 1) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  *pvt = psa->vt;
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv) {
  ULONG i;
  HRESULT hr = index_of(psa, rgIndices, &i);
  if (FAILED(hr)) return hr;
  void* slot = element_at(psa, i);
  if (psa->vt == VT_BSTR) {
    // pv is the BSTR itself; null stores a null text.
    BSTR src = static_cast<BSTR>(const_cast<void*>(pv));
    BSTR copy = nullptr;
    if (src) {
      copy = SysAllocStringLen(src, SysStringLen(src));
      if (!copy) return E_OUTOFMEMORY;
    }
    BSTR* p = static_cast<BSTR*>(slot);
    SysFreeString(*p);
    *p = copy;
    return S_OK;
  }
  if (!pv) return E_INVALIDARG;
  if (psa->vt == VT_VARIANT)
    return VariantCopy(static_cast<VARIANT*>(slot), static_cast<const VARIANT*>(pv));
  std::memcpy(slot, pv, psa->cbElements);
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv) {
  ULONG i;
  HRESULT hr = index_of(psa, rgIndices, &i);
  if (FAILED(hr)) return hr;
  if (!pv) return E_INVALIDARG;
  void* slot = element_at(psa, i);
  if (psa->vt == VT_BSTR) {
    BSTR src = *static_cast<BSTR*>(slot);
    BSTR copy = nullptr;
    if (src) {
      copy = SysAllocStringLen(src, SysStringLen(src));
      if (!copy) return E_OUTOFMEMORY;
    }
    *static_cast<BSTR*>(pv) = copy;
    return S_OK;
  }
  if (psa->vt == VT_VARIANT) {
    auto* out = static_cast<VARIANT*>(pv);
    VariantInit(out);
    return VariantCopy(out, static_cast<VARIANT*>(slot));
  }
  std::memcpy(pv, slot, psa->cbElements);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  SAFEARRAY* out =
      SafeArrayCreateVector(psa->vt, psa->rgsabound[0].lLbound, psa->rgsabound[0].cElements);
  if (!out) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) {
    void* from = element_at(psa, i);
    void* to = element_at(out, i);
    if (psa->vt == VT_BSTR) {
      BSTR src = *static_cast<BSTR*>(from);
      if (src) {
        BSTR copy = SysAllocStringLen(src, SysStringLen(src));
        if (!copy) {
          SafeArrayDestroy(out);
          return E_OUTOFMEMORY;
        }
        *static_cast<BSTR*>(to) = copy;
      }
    } else if (psa->vt == VT_VARIANT) {
      HRESULT hr = VariantCopy(static_cast<VARIANT*>(to), static_cast<VARIANT*>(from));
      if (FAILED(hr)) {
        SafeArrayDestroy(out);
        return hr;
      }
    } else {
      std::memcpy(to, from, psa->cbElements);
    }
  }
  *ppsaOut = out;
  return S_OK;
}
