#include "service/frame/lifecycle/frame_handlers.h"

#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/applog.h"
#include "common/restore_provider.h"
#include "platform/win/sync/sync.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/lifecycle/event_messages.h"
#include "service/frame/lifecycle/frame_features.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/local_message_data.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/messages/queue_store.h"
#include "service/frame/messages/scan_requests.h"
#include "service/frame/messages/virtualization_requests.h"
#include "service/protection/quarantine/quarantine_ops.h"
#include "service/protection/quarantine/restoration.h"

// ---- work factories ----

namespace {

std::mutex g_work_mu;
std::map<std::string, HandlerWorkFactory>& WorkFactories() {  // guarded by g_work_mu
  static std::map<std::string, HandlerWorkFactory> m;
  return m;
}

}  // namespace

void SetHandlerWorkFactory(const std::string& handler_name, HandlerWorkFactory factory) {
  std::lock_guard<std::mutex> g(g_work_mu);
  if (factory)
    WorkFactories()[handler_name] = std::move(factory);
  else
    WorkFactories().erase(handler_name);
}

std::unique_ptr<HandlerWork> CreateHandlerWork(const std::string& handler_name, ServiceQueue& queue,
                                               const OptionMap& options, DBHandlerGeneric* db,
                                               CallbackSlots& slots) {
  HandlerWorkFactory f;
  {
    std::lock_guard<std::mutex> g(g_work_mu);
    auto it = WorkFactories().find(handler_name);
    if (it != WorkFactories().end()) f = it->second;
  }
  std::unique_ptr<HandlerWork> w = f ? f(queue, options, db, slots) : nullptr;
  return w ? std::move(w) : std::make_unique<HandlerWork>();
}

// ---- local message records ----

CommandData* CreateLocalMessageData(std::string_view text, uint32_t duration_ms,
                                    uint32_t second_value, int32_t priority, int32_t place,
                                    HANDLE event) {
  if (text.size() > kMaxCommandPayload - kLocalMessageHead - 1) return nullptr;
  CommandData* record =
      CreateCommandData(static_cast<uint32_t>(kLocalMessageHead + text.size() + 1));
  if (!record) return nullptr;
  auto* p = reinterpret_cast<LocalMessagePayload*>(record->payload());
  p->duration_ms = duration_ms;
  p->second_value = second_value;
  p->priority = priority;
  p->place = place;
  p->event = event;
  std::memcpy(p->text, text.data(), text.size());
  return record;
}

LocalMessagePayload* GetLocalMessagePayload(CommandData* record) {
  if (!record || record->payload_size < kLocalMessageHead + 1) return nullptr;
  auto* p = reinterpret_cast<LocalMessagePayload*>(record->payload());
  // The text must end inside the payload.
  if (std::memchr(p->text, 0, record->payload_size - kLocalMessageHead) == nullptr) return nullptr;
  return p;
}

// ---- RoutedHandler ----

RoutedHandler::RoutedHandler(RoutedHandlerInfo info, std::unique_ptr<HandlerWork> work,
                             ServiceQueue& queue, DBHandlerGeneric* db)
    : info_(std::move(info)), work_(std::move(work)), queue_(queue), db_(db) {}

void RoutedHandler::HandleCommand(int32_t id, CommandData* record) {
  if (info_.honours_stopping) {
    int32_t zero = 0;
    if (!stopping_.compare_exchange_strong(zero, 0)) return;
  }
  if (!OwnPart(id, record)) return;
  if (id == QCMD_CONFIGURATION_CHANGED)
    work_->OnConfigurationChanged();
  else
    work_->HandleCommand(id, record);
}

void RoutedHandler::PrepareForStop() {
  ++stopping_;
  work_->PrepareForStop();
}

namespace {

template <class H = RoutedHandler>
CommandHandler* MakeRouted(RoutedHandlerInfo info, ServiceQueue& queue, const OptionMap& options,
                           DBHandlerGeneric* db, CallbackSlots& slots) {
  auto work = CreateHandlerWork(info.name, queue, options, db, slots);
  return new H(std::move(info), std::move(work), queue, db);
}

// 66 runs a function on the main thread, and the quarantine requests of the
// automation interface (47, 48) are carried out here, engine or not; the
// rest goes to the engine. A setting to reload is answered in every case
// (0 without the engine, and while stopping), since its poster waits for
// the answer.
class MonitoringHandler final : public RoutedHandler {
 public:
  MonitoringHandler(RoutedHandlerInfo info, std::unique_ptr<HandlerWork> work, ServiceQueue& queue,
                    DBHandlerGeneric* db)
      : RoutedHandler(std::move(info), std::move(work), queue, db), events_(db) {}

  void HandleCommand(int32_t id, CommandData* record) override {
    if (id != QCMD_RELOAD_SETTING) return RoutedHandler::HandleCommand(id, record);
    if (!record || record->payload_size < sizeof(ReloadSettingPayload)) return;
    auto* p = reinterpret_cast<ReloadSettingPayload*>(record->payload());
    p->result = 0;
    int32_t zero = 0;
    if (stopping_.compare_exchange_strong(zero, 0)) work_->HandleCommand(id, record);
    if (p->event) SetEvent(p->event);
  }

 protected:
  bool OwnPart(int32_t id, CommandData* record) override {
    if (id == QCMD_MOVE_TO_QUARANTINE || id == QCMD_RESTORE_QUARANTINE) {
      if (record && db_) Quarantine(id, record);
      return false;
    }
    if (id == QCMD_ADD_EVENT_MESSAGE) {
      std::unique_ptr<EventMessageData> event(record && db_ ? TakeEventMessageData(record)
                                                            : nullptr);
      if (!event) return false;
      // A report to analyse goes on to the restoration handler.
      if (std::unique_ptr<AVDetectReport> report = events_.Handle(*event))
        if (CommandData* item = CreateAnalysisItemData(std::move(report)))
          queue_.PostCommand(QCMD_QUEUE_FOR_ANALYSIS, item);
      return false;
    }
    if (id == QCMD_PROTECTION_STATUS_CHANGING) {
      // Before virtual mode starts, monitoring watches what it must.
      constexpr const char* kWho = "MonitoringHandler::HandleCommand";
      applog_write(7, kWho, "SetProtectionStatus: stage 5");
      if (!record || record->payload_size < sizeof(int32_t)) return false;
      applog_write(7, kWho, "SetProtectionStatus: stage 6");
      int32_t status = 0;
      std::memcpy(&status, record->payload(), sizeof status);
      if (status == PROTECTION_ON || status == SESSION_LOCK) {
        if (IMonitoringCalls* mon = GetMonitoringCalls()) {
          mon->SetOption(7, 1);
          mon->SetOption(26, 1);
        }
      }
      applog_write(7, kWho, "SetProtectionStatus: stage 7");
      return false;
    }
    if (id == QCMD_POST_MARKER) {
      // The engine sends the marker through the driver, so that it comes
      // back behind the driver's pending events; without one nothing can
      // be pending and it runs now.
      void* call = TakeCommandPointer(record);
      if (!call) return false;
      IMonitoringCalls* mon = GetMonitoringCalls();
      if (!mon || !mon->PostDriverRequest(reinterpret_cast<uintptr_t>(&RunMarkerCall),
                                          reinterpret_cast<uintptr_t>(call)))
        RunMarkerCall(call);
      return false;
    }
    if (id != QCMD_RUN_ON_MONITORING) return true;
    if (record && record->payload_size >= sizeof(RunOnMonitoringPayload)) {
      RunOnMonitoringPayload p;
      std::memcpy(&p, record->payload(), sizeof p);
      if (p.function) p.function(p.argument);
    }
    return false;
  }

 private:
  EventMessages events_;  // main thread only

  void Quarantine(int32_t id, CommandData* record) {
    QuarantineImpl quarantine(db_->path());
    if (id == QCMD_MOVE_TO_QUARANTINE) {
      std::unique_ptr<QuarantineMoveRequest> rq(TakeMoveToQuarantineData(record));
      if (!rq) return;
      rq->progress = &queue_;
      quarantine.MoveToQuarantine(*rq);  // takes the token
      return;
    }
    std::unique_ptr<QuarantineRestoreRequest> rq(TakeRestoreQuarantineData(record));
    if (!rq) return;
    std::vector<int32_t> results;
    const HANDLE token = rq->token;
    rq->token = nullptr;  // the restore's from here
    quarantine.RestoreQuarantine(
        rq->guids, rq->exclude,
        [this](const std::u16string& path, HANDLE as) {
          AddFileToExcludedList(*db_, &queue_, path, as);
        },
        rq->folder.c_str(), &results, &queue_, token);
  }
};

// The stop event of the analysis goes first, then the counter; Init asks
// for the recovery status check. Provider programs are verified while
// self-protection is on.
class RestorationHandler final : public RoutedHandler {
 public:
  using RoutedHandler::RoutedHandler;
  // The pending count is answered in every case (0 while stopping), since
  // its poster waits for it.
  void HandleCommand(int32_t id, CommandData* record) override {
    RoutedHandler::HandleCommand(id, record);
    if (id == QCMD_GET_ANALYSIS_STATUS) CompleteAnalysisStatusRequest(record, 0);
  }
  bool Init() override {
    FollowSelfProtection();
    work_->Init();
    queue_.PostCommand(QCMD_CHECK_RECOVERY_STATUS, nullptr);
    return true;
  }
  void PrepareForStop() override {
    work_->PrepareForStop();
    ++stopping_;
  }

 protected:
  bool OwnPart(int32_t id, CommandData*) override {
    if (id == QCMD_CONFIGURATION_CHANGED) FollowSelfProtection();
    return true;
  }

 private:
  void FollowSelfProtection() {
    ProviderVerifier::Instance().SetEnabled(IsFeatureEnabled(db_, kFeatureSelfProtection));
  }
  static constexpr uint32_t kFeatureSelfProtection = 20213;
};

// Data requests wait while many approved sources still have chunks to
// upload.
class UploadHandler final : public RoutedHandler {
 public:
  static constexpr int64_t kMaxPendingSources = 128;
  using RoutedHandler::RoutedHandler;

 protected:
  bool OwnPart(int32_t id, CommandData*) override {
    if (id != QCMD_PROCESS_DATA_REQUESTS) return true;
    int64_t n = 0;
    try {
      if (db_ && db_->db()) n = CountPendingUploadSources(*db_);
    } catch (const std::exception& e) {
      applog_write(2, "UploadHandler::HandleCommand", "%s", e.what());
    }
    if (n > kMaxPendingSources) {
      applog_write(1, "UploadHandler::HandleCommand",
                   "Ignored ProcessDataRequestMessages because outgoing queue reached size of %i",
                   static_cast<int>(n));
      return false;
    }
    return true;
  }
};

// Init binds the message store's front end; 33 stores a local notice.
class MessagingHandler final : public RoutedHandler {
 public:
  using RoutedHandler::RoutedHandler;
  ~MessagingHandler() override { Messaging::Instance().Bind(nullptr, nullptr); }
  bool Init() override {
    Messaging::Instance().Bind(db_, &queue_);
    bool ok = work_->Init();
    queue_.PostCommand(QCMD_EXPIRE_UPLOADS, nullptr);
    return ok;
  }

 protected:
  bool OwnPart(int32_t id, CommandData* record) override {
    if (id == QCMD_MESSAGE_ARRIVED || id == QCMD_MESSAGE_UPDATED) {
      // The decoded message stays the record's, which frees it.
      auto* m = static_cast<ArrivedMessage*>(CommandPointer(record));
      if (!m || !m->record) return false;
      if (id == QCMD_MESSAGE_ARRIVED)
        Messaging::Instance().onMessageAvailable(m->record, m->group, true, db_);
      else
        Messaging::Instance().UpdateMessage(m->record, db_);
      return false;
    }
    if (id != QCMD_ADD_LOCAL_MESSAGE) return true;
    LocalMessagePayload* p = GetLocalMessagePayload(record);
    if (!p) return false;
    p->message_id =
        Messaging::Instance().sendLocalMessage(p->text, p->duration_ms, p->priority, p->place, db_);
    if (p->event) SetEvent(p->event);
    return false;
  }
};

}  // namespace

// ---- VykBLDatabaseHandler ----

VykBLDatabaseHandler::VykBLDatabaseHandler(ServiceQueue& queue, DBHandlerGeneric* db,
                                           CallbackSlots& slots)
    : BLDatabaseHandler(&queue, db, &slots), queue_(queue), db_(db) {}

void VykBLDatabaseHandler::PrepareForStop() {
  ++stopping_;
  BLDatabaseHandler::PrepareForStop();
}

void VykBLDatabaseHandler::HandleCommand(int32_t id, CommandData* record) {
  constexpr const char* kWho = "VykBLDatabaseHandler::HandleCommand";
  int32_t zero = 0;
  if (!stopping_.compare_exchange_strong(zero, 0)) {
    if (record) applog_write(2, kWho, "operation %d has not been processed", id);
    return;
  }
  if (id == QCMD_PROCESS_INCOMING_MESSAGES) {
    int64_t p = db_ ? db_->heavyOperationsTime() : 0;
    int64_t now = FrameNowMs();
    applog_write(1, kWho, "Checking for the postpone interval - %lld_%lld",
                 static_cast<long long>(p), static_cast<long long>(now));
    if (!(p != 0 && now >= p && now - p <= kPostponeIntervalMs)) {
      applog_write(1, kWho, "Checking for the postpone interval passed");
      queue_.PostCommand(QCMD_PROCESS_DATA_REQUESTS, nullptr);
    }
  } else if (id == QCMD_APPLY_SERVER_FEATURES) {
    // Not forced, with the trust test, not hidden.
    if (CommandData* mount = CreateRealPartitionRequest(nullptr, false, nullptr, 0, 1, 0))
      queue_.PostCommand(QCMD_MOUNT_REAL_PARTITION, mount);
  }
  BLDatabaseHandler::HandleCommand(id, record);
}

// ---- factories ----

CommandHandler* CreateBLDatabaseHandler(ServiceQueue& q, const OptionMap&, DBHandlerGeneric* db,
                                        CallbackSlots& s) {
  return new VykBLDatabaseHandler(q, db, s);
}
CommandHandler* CreateMessagingHandler(ServiceQueue& q, const OptionMap& o, DBHandlerGeneric* db,
                                       CallbackSlots& s) {
  return MakeRouted<MessagingHandler>({"MessagingHandler", {29, 30, 33}, true}, q, o, db, s);
}
CommandHandler* CreateWebServerHandler(ServiceQueue& q, const OptionMap& o, DBHandlerGeneric* db,
                                       CallbackSlots& s) {
  return MakeRouted({"WebServerHandler", {16, 51, 52, 54, 55}, false}, q, o, db, s);
}
CommandHandler* CreateSchedulerHandler(ServiceQueue& q, const OptionMap& o, DBHandlerGeneric* db,
                                       CallbackSlots& s) {
  return MakeRouted({"SchedulerHandler", {63, 64}, true}, q, o, db, s);
}
CommandHandler* CreateCOMApiHandler(ServiceQueue& q, const OptionMap& o, DBHandlerGeneric* db,
                                    CallbackSlots& s) {
  return MakeRouted({"COMApiHandler", {25, 31, 32, 36}, false}, q, o, db, s);
}
CommandHandler* CreateMonitoringHandler(ServiceQueue& q, const OptionMap& o, DBHandlerGeneric* db,
                                        CallbackSlots& s) {
  return MakeRouted<MonitoringHandler>(
      {"MonitoringHandler", {2, 3, 4, 42, 46, 47, 48, 65, 66, 69, 70}, true}, q, o, db, s);
}
CommandHandler* CreateFullScanHandler(ServiceQueue& q, const OptionMap& o, DBHandlerGeneric* db,
                                      CallbackSlots& s) {
  return MakeRouted({"FullScan", {56, 57}, false}, q, o, db, s);
}
CommandHandler* CreateQuickScanHandler(ServiceQueue& q, const OptionMap& o, DBHandlerGeneric* db,
                                       CallbackSlots& s) {
  return MakeRouted({"QuickScan", {58, 59, 60, 61}, false}, q, o, db, s);
}
CommandHandler* CreateUploadHandler(ServiceQueue& q, const OptionMap& o, DBHandlerGeneric* db,
                                    CallbackSlots& s) {
  return MakeRouted<UploadHandler>({"UploadHandler", {37, 38, 39, 44}, false}, q, o, db, s);
}
CommandHandler* CreateRestorationHandler(ServiceQueue& q, const OptionMap& o, DBHandlerGeneric* db,
                                         CallbackSlots& s) {
  return MakeRouted<RestorationHandler>({"RestorationHandler", {24, 40, 43, 49, 50, 62}, true}, q,
                                        o, db, s);
}
CommandHandler* CreateVirtualizationHandler(ServiceQueue& q, const OptionMap& o,
                                            DBHandlerGeneric* db, CallbackSlots& s) {
  return MakeRouted({"VirtualizationHandler", {5, 6, 7, 8, 9, 10, 11}, true}, q, o, db, s);
}
CommandHandler* CreateSaveFilesHandler(ServiceQueue& q, const OptionMap& o, DBHandlerGeneric* db,
                                       CallbackSlots& s) {
  return MakeRouted({"SaveFilesHandler", {2, 3, 67, 68}, false}, q, o, db, s);
}
