// The network monitor's module: DriverEntry, tracing, the import table and
// what tests reach by name. There is no unload routine: once started, the
// monitor stays.
#include <atomic>

#include "drivers/common/tracing.h"
#include "drivers/vykmonn/network_monitor.h"

namespace vyk::vykmonn {
namespace {

std::atomic<NetworkMonitor*> g_monitor{nullptr};

constexpr GUID kTraceGuid = {
    0xF9C1894F, 0x8D9F, 0x4945, {0xBC, 0xEB, 0x38, 0xF1, 0x22, 0xEB, 0xBC, 0x36}};
drivers::DriverTracing g_trace(kTraceGuid);

}  // namespace

NetworkMonitor* Running() { return g_monitor; }

void Trace(USHORT point, ULONG flag, UCHAR level, ULONG value) {
  g_trace.Trace(point, flag, level, value);
}

}  // namespace vyk::vykmonn

using namespace vyk::vykmonn;

namespace {
const VYK_IMPORT kImports[] = {VYK_MON_IMPORT_ENTRIES};
}  // namespace

extern "C" const VYK_IMPORT_TABLE VykImportTable = {sizeof kImports / sizeof kImports[0], kImports};

// For tests: the provider object, the three tables' sizes, the request
// entries live in the filter devices.
extern "C" vyk::drivers::MonitorProvider* VykmonnProvider() { return Running(); }
extern "C" void VykmonnTableCounts(ULONG* addresses, ULONG* connections, ULONG* hooks) {
  *addresses = *connections = *hooks = 0;
  if (NetworkMonitor* m = Running()) m->Counts(addresses, connections, hooks);
}
extern "C" LONG VykmonnFilterEntries() {
  NetworkMonitor* m = Running();
  return m ? m->FilterEntries() : 0;
}

// For tests: what the core driver's Destroy slot does, and the module
// forgets its context.
extern "C" void VykmonnTeardown() {
  if (NetworkMonitor* m = Running()) {
    m->Destroy(1);
    g_monitor = nullptr;
  }
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  g_trace.Start();
  NetworkMonitor* m = NetworkMonitor::Create();
  if (m) {
    g_monitor = m;
    if (!NT_SUCCESS(m->Start(driver))) {
      m->Destroy(1);
      g_monitor = nullptr;
      m = nullptr;
    }
  }
  if (!m) {
    Trace(10, TRACE_START, TRACE_ERROR, static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES));
    g_trace.Stop();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}
