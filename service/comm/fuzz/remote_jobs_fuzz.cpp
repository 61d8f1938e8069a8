// libFuzzer target of the remote job documents: the message's jobs, each
// schedule in 1.0 form and as a task definition written back, and the text
// readers over the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/utf.h"
#include "platform/win/tasks/tasks.h"
#include "service/comm/remote_jobs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = vyk::u16(std::string_view(reinterpret_cast<const char*>(data), size));
  RemoteExecutionReport report;
  report.load_xml(text);
  SYSTEMTIME now{};
  now.wYear = 2011, now.wMonth = 7, now.wDay = 1, now.wHour = 11;
  for (const RemoteJob& job : report.jobs) {
    VistaToXPJobReport xp;
    xp.load_xml(job, &now);
    ITaskDefinition definition;
    if (SUCCEEDED(definition.put_XmlText(job.schedule))) {
      std::u16string back;
      definition.get_XmlText(&back);
    }
  }
  ParseDateTime(text);
  ParseDurationMinutes(text);
  return 0;
}
