// The file-backed virtual partition device.
#include "drivers/vyksystem/virtual_partition.h"

#include <cstring>

#include "drivers/vyksystem/direct_volume.h"
#include "drivers/vyksystem/filter.h"

namespace vyksystem {

namespace {

constexpr ULONG kContextTag = POOL_TAG("VyVp");

// What the worker needs to open the image, and its answer.
struct VpContext {
  VolumeState* State;
  NTSTATUS Status;
  WCHAR Path[kMountPathChars];
};

// The image is a user's file, opened here with all rights: never through a
// link, which would make any file of the machine a volume.
NTSTATUS VP_OpenFile(VolumeState* s, const WCHAR* path) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  NTSTATUS st =
      ZwCreateFile(&h, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, nullptr,
                   FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_SYSTEM, 0, FILE_OPEN,
                   FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH | FILE_NO_INTERMEDIATE_BUFFERING |
                       FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                   nullptr, 0);
  if (!NT_SUCCESS(st)) {
    DbgPrint("VP_OpenFile :%d(0x%8x).\n", 1, st);
    return st;
  }
  FILE_STANDARD_INFORMATION info{};
  st = ZwQueryInformationFile(h, &iosb, &info, sizeof info, FileStandardInformation);
  PVOID object = nullptr;
  if (NT_SUCCESS(st))
    st = ObReferenceObjectByHandle(h, 0, *IoFileObjectType, KernelMode, &object, nullptr);
  if (!NT_SUCCESS(st)) {
    DbgPrint("VP_OpenFile :%d(0x%8x).\n", 2, st);
    ZwClose(h);
    return st;
  }
  s->FileHandle = h;
  s->FileObject = static_cast<PFILE_OBJECT>(object);
  s->FileSystemDevice = IoGetRelatedDeviceObject(s->FileObject);
  s->Device->StackSize = static_cast<CCHAR>(s->FileSystemDevice->StackSize + 1);
  s->GeometrySize = static_cast<ULONG64>(info.EndOfFile.QuadPart);
  s->TracksPerCylinder = 1;
  s->SectorsPerTrack = 1;
  s->BytesPerSector = static_cast<ULONG>(kSectorSize);
  s->Cylinders = s->GeometrySize / kSectorSize;
  s->PartitionType = 0;
  return STATUS_SUCCESS;
}

void VP_CloseFile(VolumeState* s) {
  if (s->FileObject) ObDereferenceObject(s->FileObject);
  if (s->FileHandle) ZwClose(s->FileHandle);
  s->FileObject = nullptr;
  s->FileHandle = nullptr;
  s->FileSystemDevice = nullptr;
}

void VP_HandleRequest(PDEVICE_OBJECT device, VolumeState* s, PIRP irp) {
  MC_DispatchVolumeRequest(device, s, irp, VP_ReadWrite, VP_DeviceControl);
}

void VP_WorkerThread(PVOID context) {
  auto* ctx = static_cast<VpContext*>(context);
  VolumeState* s = ctx->State;
  ctx->Status = VP_OpenFile(s, ctx->Path);
  const bool opened = NT_SUCCESS(ctx->Status);
  // ctx belongs to the waiting caller from here on.
  KeSetEvent(&s->ReadyEvent, IO_NO_INCREMENT, FALSE);
  if (!opened) return;
  MC_WorkerLoop(s, VP_HandleRequest);
  VP_CloseFile(s);
}

void VP_StopThread(PDEVICE_OBJECT device) {
  VolumeState* s = StateOf(device);
  SetShared(s, s->RefuseNewRequests, UCHAR{1});
  MC_StopWorker(s);
  MC_FailQueuedRequests(s);
  VP_CloseFile(s);  // a worker that never opened the image leaves nothing
  if (g_Driver.VirtualPartitionDevice == device) g_Driver.VirtualPartitionDevice = nullptr;
  MC_FreeVolumeState(s);
  IoDeleteDevice(device);
}

NTSTATUS VP_StartKernelThread(VolumeState* s, const MountRecord& record) {
  auto* ctx =
      static_cast<VpContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VpContext), kContextTag));
  if (!ctx) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(ctx, 0, sizeof *ctx);
  ctx->State = s;
  // The path is cut at its field's end whatever the caller sent.
  std::memcpy(ctx->Path, record.ImagePath, sizeof ctx->Path - sizeof(WCHAR));
  NTSTATUS st = MC_StartWorker(s, VP_WorkerThread, ctx);
  if (NT_SUCCESS(st)) st = ctx->Status;
  ExFreePoolWithTag(ctx, kContextTag);
  return st;
}

}  // namespace

NTSTATUS VP_ReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  VolumeState* s = StateOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const UCHAR major = stack->MajorFunction;
  auto* user =
      irp->MdlAddress
          ? static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
          : nullptr;
  if (!user) return MC_CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  const ULONG length = stack->Parameters.Read.Length;
  LARGE_INTEGER offset = stack->Parameters.Read.ByteOffset;
  if (length == 0 || length % kSectorSize || offset.QuadPart < 0 || offset.QuadPart % kSectorSize ||
      static_cast<ULONG64>(offset.QuadPart) + length > s->GeometrySize) {
    DbgPrint("VP_ReadWrite :%d(0x%8x).\n", 1, STATUS_INVALID_PARAMETER);
    return MC_CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  auto* data = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, length, kPoolTag));
  if (!data) return MC_CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  IO_STATUS_BLOCK iosb{};
  NTSTATUS st;
  if (major == IRP_MJ_READ) {
    st =
        ZwReadFile(s->FileHandle, nullptr, nullptr, nullptr, &iosb, data, length, &offset, nullptr);
  } else {
    std::memcpy(data, user, length);
    st = ZwWriteFile(s->FileHandle, nullptr, nullptr, nullptr, &iosb, data, length, &offset,
                     nullptr);
  }
  ULONG_PTR information = NT_SUCCESS(st) ? iosb.Information : 0;
  if (information > length) information = length;
  if (NT_SUCCESS(st) && major == IRP_MJ_READ) std::memcpy(user, data, information);
  ExFreePoolWithTag(data, kPoolTag);
  if (!NT_SUCCESS(st)) DbgPrint("VP_ReadWrite :%d(0x%8x).\n", 2, st);
  return MC_CompleteRequest(irp, st, information);
}

NTSTATUS VP_DeviceControl(PDEVICE_OBJECT, VolumeState* s, PIRP irp) {
  return MC_AnswerDiskControl(s, irp, {"OTPDISK", g_Driver.VpReadOnly != 0, true});
}

NTSTATUS VP_Mount(const MountRecord& record) {
  if (record.LetterIndex > 25) return STATUS_INVALID_PARAMETER;
  const int letter = static_cast<int>(u'A' + record.LetterIndex);
  WCHAR name_text[32];
  WCHAR link_text[20];
  RtlStringCbPrintfW(name_text, sizeof name_text, u"\\Device\\OTPVolume%c", letter);
  RtlStringCbPrintfW(link_text, sizeof link_text, u"\\DosDevices\\%c:", letter);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, name_text);
  PDEVICE_OBJECT device = nullptr;
  // Raw sectors are for administrators only, as for every volume.
  NTSTATUS st = IoCreateDevice(
      g_Driver.DriverObject, kVolumeStateSize, &name, FILE_DEVICE_DISK,
      FILE_DEVICE_SECURE_OPEN | (g_Driver.VpReadOnly ? FILE_READ_ONLY_DEVICE : 0), FALSE, &device);
  if (!NT_SUCCESS(st)) {
    DbgPrint("VP_Mount :%d(0x%8x).\n", 1, st);
    return st;
  }
  device->Flags |= DO_DIRECT_IO;
  device->AlignmentRequirement = FILE_WORD_ALIGNMENT;
  MC_InitVolumeState(device, kKindVirtualPartition);
  VolumeState* s = StateOf(device);
  s->DriveLetterIndex = record.LetterIndex;
  st = MC_AllocateName(&s->DeviceName, name_text);
  if (NT_SUCCESS(st)) st = MC_AllocateName(&s->LinkName, link_text);
  if (!NT_SUCCESS(st)) {
    MC_FreeVolumeState(s);
    IoDeleteDevice(device);
    return st;
  }
  g_Driver.VirtualPartitionDevice = device;
  st = VP_StartKernelThread(s, record);
  if (!NT_SUCCESS(st)) {
    DbgPrint("VP_Mount :%d(0x%8x).\n", 2, st);
    VP_StopThread(device);
    return st;
  }
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  MC_NotifyMountLetter(s);
  const NTSTATUS link_st = MC_CreateLink(s);
  if (!NT_SUCCESS(link_st) && link_st != STATUS_OBJECT_NAME_COLLISION)
    DbgPrint("VP_Mount :%d(0x%8x).\n", 3, link_st);
  return STATUS_SUCCESS;
}

NTSTATUS VP_Dismount(PDEVICE_OBJECT device, bool force) {
  return MC_DismountWorkerDevice(device, force, true, "VP_Dismount", VP_StopThread);
}

}  // namespace vyksystem
