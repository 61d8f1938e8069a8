// The main thread's lifecycle over the real handler tables, with recording
// handlers in place of the real ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/win_registry.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/lifecycle/service_generic.h"
#include "service/frame/lifecycle/tests/svc_test_support.h"

namespace {

using vyk::test::LogCapture;
using vyk::test::wait_for;

struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(e);
  }
  std::vector<std::string> with_prefix(const std::string& p) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind(p, 0) == 0) out.push_back(e.substr(p.size()));
    return out;
  }
};

class Recorder final : public CommandHandler {
 public:
  Recorder(std::string name, Journal& j, bool init_ok, std::set<int32_t> accepts)
      : name_(std::move(name)), j_(j), init_ok_(init_ok), accepts_(std::move(accepts)) {}
  ~Recorder() override { j_.add("destroy:" + name_); }
  bool AcceptsCommand(int32_t id) override { return accepts_.count(id) != 0; }
  void HandleCommand(int32_t id, CommandData*) override {
    j_.add("cmd" + std::to_string(id) + ":" + name_);
  }
  bool Init() override {
    j_.add("init:" + name_);
    return init_ok_;
  }
  bool Start() override {
    j_.add("start:" + name_);
    return true;
  }
  void PrepareForStop() override { j_.add("prep:" + name_); }
  void Stop() override { j_.add("stop:" + name_); }

 private:
  std::string name_;
  Journal& j_;
  bool init_ok_;
  std::set<int32_t> accepts_;
};

class TestService : public ServiceImpl {
 public:
  TestService() : ServiceImpl(kCoreIdentity, {}) { set_console(true); }
};

class LifecycleTest : public svctest::MachineTest {};

TEST_F(LifecycleTest, CoreTableStartsInStartOrderStopsInStopOrderAndDropsAFailedInit) {
  LogCapture log;
  Journal j;
  TestService svc;
  auto& table = svc.handler_table();
  table = CoreHandlerTable();
  for (auto& e : table) {
    std::string name = e.name;
    bool ok = name != "MessagingHandler";
    std::set<int32_t> accepts;
    if (name == "MonitoringHandler" || name == "SaveFilesHandler") accepts = {2};
    if (name == "RestorationHandler" || name == "VirtualizationHandler") accepts = {40};
    e.factory = [&j, name, ok, accepts](ServiceQueue&, const OptionMap&, DBHandlerGeneric*,
                                        CallbackSlots&) -> CommandHandler* {
      return new Recorder(name, j, ok, accepts);
    };
  }

  std::thread main([&] { svc.Process(); });
  ASSERT_TRUE(wait_for([&] { return j.with_prefix("start:").size() == 14; }));
  for (int id : {24, 2, 40, 45}) svc.queue().PostCommand(id, nullptr);
  ASSERT_TRUE(wait_for([&] { return log.count("No handler is able to process command 45") == 1; }));
  svc.queue().SetQuit();
  main.join();

  const std::vector<std::string> start = {
      "VykConfigMgrHandler",   "VykBLDatabaseHandler",  "WebServerHandler",  "SchedulerHandler",
      "TimerHandler",          "MessagingHandler",      "FullScan",          "QuickScan",
      "UploadHandler",         "VirtualizationHandler", "MonitoringHandler", "RestorationHandler",
      "SecurityCenterHandler", "SaveFilesHandler",      "COMApiHandler"};
  EXPECT_EQ(j.with_prefix("init:"), start);
  std::vector<std::string> kept = start;
  kept.erase(kept.begin() + 5);  // MessagingHandler's Init failed
  EXPECT_EQ(j.with_prefix("start:"), kept);
  EXPECT_EQ(log.count("Handler initialization failed - 5"), 1);

  const std::vector<std::string> stop = {"COMApiHandler",         "VykConfigMgrHandler",
                                         "WebServerHandler",      "TimerHandler",
                                         "VykBLDatabaseHandler",  "FullScan",
                                         "SecurityCenterHandler", "MonitoringHandler",
                                         "SchedulerHandler",      "QuickScan",
                                         "UploadHandler",         "RestorationHandler",
                                         "SaveFilesHandler",      "VirtualizationHandler"};
  EXPECT_EQ(j.with_prefix("prep:"), stop);
  EXPECT_EQ(j.with_prefix("stop:"), stop);
  EXPECT_EQ(j.with_prefix("destroy:").size(), 15u);  // the dropped one at once, the rest at the end

  // The empty place goes first in the stop sequence, written as -1.
  std::vector<std::string> lines = log.texts();
  auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Prepare for STOP handler started") != std::string::npos;
  });
  ASSERT_NE(first, lines.end());
  EXPECT_NE(first->find("started - -1"), std::string::npos) << *first;

  // 24 to every kept handler, 2 to every acceptor, 40 to the first only.
  EXPECT_EQ(j.with_prefix("cmd24:"), kept);
  EXPECT_EQ(j.with_prefix("cmd2:"),
            (std::vector<std::string>{"MonitoringHandler", "SaveFilesHandler"}));
  EXPECT_EQ(j.with_prefix("cmd40:"), (std::vector<std::string>{"VirtualizationHandler"}));
  EXPECT_EQ(log.count("Session finished, DB - "), 1);
}

TEST_F(LifecycleTest, CommunicationTableHasTheTimerHandlerAlone) {
  auto table = CommunicationHandlerTable();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_STREQ(table[0].name, "TimerHandler");
  EXPECT_EQ(table[0].start_order, 0);
  EXPECT_EQ(table[0].stop_order, 0);
}

TEST_F(LifecycleTest, ASecondServiceObjectIsRefused) {
  TestService first;
  try {
    TestService second;
    FAIL() << "a second instance was made";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ServiceWrapper::ServiceWrapper");
  }
  EXPECT_EQ(ServiceWrapper::Instance(), &first);
}

TEST_F(LifecycleTest, ControlsBecomeEvents) {
  TestService svc;
  auto signalled = [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; };
  WTSSESSION_NOTIFICATION n{sizeof n, 1};
  EXPECT_EQ(
      ServiceWrapper::service_ctrl(SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON, &n, nullptr),
      NO_ERROR);
  EXPECT_FALSE(signalled(svc.logoff_event()));
  ServiceWrapper::service_ctrl(SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGOFF, &n, nullptr);
  EXPECT_TRUE(signalled(svc.logoff_event()));
  EXPECT_FALSE(signalled(svc.stop_event()));
  EXPECT_TRUE(ServiceWrapper::console_ctrl(CTRL_C_EVENT));
  EXPECT_TRUE(signalled(svc.stop_event()));
  EXPECT_FALSE(ServiceWrapper::console_ctrl(2));  // closing the console: the system's default
}

TEST(InstalledArguments, AreExactlyTheInstalledText) {
  struct Case {
    OptionMap options;
    std::u16string text;
  } cases[] = {
      {{{u"-srvlog", u"/l/s p.log"}, {u"-host", u"h.example"}, {u"-srverrlevel", u"7"}},
       u"-log \"/l/s p.log\" -host h.example -errlevel 7"},
      {{{u"-srvlog", u"C:\\x.log"}}, u"-log \"C:\\x.log\""},
      {{{u"-srvlog", u"x"}, {u"-communication", u"yes"}}, u"-log \"x\" -communication yes"},
      {{{u"-srvlog", u"x"}, {u"-communication", u"Yes"}}, u"-log \"x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(InstalledArgumentText(c.options), c.text);
}

// The second pass moves the older layout away: the quarantine under the
// product root comes into the configuration folder, the old cache, the old
// definitions file in the system directory and the emptied folders go,
// while a folder that still holds something stays.
TEST_F(LifecycleTest, TheDataFolderPassClearsTheOlderLayout) {
  namespace fs = std::filesystem;
  const fs::path c = root_ / "mnt" / "C";
  fs::create_directories(c / "ProgramData" / "Conf");
  const char16_t config[] = u"C:\\ProgramData\\Conf";
  ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto\\VYK3\\Installer",
                               u"ConfigPath", config, sizeof config, REG_SZ),
            ERROR_SUCCESS);
  // product_ is the old root (C:\Karvesto), which the pass empties.
  fs::create_directories(product_ / "Q1");
  vyk::test::write_all(product_ / "Q1" / "item.bin", "quarantined");
  vyk::test::write_all(product_ / "VYKSYSTEM.CCH", "old cache");
  const fs::path vendor = c / "Windows" / "system32" / "Karvesto";
  fs::create_directories(vendor / "VYK3");
  vyk::test::write_all(vendor / "VYK3" / "vykmonf.def", "old definitions");
  {
    TestService svc;
    svc.PrepareDataFolder("0123456789ABCDEF0123456789ABCDEF", false);
  }
  EXPECT_EQ(vyk::test::read_all(c / "ProgramData" / "Conf" / "Q1" / "item.bin"), "quarantined");
  EXPECT_FALSE(fs::exists(product_ / "Q1"));
  EXPECT_FALSE(fs::exists(product_ / "VYKSYSTEM.CCH"));
  EXPECT_FALSE(fs::exists(vendor / "VYK3" / "vykmonf.def"));
  EXPECT_FALSE(fs::exists(vendor)) << "the emptied vendor folder stays";

  // A vendor folder that holds something else keeps it; its VYK3 goes.
  fs::create_directories(vendor / "VYK3");
  vyk::test::write_all(vendor / "other.txt", "kept");
  {
    TestService svc;
    svc.PrepareDataFolder("0123456789ABCDEF0123456789ABCDEF", false);
  }
  EXPECT_FALSE(fs::exists(vendor / "VYK3"));
  EXPECT_EQ(vyk::test::read_all(vendor / "other.txt"), "kept");
}

}  // namespace
