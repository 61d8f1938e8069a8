// Closers that log a failed release instead of throwing.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/applog.h"
#include "common/scoped.h"
#include "common/win_paths.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"

namespace win::details {

DWORD log_CloseHandle(HANDLE h) {
  if (CloseHandle(h)) return 0;
  DWORD e = GetLastError();
  applog_write(4, "win::details::log_CloseHandle", "%ld", static_cast<long>(e));
  return e;
}

DWORD log_RegCloseKey(HKEY key) {
  LSTATUS e = RegCloseKey(key);
  if (e != ERROR_SUCCESS)
    applog_write(4, "win::details::log_RegCloseKey", "%ld", static_cast<long>(e));
  return e;
}

DWORD log_CloseServiceHandle(SC_HANDLE h) {
  if (::CloseServiceHandle(h)) return 0;
  DWORD e = GetLastError();
  applog_write(4, "win::details::log_CloseServiceHandle", "%ld", static_cast<long>(e));
  return e;
}

DWORD log_LocalFree(HLOCAL p) {
  if (LocalFree(p) == nullptr) return 0;
  DWORD e = GetLastError();
  applog_write(4, "win::details::log_LocalFree", "%ld", static_cast<long>(e));
  return e;
}

namespace {

DWORD delete_file(const std::u16string& path, const std::string& shown) {
  static const char kFn[] = "win::details::log_DeleteFile";
  if (DeleteFileW(path.c_str())) return 0;
  DWORD e = ::GetLastError();
  if (e == ERROR_FILE_NOT_FOUND)
    applog_write(7, kFn, "not found %s", shown.c_str());
  else
    applog_write(4, kFn, "%ld in %s", static_cast<long>(e), shown.c_str());
  return e;
}

}  // namespace

DWORD log_DeleteFile(const char* path) {
  std::string p = path ? path : "";
  return delete_file(win::from_pathname_cp(p.c_str()), p);
}

DWORD log_DeleteFile(const char16_t* path) {
  std::u16string p = path ? path : u"";
  return delete_file(p, vyk::u8(p));
}

}  // namespace win::details
