// Registration of the automation server's class, ProgIDs, AppIDs and type
// library under HKEY_CLASSES_ROOT, called by the service's command line at
// installation and removal.
#pragma once
#include "platform/base/guid.h"
#include "platform/base/status.h"

// module: the service program's path; null takes the running program's.
// Removal leaves the ProgIDs and the type library registered.
HRESULT ModifyAppId(const char16_t* module, bool do_register);
HRESULT RegisterServer(const char16_t* module, const CLSID& clsid, const char16_t* description,
                       const char* version_independent_progid, const char* progid,
                       const GUID& libid);
HRESULT UnregisterServer(const CLSID& clsid);

// ModifyAppId on, then RegisterServer for the class, while nothing failed.
HRESULT RegisterComServer(const char16_t* module = nullptr);
// Always S_OK.
HRESULT UnregisterComServer(const char16_t* module = nullptr);
