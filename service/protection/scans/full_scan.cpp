#include "service/protection/scans/full_scan.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "common/applog.h"
#include "platform/win/sync/sync.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/lifecycle/handler_work.h"
#include "service/frame/messages/scan_requests.h"

bool ParseFullScanTime(const uint8_t* bytes, size_t size, int64_t* value) {
  size_t n = 0;
  while (n < size && bytes[n]) ++n;
  size_t i = n && bytes[0] == '-' ? 1 : 0;
  bool digits = i < n;
  for (size_t k = i; k < n; ++k)
    if (bytes[k] < '0' || bytes[k] > '9') digits = false;
  if (digits && n < 21) {
    const std::string text(reinterpret_cast<const char*>(bytes), n);
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end && *end == 0) {
      *value = v;
      return true;
    }
  }
  if (size != 8) return false;
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = v << 8 | bytes[k];
  *value = static_cast<int64_t>(v);
  return true;
}

FullScanSupport::~FullScanSupport() {
  if (slots_) slots_->Set(kFullScanSlot, {});
}

void FullScanSupport::Read() {
  if (!db_) return;
  try {
    int64_t v = 0;
    if (auto blob = db_->GetParameter("LastFullScanStart"))
      if (ParseFullScanTime(blob->data(), blob->size(), &v)) start_ = v;
    if (auto blob = db_->GetParameter("LastFullScanFinish"))
      if (ParseFullScanTime(blob->data(), blob->size(), &v)) finish_ = v;
  } catch (const std::exception& e) {
    applog_write(2, "FullScanImpl::LoadFullScanTimes", "%s", e.what());
  }
}

void FullScanSupport::LoadFullScanTimes() {
  std::lock_guard<std::mutex> g(mu_);
  Read();
}

bool FullScanSupport::InitFullScanTimes(CallbackSlots& slots) {
  {
    std::lock_guard<std::mutex> g(mu_);
    Read();
  }
  CallbackSlot slot;
  slot.query = [this](uint32_t id, int64_t* value) { return QueryTime(id, value); };
  slot.text = [this](uint32_t id, char* buffer, size_t size) {
    return QueryText(id, buffer, size);
  };
  slots.Set(kFullScanSlot, std::move(slot));
  slots_ = &slots;
  return true;
}

bool FullScanSupport::StartFullScanMode(uint32_t) {
  IMonitoringCalls* mon = GetMonitoringCalls();
  return mon && mon->SetScanActive(true);
}

bool FullScanSupport::StopFullScanMode() {
  IMonitoringCalls* mon = GetMonitoringCalls();
  return mon && mon->SetScanActive(false);
}

bool FullScanSupport::QueryTime(uint32_t id, int64_t* value) const {
  if (id != kParamLastFullScanStart && id != kParamLastFullScanFinish) return false;
  std::lock_guard<std::mutex> g(mu_);
  if (value) *value = id == kParamLastFullScanStart ? start_ : finish_;
  return true;
}

bool FullScanSupport::QueryText(uint32_t id, char* buffer, size_t size) const {
  int64_t v = 0;
  if (!QueryTime(id, &v)) return false;
  if (buffer && size) std::snprintf(buffer, size, "%" PRId64, v);
  return true;
}

namespace {

class FullScanWork final : public HandlerWork {
 public:
  FullScanWork(DBHandlerGeneric* db, CallbackSlots& slots) : impl_(db), slots_(slots) {}

  bool Init() override { return impl_.InitFullScanTimes(slots_); }
  void OnConfigurationChanged() override { impl_.LoadFullScanTimes(); }
  void HandleCommand(int32_t id, CommandData* record) override {
    constexpr const char* kWho = "FullScan::HandleCommand";
    if (id == QCMD_START_FULL_SCAN) {
      FullScanRequest* rq = GetFullScanRequest(record);
      if (!rq) return;
      if (!impl_.StartFullScanMode(rq->thread_id))
        applog_write(7, kWho, "StartFullScan returns false");
      if (rq->event) SetEvent(rq->event);
    } else if (id == QCMD_STOP_FULL_SCAN) {
      if (!impl_.StopFullScanMode()) applog_write(7, kWho, "StopFullScan returns false");
    }
  }

 private:
  FullScanSupport impl_;
  CallbackSlots& slots_;
};

}  // namespace

void InstallFullScanHandler() {
  SetHandlerWorkFactory(
      "FullScan", [](ServiceQueue&, const OptionMap&, DBHandlerGeneric* db, CallbackSlots& slots) {
        return std::make_unique<FullScanWork>(db, slots);
      });
}
