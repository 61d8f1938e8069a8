// Files opened by their native (NT) path through ntdll's create routine,
// bound at run time as the service binds it on Windows. Used by the content
// retrievers of uploads and the restoration analysis.
#pragma once
#include "platform/base/status.h"
#include "platform/base/wintypes.h"
#include "platform/win/device/device.h"
#include "platform/win/native_files.h"

// Opens an existing file (share read, write and delete; case-insensitive
// name). A null handle pointer or path: STATUS_INVALID_PARAMETER; a path
// of 0 or more than 0xFFFF bytes: STATUS_INVALID_BUFFER_SIZE (nothing is
// called); no create routine: STATUS_PROCEDURE_NOT_FOUND; otherwise the
// routine's status. *handle is null unless the open succeeded.
NTSTATUS OpenFileNative(HANDLE* handle, const char16_t* native_path, ACCESS_MASK access,
                        ULONG options);

// The routine's read (ZwReadFile), bound the same way; null when ntdll.dll
// has none. A failed look-up is remembered.
using ZwReadFileFn = NTSTATUS (*)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, IO_STATUS_BLOCK*, PVOID,
                                  ULONG, LARGE_INTEGER*, ULONG*);
ZwReadFileFn NativeReadFile();

// Forgets both bindings (tests that hide the functions).
void ResetNativeFileBindings();
