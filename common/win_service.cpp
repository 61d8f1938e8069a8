#include "common/win_service.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/applog.h"
#include "common/scoped.h"
#include "platform/win/registry/registry.h"
#include "platform/win/sync/handle.h"

namespace win::scm {

struct ServiceHandleObject {
  bool manager;
  std::u16string name;  // service name; empty for the manager
};

namespace {

constexpr char16_t kServices[] = u"SYSTEM\\CurrentControlSet\\Services\\";

std::mutex g_mu;
std::unordered_set<ServiceHandleObject*> g_open;  // guarded by g_mu

SC_HANDLE publish(ServiceHandleObject* o) {
  std::lock_guard<std::mutex> g(g_mu);
  g_open.insert(o);
  return o;
}

bool is_open(SC_HANDLE h) {
  std::lock_guard<std::mutex> g(g_mu);
  return h && g_open.count(h) != 0;
}

// The raw value, or empty with *type 0 when missing.
std::vector<BYTE> read(HKEY key, const char16_t* name, DWORD* type) {
  std::vector<BYTE> data(256);
  for (;;) {
    DWORD size = static_cast<DWORD>(data.size());
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, type, data.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      data.resize(size);
      continue;
    }
    if (rc != ERROR_SUCCESS) {
      *type = 0;
      return {};
    }
    data.resize(size);
    return data;
  }
}

DWORD read_dword(HKEY key, const char16_t* name) {
  DWORD type = 0;
  auto d = read(key, name, &type);
  DWORD v = 0;
  if (d.size() == 4) std::memcpy(&v, d.data(), 4);
  return v;
}

// Text units without trailing NULs.
std::u16string read_text(HKEY key, const char16_t* name) {
  DWORD type = 0;
  auto d = read(key, name, &type);
  std::u16string s(d.size() / 2, u'\0');
  std::memcpy(s.data(), d.data(), s.size() * 2);
  while (!s.empty() && s.back() == u'\0') s.pop_back();
  return s;
}

// Names of a MULTI_SZ value, each with its NUL, optionally prefixed.
void append_list(HKEY key, const char16_t* name, char16_t prefix, std::u16string& out) {
  std::u16string all = read_text(key, name);
  size_t i = 0;
  while (i < all.size()) {
    size_t end = all.find(u'\0', i);
    if (end == std::u16string::npos) end = all.size();
    if (end > i) {
      if (prefix) out += prefix;
      out.append(all, i, end - i);
      out += u'\0';
    }
    i = end + 1;
  }
}

}  // namespace

SC_HANDLE OpenSCManagerW(const char16_t* machine, const char16_t*, DWORD) {
  if (machine && *machine) {
    ::SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  return publish(new ServiceHandleObject{true, {}});
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t* name, DWORD) {
  if (!is_open(manager) || !manager->manager) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!name || !*name) {
    ::SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::u16string n(name);
  if (n.find(u'\\') != std::u16string::npos || n.size() > 256) {
    ::SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServices + n).c_str(), 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) {
    ::SetLastError(rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc);
    return nullptr;
  }
  RegCloseKey(key);
  return publish(new ServiceHandleObject{false, n});
}

BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD size,
                         DWORD* needed) {
  if (!is_open(service) || service->manager) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!needed) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ScopedRegKey key;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServices + service->name).c_str(), 0,
                             KEY_QUERY_VALUE, key.ReleaseAndGetAddressOf());
  if (rc != ERROR_SUCCESS) {
    ::SetLastError(rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc);
    return FALSE;
  }
  std::u16string image = read_text(key.Get(), u"ImagePath");
  std::u16string group = read_text(key.Get(), u"Group");
  std::u16string deps;
  append_list(key.Get(), u"DependOnService", 0, deps);
  append_list(key.Get(), u"DependOnGroup", SC_GROUP_IDENTIFIER, deps);
  deps += u'\0';
  std::u16string account = read_text(key.Get(), u"ObjectName");
  std::u16string display = read_text(key.Get(), u"DisplayName");

  size_t chars = image.size() + 1 + group.size() + 1 + deps.size() + account.size() + 1 +
                 display.size() + 1;
  size_t total = sizeof(QUERY_SERVICE_CONFIGW) + chars * sizeof(char16_t);
  *needed = static_cast<DWORD>(total);
  if (!config || size < total) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  config->dwServiceType = read_dword(key.Get(), u"Type");
  config->dwStartType = read_dword(key.Get(), u"Start");
  config->dwErrorControl = read_dword(key.Get(), u"ErrorControl");
  config->dwTagId = read_dword(key.Get(), u"Tag");
  auto* p = reinterpret_cast<char16_t*>(config + 1);
  auto put = [&p](const std::u16string& s, bool terminate) {
    char16_t* at = p;
    std::memcpy(p, s.data(), s.size() * sizeof(char16_t));
    p += s.size();
    if (terminate) *p++ = u'\0';
    return at;
  };
  config->lpBinaryPathName = put(image, true);
  config->lpLoadOrderGroup = put(group, true);
  config->lpDependencies = put(deps, false);
  config->lpServiceStartName = put(account, true);
  config->lpDisplayName = put(display, true);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE h) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (!h || g_open.erase(h) == 0) {
      ::SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete h;
  return TRUE;
}

}  // namespace win::scm

namespace win {

bool get_service_config(const char16_t* name, scm::QUERY_SERVICE_CONFIGW** config) {
  static const char kFn[] = "win::get_service_config";
  if (!config) return false;
  *config = nullptr;
  ScopedServiceHandle manager(scm::OpenSCManagerW(nullptr, nullptr, scm::SC_MANAGER_CONNECT));
  if (!manager.Get()) {
    applog_write(3, kFn, "OpenSCManager failed %d", static_cast<int>(::GetLastError()));
    return false;
  }
  ScopedServiceHandle service(scm::OpenServiceW(manager.Get(), name, scm::SERVICE_QUERY_CONFIG));
  if (!service.Get()) {
    applog_write(3, kFn, "OpenService failed %d", static_cast<int>(::GetLastError()));
    return false;
  }
  DWORD needed = 0;
  if (scm::QueryServiceConfigW(service.Get(), nullptr, 0, &needed) ||
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    applog_write(3, kFn, "QueryServiceConfig failed %d", static_cast<int>(::GetLastError()));
    return false;
  }
  auto* block = static_cast<scm::QUERY_SERVICE_CONFIGW*>(std::malloc(needed));
  if (!block || !scm::QueryServiceConfigW(service.Get(), block, needed, &needed)) {
    applog_write(3, kFn, "QueryServiceConfig failed %d",
                 static_cast<int>(block ? ::GetLastError() : ERROR_NOT_ENOUGH_MEMORY));
    std::free(block);
    return false;
  }
  *config = block;
  return true;
}

}  // namespace win
