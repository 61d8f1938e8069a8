// I/O completion ports, for queues of completion packets within one process.
// Only ports made for no file exist here (CreateIoCompletionPort with
// INVALID_HANDLE_VALUE); packets come from PostQueuedCompletionStatus.
//
// Any thread may post; any thread may take. Packets come out in the order
// they went in. The concurrency value is accepted and not used: the system
// has one taker per port.
#pragma once
#include "platform/base/wintypes.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/sync.h"

using PULONG_PTR = ULONG_PTR*;

// The head of an asynchronous request. The system's own records start with
// one and travel as the packet's overlapped pointer.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  };
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// file must be INVALID_HANDLE_VALUE and existing null (else
// ERROR_INVALID_PARAMETER); answers a new port handle, closed by CloseHandle.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR key, DWORD concurrency);

// FALSE with ERROR_INVALID_HANDLE when the port is not open, or
// ERROR_NOT_ENOUGH_MEMORY.
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped);

// Takes the oldest packet, waiting up to ms (INFINITE = no limit). FALSE with
// *overlapped null and the last error WAIT_TIMEOUT when none came;
// ERROR_ABANDONED_WAIT_0 when the port was closed during the wait. Never
// alertable.
BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key, LPOVERLAPPED* overlapped,
                               DWORD ms);
