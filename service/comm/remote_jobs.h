// Remote job documents: the "Exec" message content with its jobs, the
// conversion of a job's schedule (a Task Scheduler 2.0 task document) into
// a 1.0 trigger and task settings, and the small text readers they use.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/systime.h"
#include "platform/win/tasks/tasks.h"
#include "service/comm/xml_report.h"

class XmlNode;

struct RemoteJob {
  int64_t message_id = 0;
  std::u16string stored_checksum;
  int32_t job_id = -1;
  std::u16string script_path;
  std::u16string script;
  std::u16string language = u"JScript";
  std::u16string schedule;
  std::u16string schedule_format = u"TS20";
  bool console = false;
  bool batch = false;
  int32_t timeout = 0;
  bool utc = false;
};

class RemoteExecutionReport : public XmlReport {
 public:
  // Clears the jobs and reads the document; false for a document that is
  // not well-formed (nothing of it is used) or an exception (the jobs read
  // before it stay).
  bool load_xml(std::u16string_view text) override;
  // The service never writes the document.
  std::u16string to_xml() override { return {}; }

  std::vector<RemoteJob> jobs;
};

struct VistaToXPJobReport {
  VistaToXPJobReport() { trigger.cbTriggerSize = sizeof(TASK_TRIGGER); }

  // Converts the job's schedule; false when it cannot be read. `local_now`
  // (tests): the machine's local time to judge "run now" by.
  bool load_xml(const RemoteJob& job, const SYSTEMTIME* local_now = nullptr);

  TASK_TRIGGER trigger{};
  uint32_t priority_class = 32;
  uint32_t max_run_time = 0xFFFFFFFF;  // INFINITE
  uint32_t error_retry_count = 0;
  uint32_t error_retry_interval = 0;
  uint32_t task_flags = 0;
  bool run_now = false;
};

// All digits in order as one number; a last "H" multiplies by 60, "D" by 1440.
int32_t ParseDurationMinutes(std::u16string_view text);
// The element's first child of that name has exactly that text.
bool HasChildText(const XmlNode* element, std::u16string_view name, std::u16string_view value);
uint32_t MapPriorityClass(int32_t priority);
// "%i-%i-%iT%i:%i:%i" after leading zeros are dropped; unmatched fields 0.
SYSTEMTIME ParseDateTime(std::u16string_view text);
void ReplaceAll(std::u16string& text, std::u16string_view what, std::u16string_view with);
void ReplaceAll(std::string& text, std::string_view what, std::string_view with);
