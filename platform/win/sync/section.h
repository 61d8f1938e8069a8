// File mappings backed by the page file (memfd here): unnamed sections that
// this process maps and that a driver can be lent (device.h) and map too.
#pragma once
#include "platform/win/sync/handle.h"

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD SEC_COMMIT = 0x08000000;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// Only file = INVALID_HANDLE_VALUE (page-file backed) and no name
// (ERROR_NOT_SUPPORTED otherwise); a size of 0 gives ERROR_INVALID_PARAMETER.
// The memory starts zeroed. Null on failure.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD size_high, DWORD size_low,
                          PCWSTR name);
// bytes 0 maps from the offset to the end. The offset must be a multiple of
// 65,536 (ERROR_MAPPED_ALIGNMENT). A view keeps its section alive after the
// section's handle is closed.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes);
// FALSE with ERROR_INVALID_ADDRESS for an address that is not a view's start.
BOOL UnmapViewOfFile(LPCVOID base);
