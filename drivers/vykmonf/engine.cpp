// The engine host's side of the provider object: registration of the scan
// engine driver's engine, the use count that lets unregistration wait for
// calls in progress, the verdict and type attributes, verdicts and type
// codes by name, the definitions request and thread notices.
#include "drivers/vykmonf/engine.h"

#include <cstring>

#include "drivers/vykmonf/engine_host.h"

namespace vyk::vykmonf {
namespace {

constexpr ULONG kReadOrExecute = FILE_READ_DATA | FILE_EXECUTE;
constexpr USHORT kNameOutBytes = 80;
constexpr USHORT kObjectOutBytes = 120;

// The scan options and word of the calling thread, and the generation.
struct ScanSettings {
  ScanOptions options;
  ULONG word = kDefaultOptionWord;
  ULONG generation = 0;
};
ScanSettings SettingsOf(EngineInterface* e) {
  ScanSettings s;
  e->GetScanOptions(&s.options, &s.word);
  s.generation = e->GetGeneration();
  return s;
}

int SlotOf(ULONG word) { return (word & 1) ? 1 : 0; }
ULONG FlagOf(int slot) { return slot ? FILE_RECORD_VERDICT_B : FILE_RECORD_VERDICT_A; }

bool SlotValid(const FileRecord& f, int slot, const ScanSettings& s) {
  const VerdictRecord& v = f.verdict[slot];
  return (f.flags & FlagOf(slot)) && v.option_word == s.word && v.generation == s.generation;
}

void CopyOut(const UNICODE_STRING& from, PUNICODE_STRING to) {
  const USHORT n = from.Buffer ? std::min(from.Length, to->MaximumLength) : 0;
  if (n) std::memcpy(to->Buffer, from.Buffer, n);
  to->Length = n;
}

// The file of a name opened for reading, and its record; false with the
// status when either is missing.
struct OpenedByName {
  HANDLE handle = nullptr;
  FileNode* node = nullptr;
  ~OpenedByName() {
    if (node) FileCache::ReleaseNode(node);
    if (handle) ZwClose(handle);
  }
};
NTSTATUS OpenByName(FileMonitor& m, PCUNICODE_STRING name, OpenedByName* o) {
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, const_cast<PUNICODE_STRING>(name),
                             OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  NTSTATUS st = ZwOpenFile(&o->handle, GENERIC_READ, &oa, &io,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE);
  if (!NT_SUCCESS(st)) {
    o->handle = nullptr;
    return st;
  }
  LockHold hold(m.files_lock_, true);
  o->node = m.files_.Find(FileKey{HashName(*name), name});
  return o->node ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The record of a name as the file cache keys it, referenced, or null.
FileNode* FindByName(FileMonitor& m, PCUNICODE_STRING name) {
  LockHold hold(m.files_lock_, true);
  return m.files_.Find(FileKey{HashName(*name), name});
}

}  // namespace

bool TakeEngine(FileMonitor& m) {
  LockHold hold(m.engine_.lock, false);
  if (m.engine_.unavailable) return false;
  InterlockedIncrement(&m.engine_.users);
  return true;
}

void DropEngine(FileMonitor& m) {
  if (InterlockedDecrement(&m.engine_.users) == 0)
    KeSetEvent(&m.engine_.drained, IO_NO_INCREMENT, FALSE);
}

void EngineAttribute(FileMonitor& m, FileEvent* event, ULONG id, AttributeValue* result) {
  *result = {};
  StreamRecord* rec = event->body.record;
  if (!rec->file || !TakeEngine(m)) return;
  EngineInterface* e = m.engine_.engine;
  FileRecord& f = rec->file->payload;
  const bool readable = rec->desired_access & kReadOrExecute;
  FilterContext context{event->body.instance, event->body.file, rec->size,
                        (rec->options & FILE_NO_INTERMEDIATE_BUFFERING) ? rec->sector_size : 0, 1};
  const char16_t* base = f.name.Buffer ? BaseName(f.name) : u"";
  if (id == ATTRIBUTE_TYPE_CODE) {
    if (!(f.flags & FILE_RECORD_SCAN_STATUS) && readable) {
      ScanSettings s = SettingsOf(e);
      ScanStep(e, &kFilterOps, &context, nullptr, &f.type_code, base, &s.options);
      if (f.type_code != -1) f.flags |= FILE_RECORD_SCAN_STATUS;
    }
    if (f.flags & FILE_RECORD_SCAN_STATUS)
      *result = {ATTRIBUTE_UINT32, static_cast<ULONG>(f.type_code)};
    DropEngine(m);
    return;
  }
  const ScanSettings s = SettingsOf(e);
  ScanSettings run = s;
  const int slot = SlotOf(s.word);
  VerdictRecord& v = f.verdict[slot];
  if (!SlotValid(f, slot, s) && readable) {
    f.flags &= ~FlagOf(slot);
    v.option_word = s.word;
    const LONG st = ScanStep(e, &kFilterOps, &context, &v, &f.type_code, base, &run.options);
    // A scan that did not run (no set loaded, the engine failed) is no
    // verdict: nothing is cached and the next open scans again.
    if (NT_SUCCESS(st) && v.status >= VERDICT_CLEAN && v.status <= VERDICT_DETECTED_OBJECT)
      f.flags |= FlagOf(slot);
    else
      VykDeclareUnrepeatableOpen();  // nor may the source let the next open pass unseen
    if (f.type_code != -1) f.flags |= FILE_RECORD_SCAN_STATUS;
  }
  switch (id) {
    case ATTRIBUTE_VERDICT_KIND:
    case ATTRIBUTE_VERDICT_KIND_B:
      *result = {ATTRIBUTE_UINT32, v.kind};
      break;
    case ATTRIBUTE_VERDICT_ACCURACY:
    case ATTRIBUTE_VERDICT_ACCURACY_B:
      *result = {ATTRIBUTE_UINT32, static_cast<ULONG>(v.accuracy)};
      break;
    case ATTRIBUTE_DETECTION_NAME:
    case ATTRIBUTE_DETECTION_NAME_B:
      *result = {ATTRIBUTE_WSTRING, reinterpret_cast<ULONG64>(&v.detection_name)};
      break;
    default:
      *result = {ATTRIBUTE_WSTRING, reinterpret_cast<ULONG64>(&v.detected_object)};
      break;
  }
  DropEngine(m);
}

NTSTATUS FileMonitor::Request(LONG code, ULONG_PTR a, ULONG_PTR b) {
  if (code != ENGINE_EVENT_LOAD_DEFINITIONS) return STATUS_SUCCESS;
  if (!TakeEngine(*this)) {
    UNICODE_STRING key =
        RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vykeng");
    // The engine driver registers itself while it starts.
    if (!NT_SUCCESS(ZwLoadDriver(&key)) || !TakeEngine(*this)) return STATUS_UNSUCCESSFUL;
  }
  const NTSTATUS st = engine_.engine->Event(ENGINE_EVENT_LOAD_DEFINITIONS,
                                            reinterpret_cast<PVOID>(a), static_cast<ULONG>(b));
  DropEngine(*this);
  return st;
}

NTSTATUS FileMonitor::ThreadNotify(HANDLE thread_id, LONG kind, BOOLEAN created) {
  if (kind != 0) return STATUS_SUCCESS;
  if (!TakeEngine(*this)) return STATUS_UNSUCCESSFUL;
  engine_.engine->ThreadNotify(thread_id, created != 0);
  DropEngine(*this);
  return STATUS_SUCCESS;
}

NTSTATUS FileMonitor::GetVerdictByName(PCUNICODE_STRING name, LONG* kind, LONG* accuracy,
                                       PUNICODE_STRING detection_name,
                                       PUNICODE_STRING detected_object) {
  if (!name || !kind || !accuracy || !detection_name || !detected_object)
    return STATUS_INVALID_PARAMETER;
  if (detection_name->MaximumLength == 0 || detected_object->MaximumLength == 0) {
    detection_name->MaximumLength = kNameOutBytes;
    detected_object->MaximumLength = kObjectOutBytes;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (!TakeEngine(*this)) return STATUS_UNSUCCESSFUL;
  EngineInterface* e = engine_.engine;
  ScanSettings s = SettingsOf(e);
  const int slot = SlotOf(s.word);
  auto answer = [&](const VerdictRecord& v) {
    *kind = static_cast<LONG>(v.kind);
    detection_name->Length = detected_object->Length = 0;
    if (v.kind != 1) {
      *accuracy = v.accuracy;
      CopyOut(v.detection_name, detection_name);
      CopyOut(v.detected_object, detected_object);
    }
  };
  if (FileNode* n = FindByName(*this, name)) {
    bool done = false;
    {
      LockHold hold(files_lock_, true);
      if (SlotValid(n->payload, slot, s)) {
        answer(n->payload.verdict[slot]);
        done = true;
      }
    }
    FileCache::ReleaseNode(n);
    if (done) {
      DropEngine(*this);
      return STATUS_SUCCESS;
    }
  }
  NTSTATUS st;
  {
    OpenedByName o;
    st = OpenByName(*this, name, &o);
    if (NT_SUCCESS(st)) {
      FileRecord& f = o.node->payload;
      {
        LockHold hold(files_lock_, true);
        f.flags &= ~FlagOf(slot);
      }
      HandleContext context{o.handle, 1};
      VerdictRecord fresh{};
      LONG type_code = -1;
      const LONG scanned = ScanStep(e, &kHandleOps, &context, &fresh, &type_code,
                                    f.name.Buffer ? BaseName(f.name) : u"", &s.options);
      LockHold hold(files_lock_, true);
      VerdictRecord& v = f.verdict[slot];
      v = fresh;
      RepointVerdict(&v);
      v.option_word = s.word;
      if (NT_SUCCESS(scanned) && v.status >= VERDICT_CLEAN && v.status <= VERDICT_DETECTED_OBJECT) {
        answer(v);
        f.flags |= FlagOf(slot);
        st = STATUS_SUCCESS;
      } else {
        st = STATUS_UNSUCCESSFUL;
      }
      if (type_code != -1) {
        f.type_code = type_code;
        f.flags |= FILE_RECORD_SCAN_STATUS;
      }
    }
  }
  DropEngine(*this);
  return st;
}

NTSTATUS FileMonitor::GetTypeCodeByName(PCUNICODE_STRING name, LONG* type_code) {
  if (!name || !type_code) return STATUS_INVALID_PARAMETER;
  if (!TakeEngine(*this)) return STATUS_UNSUCCESSFUL;
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  if (FileNode* n = FindByName(*this, name)) {
    if (n->payload.flags & FILE_RECORD_SCAN_STATUS) {
      *type_code = n->payload.type_code;
      st = STATUS_SUCCESS;
    }
    FileCache::ReleaseNode(n);
  }
  if (!NT_SUCCESS(st)) {
    OpenedByName o;
    st = OpenByName(*this, name, &o);
    if (NT_SUCCESS(st)) {
      ScanSettings s;
      engine_.engine->GetScanOptions(&s.options, &s.word);
      HandleContext context{o.handle, 1};
      FileRecord& f = o.node->payload;
      LONG code = -1;
      ScanStep(engine_.engine, &kHandleOps, &context, nullptr, &code,
               f.name.Buffer ? BaseName(f.name) : u"", &s.options);
      st = STATUS_UNSUCCESSFUL;
      if (code != -1) {
        LockHold hold(files_lock_, true);
        f.type_code = code;
        f.flags |= FILE_RECORD_SCAN_STATUS;
        *type_code = code;
        st = STATUS_SUCCESS;
      }
    }
  }
  DropEngine(*this);
  return st;
}

}  // namespace vyk::vykmonf

extern "C" NTSTATUS MONF_RegisterEngine(vyk::drivers::EngineInterface* engine) {
  using namespace vyk::vykmonf;
  FileMonitor* m = RunningMonitor();
  if (!m) return STATUS_UNSUCCESSFUL;
  EngineState& s = m->engine_;
  if (engine) {
    LockHold hold(s.lock, true);
    if (s.engine || engine->version != 1) return STATUS_INVALID_PARAMETER;
    EngineHelpers helpers;
    FillEngineHelpers(&helpers);
    // The engine copies the table. One that fails its Init stays unregistered.
    if (engine->Init(&helpers)) {
      s.engine = engine;
      KeClearEvent(&s.drained);
      InterlockedExchange(&s.users, 1);
      s.unavailable = 0;
    }
    return STATUS_SUCCESS;
  }
  {
    LockHold hold(s.lock, true);
    if (!s.engine) return STATUS_INVALID_PARAMETER;
    s.unavailable = 1;
  }
  // No new use can start; wait for those in progress.
  if (InterlockedDecrement(&s.users) != 0)
    KeWaitForSingleObject(&s.drained, Executive, KernelMode, FALSE, nullptr);
  s.engine->Shutdown();
  LockHold hold(s.lock, true);
  s.engine = nullptr;
  return STATUS_SUCCESS;
}
