// File mappings backed by the page file: unnamed sections (memfd) that this
// process maps and that a driver can be lent (device.h) and map too, and
// named ones shared by the processes of the machine (a file under
// VYK_ROOT/run/named that lives while a process holds the section).
#pragma once
#include "platform/win/sync/handle.h"

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD SEC_COMMIT = 0x08000000;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// Only file = INVALID_HANDLE_VALUE (page-file backed; ERROR_NOT_SUPPORTED
// otherwise); a size of 0 gives ERROR_INVALID_PARAMETER. A new section
// starts zeroed. A name ("Local\\" and "Global\\" dropped, as for the other
// named objects) opens the section another process holds, with its own
// size, and ERROR_ALREADY_EXISTS as the last error. Null on failure.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD size_high,
                          DWORD size_low, PCWSTR name);
// bytes 0 maps from the offset to the end. The offset must be a multiple of
// 65,536 (ERROR_MAPPED_ALIGNMENT). A view keeps its section alive after the
// section's handle is closed.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                     SIZE_T bytes);
// FALSE with ERROR_INVALID_ADDRESS for an address that is not a view's start.
BOOL UnmapViewOfFile(LPCVOID base);
