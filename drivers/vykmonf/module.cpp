// The file monitor's module: DriverEntry and unload, the filter's
// registration and callbacks, tracing, the export and the import table.
#include <atomic>
#include <cstring>

#include "drivers/common/tracing.h"
#include "drivers/vykmonf/engine.h"
#include "drivers/vykmonf/file_monitor.h"

namespace vyk::vykmonf {
namespace {

std::atomic<FileMonitor*> g_monitor{nullptr};
UNICODE_STRING g_registry_path{};  // the copy, kept until unload ("ZlPG")

constexpr GUID kTraceGuid = {
    0x0C5118D2, 0xF875, 0x4D59, {0x90, 0x05, 0x9A, 0xBC, 0x26, 0x55, 0xE0, 0xD9}};

drivers::DriverTracing g_trace(kTraceGuid);

FLT_PREOP_CALLBACK_STATUS Pre(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects, PVOID*) {
  FileMonitor* m = g_monitor;
  return m ? m->PreOperation(data, objects) : FLT_PREOP_SUCCESS_NO_CALLBACK;
}

FLT_POSTOP_CALLBACK_STATUS Post(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects, PVOID,
                                FLT_POST_OPERATION_FLAGS) {
  if (FileMonitor* m = g_monitor) m->PostOperation(data, objects);
  return FLT_POSTOP_FINISHED_PROCESSING;
}

NTSTATUS Setup(PCFLT_RELATED_OBJECTS objects, FLT_INSTANCE_SETUP_FLAGS, DEVICE_TYPE type,
               FLT_FILESYSTEM_TYPE fs) {
  if (FileMonitor* m = g_monitor) m->InstanceSetup(objects, type, fs);
  return STATUS_SUCCESS;  // attached even when the volume's record could not be made
}

void TeardownComplete(PCFLT_RELATED_OBJECTS objects, FLT_INSTANCE_TEARDOWN_FLAGS) {
  if (FileMonitor* m = g_monitor) m->InstanceTeardown(objects);
}

const FLT_OPERATION_REGISTRATION kOperations[] = {
    {IRP_MJ_CREATE, 0, Pre, Post, nullptr},
    {IRP_MJ_WRITE, 0, Pre, nullptr, nullptr},
    {IRP_MJ_FILE_SYSTEM_CONTROL, 0, Pre, nullptr, nullptr},
    {IRP_MJ_SET_INFORMATION, 0, Pre, Post, nullptr},
    {IRP_MJ_CLEANUP, 0, Pre, Post, nullptr},
    {IRP_MJ_DEVICE_CONTROL, 0, Pre, nullptr, nullptr},
    {IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION, 0, Pre, nullptr, nullptr},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};
const FLT_CONTEXT_REGISTRATION kContexts[] = {{FLT_CONTEXT_END, 0, nullptr, 0, 0}};

void Unload(PDRIVER_OBJECT) {
  // The engine driver unregisters while it stops, so no scan runs once the
  // caches go.
  UNICODE_STRING engine =
      RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vykeng");
  ZwUnloadDriver(&engine);
  if (FileMonitor* m = g_monitor) {
    m->Destroy(1);
    g_monitor = nullptr;
  }
  ReleaseName(&g_registry_path);
  g_trace.Stop();
}

}  // namespace

const FLT_REGISTRATION kRegistration = {sizeof(FLT_REGISTRATION),
                                        FLT_REGISTRATION_VERSION,
                                        0,
                                        kContexts,
                                        kOperations,
                                        nullptr,
                                        Setup,
                                        nullptr,
                                        nullptr,
                                        TeardownComplete,
                                        nullptr,
                                        nullptr,
                                        nullptr};

FileMonitor* RunningMonitor() { return g_monitor; }
void SetRunningMonitor(FileMonitor* m) { g_monitor = m; }
void UnloadNow(PDRIVER_OBJECT driver) { Unload(driver); }

void Trace(USHORT point, ULONG flag, UCHAR level, ULONG value) {
  g_trace.Trace(point, flag, level, value);
}

}  // namespace vyk::vykmonf

using namespace vyk::vykmonf;

namespace {
const VYK_IMPORT kImports[] = {VYK_MON_IMPORT_ENTRIES};
const VYK_EXPORT kExports[] = {{1, reinterpret_cast<PVOID>(&MONF_RegisterEngine)}};
}  // namespace

extern "C" const VYK_IMPORT_TABLE VykImportTable = {sizeof kImports / sizeof kImports[0], kImports};
extern "C" const VYK_EXPORT_TABLE VykExportTable = {sizeof kExports / sizeof kExports[0], kExports};

// For tests: the provider object, and the number of records in each cache.
extern "C" vyk::drivers::MonitorProvider* VykmonfProvider() { return RunningMonitor(); }
extern "C" void VykmonfCacheCounts(ULONG* files, ULONG* streams, ULONG* volumes) {
  FileMonitor* m = RunningMonitor();
  *files = m ? m->FileCount() : 0;
  *streams = m ? m->StreamCount() : 0;
  *volumes = m ? m->VolumeCount() : 0;
}

// For tests: the record of an upcased opened name, its flags, piece mask
// and modified byte; false when the file cache has none.
extern "C" bool VykmonfFileRecord(const char16_t* name, ULONG* flags, ULONG64* mask,
                                  UCHAR* modified) {
  FileMonitor* m = RunningMonitor();
  if (!m) return false;
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, name);
  const FileKey key{HashName(u), &u};
  LockHold hold(m->files_lock_, true);
  FileNode* n = m->files_.Find(key);
  if (!n) return false;
  *flags = n->payload.flags;
  *mask = n->payload.pieces.mask;
  *modified = n->payload.modified;
  FileCache::ReleaseNode(n);
  return true;
}

// For tests: how many times the pruning thread walked an over-full cache.
extern "C" LONG VykmonfPrunePasses() {
  FileMonitor* m = RunningMonitor();
  return m ? m->prune_passes_ : 0;
}

// For tests: SuperFastHash of a name as the file cache keys it.
extern "C" ULONG VykmonfHash(const char16_t* name, ULONG units) {
  UNICODE_STRING u{static_cast<USHORT>(units * 2), static_cast<USHORT>(units * 2),
                   const_cast<char16_t*>(name)};
  return HashName(u);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  g_trace.Start();
  auto* copy = static_cast<char16_t*>(
      MON_Allocate(registry_path->Length + 2, MON_POOL_PAGED, kTagPaged, MON_BLOCK_BUFFER));
  FileMonitor* m = nullptr;
  if (copy) {
    std::memcpy(copy, registry_path->Buffer, registry_path->Length);
    copy[registry_path->Length / 2] = 0;
    g_registry_path = {registry_path->Length, registry_path->Length, copy};
    m = RunningMonitor();
    if (!m && (m = CreateFileMonitor())) {
      SetRunningMonitor(m);
      if (!NT_SUCCESS(m->Start(driver))) {
        m->Destroy(1);  // no callbacks once it returns
        SetRunningMonitor(nullptr);
        m = nullptr;
      }
    }
  }
  if (!m) {
    Trace(10, TRACE_START, TRACE_ERROR, static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES));
    UnloadNow(driver);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  driver->DriverUnload = UnloadNow;
  return STATUS_SUCCESS;
}
