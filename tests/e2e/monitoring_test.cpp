// The monitoring engine of the running service over the core monitoring
// stand-in: policies and security data through ReloadSetting, and what the
// stand-in judges becoming messages. Policies are written by an
// independent Python writer of the policy frame and the stand-in's rule
// records; messages are read with GetMessageDetails and ElementTree.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <sstream>
#include <string>

#include "peers/control_client.h"
#include "platform/base/guid.h"
#include "platform/com/client.h"
#include "tests/e2e/policy_writer.h"
#include "tests/e2e/request_reader.h"
#include "tests/e2e/service_machine.h"
#include "tests/support/com.h"
#include "tests/support/commserver.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

using e2e::kPolicyPy;

// One GetMessageDetails answer read by ElementTree: the detection's fields
// and its Scan elements, one a line.
constexpr char kDetectionPy[] = R"PY(
import codecs, sys, xml.etree.ElementTree as ET
line = [l for l in open(sys.argv[1]).read().splitlines() if l.startswith('out 0 bstr:"')][0]
d = ET.fromstring(codecs.escape_decode(line[len('out 0 bstr:"'):-1].encode())[0].decode()).find('AvDetect')
t = lambda tag: (d.findtext(tag) or '').strip()
print('file', t('File'))
print('type', t('Type'), 'id', t('Id'), 'accuracy', t('Accuracy'))
print('marks', ' '.join(m for m in ('RealtimeScan', 'FullScan', 'QuickScan', 'OnSnapshot') if d.find(m) is not None))
print('process', t('FirstAccessingProcessImage'))
for s in d.find('ScanDescriptors').findall('Scan'):
    print('scan', s.get('Type'), s.get('Level'), s.get('Start'), s.get('On'))
)PY";

// An independent encoder of the core monitoring driver's event records
// (XDR: a kind word, then {int32 id; int32 value type; value} parameters),
// with struct. records.py OUT TIME SPEC...: one record a line in hex into
// OUT. A SPEC is "KIND NAME [ARG]", NAME a file below \Users\u (B):
//   det NAME [N]   a detection (rule 10201) of B; N of them with NAME%d
//   net            rules 10301 and 10302 from 10.1.2.3, remote port 8080
//   untrusted NAME rule 10000 for B
//   generic PATH   rule 10207 for the NT path PATH, with the one digest
//   full NAME TYPE rule 10219 of that type for B
//   badparam NAME  a detection whose type comes as a text first
//   answer NAME    a detection together with request answer 4242 (-3)
// Prints the generic name Python derives for the one digest.
constexpr char kRecordsPy[] = R"PY(
import base64, struct, sys
out, now, specs = sys.argv[2], int(sys.argv[3]), sys.argv[4:]
i32 = lambda v: struct.pack('>i', v)
def param(pid, kind, body): return i32(pid) + i32(kind) + body
def hyper(pid, v): return param(pid, 2, struct.pack('>q', v))
def int_(pid, v): return param(pid, 1, i32(v))
def units(pid, s): return param(pid, 12, i32(len(s)) + b''.join(i32(ord(c)) for c in s))
def ints(pid, v): return param(pid, 22, i32(len(v)) + b''.join(i32(x) for x in v))
def text(pid, s):
    b = s.encode()
    return param(pid, 11, i32(len(b)) + b + b'\0' * (-len(b) % 4))
A = '\\Device\\HarddiskVolume1\\Users\\u\\writer.exe'
B = lambda name: '\\Device\\HarddiskVolume1\\Users\\u\\' + name
DIGEST = [0x11111111, 0x2222, 0x333, 0x44]
def event(b, rules, type_=2, digest=DIGEST, extra=b''):
    return (i32(2) + extra + hyper(2, now) + hyper(3, 100) + hyper(4, 200) + hyper(7, now - 10**7) +
            units(6, A) + ints(8, [9, 9, 9, 9]) + units(35, b) + ints(36, digest) + int_(41, type_) +
            int_(42, 3) + text(43, 'Trojan.Test') + units(44, b) + ints(-1, rules))
lines = []
for spec in specs:
    w = spec.split(' ')
    if w[0] == 'det' and len(w) == 3:
        lines += [event(B(w[1] % n), [10201], digest=DIGEST[:3] + [n]) for n in range(int(w[2]))]
    elif w[0] == 'det': lines.append(event(B(w[1]), [10201]))
    elif w[0] == 'net':
        lines.append(i32(4) + units(6, A) + i32(59) + i32(3) + b''.join(i32(x) for x in (10, 1, 2, 3)) +
                     int_(63, 8080) + ints(-1, [10301, 10302]))
    elif w[0] == 'untrusted': lines.append(event(B(w[1]), [10000]))
    elif w[0] == 'generic': lines.append(event(w[1], [10207]))
    elif w[0] == 'full': lines.append(event(B(w[1]), [10219], type_=int(w[2])))
    elif w[0] == 'badparam': lines.append(event(B(w[1]), [10201], extra=text(41, 'two')))
    elif w[0] == 'answer': lines.append(event(B(w[1]), [10201]) + hyper(-3, 4242))
    else: sys.exit('unknown record ' + spec)
def superfasthash(b):
    m = 0xFFFFFFFF
    g16 = lambda o: b[o] | b[o + 1] << 8
    h, n = len(b), len(b) >> 2
    for i in range(n):
        h = (h + g16(4 * i)) & m
        t = ((g16(4 * i + 2) << 11) ^ h) & m
        h = ((h << 16) ^ t) & m
        h = (h + (h >> 11)) & m
    r, o = len(b) & 3, 4 * n
    if r == 3:
        h = (h + g16(o)) & m; h ^= (h << 16) & m; h ^= (b[o + 2] << 18) & m; h = (h + (h >> 11)) & m
    elif r == 2:
        h = (h + g16(o)) & m; h ^= (h << 11) & m; h = (h + (h >> 17)) & m
    elif r == 1:
        h = (h + b[o]) & m; h ^= (h << 10) & m; h = (h + (h >> 1)) & m
    h ^= (h << 3) & m; h = (h + (h >> 5)) & m; h ^= (h << 4) & m
    h = (h + (h >> 17)) & m; h ^= (h << 25) & m; h = (h + (h >> 6)) & m
    return h
open(out, 'w').write(''.join(l.hex() + '\n' for l in lines))
fid = '1,' + base64.b64encode(struct.pack('<4I', *DIGEST)).decode()
print('W64/RCP_Generic.A!%x' % superfasthash(fid.encode()))
)PY";

// A stored message's content read by ElementTree, on one line: a
// detection's file, type, id and marks; a network threat's address and
// its events (direction:port); an untrusted program's files.
constexpr char kMessagePy[] = R"PY(
import codecs, sys, xml.etree.ElementTree as ET
line = [l for l in open(sys.argv[1]).read().splitlines() if l.startswith('out 0 bstr:"')][0]
root = ET.fromstring(codecs.escape_decode(line[len('out 0 bstr:"'):-1].encode())[0].decode())
t = lambda e, tag: (e.findtext(tag) or '').strip()
if root.tag == 'NetworkThreat':
    print('net', t(root, 'RemoteIP'), ' '.join(t(e, 'Direction') + ':' + t(e, 'RemotePort') for e in root.iter('Event')))
elif root.tag == 'NotTrusted':
    print('untrusted', ' '.join(f.text.strip() for f in root.iter('File')))
else:
    d = root.find('AvDetect')
    marks = [m for m in ('RealtimeScan', 'FullScan', 'QuickScan', 'OnSnapshot') if d.find(m) is not None]
    print('det', t(d, 'File'), '|' + t(d, 'Type') + '|', t(d, 'Id'), ' '.join(marks))
)PY";

constexpr char kObject[] = "\\Device\\HarddiskVolume1\\Users\\u\\test.com";
constexpr char kWriter[] = "\\Device\\HarddiskVolume1\\Users\\u\\writer.exe";

class MonitoringMachine : public e2e::ServiceMachine {
 protected:
  // The product's folder named as the installer names it, so that
  // self-protection and the excluded files cover it from the first start.
  static void SetUpTestSuite() {
    start_ms_ = Now();
    Start("vyk-mon", {}, true, "vykmon", [] {
      Reg("set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' Path SZ 'C:\\Program "
          "Files\\Karvesto\\VYK3'");
    });
  }
  static void TearDownTestSuite() { Stop(); }

  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  static std::string Ctl(const std::vector<std::string>& args) {
    std::string reply;
    EXPECT_TRUE(vyk::peers::peer_control("vykmon", args, &reply)) << reply;
    return reply;
  }
  static std::string Hr(const std::string& out) {
    return out.substr(0, std::min<size_t>(out.size(), 13));
  }
  // Writes the policy onto C: and loads it; the call's answer.
  static std::string LoadPolicy(const std::string& revision,
                                const std::vector<std::string>& rules) {
    std::string args = "'" + C("Karvesto/policy.bin").string() + "' '" + revision + "'";
    for (const std::string& r : rules) args += " '" + r + "'";
    EXPECT_EQ(Python(kPolicyPy, "", args), "");
    return Hr(HostApi("ReloadSetting i4:2009 'bstr:C:\\Karvesto\\policy.bin'"));
  }
  static std::string LoadItem(int id, const std::string& bytes) {
    std::ofstream(C("Karvesto/item.bin"), std::ios::binary) << bytes;
    return Hr(HostApi("ReloadSetting i4:" + std::to_string(id) + " 'bstr:C:\\Karvesto\\item.bin'"));
  }
  // The test policy: exclusions first, then a verdict on writes while
  // Virus Guard is on, and self-protection.
  static std::vector<std::string> TestRules() {
    return {"1:7fe:0:0::EXCLUDED",
            "2:7fe:0:0::EXCLUDED_FILES",
            "3:7fe:0:0::EXCLUDED_SYSTEM_LOCATIONS",
            "4:7fe:0:0:EXCLUDED_PROCESSES:",
            "10201:8:10:2::",
            "5:8:20:3::SELF_PROTECTION"};
  }
  static std::string Report(const std::string& object = kObject,
                            const std::string& image = kWriter) {
    return Ctl({"report", "write", "77", "500", "9000", image, object});
  }
  static void Features(const std::string& ids, const std::string& values) {
    ASSERT_EQ(Hr(HostApi("ChangeProductState 'i4[]:" + ids + "' 'bstr[]:" + values + "'")),
              "hr 0x00000000");
  }
  // Virus Guard needs a base: the level 2 list (item 4001).
  static void VirusGuardOn() {
    ASSERT_EQ(LoadItem(4001, "list two"), "hr 0x00000000") << Log();
    Features("20201", "1");
    ASSERT_TRUE(vyk::test::wait_for(
        [] {
          return Ctl({"dump", "state"}).find(" 10=1") != std::string::npos;
        },
        60000))
        << Ctl({"dump", "state"}) << Log();
  }

  // The ids of the messages of a place.
  static std::set<int64_t> Ids(int32_t place) {
    const std::string out = HostApi("GetMessageList 'i4[]:" + std::to_string(place) + "' i8:0");
    std::set<int64_t> ids;
    const size_t at = out.find("i8[]:{");
    if (at == std::string::npos) return ids;
    const std::string list = out.substr(at + 6, out.find('}', at) - at - 6);
    const std::regex number("(-?[0-9]+)");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), number);
         it != std::sregex_iterator(); ++it)
      ids.insert(std::stoll((*it)[1]));
    return ids;
  }
  // Emits the records through the stand-in, a detection of `mark` last;
  // once its message is stored, the new messages of both places (the
  // mark's left out), read by kMessagePy, sorted. name gets the generic
  // name Python derives.
  static std::vector<std::string> EmitAndRead(const std::vector<std::string>& specs,
                                              const std::string& mark,
                                              std::string* name = nullptr) {
    const std::set<int64_t> before = Ids(kDetections), before_events = Ids(kEvents);
    std::string args = "'" + (top_ / "records.hex").string() + "' " +
                       std::to_string(116444736000000000 + Now() * 10000);
    for (const std::string& spec : specs) args += " '" + spec + "'";
    args += " 'det " + mark + "'";
    const std::string derived = Python(kRecordsPy, "", args);
    if (name) *name = derived.substr(0, derived.find('\n'));
    std::istringstream in(vyk::test::read_all(top_ / "records.hex"));
    for (std::string hex; std::getline(in, hex);) EXPECT_EQ(Ctl({"emit", hex}), "1");
    std::vector<std::string> out;
    const std::string marked = "det \\Device\\HarddiskVolume1\\Users\\u\\" + mark + " ";
    EXPECT_TRUE(vyk::test::wait_for(
        [&] {
          out.clear();
          bool seen = false;
          for (int32_t place : {kDetections, kEvents})
            for (int64_t id : Ids(place))
              if (!(place == kDetections ? before : before_events).count(id)) {
                std::string m = Python(kMessagePy, Details(id));
                if (!m.empty() && m.back() == '\n') m.pop_back();
                if (m.rfind(marked, 0) == 0)
                  seen = true;
                else
                  out.push_back(m);
              }
          return seen;
        },
        60000))
        << Log();
    std::sort(out.begin(), out.end());
    return out;
  }
  static constexpr int32_t kDetections = -2147483646, kEvents = -2147483641;

  static inline int64_t start_ms_ = 0;
};

TEST_F(MonitoringMachine, AWriteJudgedAtCBecomesOneMessageThatMergesAndIsQuarantined) {
  ASSERT_EQ(LoadPolicy("sreport_revision=7", TestRules()), "hr 0x00000000") << Log();
  VirusGuardOn();
  fs::create_directories(C("Users/u"));
  vyk::test::write_all(C("Users/u/test.com"), "X5O!P%@AP");
  ASSERT_EQ(Ctl({"verdicts", kObject, "Trojan.Test", "2", "3"}), "1");
  const std::set<int64_t> before = MessageIds();
  const int64_t reported = Now();
  EXPECT_EQ(Report(), "judged detected allowed");
  std::set<int64_t> ids;
  ASSERT_TRUE(
      vyk::test::wait_for([&] { return (ids = MessageIds()).size() == before.size() + 1; }, 60000))
      << Log();
  int64_t id = 0;
  for (int64_t i : ids)
    if (!before.count(i)) id = i;
  const std::string report = Python(kDetectionPy, Details(id));
  EXPECT_NE(report.find(std::string("file ") + kObject + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("type Trojan id Trojan.Test accuracy Exactly identified\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("marks RealtimeScan\n"), std::string::npos) << report;
  EXPECT_NE(report.find(std::string("process ") + kWriter + "\n"), std::string::npos) << report;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, std::regex("scan r 2 (\\d+) (\\d+)\n"))) << report;
  const int64_t start = std::stoll(m[1]), on = std::stoll(m[2]);
  EXPECT_GE(start, start_ms_ - 1000);
  EXPECT_LE(start, reported);
  EXPECT_GE(on, reported - 1000);
  EXPECT_LE(on, Now());

  // A second report merges into the same message.
  EXPECT_EQ(Report(), "judged detected allowed");
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        const std::string r = Python(kDetectionPy, Details(id));
        return std::count(r.begin(), r.end(), '\n') >= 6 &&
               r.find("scan r", r.find("scan r") + 1) != std::string::npos;
      },
      60000))
      << Python(kDetectionPy, Details(id));
  EXPECT_EQ(MessageIds().size(), before.size() + 1);

  ASSERT_EQ(Hr(HostApi("MoveToQuarantine 'i8[]:" + std::to_string(id) + "' i4:0")),
            "hr 0x00000000");
  EXPECT_FALSE(fs::exists(C("Users/u/test.com"))) << Log();
  const std::string listing = HostApi("GetQuarantine");
  EXPECT_NE(Bstrs(listing, 2).find("test.com"), std::string::npos) << listing;
}

// Records the driver writes, as a table of (records, the messages they
// leave). Each row ends with a detection of its own mark, so that once the
// mark's message is there every earlier record has been handled.
TEST_F(MonitoringMachine, EmittedRecordsBecomeTheirMessages) {
  std::string generic;
  const std::vector<std::string> two_paths =
      EmitAndRead({"generic \\Device\\HarddiskVolume1\\a\\x.exe", "generic C:\\elsewhere\\y.dll"},
                  "mark0.com", &generic);
  ASSERT_EQ(generic.rfind("W64/RCP_Generic.A!", 0), 0u) << generic;
  EXPECT_EQ(two_paths,
            (std::vector<std::string>{
                "det C:\\elsewhere\\y.dll |Generic malware| " + generic + " RealtimeScan",
                "det \\Device\\HarddiskVolume1\\a\\x.exe |Generic malware| " + generic +
                    " RealtimeScan"}));
  const std::string b = "\\Device\\HarddiskVolume1\\Users\\u\\";
  struct Row {
    const char* what;
    std::vector<std::string> specs;
    std::vector<std::string> messages;
    const char* log;
  } rows[] = {
      {"two network threats from one address merge",
       {"net"},
       {"net 10.1.2.3 1:8080 1:8080"},
       nullptr},
      {"an untrusted program", {"untrusted nt.exe"}, {"untrusted " + b + "nt.exe"}, nullptr},
      {"a full scan's detection of type 27",
       {"full f27.com 27"},
       {"det " + b + "f27.com || Trojan.Test FullScan"},
       "Full scan detected malware"},
      {"type 1 is skipped", {"full f1.com 1"}, {}, "skip 10219: file `"},
      {"a malformed parameter, the rest used",
       {"badparam bad.com"},
       {"det " + b + "bad.com |Trojan| Trojan.Test RealtimeScan"},
       "param 41: format parsing error"},
      {"an answer with rules answers only", {"answer ans.com"}, {}, nullptr},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(EmitAndRead(r.specs, "mark" + std::to_string(++n) + ".com"), r.messages);
    if (r.log) {
      EXPECT_NE(Log().find(r.log), std::string::npos) << r.log;
    }
  }
}

// 100 detections, then a marker through the driver: its progress event
// comes only once all 100 messages are stored (read at the event).
TEST_F(MonitoringMachine, AMarkerComesBackOnlyAfterTheDetectionsBeforeIt) {
  class AtMarker : public vyk::test::RecordingSink {
   public:
    void OnEvent(vyk::com::DISPID id, std::span<const VARIANT> args) override {
      if (id == 4 && args.size() == 6 && args[0].lVal == 8 && args[4].lVal == 42 && stored < 0)
        stored = static_cast<long>(Ids(kDetections).size());
      RecordingSink::OnEvent(id, args);
    }
    std::atomic<long> stored{-1};
  };
  auto sink = std::make_shared<AtMarker>();
  vyk::com::ConnectOptions o;
  o.class_name = "Karvesto.HostAPI";
  std::unique_ptr<vyk::com::Client> client;
  ASSERT_EQ(vyk::com::Client::connect(o, &client), S_OK);
  uint32_t cookie = 0;
  ASSERT_EQ(
      client->advise(*vyk::guid_parse(std::string_view("{13D878FC-DEAA-4971-B321-5D5046F2B38D}")),
                     sink, &cookie),
      S_OK);
  const size_t before = Ids(kDetections).size();
  Python(kRecordsPy, "",
         "'" + (top_ / "many.hex").string() + "' " +
             std::to_string(116444736000000000 + Now() * 10000) + " 'det many%d.com 100'");
  std::istringstream in(vyk::test::read_all(top_ / "many.hex"));
  std::vector<std::string> batch = {"emit"};
  for (std::string hex; std::getline(in, hex);) {
    batch.push_back(hex);
    if (batch.size() == 11) {
      EXPECT_EQ(Ctl(batch), "10");
      batch.resize(1);
    }
  }
  ASSERT_EQ(batch.size(), 1u);
  std::vector<vyk::com::Variant> args;
  args.push_back(vyk::com::Variant::i4(42));
  ASSERT_EQ(client->call("PostMarker", std::span<const VARIANT>(
                                           reinterpret_cast<const VARIANT*>(args.data()), 1)),
            S_OK);
  ASSERT_TRUE(vyk::test::wait_for([&] { return sink->stored >= 0; }, 120000)) << Log();
  EXPECT_EQ(static_cast<size_t>(sink->stored), before + 100);
}

// The antivirus driver: item 9100 gives it the process list (split at ';'
// as lines are) and the switch of feature 20219; its notices become
// detections named "AVDetect". A second list replaces the client.
TEST_F(MonitoringMachine, TheAntivirusDriverTakesTheProcessListAndItsNoticesBecomeDetections) {
  auto avd = [](const std::vector<std::string>& args) {
    std::string reply;
    EXPECT_TRUE(vyk::peers::peer_control("vykavd", args, &reply)) << reply;
    return reply;
  };
  // The list as Python's oracle of the compiled group reads it: which
  // names it holds.
  constexpr char kListPy[] = R"PY(
import os, re, sys
sys.path.insert(0, os.path.join(sys.argv[2], 'common', 'tests'))
import pattern_oracle
state = open(sys.argv[1]).read()
g = pattern_oracle.Group(bytes.fromhex(re.search(r'process-list [0-9]+ ([0-9a-f]*)', state).group(1)))
print(g.name, ' '.join('%s=%d' % (n or '(empty)', len(g.match(n))) for n in sys.argv[3:]))
)PY";
  struct Case {
    const char* list;
    const char* feature;
    const char* names;
    const char* enabled;
  } cases[] = {
      {"a.exe;;b.exe;", "1", "AV a.exe=1 (empty)=1 b.exe=1 c.exe=0\n", "enabled 1"},
      {"a.exe;b.exe;", "0", "AV a.exe=1 (empty)=0 b.exe=1 c.exe=0\n", "enabled 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Features("20219", c.feature);
    ASSERT_EQ(LoadItem(9100, c.list), "hr 0x00000000");
    std::string state;
    ASSERT_TRUE(vyk::test::wait_for(
        [&] {
          state = avd({"dump", "state"});
          return state.find(c.enabled) != std::string::npos &&
                 Python(kListPy, state,
                        std::string("'") + VYK_SOURCE_DIR_PATH + "' a.exe '' b.exe c.exe") ==
                     c.names;
        },
        60000))
        << state
        << Python(kListPy, state,
                  std::string("'") + VYK_SOURCE_DIR_PATH + "' a.exe '' b.exe c.exe");
    EXPECT_NE(state.find("channel connected"), std::string::npos) << state;
  }
  // Enabled again: one notice, one detection.
  Features("20219", "1");
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        return avd({"dump", "state"}).find("enabled 1") != std::string::npos;
      },
      60000));
  const std::set<int64_t> before = Ids(kDetections);
  const std::string file = "\\Device\\HarddiskVolume1\\Users\\u\\avd.com";
  ASSERT_EQ(avd({"notice", file}), "written");
  std::set<int64_t> now;
  ASSERT_TRUE(
      vyk::test::wait_for([&] { return (now = Ids(kDetections)).size() > before.size(); }, 60000))
      << Log();
  std::vector<std::string> added;
  for (int64_t id : now)
    if (!before.count(id)) added.push_back(Python(kMessagePy, Details(id)));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].rfind("det " + file + " ", 0), 0u) << added[0];
  EXPECT_NE(added[0].find(" AVDetect "), std::string::npos) << added[0];
}

// What the test policy monitors, on the policy and Virus Guard of the
// test before: exclusions by file, folder and program leave the write
// alone, and so does Virus Guard off.
TEST_F(MonitoringMachine, ExclusionsAndVirusGuardDecideWhatIsJudged) {
  auto settles = [](const std::string& want, const std::string& object, const std::string& image) {
    std::string got;
    const bool ok = vyk::test::wait_for(
        [&] { return (got = Report(object, image)).find(want) != std::string::npos; }, 60000);
    EXPECT_TRUE(ok) << want << ": " << got;
  };
  const std::string folder = "\\Device\\HarddiskVolume1\\Users\\u";
  struct Case {
    const char* name;
    std::string list, item;
  } cases[] = {
      {"the file in list 2", "2", kObject},
      {"its folder in list 2", "2", folder},
      {"the writer in list 5", "5", kWriter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Hr(HostApi("SetFileList i4:" + c.list + " 'bstr[]:" + c.item + "' 'bool[]:true'")),
              "hr 0x00000000");
    settles("not-judged", kObject, kWriter);
    ASSERT_EQ(Hr(HostApi("SetFileList i4:" + c.list + " 'bstr[]:' 'bool[]:'")), "hr 0x00000000");
    settles("judged detected", kObject, kWriter);
  }
  Features("20201", "0");
  settles("not-judged", kObject, kWriter);
  VirusGuardOn();
  settles("judged detected", kObject, kWriter);
}

// Self-protection: a rule that refuses writes to SELF_PROTECTION while
// option 20 is on. The product's folder is also one of the excluded files
// (the default rows), and the walk ends at the first rule that leaves an
// operation alone, so the refusal comes ahead of the exclusions.
TEST_F(MonitoringMachine, SelfProtectionRefusesWritesBelowTheProductFolderWhileItIsOn) {
  std::vector<std::string> rules = TestRules();
  rules.insert(rules.begin(), rules.back());
  rules.pop_back();
  ASSERT_EQ(LoadPolicy("sreport_revision=11", rules), "hr 0x00000000") << Log();
  const std::string product =
      "\\Device\\HarddiskVolume1\\Program Files\\Karvesto\\VYK3\\vykgui.exe";
  const std::string log = "\\Device\\HarddiskVolume1\\Karvesto\\log\\service.log";
  auto settles = [](const std::string& object, const std::string& want) {
    std::string got;
    EXPECT_TRUE(vyk::test::wait_for(
        [&] { return (got = Report(object)).find(want) != std::string::npos; }, 60000))
        << object << ": " << want << ", got " << got << "\n"
        << Ctl({"dump", "groups"});
  };
  Features("20213", "1");
  settles(product, "denied");
  settles(log, "denied");
  EXPECT_EQ(Report().find("denied"), std::string::npos) << "outside the product's folders";
  Features("20213", "0");
  settles(product, "allowed");
  settles(log, "allowed");
}

// The policy through ReloadSetting, case by case on the policy in force:
// what the stand-in holds (its data of kind 0) and the revision
// GetMetricValue answers.
TEST_F(MonitoringMachine, APolicyThroughReloadSettingLoadsByItsRevisionAndOnlyForAnAdministrator) {
  auto held = [] {
    const std::string data = Ctl({"dump", "data"});
    const size_t at =
        data.find("\n0 ") == std::string::npos ? data.find("0 ") : data.find("\n0 ") + 1;
    return at == std::string::npos ? std::string()
                                   : data.substr(at + 2, data.find('\n', at) - at - 2);
  };
  auto metric = [] {
    std::smatch m;
    const std::string out = HostApi("GetMetricValue i4:0");
    return std::regex_search(out, m, std::regex("out 0 [a-z0-9]+:\"?(-?[0-9]+)")) ? m[1].str()
                                                                                  : out;
  };
  auto file_hex = [] {
    std::string out;
    static const char* digits = "0123456789abcdef";
    for (unsigned char c : vyk::test::read_all(C("Karvesto/policy.bin")))
      out += {digits[c >> 4], digits[c & 15]};
    return out;
  };
  auto set_data_count = [] {
    const std::string log = Ctl({"dump", "requests"});
    size_t n = 0;
    for (size_t at = log.find("80006008 "); at != std::string::npos;
         at = log.find("80006008 ", at + 1))
      ++n;
    return n;
  };

  ASSERT_EQ(LoadPolicy("sreport_revision=8", TestRules()), "hr 0x00000000");
  const std::string eight = file_hex();
  EXPECT_EQ(held(), eight) << "byte for byte";
  EXPECT_EQ(metric(), "8");

  // Delayed from the revision in force: answered, not sent.
  ASSERT_EQ(LoadPolicy("sreport_delayed_from=8,sreport_revision=9", TestRules()), "hr 0x00000000");
  EXPECT_EQ(held(), eight);
  EXPECT_EQ(metric(), "8");

  // Refused by the driver (the address group's and the policy's loads):
  // the policy in force stays, and its revision.
  Ctl({"fail-next", "80006008"});
  Ctl({"fail-next", "80006008"});
  LoadPolicy("sreport_revision=10", TestRules());
  EXPECT_EQ(held(), eight);
  EXPECT_EQ(metric(), "8");

  // As uid 65534: refused before anything reaches the driver.
  const size_t before = set_data_count();
  EXPECT_EQ(Hr(HostApi("ReloadSetting i4:2009 'bstr:C:\\Karvesto\\policy.bin'", 65534)),
            "hr 0x80070005");
  EXPECT_EQ(set_data_count(), before);
  EXPECT_EQ(metric(), "8");

  // Without a metadata record, or with one whose texts lie past the blob:
  // loaded, revision 0.
  for (const char* revision : {"-", "!sreport_revision=12"}) {
    SCOPED_TRACE(revision);
    ASSERT_EQ(LoadPolicy("sreport_revision=9", TestRules()), "hr 0x00000000");
    ASSERT_EQ(metric(), "9");
    ASSERT_EQ(LoadPolicy(revision, TestRules()), "hr 0x00000000");
    EXPECT_EQ(held(), file_hex());
    EXPECT_EQ(metric(), "0");
  }
}

// The level 2 list is an anti-virus base: its revision from ReloadSetting
// (-1) goes into the second list revision and the scans start; a list the
// driver refuses zeroes all three, and the scans refuse again.
TEST_F(MonitoringMachine, TheLevelTwoListThroughReloadSettingIsAnAntiVirusBase) {
  const std::regex number("-?[0-9]+");
  auto lists = [&] {
    const std::string text = Product("-65505");  // ListsRevision
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), number);
         it != std::sregex_iterator(); ++it)
      out.push_back(it->str());
    return out;
  };
  ASSERT_EQ(LoadItem(4001, "list two"), "hr 0x00000000");
  const std::vector<std::string> loaded = lists();
  ASSERT_EQ(loaded.size(), 3u) << Product("-65505");
  EXPECT_TRUE(loaded[1] == "-1" || loaded[1] == "4294967295") << Product("-65505");
  EXPECT_EQ(Hr(HostApi("StartFullScan ui4:4242 ui4:2")), "hr 0x00000000");
  EXPECT_EQ(Hr(HostApi("StopFullScan ui4:4242")), "hr 0x00000000");

  // With a base, Virus Guard comes on and stays on, and no notice that it
  // failed is stored.
  auto notices = [] { return HostApi("GetMessageList 'i4[]:-2147483644' i8:0"); };
  Features("20201", "0");
  const std::string before = notices();
  VirusGuardOn();
  EXPECT_EQ(Product("20201"), "1");
  EXPECT_EQ(notices(), before);

  Ctl({"fail-next", "80006008"});
  LoadItem(4001, "list two");
  EXPECT_EQ(lists(), (std::vector<std::string>{"0", "0", "0"})) << Product("-65505");
  EXPECT_EQ(Hr(HostApi("StartFullScan ui4:4243 ui4:2")), "hr 0x80004004") << "E_ABORT";
}

// The service installed from a folder of its own that holds no security
// data file: the engine fails, tells the user and turns Virus Guard off,
// and the service runs on.
class NoSecurityDataMachine : public e2e::ServiceMachine {
 protected:
  static void SetUpTestSuite() {
    char folder[] = "/tmp/vyk-nopsf-program-XXXXXX";
    if (!::mkdtemp(folder)) {
      setup_error_ = "no program folder";
      return;
    }
    ::chmod(folder, 0755);
    program_ = std::string(folder) + "/vykmon";
    Start("vyk-nopsf", {}, true, program_, [] {
      std::error_code ec;
      fs::copy_file(vyk::test::bin_dir() + "/vykmon", program_, ec);
      if (ec) setup_error_ = ec.message();
    });
  }
  static void TearDownTestSuite() {
    Stop();
    std::error_code ec;
    if (!program_.empty()) fs::remove_all(fs::path(program_).parent_path(), ec);
  }
  static std::string Program() { return program_; }
  static inline std::string program_;
};

TEST_F(NoSecurityDataMachine, TheEngineFailsAndTheServiceRunsOn) {
  ASSERT_FALSE(fs::exists(fs::path(Program()).parent_path() / "VYKMON.psf"));
  EXPECT_EQ(HostApi("GetClientID").substr(0, 13), "hr 0x00000000");
  EXPECT_EQ(Product("20201"), "0");
  // The notice that malware protection is off, stored.
  std::string list;
  EXPECT_TRUE(vyk::test::wait_for(
      [&] {
        list = HostApi("GetMessageList 'i4[]:-2147483644' i8:0");
        const std::regex number("([0-9]{4,})");
        for (auto it = std::sregex_iterator(list.begin(), list.end(), number);
             it != std::sregex_iterator(); ++it)
          if (Details(std::stoll((*it)[1])).find("Malware protection is temporarily disabled") !=
              std::string::npos)
            return true;
        return false;
      },
      60000))
      << list << Log();
  // Pending for the next start, in the database.
  fs::path db;
  for (const auto& e : fs::directory_iterator(C("Karvesto")))
    if (e.path().extension() == ".rdb") db = e.path();
  const std::string rows = vyk::test::decipher_and_query(
      db, top_ / "clear.db", "Tiqo7Lm#Rv3e!Zanu-Keb9?Wos2Yp&Xd",
      "select hex(value) from config where name = 'AVEngineFailPending';");
  EXPECT_NE(rows.find("\n01000000"), std::string::npos) << rows;
  // The start stopped at the security data file: the environment went to
  // the driver, the file and the groups after it did not; the exclusions
  // come later, with the switches the start sends.
  std::string raw;
  ASSERT_TRUE(vyk::peers::peer_control("vykmon", {"dump", "requests"}, &raw)) << raw;
  std::istringstream in(
      Python(e2e::kRequestReaderPy, raw, std::string("'") + VYK_SOURCE_DIR_PATH + "'"));
  std::string loads;
  for (std::string l; std::getline(in, l);)
    if (l.rfind("env ", 0) == 0 || l.rfind("data ", 0) == 0 || l.rfind("group ", 0) == 0)
      loads += l.substr(0, l.find(' ', l.find(' ') + 1)) + "\n";
  EXPECT_EQ(loads,
            "env BOOT_DRIVE=C:|WINDOWS_DIR=C:\\Windows\ngroup EXCLUDED_PROCESSES\ngroup "
            "EXCLUDED_FILES\n");
}

// The staged update as the engine applies it at a start: the update is
// installed by an update check from the server's stand-in, then the service
// is restarted and its loader takes the staged container's items in type
// order, the policy last. What reached the driver is told by the sha256 of
// each item in the stand-in's request log.
class StagedUpdateMachine : public e2e::ServiceMachine {
 protected:
  static constexpr char kHost[] = "comm.karvesto.net";
  static constexpr char kChannel[] = "3.2-b3";

  static void SetUpTestSuite() {
    Start("vyk-staged", {}, true, "vykmon", [] {
      server_ = new vyk::test::CommServer;
      setup_error_ = server_->Start(top_ / "commserver", "");
      if (setup_error_.empty()) server_->Install(dir_, {kHost});
    });
    if (!setup_error_.empty()) return;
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

  struct Item {
    int id, word;  // the record's type and its second word (the item's revision)
    std::string bytes;
  };
  static std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
  }
  static std::string Sha(const std::string& bytes) {
    const fs::path f = top_ / "item.sha";
    vyk::test::write_all(f, bytes);
    return vyk::test::run_command("sha256sum '" + f.string() + "' | cut -d' ' -f1").substr(0, 64);
  }
  // Publishes the container of revision rev, installs it by an update
  // check, restarts the service, and answers the "data KIND SIZE SHA" lines
  // the restart sent.
  static std::vector<std::string> InstallAndRestart(int rev, const std::vector<Item>& items) {
    Json::Value c;
    c["op"] = "update_container";
    c["channel"] = kChannel;
    c["revision"] = rev;
    auto add = [&c](int id, int word, const std::string& key, const std::string& v) {
      Json::Value r;
      r["id"] = id, r["kind"] = word, r[key] = v;
      c["records"].append(r);
    };
    add(0, rev, "text", kChannel);
    for (const Item& i : items) add(i.id, i.word, "hex", Hex(i.bytes));
    server_->Control(c);
    vyk::test::update_list(*server_, kChannel, {rev}, {});
    std::string log;
    EXPECT_TRUE(UpdateCheck(&log)) << log;
    const size_t from = Decoded().size();
    int st = -1;
    vyk::test::run_command(Tool("vyk-sc") + " stop VYKMONBL 2>&1", &st);
    std::vector<std::string> out;
    EXPECT_TRUE(vyk::test::wait_for(
        [&] {
          out.clear();
          const std::vector<std::string> r = Decoded();
          bool started = false;
          for (size_t i = from; i < r.size(); ++i) {
            if (r[i].rfind("data ", 0) == 0) out.push_back(r[i]);
            if (r[i].rfind("group EXCLUDED_FILES", 0) == 0) started = true;
          }
          // The next call starts the service again.
          return started || (HostApi("GetClientID"), false);
        },
        120000))
        << Log();
    return out;
  }
  static std::vector<std::string> Decoded() {
    std::string raw;
    EXPECT_TRUE(vyk::peers::peer_control("vykmon", {"dump", "requests"}, &raw)) << raw;
    std::istringstream in(
        Python(e2e::kRequestReaderPy, raw, std::string("'") + VYK_SOURCE_DIR_PATH + "'"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static bool Sent(const std::vector<std::string>& lines, int kind, const std::string& bytes) {
    const std::string want =
        "data " + std::to_string(kind) + " " + std::to_string(bytes.size()) + " " + Sha(bytes);
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  }
  static std::string AVBaseRevision() {
    fs::path db;
    for (const auto& e : fs::directory_iterator(C("Karvesto")))
      if (e.path().extension() == ".rdb") db = e.path();
    const std::string rows = vyk::test::decipher_and_query(
        db, top_ / "clear.db", "Tiqo7Lm#Rv3e!Zanu-Keb9?Wos2Yp&Xd",
        "select hex(value) from config where name = 'AVBaseRevision';");
    return rows.substr(rows.find('\n') + 1);
  }
  static std::string Policy(int revision) {
    const fs::path f = top_ / "policy.bin";
    EXPECT_EQ(Python(kPolicyPy, "",
                     "'" + f.string() + "' sreport_revision=" + std::to_string(revision) +
                         " 1:7fe:0:0::EXCLUDED"),
              "");
    return vyk::test::read_all(f);
  }

  static inline vyk::test::CommServer* server_ = nullptr;
};

// An item that fails (a signature table item shorter than its header)
// stops the items of higher types and the policy; Virus Guard stays off.
TEST_F(StagedUpdateMachine, AFailingItemStopsTheLaterOnesAndThePolicy) {
  const std::string policy = Policy(31);
  const std::vector<std::string> sent = InstallAndRestart(1, {{2009, 1, policy},
                                                              {4020, 1, "settings one"},
                                                              {4010, 1, "too short for a table"},
                                                              {4001, 1, "list one"},
                                                              {1000, 1, "parameters one"}});
  std::string all;
  for (const std::string& l : sent) all += l + "\n";
  EXPECT_TRUE(Sent(sent, 4, "parameters one")) << all;
  EXPECT_TRUE(Sent(sent, 1, "list one")) << all;
  EXPECT_FALSE(Sent(sent, 5, "settings one")) << all;
  EXPECT_FALSE(Sent(sent, 0, policy)) << all;
  EXPECT_EQ(Product("20201"), "0");
}

// Of two records of one type only the later one is applied, and anti-virus
// parameters of revision -1 leave the stored revision as it was.
TEST_F(StagedUpdateMachine, TheLaterOfTwoRecordsOfATypeAndParametersOfRevisionMinusOne) {
  const std::string policy = Policy(32);
  const std::vector<std::string> sent = InstallAndRestart(2, {{4001, 2, "list first"},
                                                              {1000, -1, "parameters two"},
                                                              {4001, 2, "list second"},
                                                              {2009, 2, policy}});
  std::string all;
  for (const std::string& l : sent) all += l + "\n";
  const std::string installed = AVBaseRevision();
  EXPECT_TRUE(Sent(sent, 4, "parameters two")) << all;
  EXPECT_TRUE(Sent(sent, 1, "list second")) << all;
  EXPECT_FALSE(Sent(sent, 1, "list first")) << all;
  EXPECT_TRUE(Sent(sent, 0, policy)) << all;
  EXPECT_EQ(installed, "02000000\n") << "the installed update's revision, kept over the restart";
}

}  // namespace
