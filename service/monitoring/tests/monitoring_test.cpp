// The monitoring engine over a recording driver: the option sequences of the
// real-time, scan and feature switches, the scan settings words, driver
// requests and their answers, the configuration change and the engine
// failure, the path groups loaded from the file lists, and the environment
// block.
#include "service/monitoring/monitoring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rpc/xdr.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/path_patterns.h"
#include "drivers/common/driver_interface.h"
#include "platform/base/utf.h"
#include "platform/win/paths/drives.h"
#include "platform/win/registry/registry.h"
#include "platform/win/registry/regstore.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/utility.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/lifecycle/frame_handlers.h"
#include "service/frame/lifecycle/handler_work.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/messages/queue_store.h"
#include "service/frame/messages/tests/messages_fixture.h"
#include "service/frame/store/product_paths.h"
#include "service/monitoring/environment_block.h"
#include "service/monitoring/event_value.h"
#include "service/monitoring/monitoring_layer.h"
#include "service/monitoring/monitoring_pieces.h"
#include "service/monitoring/security_data.h"
#include "tests/support/log.h"

namespace {

using namespace vyk::drivers;

// What the engine asked of the driver, one entry a request: "6=1" an option,
// "word T=V" and "clear T K" thread settings, "data K N" a load of N bytes,
// "post", "connect", "disconnect", "close".
struct Recorder {
  std::mutex mu;
  std::vector<std::string> log;
  std::map<uint32_t, std::vector<uint8_t>> data;
  std::vector<std::vector<uint8_t>> posts;
  bool available = true, version = true;
  uint32_t fail_option = 0;  // 0: none

  void add(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    log.push_back(std::move(s));
  }
};
Recorder* rec = nullptr;

bool FakeAvailable() { return rec->available; }
bool FakeVersion(uint32_t) { return rec->version; }
bool FakeSetData(uint32_t kind, const void* data, uint32_t size) {
  rec->add("data " + std::to_string(kind) + " " + std::to_string(size));
  if (!rec->version) return false;
  std::lock_guard<std::mutex> g(rec->mu);
  const auto* b = static_cast<const uint8_t*>(data);
  rec->data[kind].assign(b, b + size);
  return true;
}
bool FakeSetOption(const void* record) {
  OptionRecord r;
  std::memcpy(&r, record, sizeof r);
  EXPECT_EQ(r.size, 16u);
  EXPECT_EQ(r.one, 1u);
  rec->add(std::to_string(r.option) + "=" + std::to_string(r.on));
  return rec->version && r.option != rec->fail_option;
}
bool FakeSetThread(int64_t thread, uint32_t kind, const void* value, uint32_t size) {
  uint32_t v = 0;
  EXPECT_EQ(size, 4u);
  std::memcpy(&v, value, 4);
  rec->add((kind == 0 ? "word " : "mark ") + std::to_string(thread) + "=" + std::to_string(v));
  return rec->version;
}
bool FakeClearThread(int64_t thread, uint32_t kind) {
  rec->add("clear " + std::to_string(thread) + " " + std::to_string(kind));
  return rec->version;
}
bool FakePost(const void* data, uint32_t size) {
  rec->add("post");
  std::lock_guard<std::mutex> g(rec->mu);
  rec->posts.emplace_back(static_cast<const uint8_t*>(data),
                          static_cast<const uint8_t*>(data) + size);
  return rec->version;
}
bool FakeConnect(ICommChannel*) {
  rec->add("connect");
  return rec->version;
}
bool FakeDisconnect() {
  rec->add("disconnect");
  return true;
}
void FakeClose() { rec->add("close"); }

const MonitoringDriver kFake = {&FakeAvailable,  &FakeVersion,     &FakeSetData, &FakeSetOption,
                                &FakeSetThread,  &FakeClearThread, &FakePost,    &FakeConnect,
                                &FakeDisconnect, &FakeClose};

class MonitoringTest : public msgtest::MessagesTest {
 protected:
  void SetUp() override {
    // The security data file beside this program is read by every test's
    // start, in processes that ctest runs side by side; the test that takes
    // it away holds it alone.
    psf_lock_ = ::open((vyk::u8(GetModuleFilePath(u"VYKMON.psf", false)) + ".lock").c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(psf_lock_, 0);
    ASSERT_EQ(::flock(psf_lock_, LOCK_SH), 0);
    msgtest::MessagesTest::SetUp();
    vyk::reg::Store::reset_machine();
    rec = &recorder_;
    Monitoring::SetHooks({});
    // The machine's Windows folder, as the environment finds it.
    SetEnvironment(u"SystemRoot", u"C:\\Windows");
    SetEnvironment(u"SystemDrive", u"C:");
    std::filesystem::create_directories(root_ / "mnt" / "C" / "Windows");
    engine_ = std::make_unique<Monitoring>(*queue_, slots_, db_.get(), kFake);
  }
  void TearDown() override {
    engine_.reset();
    Monitoring::SetHooks({});
    rec = nullptr;
    vyk::reg::Store::reset_machine();
    msgtest::MessagesTest::TearDown();
    if (psf_lock_ >= 0) ::close(psf_lock_);
  }
  // Takes the security data file for this test alone.
  void HoldSecurityDataAlone() {
    ASSERT_EQ(::flock(psf_lock_, LOCK_UN), 0);
    ASSERT_EQ(::flock(psf_lock_, LOCK_EX), 0);
  }
  int psf_lock_ = -1;

  static void SetEnvironment(const char16_t* name, const std::u16string& value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const auto data = vyk::reg::sz_data(value);
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }

  // The requests since the last call, space-separated.
  std::string Take() {
    std::lock_guard<std::mutex> g(recorder_.mu);
    std::string out;
    for (const std::string& s : recorder_.log) out += (out.empty() ? "" : " ") + s;
    recorder_.log.clear();
    return out;
  }
  void Features(const std::map<uint32_t, std::string>& values) {
    for (const auto& [id, v] : values) ASSERT_TRUE(db_->SetFeature(id, v.c_str())) << id;
  }
  std::string Feature(uint32_t id) {
    FeatureValue v(id, "");
    EXPECT_TRUE(db_->GetFeatures(&v, 1));
    return v.value;
  }
  // A change of the features, then the engine's configuration change.
  std::string Change(const std::map<uint32_t, std::string>& values) {
    Features(values);
    engine_->OnConfigurationChanged();
    return Take();
  }
  // A file list row as the service stores one.
  void Row(int32_t list, const std::u16string& value, const std::u16string& native, int32_t enabled,
           bool folder) {
    SQLiteStatement st =
        db_->db()->compileStatement("insert into filelist values (?, ?, ?, ?, ?);");
    st.bind(1, list);
    st.bind(2, std::u16string_view(value));
    st.bind(3, std::u16string_view(native));
    st.bind(4, enabled);
    st.bind(5, int32_t{folder ? 1 : 0});
    st.execDML();
  }
  // The last group loaded under that name, read back as the driver reads it.
  std::vector<uint8_t> GroupBlock() {
    std::lock_guard<std::mutex> g(recorder_.mu);
    return recorder_.data[DRIVER_DATA_GROUP];
  }
  std::vector<uint16_t> Matches(const std::u16string& path) {
    LoadedPatternGroup group;
    const std::vector<uint8_t> b = GroupBlock();
    EXPECT_TRUE(group.Load(b.data(), b.size()));
    return group.Match(path);
  }
  std::u16string GroupName() {
    LoadedPatternGroup group;
    const std::vector<uint8_t> b = GroupBlock();
    return group.Load(b.data(), b.size()) ? group.name() : u"<none>";
  }

  static void WithAVBase() {
    Monitoring::Hooks hooks;
    hooks.has_av_base = [](Monitoring&, DBHandlerGeneric&) { return true; };
    Monitoring::SetHooks(hooks);
  }

  Recorder recorder_;
  CallbackSlots slots_;
  std::unique_ptr<Monitoring> engine_;
};

TEST_F(MonitoringTest, RealTimeAndScanSwitchesAreCounted) {
  const std::string off = "6=0 13=0 15=0 14=0 18=0 17=0 16=0 32=0 31=0 30=0";
  // Off with nobody on sends every option off once; the count stays 0.
  EXPECT_TRUE(engine_->EnableRealTimeProtection(false));
  EXPECT_EQ(Take(), off);
  EXPECT_EQ(engine_->real_time_users(), 0);
  // Two on, one off: still on, and each on sends the options again.
  engine_->EnableRealTimeProtection(true);
  const std::string on = Take();
  EXPECT_EQ(on.substr(0, 4), "6=1 ");
  engine_->EnableRealTimeProtection(true);
  EXPECT_EQ(Take(), on);
  engine_->EnableRealTimeProtection(false);
  EXPECT_EQ(Take(), "");
  engine_->EnableRealTimeProtection(false);
  EXPECT_EQ(Take(), off);

  engine_->SetScanActive(false);
  EXPECT_EQ(Take(), "19=0");
  EXPECT_EQ(engine_->scan_users(), 0);
  engine_->SetScanActive(true);
  engine_->SetScanActive(true);
  engine_->SetScanActive(false);
  EXPECT_EQ(Take(), "19=1 19=1");
  engine_->SetScanActive(false);
  EXPECT_EQ(Take(), "19=0");
}

TEST_F(MonitoringTest, RealTimeOptionsFollowTheLevelAndFeature20220) {
  const struct {
    const char* level;
    const char* f20220;
    const char* want;
  } cases[] = {
      {"0", "0", "6=1 13=0 15=1 14=0 18=0 17=0 16=0 32=0 31=0 30=0"},
      {"1", "0", "6=1 13=0 15=0 14=0 18=0 17=0 16=1 32=0 31=0 30=0"},
      {"2", "0", "6=1 13=0 15=0 14=1 18=0 17=1 16=1 32=0 31=0 30=0"},
      {"3", "0", "6=1 13=1 15=0 14=0 18=1 17=1 16=1 32=0 31=0 30=0"},
      {"2", "1", "6=1 13=0 15=0 14=1 18=0 17=1 16=1 32=0 31=1 30=1"},
      {"3", "1", "6=1 13=1 15=0 14=0 18=1 17=1 16=1 32=1 31=1 30=1"},
  };
  for (const auto& c : cases) {
    Change({{20203, c.level}, {20220, c.f20220}});
    engine_->EnableRealTimeProtection(true);
    EXPECT_EQ(Take(), c.want) << "level " << c.level << " 20220 " << c.f20220;
    engine_->EnableRealTimeProtection(false);
    Take();
  }
}

TEST_F(MonitoringTest, ScanSettingsWordsByLevelAndScope) {
  const struct {
    int32_t level;
    uint32_t scope;
    const char* want;
  } cases[] = {
      {0, 0, "word 0=164"},   {1, 0, "word 0=164"},   {2, 0, "word 0=294"},
      {3, 0, "word 0=440"},   {7, 0, "word 0=294"},   {0, 1, "word 77=1189"},
      {1, 1, "word 77=3367"}, {2, 1, "word 77=5561"}, {3, 1, "word 77=7753"},
      {9, 1, "word 77=5561"}, {0, 2, "word 0=3367"},  {3, 2, "word 0=7753"},
      {-1, 1, "clear 77 0"},  {-1, 0, "clear 0 0"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(engine_->ApplyHeuristics(c.level, c.scope, 77));
    EXPECT_EQ(Take(), c.want) << c.level << " scope " << c.scope;
  }
  EXPECT_TRUE(engine_->MarkThreadAsFullScan(77, true));
  EXPECT_TRUE(engine_->MarkThreadAsFullScan(77, false));
  EXPECT_EQ(Take(), "mark 77=1 clear 77 1");
  // A refused request is logged and answered false.
  vyk::test::LogCapture log;
  recorder_.version = false;
  EXPECT_FALSE(engine_->ApplyHeuristics(3, 1, 77));
  EXPECT_FALSE(engine_->ApplyHeuristics(-1, 1, 77));
  EXPECT_TRUE(log.contains("Failed SetThreadSettings!!!"));
  EXPECT_TRUE(log.contains("Failed ClearThreadSettings!!!"));
}

// The record of an event with the given parameters, as the driver writes it.
std::vector<uint8_t> EventRecord(int32_t kind, const std::vector<EventParam>& params) {
  std::vector<uint8_t> buffer(1024);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(buffer.data()), 1024, XDR_ENCODE);
  EXPECT_TRUE(xdr_vyk_event_kind(&x, &kind));
  for (EventParam p : params) EXPECT_TRUE(xdr_vyk_event_param(&x, &p));
  buffer.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return buffer;
}

EventParam Int64Param(int32_t id, int64_t v) {
  EventParam p{};
  p.attribute = id;
  p.value.kind = kEventValueInt64;
  p.value.int64 = v;
  return p;
}

TEST_F(MonitoringTest, DriverRequestsAreAnsweredOnTheMainLoop) {
  static std::vector<std::string> ran;
  ran.clear();
  auto run = [](void* arg) { ran.push_back(static_cast<const char*>(arg)); };
  static char first[] = "first", second[] = "second";
  ASSERT_TRUE(engine_->PostDriverRequest(run, first));
  ASSERT_TRUE(engine_->PostDriverRequest(run, second));
  EXPECT_EQ(Take(), "post post");
  // Each request is the event kind 1 with the number as parameter -3, from 0.
  EXPECT_EQ(recorder_.posts[0], EventRecord(1, {Int64Param(-3, 0)}));
  EXPECT_EQ(recorder_.posts[1], EventRecord(1, {Int64Param(-3, 1)}));

  // The answers come on the channel's thread; an unknown number, and an
  // event without a number, run nothing.
  std::vector<uint8_t> unknown = EventRecord(1, {Int64Param(-3, 9)});
  std::vector<uint8_t> other = EventRecord(2, {Int64Param(3, 1)});
  std::vector<uint8_t> answer = EventRecord(1, {Int64Param(-3, 1)});
  std::thread reader([&] {
    EXPECT_FALSE(Monitoring::EventDataCallback(engine_.get(), unknown.data(),
                                               static_cast<uint32_t>(unknown.size())));
    EXPECT_FALSE(Monitoring::EventDataCallback(engine_.get(), other.data(),
                                               static_cast<uint32_t>(other.size())));
    EXPECT_FALSE(Monitoring::EventDataCallback(engine_.get(), answer.data(),
                                               static_cast<uint32_t>(answer.size())));
    // The same answer twice runs once.
    EXPECT_FALSE(Monitoring::EventDataCallback(engine_.get(), answer.data(),
                                               static_cast<uint32_t>(answer.size())));
  });
  reader.join();
  EXPECT_TRUE(ran.empty()) << "nothing runs on the reader's thread";
  std::vector<int32_t> ids = Drain([](int32_t id, CommandData* r) {
    if (id != QCMD_RUN_ON_MONITORING) return;
    RunOnMonitoringPayload p;
    std::memcpy(&p, r->payload(), sizeof p);
    p.function(p.argument);
  });
  EXPECT_EQ(ids, std::vector<int32_t>{QCMD_RUN_ON_MONITORING});
  EXPECT_EQ(ran, std::vector<std::string>{"second"});

  // A request the driver refuses fails; its entry stays for a late answer.
  recorder_.version = false;
  EXPECT_FALSE(engine_->PostDriverRequest(run, first));
  std::vector<uint8_t> late = EventRecord(1, {Int64Param(-3, 2)});
  Monitoring::EventDataCallback(engine_.get(), late.data(), static_cast<uint32_t>(late.size()));
  EXPECT_EQ(Drain().size(), 1u);
}

TEST_F(MonitoringTest, ThreadCallbacksAndScanContextsBelongToTheirThread) {
  EXPECT_FALSE(engine_->ClearThreadCallback());
  EXPECT_TRUE(engine_->SetThreadCallback([](AVDetectReport*) { return true; }));
  bool answer = false;
  EXPECT_TRUE(engine_->CallThreadCallback(GetCurrentThreadId(), nullptr, &answer));
  EXPECT_TRUE(answer);
  std::thread([&] { EXPECT_FALSE(engine_->ClearThreadCallback()); }).join();
  EXPECT_TRUE(engine_->ClearThreadCallback());
  EXPECT_FALSE(engine_->CallThreadCallback(GetCurrentThreadId(), nullptr, &answer));

  ScanDescriptor d;
  EXPECT_FALSE(engine_->GetScanContext(5, &d));
  engine_->SetScanContext(5, 3, 2, 1700000000123);
  engine_->SetScanContext(5, 1, 3, 1700000000999);  // replaces
  ASSERT_TRUE(engine_->GetScanContext(5, &d));
  EXPECT_EQ(d.kind, 1);
  EXPECT_EQ(d.level, 3);
  EXPECT_EQ(d.start, 1700000000999);
  EXPECT_EQ(d.on, 0);
}

TEST_F(MonitoringTest, TheSeamReachesTheEngineWhileItLives) {
  IMonitoringCalls* calls = GetMonitoringCalls();
  ASSERT_NE(calls, nullptr);
  calls->SetOption(7, 1);
  EXPECT_TRUE(calls->SetScanActive(true));
  EXPECT_EQ(calls->IsSignatureTableLoaded(), -1);  // no policy
  EXPECT_EQ(Take(), "7=1 19=1");
  engine_.reset();
  EXPECT_EQ(GetMonitoringCalls(), nullptr);
  // A caller that kept the pointer reaches nothing.
  EXPECT_FALSE(calls->SetScanActive(true));
  EXPECT_EQ(Take(), "");
}

// The handler's command 42: an update record gives the engine its
// container's revision and version pair, a setting of the automation
// interface -1 and none.
TEST_F(MonitoringTest, ReloadSettingHandsTheRevisionOfAnUpdateRecord) {
  engine_.reset();
  std::vector<std::string> seen;
  Monitoring::Hooks hooks;
  hooks.security_item = [&seen](Monitoring&, int32_t type, int32_t revision, const uint8_t* data,
                                uint32_t size, const void* header, DBHandlerGeneric&) {
    std::string line = std::to_string(type) + " " + std::to_string(revision) + " " +
                       std::string(reinterpret_cast<const char*>(data), size);
    if (header) {
      int32_t pair[2];
      std::memcpy(pair, header, sizeof pair);
      line += " " + std::to_string(pair[0]) + "/" + std::to_string(pair[1]);
    }
    seen.push_back(line);
    return true;
  };
  Monitoring::SetHooks(std::move(hooks));
  InstallMonitoringHandler();
  std::unique_ptr<HandlerWork> work =
      CreateHandlerWork("MonitoringHandler", *queue_, {}, db_.get(), slots_);
  SetHandlerWorkFactory("MonitoringHandler", nullptr);
  uint8_t bytes[] = {'a', 'b'};
  const struct {
    int32_t second;
    int32_t versions[2];
  } forms[] = {{7, {12, 3}}, {-1, {0, 0}}};
  for (const auto& f : forms) {
    CommandData* record = CreateCommandData(sizeof(ReloadSettingPayload));
    auto* p = reinterpret_cast<ReloadSettingPayload*>(record->payload());
    *p = ReloadSettingPayload{100, f.second, bytes, 2, nullptr, {}, 0};
    std::memcpy(p->zero, f.versions, sizeof f.versions);
    work->HandleCommand(QCMD_RELOAD_SETTING, record);
    EXPECT_EQ(p->result, 1);
    FreeCommandData(record);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"100 12 ab 12/3", "100 -1 ab"}));
}

// ---- the configuration change ----

TEST_F(MonitoringTest, ConfigurationChangesSendTheirOptionsInOrder) {
  WithAVBase();
  const struct {
    std::map<uint32_t, std::string> before, change;
    const char* want;
    std::map<uint32_t, const char*> after;  // features after SaveFeatureState
  } cases[] = {
      // The scan sensitivity: network protection, the default word, Virus
      // Guard and the advanced analysis; no real-time option.
      {{{20201, "1"}, {20216, "1"}, {20220, "1"}, {20203, "2"}},
       {{20203, "3"}},
       "25=1 23=1 24=1 word 0=440 3=1 9=0 8=0 12=1 11=1 10=1 29=1 28=1 27=1",
       {{20203, "3"}}},
      // Trust A on while B is on: 2 and 21 on, then 21 off for B.
      {{{20215, "1"}, {20200, "0"}}, {{20200, "1"}}, "2=1 21=1 21=0", {{20200, "1"}, {20215, "0"}}},
      {{{20213, "1"}}, {{20213, "0"}}, "20=0", {{20213, "0"}}},
      {{{20206, "0"}}, {{20206, "1"}}, "1=1", {{20206, "1"}}},
      {{{20216, "1"}, {20203, "3"}}, {{20216, "0"}}, "25=0 23=0 24=0", {}},
      {{{20201, "0"}, {20203, "2"}}, {{20201, "1"}}, "3=0 9=0 8=1 12=0 11=1 10=1", {{20201, "1"}}},
  };
  for (const auto& c : cases) {
    engine_.reset();
    engine_ = std::make_unique<Monitoring>(*queue_, slots_, db_.get(), kFake);
    Change(c.before);  // settles the mirrors
    Drain();
    EXPECT_EQ(Change(c.change), c.want) << c.want;
    EXPECT_TRUE(engine_->SaveFeatureState(nullptr));
    for (const auto& [id, v] : c.after) EXPECT_EQ(Feature(id), v) << id;
    EXPECT_EQ(Drain(), std::vector<int32_t>{}) << c.want;
  }
}

TEST_F(MonitoringTest, TrustAOffWhileBIsOffDismountsTheRealPartitionOnce) {
  Change({{20200, "1"}, {20215, "0"}, {20206, "0"}});
  Drain();
  EXPECT_EQ(Change({{20200, "0"}, {20206, "1"}}), "2=0 21=0 1=1");
  EXPECT_EQ(Drain(), std::vector<int32_t>{QCMD_DISMOUNT_REAL_PARTITION});
}

TEST_F(MonitoringTest, AChangeInWhichNothingDiffersSendsAndStoresNothing) {
  Change({{20203, "3"}, {20201, "0"}});
  ASSERT_TRUE(engine_->SaveFeatureState(nullptr));
  Drain();
  const auto file = root_ / "svc.rdb";
  const auto size = std::filesystem::file_size(file);
  const auto time = std::filesystem::last_write_time(file);
  engine_->OnConfigurationChanged();
  EXPECT_TRUE(engine_->SaveFeatureState(nullptr));
  EXPECT_EQ(Take(), "");
  EXPECT_EQ(std::filesystem::file_size(file), size);
  EXPECT_EQ(std::filesystem::last_write_time(file), time);
  EXPECT_EQ(Drain(), std::vector<int32_t>{});
}

TEST_F(MonitoringTest, VirusGuardWithoutABaseFailsTheEngine) {
  Change({{20201, "0"}, {20203, "2"}});
  Drain();
  EXPECT_EQ(Change({{20201, "1"}}), "3=0 9=0 8=1 12=0 11=1 10=1");
  EXPECT_EQ(Feature(20201), "0");
  EXPECT_EQ(db_->GetParameterInt32("AVEngineFailPending", 0), 1);
  EXPECT_EQ(Drain(), (std::vector<int32_t>{QCMD_NOTIFY_NEW_MESSAGES, QCMD_CONFIGURATION_CHANGED,
                                           QCMD_NOTIFY_CONFIGURATION_CHANGED}));
  EXPECT_EQ(Scalar("select count(*) from messaging"), 1);
  // A failing option fails it too.
  ASSERT_TRUE(db_->SetFeature(20201, "1"));
  WithAVBase();
  engine_->OnConfigurationChanged();
  Take();
  ASSERT_TRUE(db_->SetFeature(20201, "0"));
  engine_->OnConfigurationChanged();
  Take();
  ASSERT_TRUE(db_->SetFeature(20201, "1"));
  recorder_.fail_option = 9;
  EXPECT_EQ(Change({}), "3=0 9=0");
  EXPECT_EQ(Feature(20201), "0");
}

// ---- start and stop ----

TEST_F(MonitoringTest, WithoutTheDriverTheEngineRunsAndVirusGuardIsOff) {
  recorder_.available = false;
  Features({{20201, "1"}});
  vyk::test::LogCapture log;
  EXPECT_TRUE(engine_->Init());
  EXPECT_TRUE(log.contains("InitializeMSDK failed"));
  EXPECT_EQ(Feature(20201), "0");
  EXPECT_EQ(db_->GetParameterInt32("AVEngineFailPending", 0), 1);
  EXPECT_EQ(Scalar("select count(*) from messaging"), 1);
  EXPECT_EQ(Take().find("data"), std::string::npos) << "no data is loaded";
}

TEST_F(MonitoringTest, ARefusedVersionOnlyLogs) {
  recorder_.version = false;
  Features({{20201, "1"}});
  vyk::test::LogCapture log;
  EXPECT_TRUE(engine_->Init());
  EXPECT_TRUE(log.contains("Revision check failed for revision"));
  EXPECT_EQ(Feature(20201), "1");
  EXPECT_EQ(Scalar("select count(*) from messaging"), 0);
}

TEST_F(MonitoringTest, StartLoadsInOrderAndStopLeavesTheDriverClean) {
  Features({{20201, "1"}, {20203, "2"}, {20202, "0"}});
  EXPECT_TRUE(engine_->Init());
  // The default word, the environment, the security data file, the groups
  // EXCLUDED, PROTECTED and system_folders, then the channel.
  const std::string init = Take();
  EXPECT_EQ(std::regex_replace(init, std::regex("(data [0-9]) [0-9]+"), "$1"),
            "word 0=294 data 3 data 1 data 2 data 2 data 2 connect")
      << init;
  {
    std::lock_guard<std::mutex> g(recorder_.mu);
    std::ifstream in(vyk::u8(GetModuleFilePath(u"VYKMON.psf", false)), std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    EXPECT_FALSE(file.empty());
    EXPECT_EQ(recorder_.data[DRIVER_DATA_SECURITY], file);
    const auto pairs = EnvironmentPairs(recorder_.data[DRIVER_DATA_ENVIRONMENT].data(),
                                        recorder_.data[DRIVER_DATA_ENVIRONMENT].size());
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (std::pair<std::u16string, std::u16string>{u"BOOT_DRIVE", u"C:"}));
    EXPECT_EQ(pairs[1],
              (std::pair<std::u16string, std::u16string>{u"WINDOWS_DIR", u"C:\\Windows"}));
  }
  // Start switches scanning and real time off and loads the exclusions.
  EXPECT_TRUE(engine_->Start());
  const std::string start = Take();
  EXPECT_EQ(std::regex_replace(start, std::regex("(data [0-9]) [0-9]+"), "$1"),
            "19=0 6=0 13=0 15=0 14=0 18=0 17=0 16=0 32=0 31=0 30=0 data 2 data 2")
      << start;
  EXPECT_EQ(GroupName(), u"EXCLUDED_FILES");
  // Start waited for the loader, which found no staged update and so
  // switched Virus Guard off.
  EXPECT_EQ(Feature(20201), "0");
  engine_->PrepareForStop();
  engine_->Stop();
  EXPECT_EQ(Take(), "disconnect data 0 0 data 4 0 close");
  EXPECT_TRUE(ServiceStopped());
}

TEST_F(MonitoringTest, DuringVirtualModeStopOnlySwitchesCollectionOff) {
  CallbackSlot virtual_mode;
  virtual_mode.query = [](uint32_t id, int64_t* v) {
    *v = id == 20102;
    return id == 20100 || id == 20102;
  };
  slots_.Set(0, virtual_mode);
  EXPECT_TRUE(engine_->Init());
  Take();
  engine_->Stop();
  EXPECT_EQ(Take(), "disconnect 1=0 close");
}

TEST_F(MonitoringTest, WithoutTheSecurityDataFileTheEngineFails) {
  HoldSecurityDataAlone();
  const std::string psf = vyk::u8(GetModuleFilePath(u"VYKMON.psf", false));
  const std::string aside = psf + ".aside";
  std::filesystem::rename(psf, aside);
  Features({{20201, "1"}});
  EXPECT_TRUE(engine_->Init());
  std::filesystem::rename(aside, psf);
  EXPECT_EQ(Feature(20201), "0");
  EXPECT_EQ(db_->GetParameterInt32("AVEngineFailPending", 0), 1);
  const std::string init = Take();
  EXPECT_EQ(init.find("data 2"), std::string::npos) << "no group is loaded: " << init;
}

// ---- the path groups ----

TEST_F(MonitoringTest, FileListsBecomeGroups) {
  Row(1, u"C:\\Docs", u"\\Device\\HarddiskVolume1\\Docs", 7, true);
  Row(1, u"C:\\one.txt", u"\\Device\\HarddiskVolume1\\one.txt", 7, false);
  // Off, the protected list is sent empty; on, with its folders' wildcards.
  engine_->OnFileListSet(1);
  EXPECT_EQ(Take(), "");
  Change({{20202, "1"}});
  EXPECT_EQ(GroupName(), u"PROTECTED");
  EXPECT_EQ(Matches(u"\\device\\harddiskvolume1\\docs\\a\\b\\c\\f.txt"), std::vector<uint16_t>{1});
  EXPECT_EQ(Matches(u"\\Device\\HarddiskVolume1\\one.txt"), std::vector<uint16_t>{1});
  EXPECT_TRUE(Matches(u"\\Device\\HarddiskVolume1\\Docs2\\f.txt").empty());
  Change({{20202, "0"}});
  EXPECT_EQ(GroupName(), u"PROTECTED");
  EXPECT_TRUE(Matches(u"\\Device\\HarddiskVolume1\\one.txt").empty());
  Take();

  // A change of a system folder list: without wildcards, and an empty list
  // 22 sends nothing more.
  Row(12, u"C:\\Sys", u"\\Device\\HarddiskVolume1\\Sys", 1, true);
  engine_->OnFileListSet(12);
  EXPECT_EQ(std::regex_replace(Take(), std::regex(" [0-9]+$"), ""), "data 2");
  EXPECT_EQ(GroupName(), u"system_folders");
  EXPECT_EQ(Matches(u"\\Device\\HarddiskVolume1\\Sys"), std::vector<uint16_t>{12});
  EXPECT_TRUE(Matches(u"\\Device\\HarddiskVolume1\\Sys\\x").empty());
  Row(22, u"\\Device\\HarddiskVolume1\\Loc\\*", u"", 1, false);
  engine_->OnFileListSet(15);
  Take();
  EXPECT_EQ(GroupName(), u"EXCLUDED_SYSTEM_LOCATIONS");
  EXPECT_EQ(Matches(u"\\Device\\HarddiskVolume1\\Loc\\x"), std::vector<uint16_t>{22});

  // Lists without a group name load nothing.
  engine_->OnFileListSet(3);
  engine_->OnFileListSet(30);
  EXPECT_EQ(Take(), "");
}

TEST_F(MonitoringTest, AnArrivedVolumeReLettersTheProtectedEntriesThatMoved) {
  // C: is \Device\HarddiskVolume1 and arrives in every case; G: shows the
  // same volume a second time, as the real partition's letter does.
  const struct {
    char16_t letter;
    const char16_t* device;
    DWORD serial;
  } drives[] = {{u'C', u"\\Device\\HarddiskVolume1", 0x1234ABCD},
                {u'D', u"\\Device\\HarddiskVolume10", 0x0BAD0D0D},
                {u'G', u"\\Device\\D1C1729C-E0F5-434E-8F45-903721BD551F", 0x1234ABCD}};
  for (const auto& drive : drives) {
    std::filesystem::create_directories(vyk::win::mount_folder(drive.letter));
    vyk::win::DriveRecord d;
    d.letter = drive.letter;
    d.device = drive.device;
    d.file_system = u"NTFS";
    d.serial = drive.serial;
    ASSERT_EQ(vyk::win::set_drive(d), 0u);
  }
  const int32_t serial = static_cast<int32_t>(GetPathVolumeSerial(u"C:\\"));
  ASSERT_EQ(serial, 0x1234ABCD) << "the volume's own serial";
  const struct {
    const char* what;
    const char16_t* value;
    const char16_t* native;
    int32_t enabled;
    const char16_t* after;
  } rows[] = {
      // Volume 10's name begins with volume 1's: still another volume.
      {"on HarddiskVolume10", u"D:\\Ten", u"\\Device\\HarddiskVolume10\\Ten", serial, u"C:\\Ten"},
      {"on another volume", u"E:\\Moved", u"\\Device\\HarddiskVolume3\\Moved", serial,
       u"C:\\Moved"},
      // The device as the whole native path, or as its first component.
      {"holds the device", u"D:\\Kept", u"\\Device\\HarddiskVolume1\\Kept", serial, u"D:\\Kept"},
      {"is the device", u"D:", u"\\Device\\HarddiskVolume1", serial, u"D:"},
      {"already C:", u"C:\\Here", u"\\Device\\HarddiskVolume7\\Here", serial, u"C:\\Here"},
      {"its own letter still shows the volume", u"G:\\View",
       u"\\Device\\D1C1729C-E0F5-434E-8F45-903721BD551F\\View", serial, u"G:\\View"},
      {"another serial", u"D:\\Other", u"\\Device\\HarddiskVolume3\\Other", serial ^ 0x100,
       u"D:\\Other"},
      {"value 1", u"D:\\One", u"\\Device\\HarddiskVolume3\\One", 1, u"D:\\One"},
      // Rows the arrival does not move stay as stored, even when they do
      // not resolve now or are switched off.
      {"disabled", u"D:\\Off", u"\\Device\\HarddiskVolume3\\Off", 0, u"D:\\Off"},
      {"drive not attached", u"F:\\Stick", u"\\Device\\HarddiskVolume5\\Stick", serial ^ 0x200,
       u"F:\\Stick"},
  };
  for (const auto& r : rows) Row(1, r.value, r.native, r.enabled, true);
  Change({{20202, "1"}});
  Drain();

  // Paths that are no drive, or a drive without a volume, change nothing.
  EXPECT_TRUE(engine_->CorrectProtectionList(*db_, {u"x", u"Q:\\"}));
  EXPECT_EQ(Drain(), std::vector<int32_t>{});
  EXPECT_TRUE(engine_->CorrectProtectionList(*db_, {u"C:\\"}));
  FileList list;
  ASSERT_TRUE(GetFileList(*db_, 1, false, &list));
  std::map<std::u16string, int32_t> got;
  for (size_t i = 0; i < list.values.size(); ++i) got[list.values[i]] = list.enabled[i];
  for (const auto& r : rows) {
    EXPECT_EQ(got.count(r.after), 1u) << r.what;
    EXPECT_EQ(got[r.after], r.enabled) << r.what;
  }
  EXPECT_EQ(list.values.size(), std::size(rows));
  // A moved row's native path is that of its new drive.
  FileList enabled;
  std::vector<std::u16string> natives;
  ASSERT_TRUE(GetFileList(*db_, 1, true, &enabled));
  ASSERT_TRUE(GetNativeFileList(*db_, 1, &natives));
  ASSERT_EQ(natives.size(), enabled.values.size());
  std::map<std::u16string, std::u16string> native_of;
  for (size_t i = 0; i < natives.size(); ++i) native_of[enabled.values[i]] = natives[i];
  EXPECT_EQ(native_of[u"C:\\Ten"], u"\\Device\\HarddiskVolume1\\Ten");
  EXPECT_EQ(native_of[u"F:\\Stick"], u"\\Device\\HarddiskVolume5\\Stick");
  // File protection is on: the list is loaded again.
  EXPECT_EQ(Drain(), std::vector<int32_t>{QCMD_FILE_LIST_SET});

  // Once corrected, the same arrival changes nothing more.
  EXPECT_TRUE(engine_->CorrectProtectionList(*db_, {u"C:\\"}));
  EXPECT_EQ(Drain(), std::vector<int32_t>{});
  vyk::win::remove_drive(u'D');
  vyk::win::remove_drive(u'G');
}

TEST_F(MonitoringTest, ExcludedAddressesKeepOnlyWholeAddresses) {
  vyk::test::LogCapture log;
  const struct {
    std::vector<std::u16string> list;
    size_t keys;
    size_t logged;
  } cases[] = {
      {{}, 1, 0},  // the stand-in address
      {{u"10.0.0.1", u"10.0.0.1", u"300.1.1.1", u"1.2.3"}, 1, 2},
      {{u"10.0.0.1", u"10.0.0.2", u" 10.0.0.3", u"10.0.0.4."}, 2, 2},
  };
  for (const auto& c : cases) {
    log.clear();
    ASSERT_TRUE(
        SetFileList(*db_, 24, c.list, std::vector<int32_t>(c.list.size(), 1), false, false, false));
    engine_->OnFileListSet(24);
    const std::string sent = Take();
    ASSERT_EQ(sent.rfind("data 5 ", 0), 0u) << sent;
    std::lock_guard<std::mutex> g(recorder_.mu);
    const std::vector<uint8_t>& b = recorder_.data[DRIVER_DATA_SETTINGS];
    ASSERT_GT(b.size(), 1024u + 128u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(b.data()), 18),
              u"EXCLUDED_IP_GROUP1");
    uint32_t count = 0;  // the table's key count, after its magic and size words
    std::memcpy(&count, b.data() + 1024 + 12, 4);
    EXPECT_EQ(count, c.keys);
    EXPECT_EQ(log.count("Not an address"), c.logged);
  }
}

// ---- the environment block ----

TEST_F(MonitoringTest, EnvironmentValuesResolveInOrder) {
  auto resolve = [](const std::u16string& names) {
    size_t size = 99;
    uint8_t* block = GetEnvironmentValues(names.c_str(), &size, nullptr);
    auto pairs = EnvironmentPairs(block, size);
    EXPECT_EQ(block == nullptr, size == 0);
    free(block);
    std::string out;
    for (const auto& [n, v] : pairs)
      out += (out.empty() ? "" : " ") + vyk::u8(n) + "=" + vyk::u8(v);
    return out;
  };
  SetEnvironment(u"windows_dir", u"C:\\Windows");
  SetEnvironment(u"Missing", u"C:\\Nowhere");
  std::filesystem::create_directories(root_ / "mnt" / "C" / "Program Files");
  SetEnvironment(u"ProgramFiles", u"C:\\Program Files");
  const struct {
    std::u16string names;
    const char* want;
  } cases[] = {
      {std::u16string(u"BOOT_DRIVE\0", 11), "BOOT_DRIVE=C:"},
      {std::u16string(u"WINDOWS_DIR\0BOOT_DRIVE\0", 23), "WINDOWS_DIR=C:\\Windows BOOT_DRIVE=C:"},
      {std::u16string(u"BOOT_DRIVE\0WINDOWS_DIR\0", 23), "BOOT_DRIVE=C: WINDOWS_DIR=C:\\Windows"},
      // Lower case is a variable; a value naming nothing adds nothing.
      {std::u16string(u"windows_dir\0Missing\0Unset\0", 28), "windows_dir=C:\\Windows"},
      {std::u16string(u"PROGRAMS_DIR\0STARTUP1\0HISTORY\0", 32), "PROGRAMS_DIR=C:\\Program Files"},
      {std::u16string(u"Unset\0", 6), ""},
      {std::u16string(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.names + u'\0'), c.want) << c.want;

  // A pair that cannot be added stops nothing already there.
  size_t size = 0;
  uint8_t* block = AppendEnvironmentPair(nullptr, &size, u"A", u"1");
  block = AppendEnvironmentPair(block, &size, u"B", u"");
  EXPECT_EQ(size, (2 + 2 + 2 + 1) * 2u);
  EXPECT_EQ(EnvironmentPairs(block, size).size(), 2u);
  free(block);
}

// ---- policies and security data ----

// A policy blob: a rule record the engine does not read, then the metadata
// table with one "Revision" entry (none for an empty text).
std::vector<uint8_t> Policy(const std::u16string& revision) {
  std::vector<uint8_t> b;
  auto word = [&b](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto text = [&b](std::u16string_view t) {
    for (char16_t c : t) b.insert(b.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
    b.insert(b.end(), {0, 0});
  };
  word(20);
  word(4);
  word(1001);
  if (revision.empty()) return b;
  const size_t at = b.size();
  const uint32_t texts = static_cast<uint32_t>((9 + revision.size() + 1) * 2);
  for (uint32_t v : {11u, 0u, 32u, 12u, 12u + texts + 32u, 0u, 0u, 0u, 0u, 44u, 44u + 18u}) word(v);
  text(u"Revision");
  text(revision);
  const uint32_t length = static_cast<uint32_t>(b.size() - at - 8);
  std::memcpy(b.data() + at + 4, &length, 4);
  return b;
}

class SecurityDataTest : public MonitoringTest {
 protected:
  void SetUp() override {
    MonitoringTest::SetUp();
    InstallMonitoringPieces();
    MonitoringLayer().set_revision(-1);
    ASSERT_TRUE(engine_->Init());
    ASSERT_TRUE(engine_->Start());
    Take();
    Drain();
  }
  bool Item(int32_t type, int32_t revision, const std::vector<uint8_t>& data,
            const int32_t* header = nullptr) {
    const int32_t none[2] = {0, 0};
    return engine_->ProcessSecurityDataItem(type, revision, data.data(),
                                            static_cast<uint32_t>(data.size()),
                                            header ? header : none, *db_);
  }
  std::vector<uint32_t> Lists() {
    std::vector<uint32_t> v(3, 99);
    if (auto p = db_->GetParameter("ListsRevision"); p && p->size() == 12)
      std::memcpy(v.data(), p->data(), 12);
    return v;
  }
};

TEST_F(SecurityDataTest, APolicyLoadsOverTheOldOneWithItsRevision) {
  EXPECT_EQ(engine_->GetPolicyRevision(), -1);
  const std::vector<uint8_t> seven = Policy(u"sreport_revision=7");
  ASSERT_TRUE(Item(2009, -1, seven));
  EXPECT_TRUE(engine_->policy_loaded());
  EXPECT_EQ(engine_->GetPolicyRevision(), 7);
  // The address group, the policy, then the switches in the driver's order.
  const std::string sent = std::regex_replace(Take(), std::regex("=[01]"), "");
  // (21 and 1 only as the trust modes and collection say.)
  EXPECT_TRUE(std::regex_match(
      sent, std::regex("data 5 [0-9]+ data 0 " + std::to_string(seven.size()) +
                       " 20 25 23 24( 21)? 2 22 3 9 8 12 11 10 29 28 27( 1)? 7 26")))
      << sent;
  {
    std::lock_guard<std::mutex> g(recorder_.mu);
    EXPECT_EQ(recorder_.data[DRIVER_DATA_POLICY], seven);
  }
  // Delayed from the loaded revision: answered, not sent.
  EXPECT_TRUE(Item(2009, -1, Policy(u"sreport_revision=8,sreport_delayed_from=7")));
  EXPECT_EQ(Take(), "");
  EXPECT_EQ(engine_->GetPolicyRevision(), 7);
  // Without metadata: revision 0.
  ASSERT_TRUE(Item(2009, -1, Policy(u"")));
  EXPECT_EQ(engine_->GetPolicyRevision(), 0);
  // The driver refuses the next one: the one in force stays, with its revision.
  ASSERT_TRUE(Item(2009, -1, seven));
  recorder_.version = false;
  EXPECT_FALSE(Item(2009, -1, Policy(u"sreport_revision=9")));
  recorder_.version = true;
  EXPECT_EQ(engine_->GetPolicyRevision(), 7);
  std::lock_guard<std::mutex> g(recorder_.mu);
  EXPECT_EQ(recorder_.data[DRIVER_DATA_POLICY], seven);
}

TEST_F(SecurityDataTest, ItemsByTheirTypes) {
  const uint32_t old[3] = {1, 2, 3};
  ASSERT_TRUE(db_->SetParameter("ListsRevision", old, sizeof old));
  ASSERT_TRUE(Item(4001, 7, {1, 2, 3}));
  EXPECT_EQ(Lists(), (std::vector<uint32_t>{1, 7, 3}));
  ASSERT_TRUE(Item(4001, -1, {1}));
  EXPECT_EQ(Lists(), (std::vector<uint32_t>{1, 0xFFFFFFFF, 3})) << "ReloadSetting's revision";
  EXPECT_EQ(Take(), "data 1 3 data 1 1");
  recorder_.version = false;
  EXPECT_FALSE(Item(4002, 5, {1}));
  recorder_.version = true;
  EXPECT_EQ(Lists(), (std::vector<uint32_t>{0, 0, 0}));
  // Settings items, path group blobs.
  ASSERT_TRUE(Item(4021, 1, {9}));
  ASSERT_TRUE(Item(3001, 1, {8, 8}));
  EXPECT_EQ(Take(), "data 1 1 data 5 1 data 2 2");
  // The parameters only with an update header; AVBaseRevision follows them
  // unless their revision is -1.
  const int32_t header[2] = {12, 1700000000};
  ASSERT_TRUE(Item(1000, 5, {4}));
  EXPECT_EQ(Take(), "");
  ASSERT_TRUE(Item(1000, 5, {4}, header));
  EXPECT_EQ(db_->GetParameterInt32("AVBaseRevision", 0), 5);
  ASSERT_TRUE(Item(1001, -1, {4}, header));
  EXPECT_EQ(db_->GetParameterInt32("AVBaseRevision", 0), 5);
  EXPECT_EQ(Feature(7), "5");
  // A signature table shorter than its head, or not coherent for its key,
  // is refused and the old table stays.
  EXPECT_FALSE(Item(4010, 1, std::vector<uint8_t>(1000, 0)));
  std::vector<uint8_t> table(1024 + 128, 0);
  const char16_t spec[] = u"1:4,5";
  std::memcpy(table.data() + 512, spec, sizeof spec);
  EXPECT_FALSE(Item(4010, 1, table));
  EXPECT_EQ(Take().find("data 1"), std::string::npos);
  // The antivirus driver's list: command 70 with the names.
  Drain();
  const std::string list = "a.exe;;b.exe;";
  ASSERT_TRUE(Item(9100, 1, std::vector<uint8_t>(list.begin(), list.end())));
  EXPECT_EQ(
      security_data::SplitProcessList(reinterpret_cast<const uint8_t*>(list.data()), list.size()),
      (std::vector<std::u16string>{u"a.exe", u"", u"b.exe"}));
  EXPECT_EQ(Drain(), std::vector<int32_t>{QCMD_INIT_AV_DRIVER});
  EXPECT_TRUE(security_data::SplitProcessList(nullptr, 0).empty());
  EXPECT_TRUE(Item(7777, 1, {}));
}

}  // namespace
