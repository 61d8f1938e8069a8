// The 1.0 model: work items as .job files of the Tasks folder.
//
// A .job file: an 80-byte fixed head that the service rewrites as the item
// runs, then the item's definition, which only Save writes:
//   head:  "VYKJ", version (u16 1), 2 reserved, last run (i64 local ticks),
//          next run (i64), exit code (i32), state bits (u32: 1 has run,
//          2 running, 4 run requested), 44 reserved bytes
//   body:  flags, priority, maximum run time (u32 each), retry count and
//          interval (u16 each), trigger count (u16), the 48-byte triggers,
//          then application, parameters and account as u16 length + UTF-16LE.
// All numbers little-endian. The credential of the account lives in the
// task store (.v1/<name>.cred), not in the file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/win/identity/accounts.h"
#include "platform/win/paths/paths.h"
#include "platform/win/tasks/tasks.h"

namespace fs = std::filesystem;

struct ITask::Data {
  vyk::tasks::RunState state;
  DWORD flags = 0;
  DWORD priority = 32;
  DWORD max_run_ms = 72 * 3600 * 1000;
  WORD retry_count = 0;
  WORD retry_interval = 0;
  std::vector<TASK_TRIGGER> triggers;
  std::u16string application, parameters, account, password;
  bool password_set = false;
  bool saved = false;  // the file exists
};

namespace {

bool exists_(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

constexpr size_t kHead = 80;
constexpr char kMagic[4] = {'V', 'Y', 'K', 'J'};

HRESULT hr_errno(int e) { return HRESULT_FROM_WIN32(vyk::win32_from_errno(e)); }

bool valid_name(const std::u16string& n) {
  if (n.empty() || n.size() > 200) return false;
  for (char16_t c : n)
    if (c < 32 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos)
      return false;
  return n.front() != u'.';
}

fs::path job_file(const std::u16string& name) {
  return fs::path(vyk::tasks::v1_folder()) / (vyk::u8(name) + ".job");
}
fs::path cred_file(const std::u16string& name) {
  return fs::path(vyk::tasks::store_root()) / ".v1" / (vyk::u8(name) + ".cred");
}

template <class T>
void put(std::string* out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof v);
  out->append(b, sizeof b);
}
void put_text(std::string* out, const std::u16string& s) {
  put<uint16_t>(out, static_cast<uint16_t>(s.size()));
  out->append(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

struct Reader {
  const std::string& s;
  size_t at;
  bool ok = true;
  template <class T>
  T get() {
    T v{};
    if (at + sizeof(T) > s.size()) {
      ok = false;
      return v;
    }
    std::memcpy(&v, s.data() + at, sizeof v);
    at += sizeof v;
    return v;
  }
  std::u16string text() {
    uint16_t n = get<uint16_t>();
    if (!ok || at + n * 2u > s.size()) {
      ok = false;
      return {};
    }
    std::u16string out(n, u'\0');
    std::memcpy(out.data(), s.data() + at, n * 2u);
    at += n * 2u;
    return out;
  }
};

std::string head_bytes(const vyk::tasks::RunState& st) {
  std::string h;
  h.append(kMagic, 4);
  put<uint16_t>(&h, 1);
  put<uint16_t>(&h, 0);
  put<int64_t>(&h, st.last_run);
  put<int64_t>(&h, st.next_run);
  put<int32_t>(&h, st.last_result);
  put<uint32_t>(&h, (st.has_run ? 1u : 0u) | (st.running ? 2u : 0u) | (st.run_requested ? 4u : 0u));
  h.resize(kHead, '\0');
  return h;
}

bool read_job(const fs::path& p, ITask::Data* d) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  std::string bytes = s.str();
  if (bytes.size() < kHead || std::memcmp(bytes.data(), kMagic, 4) != 0) return false;
  Reader r{bytes, 8};
  d->state.last_run = r.get<int64_t>();
  d->state.next_run = r.get<int64_t>();
  d->state.last_result = r.get<int32_t>();
  uint32_t bits = r.get<uint32_t>();
  d->state.has_run = bits & 1;
  d->state.running = bits & 2;
  d->state.run_requested = bits & 4;
  r.at = kHead;
  d->flags = r.get<uint32_t>();
  d->priority = r.get<uint32_t>();
  d->max_run_ms = r.get<uint32_t>();
  d->retry_count = r.get<uint16_t>();
  d->retry_interval = r.get<uint16_t>();
  uint16_t n = r.get<uint16_t>();
  d->triggers.clear();
  for (uint16_t i = 0; i < n && r.ok; ++i) {
    TASK_TRIGGER t = r.get<TASK_TRIGGER>();
    d->triggers.push_back(t);
  }
  d->application = r.text();
  d->parameters = r.text();
  d->account = r.text();
  d->saved = true;
  return r.ok;
}

HRESULT write_whole(const fs::path& p, const std::string& data, mode_t mode) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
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

bool trigger_runs_again(const TASK_TRIGGER& t) {
  if (t.rgFlags & TASK_TRIGGER_FLAG_DISABLED) return false;
  return t.TriggerType <= TASK_TIME_TRIGGER_MONTHLYDOW ||
         t.TriggerType == TASK_EVENT_TRIGGER_AT_SYSTEMSTART;
}

SYSTEMTIME system_time_of(int64_t ticks) {
  SYSTEMTIME st{};
  FILETIME ft = vyk::filetime_from_ticks(ticks);
  if (ticks) FileTimeToSystemTime(&ft, &st);
  return st;
}

}  // namespace

// ---- triggers ----

HRESULT ITaskTrigger::SetTrigger(const TASK_TRIGGER* t) {
  if (!t || !slot_ || t->cbTriggerSize != sizeof(TASK_TRIGGER)) return E_INVALIDARG;
  *slot_ = *t;
  return S_OK;
}

HRESULT ITaskTrigger::GetTrigger(TASK_TRIGGER* t) const {
  if (!t || !slot_) return E_INVALIDARG;
  *t = *slot_;
  return S_OK;
}

// ---- work items ----

ITask::ITask() : d_(std::make_unique<Data>()) {}
ITask::~ITask() { std::fill(d_->password.begin(), d_->password.end(), u'\0'); }

HRESULT ITask::SetApplicationName(const std::u16string& v) {
  d_->application = v;
  return S_OK;
}
HRESULT ITask::GetApplicationName(std::u16string* v) const {
  *v = d_->application;
  return S_OK;
}
HRESULT ITask::SetParameters(const std::u16string& v) {
  d_->parameters = v;
  return S_OK;
}
HRESULT ITask::GetParameters(std::u16string* v) const {
  *v = d_->parameters;
  return S_OK;
}
HRESULT ITask::SetAccountInformation(const std::u16string& account,
                                     const std::u16string& password) {
  if (account.empty()) return E_INVALIDARG;
  d_->account = account;
  d_->password = password;
  d_->password_set = true;
  return S_OK;
}
HRESULT ITask::GetAccountInformation(std::u16string* account) const {
  *account = d_->account;
  return S_OK;
}
HRESULT ITask::SetMaxRunTime(DWORD ms) {
  d_->max_run_ms = ms;
  return S_OK;
}
HRESULT ITask::GetMaxRunTime(DWORD* ms) const {
  *ms = d_->max_run_ms;
  return S_OK;
}
HRESULT ITask::SetPriority(DWORD p) {
  if (p != 32 && p != 64 && p != 128 && p != 256) return E_INVALIDARG;
  d_->priority = p;
  return S_OK;
}
HRESULT ITask::GetPriority(DWORD* p) const {
  *p = d_->priority;
  return S_OK;
}
HRESULT ITask::SetErrorRetryCount(WORD) {
  // Not kept by the real 1.0 service either.
  return E_NOTIMPL;
}
HRESULT ITask::SetErrorRetryInterval(WORD) { return E_NOTIMPL; }
HRESULT ITask::SetFlags(DWORD flags) {
  d_->flags = flags;
  return S_OK;
}
HRESULT ITask::GetFlags(DWORD* flags) const {
  *flags = d_->flags;
  return S_OK;
}

HRESULT ITask::CreateTrigger(WORD* index, std::unique_ptr<ITaskTrigger>* trigger) {
  if (!index || !trigger) return E_POINTER;
  TASK_TRIGGER t{};
  t.cbTriggerSize = sizeof t;
  d_->triggers.push_back(t);
  *index = static_cast<WORD>(d_->triggers.size() - 1);
  *trigger = std::make_unique<ITaskTrigger>();
  (*trigger)->slot_ = &d_->triggers.back();
  return S_OK;
}

HRESULT ITask::GetTriggerCount(WORD* count) const {
  *count = static_cast<WORD>(d_->triggers.size());
  return S_OK;
}

HRESULT ITask::GetTrigger(WORD index, std::unique_ptr<ITaskTrigger>* trigger) {
  if (index >= d_->triggers.size()) return E_INVALIDARG;
  *trigger = std::make_unique<ITaskTrigger>();
  (*trigger)->slot_ = &d_->triggers[index];
  return S_OK;
}

HRESULT ITask::GetStatus(HRESULT* status) const {
  if (!status) return E_POINTER;
  if (d_->flags & TASK_FLAG_DISABLED)
    *status = SCHED_S_TASK_DISABLED;
  else if (d_->state.running)
    *status = SCHED_S_TASK_RUNNING;
  else if (d_->triggers.empty())
    *status = SCHED_S_TASK_NOT_SCHEDULED;
  else if (std::none_of(d_->triggers.begin(), d_->triggers.end(), trigger_runs_again))
    *status = SCHED_S_TASK_NO_VALID_TRIGGERS;
  else if (!d_->state.has_run)
    *status = SCHED_S_TASK_HAS_NOT_RUN;
  else if (d_->state.next_run == 0 && !d_->state.run_requested)
    *status = SCHED_S_TASK_NO_MORE_RUNS;
  else
    *status = SCHED_S_TASK_READY;
  return S_OK;
}

HRESULT ITask::GetExitCode(DWORD* code) const {
  if (!code) return E_POINTER;
  *code = static_cast<DWORD>(d_->state.last_result);
  return d_->state.has_run ? S_OK : SCHED_S_TASK_HAS_NOT_RUN;
}

HRESULT ITask::GetMostRecentRunTime(SYSTEMTIME* st) const {
  if (!st) return E_POINTER;
  *st = system_time_of(d_->state.has_run ? d_->state.last_run : 0);
  return d_->state.has_run ? S_OK : SCHED_S_TASK_HAS_NOT_RUN;
}

HRESULT ITask::GetNextRunTime(SYSTEMTIME* st) const {
  if (!st) return E_POINTER;
  *st = system_time_of(d_->state.next_run);
  return d_->state.next_run ? S_OK : SCHED_S_TASK_NO_MORE_RUNS;
}

HRESULT ITask::Run() {
  if (!vyk::tasks::service_running()) return SCHED_E_SERVICE_NOT_RUNNING;
  if (!d_->saved) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // Only the head changes: the definition (and its checksum) stays.
  ITask::Data now;
  if (!read_job(job_file(name_), &now)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  now.state.run_requested = true;
  return vyk::tasks::write_job_head(vyk::u8(name_), now.state) ? S_OK : E_ACCESSDENIED;
}

HRESULT ITask::Save(const char16_t* file, BOOL) {
  if (file) return E_INVALIDARG;
  if (geteuid() != 0) return E_ACCESSDENIED;
  if (d_->application.empty()) return E_INVALIDARG;
  std::string account = vyk::u8(d_->account);
  if (auto slash = account.find('\\'); slash != std::string::npos)
    account = account.substr(slash + 1);
  std::optional<std::string> proof;
  if (d_->password_set) {
    proof = vyk::win::local_logon_proof(account, d_->password);
    if (!proof) return HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE);
  } else if (!exists_(cred_file(name_))) {
    return SCHED_E_ACCOUNT_INFORMATION_NOT_SET;
  }
  std::string bytes = head_bytes(d_->state);
  put<uint32_t>(&bytes, d_->flags);
  put<uint32_t>(&bytes, d_->priority);
  put<uint32_t>(&bytes, d_->max_run_ms);
  put<uint16_t>(&bytes, d_->retry_count);
  put<uint16_t>(&bytes, d_->retry_interval);
  put<uint16_t>(&bytes, static_cast<uint16_t>(d_->triggers.size()));
  for (const TASK_TRIGGER& t : d_->triggers)
    bytes.append(reinterpret_cast<const char*>(&t), sizeof t);
  put_text(&bytes, d_->application);
  put_text(&bytes, d_->parameters);
  put_text(&bytes, vyk::u16(account));
  if (proof)
    if (HRESULT hr = write_whole(cred_file(name_), account + "\n" + *proof + "\n", 0600);
        FAILED(hr))
      return hr;
  if (HRESULT hr = write_whole(job_file(name_), bytes, 0644); FAILED(hr)) return hr;
  d_->saved = true;
  return S_OK;
}

// ---- the scheduler ----

HRESULT ITaskScheduler::Enum(std::vector<std::u16string>* names) const {
  if (!names) return E_POINTER;
  names->clear();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(vyk::tasks::v1_folder(), ec))
    if (e.path().extension() == ".job") names->push_back(vyk::u16(e.path().stem().string()));
  std::sort(names->begin(), names->end());
  return S_OK;
}

HRESULT ITaskScheduler::Activate(const std::u16string& name, std::unique_ptr<ITask>* task) const {
  if (!task || !valid_name(name)) return E_INVALIDARG;
  auto t = std::make_unique<ITask>();
  if (!read_job(job_file(name), t->d_.get())) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  t->name_ = name;
  *task = std::move(t);
  return S_OK;
}

HRESULT ITaskScheduler::NewWorkItem(const std::u16string& name,
                                    std::unique_ptr<ITask>* task) const {
  if (!task || !valid_name(name)) return E_INVALIDARG;
  if (exists_(job_file(name))) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
  *task = std::make_unique<ITask>();
  (*task)->name_ = name;
  return S_OK;
}

HRESULT ITaskScheduler::Delete(const std::u16string& name) const {
  if (!valid_name(name)) return E_INVALIDARG;
  if (unlink(job_file(name).c_str()) != 0) return hr_errno(errno);
  unlink(cred_file(name).c_str());
  return S_OK;
}

HRESULT CreateTaskScheduler(std::unique_ptr<ITaskScheduler>* scheduler) {
  if (!scheduler) return E_POINTER;
  if (!vyk::tasks::service_running()) return SCHED_E_SERVICE_NOT_RUNNING;
  *scheduler = std::make_unique<ITaskScheduler>();
  return S_OK;
}

namespace vyk::tasks {

std::string v1_folder() {
  auto p = vyk::win::to_host_path(u"C:\\Windows\\Tasks", vyk::win::kMapAnyLetter);
  return p ? *p : vyk::machine_path("mnt/C/Windows/Tasks").string();
}

bool write_job_head(const std::string& name, const RunState& state) {
  fs::path p = job_file(vyk::u16(name));
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  std::string bytes = s.str();
  if (bytes.size() < kHead) return false;
  bytes.replace(0, kHead, head_bytes(state));
  return SUCCEEDED(write_whole(p, bytes, 0644));
}

bool read_job_state(const std::string& name, RunState* state) {
  ITask::Data d;
  if (!read_job(job_file(vyk::u16(name)), &d)) return false;
  *state = d.state;
  return true;
}

std::string v1_credential_file(const std::string& name) {
  return cred_file(vyk::u16(name)).string();
}

}  // namespace vyk::tasks
