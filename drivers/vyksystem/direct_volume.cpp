// The direct-volume device and the worker machinery it shares with the
// virtual partition device.
#include "drivers/vyksystem/direct_volume.h"

#include <cstring>
#include <string>

#include "drivers/vyksystem/filter.h"
#include "drivers/vyksystem/remap.h"

namespace vyksystem {

// ---- Worker devices ----

NTSTATUS MC_QueueToWorker(PDEVICE_OBJECT device, PIRP irp) {
  VolumeState* s = StateOf(device);
  const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  switch (major) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      return MC_CompleteRequest(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_FLUSH_BUFFERS:
    case IRP_MJ_DEVICE_CONTROL:
      break;
    default:
      return MC_CompleteRequest(irp, STATUS_DRIVER_INTERNAL_ERROR, 0);
  }
  // Checked under the lock so that nothing is queued after the worker's
  // last drain.
  NTSTATUS st;
  const bool taken = MC_QueueRequest(
      s, irp,
      [](const VolumeState* state, PIRP) {
        return !LoadShared(state->RefuseNewRequests) && !LoadShared(state->Stop);
      },
      &st);
  if (!taken) return MC_CompleteRequest(irp, STATUS_IO_DEVICE_ERROR, 0);
  if (st == STATUS_PENDING) KeReleaseSemaphore(&s->WorkerSemaphore, IO_NO_INCREMENT, 1, FALSE);
  return st;
}

void MC_CancelQueued(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  VolumeState* s = StateOf(device);
  KIRQL irql;
  KeAcquireSpinLock(&s->QueueLock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&s->QueueLock, irql);
  MC_CompleteRequest(irp, STATUS_CANCELLED, 0);
}

bool MC_QueueRequest(VolumeState* s, PIRP irp, bool (*admit)(const VolumeState* state, PIRP irp),
                     NTSTATUS* answer) {
  KIRQL irql;
  KeAcquireSpinLock(&s->QueueLock, &irql);
  if (!admit(s, irp)) {
    KeReleaseSpinLock(&s->QueueLock, irql);
    return false;
  }
  IoSetCancelRoutine(irp, MC_CancelQueued);
  // Cancelled before the routine was in place: ours to end. When the
  // routine was already taken, it runs once we let the lock go and finds
  // the request queued.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    KeReleaseSpinLock(&s->QueueLock, irql);
    *answer = MC_CompleteRequest(irp, STATUS_CANCELLED, 0);
    return true;
  }
  IoMarkIrpPending(irp);
  InsertTailList(&s->QueueHead, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&s->QueueLock, irql);
  *answer = STATUS_PENDING;
  return true;
}

PIRP MC_DequeueRequest(VolumeState* s) {
  KIRQL irql;
  KeAcquireSpinLock(&s->QueueLock, &irql);
  PIRP irp = nullptr;
  for (PLIST_ENTRY e = s->QueueHead.Flink; e != &s->QueueHead; e = e->Flink) {
    PIRP candidate = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    // A request whose cancel routine is gone is being cancelled: the
    // routine takes it off the queue itself.
    if (IoSetCancelRoutine(candidate, nullptr) == nullptr) continue;
    RemoveEntryList(e);
    irp = candidate;
    break;
  }
  KeReleaseSpinLock(&s->QueueLock, irql);
  return irp;
}

void MC_FailQueuedRequests(VolumeState* s) {
  while (PIRP irp = MC_DequeueRequest(s)) MC_CompleteRequest(irp, STATUS_IO_DEVICE_ERROR, 0);
}

NTSTATUS MC_StartWorker(VolumeState* s, PKSTART_ROUTINE routine, PVOID context) {
  SetShared(s, s->Stop, UCHAR{0});
  KeClearEvent(&s->ReadyEvent);
  HANDLE h = nullptr;
  NTSTATUS st =
      PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context);
  if (!NT_SUCCESS(st)) return st;
  PVOID thread = nullptr;
  st = ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
  if (!NT_SUCCESS(st)) {
    // Without its object the thread cannot be waited for: end it at once.
    SetShared(s, s->Stop, UCHAR{1});
    KeReleaseSemaphore(&s->WorkerSemaphore, IO_NO_INCREMENT, 1, FALSE);
    ZwWaitForSingleObject(h, FALSE, nullptr);
    ZwClose(h);
    return st;
  }
  ZwClose(h);
  s->WorkerThread = static_cast<PKTHREAD>(thread);
  KeWaitForSingleObject(&s->ReadyEvent, Executive, KernelMode, FALSE, nullptr);
  return STATUS_SUCCESS;
}

void MC_StopWorker(VolumeState* s) {
  PKTHREAD thread = s->WorkerThread;
  if (!thread) return;
  SetShared(s, s->Stop, UCHAR{1});
  KeReleaseSemaphore(&s->WorkerSemaphore, IO_NO_INCREMENT, 1, FALSE);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
  s->WorkerThread = nullptr;
}

void MC_WorkerLoop(VolumeState* s, void (*handle)(PDEVICE_OBJECT, VolumeState*, PIRP)) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -10'000'000;  // one second
  for (;;) {
    KeWaitForSingleObject(&s->WorkerSemaphore, Executive, KernelMode, FALSE, &timeout);
    const bool stopping = LoadShared(s->Stop) != 0;
    while (PIRP irp = MC_DequeueRequest(s)) handle(s->Device, s, irp);
    if (stopping) return;
  }
}

void MC_DispatchVolumeRequest(PDEVICE_OBJECT device, VolumeState* s, PIRP irp,
                              NTSTATUS (*read_write)(PDEVICE_OBJECT, PIRP),
                              NTSTATUS (*device_control)(PDEVICE_OBJECT, VolumeState*, PIRP)) {
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
      read_write(device, irp);
      break;
    case IRP_MJ_DEVICE_CONTROL:
      device_control(device, s, irp);
      break;
    case IRP_MJ_FLUSH_BUFFERS:
      MC_CompleteRequest(irp, STATUS_SUCCESS, 0);
      break;
    default:
      MC_CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      break;
  }
}

NTSTATUS MC_AllocateName(PUNICODE_STRING target, const char16_t* name) {
  auto* buffer =
      static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, kNameBufferBytes, kPoolTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(buffer, 0, kNameBufferBytes);
  *target = {0, kNameBufferBytes, buffer};
  return RtlAppendUnicodeToString(target, name);
}

namespace {

NTSTATUS Short(PIRP irp, ULONG_PTR information) {
  return MC_CompleteRequest(irp, STATUS_BUFFER_OVERFLOW, information);
}

PARTITION_INFORMATION PartitionOf(const VolumeState* s) {
  PARTITION_INFORMATION p{};
  p.PartitionLength.QuadPart = static_cast<LONGLONG>(s->GeometrySize);
  p.HiddenSectors = 1;
  p.PartitionType = s->PartitionType;
  p.RecognizedPartition = TRUE;
  return p;
}

// {uint16 length, bytes}: the length word alone when only it fits.
NTSTATUS AnswerCounted(PIRP irp, ULONG out_len, const void* data, USHORT length) {
  auto* out = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  if (out_len < sizeof(USHORT) * 2) return Short(irp, 0);
  std::memcpy(out, &length, sizeof length);
  if (out_len < sizeof(USHORT) + static_cast<ULONG>(length))
    return Short(irp, sizeof(MOUNTDEV_NAME));
  std::memcpy(out + sizeof(USHORT), data, length);
  return MC_CompleteRequest(irp, STATUS_SUCCESS, sizeof(USHORT) + length);
}

}  // namespace

NTSTATUS MC_AnswerDiskControl(VolumeState* s, PIRP irp, const DiskAnswerOptions& options) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG out_len = stack->Parameters.DeviceIoControl.OutputBufferLength;
  const ULONG in_len = stack->Parameters.DeviceIoControl.InputBufferLength;
  void* buffer = irp->AssociatedIrp.SystemBuffer;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_GET_MEDIA_TYPES: {
      if (out_len < sizeof(DISK_GEOMETRY)) return Short(irp, 0);
      DISK_GEOMETRY g{};
      g.Cylinders.QuadPart = static_cast<LONGLONG>(s->Cylinders);
      g.MediaType = FixedMedia;
      g.TracksPerCylinder = s->TracksPerCylinder;
      g.SectorsPerTrack = s->SectorsPerTrack;
      g.BytesPerSector = s->BytesPerSector;
      std::memcpy(buffer, &g, sizeof g);
      return MC_CompleteRequest(irp, STATUS_SUCCESS, sizeof g);
    }
    case IOCTL_DISK_VERIFY: {
      // VERIFY_INFORMATION: starting offset (8 bytes), then the length.
      ULONG length = 0;
      if (in_len >= 12) std::memcpy(&length, static_cast<UCHAR*>(buffer) + 8, sizeof length);
      return MC_CompleteRequest(irp, STATUS_SUCCESS, length);
    }
    case IOCTL_DISK_IS_WRITABLE:
      return MC_CompleteRequest(
          irp, options.write_protected ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS, 0);
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
      if (out_len < sizeof(PARTITION_INFORMATION_EX)) return Short(irp, 0);
      PARTITION_INFORMATION_EX p{};
      p.PartitionStyle = PARTITION_STYLE_MBR;
      p.PartitionLength.QuadPart = static_cast<LONGLONG>(s->GeometrySize);
      p.Mbr.PartitionType = s->PartitionType;
      p.Mbr.RecognizedPartition = TRUE;
      p.Mbr.HiddenSectors = 1;
      std::memcpy(buffer, &p, sizeof p);
      return MC_CompleteRequest(irp, STATUS_SUCCESS, sizeof p);
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
      if (out_len < sizeof(PARTITION_INFORMATION)) return Short(irp, 0);
      const PARTITION_INFORMATION p = PartitionOf(s);
      std::memcpy(buffer, &p, sizeof p);
      return MC_CompleteRequest(irp, STATUS_SUCCESS, sizeof p);
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT: {
      if (out_len < sizeof(DRIVE_LAYOUT_INFORMATION)) return Short(irp, 0);
      DRIVE_LAYOUT_INFORMATION layout{};
      layout.PartitionCount = 1;
      layout.PartitionEntry[0] = PartitionOf(s);
      std::memcpy(buffer, &layout, sizeof layout);
      return MC_CompleteRequest(irp, STATUS_SUCCESS, sizeof layout);
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
      if (out_len < sizeof(GET_LENGTH_INFORMATION)) return Short(irp, 0);
      GET_LENGTH_INFORMATION l{};
      l.Length.QuadPart = static_cast<LONGLONG>(s->GeometrySize);
      std::memcpy(buffer, &l, sizeof l);
      return MC_CompleteRequest(irp, STATUS_SUCCESS, sizeof l);
    }
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY:
      return MC_CompleteRequest(irp, STATUS_SUCCESS, 0);
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID: {
      char id[8];
      std::memcpy(id, options.unique_prefix, 7);
      id[7] = static_cast<char>('A' + s->DriveLetterIndex);
      return AnswerCounted(irp, out_len, id, sizeof id);
    }
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
      return AnswerCounted(irp, out_len, s->DeviceName.Buffer, s->DeviceName.Length);
    case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME: {
      constexpr ULONG kHead = sizeof(MOUNTDEV_SUGGESTED_LINK_NAME);
      if (out_len < kHead) {
        if (options.short_link_below_six) return Short(irp, 0);
        return MC_CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
      }
      MOUNTDEV_SUGGESTED_LINK_NAME head{};
      head.NameLength = s->LinkName.Length;
      std::memcpy(buffer, &head, kHead);
      if (out_len <
          offsetof(MOUNTDEV_SUGGESTED_LINK_NAME, Name) + static_cast<ULONG>(head.NameLength))
        return Short(irp, kHead);
      std::memcpy(static_cast<UCHAR*>(buffer) + offsetof(MOUNTDEV_SUGGESTED_LINK_NAME, Name),
                  s->LinkName.Buffer, head.NameLength);
      return MC_CompleteRequest(irp, STATUS_SUCCESS,
                                offsetof(MOUNTDEV_SUGGESTED_LINK_NAME, Name) + head.NameLength);
    }
    default:
      return MC_CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// ---- Direct-volume device ----

namespace {

VolumeState* SystemVolume() {
  return g_Driver.SystemVolumeFilter ? StateOf(g_Driver.SystemVolumeFilter) : nullptr;
}

// The system volume's size: from its geometry, else from the volume itself.
ULONG64 SystemVolumeBytes(VolumeState* sys) {
  if (sys->VolumeSize) return sys->VolumeSize;
  GET_LENGTH_INFORMATION length{};
  if (sys->LowerDevice &&
      NT_SUCCESS(MC_SendDeviceIoControlByObject(sys->LowerDevice, IOCTL_DISK_GET_LENGTH_INFO,
                                                nullptr, 0, &length, sizeof length)))
    return static_cast<ULONG64>(length.Length.QuadPart);
  return 0;
}

void SP_HandleRequest(PDEVICE_OBJECT device, VolumeState* s, PIRP irp) {
  MC_DispatchVolumeRequest(device, s, irp, SP_ReadWrite, SP_DeviceControl);
}

void SP_WorkerThread(PVOID context) {
  auto* s = static_cast<VolumeState*>(context);
  VolumeState* sys = SystemVolume();
  s->GeometrySize = sys ? SystemVolumeBytes(sys) : 0;
  s->TracksPerCylinder = 1;
  s->SectorsPerTrack = 1;
  s->BytesPerSector = static_cast<ULONG>(kSectorSize);
  s->Cylinders = s->GeometrySize / kSectorSize;
  s->PartitionType = 0;
  KeSetEvent(&s->ReadyEvent, IO_NO_INCREMENT, FALSE);
  MC_WorkerLoop(s, SP_HandleRequest);
}

// Stops the worker, frees the names and deletes the device.
void SP_StopThread(PDEVICE_OBJECT device) {
  VolumeState* s = StateOf(device);
  SetShared(s, s->RefuseNewRequests, UCHAR{1});
  MC_StopWorker(s);
  MC_FailQueuedRequests(s);
  if (g_Driver.DirectVolumeDevice == device) g_Driver.DirectVolumeDevice = nullptr;
  MC_FreeVolumeState(s);
  IoDeleteDevice(device);
}

}  // namespace

NTSTATUS SP_ReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  VolumeState* s = StateOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const UCHAR major = stack->MajorFunction;
  if (major != IRP_MJ_READ && major != IRP_MJ_WRITE)
    return MC_CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  const ULONG length = stack->Parameters.Read.Length;
  const LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
  if (length == 0) return MC_CompleteRequest(irp, STATUS_SUCCESS, 0);
  // Whole sectors inside the volume only: anything else would silently move
  // the transfer or reach past the volume's end.
  if (offset < 0 || offset % kSectorSize || length % kSectorSize ||
      static_cast<ULONG64>(offset) + length > s->GeometrySize) {
    DbgPrint("SP_ReadWrite :%d(0x%8x).\n", 1, STATUS_INVALID_PARAMETER);
    return MC_CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  if (major == IRP_MJ_WRITE && s->ReadOnly)
    return MC_CompleteRequest(irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
  VolumeState* sys = SystemVolume();
  if (!sys || !sys->LowerDevice) return MC_CompleteRequest(irp, STATUS_NO_SUCH_DEVICE, 0);
  auto* user =
      irp->MdlAddress
          ? static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
          : nullptr;
  if (!user) {
    DbgPrint("SP_ReadWrite :%d(0x%8x).\n", 2, STATUS_INSUFFICIENT_RESOURCES);
    return MC_CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  auto* data = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, length, kPoolTag));
  if (!data) return MC_CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  if (major == IRP_MJ_WRITE) std::memcpy(data, user, length);
  IO_STATUS_BLOCK iosb{};
  const ULONG first = static_cast<ULONG>(offset / kSectorSize),
              count = length / static_cast<ULONG>(kSectorSize);
  // A write keeps the session's view of the sectors it replaces.
  NTSTATUS st = major == IRP_MJ_WRITE
                    ? MC_WriteNativeSectors(sys, data, first, count, &iosb)
                    : MC_AccessRequest(sys->LowerDevice, major, data, first, count, &iosb);
  ULONG_PTR information = NT_SUCCESS(st) ? iosb.Information : 0;
  if (information > length) information = length;
  if (NT_SUCCESS(st) && major == IRP_MJ_READ) std::memcpy(user, data, information);
  ExFreePoolWithTag(data, kPoolTag);
  if (!NT_SUCCESS(st)) DbgPrint("SP_ReadWrite :%d(0x%8x).\n", 3, st);
  return MC_CompleteRequest(irp, st, information);
}

NTSTATUS SP_DeviceControl(PDEVICE_OBJECT, VolumeState* s, PIRP irp) {
  return MC_AnswerDiskControl(s, irp, {"OTKDISK", s->ReadOnly != 0, false});
}

NTSTATUS SP_Mount(const MountRecord& record) {
  const bool hidden = record.Hidden != 0;
  if (!hidden && record.LetterIndex > 25) return STATUS_INVALID_PARAMETER;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, kDirectVolumeDeviceName);
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS st = IoCreateDevice(g_Driver.DriverObject, kVolumeStateSize, &name, FILE_DEVICE_DISK,
                               FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(st)) {
    DbgPrint("SP_Mount :%d(0x%8x).\n", 1, st);
    return st;
  }
  device->Flags |= DO_DIRECT_IO;
  device->AlignmentRequirement = FILE_WORD_ALIGNMENT;
  MC_InitVolumeState(device, kKindDirectVolume);
  VolumeState* s = StateOf(device);
  s->DriveLetterIndex = record.LetterIndex;
  s->ReadOnly = record.ReadOnly ? 1 : 0;
  s->Hidden = hidden ? 1 : 0;
  WCHAR link[20] = {};
  if (!hidden)
    RtlStringCbPrintfW(link, sizeof link, u"\\DosDevices\\%c:",
                       static_cast<int>(u'A' + record.LetterIndex));
  st = MC_AllocateName(&s->DeviceName, kDirectVolumeDeviceName);
  if (NT_SUCCESS(st)) st = MC_AllocateName(&s->LinkName, hidden ? kDirectVolumeHiddenLink : link);
  if (NT_SUCCESS(st) && hidden) st = MC_CreateLink(s);
  if (!NT_SUCCESS(st)) {
    DbgPrint("SP_Mount :%d(0x%8x).\n", 2, st);
    MC_FreeVolumeState(s);
    IoDeleteDevice(device);
    return st;
  }
  g_Driver.DirectVolumeDevice = device;
  st = MC_StartWorker(s, SP_WorkerThread, s);
  if (!NT_SUCCESS(st)) {
    DbgPrint("SP_StartKernelThread :%d(0x%8x).\n", 1, st);
    if (hidden) IoDeleteSymbolicLink(&s->LinkName);
    SP_StopThread(device);
    return st;
  }
  if (s->ReadOnly) device->Characteristics |= FILE_READ_ONLY_DEVICE;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  if (!hidden) {
    MC_NotifyMountLetter(s);
    // The mount manager usually made the link already; a collision is fine.
    const NTSTATUS link_st = MC_CreateLink(s);
    if (!NT_SUCCESS(link_st) && link_st != STATUS_OBJECT_NAME_COLLISION)
      DbgPrint("SP_Mount :%d(0x%8x).\n", 3, link_st);
  }
  return STATUS_SUCCESS;
}

NTSTATUS MC_DismountWorkerDevice(PDEVICE_OBJECT device, bool force, bool open_required,
                                 const char* trace, void (*stop)(PDEVICE_OBJECT device)) {
  VolumeState* s = StateOf(device);
  HANDLE h = nullptr;
  PFILE_OBJECT file = nullptr;
  NTSTATUS st = MC_OpenFileObject(&s->LinkName, &h, &file);
  if (!NT_SUCCESS(st)) {
    MC_CreateLink(s);
    st = MC_OpenFileObject(&s->LinkName, &h, &file);
  }
  if (!NT_SUCCESS(st)) {
    DbgPrint("%s :%d(0x%8x).\n", trace, 1, st);
    if (open_required && !force) return STATUS_UNSUCCESSFUL;
  }
  if (file) {
    // A file system with files open refuses the lock: the device stays, so
    // nothing in use loses its volume.
    const NTSTATUS lock = MC_FileSystemCall(file, FSCTL_LOCK_VOLUME);
    if (!NT_SUCCESS(lock) && !force) {
      ObDereferenceObject(file);
      ZwClose(h);
      DbgPrint("%s :%d(0x%8x).\n", trace, 2, lock);
      return STATUS_UNSUCCESSFUL;
    }
    MC_FileSystemCall(file, FSCTL_DISMOUNT_VOLUME);
  }
  SetShared(s, s->RefuseNewRequests, UCHAR{1});
  if (device->Vpb && (device->Vpb->Flags & VPB_MOUNTED)) device->Flags |= DO_VERIFY_VOLUME;
  if (!s->Hidden) MC_DeleteMountLetter(s);
  // The hidden link goes too, so that the next mount can make it again.
  IoDeleteSymbolicLink(&s->LinkName);
  if (file) {
    ObDereferenceObject(file);
    ZwClose(h);
  }
  stop(device);
  return STATUS_SUCCESS;
}

NTSTATUS SP_Dismount(PDEVICE_OBJECT device) {
  return MC_DismountWorkerDevice(device, false, false, "SP_Dismount", SP_StopThread);
}

}  // namespace vyksystem

namespace vyksystem {

void MC_StopDeviceWorkers() {
  for (PDEVICE_OBJECT device : {g_Driver.DirectVolumeDevice, g_Driver.VirtualPartitionDevice}) {
    if (!device) continue;
    VolumeState* s = StateOf(device);
    SetShared(s, s->RefuseNewRequests, UCHAR{1});
    MC_StopWorker(s);  // the virtual partition's worker closes its image
    MC_FailQueuedRequests(s);
  }
  if (!g_Driver.DriverObject) return;
  for (PDEVICE_OBJECT d = g_Driver.DriverObject->DeviceObject; d; d = d->NextDevice) {
    if (MC_IsControlDevice(d) || MC_IsQueuedDevice(d)) continue;
    VolumeState* s = StateOf(d);
    if (s->Kind != kKindOtherVolume || !s->WorkerThread) continue;
    // Later writes fail rather than reach the partition's real sectors.
    SetShared(s, s->RefuseNewRequests, UCHAR{1});
    MC_StopWorker(s);
    MC_FailQueuedRequests(s);
  }
}

}  // namespace vyksystem
