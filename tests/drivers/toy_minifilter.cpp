// A toy minifilter for tests: it registers for the seven operations a file
// monitor filters, registers as a file provider with the core monitoring
// driver, and reports each successful open (class 0x10) with its opened
// name; a refusal cancels the open. Its callbacks note what they saw
// (ToyFilterSeen) and can be steered (ToyFilterControl). With "Empty" = 1
// in its service key its callbacks do nothing (benchmarks). A name with
// ".slow" in it keeps its post-create busy: it reads the file by its NT
// name through the kernel's file routines, then waits 1.5 s.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "drivers/common/monitor.h"
#include "platform/kernel/flt/fltkernel.h"

using namespace vyk::drivers;

namespace {

PFLT_FILTER g_filter = nullptr;
std::atomic<PFLT_INSTANCE> g_instance{nullptr};  // the last attached
std::atomic<bool> g_empty{false};
std::atomic<int> g_pre_write_status{0};  // nonzero: pre-write completes with it
std::atomic<int> g_slow_ms{0};           // every pre-create waits this long
std::mutex g_mu;
std::string g_seen;  // guarded by g_mu

void note(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_seen += line + "\n";
}

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

std::string narrow(const UNICODE_STRING& u) {
  std::string out;
  for (USHORT i = 0; i < u.Length / 2; ++i)
    out += static_cast<char>(u.Buffer[i] < 0x80 ? u.Buffer[i] : '?');
  return out;
}

std::string describe(const char* when, PFLT_CALLBACK_DATA data) {
  const FLT_IO_PARAMETER_BLOCK* p = data->Iopb;
  std::string s = std::string(when) + " major " + hex(p->MajorFunction) + " minor " +
                  hex(p->MinorFunction) + " irql " + std::to_string(KeGetCurrentIrql()) + " tid " +
                  std::to_string(reinterpret_cast<intptr_t>(PsGetCurrentThreadId())) + " pid " +
                  std::to_string(reinterpret_cast<intptr_t>(PsGetCurrentProcessId())) +
                  " thread-object " + (data->Thread ? "yes" : "no");
  if (p->TargetFileObject) s += " file " + narrow(p->TargetFileObject->FileName);
  const FLT_PARAMETERS& a = p->Parameters;
  switch (p->MajorFunction) {
    case IRP_MJ_CREATE:
      s += " access " + hex(a.Create.SecurityContext->DesiredAccess) + " options " +
           hex(a.Create.Options) + " share " + hex(a.Create.ShareAccess);
      break;
    case IRP_MJ_WRITE:
      s += " length " + std::to_string(a.Write.Length) + " offset " +
           std::to_string(a.Write.ByteOffset.QuadPart);
      break;
    case IRP_MJ_SET_INFORMATION:
      s += " class " + std::to_string(a.SetFileInformation.FileInformationClass) + " length " +
           std::to_string(a.SetFileInformation.Length);
      break;
    case IRP_MJ_FILE_SYSTEM_CONTROL:
      s += " code " + hex(a.FileSystemControl.Common.FsControlCode);
      break;
    case IRP_MJ_DEVICE_CONTROL:
      s += " code " + hex(a.DeviceIoControl.Common.IoControlCode);
      break;
    case IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION:
      s += " sync " + std::to_string(a.AcquireForSectionSynchronization.SyncType) + " protection " +
           hex(a.AcquireForSectionSynchronization.PageProtection);
      break;
    default:
      break;
  }
  if (std::strcmp(when, "post") == 0)
    s += " status " + hex(static_cast<uint32_t>(data->IoStatus.Status));
  return s;
}

// The provider the core driver sees: the name of the open being reported.
class Provider final : public MonitorProvider {
 public:
  NTSTATUS SetEventMask(LONG enabled, ULONG64 mask_word) override {
    enabled_ = enabled;
    mask_ = static_cast<ULONG>(mask_word);
    return STATUS_SUCCESS;
  }
  void GetAttribute(MonitorEventFrame* frame, ULONG id, AttributeValue* result) override {
    *result = {};
    auto* name = static_cast<PUNICODE_STRING>(frame->body);
    if (id == ATTRIBUTE_NAME && name)
      *result = {ATTRIBUTE_WSTRING, reinterpret_cast<ULONG64>(name)};
    if (id == ATTRIBUTE_PROCESS_ID)
      *result = {ATTRIBUTE_ID,
                 static_cast<ULONG64>(reinterpret_cast<uintptr_t>(PsGetCurrentProcessId()))};
    if (id == ATTRIBUTE_THREAD_ID)
      *result = {ATTRIBUTE_ID,
                 static_cast<ULONG64>(reinterpret_cast<uintptr_t>(PsGetCurrentThreadId()))};
  }
  NTSTATUS Reserved() override { return STATUS_NOT_SUPPORTED; }
  PVOID GetParameterAddress(MonitorEventFrame*, LONG) override { return nullptr; }
  NTSTATUS Request(LONG, ULONG_PTR, ULONG_PTR) override { return STATUS_NOT_SUPPORTED; }
  NTSTATUS ThreadNotify(HANDLE, LONG, BOOLEAN) override { return STATUS_SUCCESS; }
  PVOID Destroy(LONG) override { return this; }
  std::atomic<LONG> enabled_{0};
  std::atomic<ULONG> mask_{0};
};
Provider g_provider;

FLT_PREOP_CALLBACK_STATUS pre(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS, PVOID*) {
  if (g_empty) return FLT_PREOP_SUCCESS_NO_CALLBACK;
  note(describe("pre", data));
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return FLT_PREOP_SUCCESS_NO_CALLBACK;
  const UCHAR major = data->Iopb->MajorFunction;
  if (major == IRP_MJ_CREATE && g_slow_ms)
    std::this_thread::sleep_for(std::chrono::milliseconds(g_slow_ms.load()));
  if (major == IRP_MJ_WRITE && g_pre_write_status) {
    data->IoStatus.Status = g_pre_write_status;
    data->IoStatus.Information = 0;
    return FLT_PREOP_COMPLETE;
  }
  return FLT_PREOP_SUCCESS_WITH_CALLBACK;
}

FLT_POSTOP_CALLBACK_STATUS post(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects, PVOID,
                                FLT_POST_OPERATION_FLAGS) {
  note(describe("post", data));
  if (data->Iopb->MajorFunction != IRP_MJ_CREATE || data->IoStatus.Status != STATUS_SUCCESS)
    return FLT_POSTOP_FINISHED_PROCESSING;
  PFLT_FILE_NAME_INFORMATION name = nullptr;
  if (!NT_SUCCESS(FltGetFileNameInformation(
          data, FLT_FILE_NAME_OPENED | FLT_FILE_NAME_QUERY_DEFAULT, &name)))
    return FLT_POSTOP_FINISHED_PROCESSING;
  const std::string text = narrow(name->Name);
  if (text.find(".slow") != std::string::npos || text.find(".SLOW") != std::string::npos) {
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name->Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE h = nullptr;
    IO_STATUS_BLOCK io{};
    NTSTATUS st = ZwCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &oa, &io, nullptr,
                               FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                               FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    char byte = 0;
    if (NT_SUCCESS(st)) {
      LARGE_INTEGER at{};
      st = ZwReadFile(h, nullptr, nullptr, nullptr, &io, &byte, 1, &at, nullptr);
      ZwClose(h);
    }
    DbgPrint("toy minifilter: slow open, read by NT name 0x%08x\n", static_cast<unsigned>(st));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  LONG refused = 0;
  if (g_provider.enabled_ && (g_provider.mask_ & 0x10)) {
    struct {
      MonitorEventFrame frame;
      PUNICODE_STRING name;
    } event{{0x10, EVENT_SOURCE_FILE, nullptr}, &name->Name};
    event.frame.body = &name->Name;
    refused = MON_ReportEvent(&g_provider, &event.frame, 0,
                              reinterpret_cast<ULONG_PTR>(objects->Instance));
  }
  FltReleaseFileNameInformation(name);
  if (refused) {
    data->IoStatus.Status = STATUS_ACCESS_DENIED;
    data->IoStatus.Information = 0;
    FltCancelFileOpen(objects->Instance, objects->FileObject);
  }
  return FLT_POSTOP_FINISHED_PROCESSING;
}

NTSTATUS setup(PCFLT_RELATED_OBJECTS objects, FLT_INSTANCE_SETUP_FLAGS, DEVICE_TYPE type,
               FLT_FILESYSTEM_TYPE fs) {
  ULONG needed = 0;
  NTSTATUS st = FltGetVolumeProperties(objects->Volume, nullptr, 0, &needed);
  note("setup type " + hex(type) + " fs " + std::to_string(fs) + " size-query " +
       hex(static_cast<uint32_t>(st)));
  g_instance = objects->Instance;
  return STATUS_SUCCESS;
}

void teardown(PCFLT_RELATED_OBJECTS, FLT_INSTANCE_TEARDOWN_FLAGS reason) {
  note("teardown " + hex(reason));
}

const FLT_OPERATION_REGISTRATION kOperations[] = {
    {IRP_MJ_CREATE, 0, pre, post, nullptr},
    {IRP_MJ_WRITE, 0, pre, nullptr, nullptr},
    {IRP_MJ_FILE_SYSTEM_CONTROL, 0, pre, nullptr, nullptr},
    {IRP_MJ_SET_INFORMATION, 0, pre, post, nullptr},
    {IRP_MJ_CLEANUP, 0, pre, post, nullptr},
    {IRP_MJ_DEVICE_CONTROL, 0, pre, nullptr, nullptr},
    {IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION, 0, pre, nullptr, nullptr},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};
const FLT_CONTEXT_REGISTRATION kContexts[] = {{FLT_CONTEXT_END, 0, nullptr, 0, 0}};

void unload(PDRIVER_OBJECT) {
  MON_RegisterProvider(&g_provider, MakeEventWord(EVENT_SOURCE_FILE, 0x10), FALSE);
  if (g_filter) FltUnregisterFilter(g_filter);
  g_filter = nullptr;
  DbgPrint("toy minifilter: unloaded\n");
}

const VYK_IMPORT kImports[] = {VYK_MON_IMPORT_ENTRIES};

bool empty_from(PUNICODE_STRING registry_path) {
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, registry_path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &oa))) return false;
  UNICODE_STRING value = RTL_CONSTANT_STRING(u"Empty");
  uint8_t buf[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8] = {};
  ULONG got = 0;
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf);
  const NTSTATUS st =
      ZwQueryValueKey(key, &value, KeyValuePartialInformation, info, sizeof buf, &got);
  ZwClose(key);
  return NT_SUCCESS(st) && info->DataLength == 4 && info->Data[0] != 0;
}

}  // namespace

extern "C" const VYK_IMPORT_TABLE VykImportTable = {sizeof kImports / sizeof kImports[0], kImports};

// What the callbacks saw, one line each, since the last call.
extern "C" void ToyFilterSeen(char* out, size_t size) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::snprintf(out, size, "%s", g_seen.c_str());
  g_seen.clear();
}

// "pre-write STATUS" (0: off), "slow MS", "unregister".
extern "C" void ToyFilterControl(const char* what, long value) {
  const std::string w = what;
  if (w == "pre-write") g_pre_write_status = static_cast<int>(value);
  if (w == "slow") g_slow_ms = static_cast<int>(value);
  if (w == "unregister" && g_filter) {
    FltUnregisterFilter(g_filter);
    g_filter = nullptr;
  }
}

// Opens name for reading through the last instance, below the filter, and
// closes it again; the status of the open.
extern "C" NTSTATUS ToyFilterOpen(const char16_t* name, ULONG flags) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, name);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE h = nullptr;
  PFILE_OBJECT file = nullptr;
  IO_STATUS_BLOCK io{};
  const NTSTATUS st = FltCreateFileEx(g_filter, g_instance, &h, &file, GENERIC_READ | SYNCHRONIZE,
                                      &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
                                      FILE_OPEN, FILE_NON_DIRECTORY_FILE, nullptr, 0, flags);
  if (!NT_SUCCESS(st)) return st;
  char byte = 0;
  ULONG got = 0;
  LARGE_INTEGER at{};
  const NTSTATUS read = FltReadFile(g_instance, file, &at, 1, &byte, 0, &got, nullptr, nullptr);
  ObDereferenceObject(file);
  FltClose(h);
  return NT_SUCCESS(read) && got == 1 ? st : STATUS_UNSUCCESSFUL;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  g_empty = empty_from(registry_path);
  FLT_REGISTRATION r{};
  r.Size = sizeof r;
  r.Version = FLT_REGISTRATION_VERSION;
  r.ContextRegistration = kContexts;
  r.OperationRegistration = kOperations;
  r.InstanceSetupCallback = setup;
  r.InstanceTeardownCompleteCallback = teardown;
  NTSTATUS st = FltRegisterFilter(driver, &r, &g_filter);
  if (!NT_SUCCESS(st)) return st;
  st = MON_RegisterProvider(&g_provider, MakeEventWord(EVENT_SOURCE_FILE, 0x10), TRUE);
  if (NT_SUCCESS(st)) st = FltStartFiltering(g_filter);
  if (!NT_SUCCESS(st)) {
    MON_RegisterProvider(&g_provider, MakeEventWord(EVENT_SOURCE_FILE, 0x10), FALSE);
    FltUnregisterFilter(g_filter);
    g_filter = nullptr;
    return st;
  }
  driver->DriverUnload = unload;
  DbgPrint("toy minifilter: filtering\n");
  return STATUS_SUCCESS;
}
