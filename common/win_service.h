// Service configuration. Until the machine's service manager offers a query
// API, the calls under win::scm read the service keys of the registry
// (HKLM\SYSTEM\CurrentControlSet\Services\<name>: "Type", "Start",
// "ErrorControl", "ImagePath", "Group", "Tag", "DependOnService",
// "DependOnGroup", "ObjectName", "DisplayName"), which is where that manager
// keeps its service table. Read only; every call is thread-safe.
#pragma once
#include "platform/base/wintypes.h"

namespace win::scm {

struct ServiceHandleObject;  // opaque
using SC_HANDLE = ServiceHandleObject*;

constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr char16_t SC_GROUP_IDENTIFIER = u'+';

// One block: the strings follow the record. lpDependencies is a list of
// NUL-terminated names ended by an empty one; groups carry a leading '+'.
struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  char16_t* lpBinaryPathName;
  char16_t* lpLoadOrderGroup;
  DWORD dwTagId;
  char16_t* lpDependencies;
  char16_t* lpServiceStartName;
  char16_t* lpDisplayName;
};

// Only the local machine (null or empty name); another machine gives
// RPC_S_SERVER_UNAVAILABLE.
SC_HANDLE OpenSCManagerW(const char16_t* machine, const char16_t* database, DWORD access);
// ERROR_SERVICE_DOES_NOT_EXIST when the service has no key.
SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t* name, DWORD access);
// FALSE with ERROR_INSUFFICIENT_BUFFER and *needed set when size is short.
BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD size,
                         DWORD* needed);
// FALSE with ERROR_INVALID_HANDLE for a handle that is not open.
BOOL CloseServiceHandle(SC_HANDLE h);

}  // namespace win::scm

namespace win {

// The service's configuration in one malloc'ed block that the caller frees
// with free(). false (logged at level 3) when the manager, the service or
// the query fails.
bool get_service_config(const char16_t* name, scm::QUERY_SERVICE_CONFIGW** config);

}  // namespace win
