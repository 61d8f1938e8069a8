// Attachment of the volume filters and the whole-disk filter, and the PnP,
// power, flush, create and pass-through handling of every device.
#include <cstring>

#include "drivers/vyksystem/additional_partitions.h"
#include "drivers/vyksystem/control.h"
#include "drivers/vyksystem/direct_volume.h"
#include "drivers/vyksystem/freespace.h"
#include "drivers/vyksystem/remap.h"
#include "drivers/vyksystem/support.h"

namespace vyksystem {

namespace {

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS PassDown(VolumeState* state, PIRP irp) {
  if (!state->LowerDevice) return MC_CompleteRequest(irp, STATUS_DRIVER_INTERNAL_ERROR, 0);
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(state->LowerDevice, irp);
}

// Disk-layout changes refused while the system volume is protected: the
// redirected sectors would no longer match the layout.
bool IsLayoutRequest(ULONG code) {
  switch (code) {
    case IOCTL_DISK_SET_PARTITION_INFO:
    case IOCTL_DISK_SET_DRIVE_LAYOUT:
    case IOCTL_DISK_REASSIGN_BLOCKS:
    case IOCTL_DISK_SET_PARTITION_INFO_EX:
    case IOCTL_DISK_SET_DRIVE_LAYOUT_EX:
    case IOCTL_DISK_CREATE_DISK:
    case IOCTL_DISK_UPDATE_DRIVE_SIZE:
    case IOCTL_DISK_GROW_PARTITION:
    case IOCTL_DISK_DELETE_DRIVE_LAYOUT:
    case IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES:
      return true;
    default:
      return false;
  }
}

bool SystemVolumeProtected() {
  return g_Driver.SystemVolumeFilter &&
         StateOf(g_Driver.SystemVolumeFilter)->ProtectionState != kNotProtected;
}

PWSTR AllocateNameBuffer() {
  auto* b = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, kNameBufferBytes, kPoolTag));
  if (b) std::memset(b, 0, kNameBufferBytes);
  return b;
}

// Forgets a filter that is going away so that no global points at it.
void ForgetDevice(PDEVICE_OBJECT device) {
  if (g_Driver.SystemVolumeFilter == device) g_Driver.SystemVolumeFilter = nullptr;
  if (g_Driver.WholeDiskFilter == device) g_Driver.WholeDiskFilter = nullptr;
}

}  // namespace

bool MC_IsControlDevice(PDEVICE_OBJECT device) {
  return device && (device == g_Driver.ControlDevice || device == g_Driver.SecondControlDevice);
}

bool MC_IsQueuedDevice(PDEVICE_OBJECT device) {
  // By the device's own kind (set before it can be reached): a request can
  // arrive while the mount or dismount changes the globals, and after it.
  if (!device || MC_IsControlDevice(device)) return false;
  const ULONG kind = StateOf(device)->Kind;
  return kind == kKindDirectVolume || kind == kKindVirtualPartition;
}

bool MC_IsFilter(const VolumeState* state) {
  return state->Kind == kKindSystemVolume || state->Kind == kKindWholeDisk ||
         state->Kind == kKindOtherVolume;
}

void MC_InitVolumeState(PDEVICE_OBJECT device, ULONG kind) {
  VolumeState* s = StateOf(device);
  std::memset(s, 0, kVolumeStateSize);
  s->Kind = kind;
  s->Device = device;
  KeInitializeEvent(&s->PagingEvent, SynchronizationEvent, TRUE);
  IoInitializeRemoveLock(&s->RemoveLock, kPoolTag, 1, 100);
  InitializeListHead(&s->FreeRunList);
  InitializeListHead(&s->ExcludedRunList);
  InitializeListHead(&s->MapList);
  KeInitializeSpinLock(&s->ListLock);
  KeInitializeEvent(&s->ReadyEvent, NotificationEvent, FALSE);
  KeInitializeSpinLock(&s->QueueLock);
  InitializeListHead(&s->QueueHead);
  KeInitializeSemaphore(&s->WorkerSemaphore, 0, 0x7FFFFFFF);
}

void MC_FreeVolumeState(VolumeState* state) {
  if (state->DeviceName.Buffer) ExFreePoolWithTag(state->DeviceName.Buffer, kPoolTag);
  if (state->LinkName.Buffer) ExFreePoolWithTag(state->LinkName.Buffer, kPoolTag);
  if (state->SavedSector) ExFreePoolWithTag(state->SavedSector, kPoolTag);
  state->DeviceName = {};
  state->LinkName = {};
  state->SavedSector = nullptr;
}

NTSTATUS MC_AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device) {
  constexpr ULONG kRefused =
      FILE_REMOVABLE_MEDIA | FILE_READ_ONLY_DEVICE | FILE_FLOPPY_DISKETTE | FILE_WRITE_ONCE_MEDIA;
  if ((physical_device->Characteristics & kRefused) ||
      physical_device->DeviceType != FILE_DEVICE_DISK) {
    DbgPrint("AddDevice %08x %08x\n", physical_device->Characteristics,
             physical_device->DeviceType);
    return STATUS_SUCCESS;
  }
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS st = IoCreateDevice(driver, kVolumeStateSize, nullptr, FILE_DEVICE_DISK,
                               FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(st)) {
    MC_LogError(driver, 2449, kLogVolumeFilterCreateFailed, st);
    return st;
  }
  device->Flags |= DO_DIRECT_IO;
  MC_InitVolumeState(device, kKindOtherVolume);
  VolumeState* s = StateOf(device);
  s->TargetDevice = physical_device;
  s->DeviceName = {0, kNameBufferBytes, AllocateNameBuffer()};
  s->LinkName = {0, kNameBufferBytes, AllocateNameBuffer()};
  if (!s->DeviceName.Buffer || !s->LinkName.Buffer) {
    MC_FreeVolumeState(s);
    IoDeleteDevice(device);
    MC_LogError(driver, 2450, kLogVolumeFilterCreateFailed, STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  s->LowerDevice = IoAttachDeviceToDeviceStack(device, physical_device);
  if (!s->LowerDevice) {
    MC_FreeVolumeState(s);
    IoDeleteDevice(device);
    MC_LogError(driver, 2451, kLogVolumeFilterAttachFailed, STATUS_NO_SUCH_DEVICE);
    return STATUS_NO_SUCH_DEVICE;
  }
  if (!NT_SUCCESS(MC_QueryDeviceName(s))) MC_QueryObjectName(s);
  DbgPrint("Add Decice %wZ\n", &s->DeviceName);
  device->Flags |= DO_POWER_PAGABLE;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS MC_AttachBootDevice(PDRIVER_OBJECT driver) {
  if (g_Driver.WholeDiskFilter) return STATUS_SUCCESS;
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS st = IoCreateDevice(driver, kVolumeStateSize, nullptr, FILE_DEVICE_DISK,
                               FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(st)) {
    DbgPrint("MC_AttachBootDevice :%d(0x%8x).\n", 1, st);
    return st;
  }
  device->Flags |= DO_DIRECT_IO;
  MC_InitVolumeState(device, kKindWholeDisk);
  VolumeState* s = StateOf(device);
  s->CacheMode = kCacheWholeDisk;

  ULONG disk = static_cast<UCHAR>(g_Driver.Params.BootDiskNumber);
  ULONG number = 0, partition = 0;
  if (g_Driver.SystemVolumeFilter && NT_SUCCESS(MC_GetDeviceNumber(&number, &partition)))
    disk = number;
  WCHAR name_buffer[64];
  RtlStringCbPrintfW(name_buffer, sizeof name_buffer, u"\\Device\\Harddisk%d\\Partition0",
                     static_cast<int>(disk));
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, name_buffer);

  PDEVICE_OBJECT lower = nullptr;
  st = IoAttachDevice(device, &name, &lower);
  if (!NT_SUCCESS(st)) {
    IoDeleteDevice(device);
    MC_LogError(driver, 5650, kLogWholeDiskAttachByNameFailed, st);
    return st;
  }
  if (!lower) {
    IoDeleteDevice(device);
    MC_LogError(driver, 5651, kLogWholeDiskNoLowerDevice, STATUS_NO_SUCH_DEVICE);
    return STATUS_NO_SUCH_DEVICE;
  }
  s->LowerDevice = lower;
  s->TargetDevice = lower;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  g_Driver.WholeDiskFilter = device;
  return STATUS_SUCCESS;
}

void MC_VolumeOnlineComplete(VolumeState* volume) {
  UNICODE_STRING dos{};
  NTSTATUS st = IoVolumeDeviceToDosName(volume->TargetDevice, &dos);
  if (!NT_SUCCESS(st) || dos.Length < sizeof(WCHAR)) {
    DbgPrint("MC_VolumeOnlineComplete :%d(0x%8x).\n", 1, st);
    if (NT_SUCCESS(st)) ExFreePool(dos.Buffer);
    return;
  }
  const WCHAR letter = RtlUpcaseUnicodeChar(dos.Buffer[0]);
  ExFreePool(dos.Buffer);
  if (letter < u'A' || letter > u'Z') return;
  // A volume that comes online again keeps one link name, not two.
  volume->LinkName.Length = 0;
  WCHAR link[8];
  RtlStringCbPrintfW(link, sizeof link, u"\\??\\%c:", static_cast<int>(letter));
  RtlAppendUnicodeToString(&volume->LinkName, link);
  volume->DriveLetterIndex = static_cast<ULONG>(letter - u'A');

  st = MC_ParseBootSector(volume);
  if (!NT_SUCCESS(st)) st = MC_QueryVolumeGeometry(volume);
  if (!NT_SUCCESS(st)) {
    DbgPrint("MC_VolumeOnlineComplete :%d(0x%8x).\n", 2, st);
    return;
  }
  const WCHAR system_letter =
      RtlUpcaseUnicodeChar(static_cast<UCHAR>(g_Driver.Params.SystemDriveLetter));
  if (letter == system_letter && !g_Driver.SystemVolumeFilter) {
    volume->Kind = kKindSystemVolume;
    g_Driver.SystemVolumeFilter = volume->Device;
  }
}

NTSTATUS MC_ForwardAndWait(PDEVICE_OBJECT device, PIRP irp) {
  VolumeState* s = StateOf(device);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
  NTSTATUS st = IoCallDriver(s->LowerDevice, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    st = irp->IoStatus.Status;
  }
  return st;
}

NTSTATUS MC_DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  if (device == g_Driver.SecondControlDevice)
    return MC_CompleteRequest(irp, STATUS_NOT_IMPLEMENTED, 0);
  if (device == g_Driver.ControlDevice) return MC_DispatchControl(device, irp);
  VolumeState* s = StateOf(device);
  if (MC_IsQueuedDevice(device)) return MC_QueueToWorker(device, irp);
  if (!MC_IsFilter(s)) return MC_CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);

  const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  if (IsLayoutRequest(code) && SystemVolumeProtected())
    return MC_CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  if (!s->LowerDevice) return MC_CompleteRequest(irp, STATUS_DRIVER_INTERNAL_ERROR, 0);

  NTSTATUS st = IoAcquireRemoveLock(&s->RemoveLock, irp);
  if (!NT_SUCCESS(st)) return MC_CompleteRequest(irp, st, 0);
  if (code == IOCTL_VOLUME_ONLINE) {
    st = MC_ForwardAndWait(device, irp);
    if (NT_SUCCESS(st) && s->Kind != kKindWholeDisk) MC_VolumeOnlineComplete(s);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  } else {
    IoSkipCurrentIrpStackLocation(irp);
    st = IoCallDriver(s->LowerDevice, irp);
  }
  IoReleaseRemoveLock(&s->RemoveLock, irp);
  return st;
}

NTSTATUS MC_DeviceUsage(PDEVICE_OBJECT device, PIRP irp) {
  VolumeState* s = StateOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.UsageNotification.Type != DeviceUsageTypePaging) return PassDown(s, irp);

  const bool in_path = stack->Parameters.UsageNotification.InPath != 0;
  KeWaitForSingleObject(&s->PagingEvent, Executive, KernelMode, FALSE, nullptr);
  bool set_pageable = false;
  // The last paging file leaving: power requests may page again.
  if (!in_path && s->PagingCount == 1 && !(device->Flags & DO_POWER_INRUSH)) {
    device->Flags |= DO_POWER_PAGABLE;
    set_pageable = true;
  }
  NTSTATUS st = MC_ForwardAndWait(device, irp);
  if (NT_SUCCESS(st)) {
    if (in_path) {
      ++s->PagingCount;
      if (s->PagingCount == 1) device->Flags &= ~DO_POWER_PAGABLE;
    } else if (s->PagingCount > 0) {
      --s->PagingCount;
    }
  } else if (set_pageable) {
    device->Flags &= ~DO_POWER_PAGABLE;
  }
  KeSetEvent(&s->PagingEvent, IO_NO_INCREMENT, FALSE);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

NTSTATUS MC_DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  if (MC_IsControlDevice(device)) return MC_CompleteRequest(irp, STATUS_SUCCESS, 0);
  if (MC_IsQueuedDevice(device)) return MC_CompleteRequest(irp, STATUS_DRIVER_INTERNAL_ERROR, 0);
  VolumeState* s = StateOf(device);
  NTSTATUS st = IoAcquireRemoveLock(&s->RemoveLock, irp);
  if (!NT_SUCCESS(st)) return MC_CompleteRequest(irp, st, 0);

  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      st = MC_ForwardAndWait(device, irp);
      constexpr ULONG kCopied = FILE_REMOVABLE_MEDIA | FILE_READ_ONLY_DEVICE | FILE_FLOPPY_DISKETTE;
      device->Characteristics |= s->LowerDevice->Characteristics & kCopied;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      IoReleaseRemoveLock(&s->RemoveLock, irp);
      return st;
    }
    case IRP_MN_REMOVE_DEVICE: {
      IoReleaseRemoveLockAndWait(&s->RemoveLock, irp);
      st = MC_ForwardAndWait(device, irp);
      if (ProtectionOf(s) != kNotProtected) {
        if (s->Kind == kKindOtherVolume) {
          EPSP_Release(s);
        } else if (s->Kind == kKindSystemVolume) {
          // A system volume that goes away takes its session with it: the
          // cache holder ends and the lists are freed rather than left behind.
          MC_StopWorker(s);
          RE_FreeLists(s);
        }
      }
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      ForgetDevice(device);
      IoDetachDevice(s->LowerDevice);
      s->LowerDevice = nullptr;
      MC_FreeVolumeState(s);
      IoDeleteDevice(device);
      return st;
    }
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
      st = MC_DeviceUsage(device, irp);
      IoReleaseRemoveLock(&s->RemoveLock, irp);
      return st;
    default:
      st = PassDown(s, irp);
      IoReleaseRemoveLock(&s->RemoveLock, irp);
      return st;
  }
}

NTSTATUS MC_DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  if (MC_IsControlDevice(device)) {
    PoStartNextPowerIrp(irp);
    return MC_CompleteRequest(irp, STATUS_SUCCESS, 0);
  }
  if (MC_IsQueuedDevice(device)) {
    PoStartNextPowerIrp(irp);
    return MC_CompleteRequest(irp, STATUS_DRIVER_INTERNAL_ERROR, 0);
  }
  VolumeState* s = StateOf(device);
  NTSTATUS st = IoAcquireRemoveLock(&s->RemoveLock, irp);
  if (!NT_SUCCESS(st)) {
    PoStartNextPowerIrp(irp);
    return MC_CompleteRequest(irp, st, 0);
  }
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  st = PoCallDriver(s->LowerDevice, irp);
  IoReleaseRemoveLock(&s->RemoveLock, irp);
  return st;
}

NTSTATUS MC_DispatchFlush(PDEVICE_OBJECT device, PIRP irp) {
  if (MC_IsControlDevice(device)) return MC_CompleteRequest(irp, STATUS_SUCCESS, 0);
  // The direct-volume and virtual-partition workers take their flushes.
  if (MC_IsQueuedDevice(device)) return MC_QueueToWorker(device, irp);
  return PassDown(StateOf(device), irp);
}

NTSTATUS MC_DispatchCreate(PDEVICE_OBJECT, PIRP irp) {
  return MC_CompleteRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS MC_PassThrough(PDEVICE_OBJECT device, PIRP irp) {
  VolumeState* s = StateOf(device);
  if (MC_IsControlDevice(device) || MC_IsQueuedDevice(device) || !MC_IsFilter(s))
    return MC_CompleteRequest(irp, STATUS_SUCCESS, 0);
  return PassDown(s, irp);
}

}  // namespace vyksystem
