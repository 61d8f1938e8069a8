// System information that the machine may report otherwise than the host:
// the physical memory size. A machine's setting "MemoryMiB" (REG_DWORD
// under HKLM\SYSTEM\CurrentControlSet\Control\VykMachine) makes a small
// test machine report that much memory; without it the host's is reported.
// The user's desktop parameters, read where Windows keeps them.
#pragma once
#include <cstdint>

#include "platform/base/wintypes.h"

struct MEMORYSTATUSEX {
  DWORD dwLength;  // sizeof(MEMORYSTATUSEX), set by the caller
  DWORD dwMemoryLoad;
  uint64_t ullTotalPhys;
  uint64_t ullAvailPhys;
  uint64_t ullTotalPageFile;
  uint64_t ullAvailPageFile;
  uint64_t ullTotalVirtual;
  uint64_t ullAvailVirtual;
  uint64_t ullAvailExtendedVirtual;
};
static_assert(sizeof(MEMORYSTATUSEX) == 64);

// FALSE with ERROR_INVALID_PARAMETER when dwLength is not the record's size.
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);

constexpr UINT SPI_GETMOUSEHOVERTIME = 0x0066;
constexpr UINT SPI_GETMESSAGEDURATION = 0x2016;

// The two parameters the suite reads, from the calling user's hive:
// SPI_GETMESSAGEDURATION, "MessageDuration" (REG_DWORD, seconds) of
// HKCU\Control Panel\Accessibility, 5 without it; SPI_GETMOUSEHOVERTIME,
// "MouseHoverTime" (REG_SZ milliseconds) of HKCU\Control Panel\Mouse, 400
// without it. pvParam points at a DWORD (message duration) or UINT (hover
// time). Other actions fail with ERROR_INVALID_PARAMETER.
BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, void* pvParam, UINT fWinIni);
