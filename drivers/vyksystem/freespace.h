// Where redirected writes may go and which sectors must never be redirected:
// the free-run list from the volume bitmap or the cache file's extents, the
// excluded-run list from a few files' extents, the volume's geometry, and the
// thread that keeps the cache file open for the session.
#pragma once
#include <cstdint>
#include <unordered_map>

#include "drivers/vyksystem/remap.h"

namespace vyksystem {

// The file-system calls of protection start and cache cleaning. The default
// goes through the Zw routines; tests put a volume image behind it, so that
// every answer has the real layouts and failures can be injected.
class FsAccess {
 public:
  virtual ~FsAccess() = default;
  virtual NTSTATUS Open(PCUNICODE_STRING path, ACCESS_MASK access, ULONG share, ULONG options,
                        HANDLE* handle) = 0;
  virtual NTSTATUS FsControl(HANDLE handle, ULONG code, PVOID input, ULONG input_length,
                             PVOID output, ULONG output_length, ULONG_PTR* information) = 0;
  virtual NTSTATUS Read(HANDLE handle, ULONG64 offset, PVOID buffer, ULONG length,
                        ULONG_PTR* information) = 0;
  virtual NTSTATUS Write(HANDLE handle, ULONG64 offset, const void* buffer, ULONG length) = 0;
  virtual NTSTATUS QuerySize(HANDLE handle, ULONG64* size) = 0;
  virtual NTSTATUS Flush(HANDLE handle) = 0;
  virtual NTSTATUS Close(HANDLE handle) = 0;
};
// The access in use; nullptr restores the Zw one. Not thread-safe: set it
// before protection starts.
FsAccess& MC_Fs();
void MC_SetFsAccess(FsAccess* access);

// Joins runs while a free list is built: end + 1 -> the run's end field.
using FreeRunIndex = std::unordered_map<ULONG, ULONG*>;

// 1 when [start, end] extended a run, 0 when appended,
// STATUS_INSUFFICIENT_RESOURCES when no page could be had (the run is lost).
// index may be null (then every page is searched).
NTSTATUS MC_HandleFreeSpace(PLIST_ENTRY head, ULONG start, ULONG end,
                            FreeRunIndex* index = nullptr);

// Adds the file's clusters to the excluded list (excluded) or to the free
// list, counting them as free and total redirect sectors.
NTSTATUS MC_GetFileUsedSpace(VolumeState* volume, PCUNICODE_STRING path, bool excluded,
                             FreeRunIndex* index = nullptr);
NTSTATUS MC_ProcessVolumeSpace(VolumeState* volume);

// Builds the excluded and free lists of the volume; runs before its
// protection state is set.
NTSTATUS MC_InitProtection(VolumeState* volume);
// The two ways a system volume's free-run list is built (backing_store.h):
// the volume's free clusters, or the cache file's clusters with the holder
// thread started; a cache file that cannot be read falls back to free space
// (error-log code 1835).
NTSTATUS MC_PrepareFreeSpace(VolumeState* volume);
NTSTATUS MC_PrepareCacheFile(VolumeState* volume);
// Parks the volume's writes (starting phase) and tells the kernel host so,
// which then fails file-system calls that would wait on them.
void MC_HoldWrites(VolumeState* volume);
// The phase given, the kernel host told, the held writes sent on.
void MC_ResumeWrites(VolumeState* volume, Phase phase);
// MC_InitProtection, then the protection state and the ready phase, with the
// volume's writes held from the bitmap scan until protection is in force.
NTSTATUS MC_EnableProtection(VolumeState* volume, ProtectionState protection_state);
NTSTATUS MC_RescanExcludedFiles(VolumeState* direct_volume);

// ---- Geometry ----
NTSTATUS MC_ParseBootSector(VolumeState* volume);
NTSTATUS MC_QueryVolumeGeometry(VolumeState* volume);
struct BootGeometry {
  UCHAR FileSystem = 0;  // 7 NTFS, 11 FAT32
  ULONG BytesPerSector = 0;
  ULONG SectorsPerCluster = 0;
  ULONG FirstDataSector = 0;
  ULONG64 VolumeSize = 0;  // bytes
};
// The boot sector's geometry for NTFS and FAT32; STATUS_UNRECOGNIZED_VOLUME
// for anything else.
NTSTATUS ParseBootSectorBytes(const UCHAR* sector, ULONG length, BootGeometry* out);
// First data sector by partition type (4, 6 FAT16; 11, 12 FAT32; 7 NTFS);
// STATUS_UNSUCCESSFUL for other types unless the OEM name is "NTFS".
NTSTATUS FirstDataSectorByType(UCHAR partition_type, const UCHAR* sector, ULONG bytes_per_sector,
                               ULONG* first_data_sector);
// STATUS_NOT_SUPPORTED unless sectors are 512 bytes and fit 32-bit numbers.
NTSTATUS CheckRedirectableGeometry(const VolumeState* volume);
ULONG MC_GetSectorSize(PDEVICE_OBJECT lower);

// Synchronous transfer of count sectors at sector through device.
NTSTATUS SectorTransfer(PDEVICE_OBJECT device, UCHAR major, PVOID buffer, ULONG sector,
                        ULONG count);

}  // namespace vyksystem
