#include "common/win_registry.h"

#include <cstring>

#include "common/applog.h"
#include "common/scoped.h"
#include "platform/base/utf.h"

namespace win {
namespace {

constexpr char kGet[] = "win::reg_get_value";
constexpr char kSet[] = "win::reg_set_value";
constexpr char16_t kNotToBackup[] =
    u"SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup";
constexpr char16_t kNotToSnapshot[] =
    u"SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToSnapshot";

// %S of a possibly null UTF-16 text.
std::string txt(const char16_t* s) { return s ? vyk::u8(s) : std::string("(null)"); }

const void* p(HKEY k) { return reinterpret_cast<const void*>(k); }

// A key or value that is not there is what optional settings look like on
// most machines: a debug line, not a warning (as a missing file is for the
// closers).
int MissingLevel(LSTATUS rc) { return rc == ERROR_FILE_NOT_FOUND ? 7 : 4; }

// Opens the subkey for reading, or uses hkey itself. Logs an open failure.
DWORD open_for_query(HKEY hkey, const char16_t* subkey, ScopedRegKey& holder, HKEY* key) {
  if (!subkey) {
    *key = hkey;
    return 0;
  }
  LSTATUS rc = RegOpenKeyExW(hkey, subkey, 0, KEY_QUERY_VALUE, holder.ReleaseAndGetAddressOf());
  if (rc != ERROR_SUCCESS) {
    applog_write(MissingLevel(rc), kGet, "open error %d for %p:%s", static_cast<int>(rc), p(hkey),
                 txt(subkey).c_str());
    return rc;
  }
  *key = holder.Get();
  return 0;
}

void log_query_error(LSTATUS rc, HKEY hkey, const char16_t* subkey, const char16_t* name) {
  applog_write(MissingLevel(rc), kGet, "query error %d for %p:%s:%s", static_cast<int>(rc), p(hkey),
               txt(subkey).c_str(), txt(name).c_str());
}

void log_wrong_size(DWORD size, HKEY hkey, const char16_t* subkey, const char16_t* name,
                    DWORD type) {
  applog_write(4, kGet, "wrong size %u for %p:%s:%s, type %u", size, p(hkey), txt(subkey).c_str(),
               txt(name).c_str(), type);
}

void log_wrong_type(DWORD type, HKEY hkey, const char16_t* subkey, const char16_t* name) {
  applog_write(7, kGet, "wrong type %u for %p:%s:%s", type, p(hkey), txt(subkey).c_str(),
               txt(name).c_str());
}

}  // namespace

DWORD reg_get_value(HKEY hkey, const char16_t* subkey, const char16_t* name, DWORD& out,
                    DWORD def) {
  ScopedRegKey holder;
  HKEY key;
  if (DWORD rc = open_for_query(hkey, subkey, holder, &key)) {
    out = def;
    return rc;
  }
  DWORD type = 0, v = 0, size = sizeof v;
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) {
    log_query_error(rc, hkey, subkey, name);
    out = def;
    return rc;
  }
  if (rc == ERROR_MORE_DATA || size != sizeof v) {
    log_wrong_size(size, hkey, subkey, name, type);
    out = def;
    return ERROR_INCORRECT_SIZE;
  }
  if (type != REG_DWORD && type != REG_DWORD_BIG_ENDIAN) log_wrong_type(type, hkey, subkey, name);
  out = v;
  return 0;
}

DWORD reg_get_value(HKEY hkey, const char16_t* subkey, const char16_t* name, std::u16string& out,
                    const char16_t* def) {
  auto fail = [&](DWORD rc) {
    out = def ? def : u"";
    return rc;
  };
  ScopedRegKey holder;
  HKEY key;
  if (DWORD rc = open_for_query(hkey, subkey, holder, &key)) return fail(rc);
  std::u16string s(520, u'\0');
  DWORD type = 0, size = 0;
  LSTATUS rc;
  for (;;) {
    size = static_cast<DWORD>(s.size() * sizeof(char16_t));
    rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(s.data()), &size);
    if (rc != ERROR_MORE_DATA) break;
    // Twice what was asked for: the value may grow between the two calls.
    s.resize(size);
  }
  if (rc != ERROR_SUCCESS) {
    log_query_error(rc, hkey, subkey, name);
    return fail(rc);
  }
  if (size % 2) {
    log_wrong_size(size, hkey, subkey, name, type);
    return fail(ERROR_INCORRECT_SIZE);
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) log_wrong_type(type, hkey, subkey, name);
  s.resize(size / 2);
  while (!s.empty() && s.back() == u'\0') s.pop_back();
  out = std::move(s);
  return 0;
}

DWORD reg_get_value(HKEY hkey, const char16_t* subkey, const char16_t* name, std::vector<BYTE>& out,
                    DWORD* type) {
  auto fail = [&](DWORD rc) {
    out.clear();
    if (type) *type = 0;
    return rc;
  };
  ScopedRegKey holder;
  HKEY key;
  if (DWORD rc = open_for_query(hkey, subkey, holder, &key)) return fail(rc);
  std::vector<BYTE> data(520);
  DWORD t = 0, size = 0;
  LSTATUS rc;
  for (;;) {
    size = static_cast<DWORD>(data.size());
    rc = RegQueryValueExW(key, name, nullptr, &t, data.data(), &size);
    if (rc != ERROR_MORE_DATA) break;
    data.resize(size_t(size) * 2);
  }
  if (rc != ERROR_SUCCESS) {
    log_query_error(rc, hkey, subkey, name);
    return fail(rc);
  }
  data.resize(size);
  out = std::move(data);
  if (type) *type = t;
  return 0;
}

DWORD reg_set_value(HKEY hkey, const char16_t* subkey, const char16_t* name, const void* data,
                    DWORD size, DWORD type) {
  ScopedRegKey holder;
  HKEY key = hkey;
  if (subkey) {
    LSTATUS rc = RegCreateKeyExW(hkey, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                 nullptr, holder.ReleaseAndGetAddressOf(), nullptr);
    if (rc != ERROR_SUCCESS) {
      applog_write(4, kSet, "open returns %d for %p:%s", static_cast<int>(rc), p(hkey),
                   txt(subkey).c_str());
      return rc;
    }
    key = holder.Get();
  }
  if (data) {
    LSTATUS rc = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    if (rc != ERROR_SUCCESS)
      applog_write(4, kSet, "set returns %d for %p:%s:%s", static_cast<int>(rc), p(hkey),
                   txt(subkey).c_str(), txt(name).c_str());
    return rc;
  }
  LSTATUS rc = RegDeleteValueW(key, name);
  if (rc != ERROR_SUCCESS)
    applog_write(4, kSet, "delete returns %d for %p:%s:%s", static_cast<int>(rc), p(hkey),
                 txt(subkey).c_str(), txt(name).c_str());
  return rc;
}

DWORD exclude_from_backup(const char16_t* name, const char16_t* path, bool recursive) {
  std::u16string text = path ? path : u"";
  if (recursive) text += u" /s";
  // The text and the two NULs that end a one-string MULTI_SZ must fit.
  if (text.size() + 2 > kBackupExclusionChars) {
    applog_write(3, "win::exclude_from_backup", "path too long (%zu characters): %s", text.size(),
                 txt(path).c_str());
    return ERROR_FILENAME_EXCED_RANGE;
  }
  DWORD bytes = static_cast<DWORD>(text.size() * 2 + 4);
  text.append(2, u'\0');
  reg_set_value(HKEY_LOCAL_MACHINE, kNotToBackup, name, text.data(), bytes, REG_MULTI_SZ);
  return reg_set_value(HKEY_LOCAL_MACHINE, kNotToSnapshot, name, text.data(), bytes, REG_MULTI_SZ);
}

DWORD remove_backup_exclusion(const char16_t* name) {
  reg_set_value(HKEY_LOCAL_MACHINE, kNotToBackup, name, nullptr, 0, REG_MULTI_SZ);
  return reg_set_value(HKEY_LOCAL_MACHINE, kNotToSnapshot, name, nullptr, 0, REG_MULTI_SZ);
}

}  // namespace win

std::u16string GetInstallerPath() {
  std::u16string path;
  win::reg_get_value(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto\\VYK3\\Installer", u"Path", path,
                     nullptr);
  return path;
}
