// System information that the machine may report otherwise than the host:
// the physical memory size. A machine's setting "MemoryMiB" (REG_DWORD
// under HKLM\SYSTEM\CurrentControlSet\Control\VykMachine) makes a small
// test machine report that much memory; without it the host's is reported.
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
