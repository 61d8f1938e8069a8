#include "service/comm/remote_jobs.h"

#include <cstdio>
#include <exception>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "service/frame/parsers/xml_node.h"

using vyk::xml_report::Child;
using vyk::xml_report::ToInt32;

namespace {

const std::u16string* Attribute(const XmlNode* node, std::u16string_view name) {
  XmlItem* a = node->GetAttribute(name);
  return a ? &a->value() : nullptr;
}

// Parses text; false (logged with the text) when it is not well-formed.
bool ParseDocument(XmlDocument& doc, std::u16string_view text, const char* func) {
  std::string utf8 = vyk::u8(text);
  if (doc.Parse(utf8, true) != 0) return true;
  applog_write(3, func, "Message parsing failed - %s", utf8.c_str());
  return false;
}

struct Name {
  const char16_t* name;
  uint16_t bit;
};
constexpr Name kDays[] = {{u"Sunday", 1},    {u"Monday", 2},  {u"Tuesday", 4},  {u"Wednesday", 8},
                          {u"Thursday", 16}, {u"Friday", 32}, {u"Saturday", 64}};
constexpr Name kMonths[] = {{u"January", 1},   {u"February", 2},    {u"March", 4},
                            {u"April", 8},     {u"May", 16},        {u"June", 32},
                            {u"July", 64},     {u"August", 128},    {u"September", 256},
                            {u"October", 512}, {u"November", 1024}, {u"December", 2048}};

template <size_t N>
uint16_t Bits(const XmlNode* parent, const Name (&names)[N]) {
  uint16_t bits = 0;
  if (!parent) return 0;
  for (const Name& n : names)
    if (Child(parent, n.name)) bits |= n.bit;
  return bits;
}

bool HasTime(const SYSTEMTIME& st) { return st.wYear != 0; }

int64_t Ticks(const SYSTEMTIME& st) {
  FILETIME ft{};
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  return vyk::filetime_ticks(ft);
}

SYSTEMTIME ToLocal(const SYSTEMTIME& utc) {
  SYSTEMTIME local = utc;
  if (HasTime(utc)) SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
  return local;
}

}  // namespace

// ---- the message document ----

bool RemoteExecutionReport::load_xml(std::u16string_view text) {
  const char* func = "RemoteExecutionReport::load_xml";
  jobs.clear();
  try {
    XmlDocument doc("UTF-8");
    if (!ParseDocument(doc, text, func)) return false;
    const XmlNode* root = doc.FindNode(u"Exec");
    if (!root) {
      applog_write(3, func, "Cannot find root node");
      return true;
    }
    const std::string content = vyk::u8(text);
    std::vector<XmlNode*> nodes = root->GetChildren(u"Job");
    if (nodes.empty()) applog_write(3, func, "No job nodes found in message - %s", content.c_str());
    for (const XmlNode* node : nodes) {
      RemoteJob job;
      if (const auto* id = Attribute(node, u"Id")) job.job_id = ToInt32(*id);
      if (const XmlNode* script = Child(node, u"Script")) {
        if (const auto* v = Attribute(script, u"Language")) job.language = *v;
        if (const auto* v = Attribute(script, u"Ui")) job.console = *v == u"console";
        if (const auto* v = Attribute(script, u"Batch")) job.batch = *v == u"true";
        if (const auto* v = Attribute(script, u"Timeout")) job.timeout = ToInt32(*v);
        job.script = script->value();
      } else {
        applog_write(3, func, "No script node found in message - %s", content.c_str());
      }
      if (const XmlNode* schedule = Child(node, u"Schedule")) {
        if (const auto* v = Attribute(schedule, u"Format")) job.schedule_format = *v;
        if (const auto* v = Attribute(schedule, u"Utc")) job.utc = *v == u"true";
        job.schedule = schedule->value();
      } else {
        applog_write(3, func, "No schedule node found in message - %s", content.c_str());
      }
      jobs.push_back(std::move(job));
    }
    return true;
  } catch (const std::exception& e) {
    applog_write(2, func, "%s", e.what());
    return false;
  }
}

// ---- the schedule in 1.0 form ----

bool VistaToXPJobReport::load_xml(const RemoteJob& job, const SYSTEMTIME* local_now) {
  const char* func = "VistaToXPJobReport::load_xml";
  try {
    XmlDocument doc("UTF-8");
    if (!ParseDocument(doc, job.schedule, func)) return false;
    const XmlNode* task = doc.FindNode(u"Task");
    if (!task) return true;
    const std::string schedule = vyk::u8(job.schedule);
    const XmlNode* triggers = Child(task, u"Triggers");
    if (!triggers) {
      applog_write(3, func, "Triggers node found in message - %s", schedule.c_str());
      return true;
    }
    struct Kind {
      const char16_t* element;
      WORD type;
    };
    static constexpr Kind kKinds[] = {{u"IdleTrigger", TASK_EVENT_TRIGGER_ON_IDLE},
                                      {u"BootTrigger", TASK_EVENT_TRIGGER_AT_SYSTEMSTART},
                                      {u"LogonTrigger", TASK_EVENT_TRIGGER_AT_LOGON},
                                      {u"TimeTrigger", TASK_TIME_TRIGGER_ONCE},
                                      {u"CalendarTrigger", TASK_TIME_TRIGGER_ONCE}};
    const XmlNode* found = nullptr;
    for (const Kind& k : kKinds) {
      if ((found = Child(triggers, k.element))) {
        trigger.TriggerType = k.type;
        break;
      }
    }
    SYSTEMTIME start{}, end{};
    if (found) {
      if (found->tag() == u"CalendarTrigger") {
        if (const XmlNode* by = Child(found, u"ScheduleByDay")) {
          trigger.TriggerType = TASK_TIME_TRIGGER_DAILY;
          if (const XmlNode* n = Child(by, u"DaysInterval"))
            trigger.Type.Daily.DaysInterval = static_cast<WORD>(ToInt32(n->value()));
        }
        if (const XmlNode* by = Child(found, u"ScheduleByWeek")) {
          trigger.TriggerType = TASK_TIME_TRIGGER_WEEKLY;
          if (const XmlNode* n = Child(by, u"WeeksInterval"))
            trigger.Type.Weekly.WeeksInterval = static_cast<WORD>(ToInt32(n->value()));
          trigger.Type.Weekly.rgfDaysOfTheWeek = Bits(Child(by, u"DaysOfWeek"), kDays);
        }
        if (const XmlNode* by = Child(found, u"ScheduleByMonth")) {
          trigger.TriggerType = TASK_TIME_TRIGGER_MONTHLYDATE;
          trigger.Type.MonthlyDate.rgfDays = 0;
          if (const XmlNode* days = Child(by, u"DaysOfMonth"))
            for (const XmlNode* d : days->GetChildren(u"Day")) {
              int32_t n = ToInt32(d->value());
              if (n >= 1 && n <= 31) trigger.Type.MonthlyDate.rgfDays |= 1u << (n - 1);
            }
          trigger.Type.MonthlyDate.rgfMonths = Bits(Child(by, u"Months"), kMonths);
        }
        if (const XmlNode* by = Child(found, u"ScheduleByMonthDayOfWeek")) {
          trigger.TriggerType = TASK_TIME_TRIGGER_MONTHLYDOW;
          trigger.Type.MonthlyDOW = {};
          trigger.Type.MonthlyDOW.rgfDaysOfTheWeek = Bits(Child(by, u"DaysOfWeek"), kDays);
          trigger.Type.MonthlyDOW.rgfMonths = Bits(Child(by, u"Months"), kMonths);
          if (const XmlNode* weeks = Child(by, u"Weeks"))
            for (const XmlNode* w : weeks->GetChildren(u"Week"))
              trigger.Type.MonthlyDOW.wWhichWeek |= static_cast<WORD>(ToInt32(w->value()));
        }
      }
      if (HasChildText(found, u"Enabled", u"false")) trigger.rgFlags |= TASK_TRIGGER_FLAG_DISABLED;
      if (const XmlNode* n = Child(found, u"StartBoundary")) start = ParseDateTime(n->value());
      if (const XmlNode* n = Child(found, u"EndBoundary")) end = ParseDateTime(n->value());
      if (const XmlNode* rep = Child(found, u"Repetition")) {
        if (const XmlNode* n = Child(rep, u"Interval"))
          trigger.MinutesInterval = static_cast<DWORD>(ParseDurationMinutes(n->value()));
        if (const XmlNode* n = Child(rep, u"Duration"))
          trigger.MinutesDuration = static_cast<DWORD>(ParseDurationMinutes(n->value()));
        if (HasChildText(rep, u"StopAtDurationEnd", u"true"))
          trigger.rgFlags |= TASK_TRIGGER_FLAG_KILL_AT_DURATION_END;
      }
    }
    if (const XmlNode* settings = Child(task, u"Settings")) {
      if (const XmlNode* n = Child(settings, u"Priority"))
        priority_class = MapPriorityClass(ToInt32(n->value()));
      if (const XmlNode* n = Child(settings, u"ExecutionTimeLimit"))
        max_run_time = static_cast<uint32_t>(ParseDurationMinutes(n->value())) * 60000u;
      if (const XmlNode* restart = Child(settings, u"RestartOnFailure")) {
        if (const XmlNode* n = Child(restart, u"Count"))
          error_retry_count = static_cast<uint32_t>(ToInt32(n->value()));
        if (const XmlNode* n = Child(restart, u"Interval"))
          error_retry_interval = static_cast<uint32_t>(ParseDurationMinutes(n->value()));
      }
      if (HasChildText(settings, u"DisallowStartIfOnBatteries", u"true"))
        task_flags |= TASK_FLAG_DONT_START_IF_ON_BATTERIES;
      if (HasChildText(settings, u"StopIfGoingOnBatteries", u"true"))
        task_flags |= TASK_FLAG_KILL_IF_GOING_ON_BATTERIES;
      if (HasChildText(settings, u"Enabled", u"false")) task_flags |= TASK_FLAG_DISABLED;
      if (HasChildText(settings, u"Hidden", u"true")) task_flags |= TASK_FLAG_HIDDEN;
      if (HasChildText(settings, u"RunOnlyIfIdle", u"true"))
        task_flags |= TASK_FLAG_START_ONLY_IF_IDLE;
    }
    const bool start_read = HasTime(start);
    if (!start_read) {
      applog_write(3, func, "Start time not found in message - %s", schedule.c_str());
      GetSystemTime(&start);
    }
    if (job.utc) {
      start = ToLocal(start);
      end = ToLocal(end);
    }
    trigger.wBeginYear = start.wYear;
    trigger.wBeginMonth = start.wMonth;
    trigger.wBeginDay = start.wDay;
    trigger.wStartHour = start.wHour;
    trigger.wStartMinute = start.wMinute;
    if (HasTime(end)) {
      trigger.rgFlags |= TASK_TRIGGER_FLAG_HAS_END_DATE;
      trigger.wEndYear = end.wYear;
      trigger.wEndMonth = end.wMonth;
      trigger.wEndDay = end.wDay;
    }
    if (trigger.TriggerType == TASK_TIME_TRIGGER_ONCE && start_read && HasTime(end)) {
      SYSTEMTIME now{};
      if (local_now)
        now = *local_now;
      else
        GetLocalTime(&now);
      const int64_t t = Ticks(now);
      if (Ticks(start) <= t && t <= Ticks(end)) {
        applog_write(1, func, "Task is to be executed right now");
        run_now = true;
      }
    }
    return true;
  } catch (const std::exception& e) {
    applog_write(2, func, "%s", e.what());
    return false;
  }
}

// ---- text readers ----

int32_t ParseDurationMinutes(std::u16string_view text) {
  int64_t n = 0;
  for (char16_t c : text)
    if (c >= u'0' && c <= u'9') n = (n * 10 + (c - u'0')) % (int64_t(1) << 32);
  if (!text.empty() && text.back() == u'H') n *= 60;
  if (!text.empty() && text.back() == u'D') n *= 1440;
  return static_cast<int32_t>(n);
}

bool HasChildText(const XmlNode* element, std::u16string_view name, std::u16string_view value) {
  const XmlNode* c = element ? Child(element, name) : nullptr;
  return c && c->value() == value;
}

uint32_t MapPriorityClass(int32_t p) {
  if (p == 0) return 256;
  if (p >= 1 && p <= 3) return 128;
  if (p >= 4 && p <= 7) return 32;
  return 64;
}

SYSTEMTIME ParseDateTime(std::u16string_view text) {
  // "%i" reads a leading 0 as octal: drop the zeros that start a field.
  std::string s = vyk::u8(text);
  ReplaceAll(s, "-0", "-");
  ReplaceAll(s, ":0", ":");
  ReplaceAll(s, "T0", "T");
  int f[6] = {};
  std::sscanf(s.c_str(), "%i-%i-%iT%i:%i:%i", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(f[0]);
  st.wMonth = static_cast<WORD>(f[1]);
  st.wDay = static_cast<WORD>(f[2]);
  st.wHour = static_cast<WORD>(f[3]);
  st.wMinute = static_cast<WORD>(f[4]);
  st.wSecond = static_cast<WORD>(f[5]);
  return st;
}

namespace {
template <class S, class V>
void ReplaceAllIn(S& text, V what, V with) {
  if (what.empty()) return;
  for (size_t at = 0; (at = text.find(what, at)) != S::npos; at += with.size())
    text.replace(at, what.size(), with);
}
}  // namespace

void ReplaceAll(std::u16string& text, std::u16string_view what, std::u16string_view with) {
  ReplaceAllIn(text, what, with);
}
void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  ReplaceAllIn(text, what, with);
}
