// In-process COM: the process's security set-up and the creation of
// in-process objects. No in-process class has a stand-in here, so every
// creation answers REGDB_E_CLASSNOTREG, as Windows does for a class that is
// not registered; callers take their "no such object" path.
#pragma once
#include <cstdint>

#include "platform/base/guid.h"
#include "platform/base/status.h"

constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;
constexpr uint32_t RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
constexpr uint32_t RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr uint32_t EOAC_NONE = 0;
constexpr HRESULT RPC_E_TOO_LATE = VYK_HR(0x80010119);

// The first call of the process answers S_OK, every later one
// RPC_E_TOO_LATE (the security is set once per process). Levels outside
// 0..6 (authentication) and 0..4 (impersonation): E_INVALIDARG.
HRESULT CoInitializeSecurity(void* descriptor, int32_t auth_services, void* services,
                             void* reserved1, uint32_t authn_level, uint32_t imp_level,
                             void* auth_list, uint32_t capabilities, void* reserved3);
// *object is set to null. Null object: E_POINTER; an outer object:
// CLASS_E_NOAGGREGATION; otherwise REGDB_E_CLASSNOTREG.
HRESULT CoCreateInstance(const CLSID& clsid, void* outer, uint32_t context, const IID& iid,
                         void** object);
