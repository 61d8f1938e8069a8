// The command handlers of the core table whose routing and lifecycle the
// frame fixes. Each takes its accepted ids, keeps the stop pattern (a
// stopping counter raised by PrepareForStop; the handlers that honour it do
// nothing in HandleCommand while it is not zero) and hands the work to its
// HandlerWork (handler_work.h). The configuration manager, the Security
// Center and the timer handlers have their own headers.
#pragma once
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>

#include "platform/win/sync/handle.h"
#include "service/frame/core/command_handler.h"
#include "service/frame/lifecycle/handler_work.h"
#include "service/frame/messages/incoming_commands.h"

class ServiceQueue;
class DBHandlerGeneric;
class CallbackSlots;

struct RoutedHandlerInfo {
  const char* name;
  std::set<int32_t> accepts;
  bool honours_stopping;  // nothing is handled once PrepareForStop ran
};

class RoutedHandler : public CommandHandler {
 public:
  RoutedHandler(RoutedHandlerInfo info, std::unique_ptr<HandlerWork> work, ServiceQueue& queue,
                DBHandlerGeneric* db);

  bool AcceptsCommand(int32_t id) override { return info_.accepts.count(id) != 0; }
  void HandleCommand(int32_t id, CommandData* record) override;
  bool Init() override { return work_->Init(); }
  bool Start() override { return work_->Start(); }
  void PrepareForStop() override;
  void Stop() override { work_->Stop(); }

  bool stopping() const { return stopping_.load() != 0; }
  const char* name() const { return info_.name; }

 protected:
  // The handler's own part of a command before the work gets it; false
  // keeps the command from the work.
  virtual bool OwnPart(int32_t id, CommandData* record) {
    (void)id;
    (void)record;
    return true;
  }

  RoutedHandlerInfo info_;
  std::unique_ptr<HandlerWork> work_;
  ServiceQueue& queue_;
  DBHandlerGeneric* db_;
  std::atomic<int32_t> stopping_{0};
};

// Payload of QCMD_RUN_ON_MONITORING.
struct RunOnMonitoringPayload {
  void (*function)(void* argument);
  void* argument;
};

// Payload of QCMD_RELOAD_SETTING. The poster holds the record
// (HoldCommandData) and owns the data; the monitoring handler always
// writes the result (1: the setting was loaded) and signals the event.
struct ReloadSettingPayload {
  int32_t setting_id;
  int32_t minus_one;  // -1
  uint8_t* data;
  int32_t size;
  HANDLE event;
  uint8_t zero[8];
  int32_t result;
};

// The factories of the table (queue, options, database handler, slots).
CommandHandler* CreateBLDatabaseHandler(ServiceQueue&, const OptionMap&, DBHandlerGeneric*,
                                        CallbackSlots&);
CommandHandler* CreateMessagingHandler(ServiceQueue&, const OptionMap&, DBHandlerGeneric*,
                                       CallbackSlots&);
CommandHandler* CreateWebServerHandler(ServiceQueue&, const OptionMap&, DBHandlerGeneric*,
                                       CallbackSlots&);
CommandHandler* CreateSchedulerHandler(ServiceQueue&, const OptionMap&, DBHandlerGeneric*,
                                       CallbackSlots&);
CommandHandler* CreateCOMApiHandler(ServiceQueue&, const OptionMap&, DBHandlerGeneric*,
                                    CallbackSlots&);
CommandHandler* CreateMonitoringHandler(ServiceQueue&, const OptionMap&, DBHandlerGeneric*,
                                        CallbackSlots&);
CommandHandler* CreateFullScanHandler(ServiceQueue&, const OptionMap&, DBHandlerGeneric*,
                                      CallbackSlots&);
CommandHandler* CreateQuickScanHandler(ServiceQueue&, const OptionMap&, DBHandlerGeneric*,
                                       CallbackSlots&);
CommandHandler* CreateUploadHandler(ServiceQueue&, const OptionMap&, DBHandlerGeneric*,
                                    CallbackSlots&);
CommandHandler* CreateRestorationHandler(ServiceQueue&, const OptionMap&, DBHandlerGeneric*,
                                         CallbackSlots&);
CommandHandler* CreateVirtualizationHandler(ServiceQueue&, const OptionMap&, DBHandlerGeneric*,
                                            CallbackSlots&);
CommandHandler* CreateSaveFilesHandler(ServiceQueue&, const OptionMap&, DBHandlerGeneric*,
                                       CallbackSlots&);

// The incoming-command handler: the postpone check of the data requests
// and the mount before server features are applied, then the incoming
// commands themselves.
class VykBLDatabaseHandler final : public BLDatabaseHandler {
 public:
  static constexpr int64_t kPostponeIntervalMs = 900000;

  VykBLDatabaseHandler(ServiceQueue& queue, DBHandlerGeneric* db, CallbackSlots& slots);

  void HandleCommand(int32_t id, CommandData* record) override;
  void PrepareForStop() override;

 private:
  ServiceQueue& queue_;
  DBHandlerGeneric* db_;
  std::atomic<int32_t> stopping_{0};
};
