// The Task Scheduler back ends of the remote scripts: the 2.0 interfaces
// (a task folder of the product) and the 1.0 work items (the flat Tasks
// folder). They name the jobs' tasks, register them under the service's
// account, judge an existing task by its checksum, remove them, and
// describe each task's state in a status record for the server.
//
// Used from one thread at a time; connected only between Connect and
// Disconnect. No operation throws.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/tasks/tasks.h"
#include "service/comm/remote_jobs.h"

struct TaskStatus {
  int32_t job_id = 0;
  int64_t message_id = 0;
  uint32_t status_word = 0;
  int64_t last_run = 0;  // ms since 1970 of the local wall-clock time
  int64_t next_run = 0;
  std::u16string checksum;  // of a task just registered
};

struct TaskInfo : TaskStatus {
  std::u16string name;
  std::u16string path;  // 2.0 only
  bool enabled = false;
};

// The status word's fields.
constexpr uint32_t kTaskStateShift = 28;
constexpr uint32_t kTaskOperationShift = 24;
constexpr uint32_t kTaskFailedBit = 1u << 23;
constexpr uint32_t kTaskMissedRunsMask = 0xFFFF;
constexpr uint32_t kTaskStateNone = 15;
constexpr uint32_t kOpCreated = 0, kOpRemoved = 1, kOpUpdated = 2, kOpListed = 3;

class BaseScheduler {
 public:
  BaseScheduler() = default;
  BaseScheduler(const BaseScheduler&) = delete;
  BaseScheduler& operator=(const BaseScheduler&) = delete;
  virtual ~BaseScheduler() = default;

  virtual bool Connect() { return true; }
  virtual void Disconnect() {}
  // filter null: every task of the product.
  virtual void EnumTasks(std::vector<TaskInfo>* out, const std::vector<int64_t>* filter) {
    (void)out;
    (void)filter;
  }
  virtual TaskInfo MakeTaskInfo(int64_t message_id, int32_t job_id) {
    (void)message_id;
    (void)job_id;
    return {};
  }
  virtual std::pair<int64_t, int32_t> ParseTaskName(const TaskInfo& task) {
    (void)task;
    return {0, 0};
  }
  virtual bool RegisterTask(const std::u16string& account, const std::u16string& password,
                            const TaskInfo& task, const RemoteJob& job, TaskStatus* status) {
    (void)account, (void)password, (void)task, (void)job, (void)status;
    return false;
  }
  virtual bool RemoveTask(const TaskInfo& task, TaskStatus* status) {
    (void)task, (void)status;
    return false;
  }
  virtual bool IsTaskEnabled(const TaskInfo& task) {
    (void)task;
    return false;
  }
  virtual void Cleanup() {}
  // "//B " with the batch flag, "//T:n " with a timeout, then the script
  // path in double quotes.
  std::u16string FormatScriptCommandLine(const RemoteJob& job);
  // "cscript.exe" for a console job, else "wscript.exe".
  static std::u16string ScriptHost(const RemoteJob& job);
  // The back end's wait between tries (ms); tests shorten it.
  virtual void Pause(uint32_t ms);
};

class VistaScheduler final : public BaseScheduler {
 public:
  explicit VistaScheduler(const std::u16string& short_name);
  ~VistaScheduler() override;

  bool Connect() override;
  void Disconnect() override;
  void EnumTasks(std::vector<TaskInfo>* out, const std::vector<int64_t>* filter) override;
  TaskInfo MakeTaskInfo(int64_t message_id, int32_t job_id) override;
  std::pair<int64_t, int32_t> ParseTaskName(const TaskInfo& task) override;
  bool RegisterTask(const std::u16string& account, const std::u16string& password,
                    const TaskInfo& task, const RemoteJob& job, TaskStatus* status) override;
  bool RemoveTask(const TaskInfo& task, TaskStatus* status) override;
  bool IsTaskEnabled(const TaskInfo& task) override;
  void Cleanup() override;

  void FormatTaskStatus(const TaskInfo* task, TaskStatus* status, uint32_t operation);
  std::u16string GetJobcheckSum(const TaskInfo& task);
  const std::u16string& folder_path() const { return folder_path_; }

 private:
  std::unique_ptr<ITaskService> service_;
  std::u16string folder_path_;
};

class XPScheduler : public BaseScheduler {
 public:
  explicit XPScheduler(const std::u16string& short_name);
  ~XPScheduler() override;

  bool Connect() override;
  void Disconnect() override;
  void EnumTasks(std::vector<TaskInfo>* out, const std::vector<int64_t>* filter) override;
  TaskInfo MakeTaskInfo(int64_t message_id, int32_t job_id) override;
  std::pair<int64_t, int32_t> ParseTaskName(const TaskInfo& task) override;
  bool RegisterTask(const std::u16string& account, const std::u16string& password,
                    const TaskInfo& task, const RemoteJob& job, TaskStatus* status) override;
  bool RemoveTask(const TaskInfo& task, TaskStatus* status) override;
  bool IsTaskEnabled(const TaskInfo& task) override;

  void FormatTaskStatus(const TaskInfo* task, TaskStatus* status, uint32_t operation);
  std::u16string GetJobcheckSum(const TaskInfo& task);
  const std::u16string& tasks_folder() const { return tasks_folder_; }
  const std::u16string& prefix() const { return prefix_; }

 private:
  std::unique_ptr<ITaskScheduler> scheduler_;
  std::u16string tasks_folder_;
  std::u16string prefix_;
};

// Milliseconds since 1970 of a local DATE / SYSTEMTIME; 0 for none.
int64_t MsFromDate(DATE date);
int64_t MsFromSystemTime(const SYSTEMTIME& st);
