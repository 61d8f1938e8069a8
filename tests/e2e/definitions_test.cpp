// Definitions from signed updates on a booted machine with the service, the
// stand-ins, the file monitor and the scan engine: the server stand-in
// publishes a signed update whose anti-virus parameters bring a definition
// set made here (a random pattern as a content signature), the service's
// update check installs it, and a file with the pattern written at mnt/C
// is refused, reported and quarantined. Items are made by independent
// Python writers; messages are read with ElementTree.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>

#include "gui/tests/fullscan_scenario.h"
#include "peers/control_client.h"
#include "tests/e2e/policy_writer.h"
#include "tests/e2e/service_machine.h"
#include "tests/support/commserver.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

using e2e::kPolicyPy;
using vyk::test::CommServer;

constexpr char kHost[] = "comm.karvesto.net";
constexpr char kChannel[] = "3.2-b3";
constexpr char kSignature[] = "Vyk.Trojan.OwnPattern-1";

// avparams.py OUT FOLDER VERSION PATTERN-HEX: the anti-virus parameters
// item that names the set folder and brings its files, a content signature
// of the pattern and the set's description.
constexpr char kAvParametersPy[] = R"PY(
import struct, sys
out, folder, version, pattern = sys.argv[2:6]
wide = lambda s: s.encode('utf-16-le')
files = [('own.ndb', ('Vyk.Trojan.OwnPattern-1:0:*:%s\n' % pattern).encode()),
         ('description.vyk', ('version %s\ndate 20261216\n' % version).encode())]
blob = struct.pack('<II', 0x444B5956, 0) + wide(folder) + b'\0\0' + struct.pack('<I', len(files))
for name, data in files:
    blob += struct.pack('<II', len(wide(name)), len(data)) + wide(name) + data
open(out, 'wb').write(blob)
)PY";

// The detections of one GetMessagesDetails answer, by ElementTree: per
// message its file, type, id and scans.
constexpr char kDetectionsPy[] = R"PY(
import codecs, re, sys, xml.etree.ElementTree as ET
text = open(sys.argv[1]).read()
line = [l for l in text.splitlines() if l.startswith('out 1 ')][0]
for m in re.finditer(r'"((?:[^"\\]|\\.)*)"', line):
    doc = codecs.escape_decode(m.group(1).encode())[0].decode()
    if '<AvDetect' not in doc: continue
    d = ET.fromstring(doc).find('AvDetect')
    t = lambda tag: (d.findtext(tag) or '').strip()
    print('detection', t('File'), t('Type'), t('Id'))
    for s in d.find('ScanDescriptors').findall('Scan'):
        print('scan', s.get('Type'), s.get('Level'), s.get('Start'))
)PY";

// walker.py HOSTAPI PEERCTL ROOT: a full scan of this thread at level 2
// (StartFullScan's answer and the thread's settings in the stand-in), the
// files below ROOT opened and read one by one, StopFullScan and the
// settings after it, then PostMarker 42 and the detections' ids at its
// echo.
constexpr char kWalkerPy[] = R"PY(
import os, re, subprocess, sys, threading
hostapi, peerctl, root = sys.argv[2:5]
tid = threading.get_native_id()
run = lambda *a: subprocess.run(list(a), capture_output=True, text=True).stdout
def settings():
    return ' '.join(l.split(' ', 2)[2] for l in run(peerctl, 'vykmon', 'dump', 'state').splitlines()
                    if l.startswith('thread-setting %d ' % tid))
start = re.search(r'out 0 i8:(-?[0-9]+)', run(hostapi, 'StartFullScan', 'ui4:%d' % tid, 'ui4:2'))
print('start', start.group(1) if start else 'failed')
print('marked', settings())
for d, dirs, files in os.walk(root):
    dirs.sort()
    for f in sorted(files):
        try:
            with open(os.path.join(d, f), 'rb') as h:
                h.read()
            print('read', f)
        except OSError:
            print('refused', f)
print('stop', run(hostapi, 'StopFullScan', 'ui4:%d' % tid).split(' ')[1])
print('after', settings())
events = subprocess.Popen([hostapi, '--events', '120', 'PostMarker', 'i4:42'], stdout=subprocess.PIPE, text=True)
for line in events.stdout:
    if line.startswith('event 4 i4:8 i4:1 i4:1 bstr:"" i4:42'):
        ids = re.search(r'i8\[\]:\{([^}]*)\}', run(hostapi, 'GetMessageList', 'i4[]:-2147483646', 'i8:0'))
        print('marker', ids.group(1) if ids else '')
        break
events.kill()
)PY";

class DefinitionsMachine : public e2e::ServiceMachine {
 protected:
  static void SetUpTestSuite() {
    Start("vyk-defs", {}, true, "vykmon", [] {
      server_ = new CommServer;
      setup_error_ = server_->Start(top_ / "commserver", "");
      if (setup_error_.empty()) server_->Install(dir_, {kHost});
    });
    if (!setup_error_.empty()) return;
    // The stand-in for both servers; checks only when asked, no scan after
    // an update.
    const std::string out =
        HostApi("ChangeProductState 'i4[]:1,13,4,20212' 'bstr[]:" + std::string(kHost) + "," +
                kHost + ",0,0'");
    if (out.rfind("hr 0x00000000", 0) != 0) setup_error_ = "features: " + out;
  }
  static void TearDownTestSuite() {
    Stop();
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override {
    if (HasFailure() && !dir_.empty())
      std::fprintf(stderr, "---- kernel.log\n%s\n",
                   vyk::test::read_all(dir_ / "log" / "kernel.log").c_str());
  }

  static std::string Ctl(const std::vector<std::string>& args) {
    std::string reply;
    EXPECT_TRUE(vyk::peers::peer_control("vykmon", args, &reply)) << reply;
    return reply;
  }
  static std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
  }
  static std::string RandomPattern() {
    std::random_device rd;
    std::string p(32, '\0');
    for (char& c : p) c = static_cast<char>(rd());
    return p;
  }
  static std::string SetFolder(int version) {
    return "C:\\Karvesto\\Data\\Definitions\\" + std::to_string(version);
  }

  // The update of revision rev: the update name, the anti-virus parameters
  // of a set of that version with the pattern, the level 2 list and the
  // policy (exclusions first, then a verdict on opens, creates, writes and
  // executions while Virus Guard is on).
  static void Publish(int rev, const std::string& pattern) {
    const fs::path item = top_ / "avparams.bin", policy = top_ / "policy.bin";
    EXPECT_EQ(Python(kAvParametersPy, "",
                     "'" + item.string() + "' '" + SetFolder(rev) + "' " + std::to_string(rev) +
                         " " + Hex(pattern)),
              "");
    EXPECT_EQ(Python(kPolicyPy, "",
                     "'" + policy.string() +
                         "' sreport_revision=3 1:7fe:0:0::EXCLUDED 2:7fe:0:0::EXCLUDED_FILES "
                         "3:7fe:0:0::EXCLUDED_SYSTEM_LOCATIONS 4:7fe:0:0:EXCLUDED_PROCESSES: "
                         "10201:4e:10:2::"),
              "");
    Json::Value c;
    c["op"] = "update_container";
    c["channel"] = kChannel;
    c["revision"] = rev;
    // The record's second word is the item's revision: the start's load
    // of the staged update reads it.
    auto add = [&c, rev](int id, const char* key, const std::string& v) {
      Json::Value r;
      r["id"] = id, r["kind"] = rev, r[key] = v;
      c["records"].append(r);
    };
    add(0, "text", kChannel);
    add(1000, "hex", Hex(vyk::test::read_all(item)));
    add(4001, "hex", Hex("list two"));
    add(2009, "hex", Hex(vyk::test::read_all(policy)));
    server_->Control(c);
    vyk::test::update_list(*server_, kChannel, {rev}, {});
  }

  // GetMessagesDetails of messages, read by ElementTree.
  static std::string Detections(const std::set<int64_t>& ids) {
    std::string list;
    for (int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    return Python(kDetectionsPy, HostApi("GetMessagesDetails 'i8[]:" + list + "'"));
  }
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static bool Refused(const fs::path& file) {
    int st = -1;
    vyk::test::run_command("cat '" + file.string() + "' >/dev/null 2>&1", &st);
    return st != 0;
  }

  // Virus Guard switched through the service, until the driver has the
  // option.
  static void SetVirusGuard(bool on) {
    const std::string v = on ? "1" : "0";
    ASSERT_EQ(
        HostApi("ChangeProductState 'i4[]:20201' 'bstr[]:" + v + "'").rfind("hr 0x00000000", 0),
        0u);
    ASSERT_TRUE(vyk::test::wait_for(
        [&] {
          return Ctl({"dump", "state"}).find(" 10=" + v) != std::string::npos;
        },
        60000));
  }

  // Runs body under an X server of its own after the full scan window's
  // helpers, with GUI set to "/FULLSCAN"'s program and its window found;
  // the pictures it takes go to VYK_KEEP_SHOTS when that is set. Its exit
  // code; out gets what it wrote.
  static int RunFullScanWindow(const std::string& body, std::string* out) {
    std::ofstream(dir_ / "detections.py") << kDetectionsPy;
    vyk::test::write_all(top_ / "fullscan.sh", std::string(kFullScanHelpers) + R"SH(
set -u
B="$BIN"; P="$B/vyk-peerctl"
export XDG_RUNTIME_DIR="$VYK_ROOT/xdg"; mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
export VYK_GUI_MESSAGES="$VYK_ROOT/fullscan.dump" VYK_GUI_BOX_CODES="$VYK_ROOT/fullscan.boxes"
rm -f "$VYK_GUI_BOX_CODES"
trap '[ -d "${VYK_KEEP_SHOTS:-}" ] && cp "$VYK_ROOT"/shot-*.png "$VYK_KEEP_SHOTS/" 2>/dev/null' EXIT
"$B/vykgui-driver" /FULLSCAN 2> "$VYK_ROOT/fullscan.err" & GUI=$!
find_fullscan || exit 1
sleep 1
)SH" + body);
    const int rc =
        vyk::test::sh("cd '" + top_.string() + "' && VYK_ROOT='" + dir_.string() + "' BIN='" +
                          vyk::test::bin_dir() + "' timeout 300 " +
                          vyk::test::under_x_server((top_ / "fullscan.sh").string()) + " 2>&1",
                      out);
    *out += vyk::test::read_all(dir_ / "fullscan.err");
    return rc;
  }

  static inline CommServer* server_ = nullptr;
  static inline std::string first_pattern_;  // the first set's
  static inline std::string pattern_;        // the set's in force
};

// Later tests start from what the earlier ones installed.

TEST_F(DefinitionsMachine,
       ASignedUpdateBringsTheSetAndAFileWithThePatternIsRefusedReportedAndQuarantined) {
  // The first start found no staged update.
  ASSERT_EQ(Product("20201"), "0");
  const std::string pattern = first_pattern_ = RandomPattern();
  Publish(1, pattern);
  std::string log;
  ASSERT_TRUE(UpdateCheck(&log)) << log;
  ASSERT_TRUE(vyk::test::wait_for([] { return Product("20201") == "1"; }, 60000));
  ASSERT_TRUE(vyk::test::wait_for(
      [] {
        return Ctl({"dump", "state"}).find(" 10=1") != std::string::npos;
      },
      60000))
      << Ctl({"dump", "state"});
  // The items went to the driver in type order, the policy last: the
  // anti-virus parameters (1000, kind 4), the list (4001, kind 1), then the
  // policy (kind 0) after its address group (kind 5).
  {
    const std::string requests = Ctl({"dump", "requests"});
    auto last = [&](const char* kind) {
      return requests.rfind(std::string("80006008 in=") + kind);
    };
    EXPECT_LT(last("04000000"), last("01000000"))
        << requests.substr(requests.size() > 3000 ? requests.size() - 3000 : 0);
    EXPECT_LT(last("01000000"), last("05000000"));
    EXPECT_LT(last("05000000"), last("00000000"));
    EXPECT_NE(last("00000000"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(C("Karvesto/Data/Definitions/1/own.ndb")));
  EXPECT_EQ(vyk::test::read_all(C("Karvesto/Data/Definitions/1/description.vyk")),
            "version 1\ndate 20261216\n");

  // NewMessagesAvailable, as the user interface gets it.
  const fs::path events = top_ / "events.txt";
  vyk::test::run_command("VYK_ROOT='" + dir_.string() + "' " + Tool("vyk-hostapi") +
                         " --events 600 > '" + events.string() + "' 2>&1 & echo $! > '" +
                         (top_ / "events.pid").string() + "'");
  ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(events); }, 60000));

  const std::set<int64_t> before = MessageIds();
  fs::create_directories(C("Users/u"));
  vyk::test::write_all(C("Users/u/own.bin"), "head " + pattern + " tail");
  EXPECT_TRUE(Refused(C("Users/u/own.bin")));
  EXPECT_FALSE(Refused(C("Karvesto/Data/Definitions/1/description.vyk")));
  std::set<int64_t> ids;
  ASSERT_TRUE(
      vyk::test::wait_for([&] { return (ids = MessageIds()).size() == before.size() + 1; }, 60000));
  int64_t id = 0;
  for (int64_t i : ids)
    if (!before.count(i)) id = i;
  const std::string report = Detections({id});
  // The file as the file monitor names it (upper case).
  EXPECT_NE(Lower(report).find(Lower(
                std::string("detection \\Device\\HarddiskVolume1\\Users\\u\\own.bin Trojan ") +
                kSignature + "\n")),
            std::string::npos)
      << report;
  EXPECT_TRUE(std::regex_search(report, std::regex("\nscan r 2 [0-9]+\n"))) << report;
  EXPECT_TRUE(vyk::test::wait_for(
      [&] { return vyk::test::read_all(events).find("event 2") != std::string::npos; }, 60000))
      << vyk::test::read_all(events);
  vyk::test::run_command("kill $(cat '" + (top_ / "events.pid").string() + "')");
  EXPECT_EQ(MessageIds().size(), before.size() + 1) << "a second look merges";

  ASSERT_EQ(
      HostApi("MoveToQuarantine 'i8[]:" + std::to_string(id) + "' i4:0").rfind("hr 0x00000000", 0),
      0u);
  EXPECT_FALSE(fs::exists(C("Users/u/own.bin")));
  const std::string listing = HostApi("GetQuarantine");
  EXPECT_NE(Lower(Bstrs(listing, 2)).find("\\users\\u\\own.bin"), std::string::npos) << listing;
}

TEST_F(DefinitionsMachine, ANewerUpdateReplacesTheSet) {
  ASSERT_FALSE(first_pattern_.empty());
  const std::string pattern = pattern_ = RandomPattern();
  Publish(2, pattern);
  std::string log;
  ASSERT_TRUE(UpdateCheck(&log)) << log;
  EXPECT_EQ(Product("7"), "2");
  vyk::test::write_all(C("Users/u/new.bin"), pattern);
  ASSERT_TRUE(vyk::test::wait_for([&] { return Refused(C("Users/u/new.bin")); }, 60000))
      << vyk::test::read_all(dir_ / "log" / "kernel.log");
  vyk::test::write_all(C("Users/u/old.bin"), first_pattern_);
  EXPECT_FALSE(Refused(C("Users/u/old.bin"))) << "the first set is gone";
  EXPECT_TRUE(fs::exists(C("Karvesto/Data/Definitions/2/own.ndb")));

  // A restarted service applies the staged update again, with its revision.
  int st = -1;
  vyk::test::run_command(Tool("vyk-sc") + " stop VYKMONBL 2>&1", &st);
  EXPECT_EQ(st, 0);
  vyk::test::run_command(Tool("vyk-sc") + " start VYKMONBL 2>&1", &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(vyk::test::wait_for([] { return Product("7") == "2"; }, 60000)) << Product("7");
  EXPECT_EQ(Product("20201"), "1");
  EXPECT_EQ(Product("-65506"), "2") << "AVBaseRevision";
  EXPECT_TRUE(Refused(C("Users/u/new.bin")));
}

TEST_F(DefinitionsMachine, AFullScanFindsTheOneSignedFileOfATreeAsAScanDetection) {
  ASSERT_FALSE(pattern_.empty());
  // The tree is written while Virus Guard is off, so that the write is no
  // on-access detection.
  ASSERT_NO_FATAL_FAILURE(SetVirusGuard(false));
  for (const char* f : {"Tree/a.txt", "Tree/one/b.txt", "Tree/one/two/c.txt", "Tree/one/two/z.txt"})
    fs::create_directories(C(f).parent_path()),
        vyk::test::write_all(C(f), std::string("clean ") + f);
  vyk::test::write_all(C("Tree/one/two/signed.bin"), "x" + pattern_ + "y");
  const std::set<int64_t> before = MessageIds();

  const std::string out =
      Python(kWalkerPy, "",
             Tool("vyk-hostapi") + " " + Tool("vyk-peerctl") + " '" + C("Tree").string() + "'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("start ([0-9]+)\n"))) << out;
  const std::string start = m[1];
  // Level 2: word 5561 and the full-scan mark; afterwards neither.
  EXPECT_TRUE(std::regex_search(out, std::regex("\nmarked 0 5561 1 [1-9][0-9]*\n"))) << out;
  EXPECT_NE(out.find("\nafter \n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nstop 0x00000000\n"), std::string::npos) << out;
  for (const char* f : {"a.txt", "b.txt", "c.txt", "z.txt", "signed.bin"})
    EXPECT_NE(out.find(std::string("\nread ") + f + "\n"), std::string::npos) << f << out;

  std::set<int64_t> now = MessageIds(), added;
  for (int64_t id : now)
    if (!before.count(id)) added.insert(id);
  ASSERT_EQ(added.size(), 1u) << out;
  const std::string report = Detections(added);
  EXPECT_NE(Lower(report).find(
                Lower(std::string("\\Tree\\one\\two\\signed.bin Trojan ") + kSignature + "\n")),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\nscan d 2 " + start + "\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("\nscan r "), std::string::npos) << report;
  // The marker's echo came after the detection was stored.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\nmarker ([^\n]*)\n"))) << out;
  EXPECT_NE(m[1].str().find(std::to_string(*added.begin())), std::string::npos) << out;
  EXPECT_EQ(HostApi("ChangeProductState 'i4[]:20201' 'bstr[]:1'").rfind("hr 0x00000000", 0), 0u);
}

// The full scan window run by "/FULLSCAN" under an X server against this
// service, with the set of a successful update in force: Start is clicked
// as a user does, the worker's open of the one file with the pattern is
// held in the stand-in while its thread's mark is read, and after the
// marker's echo the malware table shows that file's detection, whose scan
// is the window's (Type "d", the Start that StartFullScan answered).
TEST_F(DefinitionsMachine, TheFullScanWindowShowsItsScansDetectionAndMarksItsWorkerWhileItRuns) {
  ASSERT_FALSE(pattern_.empty());
  if (vyk::test::sh("command -v xvfb-run xdotool import convert >/dev/null") != 0)
    GTEST_SKIP() << "X tools missing";
  // Only this tree's file carries the pattern; written while Virus Guard
  // is off, so that the write is no on-access detection.
  ASSERT_NO_FATAL_FAILURE(SetVirusGuard(false));
  std::error_code ec;
  fs::remove(C("Tree/one/two/signed.bin"), ec);
  fs::remove(C("Users/u/new.bin"), ec);
  fs::create_directories(C("WinScan/sub"));
  vyk::test::write_all(C("WinScan/a.txt"), "clean a");
  vyk::test::write_all(C("WinScan/sub/b.txt"), "clean b");
  vyk::test::write_all(C("WinScan/sub/marked.bin"), "x" + pattern_ + "y");
  ASSERT_NO_FATAL_FAILURE(SetVirusGuard(true));
  ASSERT_EQ(Ctl({"hold", "0x100018", "*\\WINSCAN\\SUB\\MARKED.BIN"}).rfind("ok", 0), 0u);
  const std::set<int64_t> before = MessageIds();

  std::string out;
  const int rc = RunFullScanWindow(R"SH(
click $START_XY
echo "held $("$P" vykmon wait-held)"
dump '^fullscan [0-9]* [0-9]* [0-9]* [1-9]' || exit 1
set -- $(grep '^fullscan ' "$VYK_GUI_MESSAGES"); TID=$5; START=$6
echo "start $START"
[ -d "/proc/$GUI/task/$TID" ] && echo "worker is a thread of the program"
echo "marked $("$P" vykmon dump state | awk -v t="$TID" '$1 == "thread-setting" && $2 == t { printf "%s %s ", $3, $4 }')"
shot real-scanning
"$P" vykmon release > /dev/null
dump '^fullscan 1 ' || exit 1
echo "after $("$P" vykmon dump state | awk -v t="$TID" '$1 == "thread-setting" && $2 == t { printf "%s %s ", $3, $4 }')"
grep "^text RootItemLabel" "$VYK_GUI_MESSAGES"
IDS=$(awk '/^malware / { print $2 }' "$VYK_GUI_MESSAGES" | paste -sd, -)
echo "malware rows $IDS"
"$B/vyk-hostapi" GetMessagesDetails "i8[]:$IDS" > "$VYK_ROOT/details.txt"
python3 "$VYK_ROOT/detections.py" "$VYK_ROOT/details.txt"
click $RESULTS_XY
sleep 1
shot real-results
click $CLOSE_XY
wait $GUI; echo "gui $?"
)SH",
                                   &out);
  Ctl({"release"});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("held ok\n"), std::string::npos) << out;
  EXPECT_NE(out.find("worker is a thread of the program\n"), std::string::npos) << out;
  // The full-scan mark (kind 1) while the worker runs, nothing after the stop.
  EXPECT_TRUE(std::regex_search(out, std::regex("\nmarked (.* )?1 [1-9][0-9]* \n"))) << out;
  EXPECT_NE(out.find("\nafter \n"), std::string::npos) << out;
  EXPECT_NE(
      out.find("text RootItemLabel Scan Finished! <font color=\"#FF0000\">Malware found.</font>"),
      std::string::npos)
      << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\nstart ([0-9]+)\n"))) << out;
  const std::string start = m[1];
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\nmalware rows ([0-9]+)\n"))) << out;
  EXPECT_FALSE(before.count(std::stoll(m[1]))) << "a message of this scan";
  EXPECT_NE(
      Lower(out).find(Lower(std::string("\\WinScan\\sub\\marked.bin Trojan ") + kSignature + "\n")),
      std::string::npos)
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nscan d [0-9]+ " + start + "\n"))) << out;
  EXPECT_EQ(out.find("\nscan r "), std::string::npos) << out;
}

// The Virus Guard scan page of the main window, with protection on: its
// Turn Off button writes 20201 "0" to the service, and the driver gets the
// switch.
TEST_F(DefinitionsMachine, TheScanPagesTurnOffSwitchesVirusGuardOff) {
  if (vyk::test::sh("command -v xvfb-run xdotool import >/dev/null") != 0)
    GTEST_SKIP() << "X tools missing";
  ASSERT_NO_FATAL_FAILURE(SetVirusGuard(true));
  vyk::test::write_all(top_ / "turnoff.sh", R"SH(
set -u
B="$BIN"; H="$B/vyk-hostapi"
export XDG_RUNTIME_DIR="$VYK_ROOT/xdg"; mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
export VYK_GUI_VIEWS="$VYK_ROOT/views.txt"
"$B/vykgui-driver" /NOSPLASH & GUI=$!
WID=""
for i in $(seq 300); do WID=$(xdotool search --onlyvisible --name "^Karvesto Bastionel 2011$" 2>/dev/null | head -1); [ -n "$WID" ] && break; sleep 0.1; done
[ -n "$WID" ] || { echo "no window"; kill $GUI; exit 1; }
V="$VYK_GUI_VIEWS"
views() { rm -f "$V"; kill -USR1 $GUI; for i in $(seq 100); do [ -f "$V" ] && grep -qx end "$V" && return 0; sleep 0.05; done; echo "no views"; return 1; }
xy() { views >/dev/null; awk -v p="$1" -v a="$2" -v b="$3" '$0 ~ p { print $a, $b; exit }' "$V"; }
click() { set -- $(xy "$@"); [ $# -eq 2 ] || { echo "nothing at $*"; return 1; }; xdotool mousemove $1 $2 click 1; sleep 0.3; }
for i in $(seq 50); do click '^tab VirusGuardTab' 3 4 > /dev/null; views; grep -q '^button 2 ProtectionPushButton 1 ' "$V" && break; sleep 0.2; done
sleep 1
eval $(xdotool getwindowgeometry --shell $WID)
import -window root -crop ${WIDTH}x${HEIGHT}+${X}+${Y} "$VYK_ROOT/scan-page-on.png"
click '^button 2 ProtectionPushButton 1' 5 6 || exit 1
for i in $(seq 100); do "$H" GetProductState 'i4[]:20201' | grep -q 'bstr:"0"' && break; sleep 0.1; done
echo "virus guard $("$H" GetProductState 'i4[]:20201' | grep -o 'bstr:"[0-9]*"')"
sleep 1
import -window root -crop ${WIDTH}x${HEIGHT}+${X}+${Y} "$VYK_ROOT/scan-page-off.png"
kill $GUI; wait $GUI
true
)SH");
  std::string out;
  const int rc =
      vyk::test::sh("cd '" + top_.string() + "' && VYK_ROOT='" + dir_.string() + "' BIN='" +
                        vyk::test::bin_dir() + "' timeout 300 " +
                        vyk::test::under_x_server((top_ / "turnoff.sh").string()) + " 2>&1",
                    &out);
  if (const char* keep = std::getenv("VYK_KEEP_SHOTS"))
    vyk::test::sh("cp '" + dir_.string() + "'/scan-page-*.png '" + keep + "/'");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("virus guard bstr:\"0\""), std::string::npos) << out;
  EXPECT_TRUE(vyk::test::wait_for(
      [] {
        return Ctl({"dump", "state"}).find(" 10=0") != std::string::npos;
      },
      60000));
  ASSERT_NO_FATAL_FAILURE(SetVirusGuard(true));
}

// A staged update that no longer verifies switches malware protection off
// at the next start, and a good update brings it back.
TEST_F(DefinitionsMachine, AStagedUpdateThatDoesNotVerifyTurnsProtectionOffUntilAGoodOne) {
  vyk::test::update_list(*server_, kChannel, {}, {});  // nothing new meanwhile
  int st = -1;
  vyk::test::run_command(Tool("vyk-sc") + " stop VYKMONBL 2>&1", &st);
  ASSERT_EQ(st, 0);
  {
    std::fstream f(C("Karvesto/Data/vykmon.upd"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(200);
    f.put('\x5a');
  }
  const size_t log_at = Log().size();
  vyk::test::run_command(Tool("vyk-sc") + " start VYKMONBL 2>&1", &st);
  ASSERT_EQ(st, 0);
  EXPECT_TRUE(vyk::test::wait_for([] { return Product("20201") == "0"; }, 60000))
      << Product("20201");
  EXPECT_EQ(Product("7"), "0");
  EXPECT_NE(Log().find("Update data is invalid", log_at), std::string::npos);

  Publish(3, RandomPattern());
  std::string log;
  ASSERT_TRUE(UpdateCheck(&log)) << log;
  EXPECT_TRUE(vyk::test::wait_for([] { return Product("20201") == "1"; }, 60000));
  EXPECT_EQ(Product("7"), "3");
}

}  // namespace
