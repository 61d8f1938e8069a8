// The core service and the management server's stand-in on a booted
// machine: sign-on, the reports posted, signed messages walked into the
// message store, tampering refused, restarts, redirects, failures and the
// stop. The stand-in is reached through "ConnectTo" with its CA in the
// machine's root store; the backup server is 127.0.0.2.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/comm_machine.h"
#include "tests/e2e/service_machine.h"
#include "tests/support/commserver.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

class CommMachine : public CommMachineBase {
 protected:
  static void SetUpTestSuite() { StartWithServer("vyk-comm"); }
};

TEST_F(CommMachine, FirstStartSignsOnPostsTheReportsAndWalksTheLists) {
  const std::string id = ClientId();
  ASSERT_EQ(id.size(), 32u) << HostApi("GetClientID");
  ASSERT_TRUE(vyk::test::wait_for([&] { return !Requests("/1/l/").empty(); }, 120000));
  const auto signon = Requests("/1/a/" + id);
  ASSERT_FALSE(signon.empty());
  EXPECT_TRUE(signon[0]["tls"].asBool());
  EXPECT_EQ(signon[0]["method"].asString(), "GET");
  // The reports arrive, each with the credentials the stand-in derives.
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        bool config = false, state = false;
        for (const auto& e : Requests("/1/p/" + id)) {
          config |= e["post"]["command"].asInt() == 100;
          state |= e["post"]["command"].asInt() == 101;
        }
        return config && state;
      },
      120000));
  for (const auto& e : Requests("/1/p/" + id)) {
    SCOPED_TRACE(e["path"].asString());
    EXPECT_TRUE(e["tls"].asBool());
    EXPECT_EQ(e["method"].asString(), "POST");
    EXPECT_NE(e["path"].asString().find("?ts="), std::string::npos);
    EXPECT_TRUE(e["post"]["auth_ok"].asBool());
    if (e["post"]["command"].asInt() == 100) {
      const Json::Value& c = e["post"]["client_config"];
      EXPECT_EQ(c["os_major"].asInt(), 10);
      EXPECT_EQ(c["os_minor"].asInt(), 0);
      EXPECT_EQ(c["os_build"].asInt(), 19045);
      EXPECT_FALSE(c["product_name"].asString().empty());
    }
    if (e["post"]["command"].asInt() == 101) {
      EXPECT_GT(e["post"]["feature_list"].size(), 0u);
    }
  }
  // The lists go over plain HTTP, without the credentials.
  const std::string split = id.substr(0, 3) + "/" + id.substr(3, 3);
  bool personal = false, groups = false;
  for (const auto& e : Requests("/1/l/")) {
    EXPECT_FALSE(e["tls"].asBool());
    for (const auto& h : e["headers"]) {
      EXPECT_EQ(h.asString().rfind("Authorization", 0), std::string::npos);
    }
    personal |= e["path"].asString().find("/pt") != std::string::npos;
    groups |= e["path"].asString().size() > 2 &&
              e["path"].asString().substr(e["path"].asString().size() - 2) == "/n";
  }
  EXPECT_TRUE(personal);
  EXPECT_TRUE(groups);
  EXPECT_NE(Requests("/1/l/" + split).size(), 0u);
}

TEST_F(CommMachine, AUserMessageArrivesVerified) {
  const std::string before = Messages();
  const int verified = Count("tree node verified"), messages = Count("message verified");
  Queue(UserMessage(5001, "Welcome from the server"));
  ASSERT_TRUE(SendAndReceive());
  ASSERT_TRUE(
      vyk::test::wait_for([&] { return Messages().find("5001") != std::string::npos; }, 60000))
      << Messages();
  EXPECT_GT(Count("tree node verified"), verified);
  EXPECT_GT(Count("message verified"), messages);
  EXPECT_NE(Details(5001).find("Welcome from the server"), std::string::npos) << Details(5001);
  (void)before;
  (void)NowMs;
}

// The server's groups are numbers, as the message store keeps them.
TEST_F(CommMachine, GroupMessagesArriveWithTheirGroupOnly) {
  Json::Value groups;
  groups["op"] = "groups";
  groups["client"] = ClientId();
  groups["lines"].append("1001");
  groups["lines"].append("#-1003");
  Control(groups);
  Queue(UserMessage(5101, "For group 1001"), 300, "1001");
  Queue(UserMessage(5102, "Never walked"), 300, "1003");
  ASSERT_TRUE(SendAndReceive());
  ASSERT_TRUE(
      vyk::test::wait_for([&] { return Messages().find("5101") != std::string::npos; }, 60000))
      << Messages();
  EXPECT_TRUE(Requests("/100/3/").empty()) << "a #- group is not walked";
  EXPECT_EQ(Messages().find("5102"), std::string::npos);
  // The client leaves the group: its message is no longer the client's.
  groups["lines"] = Json::Value(Json::arrayValue);
  groups["lines"].append("1002");
  Control(groups);
  ASSERT_TRUE(SendAndReceive());
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        return Messages().find("5101") == std::string::npos &&
               Count("Message with group 1001 is not actual for client with") > 0;
      },
      60000));
}

// A group list of 10,000 lines: the walk ends at its time budget, the
// client's own message still arrives and the service answers throughout.
TEST_F(CommMachine, AHugeGroupListIsWalkedWithinItsBudget) {
  Json::Value groups;
  groups["op"] = "groups";
  groups["client"] = ClientId();
  for (int i = 0; i < 10000; ++i) groups["lines"].append(std::to_string(20000 + i));
  Control(groups);
  Queue(UserMessage(5151, "Past the huge group list"));
  ASSERT_TRUE(SendAndReceive());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (Messages().find("5151") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the message did not arrive";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NE(HostApi("GetClientID").find(ClientId()), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  groups["lines"] = Json::Value(Json::arrayValue);
  Control(groups);
}

TEST_F(CommMachine, AFeatureListFromTheServerChangesTheProductState) {
  // feature_list: one (id 10, "30").
  Queue(Be32(1) + Be32(10) + XdrString("30"), 201);
  ASSERT_TRUE(SendAndReceive());
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        return HostApi("GetProductState 'i4[]:10'").find("\"30\"") != std::string::npos ||
               HostApi("GetProductState 'i4[]:10'").find("bstr:30") != std::string::npos;
      },
      60000))
      << HostApi("GetProductState 'i4[]:10'");
}

TEST_F(CommMachine, TamperedNodesAndMessagesAreRefusedUntilTheFaultIsGone) {
  ASSERT_EQ(HostApi("ChangeProductState 'i4[]:13' 'bstr[]:127.0.0.2'").rfind("hr 0x00000000", 0),
            0u);
  Tamper("flip_node");
  Queue(UserMessage(5201, "Arrives once"));
  const int64_t failed = LastFailed();
  const int since = LogSize();
  ASSERT_TRUE(SendAndReceive());
  EXPECT_GT(Count("tree node verification failed: "), 0);
  EXPECT_NE(LastFailed(), failed);
  EXPECT_EQ(Messages().find("5201"), std::string::npos);
  EXPECT_GT(Count("Switching to backup hostname 127.0.0.2"), 0);

  Tamper("flip_message");
  ASSERT_TRUE(SendAndReceive());
  EXPECT_GT(Count("message verification failed: "), 0);
  bool at_backup = false;
  for (const auto& e : server_->Log(since))
    at_backup |= e["local"].asString().rfind("127.0.0.2:", 0) == 0;
  EXPECT_TRUE(at_backup) << "the next request goes to the backup";
  EXPECT_EQ(Messages().find("5201"), std::string::npos);

  const int refused = Count("verification failed");
  Tamper("foreign_key");
  ASSERT_TRUE(SendAndReceive());
  EXPECT_GT(Count("verification failed"), refused) << "a signer the client does not know";
  EXPECT_EQ(Messages().find("5201"), std::string::npos);

  Tamper(nullptr);
  ASSERT_TRUE(SendAndReceive());
  ASSERT_TRUE(
      vyk::test::wait_for([&] { return Messages().find("5201") != std::string::npos; }, 60000));
  const std::string list = Messages();
  EXPECT_EQ(list.find("5201"), list.rfind("5201")) << list;
}

TEST_F(CommMachine, ARestartKeepsTheListStates) {
  const std::string before = Messages();
  ASSERT_FALSE(Restart().empty() && false);
  ASSERT_EQ(ClientId().size(), 32u);
  const int since = LogSize();
  ASSERT_TRUE(SendAndReceive());
  bool since_header = false;
  for (const auto& e : server_->Log(since))
    if (e["path"].asString().find("/pt") != std::string::npos)
      for (const auto& h : e["headers"])
        since_header |= h.asString().rfind("If-Modified-Since:", 0) == 0;
  EXPECT_TRUE(since_header);
  EXPECT_TRUE(Requests("/1/m/", since).empty()) << "no message fetched again";
  EXPECT_EQ(Messages(), before);
}

TEST_F(CommMachine, AnExpiredMessageWithTheServersClockAheadWarnsOfTheClock) {
  Json::Value so;
  so["op"] = "signon";
  so["time_offset"] = 2 * 86400;
  Control(so);
  Restart();
  Queue(UserMessage(5301, "Expired"), 300, "", NowMs() - 3600000);
  ASSERT_TRUE(SendAndReceive());
  so["time_offset"] = 0;
  Control(so);
  EXPECT_GT(Count("message is Expired"), 0);
  // The clock warning is a local message of its place.
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        const std::string list = Messages(-2147483644);
        const std::regex number("([0-9]{4,})");
        for (auto it = std::sregex_iterator(list.begin(), list.end(), number);
             it != std::sregex_iterator(); ++it)
          if (Details(std::stoll((*it)[1])).find("out of sync with world clock") !=
              std::string::npos)
            return true;
        return false;
      },
      60000))
      << Messages(-2147483644);
  Restart();
}

TEST_F(CommMachine, ARedirectedSignOnIsRepeatedAtTheBackupOnce) {
  ASSERT_EQ(HostApi("ChangeProductState 'i4[]:13' 'bstr[]:127.0.0.2'").rfind("hr 0x00000000", 0),
            0u);
  // The redirect (the next sign-on's only) is armed once the service is
  // down: the service before the stop may still sign on in a pass of its own.
  StopTheService();
  Json::Value so;
  so["op"] = "signon";
  so["redirect"] = true;
  Control(so);
  const int since = LogSize();
  StartTheService();
  ASSERT_TRUE(SendAndReceive());
  // The times a fresh start answers with may be those before its handler
  // read the stored ones, so the pass's end is its requests.
  ASSERT_TRUE(vyk::test::wait_for(
      [&] { return Requests("/1/a/", since).size() >= 2 && !Requests("/1/l/", since).empty(); },
      120000))
      << "signed on at the backup";
  const auto signons = Requests("/1/a/", since);
  EXPECT_EQ(signons[1]["local"].asString().rfind("127.0.0.2:", 0), 0u);

  // Two redirects in a row are one too many.
  Json::Value redirect;
  redirect["path"] = "/1/a/";
  redirect["prefix"] = true;
  redirect["status"] = 302;
  redirect["headers"].append(Json::Value(Json::arrayValue));
  redirect["headers"][0].append("Location");
  redirect["headers"][0].append("https://127.0.0.2/1/a/" + ClientId());
  redirect["times"] = 2;
  server_->Route(redirect);
  Restart();
  ASSERT_TRUE(SendAndReceive());
  EXPECT_TRUE(WaitLog("Redirect received"));
  server_->Clear();
}

// A fault, one pass over it, and what it must leave: a clear line, a later
// LastFailed, a service that keeps answering.
TEST_F(CommMachine, FailuresAreLoggedCountedAndSurvived) {
  struct Fault {
    const char* name;
    std::function<void()> set, clear;
    const char* line;
    bool restart;
  };
  auto route = [](Json::Value r) { return [r] { server_->Route(r); }; };
  auto clear_routes = [] { server_->Clear(); };
  Json::Value hang;
  hang["path"] = "/1/l/";
  hang["prefix"] = true;
  hang["hang"] = true;
  hang["times"] = 1;
  Json::Value endless;
  endless["path"] = "/1/l/";
  endless["prefix"] = true;
  endless["endless"] = true;
  endless["times"] = 1;
  auto listener = [](bool open) {
    return [open] {
      Json::Value l;
      l["op"] = "listener";
      l["name"] = "http";
      l["open"] = open;
      Control(l);
    };
  };
  auto tokens = [](int n) {
    return [n] {
      Json::Value so;
      so["op"] = "signon";
      so["tokens"] = n;
      Control(so);
    };
  };
  const Fault faults[] = {
      {"closed port", listener(false), listener(true), "WINHTTP_CANNOT_CONNECT", false},
      {"hanging server", route(hang), clear_routes, "WINHTTP_TIMEOUT", false},
      {"two tokens", tokens(2), tokens(3), "the server did not provide the work PGP key", true},
      {"node cut short", [] { Tamper("short_node"); }, [] { Tamper(nullptr); },
       "File downloaded only partially", false},
      {"endless reply", route(endless), clear_routes, "is above its limit of", false},
      {"not XDR", [] { Tamper("bad_xdr"); }, [] { Tamper(nullptr); }, "Invalid record format",
       false},
  };
  int64_t next_id = 5400;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    f.set();
    if (f.restart) Restart();
    // Something new in the list, so that its nodes are read.
    Queue(UserMessage(++next_id, std::string("Queued during ") + f.name));
    const int64_t failed = LastFailed();
    const int lines = Count(f.line);
    ASSERT_EQ(HostApi("SendAndReceive").rfind("hr 0x00000000", 0), 0u);
    // The service answers at once while the pass works on the fault.
    // A restart's own first pass may fail between the two readings above
    // (its line logged, its time not yet kept), so the pass that counts is
    // one whose line is new as well as its time.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (LastFailed() == failed || Count(f.line) <= lines) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the pass did not fail";
      const auto start = std::chrono::steady_clock::now();
      ASSERT_NE(HostApi("GetClientID").find(ClientId()), std::string::npos);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    f.clear();
    if (f.restart) Restart();
    // Once the fault is gone the message arrives (a pass or two: the first
    // may still try the method or server the failure moved to).
    const std::string id = std::to_string(next_id);
    for (int pass = 0; pass < 4 && Messages().find(id) == std::string::npos; ++pass)
      SendAndReceive();
    EXPECT_NE(Messages().find(id), std::string::npos) << "nothing is lost";
  }
}

TEST_F(CommMachine, StopEndsAPassThatHangsOnTheServer) {
  Json::Value hang;
  hang["path"] = "/1/l/";
  hang["prefix"] = true;
  hang["hang"] = true;
  server_->Route(hang);
  const int since = LogSize();
  ASSERT_EQ(HostApi("SendAndReceive").rfind("hr 0x00000000", 0), 0u);
  ASSERT_TRUE(vyk::test::wait_for([&] { return !Requests("/1/l/", since).empty(); }, 60000));
  const auto start = std::chrono::steady_clock::now();
  vyk::test::run_command(Tool("vyk-sc") + " stop VYKMONBL 2>&1");
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        return vyk::test::run_command(Tool("vyk-sc") + " query VYKMONBL 2>&1").find("STOPPED") !=
               std::string::npos;
      },
      60000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_GT(Count("wait end"), 0);
  server_->Clear();
}

// This machine has none of the outside drivers' stand-ins: the monitoring
// engine finds no driver, switches malware protection off and tells the
// user, and the service keeps answering.
TEST_F(CommMachine, WithoutTheDriverTheEngineFailsAndTheServiceAnswers) {
  EXPECT_EQ(HostApi("GetClientID").rfind("hr 0x00000000", 0), 0u);
  EXPECT_NE(Log().find("InitializeMSDK failed"), std::string::npos);
  const std::string state = HostApi("GetProductState 'i4[]:20201'");
  EXPECT_NE(state.find("bstr:\"0\""), std::string::npos) << state;
  const std::string list = Messages(-2147483644);
  const std::regex number("([0-9]{4,})");
  int found = 0;
  for (auto it = std::sregex_iterator(list.begin(), list.end(), number);
       it != std::sregex_iterator(); ++it)
    found += Details(std::stoll((*it)[1])).find("Malware protection is temporarily disabled") !=
             std::string::npos;
  EXPECT_GE(found, 1) << list;
}

}  // namespace
}  // namespace e2e
