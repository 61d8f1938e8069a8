#include "drivers/vykeng/engine.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "drivers/common/monitor.h"
#include "drivers/common/push_lock.h"
#include "drivers/vykeng/memory.h"

namespace vyk::vykeng {
namespace {

using namespace vyk::drivers;

constexpr ULONG kLockTag = POOL_TAG("ZlNP");
constexpr ULONG kCxxExceptionCode = 0xE06D7363;

using ExpandStack_t = NTSTATUS(PEXPAND_STACK_CALLOUT, PVOID, SIZE_T);

struct Globals {
  EngineHelpers helpers;
  ExpandStack_t* expand_stack = nullptr;
  volatile LONG generation = 0;
  // The loaded set and its stamp; guarded by definitions.
  void* set = nullptr;
  uint8_t stamp[kStampSize] = {};
  CriticalPushLock* definitions = nullptr;
  ThreadTracker* tracker = nullptr;
  // Loads one at a time: two at once could both unload and both load, and
  // one set would never be released. Taken before the definitions lock.
  KEVENT load_gate;
  EngineKit* kit = nullptr;
};
Globals g;
EngineKit* g_chosen_kit = nullptr;

// ---- Scans ----

struct ScanCall {
  ScanRequest* request;
  ScanOptions* options;
  LONG result;
};

LONG ScanProper(ScanRequest* request, ScanOptions* options) {
  const PETHREAD thread = CurrentScanThread();
  g.tracker->Track(thread, false);
  g.definitions->AcquireShared();
  LONG result = STATUS_UNSUCCESSFUL;
  if (g.set) {
    try {
      const int answer = g.kit->Scan(request, request->base_name, &g.helpers, g.set, options);
      if (answer != static_cast<int>(ENGINE_FAILED) && request->type_code &&
          *request->type_code == -1)
        *request->type_code = kTypeScanned;
      if (request->verdict) request->verdict->generation = static_cast<ULONG>(g.generation);
      result = STATUS_SUCCESS;
    } catch (...) {
      // A fault of the engine itself cannot be caught here; what it throws can.
      DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL,
                 "EXCEPTION_EXECUTE_HANDLER: 0x%8.8x; %ws\n", kCxxExceptionCode,
                 request->base_name ? request->base_name : u"");
      result = STATUS_UNSUCCESSFUL;
    }
  }
  g.definitions->Release();
  g.tracker->ReleaseThread(thread, false);
  return result;
}

void ScanCallout(PVOID parameter) {
  auto* c = static_cast<ScanCall*>(parameter);
  c->result = ScanProper(c->request, c->options);
}

LONG Scan(ScanRequest* request, ScanOptions* options) {
  if (!request) return STATUS_INVALID_PARAMETER;
  if (g.expand_stack) {
    ScanCall c{request, options, STATUS_UNSUCCESSFUL};
    if (NT_SUCCESS(g.expand_stack(ScanCallout, &c, kScanStackBytes))) return c.result;
  }
  return ScanProper(request, options);
}

// ---- Definitions ----

void ForgetSet() {
  if (!g.set) return;
  g.kit->Unload(g.set);
  g.kit->Release(g.set);
  g.set = nullptr;
  std::memset(g.stamp, 0, sizeof g.stamp);
}

NTSTATUS LoadDefinitionsGated(PVOID location, ULONG flags) {
  if (!location) {
    LockHold hold(*g.definitions, true);
    ForgetSet();
    return STATUS_SUCCESS;
  }
  const DefinitionLocation where{location, flags};
  uint8_t description[kDescriptionSize] = {};
  if (g.kit->Describe(where, description) != 0) return STATUS_UNSUCCESSFUL;
  {
    LockHold hold(*g.definitions, false);
    if (g.set && std::memcmp(description, g.stamp, kStampSize) == 0) return STATUS_SUCCESS;
  }
  {
    LockHold hold(*g.definitions, true);
    ForgetSet();
  }
  int status = 0;
  void* set = g.kit->Load(where, 1, &status);
  if (set && g.kit->Check(set) != 0) {
    g.kit->Release(set);
    set = nullptr;
  }
  LONG generation = 0;
  {
    LockHold hold(*g.definitions, true);
    g.set = set;
    if (set) std::memcpy(g.stamp, description, kStampSize);
    generation = InterlockedIncrement(&g.generation);
  }
  // Every verdict of an older generation is stale from here on.
  char line[96];
  std::snprintf(line, sizeof line, "vykeng: definitions generation %ld, %s",
                static_cast<long>(generation), set ? "a set loaded" : "no set loaded");
  VykWriteKernelLog(line);
  return set ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS LoadDefinitions(PVOID location, ULONG flags) {
  if (!g.definitions) return STATUS_UNSUCCESSFUL;
  KeWaitForSingleObject(&g.load_gate, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS st = LoadDefinitionsGated(location, flags);
  KeSetEvent(&g.load_gate, IO_NO_INCREMENT, FALSE);
  return st;
}

// ---- The rest of the interface ----

void DestroyParts() {
  if (g.tracker) ThreadTracker::Destroy(g.tracker);
  g.tracker = nullptr;
  SetRuntimeTracker(nullptr);
  if (g.definitions) {
    g.definitions->~CriticalPushLock();
    MON_Release(g.definitions, 0, 1);
  }
  g.definitions = nullptr;
}

BOOLEAN Init(EngineHelpers* helpers) {
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"KeExpandKernelStackAndCallout");
  g.expand_stack = reinterpret_cast<ExpandStack_t*>(MmGetSystemRoutineAddress(&name));
  std::memcpy(&g.helpers, helpers, sizeof g.helpers);
  g.generation = 0;
  g.set = nullptr;
  std::memset(g.stamp, 0, sizeof g.stamp);
  KeInitializeEvent(&g.load_gate, SynchronizationEvent, TRUE);
  g.tracker = ThreadTracker::Create();
  if (void* b =
          MON_Allocate(sizeof(CriticalPushLock), MON_POOL_NONPAGED, kLockTag, MON_BLOCK_BUFFER))
    g.definitions = new (b) CriticalPushLock;
  if (!g.tracker || !g.definitions) {
    DestroyParts();
    return FALSE;
  }
  SetRuntimeTracker(g.tracker);
  g.kit = g_chosen_kit ? g_chosen_kit : ClamavKit();
  g.kit->Initialise(Runtime(), MemoryObjects());
  return TRUE;
}

void Shutdown() {
  if (g.definitions) {
    LockHold hold(*g.definitions, true);
    ForgetSet();
  }
  if (g.kit) g.kit->CleanUp();
  g.kit = nullptr;
  DestroyParts();
}

LONG GetScanOptions(ScanOptions* options, ULONG* word) {
  std::memset(options, 0, sizeof *options);
  options->size = sizeof *options;
  options->version = kScanOptionsVersion;
  options->zero1 = 0;
  options->one = 1;
  ULONG w = 0;
  if (NT_SUCCESS(MON_GetThreadSettings(PsGetCurrentThreadId(), THREAD_SETTING_SCAN_OPTIONS, &w,
                                       sizeof w))) {
    *word = w;
    options->b = (w >> 1) & 7;
    options->c = (w >> 4) & 7;
    options->d = (w >> 7) & 7;
    options->e = (w >> 10) & 0x7F;
    return static_cast<LONG>(options->c);
  }
  options->d = 2;
  options->e = 0;
  options->b = 3;
  options->c = 2;
  *word = kNoSettingsOptionWord;
  return 2;
}

NTSTATUS Event(LONG code, PVOID pointer, ULONG value) {
  if (code == ENGINE_EVENT_LOAD_DEFINITIONS) return LoadDefinitions(pointer, value);
  return STATUS_SUCCESS;
}

ULONG GetGeneration() { return static_cast<ULONG>(g.generation); }

NTSTATUS ThreadNotify(HANDLE thread_id, BOOLEAN created) {
  if (!g.tracker) return STATUS_UNSUCCESSFUL;
  PETHREAD thread = nullptr;
  const NTSTATUS st = PsLookupThreadByThreadId(thread_id, &thread);
  if (!NT_SUCCESS(st)) return st;
  if (created)
    g.tracker->Track(thread, true);
  else
    g.tracker->ReleaseThread(thread, true);
  ObDereferenceObject(thread);
  return STATUS_SUCCESS;
}

EngineInterface g_interface = {
    1, Init, Shutdown, GetScanOptions, Scan, LoadDefinitions, Event, GetGeneration, ThreadNotify};

}  // namespace

EngineInterface* Interface() { return &g_interface; }
ThreadTracker* Tracker() { return g.tracker; }
void SetEngineKit(EngineKit* kit) { g_chosen_kit = kit; }

}  // namespace vyk::vykeng
