#include "platform/win/registry/registry.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/sync/sync.h"

using vyk::reg::KeyId;
using vyk::reg::Store;
using vyk::reg::View;

// An open key: the store it lives in, its row, and the canonical path it was
// opened under (relative opens append to it).
struct VykRegKey {
  std::shared_ptr<Store> store;
  KeyId id = 0;
  std::u16string path;
  REGSAM access = 0;

  std::mutex watch_mu;
  // Asynchronous change watches; stopped and joined when the handle closes.
  struct Watch {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Watch> watches;  // guarded by watch_mu
  bool closed = false;         // guarded by watch_mu

  ~VykRegKey() { stop_watches(); }
  void stop_watches() {
    std::vector<Watch> w;
    {
      std::lock_guard lock(watch_mu);
      closed = true;
      w.swap(watches);
    }
    for (auto& x : w) x.thread.request_stop();
    w.clear();  // joins
  }
};

namespace {

constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kGenericExecute = 0x20000000u;
constexpr uint32_t kGenericAll = 0x10000000u;
constexpr auto kNotifyPoll = std::chrono::milliseconds(20);

std::mutex g_handles_mu;
// Open handles by value; a lookup hands out a reference so that a concurrent
// RegCloseKey never frees a key that another thread is using.
std::unordered_map<HKEY, std::shared_ptr<VykRegKey>> g_handles;  // guarded by g_handles_mu

REGSAM map_generic(REGSAM sam) {
  REGSAM r = sam & 0x00FFFFFFu;
  if (sam & (kGenericRead | kGenericExecute)) r |= KEY_READ;
  if (sam & kGenericWrite) r |= KEY_WRITE;
  if (sam & (kGenericAll | KEY_MAXIMUM_ALLOWED)) r |= KEY_ALL_ACCESS;
  return r & ~KEY_WOW64_RES;
}

View view_of(REGSAM sam) { return (sam & KEY_WOW64_32KEY) ? View::k32 : View::k64; }

const char16_t* predefined_path(HKEY h) {
  switch (reinterpret_cast<uintptr_t>(h)) {
    case 0x80000000u:
      return u"HKCR";
    case 0x80000001u:
      return u"HKCU";
    case 0x80000002u:
      return u"HKLM";
    case 0x80000003u:
      return u"HKU";
    default:
      return nullptr;
  }
}

// The key behind a handle. Predefined handles resolve against the current
// machine's store on every call, with full access.
LSTATUS lookup(HKEY h, std::shared_ptr<VykRegKey>* out) {
  if (const char16_t* p = predefined_path(h)) {
    uint32_t err;
    auto k = std::make_shared<VykRegKey>();
    k->store = Store::machine(&err);
    if (!k->store) return err;
    k->path = vyk::reg::canonical_path(p, View::k64);
    if (const uint32_t e = k->store->open_key(k->path, View::k64, &k->id)) return e;
    k->access = KEY_ALL_ACCESS;
    *out = std::move(k);
    return ERROR_SUCCESS;
  }
  std::lock_guard lock(g_handles_mu);
  const auto it = g_handles.find(h);
  if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
  *out = it->second;
  return ERROR_SUCCESS;
}

LSTATUS lookup_for(HKEY h, REGSAM need, std::shared_ptr<VykRegKey>* out) {
  if (const LSTATUS e = lookup(h, out)) return e;
  if (((*out)->access & need) != need) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

std::u16string join(const std::u16string& base, const char16_t* sub) {
  if (!sub || !*sub) return base;
  return base + u"\\" + sub;
}

HKEY publish(std::shared_ptr<VykRegKey> k) {
  HKEY h = k.get();
  std::lock_guard lock(g_handles_mu);
  g_handles.emplace(h, std::move(k));
  return h;
}

// Opens parent\sub for deletion-style calls that work on a named subkey.
LSTATUS open_sub(HKEY parent, const char16_t* sub, View view, std::shared_ptr<VykRegKey>* base,
                 KeyId* id) {
  if (const LSTATUS e = lookup(parent, base)) return e;
  if (!sub || !*sub) {
    *id = (*base)->id;
    return ERROR_SUCCESS;
  }
  return (*base)->store->open_key(join((*base)->path, sub), view, id);
}

LSTATUS copy_name(const std::u16string& name, char16_t* buf, DWORD* cch) {
  if (!buf || !cch) return ERROR_INVALID_PARAMETER;
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::memcpy(buf, name.data(), name.size() * sizeof(char16_t));
  buf[name.size()] = 0;
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// The data part of RegQueryValueExW / RegEnumValueW.
LSTATUS copy_data(const vyk::reg::Value& v, DWORD* type, BYTE* data, DWORD* cb) {
  if (type) *type = v.type;
  if (data && !cb) return ERROR_INVALID_PARAMETER;
  if (!cb) return ERROR_SUCCESS;
  const auto size = static_cast<DWORD>(v.data.size());
  if (data) {
    if (size > *cb) {
      *cb = size;
      return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(data, v.data.data(), size);
  }
  *cb = size;
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, const char16_t* lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult) {
  (void)ulOptions;  // REG_OPTION_OPEN_LINK: the store has no links
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::shared_ptr<VykRegKey> base;
  if (const LSTATUS e = lookup(hKey, &base)) return e;
  const View view = view_of(samDesired);
  uint32_t err;
  auto k = std::make_shared<VykRegKey>();
  k->store = base->store;
  k->path = vyk::reg::canonical_path(join(base->path, lpSubKey), view, &err);
  if (err) return err;
  if (const uint32_t e = k->store->open_key(k->path, View::k64, &k->id)) return e;
  k->access = map_generic(samDesired);
  *phkResult = publish(std::move(k));
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY hKey, const char16_t* lpSubKey, DWORD Reserved, char16_t* lpClass,
                        DWORD dwOptions, REGSAM samDesired, const void* lpSecurityAttributes,
                        PHKEY phkResult, DWORD* lpdwDisposition) {
  (void)Reserved, (void)lpClass, (void)lpSecurityAttributes;
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (dwOptions & ~(REG_OPTION_VOLATILE | 0x2u /* CREATE_LINK */ | 0x4u /* BACKUP_RESTORE */))
    return ERROR_INVALID_PARAMETER;
  if (!lpSubKey) return ERROR_BADKEY;
  std::shared_ptr<VykRegKey> base;
  if (const LSTATUS e = lookup(hKey, &base)) return e;
  const View view = view_of(samDesired);
  uint32_t err;
  auto k = std::make_shared<VykRegKey>();
  k->store = base->store;
  k->path = vyk::reg::canonical_path(join(base->path, lpSubKey), view, &err);
  if (err) return err;
  bool created = false;
  if (const uint32_t e = k->store->create_key(k->path, View::k64, &k->id, &created)) return e;
  k->access = map_generic(samDesired);
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *phkResult = publish(std::move(k));
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (predefined_path(hKey)) return ERROR_SUCCESS;
  std::shared_ptr<VykRegKey> k;
  {
    std::lock_guard lock(g_handles_mu);
    const auto it = g_handles.find(hKey);
    if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
    k = std::move(it->second);
    g_handles.erase(it);
  }
  k->stop_watches();
  return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY hKey) {
  std::shared_ptr<VykRegKey> k;
  if (const LSTATUS e = lookup(hKey, &k)) return e;
  return k->store->flush();
}

LSTATUS RegQueryValueExW(HKEY hKey, const char16_t* lpValueName, DWORD* lpReserved, DWORD* lpType,
                         BYTE* lpData, DWORD* lpcbData) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<VykRegKey> k;
  if (const LSTATUS e = lookup_for(hKey, KEY_QUERY_VALUE, &k)) return e;
  vyk::reg::Value v;
  if (const uint32_t e = k->store->get_value(k->id, lpValueName ? lpValueName : u"", &v)) return e;
  return copy_data(v, lpType, lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, const char16_t* lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData) {
  (void)Reserved;
  if (!lpData && cbData) return ERROR_NOACCESS;
  std::shared_ptr<VykRegKey> k;
  if (const LSTATUS e = lookup_for(hKey, KEY_SET_VALUE, &k)) return e;
  return k->store->set_value(k->id, lpValueName ? lpValueName : u"", dwType,
                             std::span<const uint8_t>(lpData, cbData));
}

LSTATUS RegDeleteValueW(HKEY hKey, const char16_t* lpValueName) {
  std::shared_ptr<VykRegKey> k;
  if (const LSTATUS e = lookup_for(hKey, KEY_SET_VALUE, &k)) return e;
  return k->store->delete_value(k->id, lpValueName ? lpValueName : u"");
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, char16_t* lpValueName, DWORD* lpcchValueName,
                      DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
  if (lpReserved || !lpValueName || !lpcchValueName) return ERROR_INVALID_PARAMETER;
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<VykRegKey> k;
  if (const LSTATUS e = lookup_for(hKey, KEY_QUERY_VALUE, &k)) return e;
  vyk::reg::Value v;
  if (const uint32_t e = k->store->enum_value(k->id, dwIndex, &v)) return e;
  if (const LSTATUS e = copy_name(v.name, lpValueName, lpcchValueName)) {
    if (lpcbData) *lpcbData = static_cast<DWORD>(v.data.size());
    return e;
  }
  return copy_data(v, lpType, lpData, lpcbData);
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, char16_t* lpName, DWORD* lpcchName,
                      DWORD* lpReserved, char16_t* lpClass, DWORD* lpcchClass,
                      FILETIME* lpftLastWriteTime) {
  if (lpReserved || !lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<VykRegKey> k;
  if (const LSTATUS e = lookup_for(hKey, KEY_ENUMERATE_SUB_KEYS, &k)) return e;
  std::u16string name;
  int64_t last_write = 0;
  if (const uint32_t e = k->store->enum_subkey(k->id, dwIndex, &name, &last_write)) return e;
  if (const LSTATUS e = copy_name(name, lpName, lpcchName)) return e;
  // Keys carry no class text.
  if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
  if (lpcchClass) *lpcchClass = 0;
  if (lpftLastWriteTime) *lpftLastWriteTime = vyk::filetime_from_ticks(last_write);
  return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, char16_t* lpClass, DWORD* lpcchClass, DWORD* lpReserved,
                         DWORD* lpcSubKeys, DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen,
                         DWORD* lpcValues, DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen,
                         DWORD* lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<VykRegKey> k;
  if (const LSTATUS e = lookup_for(hKey, KEY_QUERY_VALUE, &k)) return e;
  vyk::reg::KeyInfo info;
  if (const uint32_t e = k->store->query_info(k->id, &info)) return e;
  if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
  if (lpcchClass) *lpcchClass = 0;
  if (lpcSubKeys) *lpcSubKeys = info.subkeys;
  if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = info.max_subkey_len;
  if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
  if (lpcValues) *lpcValues = info.values;
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = info.max_value_name_len;
  if (lpcbMaxValueLen) *lpcbMaxValueLen = info.max_value_len;
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
  if (lpftLastWriteTime) *lpftLastWriteTime = vyk::filetime_from_ticks(info.last_write);
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyExW(HKEY hKey, const char16_t* lpSubKey, REGSAM samDesired, DWORD Reserved) {
  (void)Reserved;
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<VykRegKey> base;
  KeyId id;
  if (const LSTATUS e = open_sub(hKey, lpSubKey, view_of(samDesired), &base, &id)) return e;
  return base->store->delete_key(id);
}

LSTATUS RegDeleteKeyW(HKEY hKey, const char16_t* lpSubKey) {
  return RegDeleteKeyExW(hKey, lpSubKey, 0, 0);
}

LSTATUS RegDeleteTreeW(HKEY hKey, const char16_t* lpSubKey) {
  std::shared_ptr<VykRegKey> base;
  KeyId id;
  if (const LSTATUS e = open_sub(hKey, lpSubKey, View::k64, &base, &id)) return e;
  const bool self = lpSubKey && *lpSubKey;
  return base->store->delete_tree(id, self);
}

LSTATUS RegSaveKeyW(HKEY hKey, const char16_t* lpFile, const void* lpSecurityAttributes) {
  return RegSaveKeyExW(hKey, lpFile, lpSecurityAttributes, REG_STANDARD_FORMAT);
}

LSTATUS RegSaveKeyExW(HKEY hKey, const char16_t* lpFile, const void* lpSecurityAttributes,
                      DWORD Flags) {
  (void)lpSecurityAttributes;
  if (!lpFile || !*lpFile) return ERROR_INVALID_PARAMETER;
  if (Flags & ~(REG_STANDARD_FORMAT | REG_LATEST_FORMAT | REG_NO_COMPRESSION))
    return ERROR_INVALID_PARAMETER;
  std::shared_ptr<VykRegKey> k;
  if (const LSTATUS e = lookup(hKey, &k)) return e;
  DWORD e;
  const std::string host = vyk::win::host_file_path(lpFile, &e);
  if (e) return e;
  return k->store->save(k->id, host);
}

LSTATUS RegRestoreKeyW(HKEY hKey, const char16_t* lpFile, DWORD dwFlags) {
  (void)dwFlags;
  if (!lpFile || !*lpFile) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<VykRegKey> k;
  if (const LSTATUS e = lookup(hKey, &k)) return e;
  DWORD e;
  const std::string host = vyk::win::host_file_path(lpFile, &e);
  if (e) return e;
  return k->store->restore(k->id, host);
}

LSTATUS SHDeleteKeyW(HKEY hKey, const char16_t* pszSubKey) {
  std::shared_ptr<VykRegKey> base;
  KeyId id;
  if (const LSTATUS e = open_sub(hKey, pszSubKey, View::k64, &base, &id)) return e;
  if (!pszSubKey || !*pszSubKey) {
    if (predefined_path(hKey)) return ERROR_ACCESS_DENIED;
    if ((base->access & KEY_DELETE_RIGHT) != KEY_DELETE_RIGHT) return ERROR_ACCESS_DENIED;
  }
  return base->store->delete_tree(id, true);
}

namespace {

// Polls until the counter moves, the key is deleted or stop is asked for.
// True when a change (or the deletion) was seen.
bool wait_change(Store& store, KeyId id, bool subtree, uint64_t start, std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::this_thread::sleep_for(kNotifyPoll);
    uint64_t now;
    const uint32_t e = store.change_counter(id, subtree, &now);
    if (e || now != start) return true;  // deleted or failed: wake the waiter
  }
  return false;
}

}  // namespace

LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                BOOL fAsynchronous) {
  constexpr DWORD kAll = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                         REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
  if (!dwNotifyFilter || (dwNotifyFilter & ~(kAll | 0x10000000u /* THREAD_AGNOSTIC */)))
    return ERROR_INVALID_PARAMETER;
  std::shared_ptr<VykRegKey> k;
  if (const LSTATUS e = lookup_for(hKey, KEY_NOTIFY, &k)) return e;
  // The counter does not tell kinds of change apart: any change wakes the
  // waiter, a superset of what the filter asks for.
  const bool subtree = bWatchSubtree != 0;
  uint64_t start;
  if (const uint32_t e = k->store->change_counter(k->id, subtree, &start)) return e;
  if (!fAsynchronous) {
    wait_change(*k->store, k->id, subtree, start, std::stop_token());
    return ERROR_SUCCESS;
  }
  if (!hEvent || predefined_path(hKey)) return ERROR_INVALID_PARAMETER;
  // Hold the event object so that its handle value cannot be reused by
  // another object while the watch runs.
  auto event = std::make_shared<vyk::win::ObjectRef>(vyk::win::resolve(hEvent));
  if (!*event) return ERROR_INVALID_HANDLE;
  std::lock_guard lock(k->watch_mu);
  if (k->closed) return ERROR_INVALID_HANDLE;
  std::shared_ptr<Store> store = k->store;
  const KeyId id = k->id;
  // A caller that re-arms after every change must not pile up ended threads.
  std::erase_if(k->watches, [](const VykRegKey::Watch& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  k->watches.push_back(
      {done, std::jthread([store, id, subtree, start, hEvent, event, done](std::stop_token stop) {
         wait_change(*store, id, subtree, start, stop);
         // Set on a change and when the handle closes, as Windows does.
         SetEvent(hEvent);
         done->store(true);
       })});
  return ERROR_SUCCESS;
}

namespace vyk::reg {

bool handle_target(HKEY key, std::shared_ptr<Store>* store, KeyId* id, std::u16string* path) {
  std::shared_ptr<VykRegKey> k;
  if (lookup(key, &k)) return false;
  if (store) *store = k->store;
  if (id) *id = k->id;
  if (path) *path = k->path;
  return true;
}

}  // namespace vyk::reg
