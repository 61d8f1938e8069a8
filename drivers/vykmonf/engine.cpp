// The engine host's side of the provider object. No engine registers yet:
// MONF_RegisterEngine answers as for a missing engine and every use fails,
// so verdicts and type codes are not answered and file operations go on.
#include "drivers/vykmonf/engine.h"

namespace vyk::vykmonf {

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

void EngineAttribute(FileMonitor& m, FileEvent*, ULONG, AttributeValue* result) {
  *result = {};
  if (!TakeEngine(m)) return;
  DropEngine(m);
}

NTSTATUS FileMonitor::Request(LONG code, ULONG_PTR, ULONG_PTR) {
  if (code != 4) return STATUS_SUCCESS;
  if (!TakeEngine(*this)) {
    UNICODE_STRING key =
        RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vykeng");
    if (!NT_SUCCESS(ZwLoadDriver(&key)) || !TakeEngine(*this)) return STATUS_UNSUCCESSFUL;
  }
  DropEngine(*this);
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS FileMonitor::ThreadNotify(HANDLE, LONG kind, BOOLEAN) {
  if (kind != 0) return STATUS_SUCCESS;
  if (!TakeEngine(*this)) return STATUS_UNSUCCESSFUL;
  DropEngine(*this);
  return STATUS_SUCCESS;
}

NTSTATUS FileMonitor::GetVerdictByName(PCUNICODE_STRING, LONG*, LONG*,
                                       PUNICODE_STRING detection_name,
                                       PUNICODE_STRING detected_object) {
  if (!detection_name || !detected_object) return STATUS_INVALID_PARAMETER;
  if (detection_name->MaximumLength == 0 || detected_object->MaximumLength == 0) {
    detection_name->MaximumLength = 80;
    detected_object->MaximumLength = 120;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (!TakeEngine(*this)) return STATUS_UNSUCCESSFUL;
  DropEngine(*this);
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS FileMonitor::GetTypeCodeByName(PCUNICODE_STRING, LONG*) {
  if (!TakeEngine(*this)) return STATUS_UNSUCCESSFUL;
  DropEngine(*this);
  return STATUS_UNSUCCESSFUL;
}

}  // namespace vyk::vykmonf

extern "C" NTSTATUS MONF_RegisterEngine(PVOID engine) {
  if (!vyk::vykmonf::RunningMonitor()) return STATUS_UNSUCCESSFUL;
  // No engine can register before the engine half exists; unregistering
  // finds none.
  (void)engine;
  return STATUS_INVALID_PARAMETER;
}
