// Device-control requests on the control device: the service's only way to
// steer the driver at run time.
#include "drivers/vyksystem/control.h"

#include <cstring>
#include <string>

#include "drivers/vyksystem/additional_partitions.h"
#include "drivers/vyksystem/direct_volume.h"
#include "drivers/vyksystem/filter.h"
#include "drivers/vyksystem/freespace.h"
#include "drivers/vyksystem/remap.h"
#include "drivers/vyksystem/run_parameter.h"
#include "drivers/vyksystem/virtual_partition.h"

namespace vyksystem {

namespace {
volatile LONG g_lifecycle_busy = 0;
}  // namespace

LifecycleLock::LifecycleLock() {
  LARGE_INTEGER pause;
  pause.QuadPart = -10'000;  // 1 ms
  while (InterlockedCompareExchange(&g_lifecycle_busy, 1, 0) != 0)
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
}

LifecycleLock::~LifecycleLock() { InterlockedExchange(&g_lifecycle_busy, 0); }

namespace {

struct RequestShape {
  ULONG code;
  ULONG output;  // at least this many output bytes
  ULONG input;   // at least this many input bytes
};

// What each request reads from its buffer decides its input minimum.
constexpr RequestShape kShapes[] = {
    {IOCTL_VYKSYSTEM_GET_STATUS, sizeof(EngineStatus), 0},
    {IOCTL_VYKSYSTEM_ENABLE_PROTECTION, sizeof(ControlRecord), 0},
    {IOCTL_VYKSYSTEM_READ_RUN_PARAMETER, kRunParameterSize, 0},
    {IOCTL_VYKSYSTEM_WRITE_RUN_PARAMETER, kRunParameterSize, kRunParameterSize},
    {IOCTL_VYKSYSTEM_SET_SHUTDOWN_ACTION, sizeof(ControlRecord), sizeof(ControlRecord)},
    {IOCTL_VYKSYSTEM_SET_VP_READ_ONLY, sizeof(ControlRecord), sizeof(ControlRecord)},
    {IOCTL_VYKSYSTEM_READ_SECTORS, kSectorTransferMinLength, 4},
    {IOCTL_VYKSYSTEM_WRITE_SECTORS, kSectorTransferMinLength, kSectorTransferMinLength},
    {IOCTL_VYKSYSTEM_SP_MOUNT, sizeof(MountRecord), sizeof(MountRecord)},
    {IOCTL_VYKSYSTEM_SP_DISMOUNT, sizeof(ControlRecord), 0},
    {IOCTL_VYKSYSTEM_SP_QUERY, sizeof(MountState), 0},
    {IOCTL_VYKSYSTEM_VP_MOUNT, sizeof(MountRecord), sizeof(MountRecord)},
    {IOCTL_VYKSYSTEM_VP_DISMOUNT, sizeof(ControlRecord), sizeof(ControlRecord)},
    {IOCTL_VYKSYSTEM_VP_QUERY, sizeof(MountState), 0},
    {IOCTL_VYKSYSTEM_RESCAN_EXCLUDED_FILES, sizeof(ControlRecord), 0},
    {IOCTL_VYKSYSTEM_SP_RESERVE, sizeof(ControlRecord), sizeof(ControlRecord)},
    {IOCTL_VYKSYSTEM_WAIT_CACHE_OVERFLOW, 0, 0},
    {IOCTL_VYKSYSTEM_EPSP_START, sizeof(EpspRecord), sizeof(EpspRecord)},
    {IOCTL_VYKSYSTEM_EPSP_LIST, sizeof(AdditionalPartitionList), 0},
    {IOCTL_VYKSYSTEM_EPSP_STOP, sizeof(EpspRecord), sizeof(EpspRecord)},
};

const RequestShape* ShapeOf(ULONG code) {
  for (const RequestShape& s : kShapes)
    if (s.code == code) return &s;
  return nullptr;
}

ULONG FunctionOf(ULONG code) { return (code >> 2) & 0xFFF; }

NTSTATUS Finish(ULONG code, PIRP irp, NTSTATUS status, ULONG_PTR information) {
  if (!NT_SUCCESS(status))
    DbgPrint("MC_PrivateControl :%d(0x%8x).\n", static_cast<int>(FunctionOf(code)), status);
  return MC_CompleteRequest(irp, status, information);
}

VolumeState* SystemVolume() {
  return g_Driver.SystemVolumeFilter ? StateOf(g_Driver.SystemVolumeFilter) : nullptr;
}

UCHAR* EnsureSavedSector(VolumeState* v) {
  if (!v->SavedSector)
    v->SavedSector =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kSectorSize, kPoolTag));
  return v->SavedSector;
}

void FillStatus(VolumeState* sys, EngineStatus* out) {
  std::memset(out, 0, sizeof *out);
  const RunParameter& rp = g_Driver.RunParams;
  out->Magic = rp.Magic;
  out->Revision = rp.Revision;
  out->Flags = rp.Flags;
  KIRQL irql;
  KeAcquireSpinLock(&sys->ListLock, &irql);
  out->FreeSectors = sys->FreeSectors;
  out->TotalRedirectSectors = sys->TotalRedirectSectors;
  out->MapMemoryBytes = sys->MapMemoryBytes;
  KeReleaseSpinLock(&sys->ListLock, irql);
  out->Word3 = rp.Word3;
  out->Marker = rp.Marker;
  out->Byte17 = rp.Byte17;
  out->ProtectionState = ProtectionOf(sys);
  out->Phase = PhaseOf(sys);
  out->ShutdownAction = LoadShared(sys->ShutdownAction);
  out->CacheMode = sys->CacheMode;
  out->FirstDataSector = sys->FirstDataSector;
  out->SectorsPerCluster = sys->SectorsPerCluster;
}

// The parameters are read at boot, but the service may have stored a new
// virtual partition image since: the start excludes the image named now,
// or what is written to the partition in this session would be dropped
// with it.
void RefreshVpImagePath() {
  DriverParameters now{};
  ULONG copied = 0;
  UNICODE_STRING value = RTL_CONSTANT_STRING(kParametersValueName);
  if (!NT_SUCCESS(MC_ReadRegKeyValue(&value, &now, &copied)) || copied != sizeof now) return;
  now.VpImagePath[kLongPathChars - 1] = 0;
  std::memcpy(g_Driver.Params.VpImagePath, now.VpImagePath, sizeof now.VpImagePath);
}

NTSTATUS EnableProtection(VolumeState* sys) {
  if (ProtectionOf(sys) == kNotProtected) {
    if (PhaseOf(sys) != kPhaseReady) return STATUS_DEVICE_NOT_READY;
    RefreshVpImagePath();
    UCHAR* saved = EnsureSavedSector(sys);
    if (!saved) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS st = MC_AccessRequest(sys->LowerDevice, IRP_MJ_READ, saved, 0, 1, nullptr);
    if (!NT_SUCCESS(st)) return st;
    st = MC_EnableProtection(sys, kProtectedOnRequest);
    if (!NT_SUCCESS(st)) {
      MC_LogError(g_Driver.DriverObject, 3203, kLogRequestProtectionFailed, st);
      return st;
    }
  } else {
    DbgPrint("MC_PrivateControl :%d(0x%8x).\n", 0xF18, STATUS_UNSUCCESSFUL);
  }
  if (PDEVICE_OBJECT disk_device = g_Driver.WholeDiskFilter) {
    VolumeState* disk = StateOf(disk_device);
    if (ProtectionOf(disk) == kNotProtected) {
      if (PhaseOf(disk) == kPhaseReady) {
        UCHAR* saved = EnsureSavedSector(disk);
        if (!saved) return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS st = MC_AccessRequest(disk->LowerDevice, IRP_MJ_READ, saved, 0, 1, nullptr);
        if (!NT_SUCCESS(st)) return st;
        SetShared(disk, disk->ProtectionState, kProtectedOnRequest);
      } else {
        DbgPrint("MC_PrivateControl :%d(0x%8x).\n", 0xF18, STATUS_DEVICE_NOT_READY);
      }
    }
  }
  return STATUS_SUCCESS;
}

// Sectors of the system volume; 0 when its size cannot be learnt.
ULONG64 VolumeSectors(VolumeState* sys) {
  ULONG64 bytes = sys->VolumeSize;
  if (!bytes && sys->LowerDevice) {
    GET_LENGTH_INFORMATION length{};
    if (NT_SUCCESS(MC_SendDeviceIoControlByObject(sys->LowerDevice, IOCTL_DISK_GET_LENGTH_INFO,
                                                  nullptr, 0, &length, sizeof length)))
      bytes = static_cast<ULONG64>(length.Length.QuadPart);
  }
  return bytes / kSectorSize;
}

// READ_SECTORS / WRITE_SECTORS on the real sectors, below the
// virtualization. A write is sized by its input, so no byte the caller did
// not send reaches the disk.
NTSTATUS TransferSectors(VolumeState* sys, bool write, UCHAR* buffer, ULONG in_len, ULONG out_len,
                         ULONG_PTR* information) {
  ULONG sector;
  std::memcpy(&sector, buffer, sizeof sector);
  const ULONG count = static_cast<ULONG>(SectorTransferCount(write ? in_len : out_len));
  if (count == 0) return STATUS_INVALID_PARAMETER;
  if (static_cast<ULONG64>(sector) + count > VolumeSectors(sys)) return STATUS_INVALID_PARAMETER;
  IO_STATUS_BLOCK iosb{};
  NTSTATUS st = MC_AccessRequest(sys->LowerDevice, write ? IRP_MJ_WRITE : IRP_MJ_READ, buffer + 4,
                                 sector, count, &iosb);
  if (NT_SUCCESS(st) && iosb.Information != static_cast<ULONG_PTR>(count) * kSectorSize)
    st = STATUS_UNSUCCESSFUL;
  // A write is answered once it is durable (the service saves its records so).
  if (NT_SUCCESS(st) && write) st = MC_FlushDevice(sys->LowerDevice);
  *information = NT_SUCCESS(st) ? (write ? SectorTransferLength(count) : out_len) : 0;
  return st;
}

NTSTATUS WaitCacheOverflow(VolumeState* sys, PIRP irp) {
  irp->Tail.Overlay.DriverContext[0] = sys;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  IoSetCancelRoutine(irp, MC_CancelOverflowWait);
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    IoReleaseCancelSpinLock(irql);
    return MC_CompleteRequest(irp, STATUS_CANCELLED, 0);
  }
  IoMarkIrpPending(irp);
  PIRP old = InterlockedExchangePointer(&sys->OverflowIrp, irp);
  IoReleaseCancelSpinLock(irql);
  // The replaced request is no longer reachable from the driver: it ends.
  if (old && IoSetCancelRoutine(old, nullptr)) MC_CompleteRequest(old, STATUS_CANCELLED, 0);
  return STATUS_PENDING;
}

WCHAR LetterChar(ULONG index) { return static_cast<WCHAR>(u'A' + index); }

bool UsesDevices(ULONG code) {
  switch (code) {
    case IOCTL_VYKSYSTEM_ENABLE_PROTECTION:
    case IOCTL_VYKSYSTEM_SP_MOUNT:
    case IOCTL_VYKSYSTEM_SP_DISMOUNT:
    case IOCTL_VYKSYSTEM_VP_MOUNT:
    case IOCTL_VYKSYSTEM_VP_DISMOUNT:
    case IOCTL_VYKSYSTEM_RESCAN_EXCLUDED_FILES:
    case IOCTL_VYKSYSTEM_EPSP_START:
    case IOCTL_VYKSYSTEM_EPSP_STOP:
    case IOCTL_VYKSYSTEM_SP_QUERY:
    case IOCTL_VYKSYSTEM_VP_QUERY:
    case IOCTL_VYKSYSTEM_EPSP_LIST:
      return true;
    default:
      return false;
  }
}

NTSTATUS Serve(PIRP irp, ULONG code, ULONG in_len, ULONG out_len, UCHAR* buffer);

}  // namespace

void MC_CancelOverflowWait(PDEVICE_OBJECT, PIRP irp) {
  auto* sys = static_cast<VolumeState*>(irp->Tail.Overlay.DriverContext[0]);
  // Only this request leaves the slot; a newer one stays.
  PIRP expected = irp;
  if (sys)
    __atomic_compare_exchange_n(&sys->OverflowIrp, &expected, static_cast<PIRP>(nullptr), false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  MC_CompleteRequest(irp, STATUS_CANCELLED, 0);
}

void MC_FillPartitionList(AdditionalPartitionList* list) {
  std::memset(list, 0, sizeof *list);
  if (!g_Driver.DriverObject) return;
  ULONG n = 0;
  for (PDEVICE_OBJECT d = g_Driver.DriverObject->DeviceObject; d && n < kMaxAdditionalPartitions;
       d = d->NextDevice) {
    if (MC_IsControlDevice(d) || MC_IsQueuedDevice(d)) continue;
    const VolumeState* s = StateOf(d);
    if (s->Kind != kKindOtherVolume) continue;
    list->ProtectionState[n] = ProtectionOf(s);
    list->LetterIndex[n] = static_cast<UCHAR>(s->DriveLetterIndex);
    list->Phase[n] = PhaseOf(s);
    list->ShutdownAction[n] = LoadShared(s->ShutdownAction);
    list->CacheMode[n] = s->CacheMode;
    list->FreeSectors[n] = s->FreeSectors;
    list->TotalRedirectSectors[n] = s->TotalRedirectSectors;
    list->MapMemoryBytes[n] = s->MapMemoryBytes;
    size_t chars = s->DeviceName.Length / sizeof(WCHAR);
    if (chars > kPartitionNameMaxChars) chars = kPartitionNameMaxChars;
    list->NameLength[n] = static_cast<USHORT>(chars);
    WCHAR name[kPartitionNameChars] = {};
    for (size_t i = 0; i < chars; ++i) name[i] = RtlUpcaseUnicodeChar(s->DeviceName.Buffer[i]);
    std::memcpy(list->Name[n], name, sizeof name);
    ++n;
  }
  list->Count = static_cast<UCHAR>(n);
}

NTSTATUS MC_DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  return MC_PrivateControl(device, irp);
}

NTSTATUS MC_PrivateControl(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG out_len = stack->Parameters.DeviceIoControl.OutputBufferLength;
  const ULONG in_len = stack->Parameters.DeviceIoControl.InputBufferLength;
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  const RequestShape* shape = ShapeOf(code);
  if (!shape) return Finish(code, irp, STATUS_NOT_IMPLEMENTED, 0);
  if (out_len < shape->output) return Finish(code, irp, STATUS_BUFFER_OVERFLOW, 0);
  if (in_len < shape->input) return Finish(code, irp, STATUS_INVALID_PARAMETER, 0);
  if ((shape->output || shape->input) && !buffer)
    return Finish(code, irp, STATUS_INVALID_PARAMETER, 0);
  if (!UsesDevices(code)) return Serve(irp, code, in_len, out_len, buffer);
  LifecycleLock lock;
  return Serve(irp, code, in_len, out_len, buffer);
}

namespace {

NTSTATUS Serve(PIRP irp, ULONG code, ULONG in_len, ULONG out_len, UCHAR* buffer) {
  VolumeState* sys = SystemVolume();
  auto* control = reinterpret_cast<ControlRecord*>(buffer);
  switch (code) {
    case IOCTL_VYKSYSTEM_GET_STATUS: {
      if (!sys) return Finish(code, irp, STATUS_NO_SUCH_DEVICE, 0);
      EngineStatus status;
      FillStatus(sys, &status);
      std::memcpy(buffer, &status, sizeof status);
      return Finish(code, irp, STATUS_SUCCESS, sizeof status);
    }
    case IOCTL_VYKSYSTEM_ENABLE_PROTECTION: {
      if (!sys) return Finish(code, irp, STATUS_NO_SUCH_DEVICE, 0);
      const NTSTATUS st = EnableProtection(sys);
      return Finish(code, irp, st, NT_SUCCESS(st) ? sizeof(ControlRecord) : 0);
    }
    case IOCTL_VYKSYSTEM_READ_RUN_PARAMETER:
    case IOCTL_VYKSYSTEM_WRITE_RUN_PARAMETER: {
      const std::u16string path = RunParameterNtPath(g_Driver.Params);
      UNICODE_STRING name{static_cast<USHORT>(path.size() * 2),
                          static_cast<USHORT>(path.size() * 2 + 2),
                          const_cast<char16_t*>(path.c_str())};
      const NTSTATUS st = code == IOCTL_VYKSYSTEM_READ_RUN_PARAMETER ? MC_ReadFile(&name, buffer)
                                                                     : MC_WriteFile(&name, buffer);
      return Finish(code, irp, st, NT_SUCCESS(st) ? kRunParameterSize : 0);
    }
    case IOCTL_VYKSYSTEM_SET_SHUTDOWN_ACTION: {
      if (!sys) return Finish(code, irp, STATUS_NO_SUCH_DEVICE, 0);
      const auto action = static_cast<ShutdownAction>(control->Value);
      if (ProtectionOf(sys) != kNotProtected) SetShared(sys, sys->ShutdownAction, action);
      VolumeState* disk = g_Driver.WholeDiskFilter ? StateOf(g_Driver.WholeDiskFilter) : nullptr;
      if (disk && ProtectionOf(disk) != kNotProtected)
        SetShared(disk, disk->ShutdownAction, action);
      control->Status = 0;
      return Finish(code, irp, STATUS_SUCCESS, sizeof(ControlRecord));
    }
    case IOCTL_VYKSYSTEM_SET_VP_READ_ONLY:
      g_Driver.VpReadOnly = buffer[4] ? TRUE : FALSE;
      control->Status = 0;
      return Finish(code, irp, STATUS_SUCCESS, 0);
    case IOCTL_VYKSYSTEM_READ_SECTORS:
    case IOCTL_VYKSYSTEM_WRITE_SECTORS: {
      if (!sys || !sys->LowerDevice) return Finish(code, irp, STATUS_NO_SUCH_DEVICE, 0);
      ULONG_PTR information = 0;
      const NTSTATUS st = TransferSectors(sys, code == IOCTL_VYKSYSTEM_WRITE_SECTORS, buffer,
                                          in_len, out_len, &information);
      return Finish(code, irp, st, information);
    }
    case IOCTL_VYKSYSTEM_SP_MOUNT: {
      if (!sys) return Finish(code, irp, STATUS_NO_SUCH_DEVICE, 0);
      if (g_Driver.DirectVolumeDevice) return Finish(code, irp, STATUS_SUCCESS, 0);
      const NTSTATUS st = SP_Mount(*reinterpret_cast<const MountRecord*>(buffer));
      return Finish(code, irp, st, NT_SUCCESS(st) ? sizeof(MountRecord) : 0);
    }
    case IOCTL_VYKSYSTEM_SP_DISMOUNT: {
      if (!sys) return Finish(code, irp, STATUS_NO_SUCH_DEVICE, 0);
      if (!g_Driver.DirectVolumeDevice) return Finish(code, irp, STATUS_SUCCESS, 0);
      const NTSTATUS st = SP_Dismount(g_Driver.DirectVolumeDevice);
      // Nothing writes past the session any more.
      MC_ReserveForWritesPast(sys, 0, nullptr);
      return Finish(code, irp, st, NT_SUCCESS(st) ? sizeof(ControlRecord) : 0);
    }
    case IOCTL_VYKSYSTEM_SP_RESERVE: {
      if (!sys) return Finish(code, irp, STATUS_NO_SUCH_DEVICE, 0);
      ULONG free_sectors = 0;
      const NTSTATUS st = MC_ReserveForWritesPast(sys, control->Value, &free_sectors);
      control->Status = static_cast<ULONG>(st);
      control->Value = free_sectors;
      return Finish(code, irp, STATUS_SUCCESS, sizeof(ControlRecord));
    }
    case IOCTL_VYKSYSTEM_SP_QUERY:
    case IOCTL_VYKSYSTEM_VP_QUERY: {
      PDEVICE_OBJECT d = code == IOCTL_VYKSYSTEM_SP_QUERY ? g_Driver.DirectVolumeDevice
                                                          : g_Driver.VirtualPartitionDevice;
      MountState state{};
      if (d) {
        state.LetterIndex = StateOf(d)->DriveLetterIndex;
      } else {
        state.Status = static_cast<ULONG>(STATUS_NO_SUCH_DEVICE);
        DbgPrint("MC_PrivateControl :%d(0x%8x).\n", static_cast<int>(FunctionOf(code)),
                 STATUS_NO_SUCH_DEVICE);
      }
      std::memcpy(buffer, &state, sizeof state);
      return Finish(code, irp, STATUS_SUCCESS, sizeof state);
    }
    case IOCTL_VYKSYSTEM_VP_MOUNT: {
      if (g_Driver.VirtualPartitionDevice) return Finish(code, irp, STATUS_SUCCESS, 0);
      const NTSTATUS st = VP_Mount(*reinterpret_cast<const MountRecord*>(buffer));
      return Finish(code, irp, st, NT_SUCCESS(st) ? sizeof(MountRecord) : 0);
    }
    case IOCTL_VYKSYSTEM_VP_DISMOUNT: {
      if (!g_Driver.VirtualPartitionDevice) return Finish(code, irp, STATUS_SUCCESS, 0);
      const NTSTATUS st = VP_Dismount(g_Driver.VirtualPartitionDevice, control->Value != 0);
      return Finish(code, irp, st, NT_SUCCESS(st) ? sizeof(ControlRecord) : 0);
    }
    case IOCTL_VYKSYSTEM_RESCAN_EXCLUDED_FILES: {
      const NTSTATUS st = g_Driver.DirectVolumeDevice
                              ? MC_RescanExcludedFiles(StateOf(g_Driver.DirectVolumeDevice))
                              : STATUS_NO_SUCH_DEVICE;
      control->Status = static_cast<ULONG>(st);
      return Finish(code, irp, st, sizeof(ControlRecord));
    }
    case IOCTL_VYKSYSTEM_WAIT_CACHE_OVERFLOW:
      if (!sys) return Finish(code, irp, STATUS_UNSUCCESSFUL, 0);
      return WaitCacheOverflow(sys, irp);
    case IOCTL_VYKSYSTEM_EPSP_START:
    case IOCTL_VYKSYSTEM_EPSP_STOP: {
      EpspRecord record;
      std::memcpy(&record, buffer, sizeof record);
      const bool start = code == IOCTL_VYKSYSTEM_EPSP_START;
      const NTSTATUS st = start ? EPSP_Start(&record) : EPSP_Stop(&record);
      if (!NT_SUCCESS(st))
        DbgPrint("%s (%d): EPSP %08x %c\n", start ? "EPSP_Start" : "EPSP_Stop", 1, st,
                 static_cast<int>(LetterChar(record.LetterIndex % 26)));
      std::memcpy(buffer, &record, sizeof record);
      return MC_CompleteRequest(irp, STATUS_SUCCESS, start ? 8 : sizeof(EpspRecord));
    }
    case IOCTL_VYKSYSTEM_EPSP_LIST: {
      auto* list = static_cast<AdditionalPartitionList*>(
          ExAllocatePoolWithTag(NonPagedPool, sizeof(AdditionalPartitionList), kPoolTag));
      if (!list) return Finish(code, irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      MC_FillPartitionList(list);
      std::memcpy(buffer, list, sizeof *list);
      ExFreePoolWithTag(list, kPoolTag);
      return Finish(code, irp, STATUS_SUCCESS, sizeof(AdditionalPartitionList));
    }
    default:
      return Finish(code, irp, STATUS_NOT_IMPLEMENTED, 0);
  }
}

}  // namespace

}  // namespace vyksystem
