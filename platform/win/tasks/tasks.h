// The Task Scheduler's client side: the calls of its 2.0 model (task
// service, folders, registered tasks, definitions) and of its 1.0 model
// (work items in the Tasks folder), as plain C++ classes with the HRESULTs
// of the real interfaces and no COM runtime. Objects are owned by the
// caller through std::unique_ptr.
//
// Store: a 2.0 task is VYK_ROOT/tasks/<folder path>/<name>.xml (its XML as
// registered), with its run state beside it (<name>.state) and its
// credential (<name>.cred: the account and the account table's digest of
// the password that registered it, root's, mode 0600). A 1.0 work item is
// C:\Windows\Tasks\<name>.job (layout in tasks_v1.cpp); its run state is in
// the file's fixed head. The "Schedule" service (vyk-schedule) runs both.
//
// Connect fails while the service does not run (it holds
// VYK_ROOT/run/schedule.lock). Registering needs a password that logs the
// account on; changing the store needs root (else E_ACCESSDENIED). A
// machine setting "TaskScheduler20" = 0 (VykMachine key) makes the 2.0
// service fail to create (REGDB_E_CLASSNOTREG).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/status.h"
#include "platform/base/wintypes.h"
#include "platform/win/systime.h"

constexpr HRESULT SCHED_S_TASK_READY = 0x00041300;
constexpr HRESULT SCHED_S_TASK_RUNNING = 0x00041301;
constexpr HRESULT SCHED_S_TASK_DISABLED = 0x00041302;
constexpr HRESULT SCHED_S_TASK_HAS_NOT_RUN = 0x00041303;
constexpr HRESULT SCHED_S_TASK_NO_MORE_RUNS = 0x00041304;
constexpr HRESULT SCHED_S_TASK_NOT_SCHEDULED = 0x00041305;
constexpr HRESULT SCHED_S_TASK_TERMINATED = 0x00041306;
constexpr HRESULT SCHED_S_TASK_NO_VALID_TRIGGERS = 0x00041307;
constexpr HRESULT SCHED_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x80041315);
constexpr HRESULT SCHED_E_MALFORMEDXML = static_cast<HRESULT>(0x8004131A);
constexpr HRESULT SCHED_E_TASK_NOT_RUNNING = static_cast<HRESULT>(0x8004130B);
constexpr HRESULT SCHED_E_ACCOUNT_INFORMATION_NOT_SET = static_cast<HRESULT>(0x8004130F);

// ---- 2.0 ----

enum TASK_STATE : int32_t {
  TASK_STATE_UNKNOWN = 0,
  TASK_STATE_DISABLED = 1,
  TASK_STATE_QUEUED = 2,
  TASK_STATE_READY = 3,
  TASK_STATE_RUNNING = 4,
};
enum TASK_TRIGGER_TYPE2 : int32_t {
  TASK_TRIGGER_EVENT = 0,
  TASK_TRIGGER_TIME = 1,
  TASK_TRIGGER_DAILY = 2,
  TASK_TRIGGER_WEEKLY = 3,
  TASK_TRIGGER_MONTHLY = 4,
  TASK_TRIGGER_MONTHLYDOW = 5,
  TASK_TRIGGER_IDLE = 6,
  TASK_TRIGGER_REGISTRATION = 7,
  TASK_TRIGGER_BOOT = 8,
  TASK_TRIGGER_LOGON = 9,
};
constexpr int32_t TASK_ACTION_EXEC = 0;
constexpr int32_t TASK_CREATE = 2;
constexpr int32_t TASK_UPDATE = 4;
constexpr int32_t TASK_CREATE_OR_UPDATE = 6;
constexpr int32_t TASK_LOGON_PASSWORD = 1;
constexpr int32_t TASK_ENUM_HIDDEN = 1;

namespace vyk::tasks {
class XmlElement;
}

// An exec action of a definition.
class IExecAction {
 public:
  std::u16string path, arguments;
  HRESULT put_Path(const std::u16string& v) {
    path = v;
    return S_OK;
  }
  HRESULT put_Arguments(const std::u16string& v) {
    arguments = v;
    return S_OK;
  }
};

class IActionCollection {
 public:
  HRESULT get_Count(int32_t* n) const {
    *n = static_cast<int32_t>(actions.size());
    return S_OK;
  }
  HRESULT Clear() {
    actions.clear();
    return S_OK;
  }
  // Only TASK_ACTION_EXEC (else E_INVALIDARG). The action stays the
  // collection's.
  HRESULT Create(int32_t type, IExecAction** action);
  std::vector<std::unique_ptr<IExecAction>> actions;
};

class IRegistrationInfo {
 public:
  std::u16string description;
  HRESULT put_Description(const std::u16string& v) {
    description = v;
    return S_OK;
  }
};

// One trigger: its kind and boundaries (texts as in the XML).
class ITrigger {
 public:
  TASK_TRIGGER_TYPE2 type = TASK_TRIGGER_TIME;
  std::u16string start_boundary, end_boundary;
  HRESULT get_Type(TASK_TRIGGER_TYPE2* t) const {
    *t = type;
    return S_OK;
  }
  HRESULT get_StartBoundary(std::u16string* v) const {
    *v = start_boundary;
    return S_OK;
  }
  HRESULT get_EndBoundary(std::u16string* v) const {
    *v = end_boundary;
    return S_OK;
  }
  HRESULT put_StartBoundary(const std::u16string& v) {
    start_boundary = v;
    return S_OK;
  }
  HRESULT put_EndBoundary(const std::u16string& v) {
    end_boundary = v;
    return S_OK;
  }
};

class ITriggerCollection {
 public:
  HRESULT get_Count(int32_t* n) const {
    *n = static_cast<int32_t>(triggers.size());
    return S_OK;
  }
  // 1-based; the trigger stays the collection's.
  HRESULT get_Item(int32_t index, ITrigger** trigger);
  std::vector<std::unique_ptr<ITrigger>> triggers;
};

// A task document read into its parts; what the parts do not model
// (settings, principals, other elements) is kept as it came.
class ITaskDefinition {
 public:
  ITaskDefinition();
  ~ITaskDefinition();
  ITaskDefinition(const ITaskDefinition&) = delete;
  ITaskDefinition& operator=(const ITaskDefinition&) = delete;

  // SCHED_E_MALFORMEDXML for a text that is not a task document.
  HRESULT put_XmlText(const std::u16string& xml);
  HRESULT get_XmlText(std::u16string* xml) const;
  HRESULT get_Actions(IActionCollection** actions);
  HRESULT get_Triggers(ITriggerCollection** triggers);
  HRESULT get_RegistrationInfo(IRegistrationInfo** info);

 private:
  friend class ITaskFolder;
  std::unique_ptr<vyk::tasks::XmlElement> doc_;
  IActionCollection actions_;
  ITriggerCollection triggers_;
  IRegistrationInfo registration_;
};

class IRegisteredTask {
 public:
  HRESULT get_Name(std::u16string* name) const;
  HRESULT get_Path(std::u16string* path) const;
  // The XML file as it is now (a hand edit shows).
  HRESULT get_Xml(std::u16string* xml) const;
  HRESULT get_State(TASK_STATE* state) const;
  HRESULT get_Enabled(bool* enabled) const;
  HRESULT get_LastTaskResult(int32_t* result) const;
  // Local wall-clock times; 0 when none.
  HRESULT get_LastRunTime(DATE* date) const;
  HRESULT get_NextRunTime(DATE* date) const;
  HRESULT get_NumberOfMissedRuns(int32_t* count) const;
  HRESULT get_Definition(std::unique_ptr<ITaskDefinition>* definition) const;
  // Asks the service to start the task now (parameters are not used).
  HRESULT Run();

  std::u16string folder_;  // "\a\b" ("\" for the root)
  std::u16string name_;
};

class ITaskFolder {
 public:
  HRESULT get_Path(std::u16string* path) const {
    *path = path_;
    return S_OK;
  }
  // Paths are absolute ("\a\b") or relative to this folder.
  HRESULT GetFolder(const std::u16string& path, std::unique_ptr<ITaskFolder>* folder) const;
  // Every missing level is made; an existing folder:
  // HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) and no folder.
  HRESULT CreateFolder(const std::u16string& path, std::unique_ptr<ITaskFolder>* folder) const;
  // A folder holding tasks or folders: HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY).
  HRESULT DeleteFolder(const std::u16string& path) const;
  // The folder's tasks in name order; hidden ones only with TASK_ENUM_HIDDEN.
  HRESULT GetTasks(int32_t flags, std::vector<std::unique_ptr<IRegisteredTask>>* tasks) const;
  HRESULT GetTask(const std::u16string& path, std::unique_ptr<IRegisteredTask>* task) const;
  HRESULT RegisterTask(const std::u16string& path, const std::u16string& xml, int32_t flags,
                       const std::u16string& user, const std::u16string& password,
                       int32_t logon_type, std::unique_ptr<IRegisteredTask>* task) const;
  HRESULT RegisterTaskDefinition(const std::u16string& path, const ITaskDefinition& definition,
                                 int32_t flags, const std::u16string& user,
                                 const std::u16string& password, int32_t logon_type,
                                 std::unique_ptr<IRegisteredTask>* task) const;
  HRESULT DeleteTask(const std::u16string& name) const;

  std::u16string path_ = u"\\";
};

class ITaskService {
 public:
  // Local machine only; SCHED_E_SERVICE_NOT_RUNNING while "Schedule" does
  // not run.
  HRESULT Connect();
  HRESULT get_Connected(bool* connected) const {
    *connected = connected_;
    return S_OK;
  }
  HRESULT GetFolder(const std::u16string& path, std::unique_ptr<ITaskFolder>* folder) const;
  HRESULT NewTask(std::unique_ptr<ITaskDefinition>* definition) const;

 private:
  bool connected_ = false;
};

// The 2.0 class: REGDB_E_CLASSNOTREG when the machine turns it off.
HRESULT CreateTaskService(std::unique_ptr<ITaskService>* service);

// ---- 1.0 ----

constexpr WORD TASK_TIME_TRIGGER_ONCE = 0;
constexpr WORD TASK_TIME_TRIGGER_DAILY = 1;
constexpr WORD TASK_TIME_TRIGGER_WEEKLY = 2;
constexpr WORD TASK_TIME_TRIGGER_MONTHLYDATE = 3;
constexpr WORD TASK_TIME_TRIGGER_MONTHLYDOW = 4;
constexpr WORD TASK_EVENT_TRIGGER_ON_IDLE = 5;
constexpr WORD TASK_EVENT_TRIGGER_AT_SYSTEMSTART = 6;
constexpr WORD TASK_EVENT_TRIGGER_AT_LOGON = 7;

constexpr DWORD TASK_TRIGGER_FLAG_HAS_END_DATE = 0x1;
constexpr DWORD TASK_TRIGGER_FLAG_KILL_AT_DURATION_END = 0x2;
constexpr DWORD TASK_TRIGGER_FLAG_DISABLED = 0x4;

constexpr DWORD TASK_FLAG_DISABLED = 0x4;
constexpr DWORD TASK_FLAG_START_ONLY_IF_IDLE = 0x10;
constexpr DWORD TASK_FLAG_DONT_START_IF_ON_BATTERIES = 0x40;
constexpr DWORD TASK_FLAG_KILL_IF_GOING_ON_BATTERIES = 0x80;
constexpr DWORD TASK_FLAG_HIDDEN = 0x200;

struct DAILY {
  WORD DaysInterval;
};
struct WEEKLY {
  WORD WeeksInterval;
  WORD rgfDaysOfTheWeek;
};
struct MONTHLYDATE {
  DWORD rgfDays;
  WORD rgfMonths;
};
struct MONTHLYDOW {
  WORD wWhichWeek;
  WORD rgfDaysOfTheWeek;
  WORD rgfMonths;
};
union TRIGGER_TYPE_UNION {
  DAILY Daily;
  WEEKLY Weekly;
  MONTHLYDATE MonthlyDate;
  MONTHLYDOW MonthlyDOW;
};

struct TASK_TRIGGER {
  WORD cbTriggerSize;
  WORD Reserved1;
  WORD wBeginYear;
  WORD wBeginMonth;
  WORD wBeginDay;
  WORD wEndYear;
  WORD wEndMonth;
  WORD wEndDay;
  WORD wStartHour;
  WORD wStartMinute;
  DWORD MinutesDuration;
  DWORD MinutesInterval;
  DWORD rgFlags;
  WORD TriggerType;
  TRIGGER_TYPE_UNION Type;
  WORD Reserved2;
  WORD wRandomMinutesInterval;
};
static_assert(sizeof(TASK_TRIGGER) == 48);

class ITaskTrigger {
 public:
  HRESULT SetTrigger(const TASK_TRIGGER* trigger);
  HRESULT GetTrigger(TASK_TRIGGER* trigger) const;
  TASK_TRIGGER* slot_ = nullptr;  // the task's copy
};

// One work item; Save writes it (IPersistFile's Save of the item's file).
class ITask {
 public:
  ITask();
  ~ITask();
  ITask(const ITask&) = delete;
  ITask& operator=(const ITask&) = delete;

  HRESULT SetApplicationName(const std::u16string& v);
  HRESULT GetApplicationName(std::u16string* v) const;
  HRESULT SetParameters(const std::u16string& v);
  HRESULT GetParameters(std::u16string* v) const;
  // The password must log the account on (checked at Save).
  HRESULT SetAccountInformation(const std::u16string& account, const std::u16string& password);
  HRESULT GetAccountInformation(std::u16string* account) const;
  HRESULT SetMaxRunTime(DWORD ms);
  HRESULT GetMaxRunTime(DWORD* ms) const;
  HRESULT SetPriority(DWORD priority);
  HRESULT GetPriority(DWORD* priority) const;
  HRESULT SetErrorRetryCount(WORD count);
  HRESULT SetErrorRetryInterval(WORD minutes);
  HRESULT SetFlags(DWORD flags);
  HRESULT GetFlags(DWORD* flags) const;
  // One trigger is kept (index 0).
  HRESULT CreateTrigger(WORD* index, std::unique_ptr<ITaskTrigger>* trigger);
  HRESULT GetTriggerCount(WORD* count) const;
  HRESULT GetTrigger(WORD index, std::unique_ptr<ITaskTrigger>* trigger);
  // SCHED_S_TASK_* as the task stands.
  HRESULT GetStatus(HRESULT* status) const;
  // S_OK with the last exit code; SCHED_S_TASK_HAS_NOT_RUN when never run.
  HRESULT GetExitCode(DWORD* code) const;
  // Local times; SCHED_S_TASK_HAS_NOT_RUN / SCHED_S_TASK_NO_MORE_RUNS with
  // a zero time where there is none.
  HRESULT GetMostRecentRunTime(SYSTEMTIME* st) const;
  HRESULT GetNextRunTime(SYSTEMTIME* st) const;
  HRESULT Run();
  // IPersistFile::Save: the work item's file (file name null).
  HRESULT Save(const char16_t* file, BOOL remember);

  struct Data;
  std::unique_ptr<Data> d_;
  std::u16string name_;
};

class ITaskScheduler {
 public:
  // Work item names ("x.job" files of the Tasks folder, without ".job").
  HRESULT Enum(std::vector<std::u16string>* names) const;
  HRESULT Activate(const std::u16string& name, std::unique_ptr<ITask>* task) const;
  // An existing item: HRESULT_FROM_WIN32(ERROR_FILE_EXISTS).
  HRESULT NewWorkItem(const std::u16string& name, std::unique_ptr<ITask>* task) const;
  HRESULT Delete(const std::u16string& name) const;
};

HRESULT CreateTaskScheduler(std::unique_ptr<ITaskScheduler>* scheduler);

namespace vyk::tasks {

// The service's lock: held while "Schedule" runs. Taken by vyk-schedule
// (and by tests that stand in for it); released with the object.
class ServiceLock {
 public:
  ServiceLock();
  ~ServiceLock();
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
bool service_running();

// Run state of a task, kept by the service.
struct RunState {
  int64_t last_run = 0;  // local FILETIME ticks; 0 never
  int64_t next_run = 0;  // local FILETIME ticks; 0 none
  int32_t last_result = 0;
  int32_t missed_runs = 0;
  bool running = false;
  bool has_run = false;
  bool run_requested = false;
};

// For the service: every 2.0 task as (folder, name), its state, the file
// of a 1.0 work item. Host paths.
std::string store_root();
std::string v1_folder();
bool read_state(const std::string& state_file, RunState* state);
bool write_state(const std::string& state_file, const RunState& state);

// A 1.0 work item's run state (the file's head) and credential file.
bool read_job_state(const std::string& name, RunState* state);
bool write_job_head(const std::string& name, const RunState& state);
std::string v1_credential_file(const std::string& name);

// The credential of a task: the account, and whether the password it was
// registered with still logs the account on.
std::optional<std::string> credential_account(const std::string& cred_file);
bool credential_valid(const std::string& cred_file);

}  // namespace vyk::tasks
