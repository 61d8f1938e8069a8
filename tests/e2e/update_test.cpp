// Signed updates on a booted machine: the service (its test variant with a
// recording security data hook, or vykmon itself) checks the server
// stand-in's update channel on DownloadUpdates, downloads full images and
// patches, resumes cut downloads, refuses what does not verify, installs
// the rest and hands every record over in container order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/service_machine.h"
#include "tests/support/commserver.h"
#include "tests/support/run.h"

namespace {

namespace fs = std::filesystem;
using vyk::test::CommServer;

constexpr char kHost[] = "comm.karvesto.net";
constexpr char kChannel[] = "3.2-b3";  // the update name the service takes by default
using e2e::kFailed;
using e2e::kSuccessful;

// Decodes a staging blob (XDR): the image's revision, the partial's length
// and row, and the failed pairs.
constexpr char kStagingPy[] = R"PY(
import struct, sys
d = open(sys.argv[1], 'rb').read()
at = 0
def word():
    global at
    v = struct.unpack('>i', d[at:at + 4])[0]; at += 4; return v
def opaque():
    global at
    if not word(): return None
    n = word(); v = d[at:at + n]; at += (n + 3) & ~3; return v
image = opaque(); rev = word(); part = opaque(); frm, to, size = word(), word(), word()
failed = [(word(), word()) for _ in range(word())]
print('image', -1 if image is None else len(image), rev, 'partial', -1 if part is None else len(part),
      frm, to, size, 'failed', ' '.join('%d-%d' % f for f in failed))
)PY";

class UpdateMachine : public e2e::ServiceMachine {
 protected:
  static void SetUpTestSuite() { Begin("vyk-updates", "vykmon_recording"); }
  static void TearDownTestSuite() { End(); }

  static void Begin(const std::string& prefix, const std::string& program) {
    Start(prefix, {}, false, program, [] {
      server_ = new CommServer;
      setup_error_ = server_->Start(top_ / "commserver", "");
      if (setup_error_.empty()) server_->Install(dir_, {kHost});
    });
    if (!setup_error_.empty()) return;
    // The stand-in for both servers, checks only when asked, and a quick
    // scan after updates that grow the definitions.
    const std::string out =
        HostApi("ChangeProductState 'i4[]:1,13,4,20212' 'bstr[]:" + std::string(kHost) + "," +
                kHost + ",0,1'");
    if (out.rfind("hr 0x00000000", 0) != 0) setup_error_ = "features: " + out;
  }
  static void End() {
    Stop();
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ServiceMachine::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    server_->Clear(true);
    Fault("");
  }

  // ---- the channel ----

  // A container of the revision: the update name, definitions (100), list
  // revisions (101), the script library (9000) and a small record of its
  // own; extra fields change it (see updates.py).
  static std::string Publish(int rev, Json::Value extra = Json::Value(Json::objectValue),
                             int size = 30000, int seed = 1) {
    Json::Value c = extra;
    c["op"] = "update_container";
    c["channel"] = kChannel;
    c["revision"] = rev;
    auto add = [&c](int id, int kind, const char* key, Json::Value v) {
      Json::Value r;
      r["id"] = id, r["kind"] = kind, r[key] = v;
      if (std::string(key) == "size") r["seed"] = c["_seed"];
      c["records"].append(r);
    };
    c["_seed"] = seed;
    add(0, 1, "text", kChannel);
    add(100, 70, "size", size);
    char lists[25];
    std::snprintf(lists, sizeof lists, "%02x000000%02x000000%02x000000", rev, rev, rev);
    add(101, 71, "hex", lists);
    add(9000, 5, "text", "var vyklib = " + std::to_string(rev) + ";");
    add(102, 8, "text", "revision " + std::to_string(rev));
    c.removeMember("_seed");
    const Json::Value r = server_->Control(c);
    images_[rev] = r["sha256"].asString();
    sizes_[rev] = r["size"].asInt();
    return r["path"].asString();
  }
  static Json::Value List(const std::vector<int>& full,
                          const std::vector<std::pair<int, int>>& patches) {
    return vyk::test::update_list(*server_, kChannel, full, patches);
  }
  static void Fault(const std::string& name, const std::string& file = "", int at = 0) {
    vyk::test::update_fault(*server_, kChannel, name, file, at);
  }
  static std::vector<std::string> Ranges(const std::string& file) {
    return vyk::test::update_ranges(*server_, kChannel, file);
  }

  // ---- the service ----

  static fs::path Data(const std::string& name) { return C("Karvesto/Data/" + name); }
  static std::string Sha(const fs::path& file) {
    int st = -1;
    std::string out = vyk::test::run_command("sha256sum '" + file.string() + "' 2>/dev/null", &st);
    return st == 0 ? out.substr(0, 64) : "";
  }
  static std::string Staging() {
    return Python(kStagingPy, vyk::test::read_all(Data("vykmon.stg")));
  }
  static std::vector<std::string> Records() {
    std::vector<std::string> out;
    std::istringstream in(vyk::test::read_all(C("Karvesto/records.txt")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  static inline CommServer* server_ = nullptr;
  static inline std::map<int, std::string> images_;  // sha256 of each revision's container
  static inline std::map<int, int> sizes_;
};

// Later tests start from what the earlier ones installed; they run in this
// order in one process.

TEST_F(UpdateMachine, FirstCheckInstallsTheNewestFullImageAndHandsOverItsRecords) {
  for (int rev = 1; rev <= 3; ++rev) Publish(rev);
  List({1, 3}, {{1, 2}, {2, 3}});
  // The progress events of the check, as the user interface gets them.
  const fs::path events = top_ / "events.txt";
  const pid_t watcher = ::fork();
  ASSERT_GE(watcher, 0);
  if (watcher == 0) {
    const int fd = ::open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    // The call's answer is printed after the sink is advised: from then on
    // no event is missed.
    ::execl((vyk::test::bin_dir() + "/vyk-hostapi").c_str(), "vyk-hostapi", "--events",
            "GetClientID", nullptr);
    ::_exit(127);
  }
  EXPECT_TRUE(vyk::test::wait_for(
      [&] { return vyk::test::read_all(events).find("hr 0x") != std::string::npos; }, 60000));
  std::string log;
  const size_t log_at = Log().size();
  const bool ok = UpdateCheck(&log);
  EXPECT_TRUE(vyk::test::wait_for(
      [&] {
        return vyk::test::read_all(events).find("Product was successfully updated") !=
               std::string::npos;
      },
      60000));
  ::kill(watcher, SIGKILL);
  ::waitpid(watcher, nullptr, 0);
  ASSERT_TRUE(ok) << log;

  EXPECT_NE(log.find("Will download the following revisions: full 3"), std::string::npos) << log;
  const std::string ev = vyk::test::read_all(events);
  const size_t first = ev.find("bstr:\"Downloading product updates\" i4:0 bstr:\"\""),
               last = ev.find("i4:100 bstr:\"Product was successfully updated\"");
  ASSERT_NE(first, std::string::npos) << ev;
  ASSERT_NE(last, std::string::npos) << ev;
  std::smatch m;
  std::string middle = ev.substr(first, last - first);
  EXPECT_TRUE(std::regex_search(middle, m, std::regex("updates\" i4:([1-9][0-9]?) bstr"))) << ev;

  EXPECT_EQ(Sha(Data("vykmon.upd")), images_[3]);
  EXPECT_FALSE(fs::exists(Data("vykmon.upd.prv")));
  EXPECT_FALSE(fs::exists(Data("vykmon.stg")));
  EXPECT_EQ(Product("7"), "3");
  EXPECT_NE(Product(kSuccessful), "0");

  // Every record in container order (the signer's key first), with the
  // container's revision and its digest; the script library was stored.
  const std::vector<std::string> recs = Records();
  ASSERT_EQ(recs.size(), 6u) << vyk::test::read_all(C("Karvesto/records.txt"));
  const char* expect[] = {"-1 3 ",     "0 3 6 ",     "100 3 30000 ",
                          "101 3 12 ", "9000 3 15 ", "102 3 10 "};
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].rfind(expect[i], 0), 0u) << recs[i];
  EXPECT_EQ(
      recs[1].substr(recs[1].size() - 64),
      vyk::test::run_command(std::string("printf %s ") + kChannel + " | sha256sum").substr(0, 64));
  EXPECT_EQ(vyk::test::read_all(C("Karvesto/Remote/vyklib.js")), "var vyklib = 3;");
  // Configuration changed (24), a quick scan for the grown definitions
  // (60), and the update files committed past virtualization (11).
  for (const char* cmd : {"command 24", "command 60", "command 11"})
    EXPECT_TRUE(vyk::test::wait_for(
        [&] {
          return std::regex_search(Log().substr(log_at),
                                   std::regex(" queue " + std::string(cmd) + "[^0-9]"));
        },
        60000))
        << cmd;
}

TEST_F(UpdateMachine, PatchesLeadFromTheInstalledRevisionAndKeepThePreviousFile) {
  Publish(5);
  List({5}, {});
  ASSERT_TRUE(UpdateCheck());
  ASSERT_EQ(Sha(Data("vykmon.upd")), images_[5]);
  Publish(6);
  Publish(7);
  List({}, {{5, 6}, {6, 7}});
  std::string log;
  ASSERT_TRUE(UpdateCheck(&log)) << log;
  EXPECT_NE(log.find("Will download the following revisions: diff 5-6\ndiff 6-7"),
            std::string::npos)
      << log;
  EXPECT_EQ(Sha(Data("vykmon.upd")), images_[7]);
  EXPECT_EQ(Sha(Data("vykmon.upd.prv")), images_[5]);
  EXPECT_EQ(Product("7"), "7");
}

TEST_F(UpdateMachine, ACutDownloadIsResumedWithRangeAndBothStagingFilesGo) {
  // New data, so that the image does not shrink: about 50,000 bytes.
  Publish(8, Json::Value(Json::objectValue), 49000, 8);
  const Json::Value files = List({8}, {});
  ASSERT_GT(files["8.upd.bz2"]["size"].asInt(), 45000);
  Fault("cut", "8.upd.bz2", 10000);
  std::string log;
  EXPECT_FALSE(UpdateCheck(&log)) << log;
  EXPECT_EQ(Staging().substr(0, Staging().find(" failed")),
            "image -1 8 partial 5904 8 8 " + files["8.upd.bz2"]["size"].asString())
      << Staging();
  EXPECT_EQ(Sha(Data("vykmon.upd")), images_[7]);
  ASSERT_TRUE(UpdateCheck(&log)) << log;
  EXPECT_EQ(Ranges("8.upd.bz2"), (std::vector<std::string>{"", "bytes=5904-"}));
  EXPECT_EQ(Sha(Data("vykmon.upd")), images_[8]);
  EXPECT_FALSE(fs::exists(Data("vykmon.stg")));
  EXPECT_FALSE(fs::exists(Data("vykmon.stg.prv")));
}

TEST_F(UpdateMachine, ARunStoppedAfterTheFirstPatchResumesWithTheSecond) {
  // Revision 10 has new data, so that its patch is long enough to cut.
  Publish(9);
  Publish(10, Json::Value(Json::objectValue), 30000, 10);
  const Json::Value files = List({}, {{8, 9}, {9, 10}});
  Fault("cut", "9-10.upd.diff", 10000);
  std::string log;
  EXPECT_FALSE(UpdateCheck(&log)) << log;
  EXPECT_EQ(Staging().substr(0, Staging().find(" failed")),
            "image " + std::to_string(sizes_[9]) + " 9 partial 5904 9 10 " +
                files["9-10.upd.diff"]["size"].asString())
      << Staging();
  ASSERT_TRUE(UpdateCheck(&log)) << log;
  EXPECT_NE(log.find("Will download the following revisions: diff 9-10"), std::string::npos) << log;
  EXPECT_EQ(Sha(Data("vykmon.upd")), images_[10]);
}

TEST_F(UpdateMachine, RefusedUpdatesLeaveTheInstalledFileAndCountAsFailed) {
  // A patch whose row signature is wrong: the pair is remembered as failed
  // and the next check takes the full image.
  Publish(11, Json::Value(Json::objectValue), 30000, 10);
  List({11}, {{10, 11}});
  Fault("bad_row_sig", "10-11.upd.diff");
  std::string log;
  EXPECT_FALSE(UpdateCheck(&log));
  EXPECT_NE(log.find("Cannot verify file signature"), std::string::npos) << log;
  EXPECT_NE(Staging().find("failed 10-11"), std::string::npos) << Staging();
  EXPECT_EQ(Sha(Data("vykmon.upd")), images_[10]);
  ASSERT_TRUE(UpdateCheck(&log)) << log;
  EXPECT_NE(log.find("revisions: full 11"), std::string::npos) << log;
  EXPECT_EQ(Sha(Data("vykmon.upd")), images_[11]);
  Fault("");

  struct Case {
    const char* name;
    Json::Value extra;
    const char* line;
  } cases[] = {
      {"signed by a key the master did not certify", Json::Value(), "Cannot verify the new update"},
      {"a record outside the signed region", Json::Value(), "Cannot verify the new update"},
      {"a lower revision", Json::Value(), "update revision 4 is older than the installed 11"},
  };
  cases[0].extra["signer"] = "uncertified";
  cases[1].extra["misplaced"] = true;
  cases[2].extra["header_revision"] = 4;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(12, c.extra);
    List({12}, {});
    const std::string failed_before = Product(kFailed);
    EXPECT_FALSE(UpdateCheck(&log));
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(Sha(Data("vykmon.upd")), images_[11]);
    EXPECT_EQ(Product("7"), "11");
    EXPECT_NE(Product(kFailed), failed_before);
  }

  // A tampered installed file: dropped, and the next download is a full one.
  Publish(12);
  List({12}, {{11, 12}});
  {
    std::fstream f(Data("vykmon.upd"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(200);
    f.put('\x5a');
  }
  EXPECT_TRUE(UpdateCheck(&log)) << log;
  EXPECT_NE(log.find("Updates structure corrupted"), std::string::npos) << log;
  EXPECT_NE(log.find("revisions: full 12"), std::string::npos) << log;
  EXPECT_EQ(Sha(Data("vykmon.upd")), images_[12]);
  EXPECT_EQ(Product("7"), "12");
}

TEST_F(UpdateMachine, BadInputIsLoggedAndTheNextCheckSucceeds) {
  Publish(13);
  List({13}, {{12, 13}});
  struct Case {
    const char* fault;
    const char* file;
    const char* line;
  } cases[] = {
      {"four_tokens", "", "CommFetchUpdates retuned Invalid record format"},
      {"unsigned", "", "Verification failed for list:"},
      {"corrupt_patch", "12-13.upd.diff", "Corrupt patch 12-13.upd.diff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Fault(c.fault, c.file);
    std::string log;
    EXPECT_FALSE(UpdateCheck(&log));
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(Sha(Data("vykmon.upd")), images_[12]);
    EXPECT_EQ(HostApi("GetProductState 'i4[]:7'").rfind("hr 0x00000000", 0), 0u)
        << "the service answers";
  }
  Fault("");
  std::string log;
  ASSERT_TRUE(UpdateCheck(&log)) << log;
  EXPECT_EQ(Sha(Data("vykmon.upd")), images_[13]);

  // A full image that is not bzip2, only reached by a full download.
  Publish(14);
  List({14}, {});
  Fault("bad_bz2", "14.upd.bz2");
  EXPECT_FALSE(UpdateCheck(&log));
  EXPECT_NE(log.find("error in inmem_bunzip2"), std::string::npos) << log;
  Fault("");
  ASSERT_TRUE(UpdateCheck(&log)) << log;
  EXPECT_EQ(Sha(Data("vykmon.upd")), images_[14]);
}

TEST_F(UpdateMachine, AServerThatHangsOrAClosedPortMovesNothing) {
  Publish(15, Json::Value(Json::objectValue), 49000, 15);
  List({15}, {});
  Fault("hang", "15.upd.bz2", 20000);
  std::string log;
  EXPECT_FALSE(UpdateCheck(&log));
  EXPECT_NE(Staging().find("partial 15904 15 15"), std::string::npos) << Staging() << log;
  Fault("");
  ASSERT_TRUE(UpdateCheck(&log)) << log;
  EXPECT_EQ(Ranges("15.upd.bz2").back(), "bytes=15904-");
  EXPECT_EQ(Sha(Data("vykmon.upd")), images_[15]);

  Json::Value l;
  l["op"] = "listener";
  l["name"] = "http";
  l["open"] = false;
  server_->Control(l);
  Publish(16);
  List({16}, {});
  const auto before = fs::last_write_time(Data("vykmon.upd"));
  EXPECT_FALSE(UpdateCheck(&log));
  EXPECT_EQ(Sha(Data("vykmon.upd")), images_[15]);
  EXPECT_EQ(fs::last_write_time(Data("vykmon.upd")), before);
  EXPECT_FALSE(fs::exists(Data("vykmon.stg")));
  l["open"] = true;
  server_->Control(l);
}

TEST_F(UpdateMachine, OtherUsersCanNeitherReadNorReplaceTheUpdateFiles) {
  ASSERT_TRUE(fs::exists(Data("vykmon.upd")));
  const std::string as = "setpriv --reuid 65534 --regid 65534 --clear-groups ";
  for (const std::string& cmd :
       {"cat '" + Data("vykmon.upd").string() + "' >/dev/null",
        "sh -c 'echo x > \"" + Data("vykmon.upd").string() + "\"'",
        "sh -c 'echo x > \"" + Data("vykmon.stg").string() + "\"'",
        "sh -c 'echo x > \"" + C("Karvesto/Remote/vyklib.js").string() + "\"'"}) {
    int st = -1;
    vyk::test::run_command(as + cmd + " 2>&1", &st);
    EXPECT_NE(st, 0) << cmd;
  }
}

// The service killed -9 in the middle of an install: while downloading, and
// in the record hand-over (held by the variant after the first record).
// Each time vykmon.upd stays the old whole file and its check passes, and
// the next check installs the update with every record handed over.
TEST_F(UpdateMachine, AServiceKilledInTheMiddleOfAnInstallLosesNothing) {
  const std::string installed = Sha(Data("vykmon.upd"));
  ASSERT_FALSE(installed.empty());
  const std::string revision = Product("7");
  auto kill_service = [&] {
    int st = -1;
    std::smatch m;
    const std::string query = vyk::test::run_command(Tool("vyk-sc") + " query VYKMONBL 2>&1", &st);
    ASSERT_TRUE(std::regex_search(query, m, std::regex("PID +: ([1-9][0-9]*)"))) << query;
    const pid_t pid = static_cast<pid_t>(std::stol(m[1].str()));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(vyk::test::wait_for([&] { return ::kill(pid, 0) != 0; }, 60000));
  };
  auto records_of = [&](int rev) {
    std::vector<std::string> out;
    for (const std::string& r : Records())
      if (r.find(" " + std::to_string(rev) + " ") == r.find(' ')) out.push_back(r);
    return out;
  };

  // Killed while the body is held back by the stand-in.
  Publish(18, Json::Value(Json::objectValue), 49000, 18);
  List({18}, {});
  Fault("hang", "18.upd.bz2", 20000);
  EXPECT_EQ(HostApi("DownloadUpdates").rfind("hr 0x00000000", 0), 0u);
  ASSERT_TRUE(vyk::test::wait_for([&] { return !Ranges("18.upd.bz2").empty(); }, 120000)) << Log();
  ASSERT_NO_FATAL_FAILURE(kill_service());
  Fault("");
  EXPECT_EQ(Sha(Data("vykmon.upd")), installed);
  EXPECT_EQ(Product("7"), revision) << "the check of the old file fails after the kill";
  EXPECT_EQ(Sha(Data("vykmon.upd")), installed) << "the restarted service dropped the update file";

  // Killed after the first record of revision 19 was handed over.
  Publish(19);
  List({19}, {});
  const fs::path hold = C("Karvesto/records.hold");
  std::ofstream(hold) << "held";
  EXPECT_EQ(HostApi("DownloadUpdates").rfind("hr 0x00000000", 0), 0u);
  const bool held = vyk::test::wait_for([&] { return !records_of(19).empty(); }, 300000);
  if (held) kill_service();
  fs::remove(hold);
  ASSERT_TRUE(held) << Log();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(records_of(19).size(), 1u) << "the hold did not stop the hand-over";
  EXPECT_EQ(Sha(Data("vykmon.upd")), installed)
      << "the new file went in before its records were applied";
  EXPECT_EQ(Product("7"), revision);

  // The restarted service installs revision 19 whole.
  std::string log;
  ASSERT_TRUE(UpdateCheck(&log)) << log;
  EXPECT_EQ(Sha(Data("vykmon.upd")), images_[19]);
  EXPECT_EQ(Product("7"), "19");
  const std::vector<std::string> recs = records_of(19);
  ASSERT_EQ(recs.size(), 7u) << vyk::test::read_all(C("Karvesto/records.txt"));
  const char* expect[] = {"-1 19 ",     "0 19 6 ",     "100 19 30000 ",
                          "101 19 12 ", "9000 19 16 ", "102 19 11 "};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(recs[i + 1].rfind(expect[i], 0), 0u) << recs[i + 1];
  EXPECT_EQ(vyk::test::read_all(C("Karvesto/Remote/vyklib.js")), "var vyklib = 19;");
}

// vykmon itself, whose monitoring engine takes the records (it answers
// every item until its loaders are joined): the update is installed.
class UpdateRealService : public UpdateMachine {
 protected:
  static void SetUpTestSuite() { Begin("vyk-updates-real", "vykmon"); }
  static void TearDownTestSuite() { End(); }
};

TEST_F(UpdateRealService, TheServiceInstallsTheUpdateThroughItsEngine) {
  Publish(3);
  List({3}, {});
  std::string log;
  ASSERT_TRUE(UpdateCheck(&log)) << log;
  EXPECT_NE(log.find("revisions: full 3"), std::string::npos) << log;
  EXPECT_EQ(Sha(Data("vykmon.upd")), images_[3]);
  EXPECT_EQ(Product("7"), "3");
  EXPECT_FALSE(fs::exists(C("Karvesto/records.txt"))) << "no recording in vykmon";
}

}  // namespace
