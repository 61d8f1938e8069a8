// What the machine says about reaching other hosts: its host map, its root
// certificate store, the machine-wide WinHTTP proxy and the proxy settings
// of the current user. A machine has no resolver of its own: a host name
// reaches an address only through the host map.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/wintypes.h"

namespace vyk::win {

// The lines "host:port:address:port" of the REG_MULTI_SZ "ConnectTo" under
// HKLM\SYSTEM\CurrentControlSet\Control\VykMachine, in stored order. Lines
// that do not have four fields are left out.
std::vector<std::string> host_map();
// True when a line of the map names host (without case) with that port, or
// with an empty port.
bool host_mapped(const std::vector<std::string>& map, const std::string& host, long port);

// VYK_ROOT/security/roots.pem: the machine's trusted roots, copied from the
// host's CA bundle when the machine is made.
std::filesystem::path root_store_path();
// Makes the root store of the machine at root from the host's CA bundle
// (empty when the host has none); false when it cannot be written.
bool make_root_store(const std::filesystem::path& root);

// The machine-wide WinHTTP proxy: REG_SZ "WinHttpProxy" (host:port) under
// the same key; empty when none is set.
std::string machine_winhttp_proxy();

}  // namespace vyk::win

// ---- WinHTTP's view of the user's proxy settings ----

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
  BOOL fAutoDetect;
  char16_t* lpszAutoConfigUrl;  // never set here
  char16_t* lpszProxy;          // GlobalFree'd by the caller; null for none
  char16_t* lpszProxyBypass;    // never set here
};

// "ProxyEnable" (REG_DWORD) and "ProxyServer" (REG_SZ) of
// HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings of the
// user the calling thread impersonates (else of the process's user). The
// proxy text is given only when ProxyEnable is 1; TRUE with no proxy when the
// key or the values are missing. The text is handed back as stored
// ("host:port" or "http=...;https=...").
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);
// Frees the strings WinHttpGetIEProxyConfigForCurrentUser hands out.
void* GlobalFree(void* block);
