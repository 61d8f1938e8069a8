// The user files recovery utility on a booted machine with the service,
// as root under an X server: snapprov (content mode, with its /L rows) and
// the shadow-copy provider over copies made by vyk-vss (mount mode). The
// window is driven with xdotool through the test driver's view of it.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/win/environment.h"
#include "platform/win/identity/accounts.h"
#include "platform/win/identity/identity.h"
#include "platform/win/paths/paths.h"
#include "tests/e2e/service_machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;
using vyk::test::bin_dir;

namespace e2e {
namespace {

constexpr char kVss[] = "{8E5C3A51-0F2B-4B7A-9C1E-6D2F4A3B5C74}";
constexpr char kRecovery[] = "HKLM\\SOFTWARE\\Karvesto\\VYK3\\Recovery\\";
constexpr char kMachineKey[] = "'HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine'";

// The four counters a content run gives, worked out from the provider's
// rows and the files as they are: a file is wanted when its copy is newer
// than both the one in the flat folder and the live one, and its live path
// is outside TEMP and System Volume Information.
constexpr char kOraclePy[] = R"PY(
import os, sys
rows, c, folder = open(sys.argv[1], newline='').read().split('\r\n'), sys.argv[2], sys.argv[3]
def host(p):
    for prefix in ('\\device\\harddiskvolume1', 'c:'):
        if p.lower().startswith(prefix):
            return c + p[len(prefix):].replace('\\', '/')
def stamp(p):
    return os.lstat(p).st_mtime_ns // 100 if os.path.lexists(p) else None
def newer(a, b):
    tb = stamp(b)
    return tb is None or (stamp(a) is not None and tb < stamp(a))
files = skipped = copied = 0
made = {}
for row in rows:
    f = row.split(',')
    if len(f) < 7:
        continue
    live, source = f[0], f[1]
    files += 1
    dest = folder + '/' + live.split('\\')[-1].lower()
    low = live.lower()
    excluded = low.startswith('c:\\windows\\temp\\') or low.startswith('c:\\system volume information\\')
    src = host(source)
    dest_time = made.get(dest, stamp(dest))
    wanted = (dest_time is None or dest_time < stamp(src)) and newer(src, host(live))
    if not wanted or excluded:
        skipped += 1
    else:
        copied += 1
        made[dest] = stamp(src)
print('folders 0 files %d skipped %d copied %d' % (files, skipped, copied))
)PY";

class RecoveryMachine : public ServiceMachine {
 protected:
  static void SetUpTestSuite() {
    Start("vyk-rcvr",
          {"SVC.QueryUndoSnapshots /R", "SVC.ListSnapshotContent /L %1", "SVC.MountSnapshot /M %1",
           "SVC.Cleanup /S", "SVC.NotifySnapshotProcessed /K %1"},
          false, "vykmon", Install, 600);
  }
  static void TearDownTestSuite() { Stop(); }

  // The shadow-copy provider as the installer registers it, and the small
  // memory the space check counts twice.
  static void Install() {
    std::string out;
    if (vyk::test::sh("VYK_ROOT='" + dir_.string() + "' '" + VYK_SOURCE_DIR_PATH +
                          "/scripts/install-restore-provider' '" + bin_dir() +
                          "' 'C:\\Program Files\\Karvesto\\VYK3' 2>&1",
                      &out) != 0)
      setup_error_ = out;
    SetMemory(64);
  }
  static void SetMemory(int mib) {
    Reg(std::string("set ") + kMachineKey + " MemoryMiB DWORD " + std::to_string(mib));
  }
  static void Snapshot(const std::string& dir, const std::string& id,
                       const std::vector<std::pair<std::string, time_t>>& files) {
    const fs::path home = Provider("snapshots") / dir;
    fs::create_directories(home / "C");
    std::ofstream(home / "snapshot.ini")
        << "id=" << id << "\nname=Snapshot " << id << "\ncreated=133000000000000000\nkind=undo\n";
    for (const auto& [rel, when] : files) Put(home / "C" / rel, "snapshot " + rel, when);
  }
  static void Put(const fs::path& p, const std::string& data, time_t when) {
    fs::create_directories(p.parent_path());
    vyk::test::write_all(p, data);
    struct timespec ts[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  static int Vss(const std::string& args, std::string* out) {
    return vyk::test::sh(
        "VYK_ROOT='" + dir_.string() + "' " + Tool("vyk-vss") + " " + args + " 2>&1", out);
  }
  static std::string State(const std::string& key_tail) {
    return Reg("query '" + std::string(kRecovery) + key_tail + "'");
  }
  static std::string LinkTarget(const fs::path& link) {
    std::string out;
    vyk::test::sh("lnkinfo '" + link.string() + "' 2>&1", &out);
    std::smatch m;
    return std::regex_search(out, m, std::regex("Local path\\s*:\\s*([^\\n]*)")) ? m[1].str() : out;
  }

  // Runs the script under an X server of its own, the driver at $D, its
  // view at $V; its exit code. Helpers: look (a fresh view), seen PATTERN
  // (waits for a view line), click X Y, row NAME (a row's centre by its
  // snapshot name), button ID, boxbutton TEXT, shot NAME.
  static int UnderX(const std::string& body, std::string* out) {
    vyk::test::write_all(top_ / "rcvr.sh", std::string(R"SH(
set -u
export XDG_RUNTIME_DIR="$M/xdg"; mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
D="$B/vykrcvr-driver" V="$M/view.txt" TITLE="Karvesto User Files Recovery Utility"
shot() { import -window root "$M/rcvr-$1.png"; [ -d "${VYK_KEEP_SHOTS:-}" ] && cp "$M/rcvr-$1.png" "$VYK_KEEP_SHOTS/"; true; }
# The driver, once its window of that title is up; its pid in P.
start() {
  local i
  VYK_RCVR_VIEW="$V" "$D" & P=$!
  for i in $(seq 1800); do
    xdotool search --onlyvisible --name "^${1:-$TITLE}\$" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "no window"; return 1
}
look() {
  local i
  rm -f "$V"; kill -USR1 "$P" 2>/dev/null || return 1
  for i in $(seq 300); do grep -qx end "$V" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
seen() {
  local i
  for i in $(seq 900); do look && grep -q "$1" "$V" && return 0; sleep 0.2; done
  echo "never seen: $1"; cat "$V"; return 1
}
click() { xdotool mousemove "$1" "$2" click 1; sleep 0.3; }
row() { awk -F'\t' -v n="$1" '$4 == n { split($1, a, " "); print a[3], a[4] }' "$V"; }
button() { awk -v id="$1" '$1 == "button" && $2 == id { print $4, $5 }' "$V"; }
boxbutton() { grep "^boxbutton $1 " "$V" | awk '{ print $(NF-1), $NF }'; }
ended() { wait "$P"; echo "exit $?"; }
# Close, and Yes (keep the rows) when it asks.
close_yes() {
  local i
  click $(button 2)
  for i in $(seq 100); do
    look || break
    grep -q '^box ' "$V" && { click $(boxbutton '&Yes'); break; }
    sleep 0.2
  done
  ended
}
)SH") + body);
    return vyk::test::sh("cd '" + top_.string() + "' && VYK_ROOT='" + dir_.string() + "' M='" +
                             dir_.string() + "' B='" + bin_dir() + "' timeout 600 " +
                             vyk::test::under_x_server((top_ / "rcvr.sh").string()) + " 2>&1",
                         out);
  }
  static bool HaveX() {
    return vyk::test::sh("command -v xvfb-run xdotool import lnkinfo >/dev/null") == 0;
  }
  void SetUp() override {
    ServiceMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!HaveX()) GTEST_SKIP() << "X tools or lnkinfo missing";
  }
};

TEST_F(RecoveryMachine, TheListShowsBothProvidersInEnglishAndGerman) {
  Snapshot("l1", "L1", {{"Users/Ada/a.txt", 1700000000}});
  Snapshot("l4", "L4", {});
  Snapshot("l5", "L5", {});
  Reg(std::string("set '") + kRecovery + "L4{snapprov}' Status DWORD 4");
  Reg(std::string("set '") + kRecovery + "L5{snapprov}' Status DWORD 5");
  std::string out;
  ASSERT_EQ(Vss("create --folder Windows --restore-point 'Before the list' --type 6 C:", &out), 0)
      << out;
  const int rc = UnderX(R"SH(
start || exit 1
sleep 1; shot list-en; look; grep -E '^(row|title|heading|button)' "$V"
# A second start raises the first window and ends.
"$B/vykrcvr"; echo "second $?"
echo "windows $(xdotool search --onlyvisible --name "^$TITLE\$" | wc -l)"
close_yes
"$B/vyk-reg" set 'HKLM\Software\Karvesto\VYK3\Installer' Language SZ 1031
start "Karvesto Dienstprogramm zur Wiederherstellung von Benutzerdateien" || exit 1
sleep 1; shot list-de; look; sed 's/^/de /' "$V" | grep -E '^de (row|title|button)'
kill "$P"; wait "$P"
"$B/vyk-reg" delete 'HKLM\Software\Karvesto\VYK3\Installer' Language; true
)SH",
                        &out);
  EXPECT_EQ(rc, 0) << out;
  const std::regex date("\\t[0-3][0-9]/[01][0-9]/20[0-9][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\t");
  int rows = 0;
  for (const std::string want : {"\tSnap Provider\t", "Snapshot L1\tNew\t",
                                 "Snapshot L4\tInterrupted\t", "\tVolume Shadow Copy\t"}) {
    bool found = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("row ", 0) == 0 && line.find(want) != std::string::npos) {
        found = true;
        EXPECT_TRUE(std::regex_search(line, date)) << line;
      }
    EXPECT_TRUE(found) << want << "\n" << out;
  }
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) rows += line.rfind("row ", 0) == 0;
  EXPECT_EQ(rows, 3) << "L5 was declined:\n" << out;
  EXPECT_NE(out.find("button 1002 0 "), std::string::npos) << "nothing selected:\n" << out;
  EXPECT_NE(out.find("second 0"), std::string::npos) << out;
  EXPECT_NE(out.find("windows 1"), std::string::npos) << out;
  EXPECT_NE(out.find("exit 2"), std::string::npos) << out;
  EXPECT_NE(out.find("de row 0"), std::string::npos) << out;
  EXPECT_NE(out.find("de button 1002 0 "), std::string::npos) << out;
  fs::remove_all(Provider("snapshots"));
  Reg(std::string("delete '") + kRecovery + "L4{snapprov}'");
  Reg(std::string("delete '") + kRecovery + "L5{snapprov}'");
}

// Content mode: the folder set through the question and the folder
// dialog, the newer rule against an oracle, the folder explored, the
// state and the provider's notice, and the shortcuts.
TEST_F(RecoveryMachine, AContentRunCopiesWhatIsNewerIntoTheFolderItsUserChose) {
  const time_t old_time = 1600000000, new_time = 1700000000;
  Snapshot("c1", "C1",
           {{"Users/Ada/Documents/report.txt", new_time},
            {"Users/Ada/notes.txt", old_time},
            {"Users/Ada/Desktop/todo.txt", new_time},
            {"Users/Bo/todo.txt", old_time},
            {"Users/Bo/older.txt", new_time},
            {"Windows/Temp/junk.tmp", new_time}});
  Put(C("Users/Ada/notes.txt"), "live, newer", new_time);
  Put(C("Users/Bo/older.txt"), "live, older", old_time);
  // Ada has a profile; the folder holds a copy of her desktop's path.
  std::u16string name = u"Ada", password = u"Pw-1";
  USER_INFO_1 info{};
  info.usri1_name = name.data();
  info.usri1_password = password.data();
  info.usri1_priv = USER_PRIV_USER;
  ASSERT_EQ(NetUserAdd(nullptr, 1, reinterpret_cast<const BYTE*>(&info), nullptr), NERR_Success);
  ASSERT_TRUE(vyk::win::make_user_profile(vyk::win::local_account("Ada")->uid));
  fs::create_directories(C("Recovered/Users/Ada/Desktop"));
  // The opener of root's interface settings records what it is given.
  const fs::path opened = top_ / "opened.log", opener = top_ / "opener.sh";
  vyk::test::write_all(opener, "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(opener, fs::perms(0755));
  Put(C("Users/root/AppData/Roaming/Karvesto/vykgui.ini"),
      "[Preference]\nOpener=" + opener.string() + "\n", new_time);
  std::string rows;
  ASSERT_EQ(vyk::test::run_program({Provider("snapprov.exe").string(), "/L", "C1"}, &rows), 0);
  const std::string expected =
      Python(kOraclePy, rows, "'" + C("").string() + "' '" + C("Recovered").string() + "'");
  const size_t calls_before = vyk::test::read_all(Provider("calls.log")).size();

  std::string out;
  const int rc = UnderX(R"SH(
start || exit 1
look; click $(row "Snapshot C1"); seen '^button 1002 1 '
click $(button 1002); seen '^box No folder defined'; shot question; click $(boxbutton '&Yes')
seen '^folderdialog '; W=$(awk '/^folderdialog/ { print $2 }' "$V"); shot folder-dialog
xdotool windowfocus "$W"; sleep 0.3; xdotool key ctrl+a; xdotool type --delay 10 "$M/mnt/C/Recovered"; xdotool key Return
seen $'Snapshot C1\tProcessed\t'; look
grep -E '^(counter|row)' "$V"; shot content-done
close_yes
)SH",
                        &out);
  EXPECT_EQ(rc, 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      expected, m, std::regex("folders (\\d+) files (\\d+) skipped (\\d+) copied (\\d+)")))
      << expected;
  EXPECT_NE(out.find("counter 1006 Processed folders: " + m[1].str()), std::string::npos)
      << expected << out;
  EXPECT_NE(out.find("counter 1007 Processed files: " + m[2].str()), std::string::npos)
      << expected << out;
  EXPECT_NE(out.find("counter 1008 Skipped files: " + m[3].str()), std::string::npos)
      << expected << out;
  EXPECT_NE(out.find("counter 1009 Copied files: " + m[4].str()), std::string::npos)
      << expected << out;
  EXPECT_EQ(m[4].str(), "3") << "report, Ada's todo and older: " << expected;
  EXPECT_EQ(vyk::test::read_all(C("Recovered/report.txt")),
            "snapshot Users/Ada/Documents/report.txt");
  EXPECT_EQ(vyk::test::read_all(C("Recovered/todo.txt")), "snapshot Users/Ada/Desktop/todo.txt");
  EXPECT_FALSE(fs::exists(C("Recovered/junk.tmp")));
  EXPECT_FALSE(fs::exists(C("Recovered/notes.txt")));
  EXPECT_NE(out.find("exit 2"), std::string::npos) << out;

  EXPECT_EQ(vyk::test::read_all(opened), C("Recovered").string() + "\n");
  const std::string state = State("C1{snapprov}");
  EXPECT_NE(state.find("Status"), std::string::npos) << state;
  EXPECT_NE(state.find("REG_DWORD    0x00000002"), std::string::npos) << state;
  EXPECT_NE(state.find("REG_SZ    \"C:\\\\Recovered\""), std::string::npos) << state;
  const std::string calls = vyk::test::read_all(Provider("calls.log")).substr(calls_before);
  EXPECT_NE(calls.find("\"/K\", \"C1\"]"), std::string::npos) << calls;
  // root's desktop has the folder; the folder has Ada's desktop, and no
  // link to her documents, whose copy it does not hold.
  const fs::path desktop = *vyk::win::to_host_path(
      u"C:\\Windows\\system32\\config\\systemprofile\\Desktop\\Last Restored Folder.lnk");
  EXPECT_EQ(LinkTarget(desktop), "C:\\Recovered");
  EXPECT_EQ(LinkTarget(C("Recovered/Ada_Desktop.lnk")), "C:\\Recovered\\Users\\Ada\\Desktop");
  EXPECT_FALSE(fs::exists(C("Recovered/Ada_Personal.lnk")));
  NetUserDel(nullptr, u"Ada");
}

// Mount mode over the shadow copy: TEMP and System Volume Information
// stay out, and in place each live file is kept as ".bak" with a link to
// the recovered one.
TEST_F(RecoveryMachine, AMountRunPutsFilesBackInPlace) {
  const time_t old_time = 1600000000;
  Put(C("Work/a.txt"), "a as it was", old_time + 100);
  Put(C("Work/b.txt"), "b as it was", old_time + 100);
  Put(C("Windows/Temp/t.tmp"), "temp", old_time + 100);
  std::string out;
  ASSERT_EQ(Vss("create --folder Work --folder 'Windows\\Temp' --restore-point 'Before the work' "
                "--type 6 C:",
                &out),
            0)
      << out;
  // A file of the copy's own store folder, which a recovery never writes back.
  std::smatch folder;
  ASSERT_TRUE(std::regex_search(out, folder, std::regex("\"folder\": \"([^\"]*)\""))) << out;
  Put(fs::path(folder[1].str()) / "System Volume Information" / "s.txt", "store", old_time + 100);
  Put(C("Work/a.txt"), "a changed", old_time);
  Put(C("Work/a.txt.bak"), "an older bak", old_time);
  Put(C("Work/b.txt"), "b changed", old_time);
  fs::remove(C("Windows/Temp/t.tmp"));
  fs::create_directories(C("InPlace"));
  vyk::test::write_all(C("InPlace/b.txt.lnk"), "taken");
  SetMemory(1 << 30);
  const int rc = UnderX(R"SH(
start || exit 1
look; click $(row "Before the work (Undo)"); click $(button 2000); seen '^button 2000 1 .* \[x\]'
click $(button 1002); seen '^box No folder defined'; click $(boxbutton '&Yes')
seen '^folderdialog '; W=$(awk '/^folderdialog/ { print $2 }' "$V")
xdotool windowfocus "$W"; sleep 0.3; xdotool key ctrl+a; xdotool type --delay 10 "$M/mnt/C/InPlace"; xdotool key Return
# The engine took the memory figure at start: every wanted file pauses the
# run, which holds the snapshot mapped meanwhile.
seen '^box File recovery process has been paused'; look; grep '^mapped' "$V" | sed 's/^/during /'
"$B/vyk-reg" set 'HKLM\SYSTEM\CurrentControlSet\Control\VykMachine' MemoryMiB DWORD 64
for i in $(seq 20); do
  look; grep -q $'\tBefore the work (Undo)\tProcessed\t' "$V" && break
  grep -q '^box File recovery' "$V" && { click $(boxbutton '&\?OK'); sleep 0.3; look; click $(button 1002); }
  sleep 0.3
done
seen $'\tBefore the work (Undo)\tProcessed\t'; look; grep -E '^(counter|row|mapped)' "$V"; shot mount-done
close_yes
)SH",
                        &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(vyk::test::read_all(C("Work/a.txt")), "a as it was");
  EXPECT_EQ(vyk::test::read_all(C("Work/a.txt.bak")), "a changed") << "the older .bak is replaced";
  EXPECT_EQ(vyk::test::read_all(C("Work/b.txt.bak")), "b changed");
  EXPECT_FALSE(fs::exists(C("Windows/Temp/t.tmp"))) << "TEMP is never written back";
  EXPECT_FALSE(fs::exists(C("System Volume Information/s.txt")));
  EXPECT_EQ(LinkTarget(C("InPlace/a.txt.lnk")), "c:\\Work\\a.txt");
  EXPECT_EQ(vyk::test::read_all(C("InPlace/b.txt.lnk")), "taken");
  EXPECT_EQ(LinkTarget(C("InPlace/b.txt.1.lnk")), "c:\\Work\\b.txt");
  EXPECT_NE(out.find("counter 1009 Copied files: 2"), std::string::npos) << out;
  EXPECT_NE(out.find("exit 2"), std::string::npos) << out;
  // Z: first, to the copy's device, while the run is under way; none after.
  EXPECT_TRUE(std::regex_search(
      out, std::regex("during mapped z: \\\\device\\\\harddiskvolumeshadowcopy[0-9]+\n",
                      std::regex::icase)))
      << out;
  EXPECT_EQ(out.find("\nmapped"), std::string::npos) << out;
  SetMemory(64);
}

// A run cut off shows as interrupted at the next start; declining at close
// hides every row for good, and the service counts it as done.
TEST_F(RecoveryMachine, ARunKilledMidWayIsInterruptedAndDecliningHidesTheRows) {
  Snapshot("k1", "K1", {{"Users/Ada/kept.txt", 1700000000}});
  // A memory figure that no volume can keep twice free: the first file
  // pauses the run with the space message.
  SetMemory(1 << 30);
  std::string out;
  const int rc = UnderX(R"SH(
"$B/vyk-reg" set 'HKLM\SOFTWARE\Karvesto\VYK3\Recovery\K1{snapprov}' RestoreFolder SZ 'C:\Killed'
mkdir -p "$M/mnt/C/Killed"
start || exit 1
look; click $(row "Snapshot K1"); click $(button 1002)
seen '^box File recovery process has been paused'; shot paused
kill -9 "$P"; wait "$P"
"$B/vyk-reg" set 'HKLM\SYSTEM\CurrentControlSet\Control\VykMachine' MemoryMiB DWORD 64
start || exit 1
look; grep '^row' "$V" | sed 's/^/again /'
click $(button 2); seen '^box Some snapshots'; click $(boxbutton '&No'); ended
start || exit 1
look; grep -E '^(row|heading)' "$V" | sed 's/^/last /'
kill "$P"; wait "$P"; true
)SH",
                        &out);
  SetMemory(64);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Snapshot K1\tInterrupted\tC:\\Killed"), std::string::npos) << out;
  EXPECT_NE(out.find("exit 2"), std::string::npos) << out;
  EXPECT_EQ(out.find("last row"), std::string::npos) << out;
  EXPECT_NE(out.find("last heading No shapshots found to recover files..."), std::string::npos)
      << out;
  EXPECT_NE(State("K1{snapprov}").find("REG_DWORD    0x00000005"), std::string::npos)
      << State("K1{snapprov}");
}

}  // namespace
}  // namespace e2e
