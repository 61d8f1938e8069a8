// The scheduler frame of the remote scripts: chooses the Task Scheduler
// back end, owns the local account the scripts run under (its name, its
// password derived from the installation's account key, its creation with
// batch logon right, its deletion), writes each job's script file, brings
// the tasks in line with the jobs, lists their state, and removes scripts,
// tasks, account and profile when the service is removed.
//
// Used on one thread at a time; holds no lock.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/comm/remote_jobs.h"
#include "service/comm/task_schedulers.h"

// The account's password for the time of one use: MD5 over the UTF-16LE of
// account name + client id + account key, 32 uppercase hex characters.
// Never stored; wiped when the object goes.
class vyk_password_generator {
 public:
  vyk_password_generator(const std::u16string& account, const std::u16string& client_id);
  ~vyk_password_generator();
  vyk_password_generator(const vyk_password_generator&) = delete;
  vyk_password_generator& operator=(const vyk_password_generator&) = delete;
  const std::u16string& password() const { return password_; }

 private:
  std::u16string password_;
};

// The installation's account key: a GUID text of 38 characters made with
// CryptGenRandom, in "Remote.key" of the service's data folder (root and
// the admin group may read it). Made when it is missing; empty when it can
// neither be read nor made.
std::u16string LoadOrCreateAccountKey();

class SchedulerGeneric {
 public:
  SchedulerGeneric(const std::u16string& scripts_folder, const std::u16string& client_id,
                   const std::u16string& short_name);
  ~SchedulerGeneric();
  SchedulerGeneric(const SchedulerGeneric&) = delete;
  SchedulerGeneric& operator=(const SchedulerGeneric&) = delete;

  bool IsSchedulerServiceEnabled();
  bool IsScriptHostDisabled();
  // True when this call created the account.
  bool CreateVykAccount();
  bool DeleteVykAccount();
  void ExtractScript(RemoteJob& job);
  bool RemoveScript(int64_t message_id, int32_t job_id);
  bool RemoveScript(const TaskInfo& task);
  std::vector<TaskStatus> Synchronize(const std::vector<RemoteJob>& jobs, bool remote_control);
  std::vector<TaskStatus> EnumTasksStatus(const std::vector<int64_t>& message_ids);
  void Cleanup();

  // The script document of a job, TABs removed.
  std::string ScriptDocument(const RemoteJob& job) const;
  static std::u16string MakeAccountName(const std::u16string& short_name);

  const std::u16string& account_name() const { return account_name_; }
  const std::u16string& scripts_folder() const { return scripts_folder_; }
  BaseScheduler* back_end() const { return back_end_.get(); }

 private:
  std::u16string scripts_folder_;
  std::unique_ptr<BaseScheduler> back_end_;
  std::u16string account_name_;
  std::u16string client_id_;
  std::u16string short_name_;
};
