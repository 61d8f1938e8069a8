#include "common/win_paths.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/applog.h"
#include "common/win_error.h"
#include "platform/base/casefold.h"
#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/paths/drives.h"
#include "platform/win/paths/paths.h"
#include "platform/win/sync/handle.h"

namespace win {

// Windows forms go through the machine's path mapper; host and relative
// paths keep the meaning documented in the header.
std::optional<std::string> host_path(std::u16string_view path) {
  DWORD e;
  std::string host = vyk::win::host_file_path(path, &e);
  if (e) return std::nullopt;
  return host;
}

std::u16string windows_path(std::string_view host) {
  if (auto w = vyk::win::from_host_path(host)) return *w;
  return vyk::u16(host);
}

namespace {

std::u16string with_tail(std::u16string s, const char16_t* tail) {
  if (tail) {
    if (s.empty() || s.back() != u'\\') s += u'\\';
    s += tail;
  }
  return s;
}

template <class Call>
std::u16string special_path(Call call, const char16_t* tail) {
  std::u16string s(520, u'\0');
  DWORD n = call(s.data(), static_cast<DWORD>(s.size()));
  if (n > s.size()) {
    s.resize(size_t(n) * 2);
    n = call(s.data(), static_cast<DWORD>(s.size()));
  }
  if (n == 0 || n > s.size()) throw os_error("win::get_special_path", ::GetLastError());
  s.resize(n);
  return with_tail(std::move(s), tail);
}

}  // namespace

std::u16string get_special_path(PathGetter getter, const char16_t* tail) {
  return special_path([getter](char16_t* b, DWORD n) { return getter(b, n); }, tail);
}

std::u16string get_special_path(PathGetterSizeFirst getter, const char16_t* tail) {
  return special_path([getter](char16_t* b, DWORD n) { return getter(n, b); }, tail);
}

std::u16string get_module_file_name(void* module) {
  std::u16string s(260, u'\0');
  for (;;) {
    ::SetLastError(0);
    DWORD n = os::GetModuleFileNameW(module, s.data(), static_cast<DWORD>(s.size()));
    if (n == 0) return {};
    if (::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      s.resize(s.size() + 260);
      continue;
    }
    s.resize(n);
    return s;
  }
}

std::u16string get_computer_name(COMPUTER_NAME_FORMAT type) {
  DWORD size = 0;
  if (os::GetComputerNameExW(type, nullptr, &size) || ::GetLastError() != ERROR_MORE_DATA ||
      size == 0)
    return {};
  std::u16string s(size, u'\0');
  if (!os::GetComputerNameExW(type, s.data(), &size)) {
    applog_write(3, "win::get_computer_name", "GetComputerNameEx() failed: %i",
                 static_cast<int>(::GetLastError()));
    return {};
  }
  s.resize(std::min<size_t>(size, s.size()));
  return s;
}

std::u16string get_parent_path(std::u16string_view path) {
  std::u16string s(path);
  size_t cut = s.find_last_of(u'\\');
  bool drive = s.size() >= 2 && s[1] == u':';
  if (cut == std::u16string::npos) {
    s.resize(drive ? 2 : 0);  // "C:file" -> "C:", "file" -> ""
    return s;
  }
  if (cut == 0)
    s.resize(1);  // "\file" -> "\"
  else if (cut == 1 && s[0] == u'\\')
    s.resize(2);  // "\\server" -> "\\"
  else if (drive && cut == 2)
    s.resize(3);  // "C:\file" -> "C:\"
  else
    s.resize(cut);
  return s;
}

std::u16string get_device_path(std::u16string_view path) {
  if (path.empty()) return {};
  char16_t dev[3] = {path[0], u':', u'\0'};
  std::u16string target(1024, u'\0');
  DWORD n = os::QueryDosDeviceW(dev, target.data(), static_cast<DWORD>(target.size()));
  if (n == 0) return {};
  target.resize(vyk::u16len(target.c_str()));
  if (path.size() > 2) target.append(path.substr(2));
  return target;
}

// ---- the ANSI code page (1252) ----
namespace {

// 0x80..0x9F; the five bytes 1252 leaves undefined map to the C1 controls.
constexpr char16_t k1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

int to_1252(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  for (int i = 0; i < 32; ++i)
    if (k1252High[i] == c) return 0x80 + i;
  return -1;
}

}  // namespace

std::u16string from_pathname_cp(const char* text) {
  std::u16string out;
  if (!text) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    out += (*p >= 0x80 && *p < 0xA0) ? k1252High[*p - 0x80] : static_cast<char16_t>(*p);
  return out;
}

std::string to_pathname_cp(const char16_t* text) {
  std::string out;
  if (!text) return out;
  for (const char16_t* p = text; *p; ++p) {
    char32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) ++p;  // one '?' per pair
    int b = to_1252(c);
    out += b < 0 ? '?' : static_cast<char>(b);
  }
  return out;
}

}  // namespace win

// ---- stand-ins ----
namespace win::os {
namespace {

UINT put(std::u16string_view text, char16_t* buffer, UINT size) {
  if (!buffer || size <= text.size()) return static_cast<UINT>(text.size() + 1);
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = u'\0';
  return static_cast<UINT>(text.size());
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string domain_part(const std::string& fqdn) {
  size_t dot = fqdn.find('.');
  return dot == std::string::npos ? std::string() : fqdn.substr(dot + 1);
}

}  // namespace

UINT GetWindowsDirectoryW(char16_t* b, UINT n) { return put(u"C:\\Windows", b, n); }
UINT GetSystemWindowsDirectoryW(char16_t* b, UINT n) { return put(u"C:\\Windows", b, n); }
UINT GetSystemDirectoryW(char16_t* b, UINT n) { return put(u"C:\\Windows\\system32", b, n); }
UINT GetSystemWow64DirectoryW(char16_t* b, UINT n) { return put(u"C:\\Windows\\SysWOW64", b, n); }
DWORD GetTempPathW(DWORD n, char16_t* b) { return put(u"C:\\Windows\\Temp\\", b, n); }

DWORD GetModuleFileNameW(void* module, char16_t* buffer, DWORD size) {
  std::string host;
  if (!module) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
      ::SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    host.assign(buf, static_cast<size_t>(n));
  } else {
    struct link_map* map = nullptr;
    if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name) {
      ::SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    host = map->l_name;
  }
  std::u16string name = win::windows_path(host);
  if (!buffer || size == 0) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (name.size() >= size) {
    std::memcpy(buffer, name.data(), (size - 1) * sizeof(char16_t));
    buffer[size - 1] = u'\0';
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
  buffer[name.size()] = u'\0';
  return static_cast<DWORD>(name.size());
}

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT type, char16_t* buffer, DWORD* size) {
  if (!size) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string fqdn = host_name();
  std::string host = fqdn.substr(0, fqdn.find('.'));
  std::string name;
  switch (type) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      name = host.substr(0, 15);  // MAX_COMPUTERNAME_LENGTH
      for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      break;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
      name = host;
      break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      name = domain_part(fqdn);
      break;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
      name = fqdn;
      break;
    default:
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  std::u16string w = vyk::u16(name);
  if (!buffer || *size <= w.size()) {
    *size = static_cast<DWORD>(w.size() + 1);
    ::SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(buffer, w.data(), w.size() * sizeof(char16_t));
  buffer[w.size()] = u'\0';
  *size = static_cast<DWORD>(w.size());
  return TRUE;
}

BOOL DefineDosDeviceW(DWORD flags, const char16_t* name, const char16_t* target) {
  return ::DefineDosDeviceW(flags, name, target);
}

DWORD QueryDosDeviceW(const char16_t* name, char16_t* buffer, DWORD size) {
  return ::QueryDosDeviceW(name, buffer, size);
}

}  // namespace win::os
