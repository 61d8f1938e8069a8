// The "Schedule" service's work: trigger times as a table, and runs of
// registered tasks under their account with their results recorded.
#include "platform/hosts/schedule/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/base/utf.h"
#include "platform/win/identity/accounts.h"
#include "platform/win/identity/identity.h"
#include "platform/win/systime.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace fs = std::filesystem;
using vyk::schedule::Job;
using vyk::schedule::next_due;

namespace {

int64_t At(int y, int mo, int d, int h = 0, int mi = 0) {
  SYSTEMTIME st{};
  st.wYear = WORD(y), st.wMonth = WORD(mo), st.wDay = WORD(d), st.wHour = WORD(h),
  st.wMinute = WORD(mi);
  FILETIME ft{};
  SystemTimeToFileTime(&st, &ft);
  return vyk::filetime_ticks(ft);
}

TEST(NextDueTest, EveryScheduleKind) {
  Job::Trigger once;
  once.kind = 0;
  once.start = At(2030, 1, 1, 8);
  Job::Trigger daily = once;
  daily.kind = 1;
  daily.interval = 2;
  Job::Trigger weekly = once;  // 2030-01-01 is a Tuesday
  weekly.kind = 2;
  weekly.interval = 2;
  weekly.days = 1u << 5;  // Friday
  Job::Trigger monthly = once;
  monthly.kind = 3;
  monthly.days = (1u << 0) | (1u << 14);
  monthly.months = 1u << 2;  // March
  Job::Trigger dow = once;
  dow.kind = 4;
  dow.days = 1u << 1;   // Monday
  dow.weeks = 1u << 1;  // the second
  Job::Trigger ended = daily;
  ended.end = At(2030, 1, 2);
  Job::Trigger off = daily;
  off.enabled = false;
  Job::Trigger boot = once;
  boot.kind = 6;
  struct Case {
    const char* name;
    const Job::Trigger& t;
    int64_t after, due;
  };
  const Case cases[] = {
      {"once ahead", once, At(2029, 12, 31), At(2030, 1, 1, 8)},
      {"once passed", once, At(2030, 1, 1, 8), 0},
      {"every other day", daily, At(2030, 1, 1, 9), At(2030, 1, 3, 8)},
      {"every other week on Friday", weekly, At(2030, 1, 1, 9), At(2030, 1, 4, 8)},
      {"and two weeks on", weekly, At(2030, 1, 4, 9), At(2030, 1, 18, 8)},
      {"monthly on the 1st and 15th of March", monthly, At(2030, 1, 1, 9), At(2030, 3, 1, 8)},
      {"then the 15th", monthly, At(2030, 3, 1, 9), At(2030, 3, 15, 8)},
      {"second Monday", dow, At(2030, 1, 1, 9), At(2030, 1, 14, 8)},
      {"past the end", ended, At(2030, 1, 1, 9), 0},
      {"disabled", off, At(2029, 1, 1), 0},
      {"boot has no time", boot, At(2029, 1, 1), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(next_due(c.t, c.after), c.due) << c.name;
}

const char kTask[] =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?><Task "
    "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
    "<Triggers>%s</Triggers><Settings><Enabled>%s</Enabled><ExecutionTimeLimit>%s</"
    "ExecutionTimeLimit></Settings>"
    "<Actions><Exec><Command>/bin/sh</Command><Arguments>-c "
    "&quot;%s&quot;</Arguments></Exec></Actions></Task>";

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (runs as another account)";
    fs::permissions(machine_.root(), fs::perms(0755));
    std::u16string n = u"Runner", p = u"PW1";
    USER_INFO_1 info{};
    info.usri1_name = n.data();
    info.usri1_password = p.data();
    ASSERT_EQ(NetUserAdd(nullptr, 1, reinterpret_cast<const BYTE*>(&info), nullptr), NERR_Success);
    lock_ = std::make_unique<vyk::tasks::ServiceLock>();
    ASSERT_EQ(CreateTaskService(&service_), S_OK);
    ASSERT_EQ(service_->Connect(), S_OK);
    ASSERT_EQ(service_->GetFolder(u"\\", &root_), S_OK);
  }
  void Register(const std::string& name, const std::string& triggers, const std::string& command,
                const char* enabled = "true", const char* limit = "PT1H") {
    char xml[4096];
    std::snprintf(xml, sizeof xml, kTask, triggers.c_str(), enabled, limit, command.c_str());
    ASSERT_EQ(root_->RegisterTask(vyk::u16(name), vyk::u16(xml), TASK_CREATE_OR_UPDATE, u"Runner",
                                  u"PW1", TASK_LOGON_PASSWORD, nullptr),
              S_OK);
  }
  vyk::tasks::RunState State(const std::string& name) {
    vyk::tasks::RunState s;
    vyk::tasks::read_state((machine_.root() / "tasks" / (name + ".state")).string(), &s);
    return s;
  }
  // Passes until the task's run ended.
  vyk::tasks::RunState Finished(vyk::schedule::Runner& r, const std::string& name) {
    for (int i = 0; i < 3000; ++i) {
      vyk::tasks::RunState s = State(name);
      if (s.has_run && !s.running) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      r.pass(vyk::win::local_now_ticks(), false);
    }
    ADD_FAILURE() << name << " never finished";
    return {};
  }

  vyk::test::TempMachine machine_;
  std::unique_ptr<vyk::tasks::ServiceLock> lock_;
  std::unique_ptr<ITaskService> service_;
  std::unique_ptr<ITaskFolder> root_;
};

TEST_F(RunnerTest, ARequestedRunGoesAsTheAccountWithItsProfileAndRecordsTheResult) {
  const std::string out = (machine_.root() / "out").string();
  fs::create_directories(out);
  fs::permissions(out, fs::perms(0777));
  Register("t", "<LogonTrigger/>",
           "id -u > " + out + "/uid; echo $HOME > " + out + "/home; pwd > " + out + "/pwd; exit 3");
  vyk::schedule::Runner runner;
  runner.pass(vyk::win::local_now_ticks(), true);
  EXPECT_EQ(runner.started(), 0) << "a logon trigger never fires";
  std::unique_ptr<IRegisteredTask> task;
  ASSERT_EQ(root_->GetTask(u"t", &task), S_OK);
  ASSERT_EQ(task->Run(), S_OK);
  vyk::tasks::RunState s = Finished(runner, "t");
  EXPECT_EQ(s.last_result, 3);
  EXPECT_NE(s.last_run, 0);
  const auto acct = vyk::win::local_account("Runner");
  EXPECT_EQ(vyk::test::read_all(out + "/uid"), std::to_string(acct->uid) + "\n");
  const std::string profile = (machine_.root() / "mnt/C/Users/Runner").string();
  EXPECT_EQ(vyk::test::read_all(out + "/home"), profile + "\n");
  EXPECT_EQ(vyk::test::read_all(out + "/pwd"), profile + "\n");
  int32_t result = 0;
  task->get_LastTaskResult(&result);
  EXPECT_EQ(result, 3);
}

TEST_F(RunnerTest, BootDisabledTimeLimitAndAStaleCredential) {
  Register("boot", "<BootTrigger/>", "exit 0");
  Register("off", "<BootTrigger/>", "exit 0", "false");
  Register("slow", "<BootTrigger/>", "sleep 30", "true", "PT1S");
  vyk::schedule::Runner runner;
  runner.pass(vyk::win::local_now_ticks(), true);
  EXPECT_EQ(runner.started(), 2);
  EXPECT_EQ(Finished(runner, "boot").last_result, 0);
  EXPECT_EQ(Finished(runner, "slow").last_result, SCHED_S_TASK_TERMINATED) << "ended at its limit";
  EXPECT_FALSE(State("off").has_run);
  runner.pass(vyk::win::local_now_ticks(), false);
  EXPECT_EQ(runner.started(), 2) << "boot triggers fire at the start only";

  // The account's password changed (deleted and made again): the task's
  // credential no longer logs on, so it does not run.
  ASSERT_EQ(NetUserDel(nullptr, u"Runner"), NERR_Success);
  std::u16string n = u"Runner", p = u"PW2";
  USER_INFO_1 info{};
  info.usri1_name = n.data();
  info.usri1_password = p.data();
  ASSERT_EQ(NetUserAdd(nullptr, 1, reinterpret_cast<const BYTE*>(&info), nullptr), NERR_Success);
  std::unique_ptr<IRegisteredTask> task;
  ASSERT_EQ(root_->GetTask(u"boot", &task), S_OK);
  ASSERT_EQ(task->Run(), S_OK);
  runner.pass(vyk::win::local_now_ticks(), false);
  for (int i = 0; i < 3000 && State("boot").last_result == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runner.pass(vyk::win::local_now_ticks(), false);
  }
  EXPECT_EQ(State("boot").last_result, static_cast<int32_t>(0x8007052E));
}

TEST_F(RunnerTest, ADueTimeMissedWhileStoppedCountsAndRunsOnlyWhenAllowed) {
  const int64_t now = vyk::win::local_now_ticks();
  SYSTEMTIME st{};
  FILETIME ft = vyk::filetime_from_ticks(now + 60 * 10000000LL);
  FileTimeToSystemTime(&ft, &st);
  char start[64];
  std::snprintf(start, sizeof start, "%04d-%02d-%02dT%02d:%02d:%02d", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond);
  Register("later",
           std::string("<TimeTrigger><StartBoundary>") + start + "</StartBoundary></TimeTrigger>",
           "exit 0");
  vyk::schedule::Runner runner;
  runner.pass(now, true);
  EXPECT_NE(State("later").next_run, 0);
  EXPECT_EQ(runner.started(), 0);
  // Ten minutes later, as after a stop: missed, not run.
  runner.pass(now + 600 * 10000000LL, false);
  EXPECT_EQ(runner.started(), 0);
  EXPECT_EQ(State("later").missed_runs, 1);
  EXPECT_EQ(State("later").next_run, 0) << "a time trigger runs once";
}

TEST_F(RunnerTest, ARunThatEndsAfterItsTaskWasDeletedLeavesNoState) {
  Register("gone", "<BootTrigger/>", "sleep 1");
  vyk::schedule::Runner runner;
  runner.pass(vyk::win::local_now_ticks(), true);
  ASSERT_EQ(runner.started(), 1);
  ASSERT_EQ(root_->DeleteTask(u"gone"), S_OK);
  runner.stop();
  EXPECT_FALSE(fs::exists(machine_.root() / "tasks/gone.state"));
}

}  // namespace
