#include "platform/win/sysinfo.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstring>

#include "platform/base/status.h"
#include "platform/win/registry/registry.h"
#include "platform/win/sync/handle.h"

namespace {

constexpr char16_t kMachineKey[] = u"SYSTEM\\CurrentControlSet\\Control\\VykMachine";

// The machine's memory setting in bytes; 0 when it has none.
uint64_t configured_memory() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMachineKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD type = 0, mib = 0, size = sizeof mib;
  const LSTATUS rc =
      RegQueryValueExW(key, u"MemoryMiB", nullptr, &type, reinterpret_cast<BYTE*>(&mib), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof mib) return 0;
  return static_cast<uint64_t>(mib) << 20;
}

// A DWORD value, or a decimal string one; fallback when neither is there.
DWORD user_number(const char16_t* subkey, const char16_t* name, DWORD fallback) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return fallback;
  char16_t buf[32] = {};
  DWORD type = 0, size = sizeof buf - sizeof(char16_t);
  const LSTATUS rc =
      RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return fallback;
  if (type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD v;
    std::memcpy(&v, buf, sizeof v);
    return v;
  }
  if (type != REG_SZ) return fallback;
  DWORD v = 0;
  bool digits = false;
  for (const char16_t* c = buf; *c >= u'0' && *c <= u'9' && v < 100000000; ++c, digits = true)
    v = v * 10 + (*c - u'0');
  return digits ? v : fallback;
}

}  // namespace

BOOL SystemParametersInfoW(UINT uiAction, UINT, void* pvParam, UINT) {
  if (!pvParam) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  switch (uiAction) {
    case SPI_GETMESSAGEDURATION:
      *static_cast<DWORD*>(pvParam) =
          user_number(u"Control Panel\\Accessibility", u"MessageDuration", 5);
      break;
    case SPI_GETMOUSEHOVERTIME:
      *static_cast<UINT*>(pvParam) = user_number(u"Control Panel\\Mouse", u"MouseHoverTime", 400);
      break;
    default:
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) {
    ::SetLastError(vyk::win32_from_errno(errno));
    return FALSE;
  }
  const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
  uint64_t total = static_cast<uint64_t>(si.totalram) * unit;
  uint64_t avail = static_cast<uint64_t>(si.freeram + si.bufferram) * unit;
  if (const uint64_t configured = configured_memory()) {
    total = configured;
    avail = std::min(avail, total);
  }
  const uint64_t swap = static_cast<uint64_t>(si.totalswap) * unit;
  const uint64_t swap_free = static_cast<uint64_t>(si.freeswap) * unit;
  status->dwMemoryLoad = total ? static_cast<DWORD>(100 - avail * 100 / total) : 0;
  status->ullTotalPhys = total;
  status->ullAvailPhys = avail;
  status->ullTotalPageFile = total + swap;
  status->ullAvailPageFile = avail + swap_free;
  status->ullTotalVirtual = uint64_t{1} << 47;
  status->ullAvailVirtual = status->ullTotalVirtual;
  status->ullAvailExtendedVirtual = 0;
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}
