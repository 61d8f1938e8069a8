#include "service/frame/lifecycle/timer_handler.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/win/sync/sync.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/lifecycle/frame_features.h"

namespace {
std::atomic<TimerHandler*> g_instance{nullptr};
}

TimerHandler::TimerHandler(ServiceQueue& queue, DBHandlerGeneric* db) : queue_(queue), db_(db) {
  g_instance = this;
}

TimerHandler::~TimerHandler() {
  TimerHandler* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
  if (timer_) {
    CancelWaitableTimer(timer_);
    CloseHandle(timer_);
  }
}

TimerHandler* TimerHandler::Instance() { return g_instance.load(); }

int32_t TimerHandler::ReadPeriod() {
  std::string v;
  if (!ReadFeatureText(db_, kPeriodFeature, &v)) return 0;
  return std::atoi(v.c_str());
}

bool TimerHandler::Init() {
  if (period_ == 0) period_ = ReadPeriod();
  if (period_ <= 0) {
    period_ = 0;
    return false;
  }
  if (!timer_) timer_ = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  if (!timer_) return false;
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<int64_t>(period_) * 10000;
  if (!SetWaitableTimer(timer_, &due, period_, OnTimer, nullptr, FALSE)) return false;
  queue_.PostCommand(QCMD_COMMUNICATION_TIMER, nullptr);
  return true;
}

void CALLBACK TimerHandler::OnTimer(LPVOID, DWORD, DWORD) {
  if (TimerHandler* self = Instance()) self->queue_.PostCommand(QCMD_COMMUNICATION_TIMER, nullptr);
}

void TimerHandler::HandleCommand(int32_t, CommandData*) {
  int32_t p = ReadPeriod();
  if (p == period_) return;
  period_ = p;
  Stop();
  Init();
}

void TimerHandler::Stop() {
  if (timer_) CancelWaitableTimer(timer_);
}

CommandHandler* CreateTimerHandler(ServiceQueue& queue, const OptionMap&, DBHandlerGeneric* db,
                                   CallbackSlots&) {
  return new TimerHandler(queue, db);
}
