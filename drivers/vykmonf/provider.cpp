// The provider object: what the core monitoring driver calls (event mask,
// attributes, parameter addresses, requests), the digests by name, and its
// start and teardown.
#include <cstring>
#include <new>

#include "drivers/vykmonf/engine.h"
#include "drivers/vykmonf/file_monitor.h"

namespace vyk::vykmonf {
namespace {

constexpr ULONG kReadOrExecute = FILE_READ_DATA | FILE_EXECUTE;
constexpr ULONG kPieceRecordSize = sizeof(PieceDigests::digest);
static_assert(kPieceRecordSize == 320);

AttributeValue U32(ULONG v) { return {ATTRIBUTE_UINT32, v}; }
AttributeValue U64(ULONG64 v) { return {ATTRIBUTE_UINT64, v}; }
AttributeValue Text(PUNICODE_STRING s) { return {ATTRIBUTE_WSTRING, reinterpret_cast<ULONG64>(s)}; }
AttributeValue Bytes(const void* p) { return {ATTRIBUTE_DIGEST, reinterpret_cast<ULONG64>(p)}; }
AttributeValue Id(HANDLE h) {
  return {ATTRIBUTE_ID, static_cast<ULONG64>(reinterpret_cast<uintptr_t>(h))};
}

}  // namespace

FileMonitor::FileMonitor() {
  KeInitializeEvent(&drained_, SynchronizationEvent, FALSE);
  KeInitializeEvent(&stop_, NotificationEvent, FALSE);
  KeInitializeEvent(&engine_.drained, SynchronizationEvent, FALSE);
}

NTSTATUS FileMonitor::SetEventMask(LONG enabled, ULONG64 mask_word) {
  listener_ = enabled;
  mask_word_ = mask_word;
  return STATUS_SUCCESS;
}

PVOID FileMonitor::GetParameterAddress(MonitorEventFrame* frame, LONG kind) {
  if (!frame) return nullptr;
  auto* body = static_cast<FileEventBody*>(frame->body);
  switch (kind) {
    case 1:
      return &body->record;
    case 2:
      return &body->instance;
    case 3:
      return &frame->body;
    default:
      return nullptr;
  }
}

void FileMonitor::GetAttribute(MonitorEventFrame* frame, ULONG id, AttributeValue* result) {
  *result = {};
  if (!frame || !frame->body) return;
  auto* event = reinterpret_cast<FileEvent*>(frame);
  StreamRecord* rec = event->body.record;
  if (!rec || (!rec->file && !rec->name.Buffer)) return;
  const ULONG c = frame->event_class;
  const bool later = (c & kLaterClasses) && rec->file;
  switch (id) {
    case ATTRIBUTE_TIME: {
      LARGE_INTEGER now;
      KeQuerySystemTime(&now);
      *result = U64(static_cast<ULONG64>(now.QuadPart));
      return;
    }
    case ATTRIBUTE_PROCESS_ID:
      *result = Id(PsGetCurrentProcessId());
      return;
    case ATTRIBUTE_THREAD_ID:
      *result = Id(PsGetCurrentThreadId());
      return;
    case ATTRIBUTE_DESIRED_ACCESS:
      *result = U32(rec->desired_access);
      return;
    case ATTRIBUTE_DISPOSITION:
      *result = U32(rec->options >> 24);
      return;
    case ATTRIBUTE_CREATE_OPTIONS:
      *result = U32(rec->options & 0xFFFFFF);
      return;
    case ATTRIBUTE_NAME:
      if (c & kTransientNameClasses) {
        if (rec->name.Buffer) *result = Text(&rec->name);
      } else if (rec->file) {
        *result = Text(&rec->file->payload.name);
      }
      return;
    case ATTRIBUTE_CONTENT_MD5:
    case ATTRIBUTE_DIGEST_RECORD:
    case ATTRIBUTE_EXECUTABLE_MD5:
    case ATTRIBUTE_WRITABLE_MD5:
    case ATTRIBUTE_READ_ONLY_MD5:
      if (later) DigestAttribute(event, id, result);
      return;
    case ATTRIBUTE_FILE_SIZE:
      if (later) *result = U64(rec->size);
      return;
    case ATTRIBUTE_DESTINATION:
      if (c == FILE_EVENT_RENAME && rec->name.Buffer) *result = Text(&rec->name);
      return;
    case ATTRIBUTE_FILE_ATTRIBUTES: {
      FILE_BASIC_INFORMATION basic{};
      if (event->body.file &&
          NT_SUCCESS(FltQueryInformationFile(event->body.instance, event->body.file, &basic,
                                             sizeof basic, FileBasicInformation, nullptr)))
        *result = U32(basic.FileAttributes);
      return;
    }
    case ATTRIBUTE_VERDICT_KIND:
    case ATTRIBUTE_VERDICT_ACCURACY:
    case ATTRIBUTE_DETECTION_NAME:
    case ATTRIBUTE_DETECTED_OBJECT:
    case ATTRIBUTE_VERDICT_KIND_B:
    case ATTRIBUTE_VERDICT_ACCURACY_B:
    case ATTRIBUTE_DETECTION_NAME_B:
    case ATTRIBUTE_DETECTED_OBJECT_B:
    case ATTRIBUTE_TYPE_CODE:
      if (later) EngineAttribute(*this, event, id, result);
      return;
    case ATTRIBUTE_MODIFIED:
      if ((c == FILE_EVENT_CLEANUP_READ || c == FILE_EVENT_CLEANUP_MODIFIED) && rec->file)
        *result = U32(rec->file->payload.modified);
      return;
    case ATTRIBUTE_DEVICE_TYPE:
      *result = U32(rec->device_type);
      return;
    case ATTRIBUTE_DEVICE_CHARACTERISTICS:
      *result = U32(rec->characteristics);
      return;
    default:
      return;
  }
}

void FileMonitor::DigestAttribute(FileEvent* event, ULONG id, AttributeValue* result) {
  StreamRecord* rec = event->body.record;
  FileRecord& f = rec->file->payload;
  const bool readable = rec->desired_access & kReadOrExecute;
  FilterContext context{event->body.instance, event->body.file, rec->size,
                        (rec->options & FILE_NO_INTERMEDIATE_BUFFERING) ? rec->sector_size : 0, 1};
  switch (id) {
    case ATTRIBUTE_CONTENT_MD5:
      if (!(f.flags & FILE_RECORD_MD5) && readable &&
          NT_SUCCESS(ContentMd5(&kFilterOps, &context, f.content_md5)))
        f.flags |= FILE_RECORD_MD5;
      if (f.flags & FILE_RECORD_MD5) *result = Bytes(f.content_md5);
      return;
    case ATTRIBUTE_DIGEST_RECORD: {
      const ULONG selector = event->body.selector;
      if (f.pieces.mask != kAllPieces && readable &&
          NT_SUCCESS(ComputePieces(&kFilterOps, &context, &f.pieces, selector)))
        f.flags |= FILE_RECORD_PIECES;
      if ((f.flags & FILE_RECORD_PIECES) && (f.pieces.mask == kAllPieces || selector))
        *result = Bytes(f.pieces.digest);
      return;
    }
    default: {
      if (!(f.flags & FILE_RECORD_SECTION_MD5) && readable &&
          NT_SUCCESS(SectionMd5s(&kFilterOps, &context, f.section_md5)))
        f.flags |= FILE_RECORD_SECTION_MD5;
      if (f.flags & FILE_RECORD_SECTION_MD5)
        *result = Bytes(f.section_md5[id - ATTRIBUTE_EXECUTABLE_MD5]);
      return;
    }
  }
}

NTSTATUS FileMonitor::GetEventDigestRecord(MonitorEventFrame* frame, PVOID out, ULONG size,
                                           ULONG selector) {
  if (!frame || !out || size < kPieceRecordSize) return STATUS_INVALID_PARAMETER;
  if (selector) static_cast<FileEventBody*>(frame->body)->selector = selector;
  AttributeValue v{};
  GetAttribute(frame, ATTRIBUTE_DIGEST_RECORD, &v);
  if (v.type == ATTRIBUTE_NONE) return STATUS_UNSUCCESSFUL;
  std::memcpy(out, reinterpret_cast<const void*>(v.value), kPieceRecordSize);
  return STATUS_SUCCESS;
}

NTSTATUS FileMonitor::DigestByName(PCUNICODE_STRING name, PVOID out, ULONG size, ULONG type) {
  const ULONG need = type == 4 ? kPieceRecordSize : 16;
  if (!name || !out || size < need) return STATUS_UNSUCCESSFUL;
  std::memset(out, 0, size);
  const FileKey key{HashName(*name), name};
  auto cached = [&](const FileRecord& f) -> const void* {
    if (type == 0 && (f.flags & FILE_RECORD_MD5)) return f.content_md5;
    if (type >= 1 && type <= 3 && (f.flags & FILE_RECORD_SECTION_MD5))
      return f.section_md5[type - 1];
    if (type == 4 && (f.flags & FILE_RECORD_PIECES) && f.pieces.mask == kAllPieces)
      return f.pieces.digest;
    return nullptr;
  };
  {
    LockHold hold(files_lock_, true);
    if (FileNode* n = files_.Find(key)) {
      const void* p = cached(n->payload);
      if (p) std::memcpy(out, p, need);
      FileCache::ReleaseNode(n);
      if (p) return STATUS_SUCCESS;
    }
  }
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, const_cast<PUNICODE_STRING>(name),
                             OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE h = nullptr;
  IO_STATUS_BLOCK io{};
  NTSTATUS st =
      ZwOpenFile(&h, GENERIC_READ, &oa, &io, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE);
  if (!NT_SUCCESS(st)) return st;
  FileNode* n = nullptr;
  {
    LockHold hold(files_lock_, true);
    n = files_.Find(key);
  }
  if (!n) {
    ZwClose(h);
    return STATUS_UNSUCCESSFUL;
  }
  HandleContext context{h, 1};
  UCHAR md5[16] = {};
  UCHAR sections[3][16] = {};
  PieceDigests pieces{};
  if (type == 0)
    st = ContentMd5(&kHandleOps, &context, md5);
  else if (type <= 3)
    st = SectionMd5s(&kHandleOps, &context, sections);
  else
    st = ComputePieces(&kHandleOps, &context, &pieces, 0);
  if (NT_SUCCESS(st)) {
    LockHold hold(files_lock_, true);
    FileRecord& f = n->payload;
    if (type == 0) {
      std::memcpy(f.content_md5, md5, 16);
      f.flags |= FILE_RECORD_MD5;
      std::memcpy(out, md5, 16);
    } else if (type <= 3) {
      std::memcpy(f.section_md5, sections, sizeof sections);
      f.flags |= FILE_RECORD_SECTION_MD5;
      std::memcpy(out, sections[type - 1], 16);
    } else {
      f.pieces = pieces;
      f.flags |= FILE_RECORD_PIECES;
      std::memcpy(out, pieces.digest, kPieceRecordSize);
    }
  }
  FileCache::ReleaseNode(n);
  ZwClose(h);
  return st;
}

NTSTATUS FileMonitor::Start(PDRIVER_OBJECT driver) {
  NTSTATUS st = FltRegisterFilter(driver, &kRegistration, &filter_);
  if (!NT_SUCCESS(st)) {
    Trace(13, TRACE_SYSTEM_CALL, TRACE_ERROR, static_cast<ULONG>(st));
    filter_ = nullptr;
    return st;
  }
  st = FltStartFiltering(filter_);
  if (!NT_SUCCESS(st)) {
    Trace(14, TRACE_SYSTEM_CALL, TRACE_ERROR, static_cast<ULONG>(st));
    return st;
  }
  HANDLE thread = nullptr;
  st = PsCreateSystemThread(
      &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
      [](PVOID self) { static_cast<FileMonitor*>(self)->Prune(); }, this);
  if (!NT_SUCCESS(st)) return st;
  st = ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                 reinterpret_cast<PVOID*>(&pruner_), nullptr);
  ZwClose(thread);
  if (!NT_SUCCESS(st)) {
    pruner_ = nullptr;
    KeSetEvent(&stop_, IO_NO_INCREMENT, FALSE);
    return st;
  }
  st = MON_RegisterProvider(this, mask_word_, TRUE);
  if (!NT_SUCCESS(st)) return st;
  registered_ = true;
  return STATUS_SUCCESS;
}

PVOID FileMonitor::Destroy(LONG flags) {
  if (filter_) {
    MON_Teardown(1);
    MON_Teardown(2);
    MON_Teardown(3);
    if (registered_) MON_RegisterProvider(this, mask_word_, FALSE);
    registered_ = false;
    FltUnregisterFilter(filter_);
    filter_ = nullptr;
    if (InterlockedDecrement(&operations_) != 0)
      KeWaitForSingleObject(&drained_, Executive, KernelMode, FALSE, nullptr);
  }
  KeSetEvent(&stop_, IO_NO_INCREMENT, FALSE);
  if (pruner_) {
    KeWaitForSingleObject(pruner_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(pruner_);
    pruner_ = nullptr;
  }
  streams_.Clear();
  files_.Clear();
  volumes_.Clear();
  this->~FileMonitor();
  if (flags & 1) MON_Release(this, sizeof(FileMonitor), 0);
  return this;
}

FileMonitor* CreateFileMonitor() {
  void* block = MON_Allocate(sizeof(FileMonitor), MON_POOL_NONPAGED, kTagObject, MON_BLOCK_OBJECT);
  if (!block) {
    Trace(12, TRACE_ALLOCATION, TRACE_ERROR, 0);
    return nullptr;
  }
  return new (block) FileMonitor;
}

}  // namespace vyk::vykmonf
