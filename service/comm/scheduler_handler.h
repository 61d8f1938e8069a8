// The remote script handler's work: keeps the scheduled tasks in step with
// the place-5 messages (the jobs the server sends), keeps the checksum of
// each registered task beside its job's message, and reports the tasks'
// state to the server as outgoing messages of type 205.
//
// Every call comes from the service's command loop thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/comm/scheduler_generic.h"
#include "service/frame/lifecycle/handler_work.h"

class DBHandlerGeneric;
class ServiceQueue;

constexpr int32_t kJobStatusMessage = 205;
constexpr int32_t kJobStatusPriority = 10001;
constexpr uint32_t kRemoteControlFeature = 5;

// Where a job's data lives in messaging_props.
inline int64_t RemoteTaskKey(int64_t message_id, int32_t job_id) {
  return message_id * 1000 + job_id;
}

class SchedulerHandler final : public HandlerWork {
 public:
  // The frame is built from the scripts folder, the client id and "Ozv".
  SchedulerHandler(ServiceQueue& queue, DBHandlerGeneric* db, const std::u16string& scripts_folder,
                   const std::string& client_id);
  ~SchedulerHandler() override;

  bool Init() override;
  void OnConfigurationChanged() override;
  void HandleCommand(int32_t id, CommandData* record) override;

  void SynchronizeWithScheduler();
  void ReportExecutionStatus();
  void PostReportMessage(const std::vector<TaskStatus>& records);

  SchedulerGeneric& frame() { return *frame_; }
  bool remote_control() const { return remote_control_; }

 private:
  ServiceQueue& queue_;
  DBHandlerGeneric* db_;
  bool remote_control_ = true;
  std::unique_ptr<SchedulerGeneric> frame_;
};

// Installs the work under "SchedulerHandler".
void InstallSchedulerHandler();
