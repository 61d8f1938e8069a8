#include "drivers/vykmonf/engine_host.h"

#include <cstring>

namespace vyk::vykmonf {
namespace {

using namespace vyk::drivers;

constexpr ULONG kIgnoredFlags = 0x40000000;

// Narrow text widened byte by byte, at most capacity - 1 characters and a NUL.
void copy_widened(const char* text, char16_t* buffer, size_t capacity, UNICODE_STRING* out) {
  size_t n = 0;
  while (text[n] && n + 1 < capacity) {
    buffer[n] = static_cast<char16_t>(static_cast<unsigned char>(text[n]));
    ++n;
  }
  buffer[n] = 0;
  out->Buffer = buffer;
  out->Length = static_cast<USHORT>(n * 2);
  out->MaximumLength = static_cast<USHORT>(capacity * 2);
}

BOOLEAN IsComplete(ScanRequest* r) { return *r->type_code != -1 && !r->verdict; }

void Notify(ScanRequest*, PCSTR, ULONG) {}

BOOLEAN ReportDetection(ScanRequest* r, PCSTR object, ULONG kind, PCSTR name, ULONG flags,
                        LONG accuracy) {
  if (kind == 0 || kind == 1 || kind == 23 || kind == 24 || (flags & kIgnoredFlags) || !r->verdict)
    return FALSE;
  VerdictRecord* v = r->verdict;
  if (object && *object) {
    copy_widened(object, v->object_buffer, kVerdictObjectChars, &v->detected_object);
    v->status = VERDICT_DETECTED_OBJECT;
  } else {
    v->status = VERDICT_DETECTED;
  }
  v->kind = kind;
  v->accuracy = accuracy;
  copy_widened(name ? name : "", v->name_buffer, kVerdictNameChars, &v->detection_name);
  return FALSE;
}

BOOLEAN ShouldScanObject(ScanRequest* r, PCSTR, ULONG type_code) {
  ULONG_PTR low = 0, high = 0;
  IoGetStackLimits(&low, &high);
  volatile char here = 0;
  const auto at = reinterpret_cast<ULONG_PTR>(&here);
  if (at < low || at - low < kScanStackReserve) return FALSE;
  if (*r->type_code == -1) *r->type_code = static_cast<LONG>(type_code);
  return r->verdict && r->verdict->status != VERDICT_DETECTED &&
         r->verdict->status != VERDICT_DETECTED_OBJECT;
}

ULONG read_failed(ScanRequest* r) {
  if (r->verdict) r->verdict->status = VERDICT_READ_FAILED;
  return ENGINE_FAILED;
}

// Every address of the kernel host is its own: there is no user-mode range
// below which a buffer would need bouncing.
ULONG ReadBuffer(ScanRequest* r, ULONG64 offset, PVOID buffer, ULONG length) {
  if (!NT_SUCCESS(r->ops->Read(r->context, offset, buffer, length))) return read_failed(r);
  return 0;
}

ULONG Unsupported(ScanRequest*) { return ENGINE_FAILED; }

ULONG GetSize(ScanRequest* r, ULONG64* size) {
  if (!NT_SUCCESS(r->ops->GetSize(r->context, size))) return read_failed(r);
  return 0;
}

}  // namespace

void FillEngineHelpers(EngineHelpers* h) {
  std::memset(h, 0, sizeof *h);
  h->IsComplete = IsComplete;
  h->Notify = Notify;
  h->ReportDetection = ReportDetection;
  h->ShouldScanObject = ShouldScanObject;
  h->ReadBuffer = ReadBuffer;
  h->Unsupported5 = Unsupported;
  h->GetSize = GetSize;
  h->Unsupported7 = Unsupported;
  h->Unsupported8 = Unsupported;
}

void ResetScanVerdict(VerdictRecord* v) {
  v->status = VERDICT_CLEAN;
  v->kind = 1;
  v->accuracy = -1;
  v->object_buffer[0] = 0;
  v->name_buffer[0] = 0;
  v->detected_object = {0, static_cast<USHORT>(sizeof v->object_buffer), v->object_buffer};
  v->detection_name = {0, static_cast<USHORT>(sizeof v->name_buffer), v->name_buffer};
}

void RepointVerdict(VerdictRecord* v) {
  v->detected_object.Buffer = v->object_buffer;
  v->detected_object.MaximumLength = sizeof v->object_buffer;
  v->detection_name.Buffer = v->name_buffer;
  v->detection_name.MaximumLength = sizeof v->name_buffer;
}

LONG ScanStep(const EngineInterface* engine, const FileAccessOps* ops, PVOID context,
              VerdictRecord* verdict, LONG* type_code, const char16_t* base_name,
              ScanOptions* options) {
  if (verdict) ResetScanVerdict(verdict);
  *type_code = -1;
  ULONG64 size = 0;
  const NTSTATUS st = ops->GetSize(context, &size);
  if (!NT_SUCCESS(st)) return st;
  if (size == 0) return STATUS_SUCCESS;
  ScanRequest request{ops, context, verdict, type_code, base_name};
  return engine->Scan(&request, options);
}

const char16_t* BaseName(const UNICODE_STRING& name) {
  const size_t n = name.Length / 2;
  for (size_t i = n; i-- > 1;)
    if (name.Buffer[i] == u'\\') return name.Buffer + i + 1;
  return name.Buffer ? name.Buffer : u"";
}

}  // namespace vyk::vykmonf
