// The Task Scheduler's client side: registration with a password, folders,
// listings, definitions, the 1.0 work items, and refusals.
#include "platform/win/tasks/tasks.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "platform/base/utf.h"
#include "platform/win/identity/accounts.h"
#include "platform/win/registry/registry.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace {

const char16_t kDoc[] =
    u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
    u"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
    u"<Triggers><TimeTrigger><StartBoundary>2011-07-01T08:00:00</StartBoundary>"
    u"<EndBoundary>2011-07-01T09:00:00</EndBoundary></TimeTrigger></Triggers>"
    u"<Settings><Enabled>true</Enabled></Settings>"
    u"<Actions><Exec><Command>/bin/sh</Command><Arguments>-c "
    u"evil</Arguments></Exec></Actions></Task>";

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (the account table and the store are root's)";
    std::filesystem::permissions(machine_.root(), std::filesystem::perms(0755));
    std::u16string n = u"Runner", p = u"PW1";
    USER_INFO_1 info{};
    info.usri1_name = n.data();
    info.usri1_password = p.data();
    ASSERT_EQ(NetUserAdd(nullptr, 1, reinterpret_cast<const BYTE*>(&info), nullptr), NERR_Success);
  }
  vyk::test::TempMachine machine_;
};

TEST_F(TasksTest, ConnectNeedsTheRunningServiceAndTheMachineCanTurnTwoPointZeroOff) {
  std::unique_ptr<ITaskService> svc;
  ASSERT_EQ(CreateTaskService(&svc), S_OK);
  EXPECT_EQ(svc->Connect(), SCHED_E_SERVICE_NOT_RUNNING);
  std::unique_ptr<ITaskScheduler> v1;
  EXPECT_EQ(CreateTaskScheduler(&v1), SCHED_E_SERVICE_NOT_RUNNING);
  {
    vyk::tasks::ServiceLock lock;
    ASSERT_TRUE(lock.held());
    EXPECT_FALSE(vyk::tasks::ServiceLock().held()) << "one service at a time";
    EXPECT_EQ(svc->Connect(), S_OK);
    EXPECT_EQ(CreateTaskScheduler(&v1), S_OK);
  }
  EXPECT_FALSE(vyk::tasks::service_running());

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\VykMachine",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD zero = 0;
  ASSERT_EQ(RegSetValueExW(key, u"TaskScheduler20", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&zero), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(CreateTaskService(&svc), REGDB_E_CLASSNOTREG);
}

TEST_F(TasksTest, RegisterListEditAndDeleteTasksInFolders) {
  vyk::tasks::ServiceLock lock;
  std::unique_ptr<ITaskService> svc;
  ASSERT_EQ(CreateTaskService(&svc), S_OK);
  ASSERT_EQ(svc->Connect(), S_OK);
  std::unique_ptr<ITaskFolder> root, folder;
  ASSERT_EQ(svc->GetFolder(u"\\", &root), S_OK);
  ASSERT_EQ(root->CreateFolder(u"\\Karvesto\\Ozv\\Remote", &folder), S_OK);
  EXPECT_EQ(root->CreateFolder(u"\\Karvesto\\Ozv\\Remote", &folder),
            HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(root->CreateFolder(u"\\Karvesto\\..\\x", nullptr), E_INVALIDARG);
  ASSERT_EQ(root->GetFolder(u"\\Karvesto\\Ozv\\Remote", &folder), S_OK);

  std::unique_ptr<IRegisteredTask> task;
  EXPECT_EQ(folder->RegisterTask(u"42_7", kDoc, TASK_CREATE_OR_UPDATE, u"Runner", u"wrong",
                                 TASK_LOGON_PASSWORD, &task),
            HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE));
  EXPECT_EQ(folder->RegisterTask(u"42_7", u"<notatask/>", TASK_CREATE_OR_UPDATE, u"Runner", u"PW1",
                                 TASK_LOGON_PASSWORD, &task),
            SCHED_E_MALFORMEDXML);
  EXPECT_EQ(folder->RegisterTask(u"42_7", kDoc, TASK_UPDATE, u"Runner", u"PW1", TASK_LOGON_PASSWORD,
                                 &task),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

  // The definition with its actions replaced before the one registration.
  std::unique_ptr<ITaskDefinition> def;
  ASSERT_EQ(svc->NewTask(&def), S_OK);
  ASSERT_EQ(def->put_XmlText(kDoc), S_OK);
  IActionCollection* actions = nullptr;
  ASSERT_EQ(def->get_Actions(&actions), S_OK);
  actions->Clear();
  IExecAction* exec = nullptr;
  ASSERT_EQ(actions->Create(TASK_ACTION_EXEC, &exec), S_OK);
  exec->put_Path(u"wscript.exe");
  exec->put_Arguments(u"//B \"C:\\x.wsf\"");
  ITriggerCollection* triggers = nullptr;
  ASSERT_EQ(def->get_Triggers(&triggers), S_OK);
  ITrigger* trigger = nullptr;
  ASSERT_EQ(triggers->get_Item(1, &trigger), S_OK);
  TASK_TRIGGER_TYPE2 type{};
  trigger->get_Type(&type);
  EXPECT_EQ(type, TASK_TRIGGER_TIME);
  trigger->put_StartBoundary(u"2011-07-01T08:00:00Z");
  ASSERT_EQ(folder->RegisterTaskDefinition(u"42_7", *def, TASK_CREATE_OR_UPDATE, u"Runner", u"PW1",
                                           TASK_LOGON_PASSWORD, &task),
            S_OK);
  std::u16string xml;
  ASSERT_EQ(task->get_Xml(&xml), S_OK);
  const std::string text = vyk::u8(xml);
  EXPECT_EQ(text.find("evil"), std::string::npos);
  EXPECT_NE(text.find("<Command>wscript.exe</Command>"), std::string::npos) << text;
  EXPECT_NE(text.find("2011-07-01T08:00:00Z"), std::string::npos);
  EXPECT_NE(text.find("<UserId>Runner</UserId>"), std::string::npos);
  std::u16string path;
  task->get_Path(&path);
  EXPECT_EQ(path, u"\\Karvesto\\Ozv\\Remote\\42_7");

  // State without any run yet.
  TASK_STATE state{};
  ASSERT_EQ(task->get_State(&state), S_OK);
  EXPECT_EQ(state, TASK_STATE_READY);
  DATE last = 1;
  task->get_LastRunTime(&last);
  EXPECT_EQ(last, 0.0);
  ASSERT_EQ(task->Run(), S_OK);
  task->get_State(&state);
  EXPECT_EQ(state, TASK_STATE_QUEUED);

  // A hidden task is listed only on request.
  std::u16string hidden = kDoc;
  hidden.replace(hidden.find(u"<Enabled>"), 0, u"<Hidden>true</Hidden>");
  ASSERT_EQ(folder->RegisterTask(u"42_8", hidden, TASK_CREATE, u"Runner", u"PW1",
                                 TASK_LOGON_PASSWORD, nullptr),
            S_OK);
  std::vector<std::unique_ptr<IRegisteredTask>> list;
  ASSERT_EQ(folder->GetTasks(0, &list), S_OK);
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(folder->GetTasks(TASK_ENUM_HIDDEN, &list), S_OK);
  ASSERT_EQ(list.size(), 2u);
  std::u16string name;
  list[1]->get_Name(&name);
  EXPECT_EQ(name, u"42_8");

  // A hand edit shows in the XML; the task keeps running under its credential.
  const auto file = machine_.root() / "tasks/Karvesto/Ozv/Remote/42_7.xml";
  vyk::test::write_all(file, vyk::test::read_all(file) + " ");
  std::u16string edited;
  task->get_Xml(&edited);
  EXPECT_NE(edited, xml);
  EXPECT_TRUE(vyk::tasks::credential_valid(
      (machine_.root() / "tasks/Karvesto/Ozv/Remote/42_7.cred").string()));

  EXPECT_EQ(root->DeleteFolder(u"\\Karvesto\\Ozv\\Remote"),
            HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY));
  EXPECT_EQ(folder->DeleteTask(u"42_7"), S_OK);
  EXPECT_EQ(folder->DeleteTask(u"42_7"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(folder->DeleteTask(u"42_8"), S_OK);
  EXPECT_EQ(root->DeleteFolder(u"\\Karvesto\\Ozv\\Remote"), S_OK);
  EXPECT_EQ(root->DeleteFolder(u"\\Karvesto\\Ozv"), S_OK);
}

TEST_F(TasksTest, AnotherUserCanNeitherRegisterNorChangeTasks) {
  vyk::tasks::ServiceLock lock;
  std::unique_ptr<ITaskService> svc;
  ASSERT_EQ(CreateTaskService(&svc), S_OK);
  ASSERT_EQ(svc->Connect(), S_OK);
  std::unique_ptr<ITaskFolder> folder;
  ASSERT_EQ(svc->GetFolder(u"\\", &folder), S_OK);
  ASSERT_EQ(folder->RegisterTask(u"t", kDoc, TASK_CREATE, u"Runner", u"PW1", TASK_LOGON_PASSWORD,
                                 nullptr),
            S_OK);
  pid_t child = fork();
  if (child == 0) {
    ::setgroups(0, nullptr);
    if (::setresgid(65534, 65534, 65534) || ::setresuid(65534, 65534, 65534)) _exit(90);
    if (folder->RegisterTask(u"u", kDoc, TASK_CREATE, u"Runner", u"PW1", TASK_LOGON_PASSWORD,
                             nullptr) != E_ACCESSDENIED)
      _exit(1);
    if (SUCCEEDED(folder->DeleteTask(u"t"))) _exit(2);
    if (SUCCEEDED(folder->CreateFolder(u"\\Mine", nullptr))) _exit(3);
    std::unique_ptr<IRegisteredTask> t;
    if (folder->GetTask(u"t", &t) != S_OK || SUCCEEDED(t->Run())) _exit(4);
    std::unique_ptr<ITask> item;
    ITaskScheduler v1;
    if (v1.NewWorkItem(u"w", &item) != S_OK) _exit(5);
    item->SetApplicationName(u"wscript.exe");
    item->SetAccountInformation(u"Runner", u"PW1");
    if (item->Save(nullptr, FALSE) != E_ACCESSDENIED) _exit(6);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(TasksTest, WorkItemsKeepTheirDefinitionPastTheHeadAndTheirState) {
  vyk::tasks::ServiceLock lock;
  std::unique_ptr<ITaskScheduler> v1;
  ASSERT_EQ(CreateTaskScheduler(&v1), S_OK);
  std::unique_ptr<ITask> item;
  ASSERT_EQ(v1->NewWorkItem(u"Karvesto_Ozv_Remote_42_7", &item), S_OK);
  item->SetApplicationName(u"cscript.exe");
  item->SetParameters(u"//B \"C:\\x.wsf\"");
  item->SetAccountInformation(u"Runner", u"PW1");
  EXPECT_EQ(item->SetErrorRetryCount(2), E_NOTIMPL);
  WORD index = 9;
  std::unique_ptr<ITaskTrigger> trigger;
  ASSERT_EQ(item->CreateTrigger(&index, &trigger), S_OK);
  EXPECT_EQ(index, 0);
  TASK_TRIGGER t{};
  t.cbTriggerSize = sizeof t;
  t.wBeginYear = 2011;
  t.wBeginMonth = 7;
  t.wBeginDay = 1;
  t.TriggerType = TASK_TIME_TRIGGER_MONTHLYDATE;
  t.Type.MonthlyDate.rgfDays = 0x4001;
  ASSERT_EQ(trigger->SetTrigger(&t), S_OK);
  ASSERT_EQ(item->Save(nullptr, FALSE), S_OK);
  EXPECT_EQ(v1->NewWorkItem(u"Karvesto_Ozv_Remote_42_7", &item),
            HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));

  const auto file = machine_.root() / "mnt/C/Windows/Tasks/Karvesto_Ozv_Remote_42_7.job";
  const std::string before = vyk::test::read_all(file);
  ASSERT_GT(before.size(), 80u);
  HRESULT status = 0;
  ASSERT_EQ(v1->Activate(u"Karvesto_Ozv_Remote_42_7", &item), S_OK);
  item->GetStatus(&status);
  EXPECT_EQ(status, SCHED_S_TASK_HAS_NOT_RUN);
  DWORD code = 0;
  EXPECT_EQ(item->GetExitCode(&code), SCHED_S_TASK_HAS_NOT_RUN);
  ASSERT_EQ(item->Run(), S_OK);

  vyk::tasks::RunState st;
  ASSERT_TRUE(vyk::tasks::read_job_state("Karvesto_Ozv_Remote_42_7", &st));
  EXPECT_TRUE(st.run_requested);
  st.run_requested = false;
  st.has_run = true;
  st.last_result = 1;
  st.last_run = vyk::win::local_now_ticks();
  ASSERT_TRUE(vyk::tasks::write_job_head("Karvesto_Ozv_Remote_42_7", st));
  const std::string after = vyk::test::read_all(file);
  EXPECT_NE(after.substr(0, 80), before.substr(0, 80));
  EXPECT_EQ(after.substr(80), before.substr(80)) << "a run leaves the definition's bytes alone";

  ASSERT_EQ(v1->Activate(u"Karvesto_Ozv_Remote_42_7", &item), S_OK);
  EXPECT_EQ(item->GetExitCode(&code), S_OK);
  EXPECT_EQ(code, 1u);
  std::unique_ptr<ITaskTrigger> got;
  ASSERT_EQ(item->GetTrigger(0, &got), S_OK);
  TASK_TRIGGER back{};
  got->GetTrigger(&back);
  EXPECT_EQ(back.Type.MonthlyDate.rgfDays, 0x4001u);
  std::u16string params;
  item->GetParameters(&params);
  EXPECT_EQ(params, u"//B \"C:\\x.wsf\"");

  std::vector<std::u16string> names;
  ASSERT_EQ(v1->Enum(&names), S_OK);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], u"Karvesto_Ozv_Remote_42_7");
  EXPECT_EQ(v1->Delete(u"Karvesto_Ozv_Remote_42_7"), S_OK);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(v1->Activate(u"..\\x", &item), E_INVALIDARG);
}

TEST_F(TasksTest, ARegistrationKilledMidWriteLosesNoAcknowledgedTask) {
  vyk::tasks::ServiceLock lock;
  std::unique_ptr<ITaskService> svc;
  ASSERT_EQ(CreateTaskService(&svc), S_OK);
  ASSERT_EQ(svc->Connect(), S_OK);
  std::unique_ptr<ITaskFolder> root;
  ASSERT_EQ(svc->GetFolder(u"\\", &root), S_OK);
  std::vector<std::string> acknowledged;
  for (int round = 0; round < 4; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      for (int i = 0;; ++i) {
        std::string name = "r" + std::to_string(round) + "_" + std::to_string(i);
        if (root->RegisterTask(vyk::u16(name), kDoc, TASK_CREATE_OR_UPDATE, u"Runner", u"PW1",
                               TASK_LOGON_PASSWORD, nullptr) != S_OK)
          _exit(1);
        name += "\n";
        if (write(fds[1], name.data(), name.size()) < 0) _exit(2);
      }
    }
    close(fds[1]);
    std::string got;
    char buf[256];
    while (std::count(got.begin(), got.end(), '\n') < 3) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
      acknowledged.push_back(got.substr(at, nl - at));
  }
  for (const std::string& name : acknowledged) {
    std::unique_ptr<IRegisteredTask> t;
    ASSERT_EQ(root->GetTask(vyk::u16(name), &t), S_OK) << name;
    std::unique_ptr<ITaskDefinition> def;
    EXPECT_EQ(t->get_Definition(&def), S_OK) << name << ": a whole document";
    EXPECT_TRUE(
        vyk::tasks::credential_valid((machine_.root() / "tasks" / (name + ".cred")).string()))
        << name;
  }
}

}  // namespace
