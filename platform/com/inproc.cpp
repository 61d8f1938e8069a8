#include "platform/com/inproc.h"

#include <atomic>

namespace {
std::atomic<bool> g_security_set{false};
}  // namespace

HRESULT CoInitializeSecurity(void*, int32_t, void*, void*, uint32_t authn_level, uint32_t imp_level,
                             void*, uint32_t, void*) {
  if (authn_level > 6 || imp_level > 4) return E_INVALIDARG;
  return g_security_set.exchange(true) ? RPC_E_TOO_LATE : S_OK;
}

HRESULT CoCreateInstance(const CLSID&, void* outer, uint32_t, const IID&, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  return REGDB_E_CLASSNOTREG;
}
