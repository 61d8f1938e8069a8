// File digests: the content MD5 (whole up to 96 KiB, else three 32 KiB
// parts), the MD5s of a PE image's section groups, and the piece digests
// (SHA-1 of the file size and up to sixteen pieces). They read a file
// through a FileAccessOps table, over a filter instance's file object or a
// kernel handle; the antivirus engine reads through the same table.
#pragma once
#include "drivers/common/engine.h"
#include "platform/kernel/flt/fltkernel.h"
#include "platform/kernel/ntddk.h"

namespace vyk::vykmonf {

using drivers::FileAccessOps;

// The file of a reported event.
struct FilterContext {
  PFLT_INSTANCE instance;
  PFILE_OBJECT file;
  ULONG64 size;     // the stream record's
  ULONG alignment;  // the volume's sector size for unbuffered opens, else 0
  ULONG one;
};
// A file opened by name.
struct HandleContext {
  HANDLE handle;
  UCHAR synchronous;
};
extern const FileAccessOps kFilterOps;
extern const FileAccessOps kHandleOps;

constexpr ULONG64 kAllPieces = ~ULONG64{0};
struct PieceDigests {
  ULONG64 mask;  // bit i: piece i done; all ones: complete
  UCHAR digest[16][20];
};
static_assert(sizeof(PieceDigests) == 328);

NTSTATUS ContentMd5(const FileAccessOps* ops, PVOID context, UCHAR out[16]);
// Executable, writable and read-only groups; STATUS_INVALID_PARAMETER when
// the file is not a PE image.
NTSTATUS SectionMd5s(const FileAccessOps* ops, PVOID context, UCHAR out[3][16]);
// Selector 0 all pieces, n (1-16) piece n - 1 only.
NTSTATUS ComputePieces(const FileAccessOps* ops, PVOID context, PieceDigests* record,
                       ULONG selector);

}  // namespace vyk::vykmonf
