// The full scan is the user interface's own thread opening every file:
// this side marks that thread in the core monitoring driver and has the
// FullScan handler switch the driver's full-scan mode. The quick scan is
// started directly on the scans' object; the snapshot scan, the cancels
// and the marker go through the queue.
#include "service/frame/hostapi/hostapi_scan_methods.h"

#include <atomic>

#include "common/applog.h"
#include "platform/com/server.h"
#include "platform/win/sync/sync.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/hostapi/com_server.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/messages/scan_requests.h"

using vyk::com::Variant;

namespace {

std::atomic<uint32_t> g_full_scan_wait_ms{60000};

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

void SetStartTime(VARIANT* out, int64_t ms) {
  if (!out) return;
  VariantClear(out);
  out->vt = VT_I8;
  out->llVal = ms;
}

// Clears what StartFullScan set for the thread and switches the mode off.
void EndFullScan(IMonitoringCalls* mon, ServiceQueue* queue, uint32_t tid) {
  if (mon) {
    mon->ApplyHeuristics(-1, 1, tid);
    mon->MarkThreadAsFullScan(tid, false);
  }
  queue->PostCommand(QCMD_STOP_FULL_SCAN, nullptr);
}

// The database can be opened and the engine exists (else E_FAIL) and has
// definitions (else E_ABORT): S_OK.
HRESULT CheckEngine(COMApiHandlerImplGeneric& h, IMonitoringCalls** mon) {
  DBHandlerGeneric db(h.database_path());
  if (!h.OpenDatabase(db)) return E_FAIL;
  *mon = GetMonitoringCalls();
  if (!*mon) return E_FAIL;
  return (*mon)->HasAVBase(db) ? S_OK : E_ABORT;
}

}  // namespace

void SetFullScanWaitMs(uint32_t ms) { g_full_scan_wait_ms.store(ms); }

namespace {

HRESULT StartFullScan(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  constexpr const char* kWho = "COMApiHandlerImpl::StartFullScan";
  applog_write(7, kWho, "called");
  const uint32_t tid = p[0].ulVal;
  const int32_t level = static_cast<int32_t>(p[1].ulVal);
  IMonitoringCalls* mon = nullptr;
  if (HRESULT hr = CheckEngine(h, &mon); hr != S_OK) return hr;
  HANDLE event = nullptr;
  CommandData* record = CreateFullScanRequest(tid, &event);
  if (!record) return E_FAIL;
  mon->ApplyHeuristics(level, 1, tid);
  mon->MarkThreadAsFullScan(tid, true);
  const int64_t start = GetUnixTimeMs();
  mon->SetScanContext(tid, kScanFull, level, start);
  if (queue->PostCommand(QCMD_START_FULL_SCAN, record) &&
      WaitForSingleObject(event, g_full_scan_wait_ms.load()) == WAIT_OBJECT_0) {
    CloseHandle(event);
    SetStartTime(p.size() > 2 ? &p[2] : nullptr, start);
    return S_OK;
  }
  // No thread stays marked after a failure.
  EndFullScan(mon, queue, tid);
  CloseHandle(event);
  return E_FAIL;
}

HRESULT StopFullScan(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  applog_write(7, "COMApiHandlerImpl::StopFullScan", "called");
  EndFullScan(GetMonitoringCalls(), queue, p[0].ulVal);
  return S_OK;
}

HRESULT StartQuickScan(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  constexpr const char* kWho = "COMApiHandlerImpl::StartQuickScan";
  applog_write(1, kWho, "StartQuickScan initiated");
  IMonitoringCalls* mon = nullptr;
  if (HRESULT hr = CheckEngine(h, &mon); hr != S_OK) return hr;
  applog_write(1, kWho, "StartQuickScan request created");
  HANDLE token = OpenCallerToken();
  if (!token) return E_FAIL;
  applog_write(1, kWho, "StartQuickScan token created");
  const int64_t start = GetUnixTimeMs();
  if (!StartQuickScanThroughSeam(token, start)) {
    applog_write(1, kWho, "StartQuickScan call failed");
    return E_FAIL;
  }
  SetStartTime(p.empty() ? nullptr : &p[0], start);
  return S_OK;
}

// The cancel of the quick scan in one of its three slots: the user's, the
// update's and the snapshot's.
HRESULT CancelQuickScanIn(COMApiHandlerImplGeneric& h, int32_t slot) {
  if (CommandData* r = CreateCancelScanRequest(slot))
    h.context().queue->PostCommand(QCMD_CANCEL_QUICK_SCAN, r);
  return S_OK;
}

HRESULT CancelQuickScan(COMApiHandlerImplGeneric& h, std::span<VARIANT>) {
  return CancelQuickScanIn(h, 0);
}

HRESULT CancelQuickScanOnUpdate(COMApiHandlerImplGeneric& h, std::span<VARIANT>) {
  return CancelQuickScanIn(h, 1);
}

HRESULT CancelQuickScanOnSnapshot(COMApiHandlerImplGeneric& h, std::span<VARIANT>) {
  return CancelQuickScanIn(h, 2);
}

// The update scan is the updater's to start.
HRESULT StartQuickScanOnUpdate(COMApiHandlerImplGeneric&, std::span<VARIANT>) { return E_NOTIMPL; }

HRESULT StartQuickScanOnSnaphot(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  IMonitoringCalls* mon = nullptr;
  if (HRESULT hr = CheckEngine(h, &mon); hr != S_OK) return hr;
  HANDLE token = OpenCallerToken();
  if (!token) return E_FAIL;
  const int64_t start = GetUnixTimeMs();
  CommandData* r = CreateSnapshotScanRequest(token, Text(p[0].bstrVal), Text(p[1].bstrVal), start);
  if (!r || !queue->PostCommand(QCMD_START_QUICK_SCAN_ON_SNAPSHOT, r)) return E_FAIL;
  SetStartTime(p.size() > 2 ? &p[2] : nullptr, start);
  return S_OK;
}

HRESULT PostMarker(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  if (h.stopping()) return E_FAIL;
  const int32_t ctx = p[0].lVal;
  CommandData* r = CreateMarkerRequest([queue, ctx] {
    queue->PostCommand(QCMD_PROGRESS, CreateProgressData(8, 1, 1, u"", ctx, u""));
  });
  if (!r) return E_FAIL;
  queue->PostCommand(QCMD_POST_MARKER, r);
  return S_OK;
}

constexpr HostMethod kScanMethods[] = {
    {"StartFullScan", StartFullScan},
    {"StopFullScan", StopFullScan},
    {"StartQuickScan", StartQuickScan},
    {"CancelQuickScan", CancelQuickScan},
    {"CancelQuickScanOnUpdate", CancelQuickScanOnUpdate},
    {"CancelQuickScanOnSnapshot", CancelQuickScanOnSnapshot},
    {"StartQuickScanOnUpdate", StartQuickScanOnUpdate},
    {"StartQuickScanOnSnaphot", StartQuickScanOnSnaphot},
    {"PostMarker", PostMarker},
};

}  // namespace

std::span<const HostMethod> ScanMethods() { return kScanMethods; }
