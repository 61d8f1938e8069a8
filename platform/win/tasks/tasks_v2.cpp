// The 2.0 model over the task store.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/win/identity/accounts.h"
#include "platform/win/registry/registry.h"
#include "platform/win/tasks/task_xml.h"
#include "platform/win/tasks/tasks.h"

namespace fs = std::filesystem;
using vyk::tasks::XmlElement;

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool exists_(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

constexpr char16_t kMachineKey[] = u"SYSTEM\\CurrentControlSet\\Control\\VykMachine";
// ERROR_ONLY_IF_CONNECTED
constexpr HRESULT kNotConnected = HRESULT_FROM_WIN32(1227);

HRESULT hr_errno(int e) { return HRESULT_FROM_WIN32(vyk::win32_from_errno(e)); }

// "\a\b" split into names; false for an empty name, "." or "..", or a
// character a file name cannot hold here.
bool split_path(const std::u16string& path, std::vector<std::string>* names) {
  names->clear();
  std::string s = vyk::u8(path);
  size_t at = 0;
  while (at <= s.size()) {
    size_t slash = s.find('\\', at);
    if (slash == std::string::npos) slash = s.size();
    std::string n = s.substr(at, slash - at);
    if (!n.empty()) {
      if (n == "." || n == ".." || n.find_first_of("/:*?\"<>|") != std::string::npos ||
          n.front() == '.')
        return false;
      names->push_back(n);
    }
    at = slash + 1;
  }
  return true;
}

std::u16string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "\\" + n;
  return vyk::u16(out.empty() ? "\\" : out);
}

// The absolute names of `path` seen from folder `base`.
bool resolve(const std::u16string& base, const std::u16string& path,
             std::vector<std::string>* names) {
  std::vector<std::string> b, p;
  if (!split_path(path, &p)) return false;
  if (!path.empty() && path.front() == u'\\') {
    *names = p;
    return true;
  }
  if (!split_path(base, &b)) return false;
  b.insert(b.end(), p.begin(), p.end());
  *names = b;
  return true;
}

fs::path host_dir(const std::vector<std::string>& names) {
  fs::path p = vyk::tasks::store_root();
  for (const auto& n : names) p /= n;
  return p;
}

std::string read_file(const fs::path& p, bool* ok) {
  std::ifstream in(p, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whole or nothing: a new file, synced, renamed over the old one.
HRESULT write_file(const fs::path& p, const std::string& data, mode_t mode) {
  fs::path tmp = p;
  tmp += ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return hr_errno(errno);
  bool ok =
      write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
  int e = errno;
  close(fd);
  if (!ok || rename(tmp.c_str(), p.c_str()) != 0) {
    e = ok ? errno : e;
    unlink(tmp.c_str());
    return hr_errno(e);
  }
  return S_OK;
}

TASK_TRIGGER_TYPE2 trigger_type(const std::string& element) {
  if (element == "TimeTrigger") return TASK_TRIGGER_TIME;
  if (element == "BootTrigger") return TASK_TRIGGER_BOOT;
  if (element == "LogonTrigger") return TASK_TRIGGER_LOGON;
  if (element == "IdleTrigger") return TASK_TRIGGER_IDLE;
  if (element == "RegistrationTrigger") return TASK_TRIGGER_REGISTRATION;
  if (element == "CalendarTrigger") return TASK_TRIGGER_DAILY;
  return TASK_TRIGGER_EVENT;
}

bool hidden(const XmlElement& task) {
  const XmlElement* s = task.child("Settings");
  return s && s->child_text("Hidden") == "true";
}

bool enabled(const XmlElement& task) {
  const XmlElement* s = task.child("Settings");
  return !s || s->child_text("Enabled") != "false";
}

std::unique_ptr<XmlElement> load_task(const fs::path& xml_file) {
  bool ok = false;
  std::string text = read_file(xml_file, &ok);
  if (!ok) return nullptr;
  return vyk::tasks::parse_xml(text);
}

bool task_exists(const fs::path& dir, const std::string& name) {
  return exists_(dir / (name + ".xml"));
}

}  // namespace

// ---- collections and definitions ----

HRESULT IActionCollection::Create(int32_t type, IExecAction** action) {
  if (type != TASK_ACTION_EXEC || !action) return E_INVALIDARG;
  actions.push_back(std::make_unique<IExecAction>());
  *action = actions.back().get();
  return S_OK;
}

HRESULT ITriggerCollection::get_Item(int32_t index, ITrigger** trigger) {
  if (!trigger || index < 1 || index > static_cast<int32_t>(triggers.size())) return E_INVALIDARG;
  *trigger = triggers[static_cast<size_t>(index - 1)].get();
  return S_OK;
}

ITaskDefinition::ITaskDefinition() : doc_(std::make_unique<XmlElement>()) { doc_->name = "Task"; }
ITaskDefinition::~ITaskDefinition() = default;

HRESULT ITaskDefinition::put_XmlText(const std::u16string& xml) {
  auto doc = vyk::tasks::parse_xml(vyk::u8(xml));
  if (!doc || doc->name != "Task") return SCHED_E_MALFORMEDXML;
  actions_.actions.clear();
  triggers_.triggers.clear();
  if (XmlElement* a = doc->child("Actions"))
    for (const auto& e : a->children)
      if (e->name == "Exec") {
        auto x = std::make_unique<IExecAction>();
        x->path = vyk::u16(e->child_text("Command"));
        x->arguments = vyk::u16(e->child_text("Arguments"));
        actions_.actions.push_back(std::move(x));
      }
  if (XmlElement* t = doc->child("Triggers"))
    for (const auto& e : t->children) {
      auto x = std::make_unique<ITrigger>();
      x->type = trigger_type(e->name);
      x->start_boundary = vyk::u16(e->child_text("StartBoundary"));
      x->end_boundary = vyk::u16(e->child_text("EndBoundary"));
      triggers_.triggers.push_back(std::move(x));
    }
  registration_.description.clear();
  if (XmlElement* r = doc->child("RegistrationInfo"))
    registration_.description = vyk::u16(r->child_text("Description"));
  doc_ = std::move(doc);
  return S_OK;
}

HRESULT ITaskDefinition::get_XmlText(std::u16string* xml) const {
  if (!xml) return E_POINTER;
  auto doc = doc_->clone();
  // The parts as they were changed go back into the document.
  doc->remove("Actions");
  XmlElement* actions = doc->ensure("Actions");
  actions->attributes = {{"Context", "Author"}};
  for (const auto& a : actions_.actions) {
    auto e = std::make_unique<XmlElement>();
    e->name = "Exec";
    if (!a->path.empty()) e->ensure("Command")->text = vyk::u8(a->path);
    if (!a->arguments.empty()) e->ensure("Arguments")->text = vyk::u8(a->arguments);
    actions->children.push_back(std::move(e));
  }
  if (XmlElement* t = doc->child("Triggers")) {
    for (size_t i = 0; i < t->children.size() && i < triggers_.triggers.size(); ++i) {
      XmlElement* e = t->children[i].get();
      const ITrigger& tr = *triggers_.triggers[i];
      if (!tr.start_boundary.empty()) e->ensure("StartBoundary")->text = vyk::u8(tr.start_boundary);
      if (!tr.end_boundary.empty()) e->ensure("EndBoundary")->text = vyk::u8(tr.end_boundary);
    }
  }
  if (!registration_.description.empty())
    doc->ensure("RegistrationInfo")->ensure("Description")->text =
        vyk::u8(registration_.description);
  *xml = vyk::u16(vyk::tasks::write_xml(*doc));
  return S_OK;
}

HRESULT ITaskDefinition::get_Actions(IActionCollection** actions) {
  if (!actions) return E_POINTER;
  *actions = &actions_;
  return S_OK;
}

HRESULT ITaskDefinition::get_Triggers(ITriggerCollection** triggers) {
  if (!triggers) return E_POINTER;
  *triggers = &triggers_;
  return S_OK;
}

HRESULT ITaskDefinition::get_RegistrationInfo(IRegistrationInfo** info) {
  if (!info) return E_POINTER;
  *info = &registration_;
  return S_OK;
}

// ---- registered tasks ----

namespace {

fs::path task_file(const IRegisteredTask& t, const char* ext) {
  std::vector<std::string> names;
  split_path(t.folder_, &names);
  return host_dir(names) / (vyk::u8(t.name_) + ext);
}

vyk::tasks::RunState state_of(const IRegisteredTask& t) {
  vyk::tasks::RunState s;
  vyk::tasks::read_state(task_file(t, ".state").string(), &s);
  return s;
}

DATE date_of(int64_t ticks) {
  if (ticks == 0) return 0;
  SYSTEMTIME st;
  FILETIME ft = vyk::filetime_from_ticks(ticks);
  DATE d = 0;
  if (!FileTimeToSystemTime(&ft, &st) || !SystemTimeToVariantTime(&st, &d)) return 0;
  return d;
}

}  // namespace

HRESULT IRegisteredTask::get_Name(std::u16string* name) const {
  *name = name_;
  return S_OK;
}

HRESULT IRegisteredTask::get_Path(std::u16string* path) const {
  *path = folder_ == u"\\" ? u"\\" + name_ : folder_ + u"\\" + name_;
  return S_OK;
}

HRESULT IRegisteredTask::get_Xml(std::u16string* xml) const {
  bool ok = false;
  std::string text = read_file(task_file(*this, ".xml"), &ok);
  if (!ok) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  *xml = vyk::u16(text);
  return S_OK;
}

HRESULT IRegisteredTask::get_State(TASK_STATE* state) const {
  auto doc = load_task(task_file(*this, ".xml"));
  if (!doc) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  auto s = state_of(*this);
  *state = !enabled(*doc)    ? TASK_STATE_DISABLED
           : s.running       ? TASK_STATE_RUNNING
           : s.run_requested ? TASK_STATE_QUEUED
                             : TASK_STATE_READY;
  return S_OK;
}

HRESULT IRegisteredTask::get_Enabled(bool* on) const {
  auto doc = load_task(task_file(*this, ".xml"));
  if (!doc) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  *on = enabled(*doc);
  return S_OK;
}

HRESULT IRegisteredTask::get_LastTaskResult(int32_t* result) const {
  auto s = state_of(*this);
  // A task that never ran reports "has not run", as the real one does.
  *result = s.has_run ? s.last_result : SCHED_S_TASK_HAS_NOT_RUN;
  return S_OK;
}

HRESULT IRegisteredTask::get_LastRunTime(DATE* date) const {
  *date = date_of(state_of(*this).last_run);
  return S_OK;
}

HRESULT IRegisteredTask::get_NextRunTime(DATE* date) const {
  *date = date_of(state_of(*this).next_run);
  return S_OK;
}

HRESULT IRegisteredTask::get_NumberOfMissedRuns(int32_t* count) const {
  *count = state_of(*this).missed_runs;
  return S_OK;
}

HRESULT IRegisteredTask::get_Definition(std::unique_ptr<ITaskDefinition>* definition) const {
  std::u16string xml;
  if (HRESULT hr = get_Xml(&xml); FAILED(hr)) return hr;
  auto d = std::make_unique<ITaskDefinition>();
  if (HRESULT hr = d->put_XmlText(xml); FAILED(hr)) return hr;
  *definition = std::move(d);
  return S_OK;
}

HRESULT IRegisteredTask::Run() {
  if (!vyk::tasks::service_running()) return SCHED_E_SERVICE_NOT_RUNNING;
  auto state_file = task_file(*this, ".state").string();
  vyk::tasks::RunState s;
  vyk::tasks::read_state(state_file, &s);
  s.run_requested = true;
  return vyk::tasks::write_state(state_file, s) ? S_OK : E_ACCESSDENIED;
}

// ---- folders ----

HRESULT ITaskFolder::GetFolder(const std::u16string& path,
                               std::unique_ptr<ITaskFolder>* folder) const {
  std::vector<std::string> names;
  if (!folder || !resolve(path_, path, &names)) return E_INVALIDARG;
  if (!is_dir(host_dir(names))) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  *folder = std::make_unique<ITaskFolder>();
  (*folder)->path_ = join(names);
  return S_OK;
}

HRESULT ITaskFolder::CreateFolder(const std::u16string& path,
                                  std::unique_ptr<ITaskFolder>* folder) const {
  std::vector<std::string> names;
  if (!resolve(path_, path, &names) || names.empty()) return E_INVALIDARG;
  fs::path dir = host_dir(names);
  if (is_dir(dir)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return hr_errno(ec.value());
  if (folder) {
    *folder = std::make_unique<ITaskFolder>();
    (*folder)->path_ = join(names);
  }
  return S_OK;
}

HRESULT ITaskFolder::DeleteFolder(const std::u16string& path) const {
  std::vector<std::string> names;
  if (!resolve(path_, path, &names) || names.empty()) return E_INVALIDARG;
  fs::path dir = host_dir(names);
  if (!is_dir(dir)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (rmdir(dir.c_str()) != 0)
    return errno == ENOTEMPTY || errno == EEXIST ? HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY)
                                                 : hr_errno(errno);
  return S_OK;
}

HRESULT ITaskFolder::GetTasks(int32_t flags,
                              std::vector<std::unique_ptr<IRegisteredTask>>* tasks) const {
  std::vector<std::string> names;
  if (!tasks || !split_path(path_, &names)) return E_INVALIDARG;
  tasks->clear();
  fs::path dir = host_dir(names);
  std::error_code ec;
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".xml" && e.is_regular_file())
      found.push_back(e.path().stem().string());
  if (ec) return hr_errno(ec.value());
  std::sort(found.begin(), found.end());
  for (const auto& n : found) {
    auto doc = load_task(dir / (n + ".xml"));
    if (doc && hidden(*doc) && !(flags & TASK_ENUM_HIDDEN)) continue;
    auto t = std::make_unique<IRegisteredTask>();
    t->folder_ = path_;
    t->name_ = vyk::u16(n);
    tasks->push_back(std::move(t));
  }
  return S_OK;
}

HRESULT ITaskFolder::GetTask(const std::u16string& path,
                             std::unique_ptr<IRegisteredTask>* task) const {
  std::vector<std::string> names;
  if (!task || !resolve(path_, path, &names) || names.empty()) return E_INVALIDARG;
  std::string name = names.back();
  names.pop_back();
  if (!task_exists(host_dir(names), name)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  *task = std::make_unique<IRegisteredTask>();
  (*task)->folder_ = join(names);
  (*task)->name_ = vyk::u16(name);
  return S_OK;
}

HRESULT ITaskFolder::RegisterTask(const std::u16string& path, const std::u16string& xml,
                                  int32_t flags, const std::u16string& user,
                                  const std::u16string& password, int32_t logon_type,
                                  std::unique_ptr<IRegisteredTask>* task) const {
  ITaskDefinition d;
  if (HRESULT hr = d.put_XmlText(xml); FAILED(hr)) return hr;
  return RegisterTaskDefinition(path, d, flags, user, password, logon_type, task);
}

HRESULT ITaskFolder::RegisterTaskDefinition(const std::u16string& path,
                                            const ITaskDefinition& definition, int32_t flags,
                                            const std::u16string& user,
                                            const std::u16string& password, int32_t logon_type,
                                            std::unique_ptr<IRegisteredTask>* task) const {
  std::vector<std::string> names;
  if (!resolve(path_, path, &names) || names.empty()) return E_INVALIDARG;
  if (!(flags & (TASK_CREATE | TASK_UPDATE)) || logon_type != TASK_LOGON_PASSWORD || user.empty())
    return E_INVALIDARG;
  std::string name = names.back();
  names.pop_back();
  fs::path dir = host_dir(names);
  if (!is_dir(dir)) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  const bool exists = task_exists(dir, name);
  if (exists && !(flags & TASK_UPDATE)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  if (!exists && !(flags & TASK_CREATE)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (geteuid() != 0) return E_ACCESSDENIED;
  std::string account = vyk::u8(user);
  if (auto slash = account.find('\\'); slash != std::string::npos)
    account = account.substr(slash + 1);
  auto proof = vyk::win::local_logon_proof(account, password);
  if (!proof) return HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE);

  std::u16string text;
  definition.get_XmlText(&text);
  auto doc = vyk::tasks::parse_xml(vyk::u8(text));
  if (!doc) return SCHED_E_MALFORMEDXML;
  // The account it runs as, as the service records it.
  doc->remove("Principals");
  XmlElement* principal = doc->ensure("Principals")->ensure("Principal");
  principal->attributes = {{"id", "Author"}};
  principal->ensure("UserId")->text = account;
  principal->ensure("LogonType")->text = "Password";
  // The credential first: a task file never stands without its credential.
  if (HRESULT hr = write_file(dir / (name + ".cred"), account + "\n" + *proof + "\n", 0600);
      FAILED(hr))
    return hr;
  if (HRESULT hr = write_file(dir / (name + ".xml"), vyk::tasks::write_xml(*doc), 0644); FAILED(hr))
    return hr;
  if (task) {
    *task = std::make_unique<IRegisteredTask>();
    (*task)->folder_ = join(names);
    (*task)->name_ = vyk::u16(name);
  }
  return S_OK;
}

HRESULT ITaskFolder::DeleteTask(const std::u16string& name) const {
  std::vector<std::string> names;
  if (!resolve(path_, name, &names) || names.empty()) return E_INVALIDARG;
  std::string n = names.back();
  names.pop_back();
  fs::path dir = host_dir(names);
  if (!task_exists(dir, n)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (unlink((dir / (n + ".xml")).c_str()) != 0) return hr_errno(errno);
  unlink((dir / (n + ".state")).c_str());
  unlink((dir / (n + ".cred")).c_str());
  return S_OK;
}

// ---- the service ----

HRESULT ITaskService::Connect() {
  if (!vyk::tasks::service_running()) return SCHED_E_SERVICE_NOT_RUNNING;
  std::error_code ec;
  fs::create_directories(vyk::tasks::store_root(), ec);
  connected_ = true;
  return S_OK;
}

HRESULT ITaskService::GetFolder(const std::u16string& path,
                                std::unique_ptr<ITaskFolder>* folder) const {
  if (!connected_) return kNotConnected;
  ITaskFolder root;
  return root.GetFolder(path, folder);
}

HRESULT ITaskService::NewTask(std::unique_ptr<ITaskDefinition>* definition) const {
  if (!connected_) return kNotConnected;
  *definition = std::make_unique<ITaskDefinition>();
  return S_OK;
}

HRESULT CreateTaskService(std::unique_ptr<ITaskService>* service) {
  if (!service) return E_POINTER;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMachineKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD type = 0, v = 1, size = sizeof v;
    LSTATUS rc = RegQueryValueExW(key, u"TaskScheduler20", nullptr, &type,
                                  reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && type == REG_DWORD && v == 0) return REGDB_E_CLASSNOTREG;
  }
  *service = std::make_unique<ITaskService>();
  return S_OK;
}

// ---- the store, for the service ----

namespace vyk::tasks {

std::string store_root() { return vyk::machine_path("tasks").string(); }

ServiceLock::ServiceLock() {
  std::error_code ec;
  fs::create_directories(vyk::machine_path("run"), ec);
  fd_ = open(vyk::machine_path("run/schedule.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

ServiceLock::~ServiceLock() {
  if (fd_ >= 0) close(fd_);
}

bool service_running() {
  int fd = open(vyk::machine_path("run/schedule.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = flock(fd, LOCK_SH | LOCK_NB) == 0;
  close(fd);
  return !free;
}

bool read_state(const std::string& state_file, RunState* s) {
  std::ifstream in(state_file);
  if (!in) return false;
  int running = 0, has_run = 0, requested = 0;
  in >> s->last_run >> s->next_run >> s->last_result >> s->missed_runs >> running >> has_run >>
      requested;
  s->running = running;
  s->has_run = has_run;
  s->run_requested = requested;
  return static_cast<bool>(in);
}

bool write_state(const std::string& state_file, const RunState& s) {
  std::ostringstream out;
  out << s.last_run << ' ' << s.next_run << ' ' << s.last_result << ' ' << s.missed_runs << ' '
      << int(s.running) << ' ' << int(s.has_run) << ' ' << int(s.run_requested) << '\n';
  return SUCCEEDED(write_file(state_file, out.str(), 0644));
}

std::optional<std::string> credential_account(const std::string& cred_file) {
  std::ifstream in(cred_file);
  std::string account;
  if (!std::getline(in, account) || account.empty()) return std::nullopt;
  return account;
}

bool credential_valid(const std::string& cred_file) {
  std::ifstream in(cred_file);
  std::string account, proof;
  if (!std::getline(in, account) || !std::getline(in, proof)) return false;
  auto now = vyk::win::local_current_proof(account);
  return now && *now == proof;
}

}  // namespace vyk::tasks
