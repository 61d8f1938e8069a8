// The server handler against the server's stand-in, in-process: the stage
// decisions over stored times, marks, battery and disk (clock and power
// injected), the web thread's queue and stop, incoming messages into table
// incoming, outgoing rows posted, the saved session and command 16.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "service/comm/comm_records.h"
#include "service/comm/comm_session.h"
#include "service/comm/web_server.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/lifecycle/frame_features.h"
#include "service/frame/messages/incoming_commands.h"
#include "service/frame/messages/local_texts.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/messages/tests/messages_fixture.h"
#include "service/frame/store/system_helpers.h"
#include "tests/support/commserver.h"
#include "tests/support/log.h"
#include "tests/support/temp.h"

namespace {

using vyk::test::CommServer;
using vyk::test::LogCapture;

constexpr char kHost[] = "comm.karvesto.net";
constexpr int64_t kHour = 3600000;

std::atomic<int64_t> g_now{0};  // 0: the real clock
int64_t TestNow() {
  const int64_t t = g_now.load();
  return t ? t : GetUnixTimeMs();
}

class Power : public SystemControl {
 public:
  DWORD InitiateShutdown(const std::u16string&, DWORD, bool, bool, DWORD) override { return 0; }
  DWORD AbortShutdown() override { return 0; }
  bool GetPowerStatus(BYTE* ac_line, BYTE* battery_percent) override {
    *ac_line = ac;
    *battery_percent = percent;
    return true;
  }
  std::atomic<BYTE> ac{1}, percent{255};
};

class TestHandler : public WebServerHandlerGeneric {
 public:
  using WebServerHandlerGeneric::WebServerHandlerGeneric;
  std::atomic<int> update_checks{0}, uploads{0};
  std::atomic<bool> update_result{false}, disk_working{true};

 protected:
  bool RunUpdateCheck(CommSession*) override {
    ++update_checks;
    return update_result.load();
  }
  bool SystemDiskWorking() override { return disk_working.load(); }
  void ProcessUploads(DBHandlerGeneric&) override { ++uploads; }
};

std::string Hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

template <class F>
bool WaitFor(F done, int seconds = 120) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class WebServerTest : public msgtest::MessagesTest {
 protected:
  static void SetUpTestSuite() {
    state_ = new vyk::test::TempDir("vyk-web-server");
    server_ = new CommServer;
    skip_ = server_->Start(state_->path() / "commserver");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete state_;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    MessagesTest::SetUp();
    server_->Install(root_, {kHost});
    Json::Value tamper;
    tamper["op"] = "tamper";
    server_->Control(tamper);
    Json::Value so;
    so["op"] = "signon";
    so["time_offset"] = 0;
    so["tokens"] = 3;
    so["redirect"] = false;
    server_->Control(so);
    // The log too: a test counts its own requests, not those of the tests
    // before it on the shared server.
    server_->Clear(true);
    ASSERT_TRUE(db_->SetFeature(1, kHost));
    ASSERT_TRUE(db_->SetFeature(13, kHost));
    g_now = 0;
    SetFrameClockForTest(&TestNow);
    SetSystemControl(&power_);
  }
  void TearDown() override {
    if (!skip_.empty()) return;
    handler_.reset();
    SetSystemControl(nullptr);
    SetFrameClockForTest(nullptr);
    MessagesTest::TearDown();
  }

  // A handler on the test's database, initialised.
  TestHandler& Make() {
    handler_.reset();
    handler_ = std::make_unique<TestHandler>(*queue_, db_.get(), slots_, client_);
    EXPECT_TRUE(handler_->Init());
    return *handler_;
  }
  int Requests(const std::string& part) {
    int n = 0;
    for (const auto& e : server_->Log()) n += e["path"].asString().find(part) != std::string::npos;
    return n;
  }
  void Queue(const std::string& body, int64_t expiration = 0, const std::string& group = "") {
    Json::Value q;
    q["op"] = "queue";
    if (group.empty())
      q["client"] = client_;
    else
      q["group"] = group;
    q["message"]["command"] = 300;
    q["message"]["body_hex"] = Hex(body);
    if (expiration) q["message"]["expiration"] = static_cast<Json::Int64>(expiration);
    server_->Control(q);
  }
  int64_t Value(uint32_t id) {
    int64_t v = -1;
    EXPECT_TRUE(slots_.QueryFeature(kWebServerSlot, id, &v));
    return v;
  }
  int64_t Stored(const char* name) {
    auto v = db_->GetParameter(name);
    if (!v || v->size() != 8) return -1;
    int64_t t;
    std::memcpy(&t, v->data(), 8);
    return t;
  }
  void StoreTime(const char* name, int64_t t) { ASSERT_TRUE(db_->SetParameter(name, &t, 8)); }

  static inline std::string skip_;
  static inline vyk::test::TempDir* state_ = nullptr;
  static inline CommServer* server_ = nullptr;
  static inline int next_client_ = 0;
  std::string client_ = "0123456789abcdef0123456789ab" + std::to_string(1000 + next_client_++);
  CallbackSlots slots_;
  Power power_;
  std::unique_ptr<TestHandler> handler_;
};

constexpr uint32_t kLastSuccessful = 0xFFFF0002, kLastFailed = 0xFFFF0003,
                   kCmdsPostponed = 0xFFFF000D, kUpdPostponed = 0xFFFF000E;

TEST(WebGrIntervalTest, GrowsWithTheTimeSinceTheLastSuccess) {
  const std::vector<std::pair<int64_t, int32_t>> cases = {
      {-5, 60},        {0, 60},         {599999, 60},     {600000, 120},   {3599999, 120},
      {3600000, 240},  {21599999, 240}, {21600000, 360},  {43199999, 360}, {43200000, 480},
      {86399999, 480}, {86400000, 600}, {1LL << 40, 600},
  };
  for (auto [elapsed, want] : cases) EXPECT_EQ(WebGrInterval(elapsed), want) << elapsed;
}

TEST_F(WebServerTest, FirstStartSignsOnFetchesAndChecksForUpdates) {
  LogCapture log;
  Queue("welcome");
  TestHandler& h = Make();
  h.ExecuteWebCommand(QCMD_COMMUNICATION_TIMER);
  EXPECT_TRUE(log.has("WebServerHandlerGeneric::ExecuteWebCommand",
                      "Stage R1 doing ProcessIncomingCommands"));
  EXPECT_EQ(Requests("/1/a/" + client_), 1);
  EXPECT_EQ(Requests("/pt"), 1);
  EXPECT_EQ(Scalar("select count(*) from incoming"), 1);
  EXPECT_EQ(h.update_checks.load(), 1);
  EXPECT_EQ(Value(kCmdsPostponed), 0);
  EXPECT_NE(Value(kUpdPostponed), 0) << "the failed check postpones the updates";
  EXPECT_GT(Value(kLastSuccessful), 0);
  EXPECT_EQ(Value(kLastFailed), 0);
  // The session state was stored with the client id, and command 53 posted.
  EXPECT_TRUE(db_->GetParameter("session").has_value());
  auto id = db_->GetParameter("ClientID");
  ASSERT_TRUE(id);
  EXPECT_EQ(std::string(id->begin(), id->end()), client_);
  auto posted = Drain();
  EXPECT_NE(std::find(posted.begin(), posted.end(), QCMD_PROCESS_INCOMING_MESSAGES), posted.end());
}

// What one command does from given stored times, marks and power.
TEST_F(WebServerTest, StageDecisions) {
  struct Case {
    const char* name;
    const char* feature4;
    const char* feature5;
    int32_t id;
    BYTE ac, percent;
    int64_t cmds_mark_age, upd_mark_age;  // ms before now; -1 none
    bool disk;
    bool fetch;
    int updates;
    bool cmds_mark, upd_mark;  // afterwards
  };
  const int64_t day = 24 * kHour;
  const Case cases[] = {
      {"battery low, 52: both marks, no request", "3600000", "1", QCMD_SEND_AND_RECEIVE, 0, 10, -1,
       -1, true, false, 0, true, true},
      {"battery low but on AC: fetches", "3600000", "1", QCMD_SEND_AND_RECEIVE, 1, 10, -1, -1, true,
       true, 0, false, false},
      {"unknown charge fetches", "3600000", "1", QCMD_SEND_AND_RECEIVE, 0, 255, -1, -1, true, true,
       0, false, false},
      {"feature 4 zero: 51 fetches, no update check", "0", "0", QCMD_COMMUNICATION_TIMER, 1, 255,
       -1, -1, true, true, 0, false, false},
      {"55 checks updates only", "3600000", "1", QCMD_CHECK_FOR_UPDATES, 1, 255, -1, -1, true,
       false, 1, false, true},
      {"commands postponed, battery low, within the limit: R2 waits", "3600000", "0",
       QCMD_COMMUNICATION_TIMER, 0, 10, kHour, -1, true, false, 0, true, false},
      {"commands postponed beyond the limit: R2 fetches anyway", "3600000", "0",
       QCMD_COMMUNICATION_TIMER, 0, 10, 7 * kHour, -1, true, true, 0, false, false},
      {"updates mark, disk asleep: R2 waits", "3600000", "1", QCMD_COMMUNICATION_TIMER, 1, 255, -1,
       kHour, false, true, 0, false, true},
      {"updates mark, disk awake: R2 checks", "3600000", "1", QCMD_COMMUNICATION_TIMER, 1, 255, -1,
       kHour, true, true, 1, false, true},
      {"updates mark beyond the limit, disk asleep: R2 checks", "3600000", "1",
       QCMD_COMMUNICATION_TIMER, 1, 255, -1, day, false, true, 1, false, true},
  };
  const int64_t now = 1800000000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_now = now;
    ASSERT_TRUE(db_->SetFeature(4, c.feature4));
    ASSERT_TRUE(db_->SetFeature(5, c.feature5));
    db_->DeleteParameter("CmdsPostponed");
    db_->DeleteParameter("UpdPostponed");
    if (c.cmds_mark_age >= 0) StoreTime("CmdsPostponed", now - c.cmds_mark_age);
    if (c.upd_mark_age >= 0) StoreTime("UpdPostponed", now - c.upd_mark_age);
    // A recent success, so that the due time decides nothing by itself.
    StoreTime("LastSuccessful", now - 60000);
    StoreTime("SuccessfulUpdate", now - 60000);
    power_.ac = c.ac;
    power_.percent = c.percent;
    server_->Clear(true);
    TestHandler& h = Make();
    h.disk_working = c.disk;
    h.ExecuteWebCommand(c.id);
    EXPECT_EQ(Requests("/pt") > 0, c.fetch);
    EXPECT_EQ(h.update_checks.load(), c.updates);
    EXPECT_EQ(Value(kCmdsPostponed) != 0, c.cmds_mark);
    EXPECT_EQ(Value(kUpdPostponed) != 0, c.upd_mark);
    if (c.cmds_mark_age > 0 && c.cmds_mark) {
      EXPECT_EQ(Value(kCmdsPostponed), now - c.cmds_mark_age) << "first time kept";
    }
  }
}

TEST_F(WebServerTest, SessionIntervalHasTwiceTheTimerAsItsLowerBound) {
  LogCapture log;
  ASSERT_TRUE(db_->SetFeature(4, "100000"));
  ASSERT_TRUE(db_->SetFeature(8, "120000"));
  ASSERT_TRUE(db_->SetFeature(5, "0"));
  g_now = 1800000000000;
  StoreTime("LastSuccessful", 1800000000000 - 1000);
  TestHandler& h = Make();
  h.ExecuteWebCommand(QCMD_COMMUNICATION_TIMER);
  EXPECT_EQ(log.count("Params - "), 1);
  EXPECT_TRUE(log.has("WebServerHandlerGeneric::ExecuteWebCommand",
                      "Params - " + std::to_string(static_cast<int32_t>(1800000000000 - 1000)) +
                          ", " + std::to_string(1800000000000 - 1000 + 240000) + ", 0, 240000, 0"));
}

TEST_F(WebServerTest, BurstOfTimerCommandsGivesOnePassAndStopEndsAHangingPass) {
  LogCapture log;
  TestHandler& h = Make();
  h.session()->transport_options.idle_timeout_s = 2;
  Json::Value hang;
  hang["path"] = "/1/a/";
  hang["prefix"] = true;
  hang["hang"] = true;
  hang["times"] = 1;
  server_->Route(hang);
  h.HandleCommand(QCMD_SEND_AND_RECEIVE, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Requests("/1/a/") == 1; }));
  for (int i = 0; i < 3; ++i) h.HandleCommand(QCMD_COMMUNICATION_TIMER, nullptr);
  // The hanging pass ends by the idle limit; one pass for the three 51s.
  ASSERT_TRUE(WaitFor([&] {
    return log.count("Start processing command 51") == 1 && log.count("DB Opened") == 2 &&
           log.count("Urgent configure") == 2;
  }));
  h.HandleCommand(QCMD_SEND_OUTGOING_MESSAGES, nullptr);
  ASSERT_TRUE(WaitFor([&] { return log.count("Sending outgoing messages") == 1; }));
  EXPECT_EQ(log.count("Start processing command 51"), 1);
  EXPECT_TRUE(log.has("WebServerHandlerGeneric::ProcessIncomingCommands", "WINHTTP_TIMEOUT"));
  EXPECT_NE(Value(kLastFailed), 0);

  // A pass that hangs on the server ends at the stop within moments.
  const int lists = Requests("/1/l/");
  hang["path"] = "/1/l/";
  hang["times"] = 10;
  server_->Route(hang);
  h.session()->transport_options.idle_timeout_s = 600;
  h.HandleCommand(QCMD_SEND_AND_RECEIVE, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Requests("/1/l/") > lists; }));
  const auto start = std::chrono::steady_clock::now();
  h.PrepareForStop();
  h.HandleCommand(QCMD_SEND_AND_RECEIVE, nullptr);  // ignored
  h.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(log.has("WebServerHandlerGeneric", "wait end"));
  EXPECT_EQ(log.count("Start processing command 52"), 2);
  EXPECT_GE(Stored("LastFailed"), 1) << "the times are stored at the stop";
}

TEST_F(WebServerTest, OutgoingRowsArePostedAndARefusedOneStays) {
  const feature_value fv{7, const_cast<char*>("value")};
  feature_list list{1, const_cast<feature_value*>(&fv)};
  ASSERT_TRUE(EncodeAndAddMessage(*db_, kOutgoingTable, CMD_REPORT_PRODUCT_STATE,
                                  CommCodec(xdr_feature_list), nullptr, 2, GetUnixTimeMs() + kHour,
                                  &list, 0, 0));
  TestHandler& h = Make();
  Json::Value refuse;
  refuse["path"] = "/1/p/";
  refuse["prefix"] = true;
  refuse["status"] = 500;
  refuse["times"] = 1;
  server_->Route(refuse);
  h.ExecuteWebCommand(QCMD_SEND_OUTGOING_MESSAGES);
  EXPECT_EQ(Scalar("select count(*) from outgoing"), 1) << "a refused message stays stored";
  EXPECT_EQ(h.uploads.load(), 1);
  h.ExecuteWebCommand(QCMD_SEND_OUTGOING_MESSAGES);
  EXPECT_EQ(Scalar("select count(*) from outgoing"), 0);
  Json::Value posts = server_->Control([] {
    Json::Value v;
    v["op"] = "posts";
    return v;
  }())["posts"];
  ASSERT_GE(posts.size(), 1u);
  const Json::Value& last = posts[posts.size() - 1];
  EXPECT_EQ(last["client"].asString(), client_);
  EXPECT_TRUE(last["auth_ok"].asBool()) << "the credential matches the stand-in's own";
  EXPECT_GT(h.last_priority2_post(), 0);
  // The stand-in reads the record and its body.
  EXPECT_EQ(last["decoded"]["command"].asInt(), CMD_REPORT_PRODUCT_STATE);
  EXPECT_EQ(last["decoded"]["priority"].asInt(), 2);
  ASSERT_EQ(last["decoded"]["feature_list"].size(), 1u);
  EXPECT_EQ(last["decoded"]["feature_list"][0]["id"].asInt(), 7);
  EXPECT_EQ(last["decoded"]["feature_list"][0]["value"].asString(), "value");

  client_config config{6,
                       1,
                       7601,
                       const_cast<char*>("Service Pack 1"),
                       const_cast<char*>("English"),
                       const_cast<char*>("Product"),
                       const_cast<char*>("3.2"),
                       const_cast<char*>("host-1"),
                       1,
                       4,
                       0,
                       const_cast<char*>("10.0.0.5")};
  ASSERT_TRUE(EncodeAndAddMessage(*db_, kOutgoingTable, CMD_REPORT_PRODUCT_CONFIG,
                                  CommCodec(xdr_client_config), nullptr, 2, GetUnixTimeMs() + kHour,
                                  &config, 0, 0));
  h.ExecuteWebCommand(QCMD_SEND_OUTGOING_MESSAGES);
  Json::Value logged;
  for (const auto& e : server_->Log())
    if (e.isMember("post")) logged = e["post"];
  EXPECT_TRUE(logged["auth_ok"].asBool());
  EXPECT_EQ(logged["command"].asInt(), CMD_REPORT_PRODUCT_CONFIG);
  EXPECT_EQ(logged["client_config"]["os_build"].asInt(), 7601);
  EXPECT_EQ(logged["client_config"]["computer_name"].asString(), "host-1");
  EXPECT_EQ(logged["client_config"]["address"].asString(), "10.0.0.5");
}

TEST_F(WebServerTest, StopDuringAnOutgoingWalkLeavesTheRestStored) {
  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    const feature_value fv{7, const_cast<char*>("value")};
    feature_list list{1, const_cast<feature_value*>(&fv)};
    ASSERT_TRUE(EncodeAndAddMessage(*db_, kOutgoingTable, CMD_REPORT_PRODUCT_STATE,
                                    CommCodec(xdr_feature_list), nullptr, 2,
                                    GetUnixTimeMs() + kHour, &list, 0, 0));
  }
  TestHandler& h = Make();
  Json::Value hang;
  hang["path"] = "/1/p/";
  hang["prefix"] = true;
  hang["hang"] = true;
  server_->Route(hang);
  h.HandleCommand(QCMD_SEND_OUTGOING_MESSAGES, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Requests("/1/p/") >= 1; }));
  h.PrepareForStop();
  h.Stop();
  EXPECT_EQ(Scalar("select count(*) from outgoing"), 3);
  EXPECT_EQ(h.uploads.load(), 0) << "the uploads are skipped while stopping";
  EXPECT_EQ(Requests("/1/p/"), 1);
}

TEST_F(WebServerTest, IncomingMessagesGroupsAndTheClockWarning) {
  LogCapture log;
  const int64_t now = GetUnixTimeMs();
  Queue("expired, clocks agree", now - 2 * 24 * kHour);
  Json::Value groups;
  groups["op"] = "groups";
  groups["client"] = client_;
  groups["lines"].append("alpha");
  groups["lines"].append("#-hidden");
  server_->Control(groups);
  Queue("for the group", 0, "alpha");
  Queue("never walked", 0, "hidden");
  TestHandler& h = Make();
  h.ExecuteWebCommand(QCMD_SEND_AND_RECEIVE);
  EXPECT_EQ(Scalar("select count(*) from incoming"), 2);
  EXPECT_EQ(Scalar("select count(*) from incoming where group_id >= 0"), 1);
  EXPECT_EQ(h.MatchClientGroup("alpha"), 0);
  EXPECT_EQ(h.MatchClientGroup("hidden"), 1) << "a #- group is the client's, only not walked";
  EXPECT_EQ(h.MatchClientGroup("other"), -1);
  EXPECT_TRUE(log.has("WebServerHandlerGeneric::MatchClientGroup",
                      "Message with group other is not actual for client with 2 groups"));
  EXPECT_EQ(MatchClientGroup("alpha"), 0) << "the frame's seam reaches the handler";
  EXPECT_EQ(Requests("/gt"), 1);
  const char* warning = GetLocalMessageText(84);
  EXPECT_EQ(Scalar(std::string("select count(*) from messaging where Content = '") + warning + "'"),
            0);

  // The server's clock two days ahead: the expired message is stored and
  // the warning follows.
  Json::Value so;
  so["op"] = "signon";
  so["time_offset"] = 2 * 24 * 3600;
  server_->Control(so);
  Queue("expired, clocks apart", now - 2 * 24 * kHour);
  // A new handler restores the lists and signs on afresh.
  Make().ExecuteWebCommand(QCMD_SEND_AND_RECEIVE);
  EXPECT_EQ(Scalar("select count(*) from incoming"), 3);
  EXPECT_EQ(Scalar(std::string("select count(*) from messaging where Content = '") + warning + "'"),
            1);
}

TEST_F(WebServerTest, SavedSessionComesBackAndCommand16DropsIt) {
  Queue("one");
  Make().ExecuteWebCommand(QCMD_SEND_AND_RECEIVE);
  ASSERT_EQ(Scalar("select count(*) from incoming"), 1);
  handler_->PrepareForStop();
  handler_->Stop();
  // A restarted handler asks with the stored Last-Modified text and gets
  // nothing twice.
  server_->Clear(true);
  TestHandler& h = Make();
  h.ExecuteWebCommand(QCMD_SEND_AND_RECEIVE);
  EXPECT_EQ(Scalar("select count(*) from incoming"), 1);
  bool asked_since = false;
  for (const auto& e : server_->Log())
    if (e["path"].asString().find("/pt") != std::string::npos)
      for (const auto& hd : e["headers"])
        asked_since |= hd.asString().rfind("If-Modified-Since:", 0) == 0;
  EXPECT_TRUE(asked_since);

  // Command 16 forgets the lists: the message comes again.
  h.ExecuteWebCommand(QCMD_DROP_SERVER_STATE);
  EXPECT_FALSE(db_->GetParameter("session").has_value());
  ASSERT_NE(h.session(), nullptr);
  h.ExecuteWebCommand(QCMD_SEND_AND_RECEIVE);
  EXPECT_EQ(Scalar("select count(*) from incoming"), 2);
}

TEST_F(WebServerTest, ASessionOfAnotherClientIdIsDropped) {
  const uint8_t junk[] = {1, 2, 3, 4};
  ASSERT_TRUE(db_->SetParameter("session", junk, sizeof junk));
  ASSERT_TRUE(db_->SetParameter("ClientID", "someone-else", 12));
  Make();
  EXPECT_FALSE(db_->GetParameter("session").has_value());
}

TEST_F(WebServerTest, FailuresAdvanceLastFailedAndTheMark) {
  LogCapture log;
  ASSERT_TRUE(db_->SetFeature(5, "0"));
  Json::Value t;
  t["op"] = "tamper";
  t["mode"] = "flip_node";
  server_->Control(t);
  Queue("tampered");
  TestHandler& h = Make();
  h.ExecuteWebCommand(QCMD_SEND_AND_RECEIVE);
  EXPECT_EQ(Scalar("select count(*) from incoming"), 0);
  EXPECT_NE(Value(kLastFailed), 0);
  EXPECT_NE(Value(kCmdsPostponed), 0);
  char text[32];
  ASSERT_TRUE(slots_.QueryText(kWebServerSlot, kLastFailed, text, sizeof text));
  EXPECT_EQ(std::to_string(Value(kLastFailed)), text);
  EXPECT_TRUE(
      log.has("WebServerHandlerGeneric::ProcessIncomingCommands", "Fetching messages failed"));
  // Cleared, the message arrives once and the mark goes.
  t["mode"] = Json::Value();
  server_->Control(t);
  h.ExecuteWebCommand(QCMD_SEND_AND_RECEIVE);
  EXPECT_EQ(Scalar("select count(*) from incoming"), 1);
  EXPECT_EQ(Value(kCmdsPostponed), 0);
  int64_t unknown = 0;
  EXPECT_FALSE(slots_.QueryFeature(kWebServerSlot, 0xFFFF0004, &unknown));
}

TEST_F(WebServerTest, InitFailsWithoutASearchPath) {
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::unsetenv("PATH");
  handler_ = std::make_unique<TestHandler>(*queue_, db_.get(), slots_, client_);
  EXPECT_FALSE(handler_->Init());
  ::setenv("PATH", saved.c_str(), 1);
  handler_.reset();
  // With one, Init adds the tools folder beside the program.
  Make();
  const std::string now = std::getenv("PATH");
  EXPECT_EQ(now.rfind(saved + ":", 0), 0u) << now;
  EXPECT_EQ(now.substr(now.size() - 6), "/utils") << now;
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
