// Why the process's last database start (DBHandlerGeneric::InitializeDB)
// failed and kept the file: the Win32 code of the fault, which the service
// reports as its exit code.
#pragma once
#include <cstdint>

inline constexpr uint32_t kIoDeviceError = 1117;  // ERROR_IO_DEVICE

// ERROR_DISK_FULL for a full disk, kIoDeviceError for a read or write that
// failed, ...; 0 when the last start did not fail that way.
uint32_t DatabaseStartFailure();
