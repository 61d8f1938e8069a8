// Small synchronous helpers: each builds its own request and event and waits,
// so all of them run at PASSIVE_LEVEL and hold no locks.
#include <cstring>
#include <string>

#include "drivers/vyksystem/support.h"

namespace vyksystem {

namespace {

constexpr UNICODE_STRING kMountManagerName = RTL_CONSTANT_STRING(u"\\Device\\MountPointManager");

NTSTATUS WaitFor(PDEVICE_OBJECT device, PIRP irp, KEVENT* event, IO_STATUS_BLOCK* iosb) {
  NTSTATUS st = IoCallDriver(device, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    st = iosb->Status;
  }
  return st;
}

void InitAttributes(OBJECT_ATTRIBUTES* oa, PCUNICODE_STRING name) {
  InitializeObjectAttributes(oa, const_cast<PUNICODE_STRING>(name),
                             OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
}

// Copies bytes of a name upper-cased into dst (its buffer is the caller's).
NTSTATUS StoreUpcased(PUNICODE_STRING dst, const WCHAR* src, size_t bytes) {
  if (!dst->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
  if (bytes > dst->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  const size_t chars = bytes / sizeof(WCHAR);
  for (size_t i = 0; i < chars; ++i) dst->Buffer[i] = RtlUpcaseUnicodeChar(src[i]);
  dst->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
  if (dst->Length + sizeof(WCHAR) <= dst->MaximumLength) dst->Buffer[chars] = u'\0';
  return STATUS_SUCCESS;
}

NTSTATUS OpenForTransfer(PCUNICODE_STRING path, ACCESS_MASK access, HANDLE* handle) {
  OBJECT_ATTRIBUTES oa;
  InitAttributes(&oa, path);
  IO_STATUS_BLOCK iosb{};
  return ZwCreateFile(
      handle, access | SYNCHRONIZE, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
      FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
      FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING | FILE_NON_DIRECTORY_FILE,
      nullptr, 0);
}

}  // namespace

NTSTATUS MC_AccessRequest(PDEVICE_OBJECT device, UCHAR major_function, PVOID buffer,
                          ULONG first_sector, ULONG sector_count, PIO_STATUS_BLOCK iosb) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK local{};
  if (!iosb) iosb = &local;
  LARGE_INTEGER offset;
  offset.QuadPart = static_cast<LONGLONG>(first_sector) * kSectorSize;
  const ULONG length = (sector_count & 0xFFFFFF) * static_cast<ULONG>(kSectorSize);
  PIRP irp =
      IoBuildSynchronousFsdRequest(major_function, device, buffer, length, &offset, &event, iosb);
  if (!irp) {
    DbgPrint("MC_AccessRequest :%d(0x%8x).\n", 1, STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return WaitFor(device, irp, &event, iosb);
}

NTSTATUS MC_SendDeviceIoControlByObject(PDEVICE_OBJECT device, ULONG code, PVOID input,
                                        ULONG input_length, PVOID output, ULONG output_length,
                                        ULONG_PTR* information) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, device, input, input_length, output, output_length,
                                           FALSE, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  iosb.Information = 0;
  NTSTATUS st = WaitFor(device, irp, &event, &iosb);
  if (information) *information = iosb.Information;
  return st;
}

NTSTATUS MC_SendDeviceIoControlByName(ULONG code, PVOID input, ULONG input_length, PVOID output,
                                      ULONG output_length) {
  UNICODE_STRING name = kMountManagerName;
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS st = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device);
  if (!NT_SUCCESS(st)) return st;
  st = MC_SendDeviceIoControlByObject(device, code, input, input_length, output, output_length);
  ObDereferenceObject(file);
  return st;
}

NTSTATUS MC_FileSystemCall(PFILE_OBJECT file_object, ULONG fs_control_code) {
  PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file_object);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(fs_control_code, device, nullptr, 0, nullptr, 0, FALSE,
                                           &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
  next->MinorFunction = IRP_MN_USER_FS_REQUEST;
  next->FileObject = file_object;
  return WaitFor(device, irp, &event, &iosb);
}

NTSTATUS MC_OpenFileObject(PCUNICODE_STRING name, PHANDLE handle, PFILE_OBJECT* file_object) {
  OBJECT_ATTRIBUTES oa;
  InitAttributes(&oa, name);
  IO_STATUS_BLOCK iosb{};
  *handle = nullptr;
  *file_object = nullptr;
  NTSTATUS st = ZwCreateFile(handle, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, nullptr,
                             FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                             FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(st)) return st;
  PVOID object = nullptr;
  st = ObReferenceObjectByHandle(*handle, 0, *IoFileObjectType, KernelMode, &object, nullptr);
  if (!NT_SUCCESS(st)) {
    ZwClose(*handle);
    *handle = nullptr;
    return st;
  }
  *file_object = static_cast<PFILE_OBJECT>(object);
  return STATUS_SUCCESS;
}

NTSTATUS MC_ReadFile(PCUNICODE_STRING path, PVOID buffer512) {
  HANDLE h = nullptr;
  NTSTATUS st = OpenForTransfer(path, GENERIC_READ, &h);
  if (!NT_SUCCESS(st)) {
    DbgPrint("MC_ReadFile :%d(0x%8x).\n", 1, st);
    return st;
  }
  IO_STATUS_BLOCK iosb{};
  FILE_STANDARD_INFORMATION info{};
  st = ZwQueryInformationFile(h, &iosb, &info, sizeof info, FileStandardInformation);
  // A short file holds no record: failing here keeps stale bytes out of
  // the caller's buffer.
  if (NT_SUCCESS(st) && info.EndOfFile.QuadPart < static_cast<LONGLONG>(kSectorSize))
    st = STATUS_END_OF_FILE;
  if (NT_SUCCESS(st)) {
    UCHAR* data = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kSectorSize, kPoolTag));
    if (!data) {
      st = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      LARGE_INTEGER offset{};
      st = ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, data, kSectorSize, &offset, nullptr);
      if (NT_SUCCESS(st) && iosb.Information != kSectorSize) st = STATUS_END_OF_FILE;
      if (NT_SUCCESS(st)) std::memcpy(buffer512, data, kSectorSize);
      ExFreePoolWithTag(data, kPoolTag);
    }
  }
  ZwClose(h);
  if (!NT_SUCCESS(st)) DbgPrint("MC_ReadFile :%d(0x%8x).\n", 2, st);
  return st;
}

NTSTATUS MC_WriteFile(PCUNICODE_STRING path, const void* data512) {
  HANDLE h = nullptr;
  NTSTATUS st = OpenForTransfer(path, GENERIC_READ | GENERIC_WRITE, &h);
  if (!NT_SUCCESS(st)) {
    DbgPrint("MC_WriteFile :%d(0x%8x).\n", 1, st);
    return st;
  }
  UCHAR* data = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kSectorSize, kPoolTag));
  if (!data) {
    st = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    std::memcpy(data, data512, kSectorSize);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER offset{};
    st = ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, data, kSectorSize, &offset, nullptr);
    if (NT_SUCCESS(st) && iosb.Information != kSectorSize) st = STATUS_UNSUCCESSFUL;
    // Answered means saved: a power cut after the answer must not lose it.
    if (NT_SUCCESS(st)) st = ZwFlushBuffersFile(h, &iosb);
    ExFreePoolWithTag(data, kPoolTag);
  }
  ZwClose(h);
  if (!NT_SUCCESS(st)) DbgPrint("MC_WriteFile :%d(0x%8x).\n", 2, st);
  return st;
}

BOOLEAN MC_FileExists(PCUNICODE_STRING path) {
  OBJECT_ATTRIBUTES oa;
  InitAttributes(&oa, path);
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  NTSTATUS st =
      ZwCreateFile(&h, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &oa, &iosb, nullptr, 0, FILE_SHARE_READ,
                   FILE_OPEN, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(st)) return FALSE;
  ZwClose(h);
  return TRUE;
}

NTSTATUS MC_CreateStoreFile(PCUNICODE_STRING path) {
  OBJECT_ATTRIBUTES oa;
  InitAttributes(&oa, path);
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  NTSTATUS st = ZwCreateFile(&h, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, nullptr,
                             FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN_IF,
                             FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                                 FILE_NO_INTERMEDIATE_BUFFERING | FILE_RANDOM_ACCESS,
                             nullptr, 0);
  if (!NT_SUCCESS(st)) {
    DbgPrint("MC_CreateStoreFile :%d(0x%8x).\n", 1, st);
    return st;
  }
  ZwClose(h);
  return STATUS_SUCCESS;
}

NTSTATUS MC_FlushDevice(PDEVICE_OBJECT device) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, device, nullptr, 0, nullptr, &event,
                                          &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  return WaitFor(device, irp, &event, &iosb);
}

NTSTATUS MC_FlushVolume(VolumeState* volume) {
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS st = IoGetDeviceObjectPointer(&volume->LinkName, FILE_READ_ATTRIBUTES, &file, &device);
  if (!NT_SUCCESS(st)) return st;
  st = MC_FlushDevice(device);
  ObDereferenceObject(file);
  return st;
}

NTSTATUS MC_QueryLinkTarget(PCUNICODE_STRING link_name, PUNICODE_STRING target) {
  OBJECT_ATTRIBUTES oa;
  InitAttributes(&oa, link_name);
  HANDLE h = nullptr;
  NTSTATUS st = ZwOpenSymbolicLinkObject(&h, SYMBOLIC_LINK_QUERY, &oa);
  if (!NT_SUCCESS(st)) return st;
  ULONG needed = 0;
  st = ZwQuerySymbolicLinkObject(h, target, &needed);
  ZwClose(h);
  return st;
}

NTSTATUS MC_QueryDeviceName(VolumeState* volume) {
  MOUNTDEV_NAME probe{};
  NTSTATUS st = MC_SendDeviceIoControlByObject(
      volume->TargetDevice, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, nullptr, 0, &probe, sizeof probe);
  if (st != STATUS_BUFFER_OVERFLOW && !NT_SUCCESS(st)) return st;
  const ULONG size = static_cast<ULONG>(sizeof(USHORT)) + probe.NameLength;
  auto* name = static_cast<MOUNTDEV_NAME*>(ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag));
  if (!name) return STATUS_INSUFFICIENT_RESOURCES;
  st = MC_SendDeviceIoControlByObject(volume->TargetDevice, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME,
                                      nullptr, 0, name, size);
  if (NT_SUCCESS(st)) {
    // An answer that claims more than the buffer holds is cut to it.
    const size_t bytes = name->NameLength <= probe.NameLength ? name->NameLength : probe.NameLength;
    st = StoreUpcased(&volume->DeviceName, name->Name, bytes);
  }
  ExFreePoolWithTag(name, kPoolTag);
  if (!NT_SUCCESS(st)) DbgPrint("MC_QueryDeviceName :%d(0x%8x).\n", 1, st);
  return st;
}

NTSTATUS MC_QueryObjectName(VolumeState* volume) {
  PDEVICE_OBJECT target = volume->TargetDevice;
  if (!target || target->DeviceType != FILE_DEVICE_DISK) return STATUS_UNSUCCESSFUL;
  ULONG needed = 0;
  OBJECT_NAME_INFORMATION probe{};
  NTSTATUS st = ObQueryNameString(target, &probe, sizeof probe, &needed);
  if (st != STATUS_INFO_LENGTH_MISMATCH && !NT_SUCCESS(st)) return STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(st) && probe.Name.Length == 0) return STATUS_UNSUCCESSFUL;
  if (needed < sizeof(OBJECT_NAME_INFORMATION)) needed = sizeof(OBJECT_NAME_INFORMATION);
  auto* info =
      static_cast<OBJECT_NAME_INFORMATION*>(ExAllocatePoolWithTag(NonPagedPool, needed, kPoolTag));
  if (!info) return STATUS_INSUFFICIENT_RESOURCES;
  st = ObQueryNameString(target, info, needed, &needed);
  if (NT_SUCCESS(st) && info->Name.Length == 0) st = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(st)) st = StoreUpcased(&volume->DeviceName, info->Name.Buffer, info->Name.Length);
  ExFreePoolWithTag(info, kPoolTag);
  return st;
}

NTSTATUS MC_GetDeviceNumber(PULONG device_number, PULONG partition_number) {
  if (!g_Driver.SystemVolumeFilter) return STATUS_NO_SUCH_DEVICE;
  VolumeState* sys = StateOf(g_Driver.SystemVolumeFilter);
  if (!sys->LowerDevice) return STATUS_NO_SUCH_DEVICE;
  STORAGE_DEVICE_NUMBER number{};
  NTSTATUS st = MC_SendDeviceIoControlByObject(sys->LowerDevice, IOCTL_STORAGE_GET_DEVICE_NUMBER,
                                               nullptr, 0, &number, sizeof number);
  if (!NT_SUCCESS(st)) return st;
  *device_number = number.DeviceNumber;
  *partition_number = number.PartitionNumber;
  return STATUS_SUCCESS;
}

NTSTATUS MC_CreateLink(VolumeState* volume) {
  return IoCreateSymbolicLink(&volume->LinkName, &volume->DeviceName);
}

NTSTATUS MC_NotifyMountLetter(VolumeState* volume) {
  const USHORT name_len = volume->DeviceName.Length;
  // Arrival: the device name behind a 16-bit byte length.
  const ULONG target_size = sizeof(USHORT) + name_len + sizeof(WCHAR);
  auto* target = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, target_size, kPoolTag));
  if (!target) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(target, 0, target_size);
  std::memcpy(target, &name_len, sizeof name_len);
  std::memcpy(target + sizeof(USHORT), volume->DeviceName.Buffer, name_len);
  NTSTATUS st = MC_SendDeviceIoControlByName(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, target,
                                             target_size, nullptr, 0);
  ExFreePoolWithTag(target, kPoolTag);
  if (!NT_SUCCESS(st)) DbgPrint("MC_NotifyMountLetter :%d(0x%8x).\n", 1, st);

  WCHAR link[16];
  RtlStringCbPrintfW(link, sizeof link, u"\\DosDevices\\%c:",
                     static_cast<int>(u'A' + volume->DriveLetterIndex));
  const USHORT link_len =
      static_cast<USHORT>(std::char_traits<char16_t>::length(link) * sizeof(WCHAR));
  const ULONG input_size = sizeof(MOUNTMGR_CREATE_POINT_INPUT) + link_len + name_len;
  auto* input = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, input_size, kPoolTag));
  if (!input) return STATUS_INSUFFICIENT_RESOURCES;
  MOUNTMGR_CREATE_POINT_INPUT head{};
  head.SymbolicLinkNameOffset = sizeof(MOUNTMGR_CREATE_POINT_INPUT);
  head.SymbolicLinkNameLength = link_len;
  head.DeviceNameOffset = static_cast<USHORT>(sizeof(MOUNTMGR_CREATE_POINT_INPUT) + link_len);
  head.DeviceNameLength = name_len;
  std::memcpy(input, &head, sizeof head);
  std::memcpy(input + head.SymbolicLinkNameOffset, link, link_len);
  std::memcpy(input + head.DeviceNameOffset, volume->DeviceName.Buffer, name_len);
  st = MC_SendDeviceIoControlByName(IOCTL_MOUNTMGR_CREATE_POINT, input, input_size, nullptr, 0);
  ExFreePoolWithTag(input, kPoolTag);
  if (!NT_SUCCESS(st)) {
    DbgPrint("MC_NotifyMountLetter :%d(0x%8x).\n", 2, st);
    DbgPrint("%s (%d): UTIL %08x\n", "util", 2, st);
  }
  return st;
}

NTSTATUS MC_DeleteMountLetter(VolumeState* volume) {
  const USHORT link_len = volume->LinkName.Length;
  const ULONG input_size = sizeof(MOUNTMGR_MOUNT_POINT) + link_len;
  constexpr ULONG kOutputSize = 4096;
  auto* input = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, input_size, kPoolTag));
  auto* output = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, kOutputSize, kPoolTag));
  NTSTATUS st = STATUS_INSUFFICIENT_RESOURCES;
  if (input && output) {
    MOUNTMGR_MOUNT_POINT point{};
    point.SymbolicLinkNameOffset = sizeof(MOUNTMGR_MOUNT_POINT);
    point.SymbolicLinkNameLength = link_len;
    std::memcpy(input, &point, sizeof point);
    std::memcpy(input + sizeof point, volume->LinkName.Buffer, link_len);
    st = MC_SendDeviceIoControlByName(IOCTL_MOUNTMGR_DELETE_POINTS, input, input_size, output,
                                      kOutputSize);
  }
  if (input) ExFreePoolWithTag(input, kPoolTag);
  if (output) ExFreePoolWithTag(output, kPoolTag);
  DbgPrint("MC_DeleteMountLetter :%d(0x%8x).\n", 1, st);
  return st;
}

NTSTATUS MC_ReadRegKeyValue(PCUNICODE_STRING value_name, DriverParameters* out, ULONG* copied) {
  if (copied) *copied = 0;
  OBJECT_ATTRIBUTES oa;
  InitAttributes(&oa, &g_Driver.RegistryPath);
  HANDLE key = nullptr;
  NTSTATUS st = ZwOpenKey(&key, KEY_READ, &oa);
  if (!NT_SUCCESS(st)) {
    DbgPrint("MC_ReadRegKeyValue :%d(0x%8x).\n", 1, st);
    return st;
  }
  auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(
      ExAllocatePoolWithTag(NonPagedPool, kParametersReadBuffer, kPoolTag));
  if (!info) {
    ZwClose(key);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG result = 0;
  st = ZwQueryValueKey(key, const_cast<PUNICODE_STRING>(value_name), KeyValuePartialInformation,
                       info, kParametersReadBuffer, &result);
  if (NT_SUCCESS(st)) {
    const ULONG n = info->DataLength < sizeof(DriverParameters)
                        ? info->DataLength
                        : static_cast<ULONG>(sizeof(DriverParameters));
    std::memcpy(out, info->Data, n);
    if (copied) *copied = n;
  } else {
    DbgPrint("MC_ReadRegKeyValue :%d(0x%8x).\n", 2, st);
  }
  ExFreePoolWithTag(info, kPoolTag);
  ZwClose(key);
  return st;
}

void MC_BootScreenMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  RtlStringCbVPrintfA(g_Driver.BootScreenText, sizeof g_Driver.BootScreenText, format, args);
  va_end(args);
  if (!g_Driver.BootScreenOwned && InbvIsBootDriverInstalled()) {
    InbvAcquireDisplayOwnership();
    InbvResetDisplay();
    InbvSolidColorFill(0, 0, 639, 479, 4);
    InbvSetTextColor(15);
    InbvEnableDisplayString(TRUE);
    InbvSetScrollRegion(0, 0, 500, 800);
    g_Driver.BootScreenOwned = TRUE;
  }
  InbvDisplayString(reinterpret_cast<PUCHAR>(g_Driver.BootScreenText));
}

void MC_LogError(PVOID io_object, ULONG unique_value, ULONG code, NTSTATUS status) {
  auto* entry = static_cast<IO_ERROR_LOG_PACKET*>(
      IoAllocateErrorLogEntry(io_object, sizeof(IO_ERROR_LOG_PACKET)));
  if (!entry) return;
  entry->ErrorCode = static_cast<NTSTATUS>(code);
  entry->UniqueErrorValue = unique_value;
  entry->FinalStatus = status;
  IoWriteErrorLogEntry(entry);
}

NTSTATUS MC_CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace vyksystem
