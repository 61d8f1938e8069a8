// The monitoring engine in the running service on a booted machine with the
// stand-ins of the outside drivers: what it loads into the core driver at
// start and in which order, the switches a configuration change sends, the
// file lists it follows and what it leaves at stop. The stand-in's request
// log is read by a Python reader written from the driver's option, thread
// word and data layouts, the groups by the pattern automaton's Python
// oracle.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "peers/control_client.h"
#include "platform/win/device/device.h"
#include "service/frame/store/system_helpers.h"
#include "tests/e2e/policy_writer.h"
#include "tests/e2e/request_reader.h"
#include "tests/e2e/service_machine.h"
#include "tests/support/run.h"

namespace {

namespace fs = std::filesystem;

class DriverSwitchesMachine : public e2e::ServiceMachine {
 protected:
  // The product's installation folder named as the installer names it, so
  // that self-protection covers it: the start read here is the second.
  // The default process exclusions keep only programs the machine has, so
  // it has the system's own, as Windows does.
  static void SetUpTestSuite() {
    Start("vyk-switches", {"SVC.MountSnapshot /M %1"}, true, "vykmon",
          [] { std::ofstream(C("Windows/system32/lsass.exe")) << "MZ"; });
    if (!setup_error_.empty()) return;
    Reg("set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' Path SZ 'C:\\Program "
        "Files\\Karvesto\\VYK3'");
    int st = -1;
    vyk::test::run_command(Tool("vyk-sc") + " stop VYKMONBL 2>&1", &st);
    start_from_ = Count();
    if (Feature("20201").empty()) setup_error_ = "no restart: " + Log();
  }
  static void TearDownTestSuite() { Stop(); }

  static std::string RawRequests() {
    std::string reply;
    EXPECT_TRUE(vyk::peers::peer_control("vykmon", {"dump", "requests"}, &reply)) << reply;
    return reply;
  }
  // The decoded requests from the start of the log (or from `from` on),
  // each group probed with the paths.
  static std::vector<std::string> Requests(const std::vector<std::string>& probes = {},
                                           size_t from = 0) {
    std::string args = std::string("'") + VYK_SOURCE_DIR_PATH + "'";
    for (const std::string& p : probes) args += " '" + p + "'";
    std::istringstream in(Python(e2e::kRequestReaderPy, RawRequests(), args));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return from < out.size()
               ? std::vector<std::string>(out.begin() + static_cast<long>(from), out.end())
               : std::vector<std::string>{};
  }
  static size_t Count() { return Requests().size(); }
  // A marker through the driver: every request of what was posted before it
  // is in the log once its own request is.
  static void Barrier(size_t from) {
    EXPECT_EQ(HostApi("PostMarker i4:5").substr(0, 13), "hr 0x00000000");
    ASSERT_TRUE(vyk::test::wait_for(
        [&] {
          for (const std::string& r : Requests({}, from))
            if (r == "post") return true;
          return false;
        },
        60000))
        << Log();
  }
  // The requests a change of the features sends.
  static std::vector<std::string> Change(const std::string& ids, const std::string& values) {
    const size_t from = Count();
    EXPECT_EQ(
        HostApi("ChangeProductState 'i4[]:" + ids + "' 'bstr[]:" + values + "'").substr(0, 13),
        "hr 0x00000000");
    Barrier(from);
    std::vector<std::string> out = Requests({}, from);
    if (!out.empty() && out.back() == "post") out.pop_back();
    return out;
  }
  static std::string Feature(const std::string& id) {
    std::smatch m;
    const std::string out = HostApi("GetProductState 'i4[]:" + id + "'");
    return std::regex_search(out, m, std::regex("bstr:\"([^\"]*)\"\\}")) ? m[1].str() : out;
  }
  static std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += s + "\n";
    return out;
  }
  static inline size_t start_from_ = 0;

  // The service database's file and its write-ahead log in the machine
  // folder, each as its name, modification time and bytes; empty when there
  // is no database. (The shared-memory index is left out: readers write it.)
  static std::vector<std::string> DatabaseFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(C("Karvesto"), ec)) {
      if (e.path().extension() != ".rdb") continue;
      for (const fs::path& p : {e.path(), fs::path(e.path().string() + "-wal")}) {
        if (!fs::exists(p)) continue;
        out.push_back(p.filename().string() + " " +
                      std::to_string(fs::last_write_time(p).time_since_epoch().count()) + " " +
                      vyk::test::read_all(p));
      }
    }
    return out;
  }

  // The raw lines of the stand-in's request log.
  static std::vector<std::string> RequestLines() {
    std::vector<std::string> out;
    std::istringstream in(RawRequests());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // The lines logged since `before` was read. The log keeps its last
  // 10,000 lines, so a count of lines cannot say where the new ones start:
  // they follow the last place where before's last lines stand.
  static std::vector<std::string> LinesSince(const std::vector<std::string>& before) {
    const std::vector<std::string> now = RequestLines();
    const size_t k = std::min<size_t>(8, before.size());
    if (k == 0) return now;
    for (size_t end = now.size(); end >= k; --end)
      if (std::equal(before.end() - static_cast<long>(k), before.end(),
                     now.begin() + static_cast<long>(end - k)))
        return std::vector<std::string>(now.begin() + static_cast<long>(end), now.end());
    return now;
  }

  // Service-work notices still open among the lines logged since `before`:
  // in all, and of one thread when one is named; `seen` gets every thread
  // that announced itself.
  static int OpenServiceWork(const std::vector<std::string>& before, std::set<std::string>* seen,
                             const std::string& of = "") {
    std::map<std::string, int> n;
    std::smatch m;
    for (const std::string& l : LinesSince(before))
      if (std::regex_search(l, m, std::regex("^80006010 in=(0[01]) thread=([0-9]+) status=0"))) {
        n[m[2].str()] += m[1].str() == "01" ? 1 : -1;
        if (seen && m[1].str() == "01") seen->insert(m[2].str());
      }
    if (!of.empty()) return n[of];
    int open = 0;
    for (const auto& [tid, count] : n) open += count;
    return open;
  }

  // The automation interface's events as a client advised on them sees
  // them, one a line, in a file. `Marker` posts a marker and waits for its
  // progress event: every event queued before the marker is in the file
  // then.
  class Events {
   public:
    Events() : file_(top_ / ("events" + std::to_string(++n_) + ".txt")) {
      pid_ = std::atoi(vyk::test::run_command("(exec " + Tool("vyk-hostapi") + " --events 1200 >'" +
                                              file_.string() + "' 2>&1) & echo $!")
                           .c_str());
    }
    ~Events() {
      if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    std::vector<std::string> Lines() const {
      std::vector<std::string> out;
      std::istringstream in(vyk::test::read_all(file_));
      for (std::string l; std::getline(in, l);) out.push_back(l);
      return out;
    }
    // Index of the marker's event in Lines().
    size_t Marker(int n) {
      const std::string head = "event 4 i4:8 i4:1 i4:1 bstr:\"\" i4:" + std::to_string(n);
      auto at = [&] {
        const std::vector<std::string> l = Lines();
        for (size_t i = 0; i < l.size(); ++i)
          if (l[i].rfind(head, 0) == 0 && (l[i].size() == head.size() || l[i][head.size()] == ' '))
            return i;
        return std::string::npos;
      };
      // The listener may not be advised yet: the marker is posted again
      // until one comes back.
      size_t i = std::string::npos;
      EXPECT_TRUE(vyk::test::wait_for(
          [&] {
            EXPECT_EQ(HostApi("PostMarker i4:" + std::to_string(n)).substr(0, 13), "hr 0x00000000");
            return vyk::test::wait_for([&] { return (i = at()) != std::string::npos; }, 5000);
          },
          120000))
          << vyk::test::read_all(file_);
      return i;
    }
    // ConfigurationChanged events among Lines() from `from` to `to`.
    int ConfigurationChanged(size_t from, size_t to = std::string::npos) const {
      const std::vector<std::string> l = Lines();
      int n = 0;
      for (size_t i = from; i < l.size() && i < to; ++i) n += l[i] == "event 1";
      return n;
    }

   private:
    static inline int n_ = 0;
    fs::path file_;
    pid_t pid_ = -1;
  };

  // Index of the first line at or after `from` that starts with `head`.
  static size_t Find(const std::vector<std::string>& v, const std::string& head, size_t from = 0) {
    for (size_t i = from; i < v.size(); ++i)
      if (v[i].rfind(head, 0) == 0) return i;
    return std::string::npos;
  }
};

TEST_F(DriverSwitchesMachine, AtStartTheDriverIsLoadedInOrder) {
  const std::vector<std::string> probes = {
      "\\Device\\HarddiskVolume1\\Program Files\\Karvesto\\VYK3\\vykgui.exe",
      "\\Device\\HarddiskVolume1\\Karvesto\\log\\x",
      "\\Device\\HarddiskVolume1\\Windows\\x",
      "\\Device\\HarddiskVolume1\\Windows\\system32\\drivers\\x.sys",
      "\\Device\\HarddiskVolume1\\Windows\\system32\\lsass.exe",
      "\\Device\\HarddiskVolume1\\Windows\\system32\\notepad.exe",
  };
  // Start ends with the exclusions.
  std::vector<std::string> r;
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        r = Requests(probes, start_from_);
        return Find(r, "group EXCLUDED_FILES") != std::string::npos;
      },
      60000))
      << Log();
  const std::string all = Join(r);
  ASSERT_FALSE(r.empty()) << Log();
  // The default word for level 2, first.
  EXPECT_EQ(r[0], "word 0 0 294 0,3,2,2,0") << all;
  ASSERT_GE(r.size(), 12u) << all;
  EXPECT_EQ(r[1], "env BOOT_DRIVE=C:|WINDOWS_DIR=C:\\Windows") << all;
  // The security data file, byte for byte.
  const std::string psf = vyk::test::read_all(fs::path(vyk::test::bin_dir()) / "VYKMON.psf");
  const std::string sha =
      vyk::test::run_command("sha256sum '" + vyk::test::bin_dir() + "/VYKMON.psf' | cut -d' ' -f1");
  EXPECT_EQ(r[2], "data 1 " + std::to_string(psf.size()) + " " + sha.substr(0, 64)) << all;
  EXPECT_EQ(r[3].substr(0, 15), "group EXCLUDED ") << all;
  EXPECT_EQ(r[4], "group PROTECTED -;-;-;-;-;-") << all;  // 20202 is off
  EXPECT_EQ(r[5].substr(0, 21), "group system_folders ") << all;
  // Self-protection: the product's files and folders in device form, not
  // the Windows folder.
  EXPECT_EQ(r[6], "group SELF_PROTECTION 1,2;4,5,6;-;-;-;-") << all;
  EXPECT_EQ(r[7], "connect") << all;
  EXPECT_EQ(r[8], "opt 19 0") << all;
  std::string rt;
  for (size_t i = 9; i < 19 && i < r.size(); ++i) rt += r[i] + " ";
  EXPECT_EQ(
      rt,
      "opt 6 0 opt 13 0 opt 15 0 opt 14 0 opt 18 0 opt 17 0 opt 16 0 opt 32 0 opt 31 0 opt 30 0 ")
      << all;
  ASSERT_GE(r.size(), 21u) << all;
  // The exclusions with their default rows, loaded after the real-time
  // options: below C:\Windows everything is excluded.
  // The system's own processes by their path, not every program beside
  // them.
  EXPECT_EQ(r[19], "group EXCLUDED_PROCESSES -;-;-;-;5;-") << all;
  EXPECT_EQ(r[20], "group EXCLUDED_FILES -;-;6;6;6;6") << all;
  const std::string processes = Bstrs(HostApi("GetFileList i4:5"), 1);
  EXPECT_NE(processes.find("C:\\Windows\\system32\\lsass.exe\n"), std::string::npos) << processes;
  EXPECT_EQ(processes.find("notepad.exe"), std::string::npos) << processes;
  const std::string files = Bstrs(HostApi("GetFileList i4:6"), 1);
  EXPECT_NE(files.find("C:\\Windows"), std::string::npos) << files;
}

TEST_F(DriverSwitchesMachine, ConfigurationChangesSendTheirSwitches) {
  // Settle: network protection and the advanced analysis on, level 2.
  Change("20216,20220,20203", "1,1,2");
  // No update is staged: the start found no anti-virus base and turned
  // Virus Guard off.
  ASSERT_EQ(Feature("20201"), "0") << Log();
  // The scan sensitivity from 2 to 3.
  EXPECT_EQ(
      Join(Change("20203", "3")),
      "opt 25 1\nopt 23 1\nopt 24 1\nword 0 0 440 0,4,3,3,0\nopt 3 0\nopt 9 0\nopt 8 0\nopt 12 0\n"
      "opt 11 0\nopt 10 0\nopt 29 1\nopt 28 1\nopt 27 1\n");
  EXPECT_EQ(Join(Change("20213", "1")), "opt 20 1\n");
  EXPECT_EQ(Join(Change("20206", "0")), "opt 1 0\n");
  EXPECT_EQ(Join(Change("20216", "0")), "opt 25 0\nopt 23 0\nopt 24 0\n");
  // Nothing differs: nothing is sent, the database file is not written,
  // and clients hear of the change once, from the call.
  Events events;
  const size_t before_same = events.Marker(11);
  const std::vector<std::string> stored = DatabaseFiles();
  ASSERT_FALSE(stored.empty()) << "no database in C:\\Karvesto";
  EXPECT_EQ(Join(Change("20216", "0")), "");
  const size_t after_same = events.Marker(12);
  EXPECT_EQ(events.ConfigurationChanged(before_same, after_same), 1) << Join(events.Lines());
  EXPECT_TRUE(DatabaseFiles() == stored) << "the database was written";
  // Virus Guard on needs an anti-virus base, which this machine has not;
  // the engine turns it off again, tells the user and announces the
  // change a second time.
  EXPECT_EQ(Join(Change("20201", "1")),
            "opt 3 1\nopt 9 0\nopt 8 0\nopt 12 1\nopt 11 1\nopt 10 1\n");
  ASSERT_TRUE(vyk::test::wait_for([] { return Feature("20201") == "0"; }, 60000)) << Log();
  const std::string list = HostApi("GetMessageList 'i4[]:-2147483644' i8:0");
  EXPECT_NE(list.find("i8[]:{"), std::string::npos) << list;
  EXPECT_TRUE(
      vyk::test::wait_for([&] { return events.ConfigurationChanged(after_same) >= 2; }, 60000))
      << Join(events.Lines());
  EXPECT_EQ(events.ConfigurationChanged(after_same, events.Marker(13)), 2) << Join(events.Lines());
  Change("20203", "2");

  // Trust mode A on while B is on: both switches on, then B's off again,
  // and the stop stores B off.
  Change("20200,20215", "0,1");
  EXPECT_EQ(Join(Change("20200", "1")), "opt 2 1\nopt 21 1\nopt 21 0\n");
  const size_t restart = Count();
  int st = -1;
  vyk::test::run_command(Tool("vyk-sc") + " stop VYKMONBL 2>&1", &st);
  EXPECT_EQ(Feature("20215"), "0") << Log();  // the call starts it again
  // The start that call made is over before the next test measures.
  ASSERT_TRUE(vyk::test::wait_for(
      [&] { return Find(Requests({}, restart), "group EXCLUDED_FILES") != std::string::npos; },
      60000))
      << Log();
  Change("20203", "2");
}

// A policy through ReloadSetting: the address group and the policy, then
// the switches the driver expects after a policy change, in their order and
// with the values of the features and of level 2 at that moment.
TEST_F(DriverSwitchesMachine, APolicyLoadResendsTheSwitchesInOrder) {
  // Trust flags A (20200) and B (20215) as they stand: 21 goes off unless
  // only B is on, 2 unless A is.
  const bool a = Feature("20200") == "1", b = Feature("20215") == "1";
  std::string trust;
  if (!(b && !a)) trust += "opt 21 0\n";
  if (!a) trust += "opt 2 0\n";
  const std::string virus_guard_off =
      "opt 22 0\nopt 3 0\nopt 9 0\nopt 8 0\nopt 12 0\nopt 11 0\nopt 10 0\n";
  struct Case {
    const char* features;  // 20213 self-protection, 20216 network, 20220, 20206 collection
    std::string options;
  } cases[] = {
      {"1,1,0,1", "opt 20 1\nopt 25 0\nopt 23 1\nopt 24 1\n" + trust + virus_guard_off +
                      "opt 29 0\nopt 28 0\nopt 27 0\nopt 7 0\nopt 26 0\n"},
      {"0,0,1,0", "opt 20 0\nopt 25 0\nopt 23 0\nopt 24 0\n" + trust + virus_guard_off +
                      "opt 29 0\nopt 28 1\nopt 27 1\nopt 1 0\nopt 7 0\nopt 26 0\n"},
  };
  ASSERT_EQ(Feature("20203"), "2");
  int revision = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.features);
    Change("20213,20216,20220,20206", c.features);
    ASSERT_EQ(Feature("20201"), "0") << "Virus Guard stays off without a base";
    const std::string file = C("Karvesto/policy.bin").string();
    ASSERT_EQ(Python(e2e::kPolicyPy, "",
                     "'" + file + "' 'sreport_revision=" + std::to_string(++revision) +
                         "' '1:7fe:0:0::EXCLUDED'"),
              "");
    const size_t from = Count();
    ASSERT_EQ(HostApi("ReloadSetting i4:2009 'bstr:C:\\Karvesto\\policy.bin'").substr(0, 13),
              "hr 0x00000000");
    Barrier(from);
    std::vector<std::string> r = Requests({}, from);
    if (!r.empty() && r.back() == "post") r.pop_back();
    const std::string sha =
        vyk::test::run_command("sha256sum '" + file + "' | cut -d' ' -f1").substr(0, 64);
    ASSERT_GE(r.size(), 2u) << Join(r);
    EXPECT_EQ(r[0].substr(0, 7), "data 5 ") << Join(r);
    EXPECT_EQ(r[1], "data 0 " + std::to_string(fs::file_size(file)) + " " + sha) << Join(r);
    EXPECT_EQ(Join(std::vector<std::string>(r.begin() + 2, r.end())), c.options);
  }
}

// With an anti-virus base (the level 2 list through ReloadSetting, over a
// loaded policy) Virus Guard stays on, and a change of the scan
// sensitivity sends Virus Guard's options of the new level with it.
TEST_F(DriverSwitchesMachine, WithABaseTheSensitivityCarriesVirusGuardAlong) {
  const std::string before = Feature("20216") + "," + Feature("20220");
  Change("20201,20216,20220,20203", "0,1,1,2");
  const std::string policy = C("Karvesto/policy.bin").string();
  ASSERT_EQ(
      Python(e2e::kPolicyPy, "", "'" + policy + "' 'sreport_revision=40' '1:7fe:0:0::EXCLUDED'"),
      "");
  ASSERT_EQ(HostApi("ReloadSetting i4:2009 'bstr:C:\\Karvesto\\policy.bin'").substr(0, 13),
            "hr 0x00000000");
  auto load_base = [] {
    std::ofstream(C("Karvesto/item.bin"), std::ios::binary) << "list two";
    return HostApi("ReloadSetting i4:4001 'bstr:C:\\Karvesto\\item.bin'").substr(0, 13);
  };
  ASSERT_EQ(load_base(), "hr 0x00000000");
  const std::string messages = HostApi("GetMessageList 'i4[]:-2147483644' i8:0");
  EXPECT_EQ(Join(Change("20201", "1")),
            "opt 3 0\nopt 9 0\nopt 8 1\nopt 12 0\nopt 11 1\nopt 10 1\n");
  EXPECT_EQ(Feature("20201"), "1");
  EXPECT_EQ(Join(Change("20203", "3")),
            "opt 25 1\nopt 23 1\nopt 24 1\nword 0 0 440 0,4,3,3,0\nopt 3 1\nopt 9 0\nopt 8 0\n"
            "opt 12 1\nopt 11 1\nopt 10 1\nopt 29 1\nopt 28 1\nopt 27 1\n");
  EXPECT_EQ(Feature("20201"), "1");
  EXPECT_EQ(HostApi("GetMessageList 'i4[]:-2147483644' i8:0"), messages) << "no failure told";

  // Back as it was, and the base gone again: a list the driver refuses
  // zeroes the lists' revisions.
  Change("20201,20203", "0,2");
  Change("20216,20220", before);
  std::string reply;
  ASSERT_TRUE(vyk::peers::peer_control("vykmon", {"fail-next", "80006008"}, &reply)) << reply;
  load_base();
  EXPECT_EQ(Feature("-65505"), "0;0;0");
}

TEST_F(DriverSwitchesMachine, FileListsFollowTheirChanges) {
  fs::create_directories(C("Docs/a/b/c"));
  const std::vector<std::string> probe = {"\\Device\\HarddiskVolume1\\Docs\\a\\b\\c\\f.txt"};
  size_t from = Count();
  ASSERT_EQ(HostApi("SetFileList i4:1 'bstr[]:C:\\Docs' 'i4[]:1'").substr(0, 13), "hr 0x00000000");
  Barrier(from);
  // File protection is off: nothing reloads.
  EXPECT_EQ(Find(Requests(probe, from), "group"), std::string::npos);
  from = Count();
  Change("20202", "1");
  std::vector<std::string> r = Requests(probe, from);
  EXPECT_NE(Find(r, "group PROTECTED 1"), std::string::npos) << Join(r);
  r = Change("20202", "0");
  EXPECT_EQ(Join(r), "group PROTECTED \n");

  // A system folder list: its group again, without the folder wildcard;
  // list 22 is empty, so no excluded system locations follow it.
  fs::create_directories(C("Sys/x"));
  from = Count();
  ASSERT_EQ(HostApi("SetFileList i4:12 'bstr[]:C:\\Sys' 'i4[]:1'").substr(0, 13), "hr 0x00000000");
  Barrier(from);
  r = Requests({"\\Device\\HarddiskVolume1\\Sys", "\\Device\\HarddiskVolume1\\Sys\\x\\f.txt"},
               from);
  EXPECT_NE(Find(r, "group system_folders 12;-"), std::string::npos) << Join(r);
  EXPECT_EQ(Find(r, "group EXCLUDED_SYSTEM_LOCATIONS"), std::string::npos) << Join(r);

  // Addresses: each list loads the table of the keys beside it. An empty
  // list gives the one stand-in key; entries that are no whole address are
  // left out, and a repeated one counts once.
  auto addresses = [&](const std::string& list) {
    const size_t at = Count();
    EXPECT_EQ(HostApi("SetFileList i4:24 " + list).substr(0, 13), "hr 0x00000000");
    Barrier(at);
    const std::vector<std::string> loaded = Requests({}, at);
    const size_t d = Find(loaded, "data 5 ");
    return d == std::string::npos ? "none: " + Join(loaded) : loaded[d];
  };
  const std::pair<const char*, const char*> lists[] = {
      {"'bstr[]:' 'i4[]:'", "'bstr[]:1.1.1.1' 'i4[]:1'"},
      {"'bstr[]:10.0.0.1,10.0.0.1,300.1.1.1,1.2.3' 'i4[]:1,1,1,1'", "'bstr[]:10.0.0.1' 'i4[]:1'"},
  };
  for (const auto& [list, keys] : lists) EXPECT_EQ(addresses(list), addresses(keys)) << list;
  EXPECT_NE(addresses(lists[0].second), addresses(lists[1].second));
  EXPECT_NE(Log().find("Not an address: 300.1.1.1"), std::string::npos);
  EXPECT_NE(Log().find("Not an address: 1.2.3"), std::string::npos);
}

// On Windows 6.1 with a system partition named in the registry, the next
// start's environment adds it as HIDDENPARTITION; on other versions it
// does not.
TEST_F(DriverSwitchesMachine, TheSystemPartitionIsInTheEnvironmentOnlyOnVersionSixOne) {
  const std::string version = "'HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion'";
  Reg("set 'HKLM\\SYSTEM\\Setup' SystemPartition SZ '\\Device\\HarddiskVolume7'");
  struct Case {
    const char* major;
    const char* minor;
    std::string env;
  } cases[] = {
      {"6", "1",
       "env BOOT_DRIVE=C:|WINDOWS_DIR=C:\\Windows|HIDDENPARTITION=\\Device\\HarddiskVolume7"},
      {"10", "0", "env BOOT_DRIVE=C:|WINDOWS_DIR=C:\\Windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.major) + "." + c.minor);
    Reg("set " + version + " CurrentMajorVersionNumber DWORD " + c.major);
    Reg("set " + version + " CurrentMinorVersionNumber DWORD " + c.minor);
    int st = -1;
    vyk::test::run_command(Tool("vyk-sc") + " stop VYKMONBL 2>&1", &st);
    const size_t from = Count();
    std::vector<std::string> r;
    ASSERT_TRUE(vyk::test::wait_for(
        [&] {
          Feature("20201");  // the next call starts the service again
          r = Requests({}, from);
          return Find(r, "env ") != std::string::npos;
        },
        120000))
        << Log();
    EXPECT_EQ(r[Find(r, "env ")], c.env) << Join(r);
  }
  Reg("delete " + version + " CurrentMajorVersionNumber");
  Reg("delete " + version + " CurrentMinorVersionNumber");
  Reg("delete 'HKLM\\SYSTEM\\Setup' SystemPartition");
}

TEST_F(DriverSwitchesMachine, StopLeavesTheDriverClean) {
  const size_t from = Count();
  int st = -1;
  vyk::test::run_command(Tool("vyk-sc") + " stop VYKMONBL 2>&1", &st);
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        const std::vector<std::string> r = Requests({}, from);
        return Find(r, "data 4") != std::string::npos;
      },
      60000))
      << Log();
  const std::vector<std::string> r = Requests({}, from);
  const size_t d = Find(r, "disconnect");
  ASSERT_NE(d, std::string::npos) << Join(r);
  const size_t p = Find(r, "data 0 0", d);
  ASSERT_NE(p, std::string::npos) << Join(r);
  EXPECT_NE(Find(r, "data 4 0", p), std::string::npos) << Join(r);
  // The next call starts it again.
  EXPECT_EQ(Feature("20201").empty(), false);
}

TEST_F(DriverSwitchesMachine, ACrashClearsThePolicyAndTheNextStartIsClean) {
  // Running (again): the next call starts it.
  ASSERT_FALSE(Feature("20201").empty());
  int st = -1;
  std::smatch m;
  const std::string query = vyk::test::run_command(Tool("vyk-sc") + " query VYKMONBL 2>&1", &st);
  ASSERT_TRUE(std::regex_search(query, m, std::regex("PID +: ([0-9]+)"))) << query;
  const std::string pid = m[1].str();
  const size_t from = Count();
  vyk::test::run_command("kill -SEGV " + pid, &st);
  // Gone, or a zombie its service manager has yet to reap.
  auto gone = [&] {
    const std::string status = vyk::test::read_all("/proc/" + pid + "/status");
    return ::kill(std::stoi(pid), 0) != 0 || status.find("State:\tZ") != std::string::npos;
  };
  ASSERT_TRUE(vyk::test::wait_for(gone, 60000))
      << vyk::test::run_command("grep State /proc/" + pid + "/status; cat /proc/" + pid +
                                    "/stack 2>&1; ls -l /proc/" + pid + "/task",
                                &st)
      << Log().substr(Log().size() > 3000 ? Log().size() - 3000 : 0);
  const std::vector<std::string> r = Requests({}, from);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back(), "data 0 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
      << Join(r);
  std::istringstream log(Log());
  std::string line, last;
  while (std::getline(log, line))
    if (!line.empty() && line != "\r") last = line;
  EXPECT_NE(last.find("Uninitializing MSDK"), std::string::npos) << last;
  EXPECT_EQ(last.find("started"), std::string::npos) << last;
  // The next start loads everything again.
  const size_t again = Count();
  ASSERT_FALSE(Feature("20201").empty()) << Log();
  ASSERT_TRUE(vyk::test::wait_for(
      [&] { return Find(Requests({}, again), "group EXCLUDED_FILES") != std::string::npos; },
      60000))
      << Log();
  EXPECT_EQ(Requests({}, again)[0], "word 0 0 294 0,3,2,2,0");
}

// The program's first thread and the command loop's tell the driver that
// they work for the service, and end it before the process ends.
TEST_F(DriverSwitchesMachine, ServiceThreadsAreAnnouncedAndEndWithTheService) {
  int st = -1;
  vyk::test::run_command(Tool("vyk-sc") + " stop VYKMONBL 2>&1", &st);
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        return vyk::test::run_command(Tool("vyk-sc") + " query VYKMONBL 2>&1", &st)
                   .find("STOPPED") != std::string::npos;
      },
      60000));
  const std::vector<std::string> from = RequestLines();
  ASSERT_FALSE(Feature("20201").empty()) << Log();  // starts it
  std::set<std::string> threads;
  ASSERT_TRUE(vyk::test::wait_for([&] { return OpenServiceWork(from, &threads) >= 2; }, 60000))
      << Join(LinesSince(from));
  // The program's first thread (its id is the process's) works for the
  // service while it runs.
  std::smatch pid;
  const std::string query = vyk::test::run_command(Tool("vyk-sc") + " query VYKMONBL 2>&1", &st);
  ASSERT_TRUE(std::regex_search(query, pid, std::regex("PID +: ([0-9]+)"))) << query;
  EXPECT_EQ(OpenServiceWork(from, nullptr, pid[1].str()), 1) << Join(LinesSince(from));
  vyk::test::run_command(Tool("vyk-sc") + " stop VYKMONBL 2>&1", &st);
  ASSERT_TRUE(vyk::test::wait_for([&] { return OpenServiceWork(from, nullptr) == 0; }, 60000))
      << Join(LinesSince(from));
  EXPECT_GE(threads.size(), 2u);
  ASSERT_FALSE(Feature("20201").empty()) << Log();
}

// A start that fails (a configuration folder with no drive) still
// ends the service work its first thread announced.
TEST_F(DriverSwitchesMachine, AStartThatFailsEndsItsServiceWork) {
  int st = -1;
  auto stopped = [&] {
    return vyk::test::run_command(Tool("vyk-sc") + " query VYKMONBL 2>&1", &st).find("STOPPED") !=
           std::string::npos;
  };
  vyk::test::run_command(Tool("vyk-sc") + " stop VYKMONBL 2>&1", &st);
  ASSERT_TRUE(vyk::test::wait_for(stopped, 60000));
  const std::string key = "set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ ";
  int reg = -1;
  Reg(key + "'Elsewhere'", &reg);
  ASSERT_EQ(reg, 0);
  const std::vector<std::string> before = RequestLines();
  const std::string started = vyk::test::run_command(Tool("vyk-sc") + " start VYKMONBL 2>&1", &st);
  ASSERT_TRUE(vyk::test::wait_for(stopped, 60000)) << started;
  // Each thread's notices in order: 1 then 0, none left open.
  std::map<std::string, std::string> threads;
  const bool ended = vyk::test::wait_for(
      [&] {
        threads.clear();
        std::smatch m;
        for (const std::string& l : LinesSince(before))
          if (std::regex_search(l, m, std::regex("^80006010 in=(0[01]) thread=([0-9]+) status=0")))
            threads[m[2].str()] += m[1].str() == "01" ? "1" : "0";
        if (threads.empty()) return false;
        for (const auto& [tid, notices] : threads)
          if (notices != "10") return false;
        return true;
      },
      30000);
  Reg(key + "'C:\\Karvesto'", &reg);
  ASSERT_EQ(reg, 0);
  EXPECT_TRUE(ended) << testing::PrintToString(threads) << Join(LinesSince(before));
  EXPECT_NE(Log().find("is not on the machine"), std::string::npos);
  ASSERT_FALSE(Feature("20201").empty()) << Log();
}

// The disk that C: lies on, opened as the service opens it, answers its
// geometry, and its power state follows the machine's setting.
TEST_F(DriverSwitchesMachine, CsPhysicalDriveOpensAndItsPowerStateFollowsTheMachine) {
  HANDLE disk = OpenPhysicalDriveOfLetter(u'C');
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  uint8_t geometry[24] = {};
  DWORD got = 0;
  EXPECT_TRUE(DeviceIoControl(disk, 0x70000 /* IOCTL_DISK_GET_DRIVE_GEOMETRY */, nullptr, 0,
                              geometry, sizeof geometry, &got, nullptr));
  EXPECT_EQ(got, sizeof geometry);
  EXPECT_EQ(geometry[20] | geometry[21] << 8, 512) << "bytes per sector";
  EXPECT_TRUE(HDDIsWorking(disk));
  const std::string key = "'HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine'";
  Reg("set " + key + " SpunDownDisks DWORD 1");
  EXPECT_FALSE(HDDIsWorking(disk));
  Reg("set " + key + " SpunDownDisks DWORD 0");
  EXPECT_TRUE(HDDIsWorking(disk));
  CloseHandle(disk);
  EXPECT_EQ(OpenPhysicalDriveOfLetter(u'Q'), INVALID_HANDLE_VALUE) << "no such drive";
}

// With the stand-in's version refused no request gets past the version
// check: Virus Guard switched on without a base is only logged, with no
// message, and stays on.
TEST_F(DriverSwitchesMachine, ARefusedVersionOnlyLogs) {
  auto refuse = [](const char* on) {
    std::string reply;
    EXPECT_TRUE(vyk::peers::peer_control("vykmon", {"refuse-version", on}, &reply)) << reply;
  };
  ASSERT_EQ(Feature("20201"), "0");
  const std::string messages = HostApi("GetMessageList 'i4[]:-2147483644' i8:0");
  refuse("1");
  const size_t from = Count(), log_at = Log().size();
  ASSERT_EQ(HostApi("ChangeProductState 'i4[]:20201' 'bstr[]:1'").substr(0, 13), "hr 0x00000000");
  EXPECT_TRUE(vyk::test::wait_for(
      [&] { return Log().find("Revision check failed for revision", log_at) != std::string::npos; },
      60000))
      << Log().substr(log_at);
  EXPECT_EQ(Feature("20201"), "1");
  EXPECT_EQ(HostApi("GetMessageList 'i4[]:-2147483644' i8:0"), messages);
  EXPECT_EQ(Join(Requests({}, from)), "") << "past the version check";
  refuse("0");
  Change("20201", "0");
}

}  // namespace
