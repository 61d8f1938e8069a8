#include "platform/win/msi/msi.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/base/status.h"
#include "platform/win/registry/registry.h"

namespace {

bool braced_guid(const char16_t* s) {
  if (!s) return false;
  for (int i = 0; i < 38; ++i) {
    const char16_t c = s[i];
    if (!c) return false;
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (i == 0    ? c != u'{'
        : i == 37 ? c != u'}'
        : dash    ? c != u'-'
                  : !std::isxdigit(c < 0x80 ? c : 'x'))
      return false;
  }
  return s[38] == 0;
}

bool same_text(const std::u16string& a, const char16_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return i == a.size() && !b[i];
}

// The REG_SZ value of an open key, without its trailing NULs.
LSTATUS read_sz(HKEY key, const char16_t* name, std::u16string* out) {
  DWORD type = 0, bytes = 0;
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_FILE_NOT_FOUND;
  std::u16string text(bytes / 2 + 1, u'\0');
  rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  text.resize(bytes / 2);
  while (!text.empty() && text.back() == 0) text.pop_back();
  *out = std::move(text);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD MsiEnumRelatedProductsW(const char16_t* upgrade_code, DWORD reserved, DWORD index,
                              char16_t* product_buf) {
  if (reserved || !product_buf || !braced_guid(upgrade_code)) return ERROR_INVALID_PARAMETER;
  HKEY list = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstalledProductsKey, 0, KEY_READ, &list);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_NO_MORE_ITEMS;
  if (rc != ERROR_SUCCESS) return ERROR_BAD_CONFIGURATION;
  DWORD found = 0;
  DWORD result = ERROR_NO_MORE_ITEMS;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD chars = 256;
    rc = RegEnumKeyExW(list, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      result = ERROR_BAD_CONFIGURATION;
      break;
    }
    if (!braced_guid(name)) continue;
    HKEY product = nullptr;
    if (RegOpenKeyExW(list, name, 0, KEY_QUERY_VALUE, &product) != ERROR_SUCCESS) continue;
    std::u16string code;
    const bool related =
        read_sz(product, u"UpgradeCode", &code) == ERROR_SUCCESS && same_text(code, upgrade_code);
    RegCloseKey(product);
    if (!related) continue;
    if (found++ == index) {
      std::copy(name, name + 39, product_buf);
      result = ERROR_SUCCESS;
      break;
    }
  }
  RegCloseKey(list);
  return result;
}

DWORD MsiGetProductInfoW(const char16_t* product, const char16_t* property, char16_t* buffer,
                         DWORD* size) {
  if (!product || !property || (buffer && !size)) return ERROR_INVALID_PARAMETER;
  if (!braced_guid(product)) return ERROR_INVALID_PARAMETER;
  HKEY key = nullptr;
  const std::u16string path = std::u16string(kInstalledProductsKey) + u"\\" + product;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return ERROR_UNKNOWN_PRODUCT;
  std::u16string text;
  const LSTATUS rc = read_sz(key, property, &text);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return ERROR_UNKNOWN_PROPERTY;
  const DWORD have = size ? *size : 0;
  if (size) *size = static_cast<DWORD>(text.size());
  if (!buffer) return ERROR_SUCCESS;
  if (have < text.size() + 1) {
    if (have) {
      std::copy_n(text.begin(), have - 1, buffer);
      buffer[have - 1] = 0;
    }
    return ERROR_MORE_DATA;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return ERROR_SUCCESS;
}
