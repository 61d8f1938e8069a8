// The scan engine driver module (vykeng.so): a driver without a device that
// registers its engine with the file monitor while it starts and takes it
// back at unload. The file monitor loads it on the first request to load
// definitions.
#include "drivers/common/engine_imports.h"
#include "drivers/common/monitor.h"
#include "drivers/vykeng/engine.h"
#ifdef VYK_ENGINE_TEST_KIT
#include "drivers/vykeng/test_kit.h"
#endif

namespace {

void Unload(PDRIVER_OBJECT) {
  // The file monitor waits for every call in progress, then calls Shutdown.
  MONF_RegisterEngine(nullptr);
}

const VYK_IMPORT kImports[] = {VYK_MON_IMPORT_ENTRIES, VYK_MONF_IMPORT_ENTRIES};

}  // namespace

extern "C" const VYK_IMPORT_TABLE VykImportTable = {sizeof kImports / sizeof kImports[0], kImports};

#ifdef VYK_ENGINE_TEST_KIT
// For tests: the test engine behind this build of the driver.
extern "C" vyk::vykeng::TestKit* VykengTestKit() {
  static vyk::vykeng::TestKit kit;
  return &kit;
}
#endif

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
#ifdef VYK_ENGINE_TEST_KIT
  vyk::vykeng::SetEngineKit(VykengTestKit());
#endif
  const NTSTATUS st = MONF_RegisterEngine(vyk::vykeng::Interface());
  if (!NT_SUCCESS(st)) return st;
  driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
