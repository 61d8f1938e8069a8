// The shadow-copy restore provider on a booted machine with C: and D:: its
// records against an oracle of their own, through the service's provider
// runner, as another user, with the copy tool killed mid-copy; and its GUI
// program under an X server (restore, settings, About, the unlock step).
// Exit codes are the low 8 bits of the Win32 codes, as the host carries them.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/utf.h"
#include "platform/win/registry/registry.h"
#include "tests/e2e/service_machine.h"
#include "tests/support/run.h"
#include "tests/support/tools.h"

namespace fs = std::filesystem;
using vyk::test::bin_dir;
using vyk::test::run_command;

namespace e2e {
namespace {

constexpr char kProvider[] = "{8E5C3A51-0F2B-4B7A-9C1E-6D2F4A3B5C74}";
constexpr char kProgramFolder[] = "C:\\Program Files\\Karvesto\\VYK3";

int Low8(int code) { return code & 0xFF; }

class VssMachine : public ServiceMachine {
 protected:
  static void SetUpTestSuite() {
    if (!vyk::test::why_not_runnable().empty()) return;
    // Room for the product's programs on C:; the image is sparse.
    setup_error_ = machine_.Boot("vyk-vss", 400);
    top_ = machine_.top();
    dir_ = machine_.dir();
    if (!setup_error_.empty()) return;
    std::string out;
    if (vyk::test::machine("shutdown " + dir_.string(), &out) != 0) {
      setup_error_ = out;
      return;
    }
    if (!AddDisk()) return;
    vyk::test::boot_machine(dir_, "CD");
    fs::create_directories(C("Karvesto"));
    fs::create_directories(C("Windows/Temp"));
    fs::create_directories(dir_ / "logs");
    vyk::test::write_all(C("Windows/win.ini"), "[fonts]\n");
    fs::create_directories(dir_ / "mnt" / "D" / "Windows");
    vyk::test::write_all(dir_ / "mnt" / "D" / "Windows" / "d.txt", "d");
    const std::string cmd = Tool("vyk-reg") +
                            " set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ "
                            "'C:\\Karvesto' && VYK_ROOT='" +
                            dir_.string() + "' '" + VYK_SOURCE_DIR_PATH +
                            "/scripts/install-restore-provider' '" + bin_dir() + "' '" +
                            kProgramFolder + "' && " + Tool("vykmon") + " -install yes -log '" +
                            (dir_ / "logs" / "install.log").string() + "' -srvlog '" +
                            (dir_ / "logs" / "service.log").string() + "' -srverrlevel 7 2>&1";
    int st = -1;
    out = run_command(cmd, &st);
    if (st != 0) {
      setup_error_ = out;
      return;
    }
    fs::permissions(top_, fs::perms(0755));
    fs::permissions(dir_, fs::perms(0755));
    // The copies of the acceptance: C: without a point, point 12 on C:,
    // point 13 on C: and D:, and point 14 whose record is spoilt (of C:'s
    // Windows folder: the programs' megabytes stay out).
    for (const std::string& args : std::vector<std::string>{
             "--folder Windows C:",
             "--folder Windows --restore-point 'Manual, \"first\"' --type 16 --sequence 12 "
             "--volume-name C:",
             "--folder Windows --restore-point \"$(printf 'Before update\\nsecond line')\" --type "
             "6 "
             "--sequence 13 --volume-name C: D:",
             "--folder Windows --restore-point Spoilt --type 7 --sequence 14 --volume-name C:"}) {
      if (Vss("create " + args, &out) != 0) {
        setup_error_ = "vyk-vss create " + args + ": " + out;
        return;
      }
    }
    const fs::path spoilt =
        dir_ / "shadow" / "5" / "System Volume Information" / "SPP" / "snapshot-5";
    ::chmod(spoilt.parent_path().c_str(), 0755);
    std::ofstream(spoilt, std::ios::app) << '\0';
    booted_ = HostApi("GetClientID").rfind("hr 0x00000000", 0) == 0;
    if (!booted_) setup_error_ = "the service does not answer: " + Log();
  }
  static void TearDownTestSuite() { Stop(); }

  static bool AddDisk() {
    setup_error_ = MakeDataDisk("disk1.img", "Data");
    if (!setup_error_.empty()) return false;
    SetDisks({"disk0.img", "disk1.img"});
    return true;
  }

  static int Vss(const std::string& args, std::string* out) {
    return vyk::test::sh("VYK_ROOT='" + dir_.string() + "' " + Tool("vyk-vss") + " " + args, out);
  }
  // The provider's output and exit code (the low 8 bits).
  static std::string Provider(const std::vector<std::string>& args, int* code = nullptr,
                              bool as_nobody = false) {
    std::vector<std::string> argv{bin_dir() + "/vykvss"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = vyk::test::run_program(argv, &out, as_nobody);
    if (code) *code = rc;
    return out;
  }
  static std::string Oracle(const std::vector<std::string>& args) {
    const fs::path listing = top_ / "list.json";
    std::string list;
    EXPECT_EQ(Vss("list", &list), 0) << list;
    vyk::test::write_all(listing, list);
    std::string cmd = "python3 '" + std::string(VYK_SOURCE_DIR_PATH) +
                      "/tests/e2e/vss_oracle.py' '" + listing.string() + "' '" + dir_.string() +
                      "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    int st = -1;
    std::string out = run_command(cmd, &st);
    EXPECT_EQ(st, 0) << out;
    return out;
  }

  // Runs a script under an X server of its own with B (the programs), M
  // (the machine) and shot NAME (a picture of the screen into the
  // machine's folder, kept in VYK_KEEP_SHOTS when set); its exit code.
  static int UnderX(const std::string& body, std::string* out) {
    vyk::test::write_all(top_ / "gui.sh", std::string(R"SH(
set -u
export XDG_RUNTIME_DIR="$M/xdg"; mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
shot() { import -window root "$M/shot-$1.png"; [ -d "${VYK_KEEP_SHOTS:-}" ] && cp "$M/shot-$1.png" "$VYK_KEEP_SHOTS/"; true; }
# Waits for a window of that exact title (a loaded machine starts the
# toolkit slowly); its id.
window() {
  local i w
  for i in $(seq 1800); do
    w=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.1
  done
  return 1
}
# A key to a window, focused first (there is no window manager).
press() { xdotool windowfocus "$1" 2>/dev/null; sleep 0.2; xdotool key "$2"; }
# Waits for a background program: its exit code in C.
code() { wait "$1"; C=$?; }
G="$B/vykvssgui"
)SH") + body);
    return vyk::test::sh("cd '" + top_.string() + "' && VYK_ROOT='" + dir_.string() + "' M='" +
                             dir_.string() + "' B='" + bin_dir() + "' timeout 500 " +
                             vyk::test::under_x_server((top_ / "gui.sh").string()) + " 2>&1",
                         out);
  }
  static bool HaveX() {
    return vyk::test::sh("command -v xvfb-run xdotool import >/dev/null") == 0;
  }
};

TEST_F(VssMachine, RecordsOfEverySwitchAreWhatTheOracleWorksOut) {
  const std::string query = "\\Device\\HarddiskVolume1\\Windows\\win.ini";
  const std::vector<std::vector<std::string>> switches = {
      {"/Q", query},
      {"/q", query},
      {"/F"},
      {"/R"},
      {"/M", "12"},
      {"/M", "13"},
      {"/M", "\\\\?\\HarddiskVolumeShadowCopy1"},
      {"/M", "14"},
      {"/Q", "\\Device\\HarddiskVolume2\\Windows\\d.txt"}};
  for (const auto& s : switches) {
    int code = -1;
    const std::string got = Provider(s, &code);
    EXPECT_EQ(code, 0) << s[0];
    EXPECT_EQ(got, Oracle(s)) << s[0] << (s.size() > 1 ? " " + s[1] : "");
  }
  // What the oracle worked out, in words: point 13 spans both volumes, its
  // line break is a blank, the copy without a point and the spoilt one are
  // in no restore list, the quoted description stays one field.
  const std::string m13 = Provider({"/M", "13"});
  EXPECT_EQ(m13,
            "\\DEVICE\\HARDDISKVOLUME1,\\DEVICE\\HARDDISKVOLUMESHADOWCOPY3\r\n"
            "\\DEVICE\\HARDDISKVOLUME2,\\DEVICE\\HARDDISKVOLUMESHADOWCOPY4");
  const std::string f = Provider({"/F"});
  EXPECT_EQ(f.find("14,"), std::string::npos) << f;
  EXPECT_EQ(f.rfind("12,", 0), 0u) << f;
  EXPECT_NE(f.find(",\"Manual, \"\"first\"\" (Manual)\"\r\n13,"), std::string::npos) << f;
  EXPECT_NE(f.find(",Before update second line (Undo)"), std::string::npos) << f;
  const std::string r = Provider({"/R"});
  EXPECT_EQ(r.rfind("13,", 0), 0u) << r;
  EXPECT_EQ(r.find("\r\n"), std::string::npos) << r;
  const std::string q = Provider({"/Q", query});
  EXPECT_NE(q.find("\\\\?\\HarddiskVolumeShadowCopy1,"), std::string::npos) << q;
  // Copies come in the store folder's order: this one may be the last.
  EXPECT_NE(q.find(",(System),\\DEVICE\\HARDDISKVOLUMESHADOWCOPY1\\WINDOWS\\WIN.INI"),
            std::string::npos)
      << q;
  EXPECT_EQ(q.find("14,"), std::string::npos) << q;

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"/L", "12"}, 120, ""},
      {{"/K", "12"}, 0, ""},
      {{"/S"}, 0, ""},
      {{"/Quick", "x"}, Low8(1639), ""},
      {{"/F", "x"}, Low8(1639), ""},
      {{"/M"}, Low8(1639), ""},
      {{},
       Low8(1639),
       "\nKarvesto Volume Shadow Copy Provider v3.0.74\nCopyright (C) Karvesto Software Ltd\n\n"
       "The tool is for internal use only.\n"},
  };
  for (const auto& c : cases) {
    int code = -1;
    EXPECT_EQ(Provider(c.args, &code), c.out) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(code, c.code) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST_F(VssMachine, GuiCommandLinesThatAreNoCommandShowNothing) {
  // Refused before any box or toolkit: no X server is needed.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"/RESTORE"},
                                             {"/ABOUT", "x"},
                                             {"/about"},
                                             {"/restore", "12"},
                                             {"/CONFIGURE", "x"},
                                             {"/X"}}) {
    std::vector<std::string> argv{"/usr/bin/env", "-u", "DISPLAY", bin_dir() + "/vykvssgui"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(vyk::test::run_program(argv, &out), Low8(1639)) << args[0] << ": " << out;
  }
}

TEST_F(VssMachine, TheServiceRunsTheProviderAndFindsAFilesCopy) {
  // Self-protection on: the service runs only programs of the trust list,
  // where its installation put the provider. A changed copy of it is
  // refused once the setting is in force.
  const fs::path changed = C("Program Files/Karvesto/VYK3/changed.exe");
  fs::copy_file(bin_dir() + "/vykvss", changed, fs::copy_options::overwrite_existing);
  std::ofstream(changed, std::ios::app) << "changed";
  Reg("set 'HKLM\\Software\\Karvesto\\Restore\\{changed}' SVC.QueryUndoSnapshots SZ "
      "'\"C:\\Program Files\\Karvesto\\VYK3\\changed.exe\" /R'");
  ASSERT_EQ(HostApi("ChangeProductState 'i4[]:20213' 'bstr[]:1'").rfind("hr 0x00000000", 0), 0u);
  EXPECT_TRUE(vyk::test::wait_for(
      [&] {
        HostApi(
            "ExecuteRestoreProviderElevated 'bstr:{changed}' bstr:SVC.QueryUndoSnapshots bstr: "
            "i4:30000");
        return Log().find(
                   "Provider was not verified - C:\\Program Files\\Karvesto\\VYK3\\changed.exe") !=
               std::string::npos;
      },
      60000));
  Reg("delete 'HKLM\\Software\\Karvesto\\Restore\\{changed}'");
  const std::string run = std::string("ExecuteRestoreProviderElevated 'bstr:") + kProvider +
                          "' bstr:SVC.QueryUndoSnapshots bstr: i4:30000";
  std::string want = Provider({"/R"});
  want.erase(std::remove(want.begin(), want.end(), '\r'),
             want.end());  // the runner drops carriage returns
  std::string out;
  // One text answered (no backslash or quote in it to escape).
  const std::string answer = "out 0 bstr:\"" + want + "\"";
  vyk::test::wait_for([&] { return (out = HostApi(run)).find(answer) != std::string::npos; },
                      60000);
  EXPECT_NE(out.find(answer), std::string::npos) << out << Log();
  EXPECT_EQ(Log().find("Provider was not verified - C:\\Program Files\\Karvesto\\VYK3\\vykvss.exe"),
            std::string::npos);
  const std::string file = "'bstr:\\Device\\HarddiskVolume1\\Windows\\win.ini'";
  for (auto [snapshot, present] :
       {std::pair{"12", true}, std::pair{"13", true}, std::pair{"14", false},
        std::pair{"\\\\?\\HarddiskVolumeShadowCopy1", true}}) {
    out = HostApi(std::string("QueryFilePresence bstr:") + kProvider + " 'bstr:" + snapshot + "' " +
                  file);
    EXPECT_NE(out.find(present ? "out 0 i4:-1" : "out 0 i4:0"), std::string::npos)
        << snapshot << ": " << out;
  }
  out = HostApi(std::string("QueryFilePresence bstr:") + kProvider +
                " bstr:12 'bstr:\\Device\\HarddiskVolume1\\none.txt'");
  EXPECT_NE(out.find("out 0 i4:0"), std::string::npos) << out;
}

TEST_F(VssMachine, OtherUsersSeeNoCopiesAndMakeNone) {
  int code = -1;
  EXPECT_EQ(Provider({"/R"}, &code, true), "");
  EXPECT_EQ(code, 0);
  std::string out;
  // cat and ls answer 1 and 2 for a file and a folder they may not read.
  EXPECT_EQ(vyk::test::run_program(
                {"/bin/cat", (dir_ / "shadow" / "1" / "Windows" / "win.ini").string()}, &out, true),
            1)
      << out;
  EXPECT_EQ(
      vyk::test::run_program({"/bin/ls", C("System Volume Information").string()}, &out, true), 2)
      << out;
  const std::string vss = bin_dir() + "/vyk-vss", root = "VYK_ROOT=" + dir_.string();
  EXPECT_EQ(vyk::test::run_program({"/usr/bin/env", root, vss, "create", "C:"}, &out, true), 1)
      << out;
  EXPECT_NE(out.find("only root"), std::string::npos) << out;
  EXPECT_EQ(vyk::test::run_program({"/usr/bin/env", root, vss, "delete", "1"}, &out, true), 1)
      << out;
  EXPECT_TRUE(fs::exists(dir_ / "shadow" / "1.copy"));
}

TEST_F(VssMachine, ACopyKilledMidWayLeavesTheMadeOnesAsTheyWere) {
  // Enough files that the copy takes a while.
  fs::create_directories(C("Bulk"));
  for (int i = 0; i < 1000; ++i)
    vyk::test::write_all(C("Bulk/f" + std::to_string(i) + ".bin"), std::string(4096, 'x'));
  const std::string before = Oracle({"/F"});
  ASSERT_EQ(Provider({"/F"}), before);
  const fs::path pending = dir_ / "shadow" / "6.pending";
  const std::string pid = run_command(
      "VYK_ROOT='" + dir_.string() + "' " + Tool("vyk-vss") +
      " create --folder Bulk --restore-point Killed --type 16 C: > /dev/null 2>&1 & echo $!");
  ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(pending); }, 30000));
  run_command("kill -9 " + pid);
  std::string out;
  Vss("list", &out);
  EXPECT_EQ(vyk::test::count_of(out, "\"number\""), 5) << out;
  EXPECT_EQ(Provider({"/F"}), before);
  EXPECT_EQ(Provider({"/M", "\\\\?\\HarddiskVolumeShadowCopy6"}), "");
  // The next copy clears what the killed one left and takes its number.
  ASSERT_EQ(
      Vss("create --folder Windows --restore-point Again --type 0 --sequence 15 --volume-name C:",
          &out),
      0)
      << out;
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(Provider({"/F"}), Oracle({"/F"}));
  EXPECT_EQ(Provider({"/M", "15"}),
            "\\DEVICE\\HARDDISKVOLUME1,\\DEVICE\\HARDDISKVOLUMESHADOWCOPY6");
  ASSERT_EQ(Vss("delete 6", &out), 0) << out;
  EXPECT_EQ(Provider({"/F"}), before);
  fs::remove_all(C("Bulk"));
}

// The GUI program's commands, each as a user meets it; the restore that the
// user confirms comes last, since the machine restarts after it.
TEST_F(VssMachine, GuiCommandsBehindTheUnlockStepAndTheRestart) {
  if (!HaveX()) GTEST_SKIP() << "X tools missing";
  const std::string rp = "'HKLM\\SOFTWARE\\Vyk\\SystemRestore'";
  const std::string kernel = vyk::test::read_all(dir_ / "run" / "vyk-kernel.pid");
  ASSERT_FALSE(kernel.empty());
  std::string out;
  const int rc = UnderX(R"SH(
R="$B/vyk-reg"; H="$B/vyk-hostapi"
SR='HKLM\SOFTWARE\Vyk\SystemRestore'; RK='HKLM\SOFTWARE\Karvesto\Restore'
pending() { "$R" query "$SR" RestorePending >/dev/null 2>&1 && echo recorded || echo none; }
# The confirmation in English; No.
"$G" /RESTORE 12 & P=$!
W=$(window "System Restore") || { echo "no confirmation"; exit 1; }
sleep 0.5; shot confirm-en
press $W Tab; sleep 0.2; xdotool key space  # No: the next button after Yes
code $P; echo "no $C $(pending)"
# In Russian, from the user's setting over the machine's.
"$R" set 'HKCU\Software\Karvesto\VYK3\Installer' Language SZ 1049
"$R" set 'HKLM\Software\Karvesto\VYK3\Installer' Language SZ 1031
"$G" /RESTORE 12 & P=$!
W=$(window "Восстановление системы") || { echo "no Russian confirmation"; exit 1; }
sleep 0.5; shot confirm-ru
press $W Escape
code $P; echo "cancel $C $(pending)"
"$R" delete 'HKCU\Software\Karvesto\VYK3\Installer' Language; "$R" delete 'HKLM\Software\Karvesto\VYK3\Installer' Language
# A number no point has.
"$G" /RESTORE 99 & P=$!
W=$(window "System Restore") || { echo "no error box"; exit 1; }
sleep 0.5; shot invalid
press $W Return
code $P; echo "invalid $C"
# The restore refused: its ReturnValue (E_ACCESSDENIED) in words, and the exit code.
"$R" set "$SR" FaultReturnValue DWORD 0x80070005
"$G" /RESTORE 12 & P=$!
W=$(window "System Restore") || { echo "no confirmation to refuse"; ps -ef | grep -E "vykgui|vykvssgui" | grep -v grep; exit 1; }
sleep 0.5; press $W Return
for i in $(seq 100); do E=$(window "System Restore"); [ "$E" != "$W" ] && break; sleep 0.1; done
sleep 0.5; shot refused
press $E Return
code $P; echo "refused $C $(pending)"
"$R" delete "$SR" FaultReturnValue
# The unlock step: no command, a missing program, the interface locked.
"$R" delete "$RK" GUI.Unlock
"$G" /CONFIGURE; echo "configure $?"
"$R" set "$RK" GUI.Unlock SZ 'C:\Program Files\none.exe /CHECKUNLOCK'
"$G" /CONFIGURE; echo "missing $?"; "$G" /RESTORE 12; echo "missing restore $?"
"$R" set "$RK" GUI.Unlock SZ '"C:\Program Files\Karvesto\VYK3\vykgui.exe" /CHECKUNLOCK'
"$H" ChangeProductState 'i4[]:20001' 'bstr[]:1' >/dev/null
"$G" /CONFIGURE; echo "locked $?"; "$G" /RESTORE 12; echo "locked restore $?"
"$H" ChangeProductState 'i4[]:20001' 'bstr[]:0' >/dev/null
"$G" /CONFIGURE; echo "unlocked $?"
echo "rundll32: $(tr '\n' '|' < "$M/log/rundll32.log")"
# One About window: the second call raises it over another window and ends.
"$G" /ABOUT & A=$!
AW=$(window "About the Vyk machine") || { echo "no About window"; exit 1; }
"$G" & COVER=$!
CW=$(window "Karvesto Volume Shadow Copy Provider"); sleep 0.5; shot about-covered
"$G" /ABOUT; echo "second about $?"
sleep 0.5; shot about-raised
echo "about windows $(xdotool search --onlyvisible --name '^About the Vyk machine$' | wc -l)"
"$G" /about; echo "lower about $?"
press $AW Return; code $A; echo "about $C"
press $CW Return; code $COVER; echo "cover $C"
# Yes: the point is recorded and the machine restarts.
"$G" /RESTORE 12 & P=$!
W=$(window "System Restore") || exit 1
sleep 0.5; shot confirm-yes
press $W Return
code $P; echo "yes $C $(pending)"
)SH",
                        &out);
  EXPECT_EQ(rc, 0) << out;
  for (const std::string& line : std::vector<std::string>{
           "no 199 none", "cancel 199 none", "invalid 87", "refused 5 none", "configure 0",
           "missing 5", "missing restore 5", "locked 5", "locked restore 5", "unlocked 0",
           "rundll32: Shell32.dll,Control_RunDLL sysdm.cpl,,4|Shell32.dll,Control_RunDLL "
           "sysdm.cpl,,4|\n",
           "second about 0", "about windows 1", "lower about 103", "about 0", "cover 103",
           "yes 0 recorded"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_NE(Reg("query " + rp + " RestorePending").find("12"), std::string::npos);
  // The machine comes back by itself (a new kernel host), with its drives
  // and the service.
  EXPECT_TRUE(vyk::test::wait_for(
      [&] {
        return vyk::test::read_all(dir_ / "run" / "vyk-kernel.pid") != kernel &&
               vyk::test::machine("status " + dir_.string()) == 0 &&
               fs::exists(C("Windows/win.ini")) &&
               fs::exists(dir_ / "mnt" / "D" / "Windows" / "d.txt");
      },
      180000))
      << vyk::test::read_all(dir_ / "log" / "vyk-scm.out");
  EXPECT_EQ(HostApi("GetClientID").rfind("hr 0x00000000", 0), 0u) << Log();
}

}  // namespace
}  // namespace e2e
