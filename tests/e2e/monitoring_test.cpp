// The monitoring engine of the running service over the core monitoring
// stand-in: policies and security data through ReloadSetting, and what the
// stand-in judges becoming messages. Policies are written by an
// independent Python writer of the policy frame and the stand-in's rule
// records; messages are read with GetMessageDetails and ElementTree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "peers/control_client.h"
#include "tests/e2e/policy_writer.h"
#include "tests/e2e/service_machine.h"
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

constexpr char kObject[] = "\\Device\\HarddiskVolume1\\Users\\u\\test.com";
constexpr char kWriter[] = "\\Device\\HarddiskVolume1\\Users\\u\\writer.exe";

class MonitoringMachine : public e2e::ServiceMachine {
 protected:
  static void SetUpTestSuite() {
    start_ms_ = Now();
    Start("vyk-mon", {}, true);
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

  // Without a metadata record: loaded, revision 0.
  ASSERT_EQ(LoadPolicy("-", TestRules()), "hr 0x00000000");
  EXPECT_EQ(held(), file_hex());
  EXPECT_EQ(metric(), "0");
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

  Ctl({"fail-next", "80006008"});
  LoadItem(4001, "list two");
  EXPECT_EQ(lists(), (std::vector<std::string>{"0", "0", "0"})) << Product("-65505");
  EXPECT_EQ(Hr(HostApi("StartFullScan ui4:4243 ui4:2")), "hr 0x80004004") << "E_ABORT";
}

}  // namespace
