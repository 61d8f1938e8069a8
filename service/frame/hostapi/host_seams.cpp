#include <mutex>

#include "service/frame/hostapi/host_seams.h"

namespace {
std::mutex g_monitoring_mu;
IMonitoringCalls* g_monitoring = nullptr;  // guarded by g_monitoring_mu
IVirtualizationCalls* g_virtualization = nullptr;  // guarded by g_monitoring_mu
}  // namespace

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
