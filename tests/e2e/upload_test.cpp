// Uploads of the running service to the management server's stand-in on a
// booted machine: a quarantined file announced, exchanged as chunks and
// rebuilt by the stand-in from the chunks alone; approval, the budget and
// the throttle, a misbehaving chunk server, changed content and the
// server's refresh. Calls go through vyk-hostapi as root; the stand-in is
// reached through "ConnectTo" with its CA in the machine's root store.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/service_machine.h"
#include "tests/support/commserver.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

using vyk::test::CommServer;
using vyk::test::run_command;

constexpr char kHost[] = "comm.karvesto.net";
// Product states: a report request active, and the last upload pass's end
// as a success or a failure (stored while one is).
constexpr char kDataRequestActive[] = "-65519";
constexpr char kLastSuccessfulUpload[] = "-65518";
constexpr char kLastFailedUpload[] = "-65517";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One source of GetUploadQueue.
struct Queued {
  int64_t id = -1;
  bool approved = false;
  int64_t required = 0, sent = 0;
};

class UploadMachine : public ServiceMachine {
 protected:
  static void SetUpTestSuite() {
    server_ = new CommServer;
    Start("vyk-upl", {}, false, "vykmon", [] { setup_error_ = Prepare(); });
    if (!booted_) return;
    fs::create_directories(C("UL"));
    // No throttle unless a test sets one.
    Feature(12, "0");
  }
  static std::string Prepare() {
    std::string why = server_->Start(top_ / "commserver", "127.0.0.2", 3000);
    if (!why.empty()) return why;
    vyk::test::set_connect_to(dir_, vyk::test::comm_server_connect_lines(*server_, {kHost}));
    std::ofstream out(dir_ / "security" / "roots.pem", std::ios::binary | std::ios::app);
    out << vyk::test::read_all(server_->ca_file());
    return out.good() ? std::string() : std::string("cannot write the root store");
  }
  static void TearDownTestSuite() {
    Stop();
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override {
    if (const char* keep = getenv("VYK_KEEP_UPLOAD_LOG")) std::ofstream(keep) << Log();
    Policy("all", "accept");
  }

  static void Feature(int id, const std::string& value) {
    ASSERT_EQ(HostApi("ChangeProductState 'i4[]:" + std::to_string(id) + "' 'bstr[]:" + value + "'")
                  .rfind("hr 0x00000000", 0),
              0u);
  }
  static std::string ClientId() {
    static std::string id;
    if (id.empty()) {
      std::smatch m;
      const std::string out = HostApi("GetClientID");
      if (std::regex_search(out, m, std::regex("[0-9A-Fa-f]{32}"))) id = m.str();
    }
    return id;
  }
  static Json::Value Control(Json::Value request) { return server_->Control(request); }
  static void Policy(const std::string& offer, const std::string& chunk, int retry = 30,
                     int after = 0, int status = 403) {
    Json::Value p;
    p["op"] = "chunk_policy";
    p["offer"] = offer;
    p["chunk"] = chunk;
    p["retry"] = retry;
    p["after"] = after;
    p["status"] = status;
    Control(p);
  }
  static Json::Value Uploads() {
    Json::Value u;
    u["op"] = "uploads";
    return Control(u);
  }
  // The announcement of the content with that digest, or null.
  static Json::Value Announced(const std::string& sha) {
    Json::Value a;
    a["op"] = "announces";
    Json::Value last;
    const Json::Value all = Control(a);
    for (const auto& post : all["announces"])
      for (const auto& item : post["announce"])
        if (item["bottom_hex"].asString() == sha) last = item;
    return last;
  }
  static Json::Value Rebuild(const Json::Value& item) {
    Json::Value r;
    r["op"] = "rebuild";
    r["top_hex"] = item["top_hex"];
    r["top_size"] = item["top_size"];
    r["level"] = item["sources"][0]["flags"].asInt() >> 8;
    r["bottom_hex"] = item["bottom_hex"];
    r["bottom_size"] = item["bottom_size"];
    return Control(r);
  }
  // A data request (a message of category 4) queued for this client.
  static void DataRequest(int64_t msgid, const std::string& xml) {
    Json::Value r;
    r["op"] = "data_request";
    r["client"] = ClientId();
    r["msgid"] = Json::Int64(msgid);
    r["xml"] = xml;
    Control(r);
  }
  static void Forget() {
    Json::Value v;
    v["op"] = "forget";
    Control(v);
  }
  static void Refresh() {
    Json::Value r;
    r["op"] = "refresh";
    r["client"] = ClientId();
    r["kinds"].append(600);
    Control(r);
  }
  static int Count(const std::string& text) {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // One exchange on demand and the upload pass that follows it, which
  // ends with the availability it stores.
  static constexpr char kPassEnd[] = "started for LastUploadPlannedChunks";
  static bool Pass() {
    const int passes = Count(kPassEnd);
    if (HostApi("SendAndReceive").rfind("hr 0x00000000", 0) != 0) return false;
    return vyk::test::wait_for([&] { return Count(kPassEnd) > passes; }, 180000);
  }
  static Json::Value Announces() {
    Json::Value a;
    a["op"] = "announces";
    return Control(a);
  }
  // Passes until the stand-in rebuilds the content of that digest.
  static Json::Value PassUntilRebuilt(const std::string& sha, int passes = 4) {
    Json::Value r;
    for (int i = 0; i < passes; ++i) {
      Pass();
      const Json::Value item = Announced(sha);
      if (item.isNull()) continue;
      r = Rebuild(item);
      if (r["ok"].asBool()) break;
    }
    return r;
  }
  // Passes until no source has anything left to upload.
  static bool PassUntilAllSent(int passes = 8) {
    auto all_sent = [] {
      std::smatch m;
      const std::string out = HostApi("GetUploadQueue i4:0 i4:0");
      if (out.rfind("hr 0x00000000", 0) != 0) return false;
      // The required bytes of the sources listed (those with chunks to go).
      return !std::regex_search(out, m, std::regex("out 5 [a-z0-9]+\\[\\]:\\{([^}]*)\\}")) ||
             std::regex_match(m[1].str(), std::regex("[0, ]*"));
    };
    for (int i = 0; i < passes && !all_sent(); ++i) Pass();
    return all_sent();
  }
  // Passes until nothing of the source is left to upload.
  static bool PassUntilSent(const std::string& path, int passes = 6) {
    for (int i = 0; i < passes; ++i) {
      if (Find(path, false).required == 0) return true;
      Pass();
    }
    return Find(path, false).required == 0;
  }
  static std::string Sha(const fs::path& p) {
    const std::string out = run_command("sha256sum '" + p.string() + "'");
    return out.substr(0, 64);
  }
  // The queue's source of that name (GetUploadQueue with or without the
  // uploaded chunks).
  static Queued Find(const std::string& name, bool include_uploaded = true) {
    const std::string out =
        HostApi(std::string("GetUploadQueue i4:") + (include_uploaded ? "-1" : "0") + " i4:0");
    std::istringstream names(Bstrs(out, 2));
    auto numbers = [&out](int index) {
      std::vector<std::string> v;
      std::smatch m;
      if (!std::regex_search(
              out, m,
              std::regex("out " + std::to_string(index) + " [a-z0-9]+\\[\\]:\\{([^}]*)\\}")))
        return v;
      std::stringstream in(m[1].str());
      for (std::string item; std::getline(in, item, ',');) v.push_back(item);
      return v;
    };
    const auto ids = numbers(0), approved = numbers(4), required = numbers(5), sent = numbers(6);
    size_t i = 0;
    for (std::string n; std::getline(names, n); ++i) {
      if (n != name || i >= ids.size()) continue;
      Queued q;
      q.id = std::stoll(ids[i]);
      q.approved = approved[i].find("-1") != std::string::npos ||
                   approved[i].find("true") != std::string::npos;
      q.required = std::stoll(required[i]);
      q.sent = std::stoll(sent[i]);
      return q;
    }
    return {};
  }
  static std::string Upload(const std::string& path, bool approved, int64_t request = 42) {
    return HostApi("UploadFile i8:0 'bstr:" + path + "' i4:" + (approved ? "1" : "0") +
                   " i4:1 i8:" + std::to_string(NowMs() + 86400000) +
                   " i8:" + std::to_string(request) + " bstr: i8:0");
  }
  // The chunk ids of a file (32 KiB pieces).
  static std::vector<std::string> ChunkIds(const fs::path& p) {
    const std::string out = run_command(
        "python3 -c 'import hashlib,sys; d=open(sys.argv[1],\"rb\").read(); "
        "print(\" \".join(hashlib.sha256(d[i:i+32768]).hexdigest() for i in "
        "range(0,len(d),32768)))' '" +
        p.string() + "'");
    std::istringstream in(out);
    std::vector<std::string> ids;
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
  }

  // The chunk id of a one-level file's level: its size, its digest and its
  // chunks' ids, as the stand-in reads a level.
  static std::string LevelId(const fs::path& p) {
    const std::string out = run_command(
        "python3 -c 'import hashlib,struct,sys; d=open(sys.argv[1],\"rb\").read(); "
        "ids=[hashlib.sha256(d[i:i+32768]).digest() for i in range(0,len(d),32768)]; "
        "print(hashlib.sha256(struct.pack(\">I\",len(d))+hashlib.sha256(d).digest()+"
        "struct.pack(\">I\",len(ids))+b\"\".join(ids)).hexdigest())' '" +
        p.string() + "'");
    return out.substr(0, 64);
  }

  static inline CommServer* server_ = nullptr;
};

TEST_F(UploadMachine, AQuarantinedFileReachesTheServerWhole) {
  const std::string content = vyk::test::random_bytes(5 << 20, 72);
  vyk::test::write_all(C("UL/BIG.EXE"), content);
  vyk::test::write_all(top_ / "big.original", content);
  const std::string sha = Sha(top_ / "big.original");
  const int64_t id = Plant(Detection("C:\\UL\\BIG.EXE"));
  ASSERT_EQ(
      HostApi("MoveToQuarantine 'i8[]:" + std::to_string(id) + "' i4:0").rfind("hr 0x00000000", 0),
      0u);
  ASSERT_FALSE(fs::exists(C("UL/BIG.EXE")));
  // Its former path, by an administrator: the quarantine's copy. Another
  // user may not name it.
  const std::string out = HostApi("UploadFile i8:0 'bstr:C:\\UL\\BIG.EXE' i4:1 i4:1 i8:" +
                                      std::to_string(NowMs() + 86400000) + " i8:42 bstr: i8:0",
                                  65534);
  EXPECT_NE(out.rfind("hr 0x00000000", 0), 0u) << out;
  ASSERT_EQ(Upload("C:\\UL\\BIG.EXE", true).rfind("hr 0x00000000", 0), 0u) << Log();

  const Json::Value rebuilt = PassUntilRebuilt(sha);
  ASSERT_TRUE(rebuilt["ok"].asBool()) << rebuilt.toStyledString() << sha << "\n"
                                      << Announces().toStyledString();
  EXPECT_EQ(rebuilt["sha256"].asString(), sha);
  const Json::Value item = Announced(sha);
  EXPECT_EQ(item["bottom_size"].asInt(), 5 << 20);
  EXPECT_EQ(item["sources"][0]["flags"].asInt() >> 8, 1) << "top level 1";
  EXPECT_EQ(item["sources"][0]["request_id"].asInt64(), 42);
  const Json::Value uploads = Uploads();
  for (const auto& c : uploads["chunks"]) EXPECT_TRUE(c["ok"].asBool()) << c["id"].asString();

  // The queue: approved, sent = the content and its level (4 + 32 + 4 +
  // 160 x 32 bytes).
  const Queued q = Find("C:\\UL\\BIG.EXE");
  ASSERT_GE(q.id, 0) << HostApi("GetUploadQueue i4:-1 i4:0");
  EXPECT_TRUE(q.approved);
  EXPECT_EQ(q.sent, (5 << 20) + 5160);
  EXPECT_EQ(Find("C:\\UL\\BIG.EXE", false).required, 0) << "nothing left to upload";
  const std::string state = HostApi("GetProductState 'i4[]:-65508,-65507'");
  const std::regex stored("bstr:\"?[1-9][0-9]*");
  EXPECT_EQ(std::distance(std::sregex_iterator(state.begin(), state.end(), stored),
                          std::sregex_iterator()),
            2)
      << state;

  // The content as the queue holds it, into a file the caller may write.
  fs::create_directories(C("UL/out"));
  ASSERT_EQ(::chown(C("UL/out").c_str(), 65534, 65534), 0);
  EXPECT_EQ(HostApi("GetUploadContent i8:" + std::to_string(q.id) + " 'bstr:C:\\UL\\out\\copy.bin'",
                    65534)
                .rfind("hr 0x00000000", 0),
            0u);
  EXPECT_EQ(Sha(C("UL/out/copy.bin")), sha);
  EXPECT_NE(
      HostApi("GetUploadContent i8:" + std::to_string(q.id) + " 'bstr:C:\\Karvesto\\copy.bin'",
              65534)
          .rfind("hr 0x00000000", 0),
      0u)
      << "not where the caller may not write";
  EXPECT_FALSE(fs::exists(C("Karvesto/copy.bin")));
}

TEST_F(UploadMachine, ASourceNotApprovedIsAnnouncedButNotSentUntilApproved) {
  vyk::test::write_all(C("UL/PLAIN.BIN"), vyk::test::random_bytes(100000, 73));
  const std::string sha = Sha(C("UL/PLAIN.BIN"));
  const std::string path = "\\??\\C:\\UL\\PLAIN.BIN";
  ASSERT_EQ(Upload(path, false).rfind("hr 0x00000000", 0), 0u) << Log();
  const auto ids = ChunkIds(C("UL/PLAIN.BIN"));
  ASSERT_EQ(ids.size(), 4u);
  ASSERT_TRUE(Pass());
  ASSERT_TRUE(Pass());
  EXPECT_FALSE(Announced(sha).isNull()) << Announces().toStyledString();
  const Json::Value before = Uploads();
  for (const auto& c : before["chunks"])
    for (const auto& id : ids)
      EXPECT_NE(c["id"].asString(), id) << "an unapproved chunk was posted";
  const Queued q = Find(path);
  ASSERT_GE(q.id, 0);
  EXPECT_FALSE(q.approved);
  ASSERT_EQ(HostApi("SetUploadStatus 'i8[]:" + std::to_string(q.id) + "' i4:-1")
                .rfind("hr 0x00000000", 0),
            0u);
  ASSERT_TRUE(vyk::test::wait_for([&] { return Find(path).approved; }, 30000));
  const Json::Value rebuilt = PassUntilRebuilt(sha);
  EXPECT_TRUE(rebuilt["ok"].asBool()) << rebuilt.toStyledString();
}

// Without the behaviour store a report request is logged and a file
// request finds no names: nothing is submitted.
TEST_F(UploadMachine, DataRequestsFindNothingWithoutTheBehaviourStore) {
  DataRequest(9001,
              "<req><srep/><sfile><sig a=\"0\" v=\"AAECAwQFBgcICQoLDA0ODw==\"/></sfile></req>");
  const int before = Count("Error retrieving IMonitoring ptr");
  const std::string queue = HostApi("GetUploadQueue i4:-1 i4:0");
  ASSERT_TRUE(Pass());
  ASSERT_TRUE(Pass());
  EXPECT_GT(Count("Error retrieving IMonitoring ptr"), before) << Log();
  EXPECT_EQ(HostApi("GetUploadQueue i4:-1 i4:0"), queue);
}

// Each fault of the server met by the chunks a refresh offers again:
// logged, the service answering throughout, and what is marked uploaded
// exactly what the stand-in took; the passes without the fault finish the
// rest. The fault is set before the refresh: the refresh's reset reaches the
// upload handler while the server handler may already run the passes its
// exchange queued, so which pass posts the chunks is not known (the one
// that loads a source's level from the store skips its data chunks, and the
// next one posts them).
TEST_F(UploadMachine, AMisbehavingChunkServerIsSurvivedAndTheRefreshOffersAllAgain) {
  vyk::test::write_all(C("UL/FAULTS.BIN"), vyk::test::random_bytes(10 * 32768, 74));
  const std::string sha = Sha(C("UL/FAULTS.BIN"));
  const std::string path = "\\??\\C:\\UL\\FAULTS.BIN";
  ASSERT_EQ(Upload(path, true).rfind("hr 0x00000000", 0), 0u);
  ASSERT_TRUE(PassUntilRebuilt(sha)["ok"].asBool());
  ASSERT_TRUE(PassUntilSent(path));
  // The file's chunks: its ten data chunks and the level above them.
  std::vector<std::string> ids = ChunkIds(C("UL/FAULTS.BIN"));
  ids.push_back(LevelId(C("UL/FAULTS.BIN")));
  const int64_t all = 10 * 32768 + 4 + 32 + 4 + 10 * 32;
  struct Fault {
    const char* name;
    const char* offer;
    const char* chunk;
    int after;
    const char* line;
  };
  const Fault faults[] = {
      {"an index equal to the count", "index_count", "accept", 0,
       "Server requested the chunk that I did not offer!"},
      {"a negative index", "negative", "accept", 0,
       "Server requested the chunk that I did not offer!"},
      {"an index past the selected", "past_selected", "accept", 0,
       "Server requested the chunk that I did not offer!"},
      {"a repeat", "repeat", "accept", 0, "Server requested the chunk that I did not offer!"},
      {"a chunk reply not XDR", "all", "not_xdr", 2, "Invalid reply from the chunk server"},
      {"a 403 for a chunk", "all", "status", 3, "Failed to post chunk: "},
      {"the port closed", "all", "close", 4, "Failed to post chunk: "},
      {"a chunk server that hangs", "all", "hang", 1, "Failed to post chunk: WINHTTP_TIMEOUT"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(Find(path, false).required, 0);
    const Json::ArrayIndex since = Uploads()["chunks"].size();
    const int lines = Count(f.line);
    Policy(f.offer, f.chunk, 30, f.after);
    Refresh();
    // Exchanges until the fault is met, each until a pass ended; the
    // service answers meanwhile.
    bool seen = false;
    for (int exchange = 0; exchange < 6 && !seen; ++exchange) {
      const int ends = Count(kPassEnd);
      ASSERT_EQ(HostApi("SendAndReceive").rfind("hr 0x00000000", 0), 0u);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      while (!(seen = Count(f.line) > lines) && Count(kPassEnd) == ends &&
             std::chrono::steady_clock::now() < limit) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_NE(HostApi("GetClientID").find(ClientId()), std::string::npos);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    ASSERT_TRUE(seen || vyk::test::wait_for([&] { return Count(f.line) > lines; }, 60000))
        << "no " << f.line;
    // Marked uploaded: exactly what the stand-in took of this file since
    // the refresh (the refresh offers the other tests' sources again too).
    // The marks come at the end of a pass, so this holds once none runs.
    int64_t taken = 0, left = -1;
    auto marked_as_taken = [&] {
      taken = 0;
      const Json::Value u = Uploads();
      for (Json::ArrayIndex i = since; i < u["chunks"].size(); ++i)
        if (u["chunks"][i]["result"].asInt() == 0 &&
            std::find(ids.begin(), ids.end(), u["chunks"][i]["id"].asString()) != ids.end())
          taken += u["chunks"][i]["size"].asInt64();
      left = Find(path, false).required;
      return left == all - taken;
    };
    EXPECT_TRUE(vyk::test::wait_for(marked_as_taken, 60000))
        << left << " left of " << all << ", taken " << taken;
    EXPECT_LT(taken, all) << "the fault came after the whole file";
    Json::Value reopen;
    reopen["op"] = "listener";
    reopen["name"] = "https";
    reopen["open"] = true;
    Control(reopen);
    Policy("all", "accept");
    // Without the fault the next passes finish.
    ASSERT_TRUE(PassUntilSent(path));
    ASSERT_TRUE(Rebuild(Announced(sha))["ok"].asBool());
  }
}

TEST_F(UploadMachine, ChangedContentIsAnnouncedAgainAndSent) {
  const std::string first = vyk::test::random_bytes(3 * 32768, 75);
  vyk::test::write_all(C("UL/CHANGES.BIN"), first);
  const std::string path = "\\??\\C:\\UL\\CHANGES.BIN";
  ASSERT_EQ(Upload(path, true).rfind("hr 0x00000000", 0), 0u);
  // The pass that announces it sends the level only; the file changes
  // before its data chunks go.
  ASSERT_TRUE(Pass());
  const std::string before = Sha(C("UL/CHANGES.BIN"));
  ASSERT_FALSE(Announced(before).isNull());
  vyk::test::write_all(C("UL/CHANGES.BIN"), vyk::test::random_bytes(3 * 32768, 76));
  const std::string after = Sha(C("UL/CHANGES.BIN"));
  const int changed = Count("Changed content at offest");
  ASSERT_TRUE(Pass());
  EXPECT_GT(Count("Changed content at offest"), changed);
  EXPECT_GT(Count("Re-requested 1 announces"), 0);
  const Json::Value rebuilt = PassUntilRebuilt(after);
  EXPECT_TRUE(rebuilt["ok"].asBool()) << rebuilt.toStyledString() << Announces().toStyledString();
}

// The service killed with kill -9 while it posts a file's chunks (slowed
// by the throttle): the submitted source and its approval survive, and the
// restarted service finishes the upload. Its start expires what no live
// data request holds: a source submitted for a request the server never
// sent is gone, one for an active request stays.
TEST_F(UploadMachine, AServiceKilledMidUploadResumesAndItsStartExpiresDeadRequests) {
  DataRequest(9101, "<req><sfile><sig a=\"0\" v=\"AAECAwQFBgcICQoLDA0ODw==\"/></sfile></req>");
  ASSERT_TRUE(Pass());
  ASSERT_TRUE(Pass());
  vyk::test::write_all(C("UL/KILLED.BIN"), vyk::test::random_bytes(1 << 20, 78));
  vyk::test::write_all(C("UL/DEAD.BIN"), vyk::test::random_bytes(40000, 79));
  const std::string sha = Sha(C("UL/KILLED.BIN"));
  const std::string killed = "\\??\\C:\\UL\\KILLED.BIN", dead = "\\??\\C:\\UL\\DEAD.BIN";
  const auto ids = ChunkIds(C("UL/KILLED.BIN"));
  ASSERT_EQ(ids.size(), 32u);
  // Nothing else waits to go, so that this file's chunks come next.
  ASSERT_TRUE(PassUntilAllSent()) << HostApi("GetUploadQueue i4:0 i4:0");
  Feature(12, "33600");  // about one chunk a second
  Policy("all", "accept");
  ASSERT_EQ(Upload(killed, true, 9101).rfind("hr 0x00000000", 0), 0u);
  ASSERT_EQ(Upload(dead, true, 77).rfind("hr 0x00000000", 0), 0u);
  auto taken = [&] {
    int n = 0;
    const Json::Value u = Uploads();
    for (const auto& c : u["chunks"])
      n += c["result"].asInt() == 0 &&
           std::find(ids.begin(), ids.end(), c["id"].asString()) != ids.end();
    return n;
  };
  // Exchanges, each until a pass ended, until the data chunks go (the pass
  // that sends the level skips them); the kill comes after the third.
  bool posting = false;
  for (int i = 0; i < 6 && !posting; ++i) {
    const int ends = Count(kPassEnd);
    ASSERT_EQ(HostApi("SendAndReceive").rfind("hr 0x00000000", 0), 0u);
    vyk::test::wait_for([&] { return (posting = taken() >= 3) || Count(kPassEnd) > ends; }, 60000);
  }
  ASSERT_TRUE(posting) << Uploads().toStyledString();
  std::smatch m;
  const std::string query = run_command(Tool("vyk-sc") + " query VYKMONBL 2>&1");
  ASSERT_TRUE(std::regex_search(query, m, std::regex("PID +: ([1-9][0-9]*)"))) << query;
  const pid_t pid = static_cast<pid_t>(std::stol(m[1].str()));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(vyk::test::wait_for([&] { return ::kill(pid, 0) != 0; }, 60000));
  EXPECT_LT(taken(), 32) << "the kill came after the whole file";

  // The next call starts the service again; its start expires.
  const int removed = Count(" announces, ");
  Feature(12, "0");
  ASSERT_TRUE(vyk::test::wait_for([&] { return Count(" announces, ") > removed; }, 60000)) << Log();
  const Queued q = Find(killed);
  ASSERT_GE(q.id, 0) << HostApi("GetUploadQueue i4:-1 i4:0");
  EXPECT_TRUE(q.approved);
  EXPECT_LT(Find(dead).id, 0) << "a source of no live request outlived the expiry";
  const Json::Value rebuilt = PassUntilRebuilt(sha);
  ASSERT_TRUE(rebuilt["ok"].asBool()) << rebuilt.toStyledString();
  EXPECT_EQ(Find(killed, false).required, 0);
}

// Last: the throttle's passes take their time, and the busy answer holds
// the chunk server for 30 seconds.
TEST_F(UploadMachine, TheBudgetAndTheThrottleBoundEachOffer) {
  // A data request for a report: while one is active, each pass stores its
  // end as a success or a failure.
  DataRequest(9201, "<req><srep/></req>");
  ASSERT_TRUE(Pass());
  ASSERT_TRUE(vyk::test::wait_for([] { return Product(kDataRequestActive) == "1"; }, 60000))
      << Product(kDataRequestActive);
  Feature(12, "33600");
  Feature(5, "1");
  vyk::test::write_all(C("UL/SLOW.BIN"), vyk::test::random_bytes(3 << 20, 77));
  const std::string path = "\\??\\C:\\UL\\SLOW.BIN";
  ASSERT_EQ(Upload(path, true).rfind("hr 0x00000000", 0), 0u);
  Forget();
  ASSERT_TRUE(Pass());  // the level
  const std::string successful_before = Product(kLastSuccessfulUpload),
                    failed_before = Product(kLastFailedUpload);
  // The data chunks' pass: posts until 12 have arrived, then a busy answer.
  Policy("all", "retry", 30, 12);
  ASSERT_TRUE(Pass());
  const Json::Value u = Uploads();
  ASSERT_GE(u["offers"].size(), 2u);
  for (const auto& o : u["offers"]) EXPECT_LE(o["bytes"].asInt64(), 2016000);
  EXPECT_GE(u["offers"][1]["count"].asInt(), 60) << "a whole budget of data chunks";
  const auto& c = u["chunks"];
  ASSERT_GE(c.size(), 13u);
  // From the second post on: no faster than 33,600 bytes a second, with
  // the throttle's rounding to whole seconds (its 5-second window may run
  // up to a fifth ahead, and one second at the start).
  int64_t bytes = 0;
  for (Json::ArrayIndex i = 1; i < c.size(); ++i) bytes += c[i]["size"].asInt64();
  const double seconds = c[c.size() - 1]["time"].asDouble() - c[0]["time"].asDouble();
  EXPECT_LE(static_cast<double>(bytes), 33600.0 * (seconds * 1.2 + 1.0))
      << bytes << " bytes in " << seconds << " s";
  EXPECT_GT(Count("The chunk server is busy"), 0);
  // The pass that met the busy answer succeeded (a data request is active,
  // so its end is stored as a success or a failure).
  EXPECT_NE(Product(kLastSuccessfulUpload), successful_before);
  EXPECT_EQ(Product(kLastFailedUpload), failed_before);
  Feature(12, "0");
  Feature(5, "0");
  Policy("all", "accept");

  // Busy for 30 s from that answer: the passes that come meanwhile post
  // nothing, not even an offer; the first post comes 30 s after it (29 at
  // the least: the service counts whole seconds).
  const double busy_at = c[c.size() - 1]["time"].asDouble();
  auto first_post_after = [&](double t) {
    const Json::Value now = Uploads();
    double first = 0;
    for (const char* list : {"offers", "chunks"})
      for (const auto& p : now[list])
        if (p["time"].asDouble() > t && (first == 0 || p["time"].asDouble() < first))
          first = p["time"].asDouble();
    return first;
  };
  int quiet = 0;
  double next = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while ((next = first_post_after(busy_at)) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no post after the busy answer";
    ASSERT_TRUE(Pass());
    if (first_post_after(busy_at) == 0) ++quiet;
  }
  EXPECT_GE(next - busy_at, 29.0);
  EXPECT_GE(quiet, 1) << "no pass came while the chunk server was busy";
  // And the rest goes once it is over.
  const std::string sha = Sha(C("UL/SLOW.BIN"));
  EXPECT_TRUE(PassUntilRebuilt(sha)["ok"].asBool());
}

}  // namespace
}  // namespace e2e
