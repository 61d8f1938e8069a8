#include "service/comm/scheduler_handler.h"

#include "common/applog.h"
#include "platform/base/utf.h"
#include "platform/com/hostapi_table.h"
#include "service/comm/comm_codec.h"
#include "service/comm/comm_records.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/hostapi/launch_permission.h"
#include "service/frame/lifecycle/service_generic.h"
#include "service/frame/lifecycle/service_wrapper.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/incoming_commands.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/store/product_paths.h"

namespace {

constexpr uint32_t kLaunchMask =
    COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL | COM_RIGHTS_ACTIVATE_LOCAL;

}  // namespace

SchedulerHandler::SchedulerHandler(ServiceQueue& queue, DBHandlerGeneric* db,
                                   const std::u16string& scripts_folder,
                                   const std::string& client_id)
    : queue_(queue),
      db_(db),
      frame_(std::make_unique<SchedulerGeneric>(scripts_folder, vyk::u16(client_id), u"Ozv")) {}

SchedulerHandler::~SchedulerHandler() = default;

bool SchedulerHandler::Init() {
  remote_control_ = IsFeatureEnabled(db_, kRemoteControlFeature);
  queue_.PostCommand(QCMD_SCHEDULER_SYNCHRONIZE, nullptr);
  return true;
}

void SchedulerHandler::OnConfigurationChanged() {
  const bool on = IsFeatureEnabled(db_, kRemoteControlFeature);
  if (on == remote_control_) return;
  remote_control_ = on;
  SynchronizeWithScheduler();
}

void SchedulerHandler::HandleCommand(int32_t id, CommandData*) {
  const char* func = "SchedulerHandler::HandleCommand";
  if (id == QCMD_SCHEDULER_SYNCHRONIZE) {
    applog_write(1, func, "SchedulerSynchronize request arrived");
    SynchronizeWithScheduler();
  } else if (id == QCMD_SCHEDULER_REPORT_STATUS) {
    applog_write(1, func, "SchedulerReportExecutionStatus request arrived");
    ReportExecutionStatus();
  }
}

void SchedulerHandler::SynchronizeWithScheduler() {
  const char* func = "SchedulerHandler::SynchronizeWithScheduler";
  applog_write(1, func, "Checking for scheduler and WSH status");
  if (!frame_->IsSchedulerServiceEnabled() || frame_->IsScriptHostDisabled()) {
    applog_write(1, func, "Checking for scheduler and WSH status - failed, aborting operation");
    PostReportMessage({});
    return;
  }
  applog_write(1, func, "Checking for remote control enabled");
  if (!remote_control_) {
    applog_write(1, func, "Checking for remote control enabled - disabled");
    frame_->DeleteVykAccount();
  } else if (frame_->CreateVykAccount()) {
    applog_write(1, func, "Checking for remote control enabled - enabled");
    // The class identifier of the automation object, in registry form.
    const std::u16string appid = vyk::u16(hostapi::kClsid);
    if (ChangeAppIdLaunchPermission(appid.c_str(), frame_->account_name().c_str(), true,
                                    kLaunchMask) != 0)
      applog_write(1, func, "Cannot apply DCOM security");
  }
  applog_write(1, func, "Start exctracting remote execution messages");
  std::vector<int64_t> ids;
  std::vector<std::u16string> contents;
  if (!db_ || !MsgListMessagesContentsByPlaces(*db_, {kSchedulerPlace}, &ids, &contents) ||
      contents.empty())
    return;
  applog_write(1, func, "%i messages matched", static_cast<int>(contents.size()));
  std::vector<RemoteJob> jobs;
  for (size_t i = 0; i < contents.size() && i < ids.size(); ++i) {
    RemoteExecutionReport report;
    if (!report.load_xml(contents[i]) || report.jobs.empty()) {
      applog_write(1, func, "Could not load message - %s", vyk::u8(contents[i]).c_str());
      continue;
    }
    for (RemoteJob& job : report.jobs) {
      job.message_id = ids[i];
      std::vector<int32_t> props{0};
      std::vector<std::u16string> values;
      if (GetMessageProps(*db_, RemoteTaskKey(job.message_id, job.job_id), props, &values) &&
          !values.empty())
        job.stored_checksum = values[0];
      jobs.push_back(std::move(job));
    }
  }
  std::vector<TaskStatus> statuses = frame_->Synchronize(jobs, remote_control_);
  if (statuses.empty()) return;
  PostReportMessage(statuses);
  for (const TaskStatus& s : statuses)
    if (!s.checksum.empty())
      SetMessageProps(*db_, RemoteTaskKey(s.message_id, s.job_id), {0}, {s.checksum});
}

void SchedulerHandler::ReportExecutionStatus() {
  std::vector<int64_t> ids;
  if (!db_ || !MsgListMessagesByPlaces(*db_, {kSchedulerPlace}, &ids)) {
    applog_write(3, "SchedulerHandler::ReportExecutionStatus",
                 "MsgListMessagesByPlaces returned error");
    return;
  }
  PostReportMessage(frame_->EnumTasksStatus(ids));
}

void SchedulerHandler::PostReportMessage(const std::vector<TaskStatus>& records) {
  const char* func = "SchedulerHandler::PostReportMessage";
  applog_write(1, func, "Try to collect and post reports to server");
  std::vector<int64_t> ids;
  for (const TaskStatus& r : records) ids.push_back(r.message_id);
  std::vector<int64_t> arrivals;
  std::vector<int32_t> places;
  if (db_ && !ids.empty() && !MsgGetArrivalsAndPlacesById(*db_, ids, &arrivals, &places))
    ids.clear();
  std::vector<job_status> items;
  for (const TaskStatus& r : records) {
    job_status item{};
    item.message_id = r.message_id;
    item.job_id = r.job_id;
    item.status_word = static_cast<int32_t>(r.status_word);
    item.last_run = r.last_run;
    item.next_run = r.next_run;
    for (size_t i = 0; i < ids.size() && i < arrivals.size(); ++i)
      if (ids[i] == r.message_id) {
        item.arrival = arrivals[i];
        break;
      }
    items.push_back(item);
  }
  applog_write(1, func, "Posting reports to server - %i items", static_cast<int>(items.size()));
  if (db_) {
    job_status_list list{static_cast<u_int>(items.size()), items.data()};
    message_key key{};
    key.kind = 1;
    EncodeAndAddMessage(*db_, "outgoing", kJobStatusMessage, CommCodec(xdr_job_status_list), &key,
                        kJobStatusPriority, GetUnixTimeMs() + kDayMs, &list, 0, 0);
  }
  queue_.PostCommand(QCMD_SEND_OUTGOING_MESSAGES, nullptr);
}

void InstallSchedulerHandler() {
  SetHandlerWorkFactory("SchedulerHandler",
                        [](ServiceQueue& queue, const OptionMap&, DBHandlerGeneric* db,
                           CallbackSlots&) -> std::unique_ptr<HandlerWork> {
                          return std::make_unique<SchedulerHandler>(
                              queue, db, GetProductPaths().remote_folder, ServiceClientId());
                        });
  SetRemoteScriptsCalls({[] { LoadOrCreateAccountKey(); },
                         [] {
                           SchedulerGeneric frame(GetProductPaths().remote_folder,
                                                  vyk::u16(ServiceClientId()), u"Ozv");
                           frame.Cleanup();
                         }});
}
