// The version of the system as GetVersionExW answers it, and the English
// name of the system's default language. The machine's registry may name
// them (HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion:
// "CurrentMajorVersionNumber", "CurrentMinorVersionNumber" REG_DWORD,
// "CurrentBuildNumber", "CSDVersion" REG_SZ, "VykProductType" REG_DWORD);
// otherwise the system is 6.1.7601 "Service Pack 1", a workstation.
#pragma once
#include <cstdint>
#include <string>

struct OsVersion {
  uint32_t major = 6;
  uint32_t minor = 1;
  uint32_t build = 7601;
  std::u16string service_pack = u"Service Pack 1";
  uint8_t product_type = 1;  // 1 workstation, 2 domain controller, 3 server
};

OsVersion GetOsVersion();

// LOCALE_SENGLANGUAGE of the system default locale: from the locale
// environment (LC_ALL, LC_MESSAGES, LANG); "English" when none names a
// known language.
std::u16string GetSystemLanguageName();
