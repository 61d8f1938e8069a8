#include "service/comm/task_schedulers.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "common/applog.h"
#include "common/win_paths.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/sync/sync.h"
#include "service/comm/digests.h"

namespace {

std::u16string Format(const char* fmt, int64_t message_id, int32_t job_id) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, static_cast<long long>(message_id), static_cast<int>(job_id));
  return vyk::u16(buf);
}

// "%lld_%i" as the whole text; {0, 0} otherwise.
std::pair<int64_t, int32_t> ParseIds(std::u16string_view text) {
  std::string s = vyk::u8(text);
  long long m = 0;
  int j = 0, used = 0;
  if (std::sscanf(s.c_str(), "%lld_%i%n", &m, &j, &used) != 2 ||
      static_cast<size_t>(used) != s.size())
    return {0, 0};
  return {m, j};
}

uint32_t State(uint32_t state) { return state << kTaskStateShift; }
uint32_t Operation(uint32_t op) { return op << kTaskOperationShift; }

// A task that has not run has no result to report.
bool Failed(int64_t result) { return result != 0 && result != SCHED_S_TASK_HAS_NOT_RUN; }

std::u16string Checksum(const void* data, size_t size) {
  return vyk::u16(Md5HexDigest(data, size));
}

bool InFilter(const std::vector<int64_t>* filter, int64_t id) {
  return !filter || std::find(filter->begin(), filter->end(), id) != filter->end();
}

// Every filter id no listed task carries: one record with identifiers 0.
template <class Format>
void AddMissing(std::vector<TaskInfo>* out, const std::vector<int64_t>* filter, Format format) {
  if (!filter) return;
  std::set<int64_t> listed;
  for (const TaskInfo& t : *out) listed.insert(t.message_id);
  for (int64_t id : *filter)
    if (!listed.count(id)) {
      TaskInfo missing;
      format(&missing);
      out->push_back(std::move(missing));
      listed.insert(id);
    }
}

}  // namespace

int64_t MsFromSystemTime(const SYSTEMTIME& st) {
  if (st.wYear == 0) return 0;
  FILETIME ft{};
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  return vyk::win::ms_from_ticks(vyk::filetime_ticks(ft));
}

int64_t MsFromDate(DATE date) {
  if (date == 0) return 0;
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(date, &st)) return 0;
  return MsFromSystemTime(st);
}

// ---- shared ----

std::u16string BaseScheduler::FormatScriptCommandLine(const RemoteJob& job) {
  std::u16string line;
  if (job.batch) line += u"//B ";
  if (job.timeout != 0) {
    char buf[200];
    int n = std::snprintf(buf, sizeof buf, "//T:%i ", job.timeout);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
      applog_write(3, "BaseScheduler::FormatScriptCommandLine", "StringCbPrintf returned error");
    else
      line += vyk::u16(buf);
  }
  line += u"\"" + job.script_path + u"\"";
  return line;
}

std::u16string BaseScheduler::ScriptHost(const RemoteJob& job) {
  return job.console ? u"cscript.exe" : u"wscript.exe";
}

void BaseScheduler::Pause(uint32_t ms) { Sleep(ms); }

// ---- 2.0 ----

VistaScheduler::VistaScheduler(const std::u16string& short_name)
    : folder_path_((u"\\Karvesto\\" + short_name + u"\\Remote").substr(0, 200)) {}

VistaScheduler::~VistaScheduler() = default;

bool VistaScheduler::Connect() {
  const char* func = "VistaScheduler::Connect";
  if (service_) {
    applog_write(4, func, "Second try to connect to TS");
    return true;
  }
  if (HRESULT hr = CreateTaskService(&service_); FAILED(hr)) {
    applog_write(4, func, "CoCreateInstance failed - %i", static_cast<int>(hr));
    return false;
  }
  if (HRESULT hr = service_->Connect(); FAILED(hr)) {
    applog_write(2, func, "Connect failed - %i", static_cast<int>(hr));
    service_.reset();
    return false;
  }
  std::unique_ptr<ITaskFolder> root;
  if (HRESULT hr = service_->GetFolder(u"\\", &root); FAILED(hr)) {
    applog_write(2, func, "Cannot access root folder - %i", static_cast<int>(hr));
    return true;
  }
  std::unique_ptr<ITaskFolder> folder;
  HRESULT hr = root->CreateFolder(folder_path_, &folder);
  if (!folder) applog_write(3, func, "Error creating folder - %i", static_cast<int>(hr));
  return true;
}

void VistaScheduler::Disconnect() {
  if (!service_) applog_write(3, "VistaScheduler::Disconnect", "Disconnecting invalid object");
  service_.reset();
}

void VistaScheduler::FormatTaskStatus(const TaskInfo* task, TaskStatus* status,
                                      uint32_t operation) {
  const char* func = "VistaScheduler::FormatTaskStatus";
  if (!status) return;
  status->status_word |= Operation(operation);
  if (task) {
    status->job_id = task->job_id;
    status->message_id = task->message_id;
  }
  std::unique_ptr<ITaskFolder> root;
  std::unique_ptr<IRegisteredTask> t;
  if (!task || !service_ || FAILED(service_->GetFolder(u"\\", &root))) {
    status->status_word |= State(kTaskStateNone);
    return;
  }
  if (HRESULT hr = root->GetTask(task->path, &t); FAILED(hr)) {
    applog_write(3, func, "GetTask returned error - %i", static_cast<int>(hr));
    status->status_word |= State(kTaskStateNone);
    return;
  }
  TASK_STATE state{};
  if (HRESULT hr = t->get_State(&state); FAILED(hr))
    applog_write(3, func, "get_State returned error - %i", static_cast<int>(hr));
  else if (state >= 1 && state <= 4)
    status->status_word |= State(static_cast<uint32_t>(state));
  int32_t result = 0;
  if (HRESULT hr = t->get_LastTaskResult(&result); FAILED(hr))
    applog_write(3, func, "get_LastTaskResult returned error - %i", static_cast<int>(hr));
  else if (Failed(result))
    status->status_word |= kTaskFailedBit;
  DATE date = 0;
  if (HRESULT hr = t->get_LastRunTime(&date); FAILED(hr))
    applog_write(3, func, "get_LastRunTime returned error - %i", static_cast<int>(hr));
  else
    status->last_run = MsFromDate(date);
  if (HRESULT hr = t->get_NextRunTime(&date); FAILED(hr))
    applog_write(3, func, "get_NextRunTime returned error - %i", static_cast<int>(hr));
  else
    status->next_run = MsFromDate(date);
  int32_t missed = 0;
  if (HRESULT hr = t->get_NumberOfMissedRuns(&missed); FAILED(hr))
    applog_write(3, func, "get_NumberOfMissedRuns returned error - %i", static_cast<int>(hr));
  else
    status->status_word |= static_cast<uint32_t>(missed) & kTaskMissedRunsMask;
}

std::u16string VistaScheduler::GetJobcheckSum(const TaskInfo& task) {
  std::unique_ptr<ITaskFolder> root;
  std::unique_ptr<IRegisteredTask> t;
  std::u16string xml;
  HRESULT hr = E_FAIL;
  if (service_ && SUCCEEDED(hr = service_->GetFolder(u"\\", &root)) &&
      SUCCEEDED(hr = root->GetTask(task.path, &t)) && SUCCEEDED(hr = t->get_Xml(&xml)))
    return Checksum(xml.data(), xml.size() * sizeof(char16_t));
  applog_write(3, "VistaScheduler::GetJobcheckSum", "get_Xml returned error - %i",
               static_cast<int>(hr));
  return {};
}

void VistaScheduler::EnumTasks(std::vector<TaskInfo>* out, const std::vector<int64_t>* filter) {
  const char* func = "VistaScheduler::EnumTasks";
  if (!service_) return;
  std::unique_ptr<ITaskFolder> folder;
  if (HRESULT hr = service_->GetFolder(folder_path_, &folder); FAILED(hr)) {
    applog_write(3, func, "GetFolder returned error - %i", static_cast<int>(hr));
  } else {
    out->clear();
    std::vector<std::unique_ptr<IRegisteredTask>> tasks;
    if (HRESULT hr2 = folder->GetTasks(TASK_ENUM_HIDDEN, &tasks); FAILED(hr2)) {
      applog_write(3, func, "GetTasks returned error - %i", static_cast<int>(hr2));
    } else {
      for (const auto& t : tasks) {
        TaskInfo info;
        if (HRESULT h = t->get_Name(&info.name); FAILED(h)) {
          applog_write(3, func, "get_Name returned error - %i", static_cast<int>(h));
          out->push_back(std::move(info));
          continue;
        }
        auto [message_id, job_id] = ParseTaskName(info);
        if (!InFilter(filter, message_id)) continue;
        if (HRESULT h = t->get_Path(&info.path); FAILED(h))
          applog_write(3, func, "get_Path returned error - %i", static_cast<int>(h));
        TASK_STATE state{};
        if (HRESULT h = t->get_State(&state); FAILED(h))
          applog_write(3, func, "get_State returned error - %i", static_cast<int>(h));
        info.enabled = state != TASK_STATE_UNKNOWN && state != TASK_STATE_DISABLED;
        info.message_id = message_id;
        info.job_id = job_id;
        TaskStatus status;
        FormatTaskStatus(&info, &status, kOpListed);
        static_cast<TaskStatus&>(info) = status;
        out->push_back(std::move(info));
      }
    }
  }
  AddMissing(out, filter, [this](TaskInfo* t) { FormatTaskStatus(nullptr, t, kOpListed); });
}

TaskInfo VistaScheduler::MakeTaskInfo(int64_t message_id, int32_t job_id) {
  TaskInfo t;
  t.name = Format("%lld_%i", message_id, job_id);
  t.path = folder_path_ + u"\\" + t.name;
  t.message_id = message_id;
  t.job_id = job_id;
  t.enabled = true;
  return t;
}

std::pair<int64_t, int32_t> VistaScheduler::ParseTaskName(const TaskInfo& task) {
  return ParseIds(task.name);
}

bool VistaScheduler::RegisterTask(const std::u16string& account, const std::u16string& password,
                                  const TaskInfo& task, const RemoteJob& job, TaskStatus* status) {
  const char* func = "VistaScheduler::RegisterTask";
  if (!service_) {
    applog_write(1, func, "Scheduler connection is null");
    return false;
  }
  std::unique_ptr<ITaskFolder> root;
  if (HRESULT hr = service_->GetFolder(u"\\", &root); FAILED(hr)) {
    applog_write(3, func, "Cannot get vyk folder - %i", static_cast<int>(hr));
    return false;
  }
  std::unique_ptr<IRegisteredTask> existing;
  if (SUCCEEDED(root->GetTask(task.path, &existing))) {
    if (GetJobcheckSum(task) == job.stored_checksum) {
      applog_write(1, func, "Existing task is correct - no need to update it");
      return true;
    }
    applog_write(1, func, "Existing task is NOT correct - will update it");
    FormatTaskStatus(&task, status, kOpUpdated);
  }
  applog_write(1, func, "Registering task %s under account %s", vyk::u8(task.name).c_str(),
               vyk::u8(account).c_str());
  // The schedule document brings its triggers, settings and registration
  // data; its own actions never reach the store, so nothing but the script
  // host can run even for a moment.
  std::unique_ptr<ITaskDefinition> def;
  HRESULT hr = service_->NewTask(&def);
  if (SUCCEEDED(hr)) hr = def->put_XmlText(job.schedule);
  if (FAILED(hr)) {
    applog_write(3, func, "RegisterTask failed - %i", static_cast<int>(hr));
    return false;
  }
  IActionCollection* actions = nullptr;
  if (HRESULT h = def->get_Actions(&actions); FAILED(h)) {
    applog_write(3, func, "get_Actions returned error - %i", static_cast<int>(h));
    return false;
  }
  actions->Clear();
  IExecAction* exec = nullptr;
  if (HRESULT h = actions->Create(TASK_ACTION_EXEC, &exec); FAILED(h)) {
    applog_write(3, func, "Create returned error - %i", static_cast<int>(h));
    return false;
  }
  IRegistrationInfo* info = nullptr;
  if (HRESULT h = def->get_RegistrationInfo(&info); FAILED(h))
    applog_write(3, func, "get_RegistrationInfo returned error - %i", static_cast<int>(h));
  else
    info->put_Description(task.name);

  bool run_now = false;
  ITriggerCollection* triggers = nullptr;
  ITrigger* trigger = nullptr;
  if (HRESULT h = def->get_Triggers(&triggers); FAILED(h)) {
    applog_write(3, func, "get_Triggers returned error - %i", static_cast<int>(h));
  } else if (HRESULT h2 = triggers->get_Item(1, &trigger); FAILED(h2)) {
    applog_write(3, func, "Item returned error - %i", static_cast<int>(h2));
  } else {
    std::u16string start_text, end_text;
    SYSTEMTIME start{}, end{};
    if (HRESULT h3 = trigger->get_EndBoundary(&end_text); FAILED(h3))
      applog_write(3, func, "get_EndBoundary returned error - %i", static_cast<int>(h3));
    else if (!end_text.empty())
      end = ParseDateTime(end_text);
    if (HRESULT h3 = trigger->get_StartBoundary(&start_text); FAILED(h3))
      applog_write(3, func, "get_StartBoundary returned error - %i", static_cast<int>(h3));
    else if (!start_text.empty())
      start = ParseDateTime(start_text);
    if (job.utc) {
      SYSTEMTIME local{};
      if (start.wYear && SystemTimeToTzSpecificLocalTime(nullptr, &start, &local)) start = local;
      if (end.wYear && SystemTimeToTzSpecificLocalTime(nullptr, &end, &local)) end = local;
      auto zulu = [](std::u16string t) { return !t.empty() && t.back() != u'Z' ? t + u"Z" : t; };
      if (!start_text.empty())
        if (HRESULT h3 = trigger->put_StartBoundary(zulu(start_text)); FAILED(h3))
          applog_write(3, func, "put_StartBoundary returned error - %i", static_cast<int>(h3));
      if (!end_text.empty())
        if (HRESULT h3 = trigger->put_EndBoundary(zulu(end_text)); FAILED(h3))
          applog_write(3, func, "put_EndBoundary returned error - %i", static_cast<int>(h3));
    }
    TASK_TRIGGER_TYPE2 type{};
    if (SUCCEEDED(trigger->get_Type(&type)) && type == TASK_TRIGGER_TIME && start.wYear &&
        end.wYear) {
      FILETIME s{}, e{};
      const int64_t now = vyk::win::local_now_ticks();
      if (SystemTimeToFileTime(&start, &s) && SystemTimeToFileTime(&end, &e) &&
          vyk::filetime_ticks(s) <= now && now <= vyk::filetime_ticks(e)) {
        applog_write(1, func, "Task is to be executed right now");
        run_now = true;
      }
    }
  }
  if (HRESULT h = exec->put_Path(ScriptHost(job)); FAILED(h))
    applog_write(3, func, "put_Path returned error - %i", static_cast<int>(h));
  if (HRESULT h = exec->put_Arguments(FormatScriptCommandLine(job)); FAILED(h))
    applog_write(3, func, "put_Arguments returned error - %i", static_cast<int>(h));

  std::unique_ptr<IRegisteredTask> registered;
  if (HRESULT h = root->RegisterTaskDefinition(task.path, *def, TASK_CREATE_OR_UPDATE, account,
                                               password, TASK_LOGON_PASSWORD, &registered);
      FAILED(h)) {
    applog_write(3, func, "Cannot update task - %i", static_cast<int>(h));
    return false;
  }
  if (status) {
    status->checksum = GetJobcheckSum(task);
    if (status->status_word == 0) FormatTaskStatus(&task, status, kOpCreated);
  }
  DATE last = 0;
  if (run_now && job.stored_checksum.empty() && SUCCEEDED(registered->get_LastRunTime(&last)) &&
      last == 0)
    if (HRESULT h = registered->Run(); FAILED(h))
      applog_write(3, func, "Run returned error - %i", static_cast<int>(h));
  return true;
}

bool VistaScheduler::RemoveTask(const TaskInfo& task, TaskStatus* status) {
  const char* func = "VistaScheduler::RemoveTask";
  FormatTaskStatus(&task, status, kOpRemoved);
  if (!service_) return false;
  std::unique_ptr<ITaskFolder> folder;
  if (HRESULT hr = service_->GetFolder(folder_path_, &folder); FAILED(hr)) {
    applog_write(3, func, "Cannot get vyk folder - %i", static_cast<int>(hr));
    return false;
  }
  if (HRESULT hr = folder->DeleteTask(task.name); FAILED(hr)) {
    applog_write(3, func, "Cannot DeleteTask - %i", static_cast<int>(hr));
    return false;
  }
  return true;
}

bool VistaScheduler::IsTaskEnabled(const TaskInfo& task) {
  const char* func = "VistaScheduler::IsTaskEnabled";
  if (!service_) return false;
  std::unique_ptr<ITaskFolder> root;
  std::unique_ptr<IRegisteredTask> t;
  if (HRESULT hr = service_->GetFolder(u"\\", &root); FAILED(hr)) {
    applog_write(2, func, "Cannot access vyk folder - %i", static_cast<int>(hr));
    return false;
  }
  if (HRESULT hr = root->GetTask(task.path, &t); FAILED(hr)) {
    applog_write(2, func, "Cannot access vyk task - %i", static_cast<int>(hr));
    return false;
  }
  TASK_STATE state{};
  if (HRESULT hr = t->get_State(&state); FAILED(hr)) {
    applog_write(3, func, "get_State returned error - %i", static_cast<int>(hr));
    return false;
  }
  return state != TASK_STATE_UNKNOWN && state != TASK_STATE_DISABLED;
}

void VistaScheduler::Cleanup() {
  const char* func = "VistaScheduler::Cleanup";
  if (!Connect()) {
    applog_write(3, func, "Cannot connect to scheduler");
    return;
  }
  std::unique_ptr<ITaskFolder> root;
  if (HRESULT hr = service_->GetFolder(u"\\", &root); FAILED(hr)) {
    applog_write(3, func, "GetFolder returned error - %i", static_cast<int>(hr));
  } else {
    // The folder, its parent, its grandparent; one that holds another
    // product's tasks or folders stays.
    std::u16string path = folder_path_;
    for (int level = 0; level < 3 && !path.empty(); ++level) {
      if (HRESULT hr = root->DeleteFolder(path); FAILED(hr))
        applog_write(3, func, "DeleteFolder returned error - %i", static_cast<int>(hr));
      path = path.substr(0, path.rfind(u'\\'));
    }
  }
  Disconnect();
}

// ---- 1.0 ----

XPScheduler::XPScheduler(const std::u16string& short_name)
    : prefix_((u"Karvesto_" + short_name + u"_Remote_").substr(0, 200)) {
  char16_t windows[260] = {};
  UINT n = win::os::GetWindowsDirectoryW(windows, 260);
  tasks_folder_ = std::u16string(windows, n < 260 ? n : 0) + u"\\Tasks\\";
}

XPScheduler::~XPScheduler() = default;

bool XPScheduler::Connect() {
  if (scheduler_) {
    applog_write(4, "XPScheduler::Connect", "Second try to connect to TS");
    return true;
  }
  if (HRESULT hr = CreateTaskScheduler(&scheduler_); FAILED(hr)) {
    applog_write(2, "XPScheduler::Connect", "CoCreateInstance failed - %i", static_cast<int>(hr));
    return false;
  }
  return true;
}

void XPScheduler::Disconnect() {
  if (!scheduler_) applog_write(3, "XPScheduler::Disconnect", "Disconnecting invalid object");
  scheduler_.reset();
}

void XPScheduler::FormatTaskStatus(const TaskInfo* task, TaskStatus* status, uint32_t operation) {
  const char* func = "XPScheduler::FormatTaskStatus";
  if (!status) return;
  status->status_word = Operation(operation);
  if (task) {
    status->job_id = task->job_id;
    status->message_id = task->message_id;
  }
  status->last_run = 0;
  status->next_run = 0;
  std::unique_ptr<ITask> t;
  if (!task || !scheduler_) {
    status->status_word |= State(kTaskStateNone);
    return;
  }
  if (HRESULT hr = scheduler_->Activate(task->name, &t); FAILED(hr)) {
    applog_write(4, func, "Activate returned error - %i", static_cast<int>(hr));
    status->status_word |= State(kTaskStateNone);
    return;
  }
  HRESULT s = 0;
  if (HRESULT hr = t->GetStatus(&s); FAILED(hr)) {
    applog_write(3, func, "GetStatus returned error - %i", static_cast<int>(hr));
    status->status_word |= State(kTaskStateNone);
  } else if (s == SCHED_S_TASK_READY || s == SCHED_S_TASK_HAS_NOT_RUN) {
    status->status_word |= State(3);
  } else if (s == SCHED_S_TASK_RUNNING) {
    status->status_word |= State(4);
  } else if (s == SCHED_S_TASK_DISABLED) {
    status->status_word |= State(1);
  } else if (s == SCHED_S_TASK_NO_MORE_RUNS || s == SCHED_S_TASK_NOT_SCHEDULED ||
             s == SCHED_S_TASK_NO_VALID_TRIGGERS) {
    status->status_word |= State(14);
  }
  DWORD code = 0;
  if (HRESULT hr = t->GetExitCode(&code); FAILED(hr))
    applog_write(3, func, "GetExitCode returned error - %i", static_cast<int>(hr));
  else if (hr == S_OK && code != 0)
    status->status_word |= kTaskFailedBit;
  SYSTEMTIME st{};
  if (HRESULT hr = t->GetNextRunTime(&st); FAILED(hr))
    applog_write(3, func, "GetNextRunTime returned error - %i", static_cast<int>(hr));
  else
    status->next_run = MsFromSystemTime(st);
  st = {};
  if (HRESULT hr = t->GetMostRecentRunTime(&st); FAILED(hr))
    applog_write(3, func, "GetMostRecentRunTime returned error - %i", static_cast<int>(hr));
  else
    status->last_run = MsFromSystemTime(st);
}

std::u16string XPScheduler::GetJobcheckSum(const TaskInfo& task) {
  const std::u16string path = tasks_folder_ + task.name + u".job";
  HANDLE h = vyk::win::create_file(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  std::string bytes;
  bool ok = h != INVALID_HANDLE_VALUE;
  if (ok) {
    char buf[4096];
    for (;;) {
      DWORD done = 0;
      if (!vyk::win::file_read(h, buf, sizeof buf, &done, nullptr)) {
        ok = false;
        break;
      }
      if (done == 0) break;
      bytes.append(buf, done);
    }
    CloseHandle(h);
  }
  if (!ok || bytes.size() < 80) {
    applog_write(3, "XPScheduler::GetJobcheckSum", "Error loading blob to calculate checksum");
    return {};
  }
  return Checksum(bytes.data() + 80, bytes.size() - 80);
}

void XPScheduler::EnumTasks(std::vector<TaskInfo>* out, const std::vector<int64_t>* filter) {
  if (!scheduler_) return;
  std::vector<std::u16string> names;
  if (HRESULT hr = scheduler_->Enum(&names); FAILED(hr)) {
    applog_write(3, "XPScheduler::EnumTasks", "Enum failed - %i", static_cast<int>(hr));
  } else {
    for (const auto& name : names) {
      if (name.find(prefix_) == std::u16string::npos) continue;
      TaskInfo info;
      info.name = name;
      auto [message_id, job_id] = ParseTaskName(info);
      if (!InFilter(filter, message_id)) continue;
      info.message_id = message_id;
      info.job_id = job_id;
      info.enabled = IsTaskEnabled(info);
      TaskStatus status;
      FormatTaskStatus(&info, &status, kOpListed);
      static_cast<TaskStatus&>(info) = status;
      out->push_back(std::move(info));
    }
  }
  AddMissing(out, filter, [this](TaskInfo* t) { FormatTaskStatus(nullptr, t, kOpListed); });
}

TaskInfo XPScheduler::MakeTaskInfo(int64_t message_id, int32_t job_id) {
  TaskInfo t;
  t.name = prefix_ + Format("%lld_%i", message_id, job_id);
  t.message_id = message_id;
  t.job_id = job_id;
  t.enabled = true;
  return t;
}

std::pair<int64_t, int32_t> XPScheduler::ParseTaskName(const TaskInfo& task) {
  if (task.name.compare(0, prefix_.size(), prefix_) != 0) return {0, 0};
  return ParseIds(std::u16string_view(task.name).substr(prefix_.size()));
}

bool XPScheduler::IsTaskEnabled(const TaskInfo& task) {
  std::unique_ptr<ITask> t;
  if (!scheduler_) return false;
  if (HRESULT hr = scheduler_->Activate(task.name, &t); FAILED(hr)) {
    applog_write(3, "XPScheduler::IsTaskEnabled", "Activate returned error - %i",
                 static_cast<int>(hr));
    return false;
  }
  HRESULT s = 0;
  if (HRESULT hr = t->GetStatus(&s); FAILED(hr)) {
    applog_write(3, "XPScheduler::IsTaskEnabled", "GetStatus returned error - %i",
                 static_cast<int>(hr));
    return false;
  }
  return s != SCHED_S_TASK_DISABLED && s != SCHED_S_TASK_NOT_SCHEDULED;
}

bool XPScheduler::RemoveTask(const TaskInfo& task, TaskStatus* status) {
  FormatTaskStatus(&task, status, kOpRemoved);
  if (!scheduler_) return false;
  if (HRESULT hr = scheduler_->Delete(task.name); FAILED(hr)) {
    applog_write(3, "XPScheduler::RemoveTask", "Delete failed - %i", static_cast<int>(hr));
    return false;
  }
  return true;
}

bool XPScheduler::RegisterTask(const std::u16string& account, const std::u16string& password,
                               const TaskInfo& task, const RemoteJob& job, TaskStatus* status) {
  const char* func = "XPScheduler::RegisterTask";
  if (!scheduler_) {
    applog_write(4, func, "Scheduler connection is null");
    if (status) status->status_word |= State(kTaskStateNone);
    return false;
  }
  VistaToXPJobReport settings;
  if (!settings.load_xml(job)) {
    applog_write(3, func, "Cannot parse task - %s", vyk::u8(job.schedule).c_str());
    return false;
  }
  bool update = false;
  std::unique_ptr<ITask> t;
  if (SUCCEEDED(scheduler_->Activate(task.name, &t))) {
    if (GetJobcheckSum(task) == job.stored_checksum) {
      applog_write(1, func, "Existing task is correct - no update needed");
      return true;
    }
    applog_write(1, func, "Existing task is NOT correct - update needed");
    RemoveTask(task, nullptr);
    update = true;
  }
  applog_write(1, func, "Registering task %s under account %s", vyk::u8(task.name).c_str(),
               vyk::u8(account).c_str());
  if (HRESULT hr = scheduler_->NewWorkItem(task.name, &t); FAILED(hr)) {
    applog_write(3, func, "NewWorkItem returned error - %i", static_cast<int>(hr));
    return false;
  }
  auto check = [&](HRESULT hr, const char* text, int level = 3) {
    if (FAILED(hr)) applog_write(level, func, text, static_cast<int>(hr));
  };
  check(t->SetApplicationName(ScriptHost(job)), "SetApplicationName returned error - %i");
  check(t->SetParameters(FormatScriptCommandLine(job)), "SetParameters returned error - %i");
  check(t->SetAccountInformation(account, password), "SetAccountInformation returned error - %i");
  check(t->SetMaxRunTime(settings.max_run_time), "SetMaxRunTime returned error - %i");
  check(t->SetPriority(settings.priority_class), "SetPriority returned error - %i");
  check(t->SetErrorRetryCount(static_cast<WORD>(settings.error_retry_count)),
        "SetErrorRetryCount returned error - %i", 4);
  check(t->SetErrorRetryInterval(static_cast<WORD>(settings.error_retry_interval)),
        "SetErrorRetryInterval returned error - %i", 4);
  check(t->SetFlags(settings.task_flags), "SetFlags returned error - %i");
  WORD index = 0;
  std::unique_ptr<ITaskTrigger> trigger;
  HRESULT hr = t->CreateTrigger(&index, &trigger);
  if (SUCCEEDED(hr)) hr = trigger->SetTrigger(&settings.trigger);
  check(hr, "CreateTrigger returned error - %i");
  hr = t->Save(nullptr, TRUE);
  for (int retry = 0; FAILED(hr) && retry < 3; ++retry) {
    Pause(1000);
    hr = t->Save(nullptr, TRUE);
  }
  if (FAILED(hr)) applog_write(4, func, "Save returned error - %i", static_cast<int>(hr));
  if (status && status->status_word == 0)
    FormatTaskStatus(&task, status, update ? kOpUpdated : kOpCreated);
  if (settings.run_now && job.stored_checksum.empty()) {
    SYSTEMTIME st{};
    if (t->GetMostRecentRunTime(&st) == SCHED_S_TASK_HAS_NOT_RUN)
      if (HRESULT r = t->Run(); FAILED(r))
        applog_write(4, func, "Run returned error - %i", static_cast<int>(r));
  }
  t.reset();
  Pause(3000);
  if (status) status->checksum = GetJobcheckSum(task);
  return true;
}
