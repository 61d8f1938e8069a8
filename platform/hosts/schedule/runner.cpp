#include "platform/hosts/schedule/runner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/win/identity/accounts.h"
#include "platform/win/identity/token.h"
#include "platform/win/process/process.h"
#include "platform/win/sync/sync.h"
#include "platform/win/tasks/task_xml.h"

namespace fs = std::filesystem;

namespace vyk::schedule {
namespace {

constexpr int64_t kTicksPerDay = 864000000000LL;
constexpr int64_t kTicksPerSecond = 10000000LL;
// A due time found this much later than it fell was missed (the service
// was not there), not merely seen at the next pass.
constexpr int64_t kSlack = 120 * kTicksPerSecond;
constexpr int32_t kLogonFailure = static_cast<int32_t>(0x8007052E);

int64_t ticks_of(const SYSTEMTIME& st) {
  FILETIME ft{};
  return SystemTimeToFileTime(&st, &ft) ? vyk::filetime_ticks(ft) : 0;
}

SYSTEMTIME time_of(int64_t ticks) {
  SYSTEMTIME st{};
  FILETIME ft = vyk::filetime_from_ticks(ticks);
  FileTimeToSystemTime(&ft, &st);
  return st;
}

// "YYYY-MM-DDTHH:MM:SS", with "Z" a UTC time made local; 0 when unreadable.
int64_t boundary(const std::string& text) {
  SYSTEMTIME st{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) < 3) return 0;
  st.wYear = WORD(y), st.wMonth = WORD(mo), st.wDay = WORD(d), st.wHour = WORD(h),
  st.wMinute = WORD(mi), st.wSecond = WORD(s);
  if (!text.empty() && text.back() == 'Z') {
    SYSTEMTIME local{};
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &st, &local)) return 0;
    st = local;
  }
  return ticks_of(st);
}

// ISO 8601 durations ("P1DT2H30M", "PT72H"); PT0S is no limit.
int64_t duration_ms(const std::string& text) {
  int64_t total = 0, n = 0;
  bool time = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      continue;
    }
    switch (c) {
      case 'T':
        time = true;
        break;
      case 'D':
        total += n * 86400;
        break;
      case 'W':
        total += n * 7 * 86400;
        break;
      case 'H':
        total += n * 3600;
        break;
      case 'M':
        total += time ? n * 60 : n * 30 * 86400;
        break;
      case 'S':
        total += n;
        break;
      default:
        break;
    }
    n = 0;
  }
  return total * 1000;
}

uint32_t name_bits(const tasks::XmlElement* parent, const char* const* names, int count) {
  uint32_t bits = 0;
  if (!parent) return 0;
  for (int i = 0; i < count; ++i)
    if (parent->child(names[i])) bits |= 1u << i;
  return bits;
}

const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                             "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};

Job::Trigger trigger_of(const tasks::XmlElement& e) {
  Job::Trigger t;
  t.enabled = e.child_text("Enabled") != "false";
  t.start = boundary(e.child_text("StartBoundary"));
  t.end = boundary(e.child_text("EndBoundary"));
  if (e.name == "TimeTrigger") t.kind = 0;
  if (e.name == "BootTrigger") t.kind = 6;
  if (e.name == "IdleTrigger") t.kind = 5;
  if (e.name == "LogonTrigger" || e.name == "EventTrigger" || e.name == "RegistrationTrigger")
    t.kind = 7;
  if (e.name == "CalendarTrigger") {
    if (const auto* by = e.child("ScheduleByDay")) {
      t.kind = 1;
      t.interval = std::max(1, std::atoi(by->child_text("DaysInterval").c_str()));
    } else if (const auto* w = e.child("ScheduleByWeek")) {
      t.kind = 2;
      t.interval = std::max(1, std::atoi(w->child_text("WeeksInterval").c_str()));
      t.days = name_bits(w->child("DaysOfWeek"), kDays, 7);
    } else if (const auto* m = e.child("ScheduleByMonth")) {
      t.kind = 3;
      t.days = 0;
      if (const auto* days = m->child("DaysOfMonth"))
        for (const auto& d : days->children) {
          int n = std::atoi(d->text.c_str());
          if (d->name == "Day" && n >= 1 && n <= 31) t.days |= 1u << (n - 1);
        }
      if (const auto* months = m->child("Months")) t.months = name_bits(months, kMonths, 12);
    } else if (const auto* dw = e.child("ScheduleByMonthDayOfWeek")) {
      t.kind = 4;
      t.days = name_bits(dw->child("DaysOfWeek"), kDays, 7);
      if (const auto* months = dw->child("Months")) t.months = name_bits(months, kMonths, 12);
      if (const auto* weeks = dw->child("Weeks"))
        for (const auto& w : weeks->children) {
          int n = w->text == "Last" ? 5 : std::atoi(w->text.c_str());
          if (n >= 1 && n <= 5) t.weeks |= 1u << (n - 1);
        }
    } else {
      t.kind = 7;
    }
  }
  return t;
}

Job::Trigger trigger_of(const TASK_TRIGGER& tt) {
  Job::Trigger t;
  SYSTEMTIME st{};
  st.wYear = tt.wBeginYear, st.wMonth = tt.wBeginMonth, st.wDay = tt.wBeginDay,
  st.wHour = tt.wStartHour, st.wMinute = tt.wStartMinute;
  t.start = ticks_of(st);
  if (tt.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE) {
    SYSTEMTIME e{};
    e.wYear = tt.wEndYear, e.wMonth = tt.wEndMonth, e.wDay = tt.wEndDay, e.wHour = 23,
    e.wMinute = 59, e.wSecond = 59;
    t.end = ticks_of(e);
  }
  t.enabled = !(tt.rgFlags & TASK_TRIGGER_FLAG_DISABLED);
  t.kind = tt.TriggerType;
  switch (tt.TriggerType) {
    case TASK_TIME_TRIGGER_DAILY:
      t.interval = std::max<int>(1, tt.Type.Daily.DaysInterval);
      break;
    case TASK_TIME_TRIGGER_WEEKLY:
      t.interval = std::max<int>(1, tt.Type.Weekly.WeeksInterval);
      t.days = tt.Type.Weekly.rgfDaysOfTheWeek;
      break;
    case TASK_TIME_TRIGGER_MONTHLYDATE:
      t.days = tt.Type.MonthlyDate.rgfDays;
      t.months = tt.Type.MonthlyDate.rgfMonths ? tt.Type.MonthlyDate.rgfMonths : 0x0FFF;
      break;
    case TASK_TIME_TRIGGER_MONTHLYDOW:
      t.days = tt.Type.MonthlyDOW.rgfDaysOfTheWeek;
      t.months = tt.Type.MonthlyDOW.rgfMonths ? tt.Type.MonthlyDOW.rgfMonths : 0x0FFF;
      // The 1.0 field is a number (1-5, 5 the last week).
      if (tt.Type.MonthlyDOW.wWhichWeek >= 1 && tt.Type.MonthlyDOW.wWhichWeek <= 5)
        t.weeks = 1u << (tt.Type.MonthlyDOW.wWhichWeek - 1);
      break;
    default:
      break;
  }
  return t;
}

void read_v2(const fs::path& dir, std::vector<Job>* out) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.path().extension() != ".xml" || !e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::ostringstream text;
    text << in.rdbuf();
    auto doc = tasks::parse_xml(text.str());
    if (!doc || doc->name != "Task") continue;
    Job job;
    fs::path stem = e.path();
    stem.replace_extension();
    job.key = "2:" + stem.string();
    job.state_file = stem.string() + ".state";
    job.cred_file = stem.string() + ".cred";
    if (const auto* s = doc->child("Settings")) {
      job.enabled = s->child_text("Enabled") != "false";
      job.start_when_available = s->child_text("StartWhenAvailable") == "true";
      if (s->child("ExecutionTimeLimit"))
        job.time_limit_ms = duration_ms(s->child_text("ExecutionTimeLimit"));
    }
    if (const auto* a = doc->child("Actions"))
      if (const auto* x = a->child("Exec")) {
        job.program = vyk::u16(x->child_text("Command"));
        job.arguments = vyk::u16(x->child_text("Arguments"));
        job.directory = vyk::u16(x->child_text("WorkingDirectory"));
      }
    if (const auto* t = doc->child("Triggers"))
      for (const auto& c : t->children) job.triggers.push_back(trigger_of(*c));
    out->push_back(std::move(job));
  }
}

void read_v1(std::vector<Job>* out) {
  std::unique_ptr<ITaskScheduler> s;
  std::vector<std::u16string> names;
  if (FAILED(CreateTaskScheduler(&s)) || FAILED(s->Enum(&names))) return;
  for (const auto& name : names) {
    std::unique_ptr<ITask> t;
    if (FAILED(s->Activate(name, &t))) continue;
    Job job;
    job.work_item = vyk::u8(name);
    job.key = "1:" + job.work_item;
    job.cred_file = tasks::v1_credential_file(job.work_item);
    DWORD flags = 0, limit = 0;
    t->GetFlags(&flags);
    t->GetMaxRunTime(&limit);
    job.enabled = !(flags & TASK_FLAG_DISABLED);
    job.time_limit_ms = limit == 0xFFFFFFFF ? 0 : limit;
    t->GetApplicationName(&job.program);
    t->GetParameters(&job.arguments);
    WORD count = 0;
    t->GetTriggerCount(&count);
    for (WORD i = 0; i < count; ++i) {
      std::unique_ptr<ITaskTrigger> tr;
      TASK_TRIGGER tt{};
      if (SUCCEEDED(t->GetTrigger(i, &tr)) && SUCCEEDED(tr->GetTrigger(&tt)))
        job.triggers.push_back(trigger_of(tt));
    }
    out->push_back(std::move(job));
  }
}

bool same(const tasks::RunState& a, const tasks::RunState& b) {
  return a.last_run == b.last_run && a.next_run == b.next_run && a.last_result == b.last_result &&
         a.missed_runs == b.missed_runs && a.running == b.running && a.has_run == b.has_run &&
         a.run_requested == b.run_requested;
}

}  // namespace

int64_t next_due(const Job::Trigger& t, int64_t after) {
  if (!t.enabled || t.start == 0) return 0;
  int64_t found = 0;
  if (t.kind == 0) {
    found = t.start > after ? t.start : 0;
  } else if (t.kind >= 1 && t.kind <= 4) {
    const int64_t start_day = t.start / kTicksPerDay;
    const int64_t time_of_day = t.start % kTicksPerDay;
    int64_t day = std::max(start_day, after / kTicksPerDay);
    // Five years of days cover every monthly pattern that can match.
    for (int64_t limit = day + 5 * 366; day <= limit && !found; ++day) {
      const int64_t when = day * kTicksPerDay + time_of_day;
      if (when <= after || when < t.start) continue;
      const SYSTEMTIME st = time_of(when);
      const int dow = static_cast<int>((day + 1) % 7);  // 1601-01-01 was a Monday
      bool match = false;
      switch (t.kind) {
        case 1:
          match = (day - start_day) % t.interval == 0;
          break;
        case 2: {
          // Weeks counted from the Sunday on or before the start.
          const int64_t week0 = (start_day - (start_day + 1) % 7) / 7, week = (day - dow) / 7;
          match = (week - week0) % t.interval == 0 && (t.days >> dow & 1);
          break;
        }
        case 3:
          match = (t.months >> (st.wMonth - 1) & 1) && (t.days >> (st.wDay - 1) & 1);
          break;
        case 4:
          match = (t.months >> (st.wMonth - 1) & 1) && (t.days >> dow & 1) &&
                  (t.weeks >> ((st.wDay - 1) / 7) & 1);
          break;
        default:
          break;
      }
      if (match) found = when;
    }
  }
  if (found && t.end && found > t.end) return 0;
  return found;
}

std::vector<Job> read_jobs() {
  std::vector<Job> out;
  read_v2(tasks::store_root(), &out);
  read_v1(&out);
  return out;
}

Runner::Runner() = default;

Runner::~Runner() { stop(); }

int Runner::started() const {
  std::lock_guard<std::mutex> g(mu_);
  return started_;
}

bool Runner::read(const Job& job, tasks::RunState* s) {
  *s = {};
  return job.work_item.empty() ? tasks::read_state(job.state_file, s)
                               : tasks::read_job_state(job.work_item, s);
}

bool Runner::write(const Job& job, const tasks::RunState& s) {
  if (!job.work_item.empty()) return tasks::write_job_head(job.work_item, s);
  // A task deleted meanwhile (a run that ends after its removal) gets no
  // state again: a later task of its name starts afresh.
  std::error_code ec;
  fs::path xml = job.state_file;
  xml.replace_extension(".xml");
  if (!fs::exists(xml, ec)) return false;
  return tasks::write_state(job.state_file, s);
}

void Runner::pass(int64_t now, bool boot) {
  std::lock_guard<std::mutex> g(mu_);
  if (stopping_) return;
  // Runs that ended are joined here, never by themselves.
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (processes_.count(it->first) == 0 && it->second.joinable()) {
      it->second.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
  for (const Job& job : read_jobs()) {
    tasks::RunState s;
    read(job, &s);
    const tasks::RunState before = s;
    const bool active = runs_.count(job.key) != 0;
    // A run the service did not see end (it stopped meanwhile) ended.
    if (s.running && !active) s.running = false;
    bool due = s.run_requested;
    s.run_requested = false;
    int64_t fresh = 0;
    for (const auto& t : job.triggers) {
      if (boot && t.kind == 6 && t.enabled) due = true;
      const int64_t n = next_due(t, now);
      if (n && (!fresh || n < fresh)) fresh = n;
    }
    if (s.next_run && now >= s.next_run) {
      if (now - s.next_run <= kSlack) {
        due = true;
      } else {
        ++s.missed_runs;
        due = due || job.start_when_available;
      }
    }
    s.next_run = fresh;
    if (!job.enabled || active) due = false;
    if (due) {
      s.running = true;
      s.last_run = now;
    }
    if (!same(s, before)) write(job, s);
    if (due) start(job, now);
  }
}

void Runner::start(const Job& job, int64_t now) {
  ++started_;
  (void)now;
  // The process is made on the run's thread; its handle is kept so that a
  // stop can end it.
  processes_[job.key] = nullptr;
  runs_[job.key] = std::thread([this, job] {
    int32_t result = 0;
    HANDLE process = nullptr;
    auto account = tasks::credential_account(job.cred_file);
    auto local = account ? vyk::win::local_account(*account) : std::nullopt;
    if (!account || !local || !tasks::credential_valid(job.cred_file)) {
      result = kLogonFailure;
    } else {
      auto profile = vyk::win::make_local_profile(local->name);
      vyk::win::TokenIdentity id;
      id.uid = local->uid;
      id.gid = local->uid;
      HANDLE token = vyk::win::make_token(id);
      std::u16string program = job.program;
      if (program.find_first_of(u"\\/") == std::u16string::npos)
        program = u"C:\\Windows\\system32\\" + program;
      std::u16string line = u"\"" + program + u"\" " + job.arguments;
      std::u16string env;
      auto add = [&](const std::string& kv) { env += vyk::u16(kv) + u'\0'; };
      add("HOME=" + profile.value_or("/"));
      add("USER=" + local->name);
      add("LOGNAME=" + local->name);
      add("USERNAME=" + local->name);
      add("USERPROFILE=" + vyk::u8(vyk::win::local_profile_path(local->name)));
      add("PATH=/usr/local/bin:/usr/bin:/bin");
      add("VYK_ROOT=" + vyk::machine_root().string());
      if (const char* tz = std::getenv("TZ")) add(std::string("TZ=") + tz);
      env += u'\0';
      std::u16string dir =
          job.directory.empty() ? vyk::win::local_profile_path(local->name) : job.directory;
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (!token ||
          !CreateProcessAsUserW(token, program.c_str(), line.data(), nullptr, nullptr, FALSE,
                                CREATE_UNICODE_ENVIRONMENT, env.data(), dir.c_str(), &si, &pi)) {
        result = HRESULT_FROM_WIN32(GetLastError());
      } else {
        CloseHandle(pi.hThread);
        process = pi.hProcess;
        {
          std::lock_guard<std::mutex> g(mu_);
          processes_[job.key] = process;
          if (stopping_) TerminateProcess(process, SCHED_S_TASK_TERMINATED);
        }
        DWORD limit = job.time_limit_ms > 0 && job.time_limit_ms < 0xFFFFFFFELL
                          ? DWORD(job.time_limit_ms)
                          : INFINITE;
        if (WaitForSingleObject(process, limit) == WAIT_TIMEOUT) {
          TerminateProcess(process, SCHED_S_TASK_TERMINATED);
          WaitForSingleObject(process, INFINITE);
        }
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        result = static_cast<int32_t>(code);
      }
      if (token) CloseHandle(token);
    }
    std::lock_guard<std::mutex> g(mu_);
    tasks::RunState s;
    read(job, &s);
    s.running = false;
    s.has_run = true;
    s.last_result = result;
    write(job, s);
    if (process) CloseHandle(process);
    processes_.erase(job.key);
  });
}

void Runner::stop() {
  std::map<std::string, std::thread> runs;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    for (auto& [key, h] : processes_)
      if (h) TerminateProcess(h, SCHED_S_TASK_TERMINATED);
    runs.swap(runs_);
  }
  for (auto& [key, t] : runs)
    if (t.joinable()) t.join();
}

}  // namespace vyk::schedule
