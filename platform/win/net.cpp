#include "platform/win/net.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/win/identity/token.h"
#include "platform/win/registry/registry.h"

namespace vyk::win {

namespace {

constexpr char16_t kMachineKey[] = u"SYSTEM\\CurrentControlSet\\Control\\VykMachine";

// A value of a key as raw data and type; false when it is missing.
bool read_value(HKEY root, const std::u16string& path, const char16_t* name, DWORD* type,
                std::vector<uint8_t>* data) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
  if (rc == ERROR_SUCCESS) {
    data->assign(size, 0);
    rc = RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
    data->resize(size);
  }
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::vector<std::string> host_map() {
  DWORD type = 0;
  std::vector<uint8_t> data;
  std::vector<std::string> out;
  if (!read_value(HKEY_LOCAL_MACHINE, kMachineKey, u"ConnectTo", &type, &data) ||
      type != REG_MULTI_SZ)
    return out;
  for (const std::u16string& item : vyk::reg::multi_sz_from_data(data)) {
    std::string line = vyk::u8(item);
    size_t colons = 0;
    for (char c : line) colons += c == ':';
    if (colons == 3) out.push_back(std::move(line));
  }
  return out;
}

bool host_mapped(const std::vector<std::string>& map, const std::string& host, long port) {
  const std::string want = lower(host);
  for (const std::string& line : map) {
    const size_t c1 = line.find(':');
    const size_t c2 = line.find(':', c1 + 1);
    if (lower(line.substr(0, c1)) != want) continue;
    const std::string p = line.substr(c1 + 1, c2 - c1 - 1);
    if (p.empty() || std::strtol(p.c_str(), nullptr, 10) == port) return true;
  }
  return false;
}

std::filesystem::path root_store_path() { return vyk::machine_path("security/roots.pem"); }

bool make_root_store(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root / "security", ec);
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  std::ofstream out(root / "security" / "roots.pem", std::ios::binary | std::ios::trunc);
  if (!out) return false;
  if (in) out << in.rdbuf();
  out.close();
  // Every program of the machine verifies servers against it.
  std::filesystem::permissions(root / "security" / "roots.pem", std::filesystem::perms(0644), ec);
  return !out.fail();
}

std::string machine_winhttp_proxy() {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (!read_value(HKEY_LOCAL_MACHINE, kMachineKey, u"WinHttpProxy", &type, &data) || type != REG_SZ)
    return {};
  return vyk::u8(vyk::reg::sz_from_data(data));
}

}  // namespace vyk::win

BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
  if (!config) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *config = {};
  vyk::win::TokenIdentity who;
  const uid_t uid = vyk::win::impersonated_identity(&who) ? who.uid : ::getuid();
  const std::u16string path = vyk::u16("S-1-22-1-" + std::to_string(uid)) +
                              u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (!vyk::win::read_value(HKEY_USERS, path, u"ProxyEnable", &type, &data) || type != REG_DWORD ||
      data.size() != 4 || data[0] != 1 || data[1] || data[2] || data[3])
    return TRUE;
  if (!vyk::win::read_value(HKEY_USERS, path, u"ProxyServer", &type, &data) || type != REG_SZ)
    return TRUE;
  const std::u16string text = vyk::reg::sz_from_data(data);
  if (text.empty()) return TRUE;
  auto* copy = static_cast<char16_t*>(std::calloc(text.size() + 1, sizeof(char16_t)));
  if (!copy) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
  config->lpszProxy = copy;
  return TRUE;
}

void* GlobalFree(void* block) {
  std::free(block);
  return nullptr;
}
