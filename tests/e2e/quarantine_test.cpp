// The quarantine methods of the running service on a booted machine: the
// detection messages are planted with MsgAddLocalMessage, every call goes
// through vyk-hostapi (some as other users, through setpriv), messages are
// read back with GetMessageDetails and Python's ElementTree, journals with
// the store's independent reader, and snapprov serves the snapshot copies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/e2e/service_machine.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;
using vyk::test::bin_dir;
using vyk::test::run_command;

namespace {

constexpr char kRunKey[] = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// The report of one GetMessageDetails answer on stdin, as ElementTree reads
// it: quarantine and restore outcome, fixed, locked, storage GUID.
constexpr char kReportPy[] = R"PY(
import codecs, sys, xml.etree.ElementTree as ET
line = [l for l in open(sys.argv[1]).read().splitlines() if l.startswith('out 0 bstr:"')][0]
text = codecs.escape_decode(line[len('out 0 bstr:"'):-1].encode())[0].decode()
d = ET.fromstring(text).find('AvDetect')
def outcome(tag):
    e = d.find(tag)
    if e is None: return '-'
    if e.find('Failed') is not None: return 'failed:' + e.find('Failed/Code').text.strip()
    return 'fixed' if e.find('Fixed') is not None else 'requested'
print(outcome('Quarantine'), outcome('Restore'), 'Fixed' if d.find('Fixed') is not None else 'unfixed',
      'Locked' if d.find('Locked') is not None else 'unlocked', (d.findtext('StorageGuid') or '').strip())
)PY";

class QuarantineMachine : public e2e::ServiceMachine {
 protected:
  static void SetUpTestSuite() {
    Start("vyk-qops", {"SVC.QueryFile /Q %1", "SVC.MountSnapshot /M %1"});
    if (!booted_) return;
    fs::create_directories(C("QT"));
    fs::create_directories(Provider("snapshots/a/C/QT"));
    std::ofstream(Provider("snapshots/a/snapshot.ini"))
        << "id=7\nname=Seven\ncreated=130000000000000000\n";
    std::ofstream(Provider("snapshots/a/C/QT/RESTORE.EXE")) << "the clean copy";
  }
  static void TearDownTestSuite() { Stop(); }

  static std::string Report(int64_t id) {
    std::string out = Python(kReportPy, Details(id));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static std::string Guid(const std::string& report) {
    return report.substr(report.find_last_of(' ') + 1);
  }
  static std::vector<std::string> Journals() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(C("Karvesto/Q1"), ec))
      if (e.path().extension() == ".Q") out.push_back(e.path().filename().string());
    return out;
  }
  static std::string JournalFile(const std::string& guid) {
    std::string upper = guid;
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return C("Karvesto/Q1/{" + upper + "}.Q").string();
  }
  // The excluded files list (2): its entries, one a line, each with
  // " enabled" or " disabled".
  static std::string ExcludedList() {
    const std::string out = HostApi("GetFileList i4:2");
    std::istringstream names(Bstrs(out, 1));
    std::smatch m;
    std::string flags =
        std::regex_search(out, m, std::regex("out 0 var\\[\\]:\\{([^}]*)\\}")) ? m[1].str() : "";
    std::string list;
    for (std::string name; std::getline(names, name);) {
      const size_t comma = flags.find(',');
      list += name + (flags.substr(0, comma).find("bool:-1") != std::string::npos ? " enabled\n"
                                                                                  : " disabled\n");
      flags = comma == std::string::npos ? "" : flags.substr(comma + 1);
    }
    return list;
  }
};

TEST_F(QuarantineMachine, AMessagesFileValueAndKeyGoIntoOneJournalAndComeBack) {
  vyk::test::write_all(C("QT/EVIL.EXE"), "evil program");
  Reg(std::string("set '") + kRunKey + "' Evil SZ 'C:\\QT\\EVIL.EXE'");
  Reg("set 'HKLM\\SOFTWARE\\EvilCo\\Sub' x SZ 1");
  const std::string locations =
      "<Location><Area>0</Area><FileName><![CDATA[\\device\\harddiskvolume1\\qt\\Evil.exe]]></"
      "FileName></Location>"
      "<Location><Area>7</Area><HKEYRoot>HKEY_LOCAL_MACHINE</"
      "HKEYRoot><SubKey><![CDATA[SOFTWARE\\Microsoft\\Windows\\"
      "CurrentVersion\\Run]]></SubKey><ValueName>Evil</ValueName></Location>"
      "<Location><Area>6</Area><HKEYRoot>HKEY_LOCAL_MACHINE</HKEYRoot><SubKey>SOFTWARE\\EvilCo</"
      "SubKey></Location>";
  const int64_t id = Plant(Detection("C:\\QT\\EVIL.EXE", "", locations));
  const std::string ids = "'i8[]:" + std::to_string(id) + "'";
  ASSERT_EQ(HostApi("MoveToQuarantine " + ids + " i4:0").rfind("hr 0x00000000", 0), 0u);
  EXPECT_FALSE(fs::exists(C("QT/EVIL.EXE")));
  EXPECT_FALSE(RegHas(std::string("'") + kRunKey + "' Evil"));
  EXPECT_FALSE(RegHas("'HKLM\\SOFTWARE\\EvilCo'"));
  const std::string report = Report(id);
  const std::string guid = Guid(report);
  ASSERT_EQ(guid.size(), 36u) << report << Log();
  EXPECT_EQ(report, "fixed - Fixed unlocked " + guid);
  EXPECT_EQ(run_command("python3 " VYK_SOURCE_DIR_PATH
                        "/service/protection/quarantine/tests/quarantine_reader.py '" +
                        JournalFile(guid) +
                        "' | python3 -c 'import json,sys; r=json.load(sys.stdin)[\"records\"]\n"
                        "print([x[\"kind\"] for x in r], [x[\"state\"] for x in r], "
                        "r[0][\"path\"], r[2][\"key\"])'"),
            "[0, 2, 1] [3, 3, 3] C:\\QT\\EVIL.EXE SOFTWARE\\EvilCo\n");
  // The quarantine is the service's alone.
  int st = -1;
  run_command(
      "setpriv --reuid 65534 --regid 65534 --clear-groups cat '" + JournalFile(guid) + "' 2>&1",
      &st);
  EXPECT_NE(st, 0);
  run_command("setpriv --reuid 65534 --regid 65534 --clear-groups ls '" +
                  C("Karvesto/Q1").string() + "' 2>&1",
              &st);
  EXPECT_NE(st, 0);

  // Done already: a second request takes nothing more.
  vyk::test::write_all(C("QT/EVIL.EXE"), "a new file");
  ASSERT_EQ(HostApi("MoveToQuarantine " + ids + " i4:0").rfind("hr 0x00000000", 0), 0u);
  EXPECT_EQ(vyk::test::read_all(C("QT/EVIL.EXE")), "a new file");
  EXPECT_EQ(Journals().size(), 1u);
  fs::remove(C("QT/EVIL.EXE"));

  // The listing: five parallel arrays.
  const std::string listing = HostApi("GetQuarantine");
  ASSERT_EQ(listing.rfind("hr 0x00000000", 0), 0u) << listing;
  EXPECT_EQ(Bstrs(listing, 0), guid + "\n");
  EXPECT_EQ(Bstrs(listing, 2), "C:\\QT\\EVIL.EXE\n");
  std::ofstream(top_ / "purpose.xml") << Bstrs(listing, 3);
  EXPECT_EQ(
      run_command(
          "python3 -c 'import xml.etree.ElementTree as ET; p=ET.parse(\"" +
          (top_ / "purpose.xml").string() +
          "\").getroot(); print(p.tag, p.findtext(\"Id\").strip(), p.findtext(\"Type\").strip())'"),
      "QuarantinePurpose Trojan.Test 1\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(listing, m, std::regex("out 1 i8\\[\\]:\\{([0-9]+)\\}")))
      << listing;
  EXPECT_GT(std::stoll(m[1]), 1700000000000LL);
  ASSERT_TRUE(std::regex_search(listing, m, std::regex("out 4 i8\\[\\]:\\{([0-9]+)\\}")))
      << listing;
  EXPECT_EQ(m[1].str() + "\n",
            run_command("python3 -c 'import os,re,sys; d=sys.argv[1]; j=sys.argv[2]; "
                        "print(sum(os.path.getsize(os.path.join(d,f)) for f in os.listdir(d) "
                        "if f == j or re.fullmatch(re.escape(j) + \"[0-9][0-9]\", f)))' '" +
                        C("Karvesto/Q1").string() + "' '" +
                        fs::path(JournalFile(guid)).filename().string() + "'"));

  // Back in place: all three.
  const std::string restored = HostApi("RestoreQuarantine 'bstr[]:" + guid + "' i4:0 nullbstr");
  EXPECT_NE(restored.find("out 0 i4[]:{0}"), std::string::npos) << restored;
  EXPECT_EQ(vyk::test::read_all(C("QT/EVIL.EXE")), "evil program");
  EXPECT_TRUE(RegHas(std::string("'") + kRunKey + "' Evil"));
  EXPECT_TRUE(RegHas("'HKLM\\SOFTWARE\\EvilCo\\Sub' x"));
  EXPECT_TRUE(Journals().empty());
}

TEST_F(QuarantineMachine, IntoAFolderOnlyForTheJournalsUserWithTheExclusionAndCleaningOnce) {
  // The user's own file, in the user's own folder.
  fs::create_directories(C("Mine"));
  ASSERT_EQ(::chown(C("Mine").c_str(), 65534, 65534), 0);
  vyk::test::write_all(C("Mine/OWNED.EXE"), "owned");
  vyk::test::write_all(C("QT/CLEANED.EXE"), "cleaned");
  fs::create_directories(C("Drop"));
  ASSERT_EQ(::chown(C("Drop").c_str(), 65534, 65534), 0);
  const int64_t owned = Plant(Detection("C:\\Mine\\OWNED.EXE"));
  const int64_t cleaned = Plant(Detection("C:\\QT\\CLEANED.EXE"));
  // Quarantined at the request of uid 65534: the journal is that user's.
  ASSERT_EQ(HostApi("MoveToQuarantine 'i8[]:" + std::to_string(owned) + "' i4:0", 65534)
                .rfind("hr 0x00000000", 0),
            0u);
  const std::string guid = Guid(Report(owned));
  ASSERT_EQ(guid.size(), 36u) << Report(owned) << Log();
  EXPECT_FALSE(fs::exists(C("Mine/OWNED.EXE")));

  // Another user, not an administrator, cannot take it into a folder.
  std::string out = HostApi("RestoreQuarantine 'bstr[]:" + guid + "' i4:1 'bstr:C:\\Drop'", 65533);
  EXPECT_NE(out.find("out 0 i4[]:{5}"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_empty(C("Drop")));
  // The owner can: only the file, made as the owner, and excluded in
  // its device form.
  out = HostApi("RestoreQuarantine 'bstr[]:" + guid + "' i4:1 'bstr:C:\\Drop'", 65534);
  EXPECT_NE(out.find("out 0 i4[]:{0}"), std::string::npos) << out << Log();
  EXPECT_EQ(vyk::test::read_all(C("Drop/OWNED.EXE")), "owned");
  struct stat st {};
  ASSERT_EQ(::stat(C("Drop/OWNED.EXE").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_FALSE(fs::exists(C("Mine/OWNED.EXE")));
  EXPECT_NE(ExcludedList().find("\\DEVICE\\HARDDISKVOLUME1\\DROP\\OWNED.EXE enabled\n"),
            std::string::npos)
      << ExcludedList();

  // An unknown journal: a failure and no exclusion.
  const std::string before = ExcludedList();
  out = HostApi("RestoreQuarantine 'bstr[]:01234567-89ab-cdef-0123-456789abcdef' i4:1 nullbstr");
  EXPECT_EQ(out.find("out 0 i4[]:{0}"), std::string::npos) << out;
  EXPECT_NE(out.find("out 0 i4[]:{"), std::string::npos) << out;
  EXPECT_EQ(ExcludedList(), before);

  // Cleaning the same journal twice removes it and its backups once.
  ASSERT_EQ(HostApi("MoveToQuarantine 'i8[]:" + std::to_string(cleaned) + "' i4:0")
                .rfind("hr 0x00000000", 0),
            0u);
  const std::string second = Guid(Report(cleaned));
  ASSERT_TRUE(fs::exists(JournalFile(second)));
  EXPECT_EQ(
      HostApi("CleanQuarantine 'bstr[]:" + second + "," + second + "'").rfind("hr 0x00000000", 0),
      0u);
  EXPECT_EQ(HostApi("CleanQuarantine 'bstr[]:" + second + "'").rfind("hr 0x00000000", 0), 0u);
  EXPECT_TRUE(fs::is_empty(C("Karvesto/Q1")));
  EXPECT_FALSE(fs::exists(C("QT/CLEANED.EXE")));
}

// A report a user stored may name any file: the service's rights serve
// only what the user could delete, and nobody's a file off the machine.
TEST_F(QuarantineMachine, AUserQuarantinesOnlyWhatTheUserCouldDelete) {
  vyk::test::write_all(C("Karvesto/secret.txt"), "root's secret");
  ::chmod(C("Karvesto/secret.txt").c_str(), 0600);
  fs::create_directories(C("Users/nobody"));
  ASSERT_EQ(::chown(C("Users/nobody").c_str(), 65534, 65534), 0);
  // The user's own folder, with a link to root's file in it.
  fs::create_symlink(C("Karvesto/secret.txt"), C("Users/nobody/link.txt"));
  const fs::path outside = top_ / "outside.txt";
  vyk::test::write_all(outside, "a host file");
  struct Case {
    const char* what;
    std::string file;
    int uid;
  };
  const std::vector<Case> cases{
      {"root's file", "C:\\Karvesto\\secret.txt", 65534},
      {"a link in the user's folder", "C:\\Users\\nobody\\link.txt", 65534},
      {"a host file", outside.string(), 65534},
      {"a host file, for root", outside.string(), -1},
  };
  for (const Case& c : cases) {
    const int64_t id = Plant(Detection(c.file));
    ASSERT_EQ(HostApi("MoveToQuarantine 'i8[]:" + std::to_string(id) + "' i4:0", c.uid)
                  .rfind("hr 0x00000000", 0),
              0u)
        << c.what;
    EXPECT_NE(Report(id).find("failed:5"), std::string::npos) << c.what << ": " << Report(id);
    EXPECT_NE(Guid(Report(id)).size(), 36u) << c.what << ": no journal";
  }
  EXPECT_EQ(vyk::test::read_all(C("Karvesto/secret.txt")), "root's secret");
  EXPECT_TRUE(fs::is_symlink(C("Users/nobody/link.txt")));
  EXPECT_EQ(vyk::test::read_all(outside), "a host file");
}

TEST_F(QuarantineMachine, TheQueuedRequestsReportProgressAndBadArgumentsAreRefused) {
  vyk::test::write_all(C("QT/ASYNC1.EXE"), "1");
  vyk::test::write_all(C("QT/ASYNC2.EXE"), "2");
  const int64_t a = Plant(Detection("C:\\QT\\ASYNC1.EXE")),
                b = Plant(Detection("C:\\QT\\ASYNC2.EXE"));
  auto progress = [](const std::string& out, int kind) {
    std::vector<std::string> seen;
    std::regex event("event 4 i4:" + std::to_string(kind) + " i4:([0-9]+) i4:([0-9]+) ");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), event);
         it != std::sregex_iterator(); ++it)
      seen.push_back((*it)[2].str() + "/" + (*it)[1].str());
    return seen;
  };
  std::string out = HostApi("--events 5 MoveToQuarantineAsync 'i8[]:" + std::to_string(a) + "," +
                            std::to_string(b) + "' i4:0");
  EXPECT_EQ(out.rfind("hr 0x00000000", 0), 0u) << out;
  EXPECT_EQ(progress(out, 9), (std::vector<std::string>{"1/2", "2/2"})) << out;
  const std::string ga = Guid(Report(a)), gb = Guid(Report(b));
  ASSERT_EQ(ga.size(), 36u) << Report(a);
  out = HostApi("--events 5 RestoreQuarantineAsync 'bstr[]:" + ga + "," + gb + "' i4:0 nullbstr");
  EXPECT_EQ(out.rfind("hr 0x00000000", 0), 0u) << out;
  EXPECT_EQ(progress(out, 10), (std::vector<std::string>{"1/2", "2/2"})) << out;
  EXPECT_EQ(vyk::test::read_all(C("QT/ASYNC1.EXE")), "1");
  EXPECT_EQ(vyk::test::read_all(C("QT/ASYNC2.EXE")), "2");

  EXPECT_EQ(HostApi("MoveToQuarantine 'i8[]:' i4:0").rfind("hr 0x00000000", 0), 0u);
  EXPECT_EQ(HostApi("RestoreQuarantineAsync 'bstr[]:' i4:0 nullbstr").rfind("hr 0x80070057", 0),
            0u);
  EXPECT_EQ(HostApi("MoveToQuarantineAsync 'i8[]:' i4:0").rfind("hr 0x80070057", 0), 0u);
  EXPECT_EQ(HostApi("MoveToQuarantine i8:5 i4:0").rfind("hr 0x80070057", 0), 0u);
  EXPECT_EQ(HostApi("CleanQuarantine bstr:x").rfind("hr 0x80070057", 0), 0u);
  EXPECT_EQ(HostApi("RestoreQuarantine bstr:x i4:0 nullbstr").rfind("hr 0x80070057", 0), 0u);
}

TEST_F(QuarantineMachine, TheRestoreFlagPutsTheSnapshotsCopyInPlace) {
  vyk::test::write_all(C("QT/RESTORE.EXE"), "infected");
  const std::string latest =
      "<Analyzed><Latest><Provider>Snap</Provider><Snapshot>7</Snapshot><Uid>{snapprov}</"
      "Uid><Name>Seven</Name>"
      "<Created>1000</Created></Latest></Analyzed>";
  const int64_t clean = Plant(Detection("\\Device\\HarddiskVolume1\\QT\\RESTORE.EXE", latest));
  const int64_t missing = Plant(Detection("C:\\QT\\MISSING.EXE", latest));
  vyk::test::write_all(C("QT/DONE.EXE"), "done");
  const int64_t fixed = Plant(Detection("C:\\QT\\DONE.EXE", "<Fixed/>"));
  const size_t journals = Journals().size();
  const std::string ids = std::to_string(clean) + "," + std::to_string(missing);
  ASSERT_EQ(HostApi("MoveToQuarantine 'i8[]:" + ids + "' i4:-1").rfind("hr 0x00000000", 0), 0u);
  ASSERT_EQ(HostApi("MoveToQuarantine 'i8[]:" + std::to_string(fixed) + "' i4:0")
                .rfind("hr 0x00000000", 0),
            0u);

  int st = -1;
  run_command("cmp '" + C("QT/RESTORE.EXE").string() + "' '" +
                  C("Snap Prov/snapshots/a/C/QT/RESTORE.EXE").string() + "'",
              &st);
  EXPECT_EQ(st, 0) << vyk::test::read_all(C("QT/RESTORE.EXE")) << Log();
  const std::string rc = Report(clean);
  EXPECT_EQ(rc.substr(0, rc.find_last_of(' ')), "fixed fixed Fixed unlocked") << rc;
  EXPECT_EQ(Report(missing), "failed:2 requested unfixed unlocked ");
  EXPECT_EQ(Report(fixed), "fixed - Fixed unlocked ");
  EXPECT_EQ(vyk::test::read_all(C("QT/DONE.EXE")), "done");
  EXPECT_EQ(Journals().size(), journals + 1);  // the restored detection's only
}

}  // namespace

namespace {

// Last: rounds that kill the service in the middle of a quarantine leave
// partial journals behind.
TEST_F(QuarantineMachine, AKilledServiceLosesNoQuarantinedFile) {
  const std::string content = vyk::test::random_bytes(6 << 20, 28);
  vyk::test::write_all(C("QT/BIG.EXE"), content);
  vyk::test::write_all(top_ / "big.original", content);
  int mid_operation = 0;
  for (int delay_ms : {60, 200, 450, 900}) {
    SCOPED_TRACE("killed after " + std::to_string(delay_ms) + " ms");
    const int64_t id = Plant(
        Detection("C:\\QT\\BIG.EXE", "<Object>round " + std::to_string(delay_ms) + "</Object>"));
    int st = -1;
    const std::string query = run_command(Tool("vyk-sc") + " query VYKMONBL 2>&1", &st);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(query, m, std::regex("PID +: ([0-9]+)"))) << query;
    const std::string pid = m[1];
    ASSERT_NE(pid, "0") << query;
    run_command("(" + Tool("vyk-hostapi") + " MoveToQuarantine 'i8[]:" + std::to_string(id) +
                    "' i4:0 >/dev/null 2>&1 & c=$!; sleep " + std::to_string(delay_ms / 1000.0) +
                    "; kill -9 " + pid + "; wait $c) 2>&1",
                &st);
    // The file is in its place, or in a journal that gives it back.
    if (Report(id).rfind("fixed", 0) != 0) ++mid_operation;
    const std::string listing = HostApi("GetQuarantine");
    ASSERT_EQ(listing.rfind("hr 0x00000000", 0), 0u) << listing;
    std::istringstream guids(Bstrs(listing, 0));
    for (std::string g; std::getline(guids, g);)
      EXPECT_NE(
          HostApi("RestoreQuarantine 'bstr[]:" + g + "' i4:0 nullbstr").find("out 0 i4[]:{0}"),
          std::string::npos);
    run_command("cmp '" + C("QT/BIG.EXE").string() + "' '" + (top_ / "big.original").string() + "'",
                &st);
    ASSERT_EQ(st, 0) << Log();
  }
  std::printf("%d of 4 kills came before the quarantine ended\n", mid_operation);
}

}  // namespace
