// The driver's in-memory state: the per-device record every device of the
// driver carries as its extension (VolumeState), and the one global record
// (DriverGlobals). Both live only inside the kernel host and carry pointers,
// so they keep their fields and meanings, not a byte layout.
#pragma once
// The kernel headers first: they define CTL_CODE, which the interface header
// otherwise defines as a macro of its own.
#include "platform/kernel/ntddk.h"

#include <atomic>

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

// Locks of a VolumeState, in the order they are taken when one is held
// while another is taken (spin locks, any IRQL up to DISPATCH_LEVEL):
//
//   1. the kernel's cancel spin lock (held while a cancel routine starts;
//      our cancel routines let it go before they take QueueLock)
//   2. QueueLock
//   3. ListLock
//
// No path takes QueueLock while it holds ListLock, nor the cancel spin lock
// while it holds either. The passive-level waits (PagingEvent, the remove
// lock, a worker's end) are never entered with a spin lock held.
//
// "Set once" fields are written before the device is visible to requests
// that use them (at creation, when the volume comes online, or before a
// worker starts) and only read afterwards.
struct VolumeState {
  ULONG Kind;                  // DeviceKind; 0 for the control devices. Set
                               // at creation, before the device can be
                               // reached; 6 -> 4 when the volume comes
                               // online, before protection
  PDEVICE_OBJECT Device;       // set once: the device itself
  PDEVICE_OBJECT LowerDevice;  // set once: what it is attached to (filters)
  // Set once. Volume filter: the physical device given to AddDevice;
  // whole-disk filter: the lower device.
  PDEVICE_OBJECT TargetDevice;

  KEVENT PagingEvent;  // serialises paging-file notifications
  ULONG PagingCount;   // guarded by PagingEvent
  IO_REMOVE_LOCK RemoveLock;

  // Redirection lists; ListLock guards the map list, the free list and the
  // counters below. The excluded list is appended to without it (by one
  // thread: protection start or the rescan request) and read lock-free:
  // RE_AppendRun publishes each run with release stores.
  LIST_ENTRY FreeRunList;
  LIST_ENTRY ExcludedRunList;
  LIST_ENTRY MapList;
  KSPIN_LOCK ListLock;

  // Set once, before protection starts (volume online, partition start).
  ULONG64 VolumeSize;  // bytes
  ULONG PartitionStartSector;
  ULONG FirstDataSector;
  ULONG SectorsPerCluster;
  // Guarded by ListLock.
  ULONG FreeSectors;
  ULONG TotalRedirectSectors;
  ULONG MapMemoryBytes;
  // Of FreeSectors, those held for writes past the session (the service's
  // copy to the real volume): the session's own writes leave them, so that
  // a copy that got its reservation never meets a full cache half-way.
  ULONG ReservedSectors;

  // Written under QueueLock, with release stores (SetPhase and friends
  // below); read under QueueLock, or without it by an acquire load that the
  // reader checks again under QueueLock before it holds or queues a request.
  // A volume's phase never changes while a request it held is still queued
  // without that change draining the queue (MC_ReleaseHeldRequests).
  vyksystem::ProtectionState ProtectionState;
  vyksystem::Phase Phase;
  vyksystem::ShutdownAction ShutdownAction;
  // Set before the protection state is (protection start), read-only while
  // protected.
  UCHAR CacheMode;  // CacheMode

  PUCHAR SavedSector;  // set once: 512 bytes of sector 0; non-paged pool

  // Virtual partition image or store file: set before the worker starts,
  // then owned by the worker until it ends.
  HANDLE FileHandle;
  PFILE_OBJECT FileObject;
  PDEVICE_OBJECT FileSystemDevice;

  // Set once by the mount request before the device is linked.
  ULONG DriveLetterIndex;  // letter - 'A'
  ULONG ReadOnly;
  ULONG Hidden;

  // Written under QueueLock like Phase; the queueing paths check them under
  // it, so nothing is queued after a worker's last drain.
  UCHAR RefuseNewRequests;
  UCHAR Stop;  // asks the worker or cache holder to end
  // Written by the thread that starts and stops the worker (a control
  // request or shutdown, never two at once); referenced while it runs.
  PKTHREAD WorkerThread;
  KEVENT ReadyEvent;

  KSPIN_LOCK QueueLock;  // guards QueueHead and the fields above that name it
  // Worker devices: requests for the worker. Filters: requests held while
  // protection starts or the commit runs. Every queued request has the
  // queue's cancel routine set.
  LIST_ENTRY QueueHead;
  KSEMAPHORE WorkerSemaphore;

  // Set once. Geometry answered to disk queries (direct-volume, virtual
  // partition).
  ULONG64 GeometrySize;
  ULONG64 Cylinders;
  ULONG TracksPerCylinder;
  ULONG SectorsPerTrack;
  ULONG BytesPerSector;
  UCHAR PartitionType;  // or file-system kind (7 NTFS, 11 FAT32)

  // Set once. Upper-case NT device name of the target, and the link name
  // ("\??\C:" for volume filters); buffers of kNameBufferBytes from
  // non-paged pool.
  UNICODE_STRING DeviceName;
  UNICODE_STRING LinkName;

  // Pended WAIT_CACHE_OVERFLOW; exchanged atomically, and whoever takes it
  // out clears its cancel routine before completing it.
  PIRP volatile OverflowIrp;

  // Store file of an additional partition: the worker's alone once it runs.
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

// The driver's global state: one instance. Unless a field says otherwise it
// is written by DriverEntry and the reinitialisation routine, which run
// before any private request, and read without locks afterwards.
struct DriverGlobals {
  PDRIVER_OBJECT DriverObject;
  UNICODE_STRING RegistryPath;  // copy; buffer of length + 2 bytes
  DriverParameters Params;      // zeroed before it is read
  // Zeroed before it is read; never written back. RunParams.Flags is also
  // changed by protection start and the rescan request, with interlocked
  // operations.
  RunParameter RunParams;
  UNICODE_STRING SystemVolumeName;  // expected NT name; buffer of kNameBufferBytes

  // Set when the filter attaches or its volume comes online (PnP, passive
  // level, before the volume's protection starts), cleared when it goes.
  PDEVICE_OBJECT WholeDiskFilter;
  PDEVICE_OBJECT SystemVolumeFilter;  // the protected volume
  PDEVICE_OBJECT ControlDevice;
  PDEVICE_OBJECT SecondControlDevice;
  // Set by the mount request after the device is ready, cleared by the
  // dismount after the device refuses new requests, both under the
  // lifecycle lock of the control requests, which alone read them. The
  // dispatch routines tell these devices by their kind instead.
  PDEVICE_OBJECT VirtualPartitionDevice;
  PDEVICE_OBJECT DirectVolumeDevice;

  // Written by protection start before the protection state is set; read
  // at shutdown.
  ULONG CacheHeaderSector;  // 0 when there is none

  BOOLEAN RunParameterLoaded;
  BOOLEAN ShutdownHandled;  // the shutdown request's alone (one system thread)
  BOOLEAN BootScreenOwned;  // the boot-screen writer's (start-up, then shutdown)
  ULONG ReinitCalls;

  char BootScreenText[256];  // as BootScreenOwned

  IdeaKey Key;  // encryption and decryption schedules

  NPAGED_LOOKASIDE_LIST RunListLookaside;  // kRunListBytes entries; its own lock
  BOOLEAN LookasideReady;

  // Initial read-only flag of the next virtual partition device; the
  // read-only request writes it, the next mount reads it.
  BOOLEAN VpReadOnly;
};

// The one instance.
extern DriverGlobals g_Driver;

// The run-time flags of g_Driver.RunParams, changed while requests run.
inline void SetRunFlags(ULONG flags) {
  InterlockedOr(reinterpret_cast<volatile LONG*>(&g_Driver.RunParams.Flags),
                static_cast<LONG>(flags));
}
inline void ClearRunFlags(ULONG flags) {
  InterlockedAnd(reinterpret_cast<volatile LONG*>(&g_Driver.RunParams.Flags),
                 ~static_cast<LONG>(flags));
}

// Lock-free reads of the fields written under QueueLock.
template <typename T>
inline T LoadShared(const T& field) {
  return std::atomic_ref<const T>(field).load(std::memory_order_acquire);
}
// Store of such a field; the caller holds the volume's QueueLock.
template <typename T>
inline void StoreShared(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
// Takes QueueLock for one store of such a field.
template <typename T>
inline void SetShared(VolumeState* volume, T& field, T value) {
  KIRQL irql;
  KeAcquireSpinLock(&volume->QueueLock, &irql);
  StoreShared(field, value);
  KeReleaseSpinLock(&volume->QueueLock, irql);
}
inline Phase PhaseOf(const VolumeState* volume) { return LoadShared(volume->Phase); }
inline ProtectionState ProtectionOf(const VolumeState* volume) {
  return LoadShared(volume->ProtectionState);
}

}  // namespace vyksystem
