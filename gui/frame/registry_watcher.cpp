#include "gui/frame/registry_watcher.h"

#include "platform/win/registry/registry.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/sync.h"

namespace gui {
namespace {

constexpr char16_t kKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// As CRegKey::QueryStringValue: a value of another type counts as missing.
QString ReadProxy(HKEY key) {
  char16_t buffer[256] = {};
  DWORD type = 0, size = sizeof buffer;
  if (RegQueryValueExW(key, u"ProxyServer", nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                       &size) != ERROR_SUCCESS)
    return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  size_t n = size / sizeof(char16_t);
  while (n > 0 && buffer[n - 1] == 0) --n;
  return QString::fromUtf16(buffer, static_cast<qsizetype>(n));
}

}  // namespace

QString readProxyServer() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  QString value = ReadProxy(key);
  RegCloseKey(key);
  return value;
}

RegistryWatcher::RegistryWatcher(QObject* parent) : QThread(parent) {
  events_[0] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  events_[1] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

RegistryWatcher::~RegistryWatcher() {
  if (isRunning()) {
    SetEvent(events_[1]);
    wait();
  }
  for (HANDLE e : events_)
    if (e) CloseHandle(e);
}

void RegistryWatcher::startWatching() {
  ResetEvent(events_[0]);
  ResetEvent(events_[1]);
  last_proxy_ = readProxyServer();
  start(QThread::LowPriority);
}

void RegistryWatcher::compare() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  QString value = ReadProxy(key);
  RegCloseKey(key);
  if (value == last_proxy_) return;
  last_proxy_ = value;
  emit changeReg();
}

void RegistryWatcher::run() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ | KEY_NOTIFY, &key) != ERROR_SUCCESS)
    return;
  for (;;) {
    if (RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, events_[0], TRUE) !=
        ERROR_SUCCESS)
      break;
    const DWORD r = WaitForMultipleObjects(2, events_, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0)
      compare();
    else if (r == WAIT_OBJECT_0 + 1)
      break;
  }
  RegCloseKey(key);
}

}  // namespace gui
