// A toy monitoring driver for tests: it imports the core monitoring
// driver's six exports, registers a file provider at its start and
// unregisters it at unload, and lets a test call each export
// (ToyProviderCall). Built a second time importing an ordinal the core
// driver does not export, which must keep it from loading.
#include <cstdio>
#include <cstring>
#include <string>

#include "drivers/common/monitor.h"

using namespace vyk::drivers;

namespace {

class ToyProvider final : public MonitorProvider {
 public:
  NTSTATUS SetEventMask(LONG enabled, ULONG64 mask_word) override {
    enabled_ = enabled;
    mask_word_ = mask_word;
    return STATUS_SUCCESS;
  }
  void GetAttribute(MonitorEventFrame*, ULONG id, AttributeValue* result) override {
    *result = {};
    ++asked_;
    if (id == ATTRIBUTE_NAME) *result = {ATTRIBUTE_WSTRING, reinterpret_cast<ULONG64>(&name_)};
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

  void set_name(const std::u16string& n) {
    text_ = n;
    name_ = {static_cast<USHORT>(text_.size() * 2), static_cast<USHORT>(text_.size() * 2),
             text_.data()};
  }
  LONG enabled_ = 0;
  ULONG64 mask_word_ = 0;
  int asked_ = 0;

 private:
  std::u16string text_;
  UNICODE_STRING name_{};
};

ToyProvider g_provider;
PVOID g_block = nullptr;

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

void unload(PDRIVER_OBJECT) {
  const NTSTATUS st =
      MON_RegisterProvider(&g_provider, MakeEventWord(EVENT_SOURCE_FILE, 0x10), FALSE);
  DbgPrint("toy provider: unloaded (0x%08x)\n", static_cast<unsigned>(st));
}

#ifdef VYK_TOY_ABSENT_ORDINAL
PVOID g_absent = nullptr;
#endif

const VYK_IMPORT kImports[] = {
    VYK_MON_IMPORT_ENTRIES,
#ifdef VYK_TOY_ABSENT_ORDINAL
    {"vykmon.sys", 3, &g_absent},
#endif
};

}  // namespace

extern "C" const VYK_IMPORT_TABLE VykImportTable = {sizeof kImports / sizeof kImports[0], kImports};

// Calls an export: "register", "unregister", "report NAME", "allocate",
// "release", "teardown", "settings" or "state"; the answer as text.
extern "C" void ToyProviderCall(const char* what, char* out, size_t size) {
  std::string w = what, answer;
  if (w == "register") {
    answer = hex(static_cast<uint32_t>(
        MON_RegisterProvider(&g_provider, MakeEventWord(EVENT_SOURCE_FILE, 0x10), TRUE)));
  } else if (w == "unregister") {
    answer = hex(static_cast<uint32_t>(
        MON_RegisterProvider(&g_provider, MakeEventWord(EVENT_SOURCE_FILE, 0x10), FALSE)));
  } else if (w.rfind("report ", 0) == 0) {
    std::u16string name;
    for (char c : w.substr(7)) name += static_cast<char16_t>(c);
    g_provider.set_name(name);
    struct {
      MonitorEventFrame frame;
      PVOID body[2];
    } event{{0x10, EVENT_SOURCE_FILE, nullptr}, {nullptr, nullptr}};
    event.frame.body = event.body;
    answer = MON_ReportEvent(&g_provider, &event.frame, 0, 0) ? "refused" : "allowed";
  } else if (w == "allocate") {
    g_block = MON_Allocate(64, MON_POOL_NONPAGED, POOL_TAG("ToyB"), MON_BLOCK_BUFFER);
    if (g_block) std::memset(g_block, 0x5A, 64);
    answer = g_block ? "block" : "null";
  } else if (w == "release") {
    MON_Release(g_block, 0, 1);
    g_block = nullptr;
    answer = "released";
  } else if (w == "teardown") {
    for (ULONG step : {1u, 2u, 3u}) MON_Teardown(step);
    answer = "done";
  } else if (w == "settings") {
    ULONG value = 0;
    const NTSTATUS st =
        MON_GetThreadSettings(PsGetCurrentThreadId(), THREAD_SETTING_SCAN_OPTIONS, &value, 4);
    answer = hex(static_cast<uint32_t>(st)) + " " + std::to_string(value);
  } else if (w == "state") {
    answer = "enabled " + std::to_string(g_provider.enabled_) + " mask " +
             hex(g_provider.mask_word_) + " asked " + std::to_string(g_provider.asked_);
  } else {
    answer = "unknown";
  }
  std::snprintf(out, size, "%s", answer.c_str());
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  const NTSTATUS st =
      MON_RegisterProvider(&g_provider, MakeEventWord(EVENT_SOURCE_FILE, 0x10), TRUE);
  DbgPrint("toy provider: registered (0x%08x)\n", static_cast<unsigned>(st));
  if (!NT_SUCCESS(st)) return st;
  driver->DriverUnload = unload;
  return STATUS_SUCCESS;
}
