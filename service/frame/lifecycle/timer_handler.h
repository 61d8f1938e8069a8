// The timer handler: posts QCMD_COMMUNICATION_TIMER (51) at once and then
// every feature-8 milliseconds, from a waitable timer whose callback runs
// on the main thread during the command loop's alertable pauses. A change of
// feature 8 (seen on QCMD_CONFIGURATION_CHANGED) re-arms it.
#pragma once
#include <cstdint>

#include "platform/win/sync/handle.h"
#include "service/frame/core/command_handler.h"
#include "service/frame/lifecycle/handler_table.h"

class ServiceQueue;
class DBHandlerGeneric;

class TimerHandler final : public CommandHandler {
 public:
  static constexpr uint32_t kPeriodFeature = 8;

  TimerHandler(ServiceQueue& queue, DBHandlerGeneric* db);
  ~TimerHandler() override;

  bool AcceptsCommand(int32_t) override { return false; }
  void HandleCommand(int32_t id, CommandData* record) override;
  // False (the handler is dropped) without a period or a timer.
  bool Init() override;
  void Stop() override;

  int32_t period() const { return period_; }
  // The process's instance, used by the timer callback.
  static TimerHandler* Instance();

 private:
  // Feature 8 as an integer; 0 when it cannot be read.
  int32_t ReadPeriod();
  static void CALLBACK OnTimer(LPVOID arg, DWORD low, DWORD high);

  int32_t period_ = 0;
  ServiceQueue& queue_;
  HANDLE timer_ = nullptr;
  DBHandlerGeneric* db_;
};

CommandHandler* CreateTimerHandler(ServiceQueue&, const OptionMap&, DBHandlerGeneric*,
                                   CallbackSlots&);
