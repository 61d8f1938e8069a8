// The QuickScan handler's work: the scans' object and the commands that
// start and cancel its scans.
#include <memory>

#include "common/applog.h"
#include "platform/win/sync/sync.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/lifecycle/handler_work.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/scan_requests.h"
#include "service/protection/scans/full_scan.h"
#include "service/protection/scans/quick_scan.h"

namespace {

class QuickScanWork final : public HandlerWork {
 public:
  QuickScanWork(DBHandlerGeneric* db, ServiceQueue& queue) : impl_(db, queue) {}

  void Stop() override { impl_.Stop(); }
  void HandleCommand(int32_t id, CommandData* record) override {
    switch (id) {
      case QCMD_START_QUICK_SCAN:
        StartQuickScan(record);
        break;
      case QCMD_START_QUICK_SCAN_ON_SNAPSHOT:
        if (auto* rq = static_cast<SnapshotScanRequest*>(CommandPointer(record))) {
          HANDLE token = rq->token;
          rq->token = nullptr;
          impl_.StartQuickScanOnSnapshot(token, rq->provider, rq->snapshot, rq->start_ms);
        }
        break;
      case QCMD_START_QUICK_SCAN_ON_UPDATE:
        impl_.StartMiniScan();
        break;
      case QCMD_CANCEL_QUICK_SCAN:
        if (record) impl_.CancelScan(CancelScanSlot(record));
        break;
      default:
        break;
    }
  }

 private:
  void StartQuickScan(CommandData* record) {
    constexpr const char* kWho = "QuickScan::HandleCommand";
    applog_write(1, kWho, "StartQuickScan request got");
    auto* rq = static_cast<QuickScanRequest*>(CommandPointer(record));
    if (!rq) return;
    applog_write(1, kWho, "StartQuickScan data is present");
    if (rq->cell) applog_write(1, kWho, "StartQuickScan data result is present");
    HANDLE token = rq->token;
    rq->token = nullptr;
    const bool started = impl_.StartQuickScan(token, rq->start_ms);
    if (rq->cell) {
      rq->cell->result.exchange(started ? 1 : 0);
      ReleaseResultCell(rq->cell);
      rq->cell = nullptr;
    }
    if (rq->event) SetEvent(rq->event);
  }

  QuickScanImpl impl_;
};

}  // namespace

void InstallScanHandlers() {
  SetHandlerWorkFactory(
      "QuickScan", [](ServiceQueue& queue, const OptionMap&, DBHandlerGeneric* db, CallbackSlots&) {
        return std::make_unique<QuickScanWork>(db, queue);
      });
  InstallFullScanHandler();
}
