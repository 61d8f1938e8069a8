// The Win32 registry API (the W functions) over the machine's store
// (regstore.h). Behaviour follows what callers of the Windows functions rely
// on: buffer sizes in bytes for data and in characters for names, ERROR_MORE_DATA
// with the needed size, ERROR_NO_MORE_ITEMS past the end of an enumeration,
// access checked against the rights a handle was opened with.
//
// Views: without KEY_WOW64_32KEY a handle sees the 64-bit view. A handle
// opened below a redirected key stays in that view for relative opens.
//
// Handles: an HKEY from RegOpenKeyExW/RegCreateKeyExW is owned by the caller
// and released with RegCloseKey (closing it twice gives ERROR_INVALID_HANDLE).
// The predefined handles need no closing. A handle may be used by several
// threads at once.
#pragma once
#include <cstdint>

#include "platform/base/filetime.h"
#include "platform/base/status.h"
#include "platform/base/wintypes.h"
#include "platform/win/registry/regstore.h"
#include "platform/win/sync/handle.h"

struct VykRegKey;  // opaque
using HKEY = VykRegKey*;
using PHKEY = HKEY*;
using LSTATUS = uint32_t;  // a Win32 error code
using REGSAM = uint32_t;

// Predefined roots, with the handle values Windows gives them (records that
// store a root key keep these numbers).
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))

// Access rights.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_WOW64_RES = 0x0300;
constexpr REGSAM KEY_DELETE_RIGHT = 0x00010000;  // DELETE
constexpr REGSAM KEY_READ_CONTROL = 0x00020000;  // READ_CONTROL
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;
constexpr REGSAM KEY_MAXIMUM_ALLOWED = 0x02000000;  // MAXIMUM_ALLOWED

// RegCreateKeyExW options and dispositions.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;  // accepted; the key is kept like any other
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// RegNotifyChangeKeyValue filter bits.
constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;

// RegRestoreKeyW flags (accepted; a restore always replaces the key's tree).
constexpr DWORD REG_WHOLE_HIVE_VOLATILE = 0x1;
constexpr DWORD REG_REFRESH_HIVE = 0x2;
constexpr DWORD REG_FORCE_RESTORE = 0x8;

// Security attributes (lpSecurityAttributes) are accepted and ignored: the
// store keeps no per-key security.

LSTATUS RegOpenKeyExW(HKEY hKey, const char16_t* lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
LSTATUS RegCreateKeyExW(HKEY hKey, const char16_t* lpSubKey, DWORD Reserved, char16_t* lpClass,
                        DWORD dwOptions, REGSAM samDesired, const void* lpSecurityAttributes,
                        PHKEY phkResult, DWORD* lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);
LSTATUS RegFlushKey(HKEY hKey);

// lpData null: *lpcbData gets the size. Buffer too small: ERROR_MORE_DATA and
// *lpcbData gets the needed size. Missing value: ERROR_FILE_NOT_FOUND.
LSTATUS RegQueryValueExW(HKEY hKey, const char16_t* lpValueName, DWORD* lpReserved, DWORD* lpType,
                         BYTE* lpData, DWORD* lpcbData);
// String types are stored as given; cbData counts bytes including the NUL.
LSTATUS RegSetValueExW(HKEY hKey, const char16_t* lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, const char16_t* lpValueName);

// *lpcchValueName: in, the buffer's size in characters including the NUL;
// out, the name's length without it. A name or data that does not fit gives
// ERROR_MORE_DATA.
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, char16_t* lpValueName, DWORD* lpcchValueName,
                      DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData);
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, char16_t* lpName, DWORD* lpcchName,
                      DWORD* lpReserved, char16_t* lpClass, DWORD* lpcchClass,
                      FILETIME* lpftLastWriteTime);
// Max lengths in characters without the NUL (names) and bytes (data).
LSTATUS RegQueryInfoKeyW(HKEY hKey, char16_t* lpClass, DWORD* lpcchClass, DWORD* lpReserved,
                         DWORD* lpcSubKeys, DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen,
                         DWORD* lpcValues, DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen,
                         DWORD* lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime);

// Fails with ERROR_ACCESS_DENIED when the key has subkeys.
LSTATUS RegDeleteKeyW(HKEY hKey, const char16_t* lpSubKey);
// As RegDeleteKeyW in the view named by samDesired (KEY_WOW64_32KEY/64KEY).
LSTATUS RegDeleteKeyExW(HKEY hKey, const char16_t* lpSubKey, REGSAM samDesired, DWORD Reserved);
// Deletes the subkey and all below it; with a null or empty lpSubKey, the
// subkeys and values of hKey itself (hKey stays).
LSTATUS RegDeleteTreeW(HKEY hKey, const char16_t* lpSubKey);

// Our own file format (regstore.cpp); the file must not exist yet. File
// names are Windows-form paths (through the path mapper) or host paths.
constexpr DWORD REG_STANDARD_FORMAT = 1;
constexpr DWORD REG_LATEST_FORMAT = 2;
constexpr DWORD REG_NO_COMPRESSION = 4;
LSTATUS RegSaveKeyW(HKEY hKey, const char16_t* lpFile, const void* lpSecurityAttributes);
// Every format flag writes the one format there is.
LSTATUS RegSaveKeyExW(HKEY hKey, const char16_t* lpFile, const void* lpSecurityAttributes,
                      DWORD Flags);
LSTATUS RegRestoreKeyW(HKEY hKey, const char16_t* lpFile, DWORD dwFlags);

// A hive file in the saved-tree format (RegSaveKeyW's) as the key
// hKey\lpSubKey, hKey HKEY_LOCAL_MACHINE or HKEY_USERS and lpSubKey one key
// name, until RegUnLoadKeyW writes the key's tree back to the file (aside,
// then renamed over it) and removes the key. Both need root or the machine's
// admin group (ERROR_PRIVILEGE_NOT_HELD). A name still loaded by a live
// process gives ERROR_SHARING_VIOLATION; one left loaded by a process that
// died is written back and removed first. An existing key of that name that
// is no hive: ERROR_ALREADY_EXISTS. Unloading a key that is no hive:
// ERROR_INVALID_PARAMETER.
LSTATUS RegLoadKeyW(HKEY hKey, const char16_t* lpSubKey, const char16_t* lpFile);
LSTATUS RegUnLoadKeyW(HKEY hKey, const char16_t* lpSubKey);

// The shell's recursive deletion: pszSubKey and everything below it; with a
// null or empty pszSubKey, hKey's own key and everything below it.
LSTATUS SHDeleteKeyW(HKEY hKey, const char16_t* pszSubKey);

// Reports the next change of the key (or, with bWatchSubtree, of anything
// below it) and its deletion. Synchronous (fAsynchronous FALSE): waits, and
// hEvent is ignored. Asynchronous: returns at once and sets the event hEvent
// (required) when the change comes; closing hKey ends the watch and sets the
// event too. Any change counts, whatever dwNotifyFilter names (it must still
// hold valid bits).
LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                BOOL fAsynchronous);

namespace vyk::reg {

// The store and canonical path behind a handle (for tools and the kernel
// runtime). False for an invalid handle.
bool handle_target(HKEY key, std::shared_ptr<Store>* store, KeyId* id, std::u16string* path);

}  // namespace vyk::reg
