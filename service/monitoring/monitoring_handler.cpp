// The monitoring handler's work: the engine's steps and commands. The
// frame's handler keeps its own part (protection status, event messages,
// quarantine, markers, functions run on the main loop, the answer of a
// setting to reload).
#include <cstring>
#include <memory>
#include <vector>

#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/lifecycle/frame_handlers.h"
#include "service/frame/lifecycle/handler_work.h"
#include "service/monitoring/monitoring.h"

namespace {

class MonitoringWork final : public HandlerWork {
 public:
  MonitoringWork(ServiceQueue& queue, CallbackSlots& slots, DBHandlerGeneric* db,
                 std::u16string log)
      : db_(db), engine_(std::make_unique<Monitoring>(queue, slots, db)) {
    engine_->set_log_path(std::move(log));
  }

  bool Init() override { return engine_->Init(); }
  bool Start() override { return engine_->Start(); }
  void PrepareForStop() override { engine_->PrepareForStop(); }
  void Stop() override { engine_->Stop(); }
  void OnConfigurationChanged() override { engine_->OnConfigurationChanged(); }

  void HandleCommand(int32_t id, CommandData* record) override {
    switch (id) {
      case QCMD_FILE_LIST_SET:
        if (record) engine_->OnFileListSet(CommandByte(record));
        break;
      case QCMD_REAL_PARTITION_MOUNTED:
        if (record) engine_->OnRealPartitionMounted(static_cast<char16_t>(CommandByte(record)));
        break;
      case QCMD_RELOAD_SETTING:
        if (record && db_ && record->payload_size >= sizeof(ReloadSettingPayload)) {
          auto* p = reinterpret_cast<ReloadSettingPayload*>(record->payload());
          // An update record carries its container's version pair (the
          // revision first) and its kind in the second slot; a setting of
          // the automation interface carries -1 there and no pair.
          int32_t versions[2];
          std::memcpy(versions, p->zero, sizeof versions);
          const bool from_update = versions[0] != 0 || versions[1] != 0;
          const bool loaded =
              p->size >= 0 &&
              engine_->ProcessSecurityDataItem(
                  p->setting_id, from_update ? versions[0] : p->minus_one, p->data,
                  static_cast<uint32_t>(p->size), from_update ? versions : nullptr, *db_);
          p->result = loaded ? 1 : 0;
        }
        break;
      case QCMD_SAVE_STARTUP_SIGNATURES:
        engine_->SaveStartupSignatures();
        break;
      case QCMD_INIT_AV_DRIVER:
        // The payload holds the process names (a vector of wide texts).
        if (record)
          if (auto* names = static_cast<std::vector<std::u16string>*>(CommandPointer(record)))
            engine_->InitAvDriver(*names);
        break;
      default:
        break;
    }
  }

 private:
  DBHandlerGeneric* db_;
  std::unique_ptr<Monitoring> engine_;
};

}  // namespace

void InstallMonitoringHandler() {
  SetHandlerWorkFactory("MonitoringHandler", [](ServiceQueue& queue, const OptionMap& options,
                                                DBHandlerGeneric* db, CallbackSlots& slots) {
    // The crash path appends to the service's log.
    return std::make_unique<MonitoringWork>(queue, slots, db, GetOption(options, u"-log"));
  });
}
