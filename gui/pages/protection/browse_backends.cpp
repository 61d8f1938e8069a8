#include "gui/pages/protection/browse_backends.h"

#include <QCoreApplication>
#include <QDateTime>
#include <cstdio>
#include <cstring>

#include "gui/frame/error_handler.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/page_context.h"
#include "gui/frame/win_helpers.h"
#include "platform/win/files.h"
#include "platform/win/identity/token.h"
#include "platform/win/registry/registry.h"

namespace gui {
namespace {

std::u16string Ascii(const char* s) { return std::u16string(s, s + std::strlen(s)); }

// The text cut at 192 characters, "..." in its place from there.
constexpr size_t kTextLimit = 192;
std::u16string Limited(std::u16string text) {
  if (text.size() > kTextLimit) text = text.substr(0, kTextLimit) + u"...";
  return text;
}

// The UTF-16 units of the data, whole units only, up to the first NUL.
std::u16string UnitsOf(const BYTE* data, size_t size, size_t* consumed = nullptr) {
  std::u16string out;
  size_t i = 0;
  for (; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) {
      i += 2;
      break;
    }
    out += c;
  }
  if (consumed) *consumed = i;
  return out;
}

uint64_t LittleEndian(const BYTE* data, DWORD size, DWORD width) {
  uint64_t v = 0;
  for (DWORD i = 0; i < width && i < size; ++i) v |= static_cast<uint64_t>(data[i]) << (8 * i);
  return v;
}

bool EnablePrivilege(HANDLE token, const char16_t* name, DWORD* error) {
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) {
    *error = GetLastError();
    return false;
  }
  AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
  *error = GetLastError();
  return *error == 0;
}

}  // namespace

IBrowseCallBack* createBrowseCallBack(int type, HostApiMediator* mediator) {
  if (type == 1) return new BrowseFileSytem(mediator);
  if (type == 2) return new BrowseRegistry(mediator);
  return nullptr;
}

// ---- file system ----

void BrowseFileSytem::open() {
  HostApiMediator* m = mediator_;
  if (!m) return;
  acquired_ = m->acquireRealPartition(real_volume_, true);
  drive_letter_ = m->protectedDriveLetter();
}

void BrowseFileSytem::close() {
  if (acquired_ && mediator_) mediator_->releaseRealPartition();
  acquired_ = false;
}

BrowseRoots BrowseFileSytem::roots() {
  BrowseItem real{real_volume_ + u"\\", u"RealSystem", {}, 1};
  BrowseItem virt{drive_letter_ + u":\\", u"VirtualSystem", {}, 1};
  return {real, virt};
}

BrowseContents BrowseFileSytem::enumerate(const std::u16string& path) {
  BrowseContents out;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((path + u"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    std::u16string name(data.cFileName);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (name == u"." || name == u"..") continue;
      out.first.push_back({path + name + u"\\", name, {}, 1});
      continue;
    }
    BrowseItem item{path + name, name, {}, 0};
    const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    item.attributes[u"size"] = QString::number(static_cast<long long>(size)).toStdU16String();
    // The last access, as the system's browser shows it.
    const uint64_t ticks = (static_cast<uint64_t>(data.ftLastAccessTime.dwHighDateTime) << 32) |
                           data.ftLastAccessTime.dwLowDateTime;
    const int64_t ms =
        ticks == 0 ? 0 : static_cast<int64_t>((ticks - 116444736000000000ULL) / 10000);
    QDateTime when = QDateTime::fromSecsSinceEpoch(ms / 1000).toLocalTime();
    item.attributes[u"changed"] = formatDateTime(when).toStdU16String();
    out.second.push_back(std::move(item));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return out;
}

// ---- registry ----

void BrowseRegistry::open() {
  HostApiMediator* m = mediator_;
  if (!m) return;
  if (m->isProtectionOn() != 1 && m->isSessionLock() != 1) {
    if (error_)
      error_->showError(
          QCoreApplication::translate("gui::Application",
                                      "Please start Virtual Mode in order to use this feature.")
              .toStdU16String()
              .c_str());
    return;
  }
  acquired_ = m->acquireRealPartition(real_volume_, true);
  drive_letter_ = m->protectedDriveLetter();
  hive_file_ = real_volume_ + u"\\WINDOWS\\system32\\config\\software";
  mount_key_ = u"VIRTUAL";
  HANDLE token = nullptr;
  DWORD error = 0;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    error = GetLastError();
  } else {
    LUID luid{};
    if (!LookupPrivilegeValueW(nullptr, u"SeRestorePrivilege", &luid) ||
        !LookupPrivilegeValueW(nullptr, u"SeBackupPrivilege", &luid))
      error = GetLastError();
    if (!error && !EnablePrivilege(token, u"SeRestorePrivilege", &error)) {
    } else if (!error && !EnablePrivilege(token, u"SeBackupPrivilege", &error)) {
    } else if (!error) {
      error = RegLoadKeyW(HKEY_LOCAL_MACHINE, mount_key_.c_str(), hive_file_.c_str());
    }
    CloseHandle(token);
  }
  if (error) {
    if (error_) error_->onError(static_cast<int>(error));
    return;
  }
  loaded_ = 1;
}

void BrowseRegistry::close() {
  if (loaded_) RegUnLoadKeyW(HKEY_LOCAL_MACHINE, mount_key_.c_str());
  loaded_ = 0;
  if (acquired_ && mediator_) mediator_->releaseRealPartition();
  acquired_ = false;
}

BrowseRoots BrowseRegistry::roots() {
  if (!loaded_) return {};
  return {BrowseItem{mount_key_ + u"\\", u"RealSystem", {}, 1},
          BrowseItem{u"SOFTWARE\\", u"VirtualSystem", {}, 1}};
}

BrowseContents BrowseRegistry::enumerate(const std::u16string& path) {
  BrowseContents out;
  if (!loaded_) return out;
  HKEY key = nullptr;
  std::u16string sub = path;
  if (!sub.empty() && sub.back() == u'\\') sub.pop_back();
  if (LSTATUS e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_READ, &key)) {
    if (error_) error_->onError(static_cast<int>(e));
    return out;
  }
  DWORD subkeys = 0, values = 0;
  if (LSTATUS e = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                   &values, nullptr, nullptr, nullptr, nullptr)) {
    if (error_) error_->onError(static_cast<int>(e));
  }
  for (DWORD i = 0; i < subkeys; ++i) {
    char16_t name[256];
    DWORD len = 255;
    if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      continue;
    std::u16string n(name, len);
    out.first.push_back({path + n + u"\\", n, {}, 1});
  }
  std::vector<char16_t> name(16384);
  for (DWORD i = 0; i < values; ++i) {
    DWORD len = 16383, type = 0, size = 0;
    if (RegEnumValueW(key, i, name.data(), &len, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
      continue;
    BrowseItem item{path, std::u16string(name.data(), len), {}, 0};
    if (size != 0) {
      std::vector<BYTE> data(size);
      DWORD got = size, got_type = 0;
      if (RegQueryValueExW(key, item.name.c_str(), nullptr, &got_type, data.data(), &got) ==
          ERROR_SUCCESS) {
        item.attributes[u"type"] = registryTypeName(got_type);
        item.attributes[u"data"] = registryDataText(got_type, data.data(), got);
      }
    }
    out.second.push_back(std::move(item));
  }
  RegCloseKey(key);
  return out;
}

std::u16string registryTypeName(DWORD type) {
  switch (type) {
    case REG_NONE:
      return u"REG_NONE";
    case REG_SZ:
      return u"REG_SZ";
    case REG_EXPAND_SZ:
      return u"REG_EXPAND_SZ";
    case REG_BINARY:
      return u"REG_BINARY";
    case REG_DWORD:
      return u"REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
      return u"REG_DWORD_BIG_ENDIAN";
    case REG_LINK:
      return u"REG_LINK";
    case REG_MULTI_SZ:
      return u"REG_MULTI_SZ";
    case REG_QWORD:
      return u"REG_QWORD";
    default:
      return {};
  }
}

std::u16string registryDataText(DWORD type, const BYTE* data, DWORD size) {
  char buf[64];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return Limited(UnitsOf(data, size));
    case REG_BINARY: {
      std::u16string text;
      for (DWORD i = 0; i < size && i < 64; ++i) {
        std::snprintf(buf, sizeof buf, "%02x ", data[i]);
        text += Ascii(buf);
      }
      if (size > 64) text += u"...";
      return text;
    }
    case REG_DWORD: {
      uint32_t v = static_cast<uint32_t>(LittleEndian(data, size, 4));
      std::snprintf(buf, sizeof buf, "0x%08x(%d)", v, static_cast<int32_t>(v));
      return Ascii(buf);
    }
    case REG_QWORD: {
      uint64_t v = LittleEndian(data, size, 8);
      std::snprintf(buf, sizeof buf, "0x%16llx(%lld)", static_cast<unsigned long long>(v),
                    static_cast<long long>(v));
      return Ascii(buf);
    }
    case REG_MULTI_SZ: {
      std::u16string text;
      size_t at = 0;
      while (at + 1 < size) {
        size_t used = 0;
        std::u16string item = UnitsOf(data + at, size - at, &used);
        if (item.empty()) break;  // the empty string ends the list
        text += item + u" ";
        at += used;
      }
      return Limited(text);
    }
    default:
      return {};
  }
}

}  // namespace gui
