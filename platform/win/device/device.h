// User-mode device I/O: CreateFileW on "\\.\NAME" and device paths,
// DeviceIoControl (synchronous, and overlapped with an event), ReadFile and
// WriteFile at offsets, CancelIo/CancelIoEx, GetOverlappedResult and
// CloseHandle, served by the kernel host over VYK_ROOT/run/kernel.sock
// (device_wire.h). Errors are the Win32 codes Windows reports for the
// driver's NTSTATUS (win32_from_ntstatus).
//
// Buffers of an overlapped request must stay valid until it has completed
// (its event is set), as on Windows. Closing a handle cancels its pending
// requests and waits briefly for their completion; a request that the driver
// does not complete in time is reported aborted.
//
// Thread safety: handles may be used from any number of threads; one reactor
// thread per process reads the host's replies.
#pragma once
#include <string>
#include <string_view>

#include "platform/win/sync/handle.h"
#include "platform/win/sync/iocp.h"
#include "platform/win/sync/sync.h"

#ifndef VYK_GENERIC_RIGHTS_DEFINED
#define VYK_GENERIC_RIGHTS_DEFINED
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
#endif

constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

// Device paths: "\\.\NAME" and "\\?\NAME" (NAME in "\??"),
// "\\?\GLOBALROOT\Device\X" and the NT forms "\Device\X" and "\??\X".
// Other paths open files (platform/win/files.h), and the calls below hand
// a file's handle to that layer.
// INVALID_HANDLE_VALUE on failure: ERROR_FILE_NOT_FOUND when the name leads
// to no device (also when the kernel host is not running),
// ERROR_ACCESS_DENIED when the device's policy refuses the caller.
HANDLE CreateFileW(PCWSTR file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);

// On a handle opened with FILE_FLAG_OVERLAPPED and a non-null overlapped:
// TRUE when the driver completed at once (the event is set too), FALSE with
// ERROR_IO_PENDING when it pended. A warning status (STATUS_BUFFER_OVERFLOW)
// answers FALSE with ERROR_MORE_DATA and the data that fitted.
BOOL DeviceIoControl(HANDLE device, DWORD io_control_code, LPVOID in_buffer, DWORD in_buffer_size,
                     LPVOID out_buffer, DWORD out_buffer_size, LPDWORD bytes_returned,
                     LPOVERLAPPED overlapped);
// Offsets: the overlapped's Offset/OffsetHigh when given, else the handle's
// file pointer (synchronous handles), which then advances.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               LPOVERLAPPED overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position,
                      DWORD move_method);
// The calling thread's requests on the handle.
BOOL CancelIo(HANDLE file);
// The request of overlapped, or every request of the handle when null; FALSE
// with ERROR_NOT_FOUND when none is pending.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
// FALSE with ERROR_IO_INCOMPLETE while pending and not waiting.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes_transferred,
                         BOOL wait);
// Whether the device works (TRUE) or sleeps (a disk spun down), as its
// driver answers; FALSE with the driver's error when it cannot tell.
BOOL GetDevicePowerState(HANDLE device, BOOL* on);

namespace vyk::win {

// The NT name behind a device path (see CreateFileW); empty when the path
// names no device.
std::u16string device_nt_path(std::u16string_view path);

// DeviceIoControl, synchronous, lending handles with the request (at most
// 8): events, sections and descriptor handles. The driver resolves their
// values as they stand in the request's records and may keep what it
// resolved beyond the request. ERROR_INVALID_HANDLE for a handle that
// cannot be lent. Records of such requests may name addresses in this
// process: the kernel host is let reach its memory.
BOOL device_io_control_lending(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                               DWORD out_size, LPDWORD returned, const HANDLE* lent,
                               DWORD lent_count);

// A handle over a copy of a host descriptor (a file opened by the file
// layer), lendable as a file; closed by CloseHandle.
HANDLE descriptor_handle(int fd);

// The socket behind a device handle (requests are devwire messages on it),
// for a sender that may not allocate or lock, such as a crash path; -1 for
// a handle that is no device. The handle keeps owning it.
int device_descriptor(HANDLE device);

// VYK_ROOT/run/kernel.sock.
std::string kernel_socket_path();

// Requests to the kernel host itself (Win32 codes): whether it answers, its
// status text, and a clean shutdown (root or the admin group; returns once
// the host has answered, before it has exited).
DWORD kernel_ping();
DWORD kernel_status(std::string* text);
DWORD kernel_shutdown();

// Formats the volume at a drive letter with file_system ("NTFS" or "FAT32")
// in the kernel host, which locks and dismounts the volume, writes the file
// system and mounts it again at the letter; returns when the letter shows
// the new file system. Root or the admin group. Win32 codes:
// ERROR_INVALID_DRIVE (no such letter), ERROR_ACCESS_DENIED (not an
// administrator, or files of the volume are in use), ERROR_NOT_SUPPORTED
// (another file system), ERROR_INVALID_PARAMETER (a label over 32
// characters), ERROR_GEN_FAILURE (the formatter failed).
DWORD format_volume(char16_t letter, std::u16string_view file_system, std::u16string_view label,
                    bool quick, DWORD cluster_size);

}  // namespace vyk::win
