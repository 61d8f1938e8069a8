// The driver's in-memory state: the per-device record every device of the
// driver carries as its extension (VolumeState), and the one global record
// (DriverGlobals). Both live only inside the kernel host and carry pointers,
// so they keep their fields and meanings, not a byte layout.
#pragma once
// The kernel headers first: they define CTL_CODE, which the interface header
// otherwise defines as a macro of its own.
#include "platform/kernel/ntddk.h"

#include "drivers/vyksystem/idea.h"
#include "drivers/vyksystem/vyksystem_interface.h"
#include "drivers/vyksystem/vyksystem_log_codes.h"

namespace vyksystem {

// Buffers of the counted name strings (bytes).
constexpr USHORT kNameBufferBytes = 260;
// Pool tag of the driver's own tagged blocks (remove locks, run lists,
// mount manager buffers, store-file buffers).
constexpr ULONG kPoolTag = POOL_TAG("VyKs");
// Entries of the run-list lookaside list.
constexpr SIZE_T kRunListBytes = 0xFFFF0;

struct VolumeState {
  ULONG Kind;                     // DeviceKind; 0 for the control devices
  PDEVICE_OBJECT Device;          // the device itself
  PDEVICE_OBJECT LowerDevice;     // what it is attached to (filters)
  // Volume filter: the physical device given to AddDevice; whole-disk
  // filter: the lower device.
  PDEVICE_OBJECT TargetDevice;

  KEVENT PagingEvent;             // serialises paging-file notifications
  ULONG PagingCount;              // guarded by PagingEvent
  IO_REMOVE_LOCK RemoveLock;

  // Redirection lists; ListLock guards the map list, the free list and
  // FreeSectors. The excluded list is read without it.
  LIST_ENTRY FreeRunList;
  LIST_ENTRY ExcludedRunList;
  LIST_ENTRY MapList;
  KSPIN_LOCK ListLock;

  ULONG64 VolumeSize;             // bytes
  ULONG PartitionStartSector;
  ULONG FirstDataSector;
  ULONG SectorsPerCluster;
  ULONG FreeSectors;
  ULONG TotalRedirectSectors;
  ULONG MapMemoryBytes;

  UCHAR ProtectionState;          // ProtectionState
  UCHAR Phase;                    // Phase
  UCHAR ShutdownAction;           // 0 discard, 1 commit, 2 keep the cache
  UCHAR CacheMode;                // CacheMode

  PUCHAR SavedSector;             // 512 bytes of sector 0 once ready; non-paged pool

  // Virtual partition image or store file.
  HANDLE FileHandle;
  PFILE_OBJECT FileObject;
  PDEVICE_OBJECT FileSystemDevice;

  ULONG DriveLetterIndex;         // letter - 'A'
  ULONG ReadOnly;
  ULONG Hidden;

  UCHAR RefuseNewRequests;
  UCHAR Stop;                     // asks the worker or cache holder to end
  PKTHREAD WorkerThread;          // referenced while it runs
  KEVENT ReadyEvent;

  KSPIN_LOCK QueueLock;           // guards QueueHead
  LIST_ENTRY QueueHead;
  KSEMAPHORE WorkerSemaphore;

  // Geometry answered to disk queries (direct-volume, virtual partition).
  ULONG64 GeometrySize;
  ULONG64 Cylinders;
  ULONG TracksPerCylinder;
  ULONG SectorsPerTrack;
  ULONG BytesPerSector;
  UCHAR PartitionType;            // or file-system kind (7 NTFS, 11 FAT32)

  // Upper-case NT device name of the target, and the link name ("\??\C:"
  // for volume filters); buffers of kNameBufferBytes from non-paged pool.
  UNICODE_STRING DeviceName;
  UNICODE_STRING LinkName;

  PIRP volatile OverflowIrp;      // pended WAIT_CACHE_OVERFLOW; exchanged atomically

  // Store file of an additional partition.
  ULONG StoreIndexSize;
  ULONG StoreBlocksUsed;
  PVOID StoreIndex;
};
// Size of every device extension the driver creates. The 32-bit layout was
// 400 bytes; here the pointers, handles and kernel objects have their
// natural sizes.
constexpr ULONG kVolumeStateSize = sizeof(VolumeState);

inline VolumeState* StateOf(PDEVICE_OBJECT device) {
  return static_cast<VolumeState*>(device->DeviceExtension);
}

// The driver's global state: one instance, written by DriverEntry and the
// reinitialisation routine (which run before any private request) and read
// without locks afterwards; RunParams.Flags is also changed by the rescan
// request.
struct DriverGlobals {
  PDRIVER_OBJECT DriverObject;
  UNICODE_STRING RegistryPath;      // copy; buffer of length + 2 bytes
  DriverParameters Params;          // zeroed before it is read
  RunParameter RunParams;           // zeroed before it is read; never written back
  UNICODE_STRING SystemVolumeName;  // expected NT name; buffer of kNameBufferBytes

  PDEVICE_OBJECT WholeDiskFilter;
  PDEVICE_OBJECT SystemVolumeFilter;  // the protected volume
  PDEVICE_OBJECT ControlDevice;
  PDEVICE_OBJECT SecondControlDevice;
  PDEVICE_OBJECT VirtualPartitionDevice;
  PDEVICE_OBJECT DirectVolumeDevice;

  ULONG CacheHeaderSector;          // 0 when there is none

  BOOLEAN RunParameterLoaded;
  BOOLEAN ShutdownHandled;
  BOOLEAN BootScreenOwned;
  ULONG ReinitCalls;

  char BootScreenText[256];

  IdeaKey Key;                      // encryption and decryption schedules

  NPAGED_LOOKASIDE_LIST RunListLookaside;  // kRunListBytes entries
  BOOLEAN LookasideReady;

  // Initial read-only flag of the next virtual partition device.
  BOOLEAN VpReadOnly;
};

// The one instance.
extern DriverGlobals g_Driver;

}  // namespace vyksystem
