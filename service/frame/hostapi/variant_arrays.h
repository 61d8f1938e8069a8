// SAFEARRAY answers of the automation methods: one-dimensional, zero-based
// arrays built from vectors, handed to an out parameter.
#pragma once

#include <string>
#include <vector>

#include "platform/com/variant.h"

namespace vyk::hostapi {

inline BSTR AllocBstr(const std::u16string& s) {
  return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

// Null when an element cannot be stored (the array is freed).
template <class T>
SAFEARRAY* MakeArray(VARTYPE vt, const std::vector<T>& items) {
  SAFEARRAY* psa = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(items.size()));
  if (!psa) return nullptr;
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    T value = items[static_cast<size_t>(i)];
    if (FAILED(SafeArrayPutElement(psa, &i, &value))) {
      SafeArrayDestroy(psa);
      return nullptr;
    }
  }
  return psa;
}

inline SAFEARRAY* MakeBstrArray(const std::vector<std::u16string>& items) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size()));
  if (!psa) return nullptr;
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    BSTR b = AllocBstr(items[static_cast<size_t>(i)]);
    HRESULT hr = b ? SafeArrayPutElement(psa, &i, b) : E_OUTOFMEMORY;
    SysFreeString(b);
    if (FAILED(hr)) {
      SafeArrayDestroy(psa);
      return nullptr;
    }
  }
  return psa;
}

// Clears `out` and gives it the array; false for a null array.
inline bool SetArray(VARIANT* out, SAFEARRAY* psa) {
  VariantClear(out);
  if (!psa) return false;
  *out = vyk::com::Variant::array(psa).release();
  return true;
}

}  // namespace vyk::hostapi
