// Installation and removal of the virtualization driver: the boot-start
// kernel service, the volume class's upper filter entry and the
// "Parameters" value. The driver file must already be in place.
#include <algorithm>
#include <cstring>

#include "common/applog.h"
#include "common/win_paths.h"
#include "common/win_registry.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/msi/msi.h"
#include "platform/win/registry/regstore.h"
#include "platform/win/svc/svc.h"
#include "service/protection/engine/engine_client.h"

using vyksystem::kServiceName;

namespace {

constexpr char16_t kUpperFilters[] = u"UpperFilters";
constexpr DWORD kMaxConflictingKeys = 4;
constexpr DWORD kMaxRelatedProducts = 999;

bool same_name(const std::u16string& a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           auto up = [](char16_t c) {
             return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
           };
           return up(x) == up(y);
         });
}

std::vector<std::u16string> read_filters() {
  std::vector<BYTE> data;
  DWORD type = 0;
  if (win::reg_get_value(HKEY_LOCAL_MACHINE, kVolumeClassKey, kUpperFilters, data, &type))
    return {};
  return vyk::reg::multi_sz_from_data(data);
}

DWORD write_filters(const std::vector<std::u16string>& list) {
  std::vector<uint8_t> data;
  for (const auto& e : list) {
    const auto* p = reinterpret_cast<const uint8_t*>(e.c_str());
    data.insert(data.end(), p, p + (e.size() + 1) * 2);
  }
  data.push_back(0);
  data.push_back(0);
  return win::reg_set_value(HKEY_LOCAL_MACHINE, kVolumeClassKey, kUpperFilters, data.data(),
                            static_cast<DWORD>(data.size()), REG_MULTI_SZ);
}

bool file_exists(const std::u16string& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::u16string EngineClient::ConflictingProducts() {
  std::u16string names;
  std::vector<BYTE> keys;
  DWORD type = 0;
  if (win::reg_get_value(HKEY_LOCAL_MACHINE, kEngineSettingsKey, u"ConflictingUninstallKeys", keys,
                         &type) == 0) {
    const auto list = vyk::reg::multi_sz_from_data(keys);
    for (size_t i = 0; i < list.size() && i < kMaxConflictingKeys; ++i) {
      if (list[i].empty()) continue;
      std::u16string name;
      const std::u16string key = std::u16string(kUninstallKey) + u"\\" + list[i];
      if (win::reg_get_value(HKEY_LOCAL_MACHINE, key.c_str(), u"DisplayName", name, nullptr) == 0 &&
          !name.empty())
        names += name + u";";
    }
  }
  std::u16string upgrade;
  win::reg_get_value(HKEY_LOCAL_MACHINE, kEngineSettingsKey, u"ConflictingUpgradeCode", upgrade,
                     nullptr);
  if (!upgrade.empty()) {
    for (DWORD i = 0; i <= kMaxRelatedProducts; ++i) {
      char16_t product[39] = {};
      if (MsiEnumRelatedProductsW(upgrade.c_str(), 0, i, product) != ERROR_SUCCESS || !product[0])
        break;
      DWORD chars = 0;
      if (MsiGetProductInfoW(product, u"InstalledProductName", nullptr, &chars) != ERROR_SUCCESS)
        continue;
      std::u16string name(chars + 1, u'\0');
      DWORD size = chars + 1;
      if (MsiGetProductInfoW(product, u"InstalledProductName", name.data(), &size) != ERROR_SUCCESS)
        continue;
      name.resize(size);
      if (!name.empty()) names += name + u";";
    }
  }
  return names;
}

DWORD EngineClient::Install(char16_t* buffer, DWORD size) {
  const std::u16string names = ConflictingProducts();
  if (!names.empty()) {
    applog_write(4, "VykInstallEngine", "conflicting products: %s", vyk::u8(names).c_str());
    if (!buffer || size < names.size() + 1) return ERROR_MORE_DATA;
    std::copy(names.begin(), names.end(), buffer);
    buffer[names.size()] = 0;
    return ERROR_INSTALL_FAILURE;
  }
  const DWORD result = InstallDriver();
  if (result == 0) {
    BuildCipherKey();
    BuildParameters();
  }
  return result;
}

DWORD EngineClient::InstallDriver() {
  // There is no WOW64 file-system redirection to switch off here: the
  // service sees the one system folder.
  if (!file_exists(DriverFilePath(u"Vyksystem"))) return ERROR_FILE_NOT_FOUND;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return GetLastError();
  const std::u16string binary = DriverFilePath(kServiceName);
  SC_HANDLE svc = CreateServiceW(scm, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                 SERVICE_KERNEL_DRIVER, SERVICE_BOOT_START, SERVICE_ERROR_NORMAL,
                                 binary.c_str(), u"Pnp Filter", nullptr, nullptr, nullptr, nullptr);
  if (svc) {
    CloseServiceHandle(svc);
  } else {
    applog_write(4, "EngineClient::InstallDriver", "CreateService failed: %u",
                 static_cast<unsigned>(GetLastError()));
  }
  CloseServiceHandle(scm);
  return AddUpperFilter();
}

DWORD EngineClient::AddUpperFilter() {
  std::vector<std::u16string> list = read_filters();
  if (std::none_of(list.begin(), list.end(),
                   [](const std::u16string& e) { return same_name(e, kServiceName); }))
    list.push_back(kServiceName);
  return write_filters(list);
}

DWORD EngineClient::RemoveUpperFilter() {
  std::vector<std::u16string> list = read_filters();
  std::erase_if(list, [](const std::u16string& e) { return same_name(e, kServiceName); });
  return write_filters(list);
}

DWORD EngineClient::Uninstall() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return GetLastError();
  if (SC_HANDLE svc = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS)) {
    if (!DeleteService(svc))
      applog_write(4, "VykUninstallEngine", "DeleteService failed: %u",
                   static_cast<unsigned>(GetLastError()));
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
  if (DWORD e = RemoveUpperFilter())
    applog_write(4, "VykUninstallEngine", "the filter list was not written: %u",
                 static_cast<unsigned>(e));
  const std::u16string file = DriverFilePath(kServiceName);
  if (file_exists(file)) DeleteFileW(file.c_str());
  return 0;
}
