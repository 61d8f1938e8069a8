// The service's client of the core monitoring driver's device "\\.\vykmon":
// one device handle per process and one sender per request. Every sender
// opens the device when needed, checks the interface version (1923) and
// sends its request only when both succeed; each answers only whether the
// request succeeded. Any thread may call them.
#pragma once
#include <cstdint>

#include "drivers/common/driver_interface.h"
#include "drivers/common/icomm_record.h"
#include "platform/win/sync/handle.h"

// True when the device is open (now or earlier). Opening is serialised; a
// failed open leaves no handle, so the next request tries again.
bool CoreDriverOpen();
bool CoreDriverIsAvailable();
// Closes the process-wide handle (the next request opens it again).
void CoreDriverCloseHandle();
bool CoreDriverCheckInterfaceVersion(uint32_t version);

// size 0 with a null address clears the kind.
bool CoreDriverSetData(uint32_t kind, const void* data, uint32_t size);
// The native path (UTF-16, NUL-terminated) of a file the caller opened; the
// file's handle is lent to the driver with the request. size in bytes.
bool CoreDriverGetNativePath(HANDLE file, char16_t* buffer, uint32_t size);
bool CoreDriverRegisterServiceThread(uint8_t on);
// record: the 16-byte option record; its first word is the input length.
bool CoreDriverSetOption(const void* record);
// The process named by the four words: its image path into path (*path_size
// in: the buffer's bytes; out: the bytes the path needs with its NUL), the
// driver's flags word and the four 16-byte digests. False without a request
// when digest_size is not 16; false when the buffer is too small.
bool CoreDriverQueryProcess(uint32_t pid_low, uint32_t pid_high, uint32_t start_low,
                            uint32_t start_high, char16_t* path, uint32_t* path_size,
                            uint32_t* flags, uint32_t digest_size, uint8_t* digest1,
                            uint8_t* digest2, uint8_t* digest3, uint8_t* digest4);
// *size in: the buffer's bytes; out: the bytes written, 0 when the list did
// not fit.
bool CoreDriverGetProcessPaths(void* buffer, uint32_t* size);
// *count in: the entries the array holds; out: the number of running
// processes, which may be larger (only the entries that fit are written).
bool CoreDriverGetProcessList(vyk::drivers::ProcessIdentity* array, uint32_t* count);
// Lends the channel's section and events to the driver with the request.
bool CoreDriverConnectChannel(ICommChannel* channel);
bool CoreDriverDisconnectChannel();
bool CoreDriverPostRequest(const void* buffer, uint32_t size);
bool CoreDriverSetThreadSettings(int64_t thread_id, uint32_t kind, const void* value,
                                 uint32_t value_size);
bool CoreDriverClearThreadSettings(int64_t thread_id, uint32_t kind);

// Sends a request to a driver's device lending the channel's section and
// events with it (the antivirus driver client connects its channel so).
bool SendChannelRecord(HANDLE device, uint32_t code, ICommChannel* channel);

// Installs the service frame's seams that reach the core driver (native
// paths, data loads and service-thread marks for a refused COM caller).
void InstallCoreDriverSeams();
