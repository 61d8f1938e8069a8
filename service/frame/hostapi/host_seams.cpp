#include "service/frame/hostapi/host_seams.h"

#include <mutex>

#include "platform/win/sync/sync.h"

namespace {
std::mutex g_monitoring_mu;
IMonitoringCalls* g_monitoring = nullptr;          // guarded by g_monitoring_mu
IVirtualizationCalls* g_virtualization = nullptr;  // guarded by g_monitoring_mu
std::mutex g_scan_mu;                              // held across the object's calls
IQuickScanCalls* g_quick_scan = nullptr;           // guarded by g_scan_mu
std::mutex g_upload_mu;
PendingUploadCounter g_pending_counter;  // guarded by g_upload_mu
BehaviourStoreCalls g_behaviour;         // guarded by g_upload_mu
}  // namespace

void SetPendingUploadCounter(PendingUploadCounter counter) {
  std::lock_guard<std::mutex> g(g_upload_mu);
  g_pending_counter = std::move(counter);
}

int64_t CountPendingUploadSources(DBHandlerGeneric& db) {
  PendingUploadCounter counter;
  {
    std::lock_guard<std::mutex> g(g_upload_mu);
    counter = g_pending_counter;
  }
  return counter ? counter(db) : 0;
}

void SetBehaviourStoreCalls(BehaviourStoreCalls calls) {
  std::lock_guard<std::mutex> g(g_upload_mu);
  g_behaviour = std::move(calls);
}

BehaviourStoreCalls GetBehaviourStoreCalls() {
  std::lock_guard<std::mutex> g(g_upload_mu);
  return g_behaviour;
}

void SetQuickScanCalls(IQuickScanCalls* calls) {
  std::lock_guard<std::mutex> g(g_scan_mu);
  g_quick_scan = calls;
}

bool StartQuickScanThroughSeam(HANDLE token, int64_t start_ms) {
  std::lock_guard<std::mutex> g(g_scan_mu);
  if (g_quick_scan) return g_quick_scan->StartQuickScan(token, start_ms);
  if (token) CloseHandle(token);
  return false;
}

void SetMonitoringCalls(IMonitoringCalls* monitoring) {
  std::lock_guard<std::mutex> g(g_monitoring_mu);
  g_monitoring = monitoring;
}

IMonitoringCalls* GetMonitoringCalls() {
  std::lock_guard<std::mutex> g(g_monitoring_mu);
  return g_monitoring;
}

void SetVirtualizationCalls(IVirtualizationCalls* calls) {
  std::lock_guard<std::mutex> g(g_monitoring_mu);
  g_virtualization = calls;
}

IVirtualizationCalls* GetVirtualizationCalls() {
  std::lock_guard<std::mutex> g(g_monitoring_mu);
  return g_virtualization;
}
