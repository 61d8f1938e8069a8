// Restoration analysis and the snapshot questions of the running service
// on a booted machine: snapprov with three undo snapshots and one restore
// snapshot, detection messages planted with MsgAddLocalMessage, calls
// through vyk-hostapi, message contents read with Python's ElementTree and
// snapprov's call record.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "tests/e2e/service_machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;
using vyk::test::run_command;

namespace {

constexpr int64_t kEpoch = 116444736000000000;  // 1970 as a FILETIME

// The Latest element of the report in a GetMessageDetails answer, one field
// a line, and the exclusion fields.
constexpr char kLatestPy[] = R"PY(
import codecs, sys, xml.etree.ElementTree as ET
line = [l for l in open(sys.argv[1]).read().splitlines() if l.startswith('out 0 bstr:"')][0]
text = codecs.escape_decode(line[len('out 0 bstr:"'):-1].encode())[0].decode()
d = ET.fromstring(text).find('AvDetect')
l = d.find('Analyzed/Latest')
if l is None:
    print('no latest')
else:
    for tag in ('Provider', 'Uid', 'Snapshot', 'Name', 'Created', 'Path'):
        e = l.find(tag)
        print(tag, '-' if e is None else (e.text or '').strip())
for tag in ('ExclusionReason', 'ExclusionComment'):
    e = d.find(tag)
    if e is not None: print(tag, (e.text or '').strip())
)PY";

// The kind-6 progress events of a --events run: tasks, current task, task
// name, and the snapshots of the item as ElementTree reads them.
constexpr char kSnapshotEventsPy[] = R"PY(
import codecs, re, sys, xml.etree.ElementTree as ET
for line in open(sys.argv[1]).read().splitlines():
    m = re.match(r'event 4 i4:6 i4:(-?\d+) i4:(-?\d+) bstr:"((?:[^"\\]|\\.)*)" i4:(-?\d+) bstr:"((?:[^"\\]|\\.)*)"$', line)
    if not m: continue
    name = codecs.escape_decode(m.group(3).encode())[0].decode()
    item = codecs.escape_decode(m.group(5).encode())[0].decode()
    out = [m.group(1), m.group(2), name or '-', m.group(4)]
    if item:
        root = ET.fromstring(item)
        out.append(root.tag)
        for s in root.findall('RestoreSnapshot'):
            out.append('/'.join((s.find(t).text or '').strip() for t in ('Provider', 'Snapshot', 'Name', 'Created')))
    print(*out)
)PY";

class RestorationMachine : public e2e::ServiceMachine {
 protected:
  static void SetUpTestSuite() {
    Start("vyk-restore", {"SVC.QueryUndoSnapshots /R", "SVC.QueryRestoreSnapshots /F",
                          "SVC.QueryFile /Q %1", "SVC.Exclude /E %1", "SVC.Cleanup /S"});
    if (!booted_) return;
    Reg("set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' Path SZ 'C:\\Karvesto'");
    fs::create_directories(C("QT"));
    // Undo snapshots A1 < B2 < C3, restore snapshot D4; the file has a
    // copy in every one but B2, the recovery program only in A1.
    Snapshot("a", "A1", "Alpha", 131000000000000000, "undo", true);
    Snapshot("b", "B2", "Beta", 132000000000000000, "undo", false);
    Snapshot("c", "C3", "Gamma", 133000000000000000, "undo", true);
    Snapshot("d", "D4", "Delta", 134000000000000000, "restore", true);
    fs::create_directories(Provider("snapshots/a/C/Karvesto"));
    std::ofstream(Provider("snapshots/a/C/Karvesto/VYKRCVR.EXE")) << "recovery";
  }
  static void TearDownTestSuite() { Stop(); }

  static void Snapshot(const std::string& dir, const std::string& id, const std::string& name,
                       int64_t created, const std::string& kind, bool copy) {
    fs::create_directories(Provider("snapshots/" + dir + "/C/QT"));
    std::ofstream(Provider("snapshots/" + dir + "/snapshot.ini"))
        << "id=" << id << "\nname=" << name << "\ncreated=" << created << "\nkind=" << kind << "\n";
    if (copy) std::ofstream(Provider("snapshots/" + dir + "/C/QT/EVIL.EXE")) << "a copy in " << id;
  }
  static void Restart() {
    int st = -1;
    run_command(Tool("vyk-sc") + " stop VYKMONBL 2>&1", &st);
    ASSERT_EQ(HostApi("GetClientID").rfind("hr 0x00000000", 0), 0u) << Log();
  }
  static std::string Latest(int64_t id) { return Python(kLatestPy, Details(id)); }
  static std::string Parameter(const std::string& id) {
    std::smatch m;
    const std::string out = HostApi("GetProductState 'i4[]:" + id + "'");
    return std::regex_search(out, m, std::regex("bstr:\"([^\"]*)\"\\}")) ? m[1].str() : out;
  }
  static uint32_t Pending(const std::string& ids) {
    std::smatch m;
    const std::string out = HostApi("GetSecurityAnalysisStatus 'i8[]:" + ids + "'");
    EXPECT_TRUE(std::regex_search(out, m, std::regex("out 0 ui4:([0-9]+)"))) << out;
    return m.empty() ? 0 : uint32_t(std::stoul(m[1]));
  }
  // The ids of the notices shown (place 0x80000005) whose text contains `part`.
  static std::vector<int64_t> Notices(const std::string& part) {
    std::vector<int64_t> out;
    const std::string list = HostApi("GetMessageList 'i4[]:-2147483643' i8:0");
    std::regex number("(-?[0-9]+)");
    const size_t at = list.find("i8[]:{");
    if (at == std::string::npos) return out;
    const std::string ids = list.substr(at + 6, list.find('}', at) - at - 6);
    for (auto it = std::sregex_iterator(ids.begin(), ids.end(), number);
         it != std::sregex_iterator(); ++it)
      if (Details(std::stoll((*it)[1])).find(part) != std::string::npos)
        out.push_back(std::stoll((*it)[1]));
    return out;
  }
  static std::string UserStatus(int64_t id) {
    std::smatch m;
    const std::string d = Details(id);
    return std::regex_search(d, m, std::regex("out 9 i4:(-?[0-9]+)")) ? m[1].str() : d;
  }
  static std::string Calls() { return vyk::test::read_all(Provider("calls.log")); }
};

TEST_F(RestorationMachine,
       DetectionsAreAnalysedAgainstTheSnapshotsAndTheProvidersAnswerTheService) {
  vyk::test::write_all(C("QT/EVIL.EXE"), "evil");
  vyk::test::write_all(C("QT/LOCKED.EXE"), "locked");
  const int64_t evil = Plant(Detection("\\Device\\HarddiskVolume1\\QT\\EVIL.EXE"));
  const int64_t locked = Plant(Detection("C:\\QT\\LOCKED.EXE", "<Locked/>"));
  std::string ids = std::to_string(evil) + "," + std::to_string(locked);
  // More of the same, so that the analysis outlasts the checks below.
  std::vector<int64_t> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(Plant(Detection("\\Device\\HarddiskVolume1\\QT\\EVIL.EXE",
                                   "<Object>" + std::to_string(i) + "</Object>")));
    ids += "," + std::to_string(more.back());
  }
  EXPECT_EQ(Latest(evil), "no latest\n");

  // Slow provider answers: the reports are pending after the restart.
  std::ofstream(Provider("control")) << "sleep Q 5000\n";
  Restart();
  EXPECT_GT(Pending(ids), 0u) << Log();
  // Killed in the middle of the analysis: the reports still wait at the
  // next start, and are analysed then.
  int st = -1;
  std::smatch m;
  const std::string query = run_command(Tool("vyk-sc") + " query VYKMONBL 2>&1", &st);
  ASSERT_TRUE(std::regex_search(query, m, std::regex("PID +: ([0-9]+)"))) << query;
  run_command("kill -9 " + m[1].str(), &st);
  EXPECT_GT(Pending(ids), 0u) << Log();
  ASSERT_TRUE(vyk::test::wait_for([&] { return Pending(ids) == 0; }, 120000)) << Log();
  fs::remove(Provider("control"));
  for (int64_t id : more)
    EXPECT_NE(Latest(id).find("Snapshot B2\n"), std::string::npos) << Latest(id);
  const int64_t created = (132000000000000000 - kEpoch) / 10000;
  // The copies are not judged here: the newest snapshot without one.
  EXPECT_EQ(Latest(evil),
            "Provider Snap Provider\nUid {snapprov}\nSnapshot B2\nName Beta\nCreated " +
                std::to_string(created) + "\nPath -\nExclusionReason -1\nExclusionComment \n");
  // The locked one was quarantined at the start.
  EXPECT_FALSE(fs::exists(C("QT/LOCKED.EXE")));
  EXPECT_EQ(Notices("Pending repair operations have been successfully completed").size(), 1u);
  // The recovery program lies in undo snapshot A1, never processed.
  EXPECT_EQ(Parameter("-65503"), "1");
  const std::vector<int64_t> notice = Notices("Completion of the Full Restore operation");
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(UserStatus(notice[0]), "1");

  // With feature 20214 off a waiting report is dropped at the start.
  ASSERT_EQ(HostApi("ChangeProductState 'i4[]:20214' 'bstr[]:0'").rfind("hr 0x00000000", 0), 0u);
  const int64_t dropped =
      Plant(Detection("\\Device\\HarddiskVolume1\\QT\\EVIL.EXE", "<Object>again</Object>"));
  Restart();
  EXPECT_EQ(Pending(std::to_string(dropped)), 0u);
  EXPECT_EQ(Latest(dropped), "no latest\n");
  EXPECT_NE(Log().find("Recovery monitor option is off - dropping"), std::string::npos);
  ASSERT_EQ(HostApi("ChangeProductState 'i4[]:20214' 'bstr[]:1'").rfind("hr 0x00000000", 0), 0u);

  // The snapshot lists, both kinds, with their dates as Unix ms.
  std::string out = HostApi("QuerySnapshots i4:0");
  ASSERT_EQ(out.rfind("hr 0x00000000", 0), 0u) << out;
  EXPECT_EQ(Bstrs(out, 0), "{snapprov}\n{snapprov}\n{snapprov}\n");
  EXPECT_EQ(Bstrs(out, 1), "A1\nB2\nC3\n");
  EXPECT_EQ(Bstrs(out, 3), "Alpha\nBeta\nGamma\n");
  EXPECT_NE(out.find("out 2 i8[]:{" + std::to_string((131000000000000000 - kEpoch) / 10000) + "," +
                     std::to_string(created) + ","),
            std::string::npos)
      << out;
  out = HostApi("QuerySnapshots i4:1");
  EXPECT_EQ(Bstrs(out, 1), "D4\n") << out;
  // The list as progress events: a first one, then the provider's.
  out = HostApi("--events 5 QuerySnapshotsAsync i4:0");
  EXPECT_EQ(out.rfind("hr 0x00000000", 0), 0u) << out;
  const std::string c3 = std::to_string((133000000000000000 - kEpoch) / 10000);
  EXPECT_EQ(Python(kSnapshotEventsPy, out),
            "1 0 - 100\n"
            "1 1 {snapprov} 100 RestoreSnapshotsReport {snapprov}/A1/Alpha/" +
                std::to_string((131000000000000000 - kEpoch) / 10000) + " {snapprov}/B2/Beta/" +
                std::to_string(created) + " {snapprov}/C3/Gamma/" + c3 + "\n")
      << out;
  // Whether a snapshot holds the file.
  out = HostApi(
      "QueryFilePresence bstr:{snapprov} bstr:A1 'bstr:\\Device\\HarddiskVolume1\\QT\\EVIL.EXE'");
  EXPECT_NE(out.find("out 0 i4:-1"), std::string::npos) << out;
  out = HostApi(
      "QueryFilePresence bstr:{snapprov} bstr:B2 'bstr:\\Device\\HarddiskVolume1\\QT\\EVIL.EXE'");
  EXPECT_NE(out.find("out 0 i4:0"), std::string::npos) << out;

  // Processed or declined everywhere: no snapshot is looked into, the
  // parameter is "0" and the notice deleted.
  for (const char* key : {"A1", "C3"})
    Reg(std::string("set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Recovery\\") + key +
        "{snapprov}' Status DWORD 2");
  Reg("set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Recovery\\B2{snapprov}' Status DWORD 5");
  fs::remove(Provider("calls.log"));
  Restart();
  ASSERT_TRUE(vyk::test::wait_for([&] { return Parameter("-65503") == "0"; }, 30000))
      << Parameter("-65503");
  EXPECT_EQ(Calls().find("VYKRCVR"), std::string::npos) << Calls();
  EXPECT_NE(Calls().find("\"/R\""), std::string::npos) << Calls();
  EXPECT_TRUE(Notices("Completion of the Full Restore operation").empty());
  EXPECT_EQ(UserStatus(notice[0]), "2");

  // No snapshot at all: E_FAIL.
  fs::rename(Provider("snapshots"), Provider("gone"));
  EXPECT_EQ(HostApi("QuerySnapshots i4:0").rfind("hr 0x80004005", 0), 0u);
  fs::rename(Provider("gone"), Provider("snapshots"));

  // Exclusion: the file enabled once in list 2, the message's fields set.
  ASSERT_EQ(HostApi("SetFileList i4:2 'bstr[]:\\DEVICE\\HARDDISKVOLUME1\\QT\\evil.exe' 'bool[]:0'")
                .rfind("hr 0x00000000", 0),
            0u);
  ASSERT_EQ(
      HostApi("AddToExcludedList 'i8[]:" + std::to_string(evil) + "'").rfind("hr 0x00000000", 0),
      0u);
  out = HostApi("GetFileList i4:2");
  EXPECT_EQ(Bstrs(out, 1), "\\DEVICE\\HARDDISKVOLUME1\\QT\\evil.exe\n") << out;
  EXPECT_NE(out.find("out 0 var[]:{bool:-1}"), std::string::npos) << out;
  ASSERT_EQ(HostApi("AddToExcludedListWithComment 'i8[]:" + std::to_string(evil) +
                    "' i4:2 'bstr:not a threat'")
                .rfind("hr 0x00000000", 0),
            0u);
  EXPECT_EQ(Bstrs(HostApi("GetFileList i4:2"), 1), "\\DEVICE\\HARDDISKVOLUME1\\QT\\evil.exe\n");
  EXPECT_NE(Latest(evil).find("ExclusionReason 2\nExclusionComment not a threat\n"),
            std::string::npos)
      << Latest(evil);
  // A network threat's address is appended to the trusted hosts.
  const int64_t threat =
      Plant("<NetworkThreat><RemoteIP>10.1.2.3</RemoteIP><Fid>f-1</Fid><Events/></NetworkThreat>");
  ASSERT_EQ(
      HostApi("AddToExcludedListWithComment 'i8[]:" + std::to_string(threat) + "' i4:1 bstr:why")
          .rfind("hr 0x00000000", 0),
      0u);
  EXPECT_EQ(Bstrs(HostApi("GetFileList i4:24"), 1), "10.1.2.3\n");
  EXPECT_EQ(
      HostApi("AddToExcludedListWithComment 'i8[]:1' bstr:1 bstr:why").rfind("hr 0x80070057", 0),
      0u);
  EXPECT_EQ(HostApi("GetSecurityAnalysisStatus i8:1").rfind("hr 0x80070057", 0), 0u);
}

}  // namespace
