// The behaviour store of the running service: event records emitted on the
// core monitoring stand-in's channel by an independent Python encoder, or
// made through its judging entry, become rows of the enciphered service
// database, read back deciphered with Python's sqlite3.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "drivers/common/driver_interface.h"
#include "peers/control_client.h"
#include "tests/e2e/policy_writer.h"
#include "tests/e2e/service_machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

using vyk::test::wait_for;

constexpr char kPassPhrase[] = "Tiqo7Lm#Rv3e!Zanu-Keb9?Wos2Yp&Xd";  // the setting's default
constexpr int64_t kEpoch = 116444736000000000;                      // FILETIME of 1970

// One event record per input line "pid start time rules image object
// [type]" (times FILETIME, rules "a,b", "-" for no path): the event kind,
// then parameters 2, 3, 4, 7, 6 and 8 (the image and its digest), 35 and
// 36 (the object and its digest), 41 and -1, as the driver sends them.
// The digest of a path is the MD5 of its UTF-8 text. Prints each record
// in hex, one a line.
constexpr char kRecordsPy[] = R"PY(
import hashlib, struct, sys
def i32(v): return struct.pack('>i', v)
def u32(v): return struct.pack('>I', v & 0xffffffff)
def hyper(v): return i32(2) + struct.pack('>q', v)
def units(s): return i32(12) + u32(len(s)) + b''.join(u32(ord(c)) for c in s)
def ints(vs): return i32(22) + u32(len(vs)) + b''.join(i32(v) for v in vs)
def digest(name): return list(struct.unpack('<4i', hashlib.md5(name.encode()).digest()))
for line in open(sys.argv[1]):
    f = line.split()
    if not f: continue
    pid, start, at, rules, image, obj = int(f[0]), int(f[1]), int(f[2]), f[3], f[4], f[5]
    rec = i32(1) + i32(2) + hyper(at) + i32(3) + hyper(pid) + i32(4) + hyper(77) + i32(7) + hyper(start)
    if image != '-': rec += i32(6) + units(image) + i32(8) + ints(digest(image))
    if obj != '-': rec += i32(35) + units(obj) + i32(36) + ints(digest(obj))
    if len(f) > 6: rec += i32(41) + i32(1) + i32(int(f[6]))
    rec += i32(-1) + ints([int(r) for r in rules.split(',')])
    print(rec.hex())
)PY";

// Item 4010: a signature table keyed by slot 0 ("1:0") holding the MD5
// digests of the paths given, built by the tests' own table writer.
constexpr char kTablePy[] = R"PY(
import hashlib, importlib.util, sys
loc = importlib.util.spec_from_file_location('w', sys.argv[2])
w = importlib.util.module_from_spec(loc); loc.loader.exec_module(w)
keys = [hashlib.md5(p.encode()).digest() for p in sys.argv[4:]]
table = w.build(16, keys)[0]
layout = '1:0'.encode('utf-16-le')
open(sys.argv[3], 'wb').write(bytes(512) + layout + bytes(512 - len(layout)) + table)
)PY";

struct Ev {
  int64_t pid, start_ms, at_ms;
  std::string rules, image, object;
  int type = -1;
};

class BehaviourStoreMachine : public e2e::ServiceMachine {
 protected:
  static void SetUpTestSuite() { Start("vyk-sb", {}, true); }
  static void TearDownTestSuite() { Stop(); }

  static std::string Ctl(const std::vector<std::string>& args) {
    std::string reply;
    EXPECT_TRUE(vyk::peers::peer_control("vykmon", args, &reply)) << reply;
    return reply;
  }
  static std::string Hr(const std::string& out) {
    return out.substr(0, std::min<size_t>(out.size(), 13));
  }
  static int64_t Ft(int64_t ms) { return kEpoch + ms * 10000; }
  static std::string Image(int64_t pid) {
    return "\\Device\\HarddiskVolume1\\bin\\p" + std::to_string(pid) + ".exe";
  }

  // Emits the events as records, at most 200 a control call.
  static void Emit(const std::vector<Ev>& events) {
    std::string input;
    for (const Ev& e : events)
      input += std::to_string(e.pid) + " " + std::to_string(e.start_ms ? Ft(e.start_ms) : 0) + " " +
               std::to_string(Ft(e.at_ms)) + " " + e.rules + " " +
               (e.image.empty() ? "-" : e.image) + " " + (e.object.empty() ? "-" : e.object) +
               (e.type >= 0 ? " " + std::to_string(e.type) : "") + "\n";
    std::istringstream hex(Python(kRecordsPy, input));
    std::vector<std::string> args{"emit"};
    for (std::string line; std::getline(hex, line);) {
      args.push_back(line);
      if (args.size() == 201) {
        ASSERT_EQ(Ctl(args), "200");
        args.resize(1);
      }
    }
    if (args.size() > 1) {
      ASSERT_EQ(Ctl(args), std::to_string(args.size() - 1));
    }
  }
  static Ev Started(int64_t pid, const std::string& image = "") {
    return {pid, 1000 * pid, 1000 * pid, "3002", image.empty() ? Image(pid) : image, ""};
  }
  static Ev Rule(int64_t pid, int rule, int64_t at_ms, const std::string& object = "") {
    return {pid, 1000 * pid, at_ms, std::to_string(rule), Image(pid), object};
  }
  static Ev Module(int64_t pid, int64_t at_ms, const std::string& module) {
    return {pid, 1000 * pid, at_ms, "3001", Image(pid), module};
  }
  static Ev Exit(int64_t pid) {
    return {pid, 1000 * pid, 1000 * pid + 999, "3003", Image(pid), ""};
  }

  static fs::path Database() {
    for (const auto& e : fs::directory_iterator(C("Karvesto")))
      if (e.path().extension() == ".rdb") return e.path();
    return {};
  }
  // The deciphered database's rows for sql, one a line (the integrity
  // check's answer dropped after it is checked).
  static std::vector<std::string> Query(const std::string& sql) {
    std::istringstream out(
        vyk::test::decipher_and_query(Database(), top_ / "clear.db", kPassPhrase, sql));
    std::vector<std::string> rows;
    std::string check;
    std::getline(out, check);
    EXPECT_EQ(check, "ok");
    for (std::string line; std::getline(out, line);) rows.push_back(line);
    return rows;
  }
  static std::vector<std::string> RowsOf(const std::string& where) {
    // Rule blobs as hex; the test turns them back into numbers.
    std::vector<std::string> out;
    for (const std::string& line :
         Query("SELECT hex(e.rule_id), e.triggered_on, ifnull(f.filename, '-') FROM sb_event e "
               "JOIN sb_process p ON "
               "p.id = e.process_id LEFT JOIN sb_file f ON f.id = e.file_id WHERE " +
               where + " ORDER BY e.id;")) {
      std::istringstream in(line);
      std::string hex, at, file;
      in >> hex >> at >> file;
      std::string rules;
      for (size_t i = 0; i + 8 <= hex.size(); i += 8) {
        uint32_t v = 0;
        for (int b = 3; b >= 0; --b) v = v << 8 | std::stoul(hex.substr(i + 2 * b, 2), nullptr, 16);
        rules += (rules.empty() ? "" : ",") + std::to_string(static_cast<int32_t>(v));
      }
      out.push_back(rules + " @" + at + " " + file);
    }
    return out;
  }
  static size_t LogCount(const std::string& text, size_t from = 0) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1))
      ++n;
    return n;
  }
  // Waits for the store to have written an event of the marker process
  // (emitted after the events a test waits for, which come first).
  static bool Flush(int64_t marker, int ms = 120000) {
    Emit({Started(marker), Rule(marker, 1999, 1000 * marker + 1)});
    const std::string line = "PID " + std::to_string(marker) + " P";
    if (!wait_for(
            [&] {
              return Log().find(line) != std::string::npos &&
                     Log().find("R<1999> ", Log().find(line)) != std::string::npos;
            },
            ms))
      return false;
    return wait_for([&] { return !RowsOf("p.os_pid = " + std::to_string(marker)).empty(); }, 30000);
  }
  // How many requests of that control code the stand-in logged.
  static size_t Requests(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", code);
    const std::string log = Ctl({"dump", "requests"});
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  static std::string LoadItem(int id, const fs::path& file) {
    return Hr(HostApi("ReloadSetting i4:" + std::to_string(id) + " 'bstr:C:\\Karvesto\\" +
                      file.filename().string() + "'"));
  }
};

TEST_F(BehaviourStoreMachine, EventSequencesBecomeTheRowsTheyShould) {
  ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  // Without a table nothing is held; with one the images and modules named
  // are trusted.
  const std::string trusted = "\\Device\\HarddiskVolume1\\bin\\trusted.exe";
  const std::string trusted_dll = "\\Device\\HarddiskVolume1\\bin\\trusted.dll";
  const fs::path item = C("Karvesto/table.bin");
  EXPECT_EQ(Python(kTablePy, "",
                   "'" + std::string(VYK_SOURCE_DIR_PATH) +
                       "/service/monitoring/tests/signature_writer.py' '" + item.string() + "' '" +
                       trusted + "' '" + trusted_dll + "'"),
            "");
  ASSERT_EQ(LoadItem(4010, item), "hr 0x00000000") << Log();

  Emit({// only a start: nothing written
        Started(101),
        // a start and an exit: nothing written
        Started(102), Exit(102),
        // a held process released by a module that does not match
        Started(103, trusted), Rule(103, 1500, 103100, "\\Device\\HarddiskVolume1\\doc.txt"),
        Module(103, 103200, trusted_dll),
        Module(103, 103300, "\\Device\\HarddiskVolume1\\other.dll"),
        Rule(103, 1600, 103400, "\\Device\\HarddiskVolume1\\x.txt"),
        // a process held until its exit
        Started(104, trusted), Rule(104, 1500, 104100, "\\Device\\HarddiskVolume1\\doc.txt"),
        Exit(104),
        // a detection (type 2) of a process the cache does not know: queued
        // without process, with the detected file
        Ev{0, 0, 105000, "10205", Image(105), "\\Device\\HarddiskVolume1\\bad.exe", 2}});
  ASSERT_TRUE(Flush(199)) << Log();

  EXPECT_TRUE(RowsOf("p.os_pid IN (101, 102, 104)").empty());
  const std::string p103 = Image(103);
  EXPECT_EQ(RowsOf("p.os_pid = 103"),
            (std::vector<std::string>{"3002 @103000 " + trusted, "3001 @103200 " + trusted_dll,
                                      "3001 @103300 \\Device\\HarddiskVolume1\\other.dll",
                                      "1500 @103100 \\Device\\HarddiskVolume1\\doc.txt",
                                      "1600 @103400 \\Device\\HarddiskVolume1\\x.txt"}))
      << "first the start with the image, the modules, the held event, then the event";
  EXPECT_EQ(RowsOf("p.os_pid = 0"),
            (std::vector<std::string>{"3002 @0 \\Device\\HarddiskVolume1\\bad.exe",
                                      "3005 @105000 \\Device\\HarddiskVolume1\\bad.exe"}));
  EXPECT_EQ(Query("SELECT count(*) FROM sb_process WHERE os_pid = 103;"),
            std::vector<std::string>{"1"});
}

TEST_F(BehaviourStoreMachine, AProcessFirstSeenLateIsAskedOfTheStandInOnce) {
  ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  const std::string image = "\\Device\\HarddiskVolume1\\Tools\\late.exe";
  // The stand-in learns the process from its judged start; the service
  // never gets that start.
  Ctl({"report", "process-start", "1", "201", std::to_string(Ft(201000)), image, image});
  const size_t asked = Requests(vyk::drivers::IOCTL_VYKMON_QUERY_PROCESS);
  Emit({Rule(201, 1500, 201500, "\\Device\\HarddiskVolume1\\f.txt"), Rule(201, 1501, 201600),
        Rule(202, 1500, 202500), Rule(202, 1501, 202600)});
  ASSERT_TRUE(Flush(299)) << Log();
  EXPECT_EQ(
      RowsOf("p.os_pid = 201"),
      (std::vector<std::string>{"3006 @201500 " + image,
                                "1500 @201500 \\Device\\HarddiskVolume1\\f.txt", "1501 @201600 -"}))
      << "the stand-in's path, without its terminator";
  EXPECT_EQ(LogCount("cannot get info for PID 202"), 1u) << Log();
  EXPECT_EQ(Requests(vyk::drivers::IOCTL_VYKMON_QUERY_PROCESS) - asked, 2u)
      << "one for each process the cache had not seen, never again";
  EXPECT_TRUE(RowsOf("p.os_pid = 202").empty());
}

TEST_F(BehaviourStoreMachine, SuspiciousFilesAreTheStoredFileRows) {
  ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  ASSERT_TRUE(Flush(399)) << Log();
  const std::string out = HostApi("GetSuspiciousFiles");
  ASSERT_EQ(Hr(out), "hr 0x00000000") << out;
  std::vector<std::string> names;
  std::istringstream n(Bstrs(out, 1));
  for (std::string line; std::getline(n, line);) names.push_back(line);
  std::vector<std::string> rows = Query("SELECT filename FROM sb_file ORDER BY id;");
  EXPECT_EQ(names, rows);
  std::istringstream s0(Bstrs(out, 2));
  std::vector<std::string> sig0;
  for (std::string line; std::getline(s0, line);) sig0.push_back(line);
  // Python's own Base64 of the deciphered column.
  const fs::path db = top_ / "clear-b64.db";
  std::istringstream b(vyk::test::decipher_and_query(Database(), db, kPassPhrase, "SELECT 1;"));
  const std::string py = Python(
      "import base64, sqlite3, sys\n"
      "for (v,) in sqlite3.connect(sys.argv[2]).execute('SELECT sig0 FROM sb_file ORDER BY id'):\n"
      "    print(base64.b64encode(v).decode() if v else '')\n",
      "", "'" + db.string() + "'");
  std::vector<std::string> want;
  std::istringstream p(py);
  for (std::string line; std::getline(p, line);) want.push_back(line);
  EXPECT_EQ(sig0.size(), want.size());
  EXPECT_EQ(sig0, want);
}

TEST_F(BehaviourStoreMachine, TwoThousandFiveHundredEventsAreStoredInThreeBatches) {
  ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  ASSERT_TRUE(Flush(499)) << Log();
  const size_t from = Log().size();
  std::vector<Ev> events{Started(401)};
  for (int i = 1; i < 2500; ++i) events.push_back(Rule(401, 1000 + i % 500, 401000 + i));
  Emit(events);
  std::vector<std::string> lines;
  ASSERT_TRUE(wait_for(
      [&] {
        lines.clear();
        const std::string log = Log().substr(from);
        static const std::regex line(
            R"((\d+):(\d+):(\d+) \S+ +sb_manager::analyze\[[0-9A-F]+\]: processed (\d+) of (\d+))");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line);
             it != std::sregex_iterator(); ++it)
          lines.push_back((*it)[0]);
        return lines.size() >= 3;
      },
      120000))
      << Log().substr(from);
  std::vector<int> handled, seconds;
  for (const std::string& l : lines) {
    std::smatch m;
    std::regex_search(l, m, std::regex(R"((\d+):(\d+):(\d+) .* of (\d+))"));
    handled.push_back(std::stoi(m[4]));
    seconds.push_back(std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]));
  }
  EXPECT_EQ(handled, (std::vector<int>{1000, 1000, 500}));
  for (size_t i = 1; i < seconds.size(); ++i)
    EXPECT_GE(seconds[i] - seconds[i - 1], 2) << "about 3 s apart";
}

// What Python finds wrong in the deciphered tables: one line a broken
// invariant, with the rows that break it.
constexpr char kInvariantsPy[] = R"PY(
import sqlite3, struct, sys
db = sqlite3.connect(sys.argv[2])
pids = tuple(range(int(sys.argv[3]), int(sys.argv[4])))
q = lambda sql, *a: db.execute(sql, a).fetchall()
for r in q('SELECT id FROM sb_event WHERE process_id NOT IN (SELECT id FROM sb_process) OR '
           '(file_id IS NOT NULL AND file_id NOT IN (SELECT id FROM sb_file))'):
    print('dangling event', r[0])
for i, blob in q('SELECT id, rule_id FROM sb_event'):
    ids = list(struct.unpack('<%di' % (len(blob) // 4), blob)) if len(blob) % 4 == 0 else None
    if not ids or ids != sorted(ids):
        print('bad rule list', i, blob.hex())
for pid, pfile, revision, first, ffile in q(
        'SELECT p.os_pid, p.file_id, p.revision, e.rule_id, e.file_id FROM sb_process p JOIN sb_event e ON '
        'e.id = (SELECT min(id) FROM sb_event WHERE process_id = p.id)'):
    ids = struct.unpack('<%di' % (len(first) // 4), first)
    if pid in pids and (not set(ids) & {3002, 3006, 3007} or ffile != pfile):
        print('first row of', pid, ids, ffile, pfile)
    if pid in pids and revision != 7:
        print('revision of', pid, revision)
for pid, n in q("SELECT process_id, count(*) FROM sb_event WHERE hex(rule_id) = 'B90B0000' GROUP BY process_id "
                'HAVING count(*) > 1000'):
    print('modules of', pid, n)
for r in q('SELECT filename, count(*) FROM sb_file GROUP BY filename, ifnull(hex(sig0), 0), ifnull(hex(sig1), 0), '
           'ifnull(hex(sig2), 0), ifnull(hex(sig3), 0), ifnull(hex(sig4), 0), ifnull(hex(sig5), 0), '
           'ifnull(hex(sig6), 0), ifnull(hex(sig7), 0) HAVING count(*) > 1'):
    print('repeated file', r)
print('events', q('SELECT count(*) FROM sb_event e JOIN sb_process p ON p.id = e.process_id WHERE p.os_pid >= ? '
                  'AND p.os_pid < ?', pids[0], pids[-1] + 1)[0][0])
)PY";

TEST_F(BehaviourStoreMachine, ARandomRunOfTwentyThousandEventsKeepsTheTablesSound) {
  ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  ASSERT_EQ(Python(e2e::kPolicyPy, "",
                   "'" + C("Karvesto/policy.bin").string() + "' 'sreport_revision=7'"),
            "");
  ASSERT_EQ(Hr(HostApi("ReloadSetting i4:2009 'bstr:C:\\Karvesto\\policy.bin'")), "hr 0x00000000")
      << Log();
  // A known process's next event follows a row of the new revision's code.
  Emit({Rule(103, 1700, 103900, "\\Device\\HarddiskVolume1\\y.txt")});
  std::mt19937 rng(62);
  constexpr int64_t kFirst = 1001, kCount = 200;
  std::vector<Ev> events;
  std::vector<bool> ended(kCount, false);
  // The stand-in runs them, so that the cache's expiry keeps them.
  std::vector<std::string> running{"processes"};
  for (int64_t p = kFirst; p < kFirst + kCount; ++p) {
    events.push_back(Started(p));
    for (const std::string& a :
         {std::to_string(p), std::to_string(Ft(1000 * p)), Image(p), std::string("0")})
      running.push_back(a);
  }
  ASSERT_EQ(Ctl(running), std::to_string(kCount));
  int exits = 0;
  while (events.size() < 20000) {
    const int64_t i = rng() % kCount, pid = kFirst + i;
    if (ended[i]) continue;
    const int64_t at = 1000 * pid + 1 + static_cast<int64_t>(events.size());
    const uint32_t roll = rng() % 1000;
    if (roll < 2 && exits < 40) {
      events.push_back(Exit(pid));
      ended[i] = true;
      ++exits;
    } else if (roll < 300) {
      events.push_back(Module(
          pid, at, "\\Device\\HarddiskVolume1\\lib\\m" + std::to_string(rng() % 40) + ".dll"));
    } else if (roll < 600) {
      events.push_back(Rule(pid, 1000 + static_cast<int>(rng() % 300), at));
    } else {
      events.push_back(Rule(pid, 1000 + static_cast<int>(rng() % 300), at,
                            "\\Device\\HarddiskVolume1\\data\\f" + std::to_string(rng() % 500)));
    }
  }
  Emit(events);
  ASSERT_TRUE(Flush(1999, 400000)) << Log();
  // Past ten times the per-process limit the cache was shrunk to what the
  // stand-in runs: the earlier tests' processes went.
  EXPECT_GE(LogCount("reduced process cache from "), 1u);
  const std::vector<std::string> known = RowsOf("p.os_pid = 103");
  ASSERT_GE(known.size(), 2u);
  EXPECT_EQ(
      std::vector<std::string>(known.end() - 2, known.end()),
      (std::vector<std::string>{"3007 @103900 -", "1700 @103900 \\Device\\HarddiskVolume1\\y.txt"}))
      << "the process keeps its row; no image of it is stored under the new revision";
  const fs::path copy = top_ / "clear-random.db";
  std::istringstream check(
      vyk::test::decipher_and_query(Database(), copy, kPassPhrase, "SELECT 1;"));
  std::string ok;
  std::getline(check, ok);
  ASSERT_EQ(ok, "ok");
  const std::string found = Python(
      kInvariantsPy, "",
      "'" + copy.string() + "' " + std::to_string(kFirst) + " " + std::to_string(kFirst + kCount));
  EXPECT_EQ(found.rfind("events ", 0), 0u) << found;
  EXPECT_GT(std::stoi(found.substr(found.find("events ") + 7)), 15000) << found;
}

TEST_F(BehaviourStoreMachine, ExpiryKeepsTheTablesWithinTheirLimits) {
  ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  ASSERT_EQ(Hr(HostApi("ChangeProductState 'i4[]:20209,20210,20211' 'bstr[]:5,5,5'")),
            "hr 0x00000000");
  // The limits reach the engine with the configuration change.
  ASSERT_TRUE(Flush(599)) << Log();
  std::vector<Ev> events;
  for (int64_t pid = 501; pid < 520; ++pid) {
    events.push_back(Started(pid));
    for (int i = 0; i < 4; ++i)
      events.push_back(Rule(pid, 1100 + i, 1000 * pid + i,
                            "\\Device\\HarddiskVolume1\\x" + std::to_string(pid)));
  }
  Emit(events);
  // The batch with the last process's events, then the expiry after it.
  ASSERT_TRUE(wait_for(
      [&] {
        const std::string log = Log();
        const size_t last = log.find("sb_manager::save_suspicious_event[", log.find("PID 519 P"));
        return last != std::string::npos &&
               log.find("sb_manager::expire[", last) != std::string::npos;
      },
      120000))
      << Log();
  EXPECT_GE(LogCount("removed "), 1u);
  // Right after the expiry: read before the next batch can come.
  EXPECT_LE(std::stoi(Query("SELECT count(*) FROM sb_process;")[0]), 5);
  EXPECT_LE(
      std::stoi(Query(
          "SELECT count(*) FROM sb_file WHERE id NOT IN (SELECT file_id FROM sb_process) AND id "
          "NOT IN (SELECT file_id FROM sb_event WHERE file_id IS NOT NULL);")[0]),
      5);
  EXPECT_LE(
      std::stoi(Query(
          "SELECT ifnull(max(n), 0) FROM (SELECT count(*) AS n FROM sb_event GROUP BY process_id);")
                    [0]),
      5);
  ASSERT_EQ(Hr(HostApi("ChangeProductState 'i4[]:20209,20210,20211' 'bstr[]:1000,1000,1000'")),
            "hr 0x00000000");
}

// The service killed while it writes a batch: every batch it logged as
// processed is in the file, and the file and its tables are sound.
TEST_F(BehaviourStoreMachine, AKillMidBatchKeepsEveryStoredBatchAndSoundTables) {
  ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  ASSERT_TRUE(Flush(799)) << Log();
  const size_t from = Log().size();
  std::vector<Ev> events;
  for (int64_t pid = 701; pid <= 705; ++pid) {
    events.push_back(Started(pid));
    for (int i = 1; i < 1000; ++i)
      events.push_back(Rule(pid, 1000 + i % 300, 1000 * pid + i,
                            "\\Device\\HarddiskVolume1\\k" + std::to_string(i % 50)));
  }
  Emit(events);
  // The first batch committed; the kill lands while the next one writes.
  const std::regex processed(R"(sb_manager::analyze\[[0-9A-F]+\]: processed (\d+) of 1000)");
  ASSERT_TRUE(wait_for([&] { return std::regex_search(Log().substr(from), processed); }, 120000))
      << Log().substr(from);
  const size_t first_end = Log().size();
  ASSERT_TRUE(wait_for(
      [&] {
        return Log().find("sb_manager::save_suspicious_event", first_end) != std::string::npos;
      },
      30000));
  const std::string query = vyk::test::run_command(Tool("vyk-sc") + " query VYKMONBL 2>&1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(query, m, std::regex(R"(PID +: (\d+))"))) << query;
  const pid_t service = static_cast<pid_t>(std::stoi(m[1]));
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  // What the log says was stored before the kill.
  int stored = 0;
  const std::string log = Log().substr(from);
  for (auto it = std::sregex_iterator(log.begin(), log.end(), processed);
       it != std::sregex_iterator(); ++it)
    stored += std::stoi((*it)[1]);
  ASSERT_TRUE(wait_for([&] { return ::kill(service, 0) != 0; }, 30000));
  const fs::path copy = top_ / "clear-killed.db";
  std::istringstream check(
      vyk::test::decipher_and_query(Database(), copy, kPassPhrase, "SELECT 1;"));
  std::string ok;
  std::getline(check, ok);
  EXPECT_EQ(ok, "ok");
  const std::string found = Python(kInvariantsPy, "", "'" + copy.string() + "' 701 706");
  ASSERT_EQ(found.rfind("events ", 0), 0u) << found;
  EXPECT_GE(std::stoi(found.substr(7)), stored)
      << "rows of the processed batches (first rows come on top)";
  vyk::test::run_command(Tool("vyk-sc") + " start VYKMONBL 2>&1");
  EXPECT_EQ(Hr(HostApi("GetProductState 'i4[]:20211'")), "hr 0x00000000") << Log();
}

TEST_F(BehaviourStoreMachine, AStopWithTenThousandEventsQueuedEndsAtOnceWithoutThem) {
  ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  ASSERT_TRUE(Flush(699)) << Log();
  std::vector<Ev> events{Started(601)};
  for (int i = 1; i < 10000; ++i) events.push_back(Rule(601, 1000 + i % 500, 601000 + i));
  Emit(events);
  const auto t0 = std::chrono::steady_clock::now();
  int st = -1;
  vyk::test::run_command(Tool("vyk-sc") + " stop VYKMONBL 2>&1", &st);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(wait_for([] { return Log().find("wait end") != std::string::npos; }, 30000)) << Log();
  EXPECT_NE(Log().find("wait begin"), std::string::npos);
  EXPECT_LT(std::stoi(Query(
                "SELECT count(*) FROM sb_event e JOIN sb_process p ON p.id = e.process_id WHERE "
                "p.os_pid = 601;")[0]),
            9000);
}

}  // namespace
