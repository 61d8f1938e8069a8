// The automation server's launch permission: the self-relative security
// descriptor kept in its AppID's "LaunchPermission" value. Entries are
// access-allowed entries for principals; their masks use the bits below.
#pragma once
#include <cstdint>

#include "platform/base/wintypes.h"
#include "platform/win/registry/registry.h"

constexpr DWORD COM_RIGHTS_EXECUTE = 1;
constexpr DWORD COM_RIGHTS_EXECUTE_LOCAL = 2;
constexpr DWORD COM_RIGHTS_EXECUTE_REMOTE = 4;
constexpr DWORD COM_RIGHTS_ACTIVATE_LOCAL = 8;
constexpr DWORD COM_RIGHTS_ACTIVATE_REMOTE = 16;
// The only default kind this routine builds.
constexpr DWORD kLaunchPermissionDefault = 16;

// Grants `principal` (a well-known name such as "Interactive", or a local
// account) `mask` in the value; without the value (or key) the default
// descriptor is made first (SYSTEM, Administrators and Interactive with
// every right). An equal entry that exists already is not added again.
// Win32 error code; 0 on success. A principal that cannot be looked up
// returns the lookup's error and leaves the registry untouched.
DWORD ChangeNamedValueSecurity(HKEY root, const char16_t* key, const char16_t* value_name,
                               const char16_t* principal, bool permit, DWORD mask,
                               DWORD default_kind);

// The same for HKCR "APPID\{appid}" (braces added when the text lacks them)
// and its "LaunchPermission" value.
DWORD ChangeAppIdLaunchPermission(const char16_t* appid, const char16_t* principal, bool permit,
                                  DWORD mask);
