// Protection of additional partitions (fixed volumes other than the system
// volume) for the current session: free-space mode redirects writes into
// the volume's own free clusters; store-file mode copies each 32 KB block
// into a store file on its first write and serves it from there.
#pragma once
#include "drivers/vyksystem/support.h"

namespace vyksystem {

constexpr ULONG kStoreBlockBytes = 32768;

// Byte size of a store file's block index for a partition of length bytes
// with bytes_per_sector sectors (the index is followed by the copies).
ULONG EPSP_IndexBytes(ULONG64 length, ULONG bytes_per_sector);

// The additional-partition filter whose volume the drive letter's link
// names; nullptr (and STATUS_NO_SUCH_DEVICE) when none.
PDEVICE_OBJECT EPSP_FindVolume(ULONG letter_index, NTSTATUS* status);
// Both write the result into record->Status and answer it.
NTSTATUS EPSP_Start(EpspRecord* record);
NTSTATUS EPSP_Stop(EpspRecord* record);
// Ends the protection before the partition's device goes or on a stop: new
// requests go to the real volume, the store worker drains and ends, then the
// lists are freed.
NTSTATUS EPSP_Release(VolumeState* volume);

// Store-file mode, on the partition's worker.
NTSTATUS EPSP_Read(VolumeState* volume, PIRP irp);
NTSTATUS EPSP_Write(VolumeState* volume, PIRP irp);

}  // namespace vyksystem
