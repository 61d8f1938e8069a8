// The native directory-change notification (ntdll's
// NtNotifyChangeDirectoryFile) over inotify. A folder opened for listing
// with NtCreateFile (native_files.h) gives a handle of its own kind; a
// request on it completes once changes are there: Windows change records
// with names relative to the folder, in its buffer, and the completion
// routine queued as an APC to the thread that made the request (it runs in
// that thread's alertable waits). Changes are collected from the first
// request on, also while no request is pending, as Windows does; more than
// a buffer holds, or an overflow of inotify, completes the next request
// with STATUS_NOTIFY_ENUM_DIR and no records. CancelIo (device.h) completes
// a pending request with STATUS_CANCELLED; closing the handle does too.
//
// Watching the subtree puts a watch on every folder below, and on every
// folder created or moved in later (what a new folder already holds when it
// is watched is reported as added).
#pragma once
#include "platform/base/status.h"
#include "platform/base/wintypes.h"
#include "platform/win/native_files.h"

constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;

constexpr NTSTATUS STATUS_NOTIFY_CLEANUP = 0x0000010B;
constexpr NTSTATUS STATUS_NOTIFY_ENUM_DIR = 0x0000010C;

constexpr ULONG FILE_NOTIFY_CHANGE_FILE_NAME = 0x00000001;
constexpr ULONG FILE_NOTIFY_CHANGE_DIR_NAME = 0x00000002;
constexpr ULONG FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x00000004;
constexpr ULONG FILE_NOTIFY_CHANGE_SIZE = 0x00000008;
constexpr ULONG FILE_NOTIFY_CHANGE_LAST_WRITE = 0x00000010;
constexpr ULONG FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x00000020;
constexpr ULONG FILE_NOTIFY_CHANGE_CREATION = 0x00000040;
constexpr ULONG FILE_NOTIFY_CHANGE_SECURITY = 0x00000100;

constexpr DWORD FILE_ACTION_ADDED = 1;
constexpr DWORD FILE_ACTION_REMOVED = 2;
constexpr DWORD FILE_ACTION_MODIFIED = 3;
constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;

struct FILE_NOTIFY_INFORMATION {
  DWORD NextEntryOffset;
  DWORD Action;
  DWORD FileNameLength;  // bytes
  char16_t FileName[1];
};
static_assert(sizeof(DWORD) == 4);

using PIO_APC_ROUTINE = void (*)(PVOID context, IO_STATUS_BLOCK* io, ULONG reserved);

// STATUS_PENDING once armed (the outcome goes to io and the APC); an error
// status when the request cannot be made (a handle of another kind:
// STATUS_INVALID_HANDLE; a second request while one is pending:
// STATUS_INVALID_PARAMETER). `event` must be null here; `buffer` stays the
// caller's until the completion routine ran.
NTSTATUS NtNotifyChangeDirectoryFile(HANDLE directory, HANDLE event, PIO_APC_ROUTINE apc,
                                     PVOID apc_context, IO_STATUS_BLOCK* io, PVOID buffer,
                                     ULONG length, ULONG filter, BOOLEAN watch_tree);

namespace vyk::win {

// A handle for listing and watching the folder at host path (NtCreateFile
// makes it for a folder); INVALID_HANDLE_VALUE with the last error set.
HANDLE open_directory_handle(const std::string& host);
// True when h is such a handle: its pending request is cancelled
// (CancelIo's share for folders).
bool cancel_directory_request(HANDLE h);
// The collected changes a handle keeps between requests before it
// overflows (tests lower it to force an overflow); returns the old value.
size_t set_directory_change_limit(size_t records);

}  // namespace vyk::win
