// The operation handlers: what each filtered operation does to the caches
// and which file event it reports. A refused report fails the operation
// (STATUS_ACCESS_DENIED) where it still can.
#include <cstring>

#include "drivers/vykmonf/file_monitor.h"

namespace vyk::vykmonf {
namespace {

constexpr ULONG kReadOrExecute = FILE_READ_DATA | FILE_EXECUTE;
constexpr ULONG kDeleteOnClose = 0x1000;
constexpr ULONG kFsctlLockVolume = 0x90018;
constexpr ULONG kFsctlDismountVolume = 0x90020;
constexpr ULONG kFsctlMoveFile = 0x90074;
constexpr ULONG kFsctlSetZeroData = 0x980C8;
constexpr ULONG kIoctlFlushAndHoldWrites = 0x53C000;
constexpr CSHORT kFileObjectType = 5;
constexpr ULONG kFoNamedPipe = 0x80, kFoMailslot = 0x200;
constexpr ULONG kBackupReadOptions =
    FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT;

bool FileCheck(PFILE_OBJECT file) {
  if (!file || file->Type != kFileObjectType || !file->DeviceObject) return false;
  switch (file->DeviceObject->DeviceType) {
    case 0x02:
    case 0x03:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x13:
    case 0x14:
    case 0x1F:
    case 0x20:
    case 0x24:
    case 0x28:
    case 0x33:
      break;
    default:
      return false;
  }
  return !(file->Flags & (kFoNamedPipe | kFoMailslot | FO_DIRECT_DEVICE_OPEN | FO_VOLUME_OPEN));
}

ULONG PreCreateClass(ULONG disposition) {
  switch (disposition) {
    case FILE_SUPERSEDE:
      return FILE_EVENT_SUPERSEDE;
    case FILE_OPEN:
      return FILE_EVENT_OPEN;
    case FILE_CREATE:
      return FILE_EVENT_CREATE;
    case FILE_OPEN_IF:
      return FILE_EVENT_OPEN_IF;
    case FILE_OVERWRITE:
      return FILE_EVENT_OVERWRITE;
    case FILE_OVERWRITE_IF:
      return FILE_EVENT_OVERWRITE_IF;
    default:
      return 0;
  }
}

ULONG PostCreateClass(ULONG disposition) {
  switch (disposition) {
    case FILE_SUPERSEDE:
      return FILE_EVENT_SUPERSEDED;
    case FILE_OPEN:
      return FILE_EVENT_OPENED;
    case FILE_CREATE:
      return FILE_EVENT_CREATED;
    case FILE_OPEN_IF:
      return FILE_EVENT_OPENED_IF;
    case FILE_OVERWRITE:
      return FILE_EVENT_OVERWRITTEN;
    case FILE_OVERWRITE_IF:
      return FILE_EVENT_OVERWRITTEN_IF;
    default:
      return 0;
  }
}

PFLT_FILE_NAME_INFORMATION OpenedName(PFLT_CALLBACK_DATA data, NTSTATUS* st) {
  PFLT_FILE_NAME_INFORMATION info = nullptr;
  *st = FltGetFileNameInformation(data, FLT_FILE_NAME_OPENED | FLT_FILE_NAME_QUERY_DEFAULT, &info);
  return NT_SUCCESS(*st) ? info : nullptr;
}

void Deny(PFLT_CALLBACK_DATA data) {
  data->IoStatus.Status = STATUS_ACCESS_DENIED;
  data->IoStatus.Information = 0;
}

// An open below the filters by the file record's name, for reading (the
// rewritten cleanup event) or for writing the times back.
NTSTATUS OpenBelow(PFLT_FILTER filter, PFLT_INSTANCE instance, UNICODE_STRING* name,
                   ACCESS_MASK access, HANDLE* handle, PFILE_OBJECT* file) {
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  return FltCreateFileEx(filter, instance, handle, file, access, &oa, &io, nullptr,
                         FILE_ATTRIBUTE_NORMAL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                         kBackupReadOptions, nullptr, 0, IO_IGNORE_SHARE_ACCESS_CHECK);
}

void ClearDigests(FileRecord& f) {
  f.flags = 0;
  f.pieces.mask = 0;
}

}  // namespace

NTSTATUS FileMonitor::Report(ULONG event_class, StreamRecord* record, PFLT_INSTANCE instance,
                             PFILE_OBJECT file) {
  if (!Reporting(event_class)) return STATUS_SUCCESS;
  FileEvent e{{event_class, EVENT_SOURCE_FILE, nullptr}, {record, instance, file, 0, 0}};
  e.frame.body = &e.body;
  const LONG refused = MON_ReportEvent(this, &e.frame, reinterpret_cast<ULONG_PTR>(record),
                                       reinterpret_cast<ULONG_PTR>(instance));
  return refused ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

void FileMonitor::ReleaseOperation() {
  if (InterlockedDecrement(&operations_) == 0) KeSetEvent(&drained_, IO_NO_INCREMENT, FALSE);
}

FLT_PREOP_CALLBACK_STATUS FileMonitor::PreOperation(PFLT_CALLBACK_DATA data,
                                                    PCFLT_RELATED_OBJECTS objects) {
  const KIRQL irql = KeGetCurrentIrql();
  if (irql > PASSIVE_LEVEL) {
    Trace(10, TRACE_IRQL, TRACE_WARNING, irql);
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  InterlockedIncrement(&operations_);
  const FLT_PARAMETERS& p = data->Iopb->Parameters;
  NTSTATUS st = STATUS_SUCCESS;
  switch (data->Iopb->MajorFunction) {
    case IRP_MJ_CREATE:
      st = PreCreate(data, objects);
      break;
    case IRP_MJ_WRITE:
      st = DataUpdate(data, objects);
      break;
    case IRP_MJ_SET_INFORMATION:
      switch (static_cast<int>(p.SetFileInformation.FileInformationClass)) {
        case FileRenameInformation:
        case FileLinkInformation:
          st = PreRename(data, objects);
          break;
        case FileDispositionInformation:
          st = Delete(data, objects);
          break;
        case FileAllocationInformation:
        case FileEndOfFileInformation:
          st = DataUpdate(data, objects);
          break;
        default:
          break;
      }
      break;
    case IRP_MJ_FILE_SYSTEM_CONTROL:
      if (data->Iopb->MinorFunction != IRP_MN_USER_FS_REQUEST &&
          data->Iopb->MinorFunction != IRP_MN_KERNEL_CALL)
        break;
      switch (p.FileSystemControl.Common.FsControlCode) {
        case kFsctlLockVolume:
        case kFsctlDismountVolume:
          st = NameOnly(FILE_EVENT_VOLUME_LOCK, data, objects);
          break;
        case kFsctlMoveFile:
          st = NameOnly(FILE_EVENT_MOVE_FILE, data, objects);
          break;
        case kFsctlSetZeroData:
          st = DataUpdate(data, objects);
          break;
        default:
          break;
      }
      break;
    case IRP_MJ_DEVICE_CONTROL:
      if (p.DeviceIoControl.Common.IoControlCode == kIoctlFlushAndHoldWrites)
        st = NameOnly(FILE_EVENT_DEVICE_CONTROL, data, objects);
      break;
    case IRP_MJ_CLEANUP:
      st = PreCleanup(data, objects);
      break;
    case IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION:
      st = SectionMap(data, objects);
      break;
    default:
      break;
  }
  FLT_PREOP_CALLBACK_STATUS result = FLT_PREOP_SUCCESS_NO_CALLBACK;
  if (st == STATUS_MORE_PROCESSING_REQUIRED) {
    result = FLT_PREOP_SUCCESS_WITH_CALLBACK;
  } else if (st != STATUS_SUCCESS) {
    Deny(data);
    result = FLT_PREOP_COMPLETE;
  }
  ReleaseOperation();
  return result;
}

void FileMonitor::PostOperation(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects) {
  const KIRQL irql = KeGetCurrentIrql();
  if (irql > PASSIVE_LEVEL) {
    Trace(11, TRACE_IRQL, TRACE_WARNING, irql);
    return;
  }
  InterlockedIncrement(&operations_);
  switch (data->Iopb->MajorFunction) {
    case IRP_MJ_CREATE:
      PostCreate(data, objects);
      break;
    case IRP_MJ_SET_INFORMATION: {
      const int c = data->Iopb->Parameters.SetFileInformation.FileInformationClass;
      if (c == FileRenameInformation || c == FileLinkInformation) PostRename(data, objects);
      break;
    }
    case IRP_MJ_CLEANUP:
      PostCleanup(data, objects);
      break;
    default:
      break;
  }
  ReleaseOperation();
}

void FileMonitor::InstanceSetup(PCFLT_RELATED_OBJECTS objects, DEVICE_TYPE type,
                                FLT_FILESYSTEM_TYPE fs) {
  ULONG needed = 0;
  if (FltGetVolumeProperties(objects->Volume, nullptr, 0, &needed) != STATUS_BUFFER_TOO_SMALL ||
      !needed)
    return;
  auto* props = static_cast<PFLT_VOLUME_PROPERTIES>(
      MON_Allocate(needed, MON_POOL_PAGED, kTagVolume, MON_BLOCK_BUFFER));
  if (!props) return;
  if (NT_SUCCESS(FltGetVolumeProperties(objects->Volume, props, needed, &needed))) {
    if (VolumeNode* n = volumes_.AllocateNode()) {
      n->payload = {props->SectorSize, static_cast<ULONG>(type), static_cast<ULONG>(fs),
                    props->DeviceCharacteristics};
      LockHold hold(volumes_lock_, true);
      volumes_.Insert(n, reinterpret_cast<ULONG_PTR>(objects->Volume));
    }
  }
  MON_Release(props, 0, 1);
}

void FileMonitor::InstanceTeardown(PCFLT_RELATED_OBJECTS objects) {
  LockHold hold(volumes_lock_, true);
  if (VolumeNode* n = volumes_.Find(reinterpret_cast<ULONG_PTR>(objects->Volume))) {
    volumes_.Remove(n);
    VolumeCache::ReleaseNode(n);
  }
}

NTSTATUS FileMonitor::PreCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects) {
  PFILE_OBJECT file = data->Iopb->TargetFileObject;
  if (!file) return STATUS_SUCCESS;
  VolumeNode* v = FindVolume(objects->Volume);
  if (!v) return STATUS_SUCCESS;
  const bool raw = v->payload.file_system == FLT_FSTYPE_RAW;
  VolumeCache::ReleaseNode(v);
  if (raw) return STATUS_MORE_PROCESSING_REQUIRED;
  if (!FileCheck(file)) return STATUS_SUCCESS;
  StreamNode* s = streams_.AllocateNode();
  if (!s) {
    Trace(16, TRACE_ALLOCATION, TRACE_ERROR, 0);
    return STATUS_SUCCESS;
  }
  StreamRecord& rec = s->payload;
  const auto& create = data->Iopb->Parameters.Create;
  rec.desired_access = create.SecurityContext ? create.SecurityContext->DesiredAccess : 0;
  rec.options = create.Options;
  const ULONG disposition = rec.options >> 24;
  if ((rec.options & kDeleteOnClose) || disposition != FILE_OPEN) {
    NTSTATUS st;
    if (PFLT_FILE_NAME_INFORMATION info = OpenedName(data, &st)) {
      rec.name = info->Name;  // borrowed for the report
      st = Report(PreCreateClass(disposition), &rec, objects->Instance, file);
      rec.name = {};
      FltReleaseFileNameInformation(info);
      if (st != STATUS_SUCCESS) {
        StreamCache::ReleaseNode(s);
        return STATUS_ACCESS_DENIED;
      }
    } else {
      Trace(17, TRACE_SYSTEM_CALL, TRACE_WARNING, static_cast<ULONG>(st));
    }
  }
  LockHold hold(streams_lock_, true);
  streams_.Insert(s, reinterpret_cast<ULONG_PTR>(file));
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void FileMonitor::PostCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects) {
  PFILE_OBJECT file = data->Iopb->TargetFileObject;
  if (data->IoStatus.Status != STATUS_SUCCESS || !file) return;
  VolumeNode* v = FindVolume(objects->Volume);
  if (!v) return;
  const VolumeRecord volume = v->payload;
  VolumeCache::ReleaseNode(v);
  if (volume.file_system == FLT_FSTYPE_RAW) {
    NTSTATUS st;
    PFLT_FILE_NAME_INFORMATION info = OpenedName(data, &st);
    if (!info) {
      Trace(18, TRACE_SYSTEM_CALL, TRACE_WARNING, static_cast<ULONG>(st));
      return;
    }
    StreamRecord temp{};
    temp.name = info->Name;
    temp.pending = 1;
    temp.sector_size = volume.sector_size;
    temp.device_type = volume.device_type;
    temp.characteristics = volume.characteristics;
    st = Report(FILE_EVENT_RAW_VOLUME_OPEN, &temp, objects->Instance, file);
    FltReleaseFileNameInformation(info);
    if (st != STATUS_SUCCESS) {
      Deny(data);
      FltCancelFileOpen(objects->Instance, file);
    }
    return;
  }
  StreamNode* s = FindStream(file);
  if (!s) return;
  StreamRecord& rec = s->payload;
  rec.pending = 0;
  if (FileCheck(file) && !FsRtlIsPagingFile(file) && FsRtlSupportsPerStreamContexts(file)) {
    FILE_STANDARD_INFORMATION standard{};
    if (NT_SUCCESS(FltQueryInformationFile(objects->Instance, file, &standard, sizeof standard,
                                           FileStandardInformation, nullptr)) &&
        !standard.Directory) {
      NTSTATUS st;
      if (PFLT_FILE_NAME_INFORMATION info = OpenedName(data, &st)) {
        rec.size = static_cast<ULONG64>(standard.EndOfFile.QuadPart);
        UNICODE_STRING name;
        CopyName(&name, info->Name);
        FltReleaseFileNameInformation(info);
        rec.file = AttachFile(&name);
        if (rec.file) {
          rec.sector_size = volume.sector_size;
          rec.device_type = volume.device_type;
          rec.characteristics = volume.characteristics;
          const ULONG disposition = rec.options >> 24;
          st = Report(PostCreateClass(disposition), &rec, objects->Instance, file);
          if (st != STATUS_SUCCESS && (disposition == FILE_OPEN || disposition == FILE_CREATE)) {
            if (data->IoStatus.Information == FILE_CREATED) {
              FILE_DISPOSITION_INFORMATION d{TRUE};
              FltSetInformationFile(objects->Instance, file, &d, sizeof d,
                                    FileDispositionInformation);
            }
            Deny(data);
            FltCancelFileOpen(objects->Instance, file);
            RemoveStream(file);
          }
        }
      } else {
        Trace(19, TRACE_SYSTEM_CALL, TRACE_WARNING, static_cast<ULONG>(st));
      }
    }
  }
  if (!rec.file) RemoveStream(file);
  StreamCache::ReleaseNode(s);
}

NTSTATUS FileMonitor::DataUpdate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects) {
  PFILE_OBJECT file = data->Iopb->TargetFileObject;
  StreamNode* s = FindStream(file);
  if (!s) return STATUS_SUCCESS;
  StreamRecord& rec = s->payload;
  NTSTATUS st = STATUS_SUCCESS;
  if (!rec.pending && rec.file) {
    st = Report(FILE_EVENT_WRITE, &rec, objects->Instance, file);
    if (st == STATUS_SUCCESS) {
      ClearDigests(rec.file->payload);
      rec.file->payload.modified = 1;
    }
  }
  StreamCache::ReleaseNode(s);
  return st;
}

NTSTATUS FileMonitor::Delete(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects) {
  const auto* info =
      static_cast<const UCHAR*>(data->Iopb->Parameters.SetFileInformation.InfoBuffer);
  if (!info || !info[0]) return STATUS_SUCCESS;
  PFILE_OBJECT file = data->Iopb->TargetFileObject;
  StreamNode* s = FindStream(file);
  if (!s) return STATUS_SUCCESS;
  StreamRecord& rec = s->payload;
  NTSTATUS st = STATUS_SUCCESS;
  if (!rec.pending && rec.file) {
    st = Report(FILE_EVENT_DELETE, &rec, objects->Instance, file);
    if (st == STATUS_SUCCESS) rec.deleted = 1;
  }
  StreamCache::ReleaseNode(s);
  return st;
}

NTSTATUS FileMonitor::PreRename(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects) {
  PFILE_OBJECT file = data->Iopb->TargetFileObject;
  auto* info =
      static_cast<FILE_RENAME_INFORMATION*>(data->Iopb->Parameters.SetFileInformation.InfoBuffer);
  StreamNode* s = FindStream(file);
  if (!s) return STATUS_SUCCESS;
  StreamRecord& rec = s->payload;
  NTSTATUS st = STATUS_SUCCESS;
  if (!rec.pending && rec.file && info) {
    PFLT_FILE_NAME_INFORMATION target = nullptr;
    st = FltGetDestinationFileNameInformation(
        objects->Instance, file, info->RootDirectory, info->FileName, info->FileNameLength,
        FLT_FILE_NAME_OPENED | FLT_FILE_NAME_QUERY_DEFAULT, &target);
    if (!NT_SUCCESS(st)) {
      Trace(20, TRACE_SYSTEM_CALL, TRACE_ERROR, static_cast<ULONG>(st));
      st = STATUS_SUCCESS;
    } else {
      ReleaseName(&rec.name);
      CopyName(&rec.name, target->Name);
      FltReleaseFileNameInformation(target);
      st = Report(FILE_EVENT_RENAME, &rec, objects->Instance, file);
      if (st != STATUS_SUCCESS)
        ReleaseName(&rec.name);
      else
        st = STATUS_MORE_PROCESSING_REQUIRED;
    }
  }
  StreamCache::ReleaseNode(s);
  return st;
}

void FileMonitor::PostRename(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS) {
  PFILE_OBJECT file = data->Iopb->TargetFileObject;
  StreamNode* s = FindStream(file);
  if (!s) return;
  StreamRecord& rec = s->payload;
  if (!NT_SUCCESS(data->IoStatus.Status)) {
    ReleaseName(&rec.name);
  } else if (!rec.name.Buffer || !rec.file) {
    RemoveStream(file);
  } else if (FileNode* fresh = files_.AllocateNode()) {
    FileRecord& old = rec.file->payload;
    FileRecord& moved = fresh->payload;
    moved.credit = old.credit;
    moved.flags = old.flags;
    std::memcpy(moved.content_md5, old.content_md5, sizeof moved.content_md5);
    for (int i = 0; i < 2; ++i) {
      moved.verdict[i] = old.verdict[i];
      if (old.verdict[i].detected_object.Buffer)
        moved.verdict[i].detected_object.Buffer = moved.verdict[i].object_buffer;
      if (old.verdict[i].detection_name.Buffer)
        moved.verdict[i].detection_name.Buffer = moved.verdict[i].name_buffer;
    }
    std::memcpy(moved.section_md5, old.section_md5, sizeof moved.section_md5);
    moved.pieces = old.pieces;
    moved.type_code = old.type_code;
    moved.name = rec.name;
    rec.name = {};
    ClearDigests(old);
    const FileKey key{HashName(moved.name), &moved.name};
    {
      LockHold hold(files_lock_, true);
      InterlockedIncrement(&fresh->links.refs);  // the cache's and the stream's
      files_.Insert(fresh, key);
    }
    moved.modified = 1;
    FileCache::ReleaseNode(rec.file);
    rec.file = fresh;
  } else {
    ReleaseName(&rec.name);
  }
  StreamCache::ReleaseNode(s);
}

NTSTATUS FileMonitor::PreCleanup(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects) {
  PFILE_OBJECT file = data->Iopb->TargetFileObject;
  StreamNode* s = FindStream(file);
  if (!s) return STATUS_MORE_PROCESSING_REQUIRED;
  StreamRecord& rec = s->payload;
  if (rec.file && !rec.deleted && (rec.desired_access & kReadOrExecute)) {
    bool known = true;
    if (rec.file->payload.flags == 0) {
      FILE_STANDARD_INFORMATION standard{};
      known = NT_SUCCESS(FltQueryInformationFile(
          objects->Instance, file, &standard, sizeof standard, FileStandardInformation, nullptr));
      if (known) rec.size = static_cast<ULONG64>(standard.EndOfFile.QuadPart);
    }
    if (known) {
      Report(FILE_EVENT_CLEANUP_READ, &rec, objects->Instance, file);
      rec.file->payload.modified = 0;
    }
  }
  StreamCache::ReleaseNode(s);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void FileMonitor::PostCleanup(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects) {
  PFILE_OBJECT file = data->Iopb->TargetFileObject;
  StreamNode* s = FindStream(file);
  if (!s) return;
  StreamRecord& rec = s->payload;
  if (rec.file && !rec.deleted && !(rec.desired_access & kReadOrExecute) &&
      rec.file->payload.modified) {
    FileRecord& f = rec.file->payload;
    // By the name as it was opened, not the record's upcased key: a name
    // of another case is looked up in its folder, whose lock the writer may
    // hold while its next create there waits for this report.
    NTSTATUS name_status = STATUS_SUCCESS;
    PFLT_FILE_NAME_INFORMATION opened = OpenedName(data, &name_status);
    UNICODE_STRING* name = opened ? &opened->Name : &f.name;
    HANDLE h = nullptr;
    PFILE_OBJECT reader = nullptr;
    FILE_BASIC_INFORMATION basic{};
    bool have_basic = false;
    if (NT_SUCCESS(
            OpenBelow(filter_, objects->Instance, name, GENERIC_READ | SYNCHRONIZE, &h, &reader))) {
      have_basic = NT_SUCCESS(FltQueryInformationFile(objects->Instance, file, &basic, sizeof basic,
                                                      FileBasicInformation, nullptr));
      FILE_STANDARD_INFORMATION standard{};
      if (NT_SUCCESS(FltQueryInformationFile(objects->Instance, file, &standard, sizeof standard,
                                             FileStandardInformation, nullptr))) {
        rec.options = FILE_OPEN << 24 | kBackupReadOptions;
        rec.size = static_cast<ULONG64>(standard.EndOfFile.QuadPart);
        rec.desired_access = FILE_READ_DATA;
        rec.sector_size = 0;
        Report(FILE_EVENT_CLEANUP_MODIFIED, &rec, objects->Instance, reader);
        f.modified = 0;
      }
      ObDereferenceObject(reader);
      FltClose(h);
    }
    if (have_basic && basic.LastAccessTime.QuadPart != 0) {
      // Leaves the file's times as the read open found them.
      h = nullptr;
      PFILE_OBJECT writer = nullptr;
      if (NT_SUCCESS(OpenBelow(filter_, objects->Instance, name,
                               FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, &h, &writer))) {
        FltSetInformationFile(objects->Instance, writer, &basic, sizeof basic,
                              FileBasicInformation);
        ObDereferenceObject(writer);
        FltClose(h);
      }
    }
    if (opened) FltReleaseFileNameInformation(opened);
  }
  RemoveStream(file);
  if (rec.deleted && rec.file) ClearDigests(rec.file->payload);
  StreamCache::ReleaseNode(s);
}

NTSTATUS FileMonitor::NameOnly(ULONG event_class, PFLT_CALLBACK_DATA data,
                               PCFLT_RELATED_OBJECTS objects) {
  NTSTATUS st;
  PFLT_FILE_NAME_INFORMATION info = OpenedName(data, &st);
  if (!info) return STATUS_SUCCESS;
  StreamRecord temp{};
  temp.name = info->Name;
  st = Report(event_class, &temp, objects->Instance, data->Iopb->TargetFileObject);
  FltReleaseFileNameInformation(info);
  return st;
}

NTSTATUS FileMonitor::SectionMap(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects) {
  const auto& sync = data->Iopb->Parameters.AcquireForSectionSynchronization;
  if (data->IoStatus.Status != STATUS_SUCCESS || sync.SyncType != SyncTypeCreateSection ||
      !(sync.PageProtection & PAGE_EXECUTE))
    return STATUS_SUCCESS;
  PFILE_OBJECT file = data->Iopb->TargetFileObject;
  StreamNode* s = FindStream(file);
  if (!s) return STATUS_SUCCESS;
  NTSTATUS st = STATUS_SUCCESS;
  if (!s->payload.pending && s->payload.file)
    st = Report(FILE_EVENT_SECTION_MAP, &s->payload, objects->Instance, file);
  StreamCache::ReleaseNode(s);
  return st;
}

}  // namespace vyk::vykmonf
