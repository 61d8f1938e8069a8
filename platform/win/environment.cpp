#include "platform/win/environment.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/base/casefold.h"
#include "platform/base/status.h"
#include "platform/win/registry/registry.h"

namespace vyk::win {

namespace {

constexpr char16_t kEnvironmentKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

const EnvironmentVariable* Find(const std::vector<EnvironmentVariable>& block,
                                std::u16string_view name) {
  for (const auto& v : block)
    if (vyk::u16_iequal(v.name, name)) return &v;
  return nullptr;
}

void Put(std::vector<EnvironmentVariable>& block, std::u16string name, std::u16string value) {
  for (auto& v : block)
    if (vyk::u16_iequal(v.name, name)) {
      v.value = std::move(value);
      return;
    }
  block.push_back({std::move(name), std::move(value)});
}

}  // namespace

std::vector<EnvironmentVariable> key_environment(HKEY root, const char16_t* subkey,
                                                 std::vector<EnvironmentVariable> block) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return block;
  struct Raw {
    std::u16string name, value;
    bool expand;
  };
  std::vector<Raw> raw;
  std::vector<char16_t> name(16384);
  std::vector<uint8_t> data(65536);
  for (DWORD i = 0;; ++i) {
    DWORD name_size = static_cast<DWORD>(name.size()), type = 0,
          data_size = static_cast<DWORD>(data.size());
    const LSTATUS e =
        RegEnumValueW(key, i, name.data(), &name_size, nullptr, &type, data.data(), &data_size);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
    raw.push_back({std::u16string(name.data(), name_size),
                   vyk::reg::sz_from_data(std::span<const uint8_t>(data.data(), data_size)),
                   type == REG_EXPAND_SZ});
  }
  RegCloseKey(key);
  for (auto& r : raw)
    if (!r.expand) Put(block, r.name, r.value);
  for (auto& r : raw)
    if (r.expand) Put(block, r.name, expand_environment(r.value, block));
  return block;
}

void put_variable(std::vector<EnvironmentVariable>& block, std::u16string name,
                  std::u16string value) {
  Put(block, std::move(name), std::move(value));
}

std::vector<EnvironmentVariable> system_environment() {
  return key_environment(HKEY_LOCAL_MACHINE, kEnvironmentKey, {});
}

std::u16string expand_environment(std::u16string_view text,
                                  const std::vector<EnvironmentVariable>& block) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find(u'%', i);
    if (open == std::u16string_view::npos) break;
    const size_t close = text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) break;
    out.append(text.substr(i, open - i));
    const EnvironmentVariable* v =
        close > open + 1 ? Find(block, text.substr(open + 1, close - open - 1)) : nullptr;
    if (v) {
      out += v->value;
      i = close + 1;
    } else {
      // Not a variable: the first '%' stays, and the second may open one.
      out += u'%';
      i = open + 1;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace vyk::win

DWORD GetEnvironmentVariableW(PCWSTR name, PWSTR buffer, DWORD size) {
  if (!name) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto block = vyk::win::system_environment();
  for (const auto& v : block)
    if (vyk::u16_iequal(v.name, name)) {
      const DWORD n = static_cast<DWORD>(v.value.size());
      if (!buffer || size <= n) return n + 1;
      std::memcpy(buffer, v.value.data(), n * sizeof(char16_t));
      buffer[n] = 0;
      ::SetLastError(ERROR_SUCCESS);
      return n;
    }
  ::SetLastError(ERROR_ENVVAR_NOT_FOUND);
  return 0;
}

DWORD ExpandEnvironmentStringsW(PCWSTR source, PWSTR destination, DWORD size) {
  if (!source) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string out = vyk::win::expand_environment(source, vyk::win::system_environment());
  const DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (destination && size >= needed) {
    std::memcpy(destination, out.data(), out.size() * sizeof(char16_t));
    destination[out.size()] = 0;
  }
  ::SetLastError(ERROR_SUCCESS);
  return needed;
}

UINT GetSystemDirectoryW(PWSTR buffer, UINT size) {
  std::u16string root = u"C:\\Windows";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                    KEY_READ, &key) == ERROR_SUCCESS) {
    char16_t value[MAX_PATH] = {};
    DWORD type = 0, bytes = sizeof value - sizeof(char16_t);
    if (RegQueryValueExW(key, u"SystemRoot", nullptr, &type, reinterpret_cast<BYTE*>(value),
                         &bytes) == ERROR_SUCCESS &&
        type == REG_SZ && value[0])
      root.assign(value);
    RegCloseKey(key);
  }
  while (!root.empty() && root.back() == u'\\') root.pop_back();
  const std::u16string folder = root + u"\\System32";
  if (!buffer || size <= folder.size()) return static_cast<UINT>(folder.size() + 1);
  std::copy(folder.begin(), folder.end(), buffer);
  buffer[folder.size()] = 0;
  return static_cast<UINT>(folder.size());
}
