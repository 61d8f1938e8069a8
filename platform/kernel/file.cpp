// File objects and the handle-based file, link and wait routines.
#include <cstring>
#include <vector>

#include "platform/kernel/internal.h"

using namespace vyk::kernel;
using namespace vyk::kernel::detail;

namespace {

constexpr ULONG kFileTag = POOL_TAG("File");
constexpr ULONG FILE_USE_FILE_POINTER_POSITION = 0xFFFFFFFE;

FileBody* file_body(ObjectHeader* h) { return body_as<FileBody>(h); }

// Sends a request without buffers for the file and waits; counted = false for
// cleanup and close, which must go out even when memory is short.
NTSTATUS simple_request(PFILE_OBJECT file, UCHAR major, bool counted) {
  PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = allocate_threaded_irp(device, &event, &iosb, counted);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = major;
  stack->FileObject = file;
  irp->Tail.Overlay.OriginalFileObject = file;
  if (major == IRP_MJ_CLOSE) irp->Flags |= IRP_CLOSE_OPERATION;
  return call_and_wait(device, irp, &event, &iosb);
}

void cleanup_file(ObjectHeader* h) {
  FileBody* b = file_body(h);
  if (!b->opened || (b->file.Flags & FO_CLEANUP_COMPLETE)) return;
  simple_request(&b->file, IRP_MJ_CLEANUP, false);
  b->file.Flags |= FO_CLEANUP_COMPLETE;
}

void close_file(ObjectHeader* h) {
  FileBody* b = file_body(h);
  if (b->opened) {
    cleanup_file(h);
    simple_request(&b->file, IRP_MJ_CLOSE, false);
    PDEVICE_OBJECT device = b->file.DeviceObject;
    InterlockedDecrement(&device->ReferenceCount);
    deref(header_of(device));
  }
}

void last_handle(ObjectHeader* h) {
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) cleanup_file(h);
}

bool last_reference(ObjectHeader* h) {
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    close_file(h);
    return true;
  }
  // Requests cannot be waited for at raised IRQL: close on a worker thread.
  Runtime::current().impl().workers->post([h] {
    close_file(h);
    destroy_object(h);
  });
  return false;
}

ObjectHeader* file_from_handle(HANDLE handle, NTSTATUS* st) {
  ObjectHeader* h = handle_get(handle);
  if (!h) {
    *st = STATUS_INVALID_HANDLE;
    return nullptr;
  }
  if (h->type != ObjType::File) {
    deref(h);
    *st = STATUS_OBJECT_TYPE_MISMATCH;
    return nullptr;
  }
  *st = STATUS_SUCCESS;
  return h;
}

// Opens the object named by object_attributes as a file; the result holds
// one reference.
NTSTATUS open_file(POBJECT_ATTRIBUTES oa, ACCESS_MASK access, ULONG attributes, ULONG share,
                   ULONG disposition, ULONG options, PIO_STATUS_BLOCK user_iosb, ObjectHeader** out,
                   PVOID ea_buffer = nullptr, ULONG ea_length = 0) {
  require_irql(PASSIVE_LEVEL, "ZwCreateFile");
  *out = nullptr;
  if (!oa || !oa->ObjectName) return STATUS_OBJECT_NAME_INVALID;
  std::u16string name = to_u16(oa->ObjectName);
  PDEVICE_OBJECT device = nullptr;
  PFILE_OBJECT related = nullptr;
  ObjectHeader* related_header = nullptr;
  std::u16string rest;
  if (oa->RootDirectory) {
    NTSTATUS st;
    related_header = file_from_handle(oa->RootDirectory, &st);
    if (!related_header) return st;
    related = &file_body(related_header)->file;
    device = related->DeviceObject;
    ref(header_of(device));
    rest = name;
  } else {
    ObjectHeader* target = nullptr;
    NTSTATUS st = ns_resolve(name, false, &target, &rest);
    if (!NT_SUCCESS(st)) return st;
    if (target->type != ObjType::Device) {
      deref(target);
      return STATUS_OBJECT_TYPE_MISMATCH;
    }
    device = static_cast<PDEVICE_OBJECT>(body_of(target));
  }
  auto release_refs = [&] {
    deref(header_of(device));
    if (related_header) deref(related_header);
  };
  if (device->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING) {
    release_refs();
    return STATUS_DELETE_PENDING;
  }

  const size_t name_bytes = (rest.size() + 1) * 2;
  ObjectHeader* h = new_object(ObjType::File, sizeof(FileBody) + name_bytes, kFileTag, kCounted);
  if (!h) {
    release_refs();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  FileBody* b = file_body(h);
  PFILE_OBJECT file = &b->file;
  auto* name_buf = reinterpret_cast<PWSTR>(b + 1);
  std::memcpy(name_buf, rest.c_str(), name_bytes);
  file->Type = 5;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = device;
  file->RelatedFileObject = related;
  file->FileName = {static_cast<USHORT>(rest.size() * 2), static_cast<USHORT>(name_bytes),
                    name_buf};
  if (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT))
    file->Flags |= FO_SYNCHRONOUS_IO;
  if (options & FILE_SYNCHRONOUS_IO_ALERT) file->Flags |= FO_ALERTABLE_IO;
  if (options & FILE_NO_INTERMEDIATE_BUFFERING) file->Flags |= FO_NO_INTERMEDIATE_BUFFERING;
  if (options & FILE_WRITE_THROUGH) file->Flags |= FO_WRITE_THROUGH;
  if (options & FILE_SEQUENTIAL_ONLY) file->Flags |= FO_SEQUENTIAL_ONLY;
  if (options & FILE_RANDOM_ACCESS) file->Flags |= FO_RANDOM_ACCESS;
  file->ReadAccess = (access & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
  file->WriteAccess =
      (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;
  file->DeleteAccess = (access & DELETE) != 0;
  file->SharedRead = (share & FILE_SHARE_READ) != 0;
  file->SharedWrite = (share & FILE_SHARE_WRITE) != 0;
  file->SharedDelete = (share & FILE_SHARE_DELETE) != 0;
  KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
  KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
  if (device->Vpb && (device->Vpb->Flags & VPB_MOUNTED)) file->Vpb = device->Vpb;
  // Opened while no file system holds the volume: the handle stays the raw
  // volume's, so a mount that comes later does not take its requests over.
  else if (device->Vpb)
    file->Flags |= FO_DIRECT_DEVICE_OPEN;
  h->last_handle = last_handle;
  h->last_reference = last_reference;

  PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = allocate_threaded_irp(top, &event, &iosb, true);
  if (!irp) {
    deref(h);
    release_refs();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IO_SECURITY_CONTEXT security{nullptr, nullptr, access, options};
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_CREATE;
  stack->Flags = (oa->Attributes & OBJ_CASE_INSENSITIVE) ? 0 : SL_CASE_SENSITIVE;
  stack->FileObject = file;
  stack->Parameters.Create.SecurityContext = &security;
  stack->Parameters.Create.Options = (disposition << 24) | (options & 0x00FFFFFF);
  stack->Parameters.Create.FileAttributes = static_cast<USHORT>(attributes);
  stack->Parameters.Create.ShareAccess = static_cast<USHORT>(share);
  // Extended attributes (a transport's address or connection context): the
  // caller's buffer, which outlives the synchronous open.
  if (ea_buffer && ea_length) {
    irp->AssociatedIrp.SystemBuffer = ea_buffer;
    stack->Parameters.Create.EaLength = ea_length;
  }
  irp->Tail.Overlay.OriginalFileObject = file;
  irp->Flags |= IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
  NTSTATUS st = call_and_wait(top, irp, &event, &iosb);
  if (user_iosb) *user_iosb = iosb;
  if (related_header) deref(related_header);
  if (!NT_SUCCESS(st)) {
    deref(h);  // never opened: no cleanup or close goes out
    deref(header_of(device));
    return st;
  }
  b->opened = true;  // the file keeps the device reference from here on
  InterlockedIncrement(&device->ReferenceCount);
  *out = h;
  return st;
}

struct Transfer {
  ObjectHeader* file_header = nullptr;
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
};

NTSTATUS begin(HANDLE handle, const char* routine, Transfer* t) {
  require_irql(PASSIVE_LEVEL, routine);
  NTSTATUS st;
  t->file_header = file_from_handle(handle, &st);
  if (!t->file_header) return st;
  t->file = &file_body(t->file_header)->file;
  t->device = IoGetRelatedDeviceObject(t->file);
  return STATUS_SUCCESS;
}

NTSTATUS send(Transfer& t, PIRP irp, KEVENT* event, IO_STATUS_BLOCK* local,
              PIO_STATUS_BLOCK user_iosb) {
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->FileObject = t.file;
  irp->Tail.Overlay.OriginalFileObject = t.file;
  NTSTATUS st = call_and_wait(t.device, irp, event, local);
  if (user_iosb) *user_iosb = *local;
  return st;
}

NTSTATUS read_write(UCHAR major, HANDLE handle, PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length,
                    PLARGE_INTEGER byte_offset, PULONG key) {
  Transfer t;
  NTSTATUS st = begin(handle, major == IRP_MJ_READ ? "ZwReadFile" : "ZwWriteFile", &t);
  if (!NT_SUCCESS(st)) return st;
  const bool sync = t.file->Flags & FO_SYNCHRONOUS_IO;
  LARGE_INTEGER offset;
  if (byte_offset && !(byte_offset->u.LowPart == FILE_USE_FILE_POINTER_POSITION &&
                       byte_offset->u.HighPart == -1)) {
    offset = *byte_offset;
  } else if (sync) {
    offset = t.file->CurrentByteOffset;
  } else {
    deref(t.file_header);
    return STATUS_INVALID_PARAMETER;
  }
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK local{};
  PIRP irp = IoBuildSynchronousFsdRequest(major, t.device, buffer, length, &offset, &event, &local);
  if (!irp) {
    deref(t.file_header);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (key) IoGetNextIrpStackLocation(irp)->Parameters.Read.Key = *key;
  st = send(t, irp, &event, &local, iosb);
  if (sync && NT_SUCCESS(st))
    t.file->CurrentByteOffset.QuadPart = offset.QuadPart + static_cast<int64_t>(local.Information);
  deref(t.file_header);
  return st;
}

// A request with one system buffer of length bytes (copied in when in,
// Information bytes copied back when out).
NTSTATUS buffered(HANDLE handle, const char* routine, UCHAR major, PIO_STATUS_BLOCK iosb,
                  PVOID buffer, ULONG length, bool in, bool out,
                  void (*setup)(PIO_STACK_LOCATION, ULONG, int), int klass) {
  Transfer t;
  NTSTATUS st = begin(handle, routine, &t);
  if (!NT_SUCCESS(st)) return st;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK local{};
  PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(0, 0, METHOD_BUFFERED, 0), t.device,
                                           in ? buffer : nullptr, in ? length : 0,
                                           out ? buffer : nullptr, length, FALSE, &event, &local);
  if (!irp) {
    deref(t.file_header);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = major;
  std::memset(&stack->Parameters, 0, sizeof stack->Parameters);
  setup(stack, length, klass);
  st = send(t, irp, &event, &local, iosb);
  deref(t.file_header);
  return st;
}

NTSTATUS control(HANDLE handle, const char* routine, bool fs, PIO_STATUS_BLOCK iosb, ULONG code,
                 PVOID in, ULONG in_length, PVOID out, ULONG out_length) {
  Transfer t;
  NTSTATUS st = begin(handle, routine, &t);
  if (!NT_SUCCESS(st)) return st;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK local{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, t.device, in, in_length, out, out_length, FALSE,
                                           &event, &local);
  if (!irp) {
    deref(t.file_header);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (fs) {
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    stack->MinorFunction = IRP_MN_USER_FS_REQUEST;
  }
  st = send(t, irp, &event, &local, iosb);
  deref(t.file_header);
  return st;
}

}  // namespace

NTSTATUS ZwCreateFile(PHANDLE file_handle, ACCESS_MASK access, POBJECT_ATTRIBUTES oa,
                      PIO_STATUS_BLOCK iosb, PLARGE_INTEGER, ULONG attributes, ULONG share,
                      ULONG disposition, ULONG options, PVOID ea_buffer, ULONG ea_length) {
  *file_handle = nullptr;
  ObjectHeader* h = nullptr;
  NTSTATUS st = open_file(oa, access, attributes, share, disposition, options, iosb, &h, ea_buffer,
                          ea_length);
  if (!NT_SUCCESS(st)) return st;
  *file_handle = handle_open(h);
  deref(h);
  return st;
}

NTSTATUS ZwOpenFile(PHANDLE file_handle, ACCESS_MASK access, POBJECT_ATTRIBUTES oa,
                    PIO_STATUS_BLOCK iosb, ULONG share, ULONG options) {
  return ZwCreateFile(file_handle, access, oa, iosb, nullptr, 0, share, FILE_OPEN, options, nullptr,
                      0);
}

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK access,
                                  PFILE_OBJECT* file_object, PDEVICE_OBJECT* device_object) {
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  ObjectHeader* h = nullptr;
  NTSTATUS st = open_file(&oa, access, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                          FILE_NON_DIRECTORY_FILE, &iosb, &h);
  if (!NT_SUCCESS(st)) return st;
  // As on Windows the open handle is closed at once: cleanup goes out now,
  // close when the caller drops the reference.
  cleanup_file(h);
  *file_object = &file_body(h)->file;
  *device_object = IoGetRelatedDeviceObject(*file_object);
  return STATUS_SUCCESS;
}

NTSTATUS ZwReadFile(HANDLE handle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK iosb,
                    PVOID buffer, ULONG length, PLARGE_INTEGER byte_offset, PULONG key) {
  return read_write(IRP_MJ_READ, handle, iosb, buffer, length, byte_offset, key);
}

NTSTATUS ZwWriteFile(HANDLE handle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK iosb,
                     PVOID buffer, ULONG length, PLARGE_INTEGER byte_offset, PULONG key) {
  return read_write(IRP_MJ_WRITE, handle, iosb, buffer, length, byte_offset, key);
}

NTSTATUS ZwDeviceIoControlFile(HANDLE handle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK iosb,
                               ULONG code, PVOID in, ULONG in_length, PVOID out, ULONG out_length) {
  return control(handle, "ZwDeviceIoControlFile", false, iosb, code, in, in_length, out,
                 out_length);
}

NTSTATUS ZwFsControlFile(HANDLE handle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK iosb,
                         ULONG code, PVOID in, ULONG in_length, PVOID out, ULONG out_length) {
  return control(handle, "ZwFsControlFile", true, iosb, code, in, in_length, out, out_length);
}

NTSTATUS ZwQueryInformationFile(HANDLE handle, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                                FILE_INFORMATION_CLASS klass) {
  return buffered(
      handle, "ZwQueryInformationFile", IRP_MJ_QUERY_INFORMATION, iosb, info, length, false, true,
      [](PIO_STACK_LOCATION s, ULONG len, int k) {
        s->Parameters.QueryFile.Length = len;
        s->Parameters.QueryFile.FileInformationClass = static_cast<FILE_INFORMATION_CLASS>(k);
      },
      klass);
}

NTSTATUS ZwSetInformationFile(HANDLE handle, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                              FILE_INFORMATION_CLASS klass) {
  return buffered(
      handle, "ZwSetInformationFile", IRP_MJ_SET_INFORMATION, iosb, info, length, true, false,
      [](PIO_STACK_LOCATION s, ULONG len, int k) {
        s->Parameters.SetFile.Length = len;
        s->Parameters.SetFile.FileInformationClass = static_cast<FILE_INFORMATION_CLASS>(k);
      },
      klass);
}

NTSTATUS ZwQueryVolumeInformationFile(HANDLE handle, PIO_STATUS_BLOCK iosb, PVOID info,
                                      ULONG length, FS_INFORMATION_CLASS klass) {
  return buffered(
      handle, "ZwQueryVolumeInformationFile", IRP_MJ_QUERY_VOLUME_INFORMATION, iosb, info, length,
      false, true,
      [](PIO_STACK_LOCATION s, ULONG len, int k) {
        s->Parameters.QueryVolume.Length = len;
        s->Parameters.QueryVolume.FsInformationClass = static_cast<FS_INFORMATION_CLASS>(k);
      },
      klass);
}

NTSTATUS ZwFlushBuffersFile(HANDLE handle, PIO_STATUS_BLOCK iosb) {
  Transfer t;
  NTSTATUS st = begin(handle, "ZwFlushBuffersFile", &t);
  if (!NT_SUCCESS(st)) return st;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK local{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, t.device, nullptr, 0, nullptr,
                                          &event, &local);
  if (!irp) {
    deref(t.file_header);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  st = send(t, irp, &event, &local, iosb);
  deref(t.file_header);
  return st;
}

NTSTATUS ZwClose(HANDLE handle) {
  require_irql(PASSIVE_LEVEL, "ZwClose");
  return handle_close(handle);
}

NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout) {
  ObjectHeader* h = handle_get(handle);
  if (!h) return STATUS_INVALID_HANDLE;
  PVOID object = body_of(h);
  if (h->type == ObjType::File)
    object = &file_body(h)->file.Event;
  else if (h->type != ObjType::Thread) {
    deref(h);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  NTSTATUS st = KeWaitForSingleObject(object, Executive, KernelMode, alertable, timeout);
  deref(h);
  return st;
}

// ---- Symbolic links ----

NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE link_handle, ACCESS_MASK, POBJECT_ATTRIBUTES oa) {
  require_irql(PASSIVE_LEVEL, "ZwOpenSymbolicLinkObject");
  *link_handle = nullptr;
  if (!oa || !oa->ObjectName) return STATUS_OBJECT_NAME_INVALID;
  ObjectHeader* h = nullptr;
  NTSTATUS st = ns_resolve(to_u16(oa->ObjectName), true, &h, nullptr);
  if (!NT_SUCCESS(st)) return st;
  if (h->type != ObjType::SymbolicLink) {
    deref(h);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  *link_handle = handle_open(h);
  deref(h);
  return STATUS_SUCCESS;
}

NTSTATUS ZwQuerySymbolicLinkObject(HANDLE link_handle, PUNICODE_STRING target,
                                   PULONG returned_length) {
  require_irql(PASSIVE_LEVEL, "ZwQuerySymbolicLinkObject");
  ObjectHeader* h = handle_get(link_handle);
  if (!h) return STATUS_INVALID_HANDLE;
  if (h->type != ObjType::SymbolicLink) {
    deref(h);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  const std::u16string& value = body_as<LinkBody>(h)->target;
  const size_t bytes = value.size() * 2;
  NTSTATUS st = STATUS_SUCCESS;
  if (bytes > target->MaximumLength) {
    st = STATUS_BUFFER_TOO_SMALL;
  } else {
    std::memcpy(target->Buffer, value.data(), bytes);
    target->Length = static_cast<USHORT>(bytes);
    if (bytes + 2 <= target->MaximumLength) target->Buffer[value.size()] = 0;
  }
  if (returned_length) *returned_length = static_cast<ULONG>(bytes);
  deref(h);
  return st;
}

// ---- Volume names ----

NTSTATUS IoVolumeDeviceToDosName(PVOID volume_device_object, PUNICODE_STRING dos_name) {
  require_irql(PASSIVE_LEVEL, "IoVolumeDeviceToDosName");
  auto* volume = static_cast<PDEVICE_OBJECT>(volume_device_object);
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(volume);
  std::vector<uint8_t> answer(sizeof(MOUNTDEV_NAME) + 512);
  NTSTATUS st;
  for (int attempt = 0; attempt < 2; ++attempt) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, top, nullptr, 0,
                                             answer.data(), static_cast<ULONG>(answer.size()),
                                             FALSE, &event, &iosb);
    if (!irp) {
      st = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    st = call_and_wait(top, irp, &event, &iosb);
    if (st != STATUS_BUFFER_OVERFLOW) break;
    answer.resize(sizeof(MOUNTDEV_NAME) +
                  reinterpret_cast<MOUNTDEV_NAME*>(answer.data())->NameLength);
  }
  ObDereferenceObject(top);
  if (!NT_SUCCESS(st)) return st;
  const auto* name = reinterpret_cast<const MOUNTDEV_NAME*>(answer.data());
  std::u16string device(name->Name, name->NameLength / 2);

  for (const std::u16string& entry : vyk::kernel::list_directory(u"\\??")) {
    std::u16string leaf = entry.substr(4);
    if (leaf.size() != 2 || leaf[1] != u':') continue;
    ObjectHeader* link = nullptr;
    if (!NT_SUCCESS(ns_resolve(entry, true, &link, nullptr))) continue;
    const bool match = link->type == ObjType::SymbolicLink &&
                       upcase(body_as<LinkBody>(link)->target) == upcase(device);
    deref(link);
    if (!match) continue;
    auto* buf = static_cast<PWSTR>(pool_alloc(PagedPool, 6, POOL_TAG("IoDn"), kCounted));
    if (!buf) return STATUS_INSUFFICIENT_RESOURCES;
    buf[0] = leaf[0];
    buf[1] = u':';
    buf[2] = 0;
    dos_name->Buffer = buf;
    dos_name->Length = 4;
    dos_name->MaximumLength = 6;
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

namespace vyk::kernel {

PFILE_OBJECT create_file_object(PDEVICE_OBJECT device, std::u16string_view name, ACCESS_MASK access,
                                ULONG share, PVOID fs_context) {
  const size_t name_bytes = (name.size() + 1) * 2;
  ObjectHeader* h = new_object(ObjType::File, sizeof(FileBody) + name_bytes, kFileTag, kCounted);
  if (!h) return nullptr;
  FileBody* b = file_body(h);
  PFILE_OBJECT file = &b->file;
  auto* name_buf = reinterpret_cast<PWSTR>(b + 1);
  std::memcpy(name_buf, name.data(), name.size() * 2);
  name_buf[name.size()] = 0;
  file->Type = 5;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = device;
  file->FileName = {static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name_bytes),
                    name_buf};
  file->FsContext = fs_context;
  file->Flags |= FO_SYNCHRONOUS_IO;
  file->ReadAccess = (access & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
  file->WriteAccess =
      (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;
  file->DeleteAccess = (access & DELETE) != 0;
  file->SharedRead = (share & FILE_SHARE_READ) != 0;
  file->SharedWrite = (share & FILE_SHARE_WRITE) != 0;
  file->SharedDelete = (share & FILE_SHARE_DELETE) != 0;
  KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
  KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
  h->last_handle = last_handle;
  h->last_reference = last_reference;
  ref(header_of(device));
  InterlockedIncrement(&device->ReferenceCount);
  b->opened = true;
  return file;
}

HANDLE open_object_handle(PVOID object) { return handle_open(header_of(object)); }

}  // namespace vyk::kernel
