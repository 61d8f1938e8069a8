// The "Schedule" service's work: it reads the task store (2.0 tasks and 1.0
// work items), fires their triggers, and runs each exec action as the
// task's account once its credential still logs the account on, recording
// the last run, the result and the next run.
//
// Triggers fired: time (once), daily, weekly, monthly by date and by day of
// week, and boot (at the service's start). Idle and logon triggers are kept
// and never fired. A due time that passed while the service was not there
// counts as a missed run, and runs late only with StartWhenAvailable.
// Disabled tasks never run. A run past the execution time limit is ended.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/wintypes.h"
#include "platform/win/sync/handle.h"
#include "platform/win/tasks/tasks.h"

namespace vyk::schedule {

// One task of either model, as the runner sees it.
struct Job {
  std::string key;         // "2:<folder>/<name>" or "1:<name>"
  std::string state_file;  // 2.0; empty for a work item
  std::string cred_file;
  std::string work_item;  // 1.0 name
  bool enabled = true;
  bool start_when_available = false;
  int64_t time_limit_ms = 72LL * 3600 * 1000;  // 0: none
  std::u16string program;                      // Windows path or bare name
  std::u16string arguments;
  std::u16string directory;
  // Triggers, as local wall-clock times (FILETIME ticks).
  struct Trigger {
    int kind =
        0;  // 0 once, 1 daily, 2 weekly, 3 monthly date, 4 monthly day of week, 6 boot, 5/7 never
    bool enabled = true;
    int64_t start = 0;  // first time (ticks); its time of day for calendars
    int64_t end = 0;    // 0: none
    int interval = 1;   // days or weeks
    uint32_t days = 0;  // days of month (bit d-1) or of week (bit 0 Sunday)
    uint32_t months = 0x0FFF;
    uint32_t weeks = 0;  // which weeks (bit n-1) for day-of-week schedules
  };
  std::vector<Trigger> triggers;
};

// The next due time of a trigger strictly after `after` (ticks); 0 none.
int64_t next_due(const Job::Trigger& t, int64_t after);

// The store's tasks as they stand.
std::vector<Job> read_jobs();

class Runner {
 public:
  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // One pass at local time `now`: due and requested runs are started.
  // `boot` fires boot triggers (the first pass after the start).
  void pass(int64_t now, bool boot);
  // Ends every run that is still going and waits for their records.
  void stop();
  // Runs started so far (tests).
  int started() const;

 private:
  void start(const Job& job, int64_t now);
  bool read(const Job& job, vyk::tasks::RunState* s);
  bool write(const Job& job, const vyk::tasks::RunState& s);

  mutable std::mutex mu_;  // guards runs_, started_ and every state write
  std::map<std::string, std::thread> runs_;
  std::vector<std::thread> done_;
  std::map<std::string, HANDLE> processes_;  // handles of running jobs
  int started_ = 0;
  bool stopping_ = false;
};

}  // namespace vyk::schedule
