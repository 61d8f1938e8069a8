#include "service/frame/lifecycle/handler_table.h"

#include <mutex>

#include "service/frame/lifecycle/config_mgr.h"
#include "service/frame/lifecycle/frame_handlers.h"
#include "service/frame/lifecycle/security_center.h"
#include "service/frame/lifecycle/timer_handler.h"

namespace {

std::mutex g_mu;
std::map<std::string, HandlerFactory>& Overrides() {  // guarded by g_mu
  static std::map<std::string, HandlerFactory> m;
  return m;
}

HandlerTableEntry Entry(const char* name, HandlerFactory factory, int32_t start, int32_t stop) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = Overrides().find(name);
    if (it != Overrides().end()) factory = it->second;
  }
  return {name, std::move(factory), DestroyHandler, start, stop};
}

}  // namespace

std::u16string GetOption(const OptionMap& options, const char16_t* name) {
  auto it = options.find(name);
  return it == options.end() ? std::u16string() : it->second;
}

void DestroyHandler(CommandHandler* handler) { delete handler; }

std::vector<HandlerTableEntry> CoreHandlerTable() {
  return {
      Entry("VykConfigMgrHandler", CreateConfigMgrHandler, 0, 1),
      Entry("VykBLDatabaseHandler", CreateBLDatabaseHandler, 1, 4),
      Entry("WebServerHandler", CreateWebServerHandler, 2, 2),
      Entry("TimerHandler", CreateTimerHandler, 3, 3),
      Entry("COMApiHandler", CreateCOMApiHandler, 16, 0),
      Entry("MonitoringHandler", CreateMonitoringHandler, 11, 6),
      Entry("MessagingHandler", CreateMessagingHandler, 4, 6),
      Entry("FullScan", CreateFullScanHandler, 5, 5),
      Entry("QuickScan", CreateQuickScanHandler, 9, 9),
      Entry("UploadHandler", CreateUploadHandler, 10, 10),
      Entry("RestorationHandler", CreateRestorationHandler, 12, 11),
      Entry("VirtualizationHandler", CreateVirtualizationHandler, 10, 15),
      Entry("SecurityCenterHandler", CreateSecurityCenterHandler, 12, 5),
      Entry("SchedulerHandler", CreateSchedulerHandler, 2, 9),
      Entry("SaveFilesHandler", CreateSaveFilesHandler, 15, 14),
  };
}

std::vector<HandlerTableEntry> CommunicationHandlerTable() {
  return {Entry("TimerHandler", CreateTimerHandler, 0, 0)};
}

void SetHandlerFactoryOverride(const std::string& name, HandlerFactory factory) {
  std::lock_guard<std::mutex> g(g_mu);
  Overrides()[name] = std::move(factory);
}

void ClearHandlerFactoryOverrides() {
  std::lock_guard<std::mutex> g(g_mu);
  Overrides().clear();
}
