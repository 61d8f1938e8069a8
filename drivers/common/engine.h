// What crosses between the file monitor (vykmonf) and the scan engine driver
// (vykeng): the engine's interface, the helpers the file monitor lends it,
// and the records of one scan. All of them keep their byte layout.
//
// vykeng registers its EngineInterface through the file monitor's export
// ordinal 1 (MONF_RegisterEngine, engine_imports.h).
#pragma once
#include <cstddef>

#include "platform/kernel/ntddk.h"

namespace vyk::drivers {

// The table through which digests and scans read a file. The unsupported
// slots answer STATUS_NOT_IMPLEMENTED.
struct FileAccessOps {
  NTSTATUS (*Read)(PVOID context, ULONG64 offset, PVOID buffer, ULONG length);
  NTSTATUS (*Unsupported1)(PVOID context);
  NTSTATUS (*GetSize)(PVOID context, ULONG64* size);
  NTSTATUS (*Unsupported3)(PVOID context);
  NTSTATUS (*Unsupported4)(PVOID context);
};
static_assert(sizeof(FileAccessOps) == 40);

// A cached engine verdict (the file monitor keeps two per file).
constexpr LONG VERDICT_CLEAN = 0;
constexpr LONG VERDICT_DETECTED = 1;         // no detected-object text
constexpr LONG VERDICT_DETECTED_OBJECT = 2;  // with one
constexpr LONG VERDICT_READ_FAILED = 3;
constexpr size_t kVerdictObjectChars = 60;
constexpr size_t kVerdictNameChars = 40;
struct VerdictRecord {
  LONG status;
  ULONG option_word;  // the word the verdict was computed with
  ULONG kind;         // 1 when nothing was found
  LONG accuracy;
  ULONG generation;  // definitions generation, written by the engine after the scan
  ULONG pad;
  UNICODE_STRING detected_object;
  UNICODE_STRING detection_name;
  char16_t object_buffer[kVerdictObjectChars];
  char16_t name_buffer[kVerdictNameChars];
};
static_assert(sizeof(VerdictRecord) == 256);
static_assert(offsetof(VerdictRecord, generation) == 16);
static_assert(offsetof(VerdictRecord, detected_object) == 24);
static_assert(offsetof(VerdictRecord, detection_name) == 40);
static_assert(offsetof(VerdictRecord, object_buffer) == 56);
static_assert(offsetof(VerdictRecord, name_buffer) == 176);

// One scan: the file through its ops and context, the verdict to fill (null
// for a request that only wants the file's type code), the file's type code
// word and base name (NUL-terminated).
struct ScanRequest {
  const FileAccessOps* ops;
  PVOID context;
  VerdictRecord* verdict;
  LONG* type_code;  // -1 until known
  const char16_t* base_name;
};
static_assert(sizeof(ScanRequest) == 40);

// The engine's options for one scan, made from the thread's option word.
constexpr ULONG kScanOptionsVersion = 0x1040000;
struct ScanOptions {
  ULONG size;     // 36
  ULONG version;  // kScanOptionsVersion
  ULONG d;        // option word bits 7-9
  ULONG e;        // bits 10-16
  ULONG b;        // bits 1-3
  ULONG c;        // bits 4-6
  ULONG zero1;
  ULONG one;
  ULONG zero2;
};
static_assert(sizeof(ScanOptions) == 36);

// The word a scan starts from and the one a thread without settings gets.
constexpr ULONG kDefaultOptionWord = 294;
constexpr ULONG kNoSettingsOptionWord = 289;
// What the helpers and the engine answer for "could not read or process".
constexpr ULONG ENGINE_FAILED = 207;

// The file monitor's helpers, copied by the engine at Init (112 bytes).
struct EngineHelpers {
  BOOLEAN (*IsComplete)(ScanRequest* request);
  void (*Notify)(ScanRequest* request, PCSTR name, ULONG code);
  // Always FALSE. object may be null; name is the detection's.
  BOOLEAN(*ReportDetection)
  (ScanRequest* request, PCSTR object, ULONG kind, PCSTR name, ULONG flags, LONG accuracy);
  // FALSE: skip the object (no stack left, already detected, or a type-only
  // request once its type code is stored).
  BOOLEAN (*ShouldScanObject)(ScanRequest* request, PCSTR name, ULONG type_code);
  ULONG(*ReadBuffer)
  (ScanRequest* request, ULONG64 offset, PVOID buffer, ULONG length);  // 0 or 207
  ULONG (*Unsupported5)(ScanRequest* request);
  ULONG (*GetSize)(ScanRequest* request, ULONG64* size);  // 0 or 207
  ULONG (*Unsupported7)(ScanRequest* request);
  ULONG (*Unsupported8)(ScanRequest* request);
  UCHAR reserved[40];
};
static_assert(sizeof(EngineHelpers) == 112);

// What the engine driver registers (version 1).
struct EngineInterface {
  ULONG64 version;
  BOOLEAN (*Init)(EngineHelpers* helpers);
  void (*Shutdown)();
  LONG (*GetScanOptions)(ScanOptions* options, ULONG* option_word);
  LONG (*Scan)(ScanRequest* request, ScanOptions* options);
  NTSTATUS (*LoadDefinitions)(PVOID location, ULONG flags);
  NTSTATUS (*Event)(LONG code, PVOID pointer, ULONG value);
  ULONG (*GetGeneration)();
  NTSTATUS (*ThreadNotify)(HANDLE thread_id, BOOLEAN created);
};
static_assert(sizeof(EngineInterface) == 72);
static_assert(offsetof(EngineInterface, Init) == 8);
static_assert(offsetof(EngineInterface, ThreadNotify) == 64);

constexpr LONG ENGINE_EVENT_LOAD_DEFINITIONS = 4;

// The file monitor's one export.
constexpr USHORT MONF_ORDINAL_REGISTER_ENGINE = 1;
using MONF_RegisterEngine_t = NTSTATUS(EngineInterface* engine);

}  // namespace vyk::drivers
