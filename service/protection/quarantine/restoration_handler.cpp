// The restoration handler's work: the commands of the restoration side
// carried out by RestorationImpl.
#include <cstring>
#include <memory>

#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/lifecycle/handler_work.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/protection/quarantine/restoration.h"

// ---- the handler's work ----

namespace {

class RestorationWork final : public HandlerWork {
 public:
  RestorationWork(ServiceQueue& queue, DBHandlerGeneric* db) : queue_(queue), impl_(db) {}

  bool Init() override {
    impl_.Init();
    return true;
  }
  void PrepareForStop() override { impl_.PrepareForStop(); }
  void Stop() override { impl_.Stop(); }
  void OnConfigurationChanged() override { impl_.ApplyConfiguration(); }

  void HandleCommand(int32_t id, CommandData* record) override {
    switch (id) {
      case QCMD_EXCLUDE_FROM_SNAPSHOTS:
        if (record) impl_.ExcludeFromSnapshots(std::u16string(CommandPath(record)));
        break;
      case QCMD_GET_ANALYSIS_STATUS:
        if (record && record->payload_size >= sizeof(AnalysisStatusRequest)) {
          auto* rq = reinterpret_cast<AnalysisStatusRequest*>(record->payload());
          CompleteAnalysisStatusRequest(record,
                                        int32_t(rq->ids ? impl_.GetAnalysisStatus(*rq->ids) : 0));
        }
        break;
      case QCMD_QUEUE_FOR_ANALYSIS:
        if (record)
          impl_.QueueItemForAnalysis(std::unique_ptr<AVDetectReport>(
              static_cast<AVDetectReport*>(TakeCommandPointer(record))));
        break;
      case QCMD_QUERY_SNAPSHOTS:
        if (record && record->payload_size >= sizeof(int32_t)) {
          int32_t kind = 0;
          std::memcpy(&kind, record->payload(), sizeof kind);
          impl_.QuerySnapshotsAsync(kind, queue_);
        }
        break;
      case QCMD_CHECK_RECOVERY_STATUS:
        impl_.CheckRecoveryStatus();
        break;
      default:
        break;
    }
  }

 private:
  ServiceQueue& queue_;
  RestorationImpl impl_;
};

}  // namespace

void InstallRestorationHandler() {
  SetHandlerWorkFactory("RestorationHandler", [](ServiceQueue& queue, const OptionMap&,
                                                 DBHandlerGeneric* db, CallbackSlots&) {
    return std::make_unique<RestorationWork>(queue, db);
  });
}
