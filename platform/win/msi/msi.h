// Windows Installer's product queries over the machine's list of installed
// products in the registry:
//   HKLM\SOFTWARE\VykMachine\Installer\Products\<product code>
//     "UpgradeCode"           REG_SZ  the upgrade code the product belongs to
//     <property>              REG_SZ  e.g. "InstalledProductName", "VersionString"
// Product and upgrade codes are braced GUIDs (38 characters), compared
// without case. Errors are Win32 codes, as the installer answers them.
#pragma once
#include "platform/base/wintypes.h"

inline constexpr char16_t kInstalledProductsKey[] = u"SOFTWARE\\VykMachine\\Installer\\Products";

constexpr DWORD ERROR_UNKNOWN_PRODUCT = 1605;
constexpr DWORD ERROR_UNKNOWN_PROPERTY = 1608;
constexpr DWORD ERROR_BAD_CONFIGURATION = 1610;

// The index-th product (in the list's order) of the upgrade code into
// product_buf (39 characters). ERROR_NO_MORE_ITEMS past the last one,
// ERROR_INVALID_PARAMETER for a code that is no braced GUID or a nonzero
// reserved, ERROR_BAD_CONFIGURATION when the list cannot be read.
DWORD MsiEnumRelatedProductsW(const char16_t* upgrade_code, DWORD reserved, DWORD index,
                              char16_t* product_buf);

// The property's text. *size: in, the buffer's characters; out, the text's
// length without the NUL. A null buffer asks for the length only (0); a
// short one gives ERROR_MORE_DATA. ERROR_UNKNOWN_PRODUCT,
// ERROR_UNKNOWN_PROPERTY, ERROR_INVALID_PARAMETER for a null product,
// property or size.
DWORD MsiGetProductInfoW(const char16_t* product, const char16_t* property, char16_t* buffer,
                         DWORD* size);
