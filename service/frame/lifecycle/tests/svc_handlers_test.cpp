// The frame's handler classes: routing of the core table, the timer
// handler, Security Center reporting and the configuration manager.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "common/win_registry.h"
#include "platform/base/le.h"
#include "platform/base/utf.h"
#include "platform/win/registry/registry.h"
#include "platform/win/sync/sync.h"
#include "platform/win/wsc/wsc.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/command_loop.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/db/feature_value.h"
#include "service/frame/lifecycle/config_mgr.h"
#include "service/frame/lifecycle/frame_features.h"
#include "service/frame/lifecycle/frame_handlers.h"
#include "service/frame/lifecycle/handler_work.h"
#include "service/frame/lifecycle/security_center.h"
#include "service/frame/lifecycle/tests/svc_test_support.h"
#include "service/frame/lifecycle/timer_handler.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/store/product_paths.h"

namespace {

using vyk::test::LogCapture;
using vyk::test::wait_for;

int64_t g_now = 0;
int64_t FakeNow() { return g_now; }

// Every command of the queue until none is left (the loop's own collector,
// so the alertable pauses run the timer's callback).
std::vector<int32_t> Drain(ServiceQueue& q, int rounds) {
  std::vector<int32_t> ids;
  for (int i = 0; i < rounds; ++i) {
    CommandList list;
    q.get_commands(list, 3);
    for (auto& [id, rec] : list) {
      ids.push_back(id);
      FreeCommandData(rec);
    }
  }
  return ids;
}

int Count(const std::vector<int32_t>& ids, int32_t id) {
  return static_cast<int>(std::count(ids.begin(), ids.end(), id));
}

class HandlersTest : public svctest::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    db_ = OpenDatabase();
  }
  void TearDown() override {
    SetFrameClockForTest(nullptr);
    db_.reset();
    MachineTest::TearDown();
  }
  std::unique_ptr<DBHandler> db_;
  ServiceQueue queue_;
  CallbackSlots slots_;
};

// ---- routing ----

struct WorkJournal {
  std::mutex mu;
  std::map<int32_t, std::vector<std::string>> got;
};

class JournalWork final : public HandlerWork {
 public:
  JournalWork(std::string name, WorkJournal& j) : name_(std::move(name)), j_(j) {}
  void HandleCommand(int32_t id, CommandData*) override {
    std::lock_guard<std::mutex> g(j_.mu);
    j_.got[id].push_back(name_);
  }
  void OnConfigurationChanged() override { HandleCommand(QCMD_CONFIGURATION_CHANGED, nullptr); }

 private:
  std::string name_;
  WorkJournal& j_;
};

TEST_F(HandlersTest, CoreHandlersRouteAsTheirTablesSay) {
  LogCapture log;
  WorkJournal j;
  const char* worked[] = {"WebServerHandler",  "SchedulerHandler",   "COMApiHandler",
                          "MonitoringHandler", "FullScan",           "QuickScan",
                          "UploadHandler",     "RestorationHandler", "VirtualizationHandler",
                          "SaveFilesHandler"};
  for (const char* n : worked)
    SetHandlerWorkFactory(
        n, [&j, n](ServiceQueue&, const OptionMap&, DBHandlerGeneric*, CallbackSlots&) {
          return std::make_unique<JournalWork>(n, j);
        });
  auto table = CoreHandlerTable();
  std::stable_sort(table.begin(), table.end(),
                   [](const auto& a, const auto& b) { return a.start_order < b.start_order; });
  OptionMap options;
  std::vector<CommandHandler*> handlers;
  for (auto& e : table) handlers.push_back(e.factory(queue_, options, db_.get(), slots_));

  struct Case {
    int32_t id;
    std::vector<std::string> takers;  // in start order, among the work-backed handlers
  } cases[] = {
      {QCMD_FILE_LIST_SET, {"MonitoringHandler", "SaveFilesHandler"}},
      {QCMD_REAL_PARTITION_MOUNTED, {"MonitoringHandler", "SaveFilesHandler"}},
      {QCMD_NOTIFY_CONFIGURATION_CHANGED, {"COMApiHandler"}},
      {QCMD_CONFIGURATION_CHANGED,
       {"WebServerHandler", "SchedulerHandler", "FullScan", "QuickScan", "UploadHandler",
        "VirtualizationHandler", "MonitoringHandler", "RestorationHandler", "SaveFilesHandler",
        "COMApiHandler"}},
      {QCMD_EXCLUDE_FROM_SNAPSHOTS, {"RestorationHandler"}},
      {QCMD_COMMUNICATION_TIMER, {"WebServerHandler"}},
      {QCMD_START_QUICK_SCAN, {"QuickScan"}},
      {QCMD_SCHEDULER_SYNCHRONIZE, {"SchedulerHandler"}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(DispatchCommand(handlers, c.id, nullptr)) << c.id;
    EXPECT_EQ(j.got[c.id], c.takers) << c.id;
  }
  EXPECT_FALSE(DispatchCommand(handlers, 45, nullptr));
  EXPECT_EQ(log.count("No handler is able to process command 45"), 1);

  // A handler that honours its stopping counter takes nothing after it.
  handlers[10]->PrepareForStop();  // MonitoringHandler in start order
  DispatchCommand(handlers, QCMD_FILE_LIST_SET, nullptr);
  EXPECT_EQ(
      j.got[QCMD_FILE_LIST_SET],
      (std::vector<std::string>{"MonitoringHandler", "SaveFilesHandler", "SaveFilesHandler"}));

  for (CommandHandler* h : handlers) delete h;
  for (const char* n : worked) SetHandlerWorkFactory(n, nullptr);
}

TEST_F(HandlersTest, MonitoringRunsAFunctionOnItsThreadAndSkipsANullOne) {
  std::unique_ptr<CommandHandler> h(CreateMonitoringHandler(queue_, {}, db_.get(), slots_));
  static int calls;
  calls = 0;
  for (auto fn : {static_cast<void (*)(void*)>([](void* arg) { calls += *static_cast<int*>(arg); }),
                  static_cast<void (*)(void*)>(nullptr)}) {
    int arg = 5;
    CommandData* rec = CreateCommandData(sizeof(RunOnMonitoringPayload));
    RunOnMonitoringPayload p{fn, &arg};
    std::memcpy(rec->payload(), &p, sizeof p);
    h->HandleCommand(QCMD_RUN_ON_MONITORING, rec);
    FreeCommandData(rec);
  }
  EXPECT_EQ(calls, 5);
}

TEST_F(HandlersTest, DataRequestsWaitOutThePostponeInterval) {
  SetFrameClockForTest(FakeNow);
  std::unique_ptr<CommandHandler> h(CreateBLDatabaseHandler(queue_, {}, db_.get(), slots_));
  const int64_t p = 1'000'000'000;
  struct Case {
    int64_t heavy, now;
    bool posts;
  } cases[] = {
      {0, p, true}, {p, p, false}, {p, p + 900000, false}, {p, p + 900001, true}, {p, p - 1, true}};
  for (const auto& c : cases) {
    db_->setHeavyOperationsTime(c.heavy);
    g_now = c.now;
    h->HandleCommand(QCMD_PROCESS_INCOMING_MESSAGES, nullptr);
    auto ids = Drain(queue_, 1);
    EXPECT_EQ(Count(ids, QCMD_PROCESS_DATA_REQUESTS), c.posts ? 1 : 0) << c.now - c.heavy;
  }
  // While stopping, a command with a record is refused with its number.
  LogCapture log;
  h->PrepareForStop();
  CommandData* rec = CreateCommandData(4);
  h->HandleCommand(QCMD_NOTIFY_COMMAND_RESULT, rec);
  FreeCommandData(rec);
  EXPECT_EQ(log.count("operation 14 has not been processed"), 1);
}

// ---- timer ----

TEST_F(HandlersTest, TimerPostsAtOnceThenEveryPeriodAndReArmsOnChange) {
  ASSERT_TRUE(db_->SetFeature(8, "200"));
  TimerHandler timer(queue_, db_.get());
  ASSERT_TRUE(timer.Init());
  EXPECT_EQ(timer.period(), 200);
  // Ticks run only in the loop's alertable pauses and merge while they
  // wait, so an idle loop sees about one per round of 900 + 100 ms.
  auto ids = Drain(queue_, 5);
  EXPECT_GE(Count(ids, QCMD_COMMUNICATION_TIMER), 3);
  EXPECT_EQ(ids.front(), QCMD_COMMUNICATION_TIMER);

  ASSERT_TRUE(db_->SetFeature(8, "60000"));
  timer.HandleCommand(QCMD_CONFIGURATION_CHANGED, nullptr);
  EXPECT_EQ(timer.period(), 60000);
  // The immediate one, beside at most the old period's ticks that were already
  // queued or pending when it changed; after those, nothing for a minute.
  ids = Drain(queue_, 3);
  EXPECT_GE(Count(ids, QCMD_COMMUNICATION_TIMER), 1);
  EXPECT_TRUE(Drain(queue_, 3).empty());

  // The same period again changes nothing.
  timer.HandleCommand(QCMD_CONFIGURATION_CHANGED, nullptr);
  EXPECT_TRUE(Drain(queue_, 1).empty());
}

TEST_F(HandlersTest, TimerWithoutAPeriodIsDropped) {
  for (const char* v : {"0", "abc"}) {
    ASSERT_TRUE(db_->SetFeature(8, v));
    TimerHandler timer(queue_, db_.get());
    EXPECT_FALSE(timer.Init()) << v;
  }
}

// ---- Security Center ----

void SetOsVersion(DWORD major, DWORD minor, const char16_t* sp) {
  const char16_t* key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  win::reg_set_value(HKEY_LOCAL_MACHINE, key, u"CurrentMajorVersionNumber", &major, 4, REG_DWORD);
  win::reg_set_value(HKEY_LOCAL_MACHINE, key, u"CurrentMinorVersionNumber", &minor, 4, REG_DWORD);
  win::reg_set_value(HKEY_LOCAL_MACHINE, key, u"CSDVersion", sp,
                     static_cast<DWORD>((std::char_traits<char16_t>::length(sp) + 1) * 2), REG_SZ);
}

TEST_F(HandlersTest, WmiReporterFollowsEnabledAndTheSevenDayUpdateWindow) {
  SetOsVersion(6, 0, u"");  // Vista without a service pack: the WMI variant
  SetFrameClockForTest(FakeNow);
  g_now = 100LL * 86400000;
  const char16_t installer[] = u"C:\\Program Files\\Karvesto";
  win::reg_set_value(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto\\VYK3\\Installer", u"Path", installer,
                     sizeof installer, REG_SZ);
  SecurityCenterHandler h(db_.get());
  const std::u16string guid = GuidText(kProductInstanceGuid);
  EXPECT_EQ(guid, u"{535A8864-C2D9-4337-B49A-B5E35815B9BB}");

  struct Case {
    int64_t update_age_ms;  // -1: none recorded
    const char* enabled;
    bool up_to_date;
  } cases[] = {{-1, "1", false},
               {6LL * 86400000, "1", true},
               {7LL * 86400000, "1", false},
               {8LL * 86400000, "0", false}};
  for (const auto& c : cases) {
    if (c.update_age_ms < 0) {
      db_->DeleteParameter("SuccessfulUpdate");
    } else {
      uint8_t b[8];
      vyk::le64(b, static_cast<uint64_t>(g_now - c.update_age_ms));
      db_->SetParameter("SuccessfulUpdate", b, 8);
    }
    db_->SetFeature(20201, c.enabled);
    h.HandleCommand(QCMD_REGISTER_SECURITY_CENTER, nullptr);
    auto inst = vyk::wsc::wmi_get_instance(u"AntiVirusProduct", guid);
    ASSERT_TRUE(inst) << c.update_age_ms;
    EXPECT_EQ(inst->booleans[u"productUptoDate"], c.up_to_date) << c.update_age_ms;
    EXPECT_EQ(inst->booleans[u"onAccessScanningEnabled"], std::string(c.enabled) == "1");
    EXPECT_EQ(inst->strings[u"displayName"], u"Karvesto Bastionel 2011");
    EXPECT_EQ(inst->strings[u"pathToSignedProductExe"], u"C:\\Program Files\\Karvesto\\vykgui.exe");
  }
  h.Stop();
  EXPECT_FALSE(vyk::wsc::wmi_get_instance(u"AntiVirusProduct", guid));
}

TEST_F(HandlersTest, RegistrationReporterWaitsForTheSecurityCenterService) {
  ASSERT_EQ(vyk::wsc::set_service_running(false), ERROR_SUCCESS);
  auto product = CreateRegisteredSecurityCenterProduct(SecurityCenterProduct::kAntivirus);
  product->SetDisplayName(u"Karvesto Bastionel 2011");
  product->SetProductPath(u"C:\\p\\vykgui.exe");
  product->SetEnabled(true);
  product->SetUpToDate(true);
  ASSERT_EQ(product->Report(), S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(vyk::wsc::get_registration(vyk::wsc::Kind::kAntivirus));

  ASSERT_EQ(vyk::wsc::set_service_running(true), ERROR_SUCCESS);
  ASSERT_TRUE(wait_for([] {
    auto r = vyk::wsc::get_registration(vyk::wsc::Kind::kAntivirus);
    return r && r->updates > 0;
  }));
  auto r = *vyk::wsc::get_registration(vyk::wsc::Kind::kAntivirus);
  EXPECT_EQ(r.name, u"Karvesto Bastionel 2011");
  EXPECT_EQ(r.path, u"C:\\p\\vykgui.exe");
  EXPECT_EQ(r.state, 0u);
  EXPECT_EQ(r.up_to_date, 1u);

  product->SetEnabled(false);
  product->Report();
  ASSERT_TRUE(
      wait_for([] { return vyk::wsc::get_registration(vyk::wsc::Kind::kAntivirus)->state == 1; }));
  product.reset();
  EXPECT_FALSE(vyk::wsc::get_registration(vyk::wsc::Kind::kAntivirus));
}

// ---- configuration manager ----

class ConfigMgrTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    ConfigMgrHandler::ResetFirstReportForTest();
    InitProductPaths("", true);
  }
  void WriteResponseFile(const std::string& text) {
    std::ofstream(product_ / "VYKMON.rsp") << text;
  }
};

TEST_F(ConfigMgrTest, ResponseFileIsAppliedValidatedAndDeleted) {
  LogCapture log;
  WriteResponseFile(
      "[setup]\ninstallation_id=0\n[params]\n20114=5\n20114=abc\n=7\n20115=\n-65532=secret\n");
  VykConfigMgrHandler h(queue_, db_.get(), slots_, "");
  h.HandleCommand(QCMD_PROCESS_CONFIGURATION_FILE, nullptr);
  auto ids = Drain(queue_, 2);

  std::string v;
  ASSERT_TRUE(ReadFeatureText(db_.get(), 20114, &v));
  EXPECT_EQ(v, "5");
  EXPECT_EQ(log.count("is not valid for type 20114"), 1);
  auto pwd = db_->GetParameter("GuiAdminPwd");
  ASSERT_TRUE(pwd);
  uint8_t digest[20];
  Sha1Digest("secret", 6, digest);
  EXPECT_EQ(*pwd, std::vector<uint8_t>(digest, digest + 20));
  EXPECT_FALSE(std::filesystem::exists(product_ / "VYKMON.rsp"));

  // The mount before the file, then the notices after the features.
  EXPECT_EQ(ids,
            (std::vector<int32_t>{QCMD_MOUNT_REAL_PARTITION, QCMD_CONFIGURATION_CHANGED,
                                  QCMD_REPORT_PRODUCT_STATE, QCMD_NOTIFY_CONFIGURATION_CHANGED}));
}

TEST_F(ConfigMgrTest, ClientReportIsAnOutgoingRowThatDecodesIndependently) {
  VykConfigMgrHandler h(queue_, db_.get(), slots_, "");
  db_->setInitState(1);  // a new database
  h.HandleCommand(QCMD_COLLECT_CLIENT_CONFIG, nullptr);
  auto ids = Drain(queue_, 1);
  EXPECT_EQ(Count(ids, QCMD_SEND_OUTGOING_MESSAGES), 1);
  EXPECT_EQ(db_->initState(), 0);
  ASSERT_TRUE(db_->GetParameter("client_config"));

  SQLiteQuery q = db_->db()->execQuery("select body from outgoing where cmd = 100;");
  ASSERT_FALSE(q.eof());
  int len = 0;
  const unsigned char* body = q.getBlobField(0, len);
  std::string hex;
  char b[3];
  for (int i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", body[i]);
    hex += b;
  }
  const char* script = R"PY(
import struct, sys
d = bytes.fromhex(sys.argv[1]); p = 0
def i32():
    global p; v = struct.unpack('>i', d[p:p+4])[0]; p += 4; return v
def s(limit):
    global p; n = struct.unpack('>I', d[p:p+4])[0]; assert n <= limit; v = d[p+4:p+4+n].decode(); p += 4 + (n + 3) // 4 * 4; return v
f = [i32(), i32(), i32(), s(128), s(64), s(256), s(32), s(128), i32(), i32(), i32(), s(40)]
assert p == len(d), (p, len(d))
print('|'.join(str(x) for x in f))
)PY";
  int status = 0;
  std::string out = vyk::test::run_command(
      "python3 -c \"$(cat <<'EOF'\n" + std::string(script) + "\nEOF\n)\" " + hex, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out.rfind("6|1|7601|Service Pack 1|", 0), 0u) << out;
  EXPECT_NE(out.find("|Karvesto Bastionel 2011|3.2.12918.5857-REL14|"), std::string::npos) << out;
  // The flags carry the workstation type and the new-database mark.
  std::vector<std::string> fields;
  for (size_t a = 0, z; a <= out.size(); a = z + 1) {
    z = out.find_first_of("|\n", a);
    if (z == std::string::npos) z = out.size();
    fields.push_back(out.substr(a, z - a));
  }
  ASSERT_GE(fields.size(), 12u);
  EXPECT_EQ(std::stoi(fields[10]) & 0x1FF, 0x101);

  // The same information again on the next run is not sent.
  ConfigMgrHandler::ResetFirstReportForTest();
  h.HandleCommand(QCMD_COLLECT_CLIENT_CONFIG, nullptr);
  EXPECT_EQ(db_->db()->execScalar("select count(*) from outgoing where cmd = 100;"), 1);
}

TEST(ClientInformation, MemoryClassSteps) {
  struct Case {
    uint64_t mb;
    uint32_t cls;
  } cases[] = {{0, 0},    {1, 1},     {256, 1},   {1024, 4},  {2048, 8},
               {2049, 9}, {3072, 10}, {4096, 12}, {8192, 16}, {1ull << 40, 31}};
  for (const auto& c : cases) EXPECT_EQ(MemoryClass(c.mb), c.cls) << c.mb;
}

TEST_F(ConfigMgrTest, SimulatedRebootReportsByItsFlagAndReleasesTheCell) {
  VykConfigMgrHandler h(queue_, db_.get(), slots_, "");
  for (uint8_t succeed : {1, 0}) {
    CommandData* mode = CreateByteCommandData(0);
    h.HandleCommand(QCMD_SET_REBOOT_MODE, mode);
    FreeCommandData(mode);
    CommandData* reply = CreateByteCommandData(succeed);
    h.HandleCommand(QCMD_SET_REMOTE_REBOOT_REPLY, reply);
    FreeCommandData(reply);
    EXPECT_FALSE(h.reboot_mode_real());

    ResultCell* cell = CreateResultCell();
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CommandData* req = CreateRebootRequest("why", 30, false, cell, ev, nullptr, 0);
    h.HandleCommand(QCMD_REBOOT_SYSTEM, req);
    FreeCommandData(req);
    EXPECT_NE(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);  // the caller is not answered
    EXPECT_EQ(cell->refs.load(), 1);                       // but the record's share is gone
    ReleaseResultCell(cell);
    CloseHandle(ev);

    CommandList list;
    queue_.get_commands(list, 3);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].first, QCMD_NOTIFY_COMMAND_RESULT);
    auto* head = reinterpret_cast<ResultDataHead*>(list[0].second->payload());
    EXPECT_EQ(head->code, 501);
    EXPECT_EQ(head->status, succeed ? 0u : 0xFFFFFFFFu);
    EXPECT_STREQ(head->text, succeed ? "Succeeded" : "Failed");
    FreeCommandData(list[0].second);
  }
}

TEST_F(ConfigMgrTest, CancelWithoutPendingShutdownAnswersZeroAndKeepsTheStoredRequest) {
  VykConfigMgrHandler h(queue_, db_.get(), slots_, "");
  ASSERT_TRUE(db_->SetParameter("reboot", "ref", 3));
  ResultCell* cell = CreateResultCell();
  cell->result = 7;
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CommandData* req = CreateCancelRebootRequest(cell, ev);
  h.HandleCommand(QCMD_CANCEL_REBOOT, req);
  FreeCommandData(req);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(cell->result.load(), 0);
  EXPECT_EQ(cell->refs.load(), 1);
  EXPECT_TRUE(db_->GetParameter("reboot"));
  EXPECT_TRUE(Drain(queue_, 1).empty());
  ReleaseResultCell(cell);
  CloseHandle(ev);

  // The stored request is reported once as succeeded, then forgotten.
  h.HandleCommand(QCMD_REPORT_REBOOT_RESULT, nullptr);
  h.HandleCommand(QCMD_REPORT_REBOOT_RESULT, nullptr);
  EXPECT_EQ(Count(Drain(queue_, 1), QCMD_NOTIFY_COMMAND_RESULT), 1);
  EXPECT_FALSE(db_->GetParameter("reboot"));
}

TEST_F(ConfigMgrTest, LogLevelFeatureTakesEffectOnConfigurationChange) {
  VykConfigMgrHandler h(queue_, db_.get(), slots_, "");
  applog_set_level(3);
  struct Case {
    const char* text;
    int level;
  } cases[] = {{"debug", 7}, {"nonsense!", 7}, {"warn", 4}};
  for (const auto& c : cases) {
    db_->SetFeature(20007, c.text);
    h.HandleCommand(QCMD_CONFIGURATION_CHANGED, nullptr);
    EXPECT_EQ(applog_get_level(), c.level) << c.text;
  }
  applog_set_level(3);
}

}  // namespace
