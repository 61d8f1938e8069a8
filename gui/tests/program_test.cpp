// The interface program as a user meets it: whole processes under an X
// server of their own (Xvfb), keys by xdotool, screenshots by
// ImageMagick, the stand-in service as vyk-fakehost.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/tests/fullscan_scenario.h"
#include "gui/tests/tray_scenario.h"
#include "gui/tests/wizard_scenario.h"
#include "tests/support/run.h"
#include "tests/support/scm.h"

namespace {

using vyk::test::read_all;
using vyk::test::sh;

// Shell helpers of every scenario: the machine folder, the programs, the
// stand-in service and its control socket.
const char kPrelude[] = R"SH(
set -u
B="$BIN"
export XDG_RUNTIME_DIR="$VYK_ROOT/xdg"
mkdir -p "$XDG_RUNTIME_DIR" "$VYK_ROOT/run" "$VYK_ROOT/log"; chmod 700 "$XDG_RUNTIME_DIR"
export VYK_GUI_CODES="$VYK_ROOT/codes"
ctl() {
  python3 -c 'import socket,sys
s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2]+"\n").encode())
print(s.makefile().readline().strip())' "$VYK_ROOT/run/fakehost.ctl" "$1"
}
start_host() {
  "$B/vyk-fakehost" > "$VYK_ROOT/host.out" 2>&1 &
  HOST=$!
  for i in $(seq 100); do
    if grep -q ready "$VYK_ROOT/host.out" 2>/dev/null; then
      # Fresh definitions: once the messages are loaded no update prompt
      # colours the window.
      ctl "feature 4294901769 $(date +%s%3N)" > /dev/null
      # Definitions loaded: without them real-time protection counts as off.
      ctl "feature 7 1" > /dev/null
      return 0
    fi
    sleep 0.05
  done
  echo "host did not start"; return 1
}
# The waits below are limits for a hang only: beside a whole suite the
# program answers many times slower than at rest.
wait_line() {  # wait_line TEXT [TENTHS]: until the codes file has the line
  for i in $(seq ${2:-300}); do grep -qx "$1" "$VYK_GUI_CODES" 2>/dev/null && return 0; sleep 0.1; done
  echo "no line '$1'"; return 1
}
find_window() {  # sets WID to the program's visible window, waiting up to 30 s
  WID=""
  for i in $(seq 300); do
    WID=$(xdotool search --onlyvisible --name "Karvesto Bastionel 2011" 2>/dev/null | head -1)
    [ -n "$WID" ] && return 0; sleep 0.1
  done
  echo "no window"; return 1
}
ini_py() {  # ini_py INI [ARGS...] < SCRIPT: python with the settings file read into c
  python3 -c 'import configparser, sys
c = configparser.ConfigParser(interpolation=None)
c.optionxform = str
c.read(sys.argv[1])
exec(sys.stdin.read())' "$@"
}
)SH";

// Every line is somewhere in the scenario's output.
void ExpectLines(const std::string& out, std::initializer_list<const char*> lines) {
  for (const char* line : lines)
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (sh("command -v xvfb-run xdotool import convert >/dev/null") != 0)
      GTEST_SKIP() << "X tools missing";
    root_ = vyk::test::temp_folder("gui-prog");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  // Runs the scenario under an X server of its own; its exit code.
  // seconds: about what it takes at rest. The limit is for a hang only:
  // beside a whole suite scenarios took twice that and more (the message
  // pages' 206 s of 300), so it is three times that, within the program's
  // own ctest limit.
  int RunUnderX(const std::string& body, std::string* out, int seconds = 120) {
    std::string script = root_ / "scenario.sh";
    vyk::test::write_all(script, std::string(kPrelude) + body);
    const int limit = std::min(3 * seconds, 840);
    std::string cmd = "cd " + root_.string() + " && VYK_ROOT=" + root_.string() +
                      " BIN=" + vyk::test::bin_dir() + " timeout " + std::to_string(limit) + " " +
                      vyk::test::under_x_server(script);
    return sh(cmd, out);
  }
  // The real core service on this machine folder: vyk-scm running and the
  // service installed, its activation socket taken. extra: more arguments
  // of the installation.
  void InstallRealService(vyk::test::ScmProcess& scm, const std::string& extra) {
    namespace fs = std::filesystem;
    fs::create_directories(root_ / "mnt" / "C" / "Karvesto");
    fs::create_directories(root_ / "mnt" / "C" / "Windows" / "system32");
    fs::create_directories(root_ / "logs");
    ::setenv("VYK_ROOT", root_.c_str(), 1);
    const std::string bin = vyk::test::bin_dir();
    std::string out;
    ASSERT_EQ(sh("'" + bin +
                     "/vyk-reg' set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ "
                     "'C:\\Karvesto'",
                 &out),
              0)
        << out;
    scm.start();
    if (HasFatalFailure()) return;
    ASSERT_EQ(
        sh("'" + bin + "/vykmon' -install yes -log '" + (root_ / "logs/install.log").string() +
               "' -srvlog '" + (root_ / "logs/service.log").string() + "'" + extra,
           &out),
        0)
        << out;
    ASSERT_TRUE(vyk::test::wait_for(
        [&] {
          return read_all(root_ / "log" / "scm.log").find("activation socket") != std::string::npos;
        },
        30000));
  }
  std::vector<std::string> Codes() {
    std::vector<std::string> lines;
    std::string all = read_all(root_ / "codes"), line;
    for (char c : all) {
      if (c != '\n')
        line += c;
      else
        lines.push_back(std::exchange(line, {}));
    }
    return lines;
  }
  std::filesystem::path root_;
};

TEST_F(ProgramTest, SecondStartsPassTheirCommandsToTheMainInstance) {
  std::string out;
  int rc = RunUnderX(R"SH(
start_host || exit 1
"$B/vykgui-driver" /NOSPLASH & MAIN=$!
wait_line loop || exit 1
"$B/vykgui-driver"; echo "plain $?"
"$B/vykgui-driver" /SESSIONLOCK; echo "sessionlock $?"
"$B/vykgui-driver" /INST_AUTO; echo "inst_auto $?"
"$B/vykgui-driver" --send main wakeup; echo "lower $?"
if [ "$(id -u)" = 0 ]; then
  runuser -u nobody -- env VYK_ROOT="$VYK_ROOT" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" "$B/vykgui-driver" --send main WAKEUP
  echo "other user $?"
fi
"$B/vykgui-driver" --send main SESSIONLOCK; echo "last $?"
if [ "$(id -u)" = 0 ]; then
  runuser -u nobody -- python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' \
    "$VYK_ROOT/run/fakehost.ctl" 2>/dev/null; echo "other user control $?"
fi
wait_line "code 2" 50 || true
ctl stop
wait $MAIN; echo "main $?"
wait $HOST; echo "host $?"
)SH",
                     &out);
  EXPECT_EQ(rc, 0) << out;
  ExpectLines(out,
              {"plain 0", "sessionlock 0", "inst_auto 0", "lower 0", "last 0", "main 0", "host 0"});
  if (getuid() == 0) {
    EXPECT_NE(out.find("other user 1"), std::string::npos) << out;
    EXPECT_NE(out.find("other user control 1"), std::string::npos) << out;
  }
  // WAKEUP for the plain start, SESSIONLOCK alone for its switch, nothing
  // for INST_AUTO, 0 for the lower-case word, nothing from the other user.
  EXPECT_EQ(Codes(),
            (std::vector<std::string>{"loop", "code 1", "code 2", "code 0", "code 2", "exit 0"}));
}

TEST_F(ProgramTest, ASecondFullScanOnlyWakesTheFirst) {
  std::string out;
  int rc = RunUnderX(R"SH(
start_host || exit 1
"$B/vykgui-driver" /FULLSCAN & FIRST=$!
wait_line loop || exit 1
s=$(date +%s%N); "$B/vykgui-driver" /FULLSCAN; echo "second $? $(( ($(date +%s%N) - s) / 1000000 ))ms"
wait_line "code 1" || exit 1
kill -TERM $HOST; wait $HOST
wait $FIRST; echo "first $?"
)SH",
                     &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("second 0 "), std::string::npos) << out;
  EXPECT_NE(out.find("first 0"), std::string::npos) << out;
  size_t at = out.find("second 0 ");
  if (at != std::string::npos) {
    // How long the second start takes is printed, not judged: it waits for
    // nothing but the first's answer, and a loaded machine delays both.
    std::cout << out.substr(at, out.find('\n', at) - at) << "\n";
  }
  // The window's first run stores its opening time, which the service
  // answers with a configuration event.
  std::vector<std::string> codes = Codes();
  std::erase(codes, std::string("config"));
  EXPECT_EQ(codes, (std::vector<std::string>{"loop", "code 1", "exit 0"}));
}

// The colours of a window's picture: P6 as ImageMagick writes it.
struct Picture {
  int width = 0, height = 0;
  std::string rgb;
  bool load(const std::string& ppm) {
    size_t pos = 0;
    auto token = [&] {
      while (pos < ppm.size() && isspace(static_cast<unsigned char>(ppm[pos]))) ++pos;
      size_t start = pos;
      while (pos < ppm.size() && !isspace(static_cast<unsigned char>(ppm[pos]))) ++pos;
      return ppm.substr(start, pos - start);
    };
    if (token() != "P6") return false;
    width = std::stoi(token());
    height = std::stoi(token());
    if (token() != "255") return false;
    rgb = ppm.substr(pos + 1);
    return rgb.size() == static_cast<size_t>(width) * height * 3;
  }
  int count(bool (*pred)(int r, int g, int b)) const {
    int n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
      n += pred(static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                static_cast<unsigned char>(rgb[i + 2]));
    return n;
  }
};

TEST_F(ProgramTest, WithoutTheServiceAPlainStartSaysSoAndReturnEndsIt) {
  std::string out;
  int rc = RunUnderX(R"SH(
"$B/vykgui" /NOSPLASH & GUI=$!
find_window || exit 1
sleep 0.5
eval $(xdotool getwindowgeometry --shell $WID)
echo "geometry $WIDTH $HEIGHT"
import -window root "$VYK_ROOT/screen.png"
convert "$VYK_ROOT/screen.png" -crop ${WIDTH}x${HEIGHT}+${X}+${Y} +repage "$VYK_ROOT/box.ppm"
xdotool key Return
wait $GUI; echo "gui $?"
s=$(date +%s%N); "$B/vykgui" /FULLSCAN; echo "fullscan $? $(( ($(date +%s%N) - s) / 1000000 ))ms"
"$B/vykgui" /QUARANTINE /NOCHECK; echo "quarantine nocheck $?"
)SH",
                     &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("gui 0"), std::string::npos) << out;
  EXPECT_NE(out.find("fullscan 0 "), std::string::npos) << out;
  EXPECT_NE(out.find("quarantine nocheck 0"), std::string::npos) << out;
  Picture box;
  ASSERT_TRUE(box.load(read_all(root_ / "box.ppm"))) << out;
  int all = box.width * box.height;
  // A white box with dark text, a red critical icon and the button.
  EXPECT_GT(box.width, 250);
  EXPECT_GT(box.count([](int r, int g, int b) { return r > 245 && g > 245 && b > 245; }), all / 2);
  EXPECT_GT(box.count([](int r, int g, int b) { return r < 90 && g < 90 && b < 90; }), 150);
  EXPECT_GT(box.count([](int r, int g, int b) { return r > 180 && g < 80 && b < 80; }), 40);
  std::cout << "screenshot: " << (root_ / "screen.png").string() << "\n";
  // The picture is kept for a look when the test is run by hand.
  if (std::getenv("VYK_KEEP_SHOTS"))
    vyk::test::sh("cp " + (root_ / "screen.png").string() + " /tmp/vykgui-no-service.png");
}

TEST_F(ProgramTest, SettingsFileReadsAsTheFormatSays) {
  std::string out;
  int rc = RunUnderX(R"SH(
INI=$("$B/vykgui-driver" --settings-write) || exit 1
echo "ini $INI"
ini_py "$INI" <<'PY' || exit 1
p = c["Preference"]
want = {"ShowTrayIcon": "0", "DontShowMessagePopup": "1", "TransparencyToolbar": "70", "FirstRun": "false",
        "LastScan": "1700000000000", "SkinName": "Second skin", "LangId": "1049",
        "ExtLangFiles\\1\\LanguageFile": "C:\\\\lang\\\\ru_ext.qm", "ExtLangFiles\\size": "1"}
for k, v in want.items():
    assert p.get(k) == v, (k, p.get(k), v)
f = c["FileList"]
assert f["LocalList\\size"] == "2", dict(f)
assert f["LocalList\\1\\Enabled"] == "1" and f["LocalList\\1\\Type"] == "1", dict(f)
assert f["LocalList\\2\\Enabled"] == "0" and f["LocalList\\2\\Type"] == "2", dict(f)
assert f["CurrentFile\\3"] == "C:\\\\x.lst", dict(f)
s = c["SnapshotsList"]
assert s["Snapshots\\1\\SnaphotDate"] == "11" and s["Snapshots\\1\\StartScanDateTime"] == "55", dict(s)
assert c["MainWindow"]["posx"] == "12" and c["MainWindow"]["posy"] == "-5"
assert c["Messages"]["BaseMsgDisplayedInfoMsgId"] == "7"
assert c["Cond1"]["IsPostpone"] == "true" and c["Cond1"]["StartTime"] == "123"
print("configparser ok")
PY
if [ "$(id -u)" = 0 ]; then
  setpriv --reuid 65534 --regid 65534 --clear-groups cat "$INI" > /dev/null 2>&1; echo "other user reads $?"
fi
sed -i 's/^ShowTrayIcon=0/ShowTrayIcon=true/' "$INI"
"$B/vykgui-driver" --settings-dump
case "$INI" in "$VYK_ROOT"/mnt/C/Users/*/AppData/Roaming/Karvesto/vykgui.ini) echo "path ok";; esac
)SH",
                     &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("configparser ok"), std::string::npos) << out;
  EXPECT_NE(out.find("path ok"), std::string::npos) << out;
  if (getuid() == 0) {
    EXPECT_NE(out.find("other user reads 1"), std::string::npos) << out;
  }
  // The hand-edited "true" is no number: the flag reads off.
  EXPECT_NE(out.find("ShowTrayIcon=0 ShowDesktopToolbar=1 DontShowMessagePopup=1 "
                     "TransparencyToolbar=70 FirstRun=0"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("LocalList=2 LangId=1049 LastScan=1700000000000"), std::string::npos) << out;
}

TEST_F(ProgramTest, HelpOpensTheHelpFileWithTheConfiguredOpener) {
  std::string out;
  int rc = RunUnderX(R"SH(
"$B/vyk-reg" set 'HKLM\SOFTWARE\Karvesto\VYK3\Installer' Path SZ 'C:\Program Files\Karvesto' || exit 1
INI=$("$B/vykgui-driver" --settings-write) || exit 1
printf '#!/bin/sh\necho "$@" > "%s/opened"\n' "$VYK_ROOT" > "$VYK_ROOT/opener"; chmod +x "$VYK_ROOT/opener"
sed -i "s|^\[Preference\]|[Preference]\nOpener=$VYK_ROOT/opener|" "$INI"
"$B/vykgui" /HELP; echo "help $?"
for i in $(seq 50); do [ -s "$VYK_ROOT/opened" ] && break; sleep 0.1; done
echo "opened $(cat "$VYK_ROOT/opened")"
)SH",
                     &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("help 0"), std::string::npos) << out;
  EXPECT_NE(out.find("opened " + (root_ / "mnt/C/Program Files/Karvesto/vyk3.html").string()),
            std::string::npos)
      << out;
}

// Killed in the middle of saving, the store loses nothing it had saved: the
// file reads whole with the last saved value or a newer one.
TEST_F(ProgramTest, SettingsSurviveAKillMidWrite) {
  std::string out;
  int rc = RunUnderX(R"SH(
for round in 1 2 3 4 5; do
  "$B/vykgui-driver" --settings-churn > "$VYK_ROOT/churn.out" & P=$!
  for i in $(seq 200); do [ -s "$VYK_ROOT/churn.out" ] && break; sleep 0.05; done
  sleep 0.$((RANDOM % 5 + 1))
  kill -9 $P; wait $P 2>/dev/null
  last=$(tail -n 2 "$VYK_ROOT/churn.out" | grep -o '[0-9]*' | head -1)
  INI=$(ls "$VYK_ROOT"/mnt/C/Users/*/AppData/Roaming/Karvesto/vykgui.ini)
  ini_py "$INI" "${last:-0}" <<'PY' || exit 1
v = int(c["Preference"]["TransparencyToolbar"])
n = int(c["FileList"][r"LocalList\size"])
assert v >= int(sys.argv[2]), (v, sys.argv[2])
assert n == v % 50 + 1, (n, v)
assert all(c["FileList"][r"LocalList\%d\NameFile" % i] for i in range(1, n + 1))
print("round ok", v)
PY
done
)SH",
                     &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(vyk::test::count_of(out, "round ok"), 5) << out;
}

// The real core service on a machine folder, started on demand by
// vyk-scm when the interface connects.
TEST_F(ProgramTest, TheRealServiceReachesTheInterfaceAndItsStopEndsTheMainRun) {
  vyk::test::ScmProcess scm;
  InstallRealService(scm, " -srverrlevel 7");
  if (HasFatalFailure()) return;
  std::string out;

  int rc = RunUnderX(R"SH(
"$B/vykgui-driver" /NOSPLASH & GUI=$!
wait_line loop 600 || { kill $GUI; exit 1; }
"$B/vyk-hostapi" ChangeProductState 'i4[]:20201' 'bstr[]:0'; echo "change $?"
wait_line config 100 || echo "no configuration event"
s=$(date +%s%N)
"$B/vyk-sc" stop VYKMONBL > /dev/null; echo "stop $?"
for i in $(seq 100); do kill -0 $GUI 2>/dev/null || break; sleep 0.05; done
wait $GUI; echo "gui $? $(( ($(date +%s%N) - s) / 1000000 ))ms"
# The program itself: its connection starts the service again.
"$B/vykgui" /NOSPLASH & PROG=$!
for i in $(seq 600); do "$B/vyk-sc" query VYKMONBL 2>/dev/null | grep -q RUNNING && break; sleep 0.1; done
"$B/vyk-sc" query VYKMONBL | grep -q RUNNING || { echo "service did not start"; kill $PROG; exit 1; }
sleep 1
s=$(date +%s%N)
"$B/vyk-sc" stop VYKMONBL > /dev/null; echo "stop $?"
for i in $(seq 100); do kill -0 $PROG 2>/dev/null || break; sleep 0.05; done
wait $PROG; echo "vykgui $? $(( ($(date +%s%N) - s) / 1000000 ))ms"
)SH",
                     &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("change 0"), std::string::npos) << out;
  EXPECT_EQ(out.find("no configuration event"), std::string::npos) << out;
  size_t at = out.find("gui 0 ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_LT(std::stoi(out.substr(at + 6)), 5000) << out;
  size_t prog = out.find("vykgui 0 ");
  ASSERT_NE(prog, std::string::npos) << out;
  EXPECT_LT(std::stoi(out.substr(prog + 9)), 5000) << out;
  std::cout << out.substr(at) << "\n";
  std::vector<std::string> codes = Codes();
  EXPECT_EQ(codes.front(), "loop");
  EXPECT_EQ(codes.back(), "exit 0");
  EXPECT_TRUE(scm.stop());
}

// The unlock modes and the postponed wizard against the real service.
TEST_F(ProgramTest, UnlockModesAndThePostponedWizardAskTheRealService) {
  vyk::test::ScmProcess scm;
  InstallRealService(scm, "");
  if (HasFatalFailure()) return;
  std::string out;

  int rc = RunUnderX(R"SH(
"$B/vyk-hostapi" ChangeProductState 'i4[]:20001' 'bstr[]:0' > /dev/null; echo "set $?"
"$B/vykgui" /CHECKUNLOCK; echo "protection off $?"
"$B/vykgui" /UNLOCK; echo "unlock, protection off $?"
"$B/vyk-hostapi" ChangeProductState 'i4[]:20001' 'bstr[]:1' > /dev/null
"$B/vykgui" /CHECKUNLOCK; echo "protection on $?"
"$B/vykgui-driver" --hold-unlocked > "$VYK_ROOT/held" & HOLD=$!
for i in $(seq 100); do grep -q held "$VYK_ROOT/held" && break; sleep 0.05; done
"$B/vykgui" /CHECKUNLOCK; echo "held $?"
kill -TERM $HOLD; wait $HOLD
"$B/vykgui" /CHECKUNLOCK; echo "released $?"
if [ "$(id -u)" = 0 ]; then
  # Another user holds the name in a namespace of its own.
  OTHER="$VYK_ROOT/xdg-other"; mkdir -p "$OTHER"; chown 65534:65534 "$OTHER"; chmod 700 "$OTHER"
  setpriv --reuid 65534 --regid 65534 --clear-groups env VYK_ROOT="$VYK_ROOT" XDG_RUNTIME_DIR="$OTHER" \
    "$B/vykgui-driver" --hold-unlocked > "$VYK_ROOT/held-other" 2>&1 & OTHER_HOLD=$!
  for i in $(seq 100); do grep -q held "$VYK_ROOT/held-other" && break; sleep 0.05; done
  echo "other $(cat "$VYK_ROOT/held-other")"
  "$B/vykgui" /CHECKUNLOCK; echo "other user holds $?"
  # Nor can it put the name into ours.
  setpriv --reuid 65534 --regid 65534 --clear-groups touch "$XDG_RUNTIME_DIR/vykgui/KarvestoMutexLockGui" 2>/dev/null
  echo "other user writes ours $?"
  kill -TERM $OTHER_HOLD; wait $OTHER_HOLD
  # Only an administrator may restart the machine; the refusal is its text.
  setpriv --reuid 65534 --regid 65534 --clear-groups env VYK_ROOT="$VYK_ROOT" "$B/vykgui-driver" --reboot
fi
"$B/vykgui" /INST_WIZ=P; echo "postponed $?"
"$B/vyk-hostapi" GetProductState 'i4[]:-65521' | grep -c 'bstr:"1"' | sed 's/^/read back /'
)SH",
                     &out);
  EXPECT_EQ(rc, 0) << out;
  ExpectLines(out, {"set 0", "protection off 0", "unlock, protection off 0", "protection on 1",
                    "held 0", "released 1", "postponed 0", "read back 1"});
  if (getuid() == 0) {
    EXPECT_NE(out.find("other held"), std::string::npos) << out;
    EXPECT_NE(out.find("other user holds 1"), std::string::npos) << out;
    EXPECT_NE(out.find("other user writes ours 1"), std::string::npos) << out;
    EXPECT_NE(out.find("reboot 0 Access is denied."), std::string::npos) << out;
  }
  EXPECT_TRUE(scm.stop());
}

TEST_F(ProgramTest, WithoutAServiceTheUnlockCheckSaysLocked) {
  std::string out;
  int rc = RunUnderX(R"SH(
"$B/vykgui" /CHECKUNLOCK & GUI=$!
find_window || { kill $GUI; exit 1; }
xdotool key Return
wait $GUI; echo "checkunlock $?"
)SH",
                     &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("checkunlock 1"), std::string::npos) << out;
}

// A main window that runs locked does not answer for the unlock runs: they
// ask the service and prompt as if it were not there, and tell it nothing.
TEST_F(ProgramTest, TheUnlockRunsCheckBesideALockedMainWindow) {
  std::string out;
  int rc = RunUnderX(R"SH(
start_host || exit 1
ctl "feature 20001 1" > /dev/null
"$B/vykgui-driver" /NOSPLASH & MAIN=$!
wait_line loop || exit 1
"$B/vykgui" /CHECKUNLOCK; echo "checkunlock $?"
"$B/vykgui" /UNLOCK & U=$!
UD=""
for i in $(seq 100); do UD=$(xdotool search --onlyvisible --name "^Checking password$" 2>/dev/null | head -1); [ -n "$UD" ] && break; sleep 0.1; done
echo "prompt ${UD:+shown}"
xdotool key Escape
wait $U; echo "unlock $?"
ctl stop > /dev/null
wait $MAIN; echo "main $?"
)SH",
                     &out);
  EXPECT_EQ(rc, 0) << out;
  ExpectLines(out, {"checkunlock 1", "prompt shown", "unlock 1", "main 0"});
  EXPECT_EQ(Codes(), (std::vector<std::string>{"loop", "exit 0"}));
}

// The first start takes the installer's language and last update time.
TEST_F(ProgramTest, TheFirstStartTakesTheInstallersLanguageAndLastUpdate) {
  if (sh("test -x /usr/lib/qt6/bin/lrelease") != 0) GTEST_SKIP() << "lrelease missing";
  std::string out;
  int rc = RunUnderX(R"SH(
K='HKLM\SOFTWARE\Karvesto\VYK3\Installer'
"$B/vyk-reg" set "$K" Path SZ 'C:\Program Files\Karvesto' || exit 1
"$B/vyk-reg" set "$K" LastUpdate SZ '1700000000123' || exit 1
"$B/vyk-reg" set "$K" Language SZ '1031' || exit 1
L="$VYK_ROOT/mnt/C/Program Files/Karvesto/language"; mkdir -p "$L"
cat > "$VYK_ROOT/de.ts" <<'TS'
<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS><TS version="2.1" language="de_DE"><context><name>gui::Application</name>
<message><source>Ok</source><translation>OK</translation></message></context></TS>
TS
/usr/lib/qt6/bin/lrelease -silent "$VYK_ROOT/de.ts" -qm "$L/vykgui_de_de.qm" || exit 1
cp "$L/vykgui_de_de.qm" "$L/vykgui_de_de_qt.qm"; cp "$L/vykgui_de_de.qm" "$L/vykgui_de.qm"
INI=$("$B/vykgui-driver" --settings-write) || exit 1
rm -f "$INI"
printf '[Preference]\nOpener=/bin/true\n' > "$INI"
"$B/vykgui" /HELP; echo "help $?"
ini_py "$INI" <<'PY' || exit 1
p = c["Preference"]
print("FirstRun", p.get("FirstRun"), "LastUpdate", p.get("LastUpdate"), "LangId", p.get("LangId"))
print("LanguageFile", p.get("LanguageFile", "").rsplit("/", 1)[-1], "extra", p.get("ExtLangFiles\\size"))
PY
)SH",
                     &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("help 0"), std::string::npos) << out;
  EXPECT_NE(out.find("FirstRun false LastUpdate 1700000000123 LangId 1031"), std::string::npos)
      << out;
  EXPECT_NE(out.find("LanguageFile vykgui_de_de.qm extra 1"), std::string::npos) << out;
}

// The main window as a user sees it: shaped, five tabs, the home page's
// header by the state; closing hides it; a drag stores its place; a second
// start's SESSIONLOCK walks the Virtual Mode start to its end.
TEST_F(ProgramTest, TheMainWindowShowsTheStateAndStartsVirtualMode) {
  std::string out;
  int rc = RunUnderX(R"SH(
start_host || exit 1
ctl "feature 20104 C" > /dev/null
"$B/vyk-reg" set 'HKLM\SYSTEM\CurrentControlSet\Control\VykMachine' MemoryMiB DWORD 1 || exit 1
mkdir -p "$VYK_ROOT/mnt/C"; "$B/vykgui-driver" --drive C || exit 1
shot() {  # shot NAME: the window's picture as NAME.ppm
  import -window root "$VYK_ROOT/$1.png"
  convert "$VYK_ROOT/$1.png" -crop ${WIDTH}x${HEIGHT}+${X}+${Y} +repage "$VYK_ROOT/$1.ppm"
}
import -window root "$VYK_ROOT/empty.png"
convert "$VYK_ROOT/empty.png" "$VYK_ROOT/empty.ppm"
"$B/vykgui" /NOSPLASH & GUI=$!
WID=""
for i in $(seq 100); do WID=$(xdotool search --onlyvisible --name "^Karvesto Bastionel 2011$" 2>/dev/null | head -1); [ -n "$WID" ] && break; sleep 0.1; done
[ -n "$WID" ] || { echo "no window"; exit 1; }
sleep 1
eval $(xdotool getwindowgeometry --shell $WID)
echo "geometry $X $Y $WIDTH $HEIGHT"
shot main
ctl "feature 20201 0" > /dev/null; ctl "event 1" > /dev/null
sleep 1.5
shot red
ctl "feature 20201 1" > /dev/null; ctl "event 1" > /dev/null
sleep 1.5
# A drag on the background moves the window and stores its place.
xdotool mousemove $((X + 400)) $((Y + 40)) mousedown 1 mousemove $((X + 380)) $((Y + 50)) sleep 0.2 mousemove $((X + 370)) $((Y + 60)) sleep 0.2 mouseup 1
sleep 0.5
eval $(xdotool getwindowgeometry --shell $WID)
echo "moved $X $Y"
# Closing hides the window; the process stays.
xdotool search --onlyvisible --name "^Karvesto Bastionel 2011$" > /dev/null && echo "visible before close"
eval $(xdotool getwindowgeometry --shell $WID)
xdotool mousemove $((X + 675)) $((Y + 15)) click 1
sleep 1
xdotool search --onlyvisible --name "^Karvesto Bastionel 2011$" > /dev/null || echo "hidden after close"
kill -0 $GUI && echo "still running"
# The warning of a second start's SESSIONLOCK, then the progress.
"$B/vykgui" /SESSIONLOCK; echo "second $?"
DLG=""
for i in $(seq 100); do DLG=$(xdotool search --onlyvisible --name "^Start Virtual Mode$" 2>/dev/null | head -1); [ -n "$DLG" ] && break; sleep 0.1; done
[ -n "$DLG" ] || { echo "no warning"; exit 1; }
eval $(xdotool getwindowgeometry --shell $DLG)
echo "warning $WIDTH $HEIGHT"
sleep 0.5
import -window root "$VYK_ROOT/warning.png"
ctl "vmstart hold" > /dev/null
xdotool mousemove $((X + 246)) $((Y + 153)) click 1
sleep 1.5
import -window root "$VYK_ROOT/progress.png"
xdotool search --onlyvisible --name "^Progress$" > /dev/null && echo "progress shown"
grep -c '"MountRealPartition"' "$VYK_ROOT/log/fakehost-calls.jsonl" | sed 's/^/mount calls before the end /'
ctl "feature 20102 1" > /dev/null
ctl "$(printf 'progress 2\t1\t1\tStarting Virtual Mode\t100\tVirtual Mode started successfully')" > /dev/null
sleep 2
grep -c '"SetProtectionStatus"' "$VYK_ROOT/log/fakehost-calls.jsonl" | sed 's/^/lock calls /'
grep -c '"MountRealPartition"' "$VYK_ROOT/log/fakehost-calls.jsonl" | sed 's/^/mount calls /'
ctl stop > /dev/null
wait $GUI; echo "gui $?"
wait $HOST
INI=$(ls "$VYK_ROOT"/mnt/C/Users/*/AppData/Roaming/Karvesto/vykgui.ini)
python3 - "$INI" <<'PY'
import configparser, sys
c = configparser.ConfigParser(interpolation=None)
c.optionxform = str
c.read(sys.argv[1])
print("stored", c["MainWindow"]["posx"], c["MainWindow"]["posy"])
print("dontshow", c["Preference"].get("DontShowSessionLockWarningDialog"))
PY
)SH",
                     &out, 300);
  EXPECT_EQ(rc, 0) << out;
  for (const char* line : {"geometry ", "second 0", "warning 580 180", "progress shown",
                           "mount calls before the end 0", "lock calls 1", "mount calls 1",
                           "visible before close", "hidden after close", "still running", "gui 0"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  int x = 0, y = 0, w = 0, h = 0, mx = 0, my = 0;
  size_t at = out.find("geometry ");
  ASSERT_NE(at, std::string::npos) << out;
  std::sscanf(out.c_str() + at, "geometry %d %d %d %d", &x, &y, &w, &h);
  EXPECT_EQ(w, 702);
  EXPECT_EQ(h, 552);
  at = out.find("moved ");
  ASSERT_NE(at, std::string::npos) << out;
  std::sscanf(out.c_str() + at, "moved %d %d", &mx, &my);
  EXPECT_EQ(mx, x - 30) << out;
  EXPECT_EQ(my, y + 20) << out;
  EXPECT_NE(out.find("stored " + std::to_string(mx) + " " + std::to_string(my)), std::string::npos)
      << out;

  Picture main, red, empty;
  ASSERT_TRUE(main.load(read_all(root_ / "main.ppm"))) << out;
  ASSERT_TRUE(red.load(read_all(root_ / "red.ppm"))) << out;
  ASSERT_TRUE(empty.load(read_all(root_ / "empty.ppm"))) << out;
  auto px = [](const Picture& p, int px, int py) {
    size_t i = (static_cast<size_t>(py) * p.width + px) * 3;
    return std::array<int, 3>{static_cast<unsigned char>(p.rgb[i]),
                              static_cast<unsigned char>(p.rgb[i + 1]),
                              static_cast<unsigned char>(p.rgb[i + 2])};
  };
  // The corner lies outside the picture's mask: the root shows there.
  EXPECT_EQ(px(main, 1, 1), px(empty, x + 1, y + 1));
  EXPECT_NE(px(main, 351, 60), px(empty, x + 351, y + 60));
  // The header: green with "System Secure", then red.
  auto header = px(main, 12 + 220 + 440, 110 + 10);
  EXPECT_GT(header[1], header[0] + 30) << header[0] << "," << header[1] << "," << header[2];
  auto red_header = px(red, 12 + 220 + 440, 110 + 10);
  EXPECT_GT(red_header[0], red_header[1] + 30)
      << red_header[0] << "," << red_header[1] << "," << red_header[2];
  // The header's text: dark green, then a red-brown.
  EXPECT_GT(main.count([](int r, int g, int b) { return g > 110 && g < 160 && r < 60 && b < 60; }),
            200);
  EXPECT_GT(red.count([](int r, int g, int b) { return r > 190 && g < 80 && b < 50; }), 200);
  if (std::getenv("VYK_KEEP_SHOTS"))
    for (const char* n : {"main", "red", "warning", "progress"})
      sh("cp " + (root_ / (std::string(n) + ".png")).string() + " /tmp/vykgui-" + n + ".png");
}

}  // namespace

namespace {

TEST_F(ProgramTest, TheMainRunKeepsTheServicesMessagesAndRotatesItsNotices) {
  std::string out;
  int rc = RunUnderX(R"SH(
start_host || exit 1
ctl "feature 20104 C" > /dev/null
"$B/vyk-reg" set 'HKLM\SYSTEM\CurrentControlSet\Control\VykMachine' MemoryMiB DWORD 1 || exit 1
mkdir -p "$VYK_ROOT/mnt/C"; "$B/vykgui-driver" --drive C || exit 1
ctl "msg bulk 2500 3" > /dev/null
N1=$(ctl 'msg add {"category":2,"priority":3,"duration":6000,"content":"<html><head><title>First</title></head><body>one</body></html>"}')
N2=$(ctl 'msg add {"category":2,"priority":2,"duration":6000,"content":"<html><head><title>Second</title></head><body>two</body></html>"}')
N3=$(ctl 'msg add {"category":2,"priority":1,"duration":6000,"content":"<html><head><title>Third</title></head><body>three</body></html>"}')
echo "notices $N1 $N2 $N3"
export VYK_GUI_MESSAGES="$VYK_ROOT/store.txt"
"$B/vykgui-driver" /NOSPLASH & GUI=$!
find_window || exit 1
# The store once the full read is in: the dump's counts line says 2,500.
for i in $(seq 600); do
  kill -USR1 $GUI
  sleep 0.1
  grep -q "^counts 2500 " "$VYK_GUI_MESSAGES" 2>/dev/null && grep -qx end "$VYK_GUI_MESSAGES" && break
done
python3 - "$VYK_GUI_MESSAGES" <<'PY'
import sys
lines = open(sys.argv[1]).read().split("\n")
total, unread = map(int, lines[0].split()[1:])
rows = [l.split(" ", 4) for l in lines[1:] if l and l != "end"]
inbox = [r for r in rows if int(r[1]) in (2, 3, 4, 5, 7)]
print("counts", total, unread, "computed", len(inbox), sum(1 for r in inbox if r[2] == "2"))
print("rows", len(rows), "notices", sum(1 for r in rows if r[1] == "6"))
PY
# The notices in turn, each for its display time; the box on screen.
for i in $(seq 300); do grep -q "^notice $N1 " "$VYK_GUI_CODES" && break; sleep 0.1; done
sleep 1
eval $(xdotool getwindowgeometry --shell $WID)
import -window root -crop ${WIDTH}x${HEIGHT}+${X}+${Y} "$VYK_ROOT/notice.png"
for i in $(seq 400); do grep -q "^notice $N3 " "$VYK_GUI_CODES" && break; sleep 0.1; done
for i in $(seq 200); do [ "$(grep -c '^notice ' "$VYK_GUI_CODES")" -ge 5 ] && break; sleep 0.1; done
grep '^notice ' "$VYK_GUI_CODES"
kill -USR2 $GUI
sleep 1
import -window root -crop ${WIDTH}x${HEIGHT}+${X}+${Y} "$VYK_ROOT/status.png"
kill $GUI; wait $GUI
true
)SH",
                     &out, 300);
  EXPECT_EQ(rc, 0) << out;
  if (std::getenv("VYK_KEEP_SHOTS"))
    for (const char* n : {"notice", "status"})
      sh("cp " + (root_ / (std::string(n) + ".png")).string() + " /tmp/vykgui-messages-" + n +
         ".png");
  // The state cache counts what the store holds.
  EXPECT_NE(out.find("counts 2500 2500 computed 2500 2500"), std::string::npos) << out;
  EXPECT_NE(out.find("rows 2503 notices 3"), std::string::npos) << out;
  // The notices: by priority, each for at least the display time.
  long long n1 = 0, n2 = 0, n3 = 0;
  size_t at = out.find("notices ");
  ASSERT_NE(at, std::string::npos) << out;
  std::sscanf(out.c_str() + at, "notices %lld %lld %lld", &n1, &n2, &n3);
  std::vector<std::pair<long long, long long>> shown;  // id, ms
  for (size_t p = out.find("notice "); p != std::string::npos; p = out.find("\nnotice ", p + 1)) {
    long long id = 0, ms = 0;
    if (std::sscanf(out.c_str() + p + (out[p] == '\n'), "notice %lld %lld", &id, &ms) == 2 &&
        id != -1)
      shown.push_back({id, ms});
  }
  ASSERT_GE(shown.size(), 3u) << out;
  EXPECT_EQ(shown[0].first, n1) << out;
  EXPECT_EQ(shown[1].first, n2) << out;
  EXPECT_EQ(shown[2].first, n3) << out;
  EXPECT_GE(shown[1].second - shown[0].second, 5900) << out;
  EXPECT_GE(shown[2].second - shown[1].second, 5900) << out;
}

TEST_F(ProgramTest, DefineListShowsTheSavedFilesEditorAndTellsTheMainInstanceAtItsEnd) {
  std::string out;
  int rc = RunUnderX(R"SH(
start_host || exit 1
ctl "feature 20104 C" > /dev/null
mkdir -p "$VYK_ROOT/mnt/C/Data"; "$B/vykgui-driver" --drive C || exit 1
LOG="$VYK_ROOT/log/fakehost-calls.jsonl"
"$B/vykgui" /NOSPLASH & GUI=$!
find_window || exit 1
sleep 1
"$B/vykgui" /DEFINE_LIST & LIST=$!
DLG=""
for i in $(seq 100); do DLG=$(xdotool search --onlyvisible --name "^File List$" 2>/dev/null | head -1); [ -n "$DLG" ] && break; sleep 0.1; done
[ -n "$DLG" ] || { echo "no list window"; exit 1; }
sleep 0.5
eval $(xdotool getwindowgeometry --shell $DLG)
echo "list $WIDTH $HEIGHT"
import -window root "$VYK_ROOT/define_list.png"
# A second start wakes the running list window and ends at once.
"$B/vykgui" /DEFINE_LIST; echo "second $?"
kill -0 $LIST && echo "list still running"
# The main instance's refresh asks the whole state; the list's own exit asks
# single features (whether the settings file goes to the real disk).
FULL='"GetProductState","args":\[{"vt":8195,"value":\[-65534'
BEFORE=$(grep -c "$FULL" "$LOG")
xdotool windowactivate --sync $DLG key Escape 2>/dev/null || xdotool key --window $DLG Escape
wait $LIST; echo "list $?"
sleep 1.5
AFTER=$(grep -c "$FULL" "$LOG")
echo "refreshes $((AFTER - BEFORE))"
grep -c '"SetFileList"' "$LOG" | sed 's/^/stores /'
ctl stop > /dev/null
wait $GUI; wait $HOST
)SH",
                     &out, 200);
  EXPECT_EQ(rc, 0) << out;
  ExpectLines(
      out, {"list 630 520", "second 0", "list still running", "list 0", "refreshes 1", "stores 0"});
  if (const char* keep = getenv("VYK_KEEP_SHOTS"))
    std::filesystem::copy_file(root_ / "define_list.png",
                               std::filesystem::path(keep) / "define_list.png",
                               std::filesystem::copy_options::overwrite_existing);
}

// The registry browser run mode against the stand-in with Virtual Mode
// off: it says so, ends with 0 and tells the main instance.
TEST_F(ProgramTest, TheRegistryBrowserNeedsVirtualModeAndUnlocksTheMainWindow) {
  std::string out;
  int rc = RunUnderX(R"SH(
start_host || exit 1
"$B/vykgui-driver" /NOSPLASH /INST_AUTO & MAIN=$!
wait_line loop || exit 1
"$B/vykgui-driver" /BROWSE_REGISTRY & BR=$!
find_window || exit 1
sleep 0.5
import -window root "$VYK_ROOT/registry-off.png"
[ -n "${VYK_KEEP_SHOTS:-}" ] && cp "$VYK_ROOT/registry-off.png" /tmp/vykgui-registry-off.png
echo "box $(xdotool getwindowname $WID)"
echo "browsers $(xdotool search --onlyvisible --name '^Registry manager$' 2>/dev/null | wc -l)"
for i in $(seq 50); do kill -0 $BR 2>/dev/null || break; xdotool key Return 2>/dev/null; sleep 0.1; done
wait $BR; echo "off $?"
wait_line "code 6" || exit 1
ctl stop
wait $MAIN; echo "main $?"
)SH",
                     &out);
  EXPECT_EQ(rc, 0) << out;
  ExpectLines(out, {"box Karvesto Bastionel 2011", "browsers 0", "off 0", "main 0"});
  // The main instance heard UNLOCKMAINWIN when the browser ended.
  std::vector<std::string> codes = Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "code 6"), 1) << out;
}

}  // namespace

TEST_F(ProgramTest, TheTrayIconItsMenuTheToolbarAndTheHotKey) {
  if (sh("command -v trayer xprop >/dev/null") != 0) GTEST_SKIP() << "trayer or xprop missing";
  std::string out;
  int rc = RunUnderX(std::string(kTrayHelpers) + R"SH(
export VYK_GUI_TRAY_CODES="$VYK_GUI_CODES"
start_host || exit 1
"$B/vykgui-driver" /NOSPLASH & GUI=$!
wait_line loop || exit 1
sleep 1
# The notification area comes after the program: the icon shows all the same.
start_tray
wait_icon green || { kill $GUI; exit 1; }
echo "green icon"
TB=$(xdotool search --onlyvisible --name "^Ozv Desktop Toolbar$" | head -1)
eval $(xdotool getwindowgeometry --shell $TB); echo "toolbar at $X $Y"
INI=$(find "$VYK_ROOT/mnt" -name vykgui.ini | head -1)
ini_py "$INI" <<'PY'
t = c["Toolbar"]; print("stored", t["posx"], t["posy"], t["visposx"], t["visposy"])
PY
# A right click opens the menu at once.
n=$(menus); t=$(now_ms)
xdotool mousemove $IX $IY click 3
for i in $(seq 50); do [ "$(menus)" -gt "$n" ] && break; sleep 0.05; done
set -- $(last_menu); echo "right click menu after $(( $2 - t ))ms with $3 items"
shots menu
xdotool key Escape; sleep 0.6
# A left click: 600 ms later.
n=$(menus); t=$(now_ms)
xdotool mousemove $IX $IY click 1
for i in $(seq 60); do [ "$(menus)" -gt "$n" ] && break; sleep 0.05; done
set -- $(last_menu); echo "left click menu after $(( $2 - t ))ms"
xdotool key Escape; sleep 0.6
# A double click: the main window, no menu.
find_window || exit 1
eval $(xdotool getwindowgeometry --shell $WID)
xdotool mousemove $((X + 675)) $((Y + 15)) click 1; sleep 0.8
xdotool search --onlyvisible --name "^Karvesto Bastionel 2011$" > /dev/null || echo "main window hidden"
n=$(menus)
xdotool mousemove $IX $IY click --repeat 2 --delay 80 1
sleep 1.5
xdotool search --onlyvisible --name "^Karvesto Bastionel 2011$" > /dev/null && echo "main window shown"
echo "menus after the double click $(( $(menus) - n ))"
# Shift adds the exit item; it ends the program 200 ms after it is chosen.
n=$(menus)
xdotool keydown shift; xdotool mousemove $IX $IY click 3; sleep 0.5; xdotool keyup shift
for i in $(seq 50); do [ "$(menus)" -gt "$n" ] && break; sleep 0.05; done
set -- $(last_menu); echo "shift menu with $3 items"
shots exit-menu
# The menu: the visible window of a menu's size; its last item is the exit.
for w in $(xdotool search --onlyvisible --classname vykgui-driver 2>/dev/null); do
  eval $(xdotool getwindowgeometry --shell $w)
  [ "$HEIGHT" -gt 150 ] && [ "$HEIGHT" -lt 400 ] && [ "$WIDTH" -lt 400 ] && { MX=$X; MY=$Y; MW=$WIDTH; MH=$HEIGHT; }
done
echo "menu window ${MW:-none}x${MH:-none}"
xdotool mousemove $((MX + MW / 2)) $((MY + MH - 10)); sleep 0.3
t=$(now_ms)
xdotool click 1
wait $GUI; echo "exit $? after $(( $(now_ms) - t ))ms"
# A place off every screen moves back; transparency 50 is opacity 0.5.
ini_py "$INI" <<'PY'
c["Toolbar"] = {"posx": "3000", "posy": "3000", "visposx": "3000", "visposy": "3000"}
c["Preference"]["TransparencyToolbar"] = "50"
c.write(open(sys.argv[1], "w"))
PY
"$B/vykgui-driver" /NOSPLASH & GUI=$!
TB=""
for i in $(seq 100); do TB=$(xdotool search --onlyvisible --name "^Ozv Desktop Toolbar$" | head -1); [ -n "$TB" ] && break; sleep 0.1; done
sleep 1
eval $(xdotool getwindowgeometry --shell $TB); echo "toolbar back at $X $Y"
xprop -id $TB _NET_WM_WINDOW_OPACITY | python3 -c 'import sys; v = int(sys.stdin.read().split("=")[1]); print("opacity %.2f" % (v / 0xFFFFFFFF))'
shots toolbar
kill $GUI; wait $GUI
# The global hot key: a second trigger of the same keys does not register.
"$B/vykgui-driver" --hotkey > "$VYK_ROOT/hotkey" 2>&1 & HK=$!
for i in $(seq 50); do grep -q ids "$VYK_ROOT/hotkey" && break; sleep 0.1; done
xdotool key ctrl+alt+k
wait $HK; echo "hotkey $?"; cat "$VYK_ROOT/hotkey"
kill $TRAYER
ctl stop > /dev/null; wait $HOST
)SH",
                     &out);
  EXPECT_EQ(rc, 0) << out;
  ExpectLines(out, {"green icon", "toolbar at 890 10", "stored 890 10 890 10", "with 10 items",
                    "main window hidden", "main window shown", "menus after the double click 0",
                    "shift menu with 11 items", "toolbar back at 890 10", "opacity 0.50", "ids 1 0",
                    "fired", "hotkey 0"});
  auto after = [&](const std::string& what) {
    size_t at = out.find(what);
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + what.size()));
  };
  // At once: before the left click's delay could have passed, however loaded the machine.
  EXPECT_LT(after("right click menu after "), 550) << out;
  EXPECT_GE(after("left click menu after "), 550) << out;
  EXPECT_LT(after("left click menu after "), 1500) << out;
  size_t exit_at = out.find("exit 0 after ");
  ASSERT_NE(exit_at, std::string::npos) << out;
  EXPECT_GE(after("exit 0 after "), 200) << out;
  EXPECT_LT(after("exit 0 after "), 3000) << out;
}

// The message pages as a user meets them: the inbox and the Virus Guard
// log over the stand-in's messages, clicked with xdotool at the places the
// driver reports, each step checked in the views dump, the call log and a
// screenshot.
TEST_F(ProgramTest, TheMessagePagesListOpenMarkExcludeAndExport) {
  std::string out;
  int rc = RunUnderX(R"SH(
dbus-run-session -- bash -s <<'INNER'
set -u
B="$BIN"
export XDG_RUNTIME_DIR="$VYK_ROOT/xdg" VYK_GUI_CODES="$VYK_ROOT/codes"
ctl() {
  python3 -c 'import socket,sys
s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2]+"\n").encode())
print(s.makefile().readline().strip())' "$VYK_ROOT/run/fakehost.ctl" "$1"
}
"$B/vyk-fakehost" > "$VYK_ROOT/host.out" 2>&1 & HOST=$!
for i in $(seq 100); do grep -q ready "$VYK_ROOT/host.out" 2>/dev/null && break; sleep 0.05; done
ctl "feature 4294901769 $(date +%s%3N)" > /dev/null
ctl "feature 20104 C" > /dev/null
"$B/vyk-reg" set 'HKLM\SYSTEM\CurrentControlSet\Control\VykMachine' MemoryMiB DWORD 1 || exit 1
mkdir -p "$VYK_ROOT/mnt/C" "$VYK_ROOT/shots"; "$B/vykgui-driver" --drive C || exit 1
echo x > "$VYK_ROOT/mnt/C/found.exe"
INI=$("$B/vykgui-driver" --settings-write) || exit 1
printf '#!/bin/sh\necho "$@" >> "%s/opened"\n' "$VYK_ROOT" > "$VYK_ROOT/opener"; chmod +x "$VYK_ROOT/opener"
sed -i "s|^\[Preference\]|[Preference]\nOpener=$VYK_ROOT/opener|" "$INI"
# add ID CATEGORY ARRIVAL CONTENT; the store lists what arrived after its last
# read, so arrivals are taken at the time of the add.
add() { ctl "msg add $(python3 -c 'import json,sys; print(json.dumps({"id":int(sys.argv[1]),"category":int(sys.argv[2]),"arrival":int(sys.argv[3]),"content":sys.argv[4]}))' "$@")"; }
PIC=$(python3 -c 'import base64,struct,zlib
w,h=120,40
raw=b"".join(b"\0"+b"\xff\x00\xff"*w for _ in range(h))
c=lambda k,d: struct.pack(">I",len(d))+k+d+struct.pack(">I",zlib.crc32(k+d)&0xffffffff)
print(base64.b64encode(b"\x89PNG\r\n\x1a\n"+c(b"IHDR",struct.pack(">IIBBBBB",w,h,8,2,0,0,0))+c(b"IDAT",zlib.compress(raw))+c(b"IEND",b"")).decode())')
NOW=$(date +%s%3N)
add 101 3 $((NOW-3000)) "<html><head><title>Picture</title></head><body><p>A picture:</p><img src=\"data:image/png;base64,$PIC\"></body></html>"
add 102 3 $((NOW-2000)) "<html><head><title>Alpha</title></head><body>alpha</body></html>"
add 103 3 $((NOW-1000)) "<html><head><title>Beta</title></head><body>beta</body></html>"
SEC=2147483650
add 201 $SEC 1700000001000 '<AvDetect><File>\Device\HarddiskVolume1\err.exe</File><Type>Trojan</Type><Id>Win32.Err</Id><Quarantine><Failed><Code>5</Code></Failed></Quarantine><Failed><Code>5</Code></Failed></AvDetect>'
add 202 $SEC 1700000002000 '<AvDetect><File>\Device\HarddiskVolume1\ok.exe</File><Type>Virus</Type><Id>Win32.Ok</Id><Quarantine><Fixed/></Quarantine><Restore><Fixed/></Restore><Fixed/></AvDetect>'
add 203 $SEC 1700000003000 '<AvDetect><File><![CDATA[\Device\HarddiskVolume1\<a href="x">click</a>.exe]]></File><Type>Trojan</Type><Id>Win32.Link</Id></AvDetect>'
add 204 $SEC 1700000004000 '<AvDetect><File>\Device\HarddiskVolume1\found.exe</File><Type>Spyware</Type><Id>Win32.Found</Id><Accuracy>Exactly identified</Accuracy><FirstAccessingProcessImage>C:\app.exe</FirstAccessingProcessImage><ScanDescriptors><Scan Type="d" Level="2" Start="1700000000000"/></ScanDescriptors></AvDetect>'
for i in $(seq 20); do add $((300+i)) $SEC $((1600000000000+i)) "<AvDetect><File>\\Device\\HarddiskVolume1\\bulk$i.exe</File><Type>Adware</Type><Id>Bulk</Id></AvDetect>" > /dev/null; done
export VYK_GUI_VIEWS="$VYK_ROOT/views.txt"
"$B/vykgui-driver" /NOSPLASH & GUI=$!
for i in $(seq 100); do WID=$(xdotool search --onlyvisible --name "^Karvesto Bastionel 2011$" 2>/dev/null | head -1); [ -n "$WID" ] && break; sleep 0.1; done
[ -n "$WID" ] || { echo "no window"; exit 1; }
V="$VYK_GUI_VIEWS"
views() { rm -f "$V"; kill -USR1 $GUI; for i in $(seq 100); do [ -f "$V" ] && grep -qx end "$V" && return 0; sleep 0.05; done; echo "no views"; return 1; }
xy() { views >/dev/null; awk -v p="$1" -v a="$2" -v b="$3" '$0 ~ p { print $a, $b; exit }' "$V"; }
click() { set -- $(xy "$@"); [ $# -eq 2 ] || { echo "nothing at $*"; return 1; }; xdotool mousemove $1 $2 click 1; sleep 0.3; }
shot() { sleep 0.5; eval $(xdotool getwindowgeometry --shell $WID); import -window root -crop ${WIDTH}x${HEIGHT}+${X}+${Y} "$VYK_ROOT/shots/$1.png"; }
calls() { grep "\"$1\"" "$VYK_ROOT/log/fakehost-calls.jsonl"; }
# The inbox: every notice once the store has read them.
for i in $(seq 100); do click '^child 1 ' 3 4 >/dev/null; views; grep -q '^row 1 MessagesTableView 2 ' "$V" && break; sleep 0.2; done
grep '^row 1 MessagesTableView' "$V" | cut -f2- | tr '\t' ' ' | sed 's/^/inbox /'
shot inbox
# The notice with its picture.
click 'Picture' 9 8 || exit 1
views; grep '^text 1 ' "$V" | cut -c1-60
shot notice
convert "$VYK_ROOT/shots/notice.png" txt:- | grep -ci '#FF00FF' | sed 's/^/magenta /'
click '^link 1 BackLinkLabel' 4 5
# Mark as read: Alpha's box, then the button.
views; set -- $(awk '/^row 1 MessagesTableView/ && /Alpha/ { print $7, $8; exit }' "$V"); xdotool mousemove $1 $2 click 1; sleep 0.3
: > "$VYK_ROOT/log/fakehost-calls.jsonl"
click '^button 1 MarkReadPushButton 1' 5 6 || exit 1
views; awk '/^row 1 MessagesTableView/ && /Alpha/ { print "alpha bold", $6 }' "$V"
calls SetMessagesStatus | sed 's/^/read /'
shot read
# Delete: Beta's box, then Delete.
views; set -- $(awk '/^row 1 MessagesTableView/ && /Beta/ { print $7, $8; exit }' "$V"); xdotool mousemove $1 $2 click 1; sleep 0.3
: > "$VYK_ROOT/log/fakehost-calls.jsonl"
click '^button 1 DeletePushButton 1' 5 6 || exit 1
calls SetMessagesStatus | sed 's/^/delete /'
# The Virus Guard log.
click '^tab VirusGuardTab' 3 4
for i in $(seq 50); do click '^child 4 ' 3 4 >/dev/null; views; grep -q '^row 4 MessagesTableView 23 ' "$V" && break; sleep 0.2; done
grep '^row 4 MessagesTableView' "$V" | grep -v Bulk | cut -f2- | tr '\t' '|' | sed 's/^/log /'
shot log
# A detection's facts.
views; set -- $(awk '/^row 4 MessagesTableView/ && /found.exe/ { print $9, $8; exit }' "$V"); xdotool mousemove $1 $2 click 1; sleep 0.3
views; grep '^text 4 ' "$V" | sed 's/^/facts /'
shot detection
click '^link 4 BackLinkLabel' 4 5
# A file name with markup is text, and clicking it opens nothing.
views; set -- $(awk '/^row 4 MessagesTableView/ && /Win32.Link|click/ { print $9, $8; exit }' "$V"); xdotool mousemove $1 $2 click 1; sleep 0.3
views; grep '^text 4 ' "$V" | sed 's/^/markup /'
shot markup
set -- $(awk '/^textat 4 / { print $3, $4, $5, $6 }' "$V")
for fy in 1 2 3 4 5 6 7 8 9 10 11 12; do for fx in 1 2 3 4 5 6; do xdotool mousemove $(($1 + $3 * fx / 7)) $(($2 + $4 * fy / 13)) click 1; done; done
sleep 0.5; echo "opened after markup: $(cat "$VYK_ROOT/opened" 2>/dev/null)"
click '^link 4 BackLinkLabel' 4 5
# Open Containing Folder: the opener gets the folder.
views; set -- $(awk '/^row 4 MessagesTableView/ && /found.exe/ { print $9, $8; exit }' "$V")
xdotool mousemove $1 $2 click 3; sleep 0.5; xdotool key Down Down Return; sleep 0.5
for i in $(seq 30); do [ -s "$VYK_ROOT/opened" ] && break; sleep 0.1; done
echo "opened $(cat "$VYK_ROOT/opened" 2>/dev/null)"
# ... and a file manager on the bus selects the file instead.
"$B/vykgui-driver" --file-manager > "$VYK_ROOT/fm.out" 2>&1 & FM=$!
for i in $(seq 50); do grep -q ready "$VYK_ROOT/fm.out" && break; sleep 0.1; done
xdotool mousemove $1 $2 click 3; sleep 0.5; xdotool key Down Down Return
for i in $(seq 30); do grep -q '^show' "$VYK_ROOT/fm.out" && break; sleep 0.1; done
grep '^show' "$VYK_ROOT/fm.out"; kill $FM
# The reason dialog for two checked detections; Cancel sends nothing.
for f in err.exe ok.exe; do views; set -- $(awk -v f="$f" '/^row 4 MessagesTableView/ && index($0, f) { print $7, $8; exit }' "$V"); xdotool mousemove $1 $2 click 1; sleep 0.2; done
: > "$VYK_ROOT/log/fakehost-calls.jsonl"
click '^button 4 ExcludePushButton 1' 5 6
for i in $(seq 50); do DLG=$(xdotool search --onlyvisible --name '^Add to Excusion list$' 2>/dev/null | head -1); [ -n "$DLG" ] && break; sleep 0.1; done
sleep 0.5; eval $(xdotool getwindowgeometry --shell $DLG); import -window root -crop ${WIDTH}x${HEIGHT}+${X}+${Y} "$VYK_ROOT/shots/reason.png"
xdotool key Escape; sleep 0.5
echo "excluded after cancel: $(calls AddToExcludedListWithComment | wc -l)"
# Export of four checked detections (err and ok are checked).
for f in click found.exe; do views; set -- $(awk -v f="$f" '/^row 4 MessagesTableView/ && index($0, f) { print $7, $8; exit }' "$V") || true; [ $# -eq 2 ] || { echo "no row $f"; cat "$V"; ps $GUI; exit 1; }; xdotool mousemove $1 $2 click 1; sleep 0.2; done
click '^button 4 MoreActionsPushButton 1' 5 6 >/dev/null &
sleep 1; shot more; xdotool key Down Down Return
for i in $(seq 50); do SD=$(xdotool search --onlyvisible --name '^Save Message List As$' 2>/dev/null | head -1); [ -n "$SD" ] && break; sleep 0.1; done
[ -n "$SD" ] || { echo "no save dialog"; exit 1; }
sleep 0.5; xdotool key ctrl+a; xdotool type "$VYK_ROOT/mnt/C/four.xml"; xdotool key Return
for i in $(seq 100); do grep -q "Messages>" <(iconv -f UTF-16 -t UTF-8 "$VYK_ROOT/mnt/C/four.xml" 2>/dev/null) && break; sleep 0.1; done
python3 - "$VYK_ROOT/mnt/C/four.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
data = open(sys.argv[1], "rb").read()
print("bom", data[:2].hex())
root = ET.fromstring(data.decode("utf-16"))
print("root", root.tag, root.get("version"), [(e.get("id"), e.get("utc")) for e in root.findall("Security")])
PY
# A cancelled export of every row ends whole after ten.
sleep 1
for i in 1 2 3; do click '^header 4 ' 3 4; views; [ "$(awk '/^row 4 MessagesTableView/ && $5 != 2' "$V" | wc -l)" -eq 0 ] && break; done
ctl "block GetMessageDetails" > /dev/null
click '^button 4 MoreActionsPushButton 1' 5 6 >/dev/null &
sleep 1; xdotool key Down Down Return
for i in $(seq 50); do SD=$(xdotool search --onlyvisible --name '^Save Message List As$' 2>/dev/null | head -1); [ -n "$SD" ] && break; sleep 0.1; done
sleep 0.5; xdotool key ctrl+a; xdotool type "$VYK_ROOT/mnt/C/all.xml"; xdotool key Return
for i in $(seq 50); do PW=$(xdotool search --onlyvisible --name '^Progress$' 2>/dev/null | head -1); [ -n "$PW" ] && break; sleep 0.1; done
sleep 0.3; shot progress
click '^progressbutton ' 2 3
ctl release > /dev/null
for i in $(seq 100); do [ -s "$VYK_ROOT/mnt/C/all.xml" ] && break; sleep 0.1; done; sleep 1
python3 - "$VYK_ROOT/mnt/C/all.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
text = open(sys.argv[1], "rb").read().decode("utf-16")
root = ET.fromstring(text)
print("cancelled", len(root.findall("Security")), text.rstrip().endswith("</Messages>"))
PY
kill $GUI; wait $GUI
kill $HOST
true
INNER
)SH",
                     &out, 300);
  EXPECT_EQ(rc, 0) << out;
  if (const char* keep = std::getenv("VYK_KEEP_SHOTS"))
    sh("mkdir -p " + std::string(keep) + " && cp " + (root_ / "shots").string() + "/*.png " + keep);
  ExpectLines(out, {"inbox Product Beta",
                    "inbox Product Picture",
                    "magenta ",
                    "alpha bold 0",
                    "delete ",
                    "log Error|Trojan|C:\\err.exe",
                    "log Restored|Virus|C:\\ok.exe",
                    "facts text 4 |Date: ",
                    "Malware Type:",
                    "C:\\found.exe",
                    "First accessed by:",
                    "C:\\app.exe",
                    "Full Scan in Standard Mode started at",
                    "markup text 4 ",
                    "<a href=\"x\">click</a>.exe",
                    "opened after markup: \n",
                    "excluded after cancel: 0",
                    "bom fffe",
                    "root Messages 2 [('201', '1700000001000'), ('202', "
                    "'1700000002000'), ('203', '1700000003000'), ('204', '1700000004000')]",
                    "cancelled 10 True"});
  EXPECT_NE(out.find("read {\"method\":\"SetMessagesStatus\""), std::string::npos) << out;
  EXPECT_NE(out.find("{\"vt\":3,\"value\":0}]}"), std::string::npos) << out;
  EXPECT_NE(out.find("opened " + (root_ / "mnt/C").string()), std::string::npos) << out;
  EXPECT_NE(out.find("show file://" + (root_ / "mnt/C/found.exe").string()), std::string::npos)
      << out;
  size_t magenta = out.find("magenta ");
  ASSERT_NE(magenta, std::string::npos) << out;
  EXPECT_GE(std::atoi(out.c_str() + magenta + 8), 120 * 40 / 2) << out;
}

// The Virus Guard log against the real core service: detections planted
// with MsgAddLocalMessage show as the service describes them, an exclusion
// with a reason and a comment reaches the service, and an export holds
// each content as the service returns it.
TEST_F(ProgramTest, TheLogShowsExcludesAndExportsTheRealServicesDetections) {
  vyk::test::ScmProcess scm;
  InstallRealService(scm, "");
  if (HasFatalFailure()) return;
  std::string out;
  int rc = RunUnderX(R"SH(
H="$B/vyk-hostapi"
mkdir -p "$VYK_ROOT/mnt/C"; "$B/vykgui-driver" --drive C || exit 1
plant() { "$H" MsgAddLocalMessage "bstr:<AvDetectReport><AvDetect><File>\\Device\\HarddiskVolume1\\$1</File><Type>$2</Type><Id>Win32.$1</Id>$3</AvDetect></AvDetectReport>" i8:86400000 i4:1 i4:-2147483646 > /dev/null || echo "plant $1 failed"; }
plant real1.exe Trojan ''
plant real2.exe Virus '<Quarantine><Fixed/></Quarantine><Fixed/>'
plant real3.exe Adware '<Quarantine><Failed><Code>5</Code></Failed></Quarantine><Failed><Code>5</Code></Failed>'
plant real4.exe Spyware '<Quarantine><Fixed/></Quarantine><Restore><Fixed/></Restore><Fixed/>'
IDS=$("$H" GetMessageList 'i4[]:-2147483646' i8:0 | sed -n 's/^out 0 i8\[\]:{\(.*\)}$/\1/p')
echo "ids $IDS"
"$H" GetMessagesDetails "i8[]:$IDS" > "$VYK_ROOT/details.txt"
export VYK_GUI_VIEWS="$VYK_ROOT/views.txt"
"$B/vykgui-driver" /NOSPLASH & GUI=$!
find_window || exit 1
V="$VYK_GUI_VIEWS"
views() { rm -f "$V"; kill -USR1 $GUI; for i in $(seq 100); do [ -f "$V" ] && grep -qx end "$V" && return 0; sleep 0.05; done; echo "no views"; return 1; }
xy() { views >/dev/null; awk -v p="$1" -v a="$2" -v b="$3" '$0 ~ p { print $a, $b; exit }' "$V"; }
click() { set -- $(xy "$@"); [ $# -eq 2 ] || { echo "nothing at $*"; return 1; }; xdotool mousemove $1 $2 click 1; sleep 0.3; }
click '^tab VirusGuardTab' 3 4
for i in $(seq 100); do click '^child 4 ' 3 4 >/dev/null; views; [ "$(grep -c '^row 4 MessagesTableView' "$V")" -ge 4 ] && break; sleep 0.2; done
grep '^row 4 MessagesTableView' "$V" | cut -f2- > "$VYK_ROOT/rows.txt"
python3 - "$VYK_ROOT/details.txt" "$VYK_ROOT/rows.txt" <<'PY'
import codecs, re, sys, xml.etree.ElementTree as ET
lines = open(sys.argv[1]).read().splitlines()
body = [l for l in lines if l.startswith('out 1 bstr[]:{')][0][len('out 1 bstr[]:{'):-1]
texts = [codecs.escape_decode(t.encode())[0].decode() for t in re.findall(r'"((?:[^"\\]|\\.)*)"', body)]
def status(d):
    q = d.find('Quarantine')
    if q is None: return 'Denied'
    qf = q.find('Fixed') is not None
    r = d.find('Restore')
    rf = r is not None and r.find('Fixed') is not None
    fixed = d.find('Fixed') is not None
    failed = d.find('Failed') is not None
    if qf and r is not None and rf and fixed: return 'Restored'
    if qf and r is None and fixed: return 'Quarantined'
    if not qf and failed and not fixed: return 'Error'
    return 'Denied'
want = []
for t in texts:
    d = ET.fromstring(t).find('AvDetect')
    f = (d.findtext('File') or '').strip().replace('\\Device\\HarddiskVolume1', 'C:')
    want.append('\t'.join([status(d), (d.findtext('Type') or '').strip(), f]))
got = [l.rstrip('\n') for l in open(sys.argv[2]) if l.strip()]
print('rows equal' if sorted(want) == sorted(got) else 'rows differ %r %r' % (want, got))
PY
# Exclude real1.exe with reason 1 and a comment.
FIRST=${IDS%%,*}
views; set -- $(awk '/^row 4 MessagesTableView/ && /real1.exe/ { print $7, $8; exit }' "$V"); xdotool mousemove $1 $2 click 1; sleep 0.3
click '^button 4 ExcludePushButton 1' 5 6
for i in $(seq 50); do DLG=$(xdotool search --onlyvisible --name '^Add to Excusion list$' 2>/dev/null | head -1); [ -n "$DLG" ] && break; sleep 0.1; done
[ -n "$DLG" ] || { echo "no dialog"; exit 1; }
sleep 0.5; xdotool key Tab Down; sleep 0.3; xdotool key Tab; xdotool type "known tool"; xdotool key shift+Tab; sleep 0.2; xdotool key Return
for i in $(seq 100); do "$H" GetMessageList 'i4[]:-2147483646' i8:0 | grep -q "[{,]$FIRST[,}]" || break; sleep 0.1; done
"$H" GetMessageList 'i4[]:-2147483646' i8:0 | grep -q "[{,]$FIRST[,}]" && echo "still listed" || echo "no longer listed"
"$H" GetMessagesDetails "i8[]:$FIRST" | grep -o 'ExclusionComment>\\x0A<!\[CDATA\[[^]]*\]\]>\|ExclusionReason>\\x0A<!\[CDATA\[[0-9]*' | sed 's/\\x0A//; s/<!\[CDATA\[/ /; s/\]\]>//' | sed 's/^/excluded /'
"$H" GetFileList i4:2 | grep -q 'real1.exe' && echo "exclusion list names real1.exe"
# Export the other three.
for i in $(seq 50); do views; [ "$(grep -c '^row 4 MessagesTableView' "$V")" -eq 3 ] && break; sleep 0.1; done
for f in real2.exe real3.exe real4.exe; do views; set -- $(awk -v f="$f" '/^row 4 MessagesTableView/ && index($0, f) { print $7, $8; exit }' "$V"); xdotool mousemove $1 $2 click 1; sleep 0.2; done
click '^button 4 MoreActionsPushButton 1' 5 6 > /dev/null &
sleep 1; xdotool key Down Down Return
for i in $(seq 50); do SD=$(xdotool search --onlyvisible --name '^Save Message List As$' 2>/dev/null | head -1); [ -n "$SD" ] && break; sleep 0.1; done
[ -n "$SD" ] || { echo "no save dialog"; exit 1; }
sleep 0.5; xdotool key ctrl+a; xdotool type "$VYK_ROOT/mnt/C/real.xml"; xdotool key Return
for i in $(seq 100); do grep -q "Messages>" <(iconv -f UTF-16 -t UTF-8 "$VYK_ROOT/mnt/C/real.xml" 2>/dev/null) && break; sleep 0.1; done
python3 - "$VYK_ROOT/mnt/C/real.xml" "$H" <<'PY'
import codecs, subprocess, sys, xml.etree.ElementTree as ET
root = ET.fromstring(open(sys.argv[1], 'rb').read().decode('utf-16'))
same = 0
for e in root.findall('Security'):
    out = subprocess.run([sys.argv[2], 'GetMessageDetails', 'i8:' + e.get('id'), 'i4:0', 'i8:0', 'i8:0', 'i8:0', 'i4:0', 'i8:0', 'i4:0', 'i4:0'], capture_output=True, text=True).stdout
    line = [l for l in out.splitlines() if l.startswith('out 0 bstr:"')][0]
    content = codecs.escape_decode(line[len('out 0 bstr:"'):-1].encode())[0].decode()
    written = ET.tostring(e[0], encoding='unicode') if len(e) else (e.text or '')
    same += ET.canonicalize(written) == ET.canonicalize(content)
print('exported', len(root.findall('Security')), 'same', same)
PY
kill $GUI; wait $GUI
true
)SH",
                     &out, 300);
  EXPECT_EQ(rc, 0) << out;
  ExpectLines(out, {"rows equal", "no longer listed", "excluded ExclusionReason> 1",
                    "excluded ExclusionComment> known tool", "exclusion list names real1.exe",
                    "exported 3 same 3"});
}

namespace {

class RepairProgramTest : public ProgramTest {};

// The elevated instance's run as the main instance starts it: the list
// file read and deleted, the restore pass alone, no summary, exit 0; a
// file of random bytes ends the run at once; the quarantine runs alone.
TEST_F(RepairProgramTest, TheRestoreRunRestoresOnlyAndTheQuarantineRunsAlone) {
  std::string out;
  int rc = RunUnderX(R"SH(
start_host || exit 1
ctl 'feature 20214 1' > /dev/null; ctl 'analysis 0' > /dev/null
for id in 501 502; do
  ctl "msg add {\"id\":$id,\"category\":2147483650,\"content\":\"<AvDetect><File>\\\\Device\\\\HarddiskVolume1\\\\r$id.com</File><Type>Trojan</Type><Id>T.$id</Id><Analyzed><Path>C:\\\\snap\\\\r$id.com</Path></Analyzed></AvDetect>\"}" > /dev/null
done
F="$VYK_ROOT/ids.dat"
python3 -c 'import struct, sys; open(sys.argv[1], "wb").write(struct.pack(">iqq", 2, 501, 502))' "$F"
"$B/vykgui-driver" /RESTORE "$F"; echo "restore $?"
[ -e "$F" ] || echo "list file removed"
python3 - "$VYK_ROOT/log/fakehost-calls.jsonl" <<'PY'
import json, sys
moves = [json.loads(l) for l in open(sys.argv[1]) if '"MoveToQuarantine"' in l]
print('moves', len(moves), 'flags', sorted(set(m['args'][1]['value'] for m in moves)), 'ids', moves[0]['args'][0]['value'])
PY
head -c 1000 /dev/urandom > "$VYK_ROOT/bad.dat"
"$B/vykgui-driver" /RESTORE "$VYK_ROOT/bad.dat"; echo "random $?"
[ -e "$VYK_ROOT/bad.dat" ] || echo "random file removed"
"$B/vykgui-driver" /QUARANTINE & Q=$!
for i in $(seq 100); do W=$(xdotool search --onlyvisible --name '^Quarantine' 2>/dev/null | head -1); [ -n "$W" ] && break; sleep 0.1; done
[ -n "$W" ] && echo "quarantine window" && sleep 1 && import -window "$W" "${VYK_KEEP_SHOTS:-$VYK_ROOT}/quarantine-alone.png"
kill $Q; wait $Q
ctl stop > /dev/null; wait $HOST
true
)SH",
                     &out, 180);
  EXPECT_EQ(rc, 0) << out;
  ExpectLines(out, {"restore 0", "list file removed", "moves 1 flags [-1] ids [501, 502]",
                    "random 0", "random file removed", "quarantine window"});
}

// The full scan window against the stand-in service over a tree on C:: a
// start registers the worker's thread, its end stops it and posts a
// marker, the window waits for the echo, this scan's detection (and no
// other) shows in the malware table; screenshots of the panes and tabs.
TEST_F(ProgramTest, FullScanWindowScansAndShowsThisScansDetections) {
  std::string out;
  int rc = RunUnderX(std::string(kFullScanHelpers) + R"SH(
# VYK_KEEP_SHOTS=FOLDER keeps the pictures for a look.
trap '[ -d "${VYK_KEEP_SHOTS:-}" ] && cp "$VYK_ROOT"/shot-*.png "$VYK_KEEP_SHOTS/"' EXIT
mkdir -p "$VYK_ROOT/mnt/C/scan/sub"; "$B/vykgui-driver" --drive C || exit 1
for i in $(seq 300); do echo "$i" > "$VYK_ROOT/mnt/C/scan/sub/f$i.txt"; done
printf x > "$VYK_ROOT/mnt/C/scan/<b>x.txt"
start_host || exit 1
LOG="$VYK_ROOT/log/fakehost-calls.jsonl"
ctl "feature 7 12" > /dev/null  # an update revision: definitions are known
ctl "marker hold" > /dev/null
ctl "answer StartFullScan i8:1700000000123" > /dev/null
export VYK_GUI_MESSAGES="$VYK_ROOT/dump" VYK_GUI_BOX_CODES="$VYK_ROOT/boxes"
"$B/vykgui-driver" /FULLSCAN & GUI=$!
wait_line loop || exit 1
find_fullscan || exit 1
echo "geometry $WIDTH $HEIGHT"
sleep 1
shot configuration
grep -c '"ChangeProductState","args":\[{"vt":8195,"value":\[-65514\]}' "$LOG" | sed 's/^/first run start /'
click $START_XY
dump '^fullscan 7 ' || exit 1
shot scanning
grep '"StartFullScan"' "$LOG" | sed 's/.*"args":\[{"vt":19,"value":\([0-9]*\)},{"vt":19,"value":\([0-9]*\)}.*/start \1 \2/'
grep '"StopFullScan"' "$LOG" | sed 's/.*"args":\[{"vt":19,"value":\([0-9]*\)}.*/stop \1/'
grep -c '"PostMarker"' "$LOG" | sed 's/^/markers /'
grep "^text RootItemLabel" "$VYK_GUI_MESSAGES"
D='<AvDetect><File>C:\\scan\\sub\\f7.txt</File><Type>Virus</Type><Id>EICAR</Id><ScanDescriptors><Scan Type=\"d\" Level=\"3\" Start=\"'
ctl "msg add {\"category\":2147483650,\"content\":\"${D}1700000000123\\\" On=\\\"1700000000200\\\"/></ScanDescriptors></AvDetect>\"}" | sed 's/^/add /'
ctl "msg add {\"category\":2147483650,\"content\":\"${D}1600000000000\\\" On=\\\"1600000000200\\\"/></ScanDescriptors></AvDetect>\"}" | sed 's/^/add /'
ctl "marker release" > /dev/null
dump '^fullscan 1 1 ' || exit 1
grep -c '^malware ' "$VYK_GUI_MESSAGES" | sed 's/^/malware rows /'
grep "^text RootItemLabel" "$VYK_GUI_MESSAGES"
click $RESULTS_XY
sleep 1
shot results
click 200 203
sleep 0.3
shot skipped
click $CLOSE_XY
wait $GUI; echo "gui $?"
INI=$(find "$VYK_ROOT" -name vykgui.ini | head -1)
ini_py "$INI" <<'PY'
print("last full scan", int(c["Preference"]["LastFullScan"]) > 0)
PY
ctl stop > /dev/null; wait $HOST
)SH",
                     &out);
  EXPECT_EQ(rc, 0) << out;
  ExpectLines(out,
              {"geometry 690 540", "first run start 1", "markers 1",
               "text RootItemLabel Analyzing scan results ... ", "malware rows 1",
               "text RootItemLabel Scan Finished! <font color=\"#FF0000\">Malware found.</font>",
               "gui 0", "last full scan True"});
  // One start with level 2 (never chosen) and one stop, of the same thread.
  size_t s = out.find("\nstart "), t = out.find("\nstop ");
  ASSERT_NE(s, std::string::npos) << out;
  ASSERT_NE(t, std::string::npos) << out;
  std::string tid = out.substr(s + 7, out.find(' ', s + 7) - s - 7);
  EXPECT_EQ(out.substr(t + 6, out.find('\n', t + 6) - t - 6), tid) << out;
  EXPECT_NE(out.find("start " + tid + " 2\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nstop ", t + 1), std::string::npos) << "one StopFullScan\n" << out;
}

}  // namespace

// The full scan run's endings over the stand-in: closing an idle window
// tells the main instance, which reads its messages again; the service
// lost during a scan gives the frame's lost-service box, and the run ends
// with its worker gone.
TEST_F(ProgramTest, FullScanWindowTellsTheMainInstanceAndSurvivesTheLostService) {
  std::string out;
  int rc = RunUnderX(std::string(kFullScanHelpers) + R"SH(
trap '[ -d "${VYK_KEEP_SHOTS:-}" ] && cp "$VYK_ROOT"/shot-*.png "$VYK_KEEP_SHOTS/"' EXIT
mkdir -p "$VYK_ROOT/mnt/C/scan"; "$B/vykgui-driver" --drive C || exit 1
python3 - "$VYK_ROOT/mnt/C/scan" <<'EOF'
import os, sys
for d in range(40):
    p = os.path.join(sys.argv[1], "d%d" % d)
    os.makedirs(p)
    for f in range(500):
        open(os.path.join(p, "f%d" % f), "w").close()
EOF
start_host || exit 1
LOG="$VYK_ROOT/log/fakehost-calls.jsonl"
ctl "feature 7 12" > /dev/null
export VYK_GUI_MESSAGES="$VYK_ROOT/dump" VYK_GUI_BOX_CODES="$VYK_ROOT/boxes" VYK_GUI_THREADS="$VYK_ROOT/threads"
"$B/vykgui-driver" /NOSPLASH & MAIN=$!
wait_line loop || exit 1
find_window || exit 1
sleep 2
"$B/vykgui-driver" /FULLSCAN & GUI=$!
find_fullscan || exit 1
sleep 1
: > "$LOG"
click $CLOSE_XY
wait $GUI; echo "idle close $?"
wait_line "code 7" || exit 1
for i in $(seq 50); do grep -q '"GetMessageList"' "$LOG" && break; sleep 0.1; done
grep '"GetMessageList"' "$LOG" | head -1 | sed 's/^/read /'
kill $MAIN; wait $MAIN

# The service lost in the middle of a walk of 20,000 files.
: > "$VYK_GUI_BOX_CODES"; : > "$VYK_GUI_THREADS"
"$B/vykgui-driver" /FULLSCAN & GUI=$!
find_fullscan || exit 1
sleep 1
click $START_XY
dump '^fullscan [24] ' || exit 1
kill -9 $HOST; wait $HOST 2>/dev/null
for i in $(seq 150); do [ -s "$VYK_GUI_BOX_CODES" ] && break; sleep 0.1; done
kill -0 $GUI && echo "still running"
sed 's/^/lost /' "$VYK_GUI_BOX_CODES"
shot lost-service
sleep 0.5; xdotool key Return
for i in $(seq 150); do kill -0 $GUI 2>/dev/null || break; sleep 0.1; done
kill -0 $GUI 2>/dev/null && { echo "still running after the box"; kill $GUI; }
wait $GUI; echo "ended $?"
cat "$VYK_GUI_THREADS"
)SH",
                     &out, 300);
  EXPECT_EQ(rc, 0) << out;
  ExpectLines(out, {"idle close 0", "read {\"method\":\"GetMessageList\"", "still running",
                    "lost box The RPC server is unavailable.", "ended "});
  EXPECT_EQ(out.find("still running after the box"), std::string::npos) << out;
  // The worker and its helpers (named as the program) are joined before
  // the program ends: only the main thread and Qt's own are left.
  size_t t = out.find("threads ");
  ASSERT_NE(t, std::string::npos) << out;
  std::string names = out.substr(t + 8, out.find('\n', t) - t - 8) + ",";
  int own = 0;
  for (size_t at = 0; (at = names.find("vykgui-driver,", at)) != std::string::npos; ++at) ++own;
  EXPECT_EQ(own, 1) << names;
}

// The stand-in killed while an export waits on it: the file is still whole,
// the user is told, and the interface goes on without a crash.
TEST_F(ProgramTest, AServiceKilledDuringAnExportLeavesAWholeFile) {
  std::string out;
  int rc = RunUnderX(R"SH(
start_host || exit 1
mkdir -p "$VYK_ROOT/mnt/C"; "$B/vykgui-driver" --drive C || exit 1
ctl "msg bulk 300 2147483650" > /dev/null
export VYK_GUI_VIEWS="$VYK_ROOT/views.txt" VYK_GUI_BOX_CODES="$VYK_ROOT/boxes"
"$B/vykgui-driver" /NOSPLASH & GUI=$!
find_window || exit 1
V="$VYK_GUI_VIEWS"
views() { rm -f "$V"; kill -USR1 $GUI; for i in $(seq 100); do [ -f "$V" ] && grep -qx end "$V" && return 0; sleep 0.05; done; echo "no views"; return 1; }
xy() { views >/dev/null; awk -v p="$1" -v a="$2" -v b="$3" '$0 ~ p { print $a, $b; exit }' "$V"; }
click() { set -- $(xy "$@"); [ $# -eq 2 ] || { echo "nothing at $*"; return 1; }; xdotool mousemove $1 $2 click 1; sleep 0.3; }
click '^tab VirusGuardTab' 3 4
for i in $(seq 100); do click '^child 4 ' 3 4 >/dev/null; views; [ "$(grep -c '^row 4 MessagesTableView' "$V")" -ge 300 ] && break; sleep 0.2; done
for i in 1 2 3; do click '^header 4 ' 3 4; views; [ "$(awk '/^row 4 MessagesTableView/ && $5 != 2' "$V" | wc -l)" -eq 0 ] && break; done
ctl "block GetMessageDetails" > /dev/null
click '^button 4 MoreActionsPushButton 1' 5 6 > /dev/null &
sleep 1; xdotool key Down Down Return
for i in $(seq 50); do SD=$(xdotool search --onlyvisible --name '^Save Message List As$' 2>/dev/null | head -1); [ -n "$SD" ] && break; sleep 0.1; done
[ -n "$SD" ] || { echo "no save dialog"; exit 1; }
sleep 0.5; xdotool key ctrl+a; xdotool type "$VYK_ROOT/mnt/C/lost.xml"; xdotool key Return
for i in $(seq 50); do xdotool search --onlyvisible --name '^Progress$' > /dev/null 2>&1 && break; sleep 0.1; done
sleep 0.5
kill -9 $HOST
# The export says what happened, and the lost service ends the run: each
# box is answered as it comes.
for i in $(seq 300); do
  kill -0 $GUI 2>/dev/null || break
  [ -s "$VYK_ROOT/boxes" ] && xdotool key Return
  sleep 0.2
done
kill -0 $GUI 2>/dev/null && { echo "gui still running"; kill $GUI; }
wait $GUI; echo "gui exit $?"
python3 - "$VYK_ROOT/mnt/C/lost.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.fromstring(open(sys.argv[1], 'rb').read().decode('utf-16'))
print('whole file', root.tag, len(root.findall('Security')))
PY
echo "boxes $(cat "$VYK_ROOT/boxes" 2>/dev/null | tr '\n' ' ')"
)SH",
                     &out, 200);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("whole file Messages"), std::string::npos) << out;
  // The lost service ends the run with its box; the export's own box comes
  // first only when the export noticed before the main connection did.
  EXPECT_NE(out.find("box The RPC server is unavailable."), std::string::npos) << out;
  // It ended by itself, without a crash or an abort.
  EXPECT_EQ(out.find("gui still running"), std::string::npos) << out;
  EXPECT_NE(out.find("gui exit 0"), std::string::npos) << out;
}

// The stand-in drops its clients while the store's reader is inside a full
// read of 100,000 messages: the run ends as it does for a service gone
// away (the system's text of the RPC error, then the end of the mode), and
// the reader's thread is gone with the store.
TEST_F(ProgramTest, AServiceLostDuringTheFullReadEndsTheRunAndLeavesNoReader) {
  std::string out;
  int rc = RunUnderX(R"SH(
start_host || exit 1
mkdir -p "$VYK_ROOT/mnt/C"; "$B/vykgui-driver" --drive C || exit 1
ctl "msg bulk 100000 3" > /dev/null
export VYK_GUI_MESSAGES="$VYK_ROOT/store.txt" VYK_GUI_BOX_CODES="$VYK_ROOT/boxes" VYK_GUI_THREADS="$VYK_ROOT/threads"
C="$VYK_ROOT/log/fakehost-calls.jsonl"
calls() { n=$(grep -c '"method":"GetMessagesDetails"' "$C" 2>/dev/null); echo ${n:-0}; }
held() { n=$(grep -vc '^counts\|^end' "$VYK_GUI_MESSAGES" 2>/dev/null); echo ${n:-0}; }
dump() { rm -f "$VYK_GUI_MESSAGES"; kill -USR1 $GUI; for i in $(seq 200); do grep -qx end "$VYK_GUI_MESSAGES" 2>/dev/null && return 0; sleep 0.05; done; return 1; }
# The reader's details calls (100 ids each) go one at a time: after ten a
# first block of 1,000 is in the store and the eleventh is held.
ctl "block GetMessagesDetails" > /dev/null
"$B/vykgui-driver" /NOSPLASH & GUI=$!
find_window || exit 1
for i in $(seq 300); do [ "$(calls)" -ge 1 ] && break; sleep 0.1; done
for k in $(seq 10); do
  n=$(calls); ctl "step GetMessagesDetails" > /dev/null
  for i in $(seq 200); do [ "$(calls)" -gt "$n" ] && break; sleep 0.05; done
done
for i in $(seq 100); do dump; [ "$(held)" -ge 1000 ] && break; sleep 0.1; done
n=$(calls); sleep 0.5; [ "$(calls)" = "$n" ] && echo "details held at $n"
dump; echo "held $(held)"
ctl disconnect > /dev/null
for i in $(seq 300); do grep -q '^box ' "$VYK_ROOT/boxes" 2>/dev/null && break; sleep 0.1; done
sleep 0.5
echo "boxes $(tr '\n' ' ' < "$VYK_ROOT/boxes" 2>/dev/null)"
xdotool key Return
for i in $(seq 300); do kill -0 $GUI 2>/dev/null || break; sleep 0.1; done
kill -0 $GUI 2>/dev/null && { echo "gui still running"; kill $GUI; }
wait $GUI; echo "gui exit $?"
ctl release > /dev/null
cat "$VYK_ROOT/threads"
)SH",
                     &out, 300);
  EXPECT_EQ(rc, 0) << out;
  size_t at = out.find("\nheld ");
  ASSERT_NE(at, std::string::npos) << out;
  const int held = std::atoi(out.c_str() + at + 6);
  EXPECT_GE(held, 1000) << out;
  EXPECT_LT(held, 100000) << out;
  EXPECT_NE(out.find("details held at 11"), std::string::npos) << out;
  EXPECT_NE(out.find("boxes box The RPC server is unavailable."), std::string::npos) << out;
  EXPECT_EQ(out.find("gui still running"), std::string::npos) << out;
  EXPECT_NE(out.find("gui exit 0"), std::string::npos) << out;
  at = out.find("threads ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string threads = out.substr(at, out.find('\n', at) - at);
  EXPECT_EQ(threads.find("MessageRea"), std::string::npos) << threads;
}

// The message store against the real core service: messages of four places
// planted with MsgAddLocalMessage are held as the service describes them,
// and one the service deletes leaves the store at the service's event.
TEST_F(ProgramTest, TheStoreHoldsTheRealServicesMessagesAndFollowsItsDeletion) {
  vyk::test::ScmProcess scm;
  InstallRealService(scm, "");
  if (HasFatalFailure()) return;
  std::string out;
  int rc = RunUnderX(R"SH(
H="$B/vyk-hostapi"
mkdir -p "$VYK_ROOT/mnt/C"; "$B/vykgui-driver" --drive C || exit 1
add() { "$H" MsgAddLocalMessage "bstr:$2" i8:86400000 i4:1 i4:$1 > /dev/null || echo "add $1 failed"; }
add 3 '<html><head><title>Product</title></head><body>p</body></html>'
add 2 '<html><head><title>Notice</title></head><body>n</body></html>'
add -2147483646 '<AvDetectReport><AvDetect><File>\Device\HarddiskVolume1\store.exe</File><Type>Trojan</Type><Id>W.S</Id></AvDetect></AvDetectReport>'
add -2147483641 '<NotTrusted><File>\Device\HarddiskVolume1\nt.exe</File></NotTrusted>'
IDS=$("$H" GetMessageList 'i4[]:3,2,-2147483646,-2147483645,-2147483644,-2147483643,-2147483642,-2147483641' i8:0 | sed -n 's/^out 0 i8\[\]:{\(.*\)}$/\1/p')
echo "ids $IDS"
"$H" GetMessagesDetails "i8[]:$IDS" > "$VYK_ROOT/details.txt"
export VYK_GUI_MESSAGES="$VYK_ROOT/store.txt" VYK_GUI_VIEWS="$VYK_ROOT/views.txt"
"$B/vykgui-driver" /NOSPLASH & GUI=$!
find_window || exit 1
dump() { rm -f "$VYK_GUI_MESSAGES" "$VYK_GUI_VIEWS"; kill -USR1 $GUI; for i in $(seq 100); do grep -qx end "$VYK_GUI_MESSAGES" 2>/dev/null && grep -qx end "$VYK_GUI_VIEWS" 2>/dev/null && return 0; sleep 0.05; done; return 1; }
for i in $(seq 100); do dump; [ "$(grep -vc '^counts\|^end' "$VYK_GUI_MESSAGES")" -ge 4 ] && break; sleep 0.2; done
python3 - "$VYK_ROOT/details.txt" "$VYK_GUI_MESSAGES" <<'PY'
import codecs, re, sys, xml.etree.ElementTree as ET
lines = open(sys.argv[1]).read().splitlines()
def field(n, kind):
    body = [l for l in lines if l.startswith('out %d %s[]:{' % (n, kind))][0]
    return body[body.index('{') + 1:-1]
ids = field(0, 'i8').split(',')
texts = [codecs.escape_decode(t.encode())[0].decode() for t in re.findall(r'"((?:[^"\\]|\\.)*)"', field(1, 'bstr'))]
places = [int(v) & 0xFFFFFFFF for v in field(7, 'i4').split(',')]
status = field(10, 'i4').split(',')
kinds = {3: 2, 2: 6, 0x80000002: 1, 0x80000003: 3, 0x80000004: 4, 0x80000005: 5, 0x80000006: 7, 0x80000007: 8}
want = set()
for i, t, p, s in zip(ids, texts, places, status):
    kind = kinds[p]
    dtype, path = 4, ''
    if kind in (1, 8):
        root = ET.fromstring(t)
        d = root if root.tag in ('AvDetect', 'NotTrusted') else root.find('AvDetect')
        dtype = 2 if d.tag == 'AvDetect' else 1
        if kind == 1: path = (d.findtext('File') or '').strip().replace('\\Device\\HarddiskVolume1', 'C:')
    want.add((i, str(kind), str(int(s) + 1), str(dtype), path))
got = set()
for l in open(sys.argv[2]).read().splitlines():
    if l.startswith('counts') or l == 'end': continue
    f = l.split(' ', 4) + ['']
    got.add((f[0], f[1], f[2], f[3], f[4] if f[1] == '1' else ''))
print('store equal' if want == got else 'store differs %r %r' % (sorted(want), sorted(got)))
PY
# The product message opened in the inbox, then deleted by another client
# while it is shown. The service announces no status change: the page learns
# of it at the next read, F5 here.
FIRST=$("$H" GetMessageList 'i4[]:3' i8:0 | sed -n 's/^out 0 i8\[\]:{\([0-9]*\).*}$/\1/p')
V="$VYK_GUI_VIEWS"
for i in $(seq 50); do
  set -- $(awk '/^child 1 / { print $3, $4; exit }' "$V"); xdotool mousemove $1 $2 click 1; sleep 0.3
  dump; grep -q '^row 1 MessagesTableView .*Product' "$V" && break
done
set -- $(awk '/^row 1 MessagesTableView/ && /Product/ { print $9, $8; exit }' "$V"); xdotool mousemove $1 $2 click 1; sleep 0.5
dump; grep '^text 1 ' "$V" | sed 's/^/shown /'
"$H" SetMessagesStatus "i8[]:$FIRST" i4:2 > /dev/null
xdotool key F5
for i in $(seq 100); do dump; grep -q "^$FIRST " "$VYK_GUI_MESSAGES" || break; sleep 0.1; done
grep -q "^$FIRST " "$VYK_GUI_MESSAGES" && echo "deleted one still held" || echo "deleted one gone"
for i in $(seq 50); do grep -q '^text 1 Message has been removed' "$V" && break; sleep 0.1; dump; done
grep '^text 1 \|^page 1 ' "$V" | sed 's/^/after /'
kill $GUI; wait $GUI
true
)SH",
                     &out, 300);
  EXPECT_EQ(rc, 0) << out;
  ExpectLines(out, {"store equal", "shown text 1 p", "deleted one gone",
                    "after text 1 Message has been removed.", "after page 1 1"});
}

namespace {

// The tray pop-up's window and the dialogs of the preferences as the
// scenarios find and click them (the views dump's "widget" lines).
const std::string kPopupHelpers = std::string(kWindowHelpers) + R"SH(
export VYK_GUI_VIEWS="$VYK_ROOT/views.txt" VYK_GUI_MESSAGES="$VYK_ROOT/store.txt"
shots() {  # shots NAME: a screenshot kept in VYK_SHOTS when that is set
  import -window root "$VYK_ROOT/$1.png"
  [ -n "${VYK_SHOTS:-}" ] && mkdir -p "$VYK_SHOTS" && cp "$VYK_ROOT/$1.png" "$VYK_SHOTS/"
  return 0
}
popup() {  # popup [TENTHS]: PW, the visible pop-up's window
  PW=""
  for i in $(seq ${1:-300}); do
    PW=$(xdotool search --onlyvisible --name "^Ozv Popup Window$" 2>/dev/null | head -1)
    [ -n "$PW" ] && return 0; sleep 0.1
  done
  return 1
}
gone() { for i in $(seq 300); do xdotool search --onlyvisible --name "^Ozv Popup Window$" > /dev/null 2>&1 || return 0; sleep 0.1; done; return 1; }
tab() { dump; set -- $(awk -v i="$1" '$1 == "tabat" && $3 == i { print $4, $5; exit }' "$VYK_GUI_VIEWS"); xdotool mousemove $1 $2 click 1; sleep 0.4; }
prefs() {  # opens the preferences through the main window's link
  dump; set -- $(awk '$1 == "anchor" && $2 == "preferences" { print $3, $4; exit }' "$VYK_GUI_VIEWS")
  [ $# -eq 2 ] || { echo "no preferences link"; return 1; }
  xdotool mousemove $1 $2 click 1; dialog PreferenceDialog
}
opacity() { xprop -id $1 _NET_WM_WINDOW_OPACITY | python3 -c 'import sys; t = sys.stdin.read(); print("%.2f" % (int(t.split("=")[1]) / 0xFFFFFFFF) if "=" in t else "1.00")'; }
# add ID CATEGORY ARRIVAL CONTENT; the store lists what arrived after its last
# read, so arrivals are taken at the time of the add.
add() { ctl "msg add $(python3 -c 'import json,sys; print(json.dumps({"id":int(sys.argv[1]),"category":int(sys.argv[2]),"arrival":int(sys.argv[3]),"content":sys.argv[4]}))' "$@")"; }
rt() { echo "<AvDetect><File>$1</File><Type>$2</Type><Id>Win32.Bad</Id><Accuracy>Exactly identified</Accuracy><ScanDescriptors><Scan Type=\"r\" Level=\"2\" Start=\"1\"/></ScanDescriptors></AvDetect>"; }
SEC=2147483650
)SH";

}  // namespace

// The tray pop-up as a user meets it over the stand-in: each form above the
// tray area, read more, close and what the settings remember, a restart,
// the general notices at half opacity, hidden hints, and the service lost
// while a pop-up shows.
TEST_F(ProgramTest, TrayPopUpsShowOneAtATimeAndARestartDoesNotRepeatThem) {
  if (sh("command -v xprop >/dev/null") != 0) GTEST_SKIP() << "xprop missing";
  std::string out;
  int rc = RunUnderX(std::string(kPopupHelpers) + R"SH(
export VYK_GUI_BOX_CODES="$VYK_ROOT/boxes"
# The pop-ups that hide by themselves stay two minutes: on a loaded machine
# the checks of one took longer than the 5 s default, and the next came.
"$B/vyk-reg" set 'HKCU\Control Panel\Accessibility' MessageDuration DWORD 120 || exit 1
start_host || exit 1
ctl "feature 20201 1" > /dev/null; ctl "feature 20102 1" > /dev/null
"$B/vykgui-driver" /NOSPLASH & GUI=$!
wait_line loop || exit 1
find_window || exit 1
sleep 1
A=$(date +%s%3N)
add 501 $SEC $A "$(rt '\Device\HarddiskVolume1\Users\a\bad.exe' Trojan)" > /dev/null
popup || { echo "no detection pop-up"; exit 1; }
sleep 1
eval $(xdotool getwindowgeometry --shell $PW); echo "popup at $X $Y ${WIDTH}x${HEIGHT}"
echo "title $(text_of TitleLabel)"
shots popup-form0
click ReadMoreLabel
gone && echo "closed by read more"
dump; grep -q "^page 4 " "$VYK_GUI_VIEWS" && echo "security log shows it"
grep "^selected 4 " "$VYK_GUI_VIEWS"
INI=$(find "$VYK_ROOT/mnt" -name vykgui.ini | head -1)
for i in $(seq 600); do  # a limit for a hang: the message reader is slow beside a suite
  ini_py "$INI" <<'PY' && break
m = c["Messages"] if c.has_section("Messages") else {}
sys.exit(0 if m.get("SecurityMsgDisplayedInfoMsgId") == "501" else 1)
PY
  sleep 0.1
done
M=$(ini_py "$INI" <<'PY'
m = c["Messages"]; print(m["SecurityMsgDisplayedInfoDateTime"], m["SecurityMsgDisplayedInfoMsgId"])
PY
)
[ "$M" = "$((A + 1)) 501" ] && echo "marker arrival+1 501" || echo "marker $M"
add 601 2147483655 $(date +%s%3N) '<NotTrusted><File>\Device\HarddiskVolume1\Tools\nt.exe</File></NotTrusted>' > /dev/null
popup || { echo "no untrusted pop-up"; exit 1; }
sleep 1; echo "title $(text_of TitleLabel)"
shots popup-form2
click CloseNotrustedPushButton; gone && echo "untrusted closed"
add 701 3 $(date +%s%3N) '<html><head><title>T</title></head><body>Inbox news for you</body></html>' > /dev/null
popup || { echo "no message pop-up"; exit 1; }
sleep 1; echo "title $(text_of TitleLabel)"
shots popup-form4
click ClosePopupPushButton; gone && echo "message closed"
add 502 $SEC $(date +%s%3N) "$(rt '\Device\HarddiskVolume1\x&lt;a href="x"&gt;y.exe' "$(python3 -c 'print("T" * 50000)')")" > /dev/null
popup || { echo "no bad pop-up"; exit 1; }
sleep 1
eval $(xdotool getwindowgeometry --shell $PW); echo "bad popup ${WIDTH}x${HEIGHT}"
dump; grep '^widget MessagePopupFrame InfoLabel ' "$VYK_GUI_VIEWS" | grep -q 'x&lt;a href=&quot;x&quot;&gt;y.exe' && echo "markup shown as text"
shots popup-bad-input
click ClosePopupPushButton; gone
sleep 1
kill $GUI; wait $GUI
# A restart at half transparency: nothing that was shown comes again; the
# general notices of kinds 0, 3 and 4 follow each other.
ini_py "$INI" <<'PY'
c["Preference"]["TransparencyToolbar"] = "50"
c.write(open(sys.argv[1], "w"))
PY
: > "$VYK_GUI_CODES"
VYK_GUI_POPUPS=034 "$B/vykgui-driver" /NOSPLASH & GUI=$!
wait_line loop || exit 1
for k in 0 3 4; do
  popup || { echo "no general pop-up $k"; exit 1; }
  for i in $(seq 50); do [ "$(opacity $PW)" = 0.50 ] && break; sleep 0.1; done
  echo "general $k opacity $(opacity $PW) text $(text_of InfoLabel | sed 's/<[^>]*>//g' | cut -c1-40)"
  shots popup-general-$k
  [ $k = 4 ] && break
  click ClosePopupPushButton; gone
done
# The service lost while the pop-up shows: the frame's lost-service box,
# then the mode ends, the pop-up with it, and nothing crashes.
: > "$VYK_GUI_BOX_CODES"
kill -9 $HOST; wait $HOST 2>/dev/null
for i in $(seq 100); do [ -s "$VYK_GUI_BOX_CODES" ] && break; sleep 0.1; done
kill -0 $GUI && echo "alive after the lost service"
sed 's/^/lost /' "$VYK_GUI_BOX_CODES" 2>/dev/null
sleep 0.5; xdotool key Return
for i in $(seq 100); do kill -0 $GUI 2>/dev/null || break; sleep 0.1; done
kill -0 $GUI 2>/dev/null && { echo "still running after the box"; kill $GUI; }
wait $GUI; echo "ended after the lost service $?"
# Hidden hints: nothing pops, the marker moves on.
start_host || exit 1
ctl "feature 20201 1" > /dev/null
ini_py "$INI" <<'PY'
c["Preference"]["DontShowMessagePopup"] = "1"
c.write(open(sys.argv[1], "w"))
PY
# A message added before the program's first read is an old one to it:
# the restart's "loop" of the last run must not count.
: > "$VYK_GUI_CODES"; export VYK_GUI_LOADED="$VYK_ROOT/loaded"; : > "$VYK_GUI_LOADED"
"$B/vykgui-driver" /NOSPLASH & GUI=$!
for i in $(seq 300); do grep -qx messages "$VYK_GUI_LOADED" && break; sleep 0.1; done
grep -qx messages "$VYK_GUI_LOADED" || { echo "no first read"; exit 1; }
A=$(date +%s%3N)
add 503 $SEC $A "$(rt '\Device\HarddiskVolume1\c.exe' Worm)" > /dev/null
for i in $(seq 600); do  # a limit for a hang
  ini_py "$INI" <<'PY' && break
sys.exit(0 if c.has_section("Messages") and c["Messages"].get("SecurityMsgDisplayedInfoMsgId") == "503" else 1)
PY
  sleep 0.1
done
popup 20 && echo "popped while hidden" || echo "hidden hints: none"
M=$(ini_py "$INI" <<'PY'
m = c["Messages"]; print(m["SecurityMsgDisplayedInfoDateTime"], m["SecurityMsgDisplayedInfoMsgId"])
PY
)
[ "$M" = "$((A + 1)) 503" ] && echo "hidden marker arrival+1 503" || echo "hidden marker $M"
kill $GUI; wait $GUI
ctl stop > /dev/null; wait $HOST
)SH",
                     &out, 240);
  EXPECT_EQ(rc, 0) << out;
  ExpectLines(out, {"popup at 614 538 370x170",
                    "title Warning! Malware Detected!",
                    "closed by read more",
                    "security log shows it",
                    "selected 4 501",
                    "marker arrival+1 501",
                    "title Untrustworthy program detected!",
                    "untrusted closed",
                    "title New messages in Ozv",
                    "message closed",
                    "bad popup 370x170",
                    "markup shown as text",
                    "general 0 opacity 0.50 text New updates were successfully downloa",
                    "general 3 opacity 0.50 text Unexpected error during download of upd",
                    "general 4 opacity 0.50 text System requires your attention",
                    "alive after the lost service",
                    "lost box The RPC server is unavailable.",
                    "ended after the lost service 0",
                    "hidden hints: none",
                    "hidden marker arrival+1 503"});
}

// The not trusted programs dialog as a user meets it: the untrusted
// pop-up's read more opens it on its message, a checked row is exported to
// a file ElementTree reads, and Hide deletes it in the service and takes
// it off the table.
TEST_F(ProgramTest, TheNotTrustedProgramsDialogOpensFromThePopUpAndHidesAndExports) {
  std::string out;
  int rc = RunUnderX(std::string(kPopupHelpers) + R"SH(
start_host || exit 1
ctl "feature 20201 1" > /dev/null; ctl "feature 20102 1" > /dev/null
mkdir -p "$VYK_ROOT/mnt/C"; "$B/vykgui-driver" --drive C || exit 1
"$B/vykgui-driver" /NOSPLASH & GUI=$!
wait_line loop || exit 1
find_window || exit 1
sleep 1
UT=2147483655
add 602 $UT $(date +%s%3N) '<NotTrusted><File>\Device\HarddiskVolume1\Tools\first.exe</File></NotTrusted>' > /dev/null
popup || { echo "no first pop-up"; exit 1; }
click CloseNotrustedPushButton; gone || exit 1
add 601 $UT $(date +%s%3N) '<NotTrusted><File>\Device\HarddiskVolume1\Tools\second.exe</File></NotTrusted>' > /dev/null
popup || { echo "no second pop-up"; exit 1; }
sleep 1; click ReadMoreLabel; gone && echo "pop-up closed"
dialog NoTrustedProgramDialog || exit 1
sleep 0.5
grep '^cell NoTrustedProgramDialog ' "$VYK_GUI_VIEWS" | awk -F'\t' '{ split($1, f, " "); print "row", f[4], "check", f[5], "selected", f[10], $2 }'
state_of HidePushButton | sed 's/^/hide /'
shots untrusted-dialog
# Check the first.exe row, then Export.
set -- $(awk '$1 == "cell" && /first.exe/ { print $6, $7; exit }' "$VYK_GUI_VIEWS"); xdotool mousemove $1 $2 click 1; sleep 0.3
settled_state HidePushButton "1 0" | sed 's/^/hide after check /'
: > "$VYK_ROOT/log/fakehost-calls.jsonl"
click ExportPushButton
for i in $(seq 50); do SD=$(xdotool search --onlyvisible --name '^Save Message List As$' 2>/dev/null | head -1); [ -n "$SD" ] && break; sleep 0.1; done
[ -n "$SD" ] || { echo "no save dialog"; exit 1; }
sleep 0.5; xdotool key ctrl+a; xdotool type "$VYK_ROOT/mnt/C/untrusted.xml"; xdotool key Return
for i in $(seq 100); do grep -q "Messages>" <(iconv -f UTF-16 -t UTF-8 "$VYK_ROOT/mnt/C/untrusted.xml" 2>/dev/null) && break; sleep 0.1; done
python3 - "$VYK_ROOT/mnt/C/untrusted.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.fromstring(open(sys.argv[1], "rb").read().decode("utf-16"))
print("exported", [(e.get("id"), "first.exe" in "".join(e.itertext())) for e in root.findall("Security")])
PY
sleep 0.5
: > "$VYK_ROOT/log/fakehost-calls.jsonl"
click HidePushButton
grep '"SetMessagesStatus"' "$VYK_ROOT/log/fakehost-calls.jsonl" | sed 's/^/hidden /'
for i in $(seq 50); do dump; [ "$(grep -c '^cell NoTrustedProgramDialog ' "$VYK_GUI_VIEWS")" = 1 ] && break; sleep 0.1; done
grep '^cell NoTrustedProgramDialog ' "$VYK_GUI_VIEWS" | cut -f2 | sed 's/^/left /'
shots untrusted-hidden
click ClosePushButton
for i in $(seq 50); do dump; grep -q '^window NoTrustedProgramDialog ' "$VYK_GUI_VIEWS" || break; sleep 0.1; done
grep -q '^window NoTrustedProgramDialog ' "$VYK_GUI_VIEWS" || echo "closed"
kill -0 $GUI && echo "still running"
kill $GUI; wait $GUI
ctl stop > /dev/null; wait $HOST
)SH",
                     &out, 180);
  EXPECT_EQ(rc, 0) << out;
  if (const char* keep = std::getenv("VYK_KEEP_SHOTS"))
    sh("mkdir -p " + std::string(keep) + " && cp " + root_.string() + "/untrusted-*.png " + keep);
  ExpectLines(
      out,
      {"pop-up closed", "row 0 check 0 selected 1 C:\\Tools\\second.exe",
       "row 1 check 0 selected 0 C:\\Tools\\first.exe", "hide 0 0", "hide after check 1 0",
       "exported [('602', True)]",
       R"(hidden {"method":"SetMessagesStatus","args":[{"vt":8212,"value":[602]},{"vt":3,"value":2}]})",
       "left C:\\Tools\\second.exe", "closed", "still running"});
}

// The network log as a user meets it over the stand-in: the threats' hosts
// with the first one's details, Allow through the reason dialog, Deny
// taking the host off the trusted hosts, the notification box, the whois
// link reaching the opener encoded, and Export to a file ElementTree reads.
TEST_F(ProgramTest, TheNetworkLogAllowsDeniesAndExportsTheThreatsHosts) {
  std::string out;
  int rc = RunUnderX(std::string(kPopupHelpers) + R"SH(
start_host || exit 1
mkdir -p "$VYK_ROOT/mnt/C"; "$B/vykgui-driver" --drive C || exit 1
INI=$("$B/vykgui-driver" --settings-write) || exit 1
printf '#!/bin/sh\necho "$@" >> "%s/opened"\n' "$VYK_ROOT" > "$VYK_ROOT/opener"; chmod +x "$VYK_ROOT/opener"
sed -i "s|^\[Preference\]|[Preference]\nOpener=$VYK_ROOT/opener|" "$INI"
ctl "feature 20004 http://links.example/r/" > /dev/null
"$B/vyk-hostapi" SetFileList i4:24 'bstr[]:10.0.0.1&x=1,192.168.7.7' 'bool[]:true,true' > /dev/null || exit 1
NOW=$(date +%s%3N)
add 301 $SEC $NOW "<NetworkThreat><RemoteIP>10.0.0.1&amp;x=1</RemoteIP><Events><Event><Direction>0</Direction><On>$NOW</On><FirstAccessingProcessImage>\\Device\\HarddiskVolume1\\gone\\app.exe</FirstAccessingProcessImage><RemotePort>445</RemotePort></Event><Event><Direction>1</Direction><On>$((NOW - 86400000 * 2))</On><RemotePort>80</RemotePort></Event></Events></NetworkThreat>" > /dev/null
add 302 $SEC $((NOW - 1000)) '<NetworkThreat><RemoteIP>10.0.0.2</RemoteIP></NetworkThreat>' > /dev/null
export VYK_GUI_BOX_CODES="$VYK_ROOT/boxes"
VYK_GUI_SHOW=networklog "$B/vykgui-driver" /NOSPLASH & GUI=$!
wait_line loop || exit 1
dialog NetworkLogDialog || exit 1
sleep 0.5
grep '^cell NetworkLogDialog IpAddressTableView ' "$VYK_GUI_VIEWS" | awk -F'\t' '{ split($1, f, " "); print "ip", f[4], "selected", f[10], $2 }'
grep '^cell NetworkLogDialog LastActivityTableView ' "$VYK_GUI_VIEWS" | cut -f3- | tr '\t' '|' | sed 's/^/event /'
echo "status $(text_of StatusLabel)"
state_of AllowPushButton | sed 's/^/allow /'
shots network-log
# Check the trusted host's row.
set -- $(awk '$1 == "cell" && $3 == "IpAddressTableView" && /10.0.0.1/ { print $6, $7; exit }' "$VYK_GUI_VIEWS"); xdotool mousemove $1 $2 click 1; sleep 0.3
settled_state AllowPushButton "1 0" | sed 's/^/allow after check /'
: > "$VYK_ROOT/log/fakehost-calls.jsonl"
click NotNotifyCheckBox
for i in $(seq 50); do grep -q '"ChangeMessageProperty"' "$VYK_ROOT/log/fakehost-calls.jsonl" && break; sleep 0.1; done
grep '"ChangeMessageProperty"' "$VYK_ROOT/log/fakehost-calls.jsonl" | sed 's/^/notify /'
# The whois link: the address as the label's link.
dump; set -- $(awk '$1 == "linkat" && $3 == "DetailLabel" && $4 == "whoisipaddr" { print $5, $6; exit }' "$VYK_GUI_VIEWS"); xdotool mousemove $1 $2 click 1
for i in $(seq 30); do [ -s "$VYK_ROOT/opened" ] && break; sleep 0.1; done
echo "opened $(cat "$VYK_ROOT/opened" 2>/dev/null)"
# Allow: the reason dialog, then the exclusion.
click AllowPushButton >/dev/null & CL=$!
for i in $(seq 50); do RD=$(xdotool search --onlyvisible --name '^Add to Excusion list$' 2>/dev/null | head -1); [ -n "$RD" ] && break; sleep 0.1; done
[ -n "$RD" ] && echo "reason dialog"
sleep 0.5; shots network-reason; xdotool key Return
for i in $(seq 50); do grep -q '"AddToExcludedListWithComment"' "$VYK_ROOT/log/fakehost-calls.jsonl" && break; sleep 0.1; done
grep -c '"AddToExcludedListWithComment"' "$VYK_ROOT/log/fakehost-calls.jsonl" | sed 's/^/excluded /'
wait $CL
# Deny: list 24 keeps only the other host; the status turns green.
: > "$VYK_ROOT/log/fakehost-calls.jsonl"
click DenyPushButton
for i in $(seq 50); do grep -q '"SetFileList"' "$VYK_ROOT/log/fakehost-calls.jsonl" && break; sleep 0.1; done
grep '"SetFileList"' "$VYK_ROOT/log/fakehost-calls.jsonl" | sed 's/^/deny /'
echo "status after deny $(text_of StatusLabel)"
shots network-denied
# Export the checked host.
click ExportPushButton
for i in $(seq 50); do SD=$(xdotool search --onlyvisible --name '^Save Message List As$' 2>/dev/null | head -1); [ -n "$SD" ] && break; sleep 0.1; done
[ -n "$SD" ] || { echo "no save dialog"; exit 1; }
sleep 0.5; xdotool key ctrl+a; xdotool type "$VYK_ROOT/mnt/C/network.xml"; xdotool key Return
for i in $(seq 100); do grep -q "Messages>" <(iconv -f UTF-16 -t UTF-8 "$VYK_ROOT/mnt/C/network.xml" 2>/dev/null) && break; sleep 0.1; done
python3 - "$VYK_ROOT/mnt/C/network.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.fromstring(open(sys.argv[1], "rb").read().decode("utf-16"))
print("exported", [(e.get("id"), "10.0.0.1&x=1" in "".join(e.itertext())) for e in root.findall("Security")])
PY
# The service lost while the log is open: the frame's lost-service box,
# then the run ends, and nothing crashes.
: > "$VYK_GUI_BOX_CODES"
kill -9 $HOST; wait $HOST 2>/dev/null
for i in $(seq 100); do [ -s "$VYK_GUI_BOX_CODES" ] && break; sleep 0.1; done
kill -0 $GUI && echo "still running"
sed 's/^/lost /' "$VYK_GUI_BOX_CODES"
sleep 0.5; xdotool key Return
for i in $(seq 100); do kill -0 $GUI 2>/dev/null || break; sleep 0.1; done
kill -0 $GUI 2>/dev/null && { echo "still running after the box"; kill $GUI; }
wait $GUI; echo "ended after the lost service"
)SH",
                     &out, 180);
  EXPECT_EQ(rc, 0) << out;
  if (const char* keep = std::getenv("VYK_KEEP_SHOTS"))
    sh("mkdir -p " + std::string(keep) + " && cp " + root_.string() + "/network-*.png " + keep);
  ExpectLines(
      out,
      {"ip 0 selected 1 10.0.0.1&x=1", "ip 1 selected 0 10.0.0.2",
       "event app.exe<br/>Unknown product<br/>(Unknown publisher)|Ingoing connection|445",
       "event Unknown product<br/>(Unknown publisher)|Outgoing connection|80",
       "status Status: <font color=\"red\">Allow</font>", "allow 0 0", "allow after check 1 0",
       R"(notify {"method":"ChangeMessageProperty","args":[{"vt":20,"value":301},{"vt":3,"value":100},{"vt":8,"value":"On"}]})",
       "opened http://links.example/r/ipinfo/10.0.0.1%26x%3D1?", "reason dialog", "excluded 1",
       "deny {\"method\":\"SetFileList\"", "192.168.7.7",
       "status after deny Status: <font color=\"green\">Deny</font>", "exported [('301', True)]",
       "still running", "lost box The RPC server is unavailable.", "ended after the lost service"});
  EXPECT_EQ(out.find("still running after the box"), std::string::npos) << out;
  EXPECT_EQ(out.find("deny "
                     "{\"method\":\"SetFileList\",\"args\":[{\"vt\":3,\"value\":24},{\"vt\":8200,"
                     "\"value\":[\"10.0.0.1"),
            std::string::npos)
      << out;
}

// The network protection page, the network log and the not trusted
// programs against the real core service: the page's Show Log opens the
// log; Allow puts the host into the trusted hosts list and the status
// turns red, Deny takes it out again; the notification box is stored with
// the message; Export writes the untrusted program's message and Hide
// deletes it.
TEST_F(ProgramTest, TheNetworkLogAndTheUntrustedProgramsWorkOnTheRealServicesMessages) {
  vyk::test::ScmProcess scm;
  InstallRealService(scm, "");
  if (HasFatalFailure()) return;
  std::string out;
  int rc = RunUnderX(std::string(kPopupHelpers) + R"SH(
H="$B/vyk-hostapi"
mkdir -p "$VYK_ROOT/mnt/C"; "$B/vykgui-driver" --drive C || exit 1
NOW=$(date +%s%3N)
threat() { "$H" MsgAddLocalMessage "bstr:<NetworkThreat><RemoteIP>$1</RemoteIP><Events><Event><FirstAccessingProcessImage>\\Device\\HarddiskVolume1\\gone\\app.exe</FirstAccessingProcessImage><On>$NOW</On><RemotePort>$2</RemotePort><Direction>1</Direction></Event></Events></NetworkThreat>" i8:86400000 i4:1 i4:-2147483646 > /dev/null || echo "plant $1 failed"; }
threat 10.9.8.7 445
threat 10.9.8.8 80
"$H" MsgAddLocalMessage 'bstr:<NotTrusted><File>\Device\HarddiskVolume1\Tools\evil.exe</File></NotTrusted>' i8:86400000 i4:1 i4:-2147483641 > /dev/null || echo "plant untrusted failed"
export VYK_GUI_BOX_CODES="$VYK_ROOT/boxes"
trusted() { "$H" GetFileList i4:24 | grep -q '10\.9\.8\.7' && echo yes || echo no; }
ids() { "$H" GetMessageList "i4[]:$1" i8:0 | sed -n 's/^out 0 i8\[\]:{\(.*\)}$/\1/p'; }
echo "trusted before $(trusted)"

VYK_GUI_SHOW=page3 "$B/vykgui-driver" /NOSPLASH & GUI=$!
wait_line loop || exit 1
# Away from the corner where the service's notices pop up.
find_window || exit 1
xdotool windowmove $WID 0 0; sleep 0.5
for i in $(seq 100); do dump; grep -q '^button 3 ShowNetworkLogPushButton 1 ' "$VYK_GUI_VIEWS" && break; sleep 0.1; done
grep '^button 3 ' "$VYK_GUI_VIEWS" | awk '{ print "page3", $3, $4 }'
sleep 0.5; shots network-page3
set -- $(awk '$1 == "button" && $2 == 3 && $3 == "ShowNetworkLogPushButton" { print $5, $6; exit }' "$VYK_GUI_VIEWS")
xdotool mousemove $1 $2 click 1
dialog NetworkLogDialog || exit 1
for i in $(seq 100); do dump; [ "$(grep -c '^cell NetworkLogDialog IpAddressTableView ' "$VYK_GUI_VIEWS")" = 2 ] && break; sleep 0.1; done
grep '^cell NetworkLogDialog IpAddressTableView ' "$VYK_GUI_VIEWS" | cut -f2 | sort | sed 's/^/ip /'
# Select 10.9.8.7 by its address, then check it.
row() { dump; awk -v c="$1" '$1 == "cell" && $3 == "IpAddressTableView" && /10\.9\.8\.7/ { print $c, $(c + 1); exit }' "$VYK_GUI_VIEWS"; }
set -- $(row 8); xdotool mousemove $1 $2 click 1; sleep 0.3
echo "status $(settled StatusLabel 'Status: <font color="green">Deny</font>')"
grep '^cell NetworkLogDialog LastActivityTableView ' "$VYK_GUI_VIEWS" | cut -f3- | tr '\t' '|' | sed 's/^/event /'
set -- $(row 6); xdotool mousemove $1 $2 click 1; sleep 0.3
settled_state AllowPushButton "1 0" | sed 's/^/allow /'
ID=$(for m in $(ids -2147483646 | tr ',' ' '); do "$H" GetMessagesDetails "i8[]:$m" | grep -q '10\.9\.8\.7' && echo $m; done | head -1)
click NotNotifyCheckBox
for i in $(seq 100); do "$H" GetMessageProperty i8:$ID i4:100 | grep -q '"On"' && break; sleep 0.1; done
"$H" GetMessageProperty i8:$ID i4:100 | grep -q '"On"' && echo "notify off stored"
click AllowPushButton >/dev/null & CL=$!
for i in $(seq 50); do RD=$(xdotool search --onlyvisible --name '^Add to Excusion list$' 2>/dev/null | head -1); [ -n "$RD" ] && break; sleep 0.1; done
[ -n "$RD" ] && echo "reason dialog"
sleep 0.5; xdotool key Return; wait $CL
for i in $(seq 100); do [ "$(trusted)" = yes ] && break; sleep 0.1; done
echo "trusted after allow $(trusted)"
echo "status after allow $(settled StatusLabel 'Status: <font color="red">Allow</font>')"
shots network-real-allowed
click DenyPushButton
for i in $(seq 100); do [ "$(trusted)" = no ] && break; sleep 0.1; done
echo "trusted after deny $(trusted)"
echo "status after deny $(settled StatusLabel 'Status: <font color="green">Deny</font>')"
kill $GUI; wait $GUI

# The not trusted programs: Export, then Hide.
: > "$VYK_GUI_CODES"
VYK_GUI_SHOW=untrusted "$B/vykgui-driver" /NOSPLASH & GUI=$!
wait_line loop || exit 1
dialog NoTrustedProgramDialog || exit 1
for i in $(seq 100); do dump; grep -q '^cell NoTrustedProgramDialog .*evil.exe' "$VYK_GUI_VIEWS" && break; sleep 0.1; done
grep '^cell NoTrustedProgramDialog ' "$VYK_GUI_VIEWS" | cut -f2 | sed 's/^/untrusted /'
shots untrusted-real
set -- $(awk '$1 == "cell" && /evil.exe/ { print $6, $7; exit }' "$VYK_GUI_VIEWS"); xdotool mousemove $1 $2 click 1; sleep 0.3
settled_state HidePushButton "1 0" | sed 's/^/hide /'
click ExportPushButton
for i in $(seq 50); do SD=$(xdotool search --onlyvisible --name '^Save Message List As$' 2>/dev/null | head -1); [ -n "$SD" ] && break; sleep 0.1; done
[ -n "$SD" ] || { echo "no save dialog"; exit 1; }
sleep 0.5; xdotool key ctrl+a; xdotool type "$VYK_ROOT/mnt/C/untrusted.xml"; xdotool key Return
for i in $(seq 100); do grep -q "Messages>" <(iconv -f UTF-16 -t UTF-8 "$VYK_ROOT/mnt/C/untrusted.xml" 2>/dev/null) && break; sleep 0.1; done
python3 - "$VYK_ROOT/mnt/C/untrusted.xml" "$(ids -2147483641)" <<'EOF'
import sys, xml.etree.ElementTree as ET
root = ET.fromstring(open(sys.argv[1], "rb").read().decode("utf-16"))
print("exported", [(e.get("id") == sys.argv[2], "evil.exe" in "".join(e.itertext())) for e in root.findall("Security")])
EOF
sleep 0.5
click HidePushButton
for i in $(seq 100); do [ -z "$(ids -2147483641)" ] && break; sleep 0.1; done
[ -z "$(ids -2147483641)" ] && echo "hidden in the service"
for i in $(seq 100); do dump; grep -q '^cell NoTrustedProgramDialog ' "$VYK_GUI_VIEWS" || break; sleep 0.1; done
grep -q '^cell NoTrustedProgramDialog ' "$VYK_GUI_VIEWS" || echo "row gone"
kill $GUI; wait $GUI
true
)SH",
                     &out, 300);
  EXPECT_EQ(rc, 0) << out;
  if (const char* keep = std::getenv("VYK_KEEP_SHOTS"))
    sh("mkdir -p " + std::string(keep) + " && cp " + root_.string() + "/network-*.png " +
       root_.string() + "/untrusted-*.png " + keep);
  ExpectLines(out,
              {"trusted before no",
               "page3 NetworkProtectionPushButton 1",
               "page3 ManageTrustedListPushButton 1",
               "page3 ShowNetworkLogPushButton 1",
               "ip 10.9.8.7",
               "ip 10.9.8.8",
               "event app.exe<br/>Unknown product<br/>(Unknown publisher)|Outgoing connection|445",
               "status Status: <font color=\"green\">Deny</font>",
               "allow 1 0",
               "notify off stored",
               "reason dialog",
               "trusted after allow yes",
               "status after allow Status: <font color=\"red\">Allow</font>",
               "trusted after deny no",
               "status after deny Status: <font color=\"green\">Deny</font>",
               "untrusted C:\\Tools\\evil.exe",
               "hide 1 0",
               "exported [(True, True)]",
               "hidden in the service",
               "row gone"});
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
}

// The preferences and the hot key as a user meets them over the stand-in:
// the four tabs, Ok writing only what moved, the proxy and updates written
// as features, a language of its own translation file, the hot key
// captured, stored and answering system-wide, F1 captured, and a key that
// another client holds.
TEST_F(ProgramTest, PreferencesWriteOnlyWhatChangedAndTheHotKeyAnswersEverywhere) {
  if (sh("test -x /usr/lib/qt6/bin/lrelease") != 0) GTEST_SKIP() << "lrelease missing";
  std::string out;
  int rc = RunUnderX(std::string(kPopupHelpers) + R"SH(
K='HKLM\SOFTWARE\Karvesto\VYK3\Installer'
"$B/vyk-reg" set "$K" Path SZ 'C:\Program Files\Karvesto' > /dev/null || exit 1
L="$VYK_ROOT/mnt/C/Program Files/Karvesto/language"; mkdir -p "$L"
cat > "$VYK_ROOT/de.ts" <<'TS'
<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS><TS version="2.1" language="de_DE"><context><name>PreferenceDialog</name>
<message><source>Preferences</source><translation>Einstellungen</translation></message>
<message><source>User Interface</source><translation>Benutzeroberfläche</translation></message>
<message><source>Show tray icon</source><translation>Symbol im Infobereich zeigen</translation></message>
</context><context><name>gui::PreferenceDialog</name>
<message><source>Cancel</source><translation>Abbrechen</translation></message></context></TS>
TS
/usr/lib/qt6/bin/lrelease -silent "$VYK_ROOT/de.ts" -qm "$L/vykgui_de_de.qm" || exit 1
INI=$("$B/vykgui-driver" --settings-write) || exit 1
printf '#!/bin/sh\necho "$@" >> "%s/opened"\n' "$VYK_ROOT" > "$VYK_ROOT/opener"; chmod +x "$VYK_ROOT/opener"
printf '[Preference]\nSkinName=Default\nOpener=%s/opener\n' "$VYK_ROOT" > "$INI"
start_host || exit 1
ctl "feature 5 0" > /dev/null
LOG="$VYK_ROOT/log/fakehost-calls.jsonl"
written() { python3 - "$LOG" <<'PY'
import json, sys
out = []
for l in open(sys.argv[1]):
    c = json.loads(l)
    if c["method"] == "ChangeProductState":
        out.append("%s=%s" % (c["args"][0]["value"][0], c["args"][1]["value"][0]))
print("written", " ".join(sorted(out)) or "nothing")
PY
}
"$B/vykgui-driver" /NOSPLASH & GUI=$!
wait_line loop || exit 1
find_window || exit 1
sleep 1
prefs || exit 1
for t in 0 1 2 3; do tab $t; shots prefs-tab$t; done
# Only the transparency moves.
tab 0
cp "$INI" "$VYK_ROOT/before.ini"; : > "$LOG"
click TransparencySlider; xdotool key Left Left Left
echo "transparency $(text_of TransparencySlider)"
click ButtonBox:Ok
for i in $(seq 50); do cmp -s "$INI" "$VYK_ROOT/before.ini" || break; sleep 0.1; done
python3 - "$VYK_ROOT/before.ini" "$INI" <<'PY'
import configparser, sys
def load(p):
    c = configparser.ConfigParser(interpolation=None); c.optionxform = str; c.read(p)
    return {(s, k): v for s in c.sections() for k, v in c[s].items()}
a, b = load(sys.argv[1]), load(sys.argv[2])
print("changed", " ".join(sorted("%s/%s" % k for k in set(a) | set(b) if a.get(k) != b.get(k))))
PY
written
# Proxy, updates Daily, remote control.
: > "$LOG"
prefs || exit 1
tab 2
click ProxyHostLineEdit; xdotool type proxy.test
click ProxyPortLineEdit; xdotool key ctrl+a; xdotool type 8080
click AutoUpdatesComboBox; sleep 0.5; xdotool key Escape; sleep 0.3
xdotool key Up Up Up Up Down Down; sleep 0.3
click RemoteControlCheckBox
echo "updates $(settled AutoUpdatesComboBox Daily) remote $(settled_state RemoteControlCheckBox '1 1')"
click ButtonBox:Ok
for i in $(seq 50); do grep -q ChangeProductState "$LOG" && break; sleep 0.1; done; sleep 0.5
written
# A language of the language folder.
prefs || exit 1
tab 0
click LanguageComboBox; xdotool key Down Return; sleep 0.3
echo "language $(settled LanguageComboBox 'German - Deutsch')"
click ButtonBox:Ok; sleep 1
prefs || exit 1
dump; grep '^window PreferenceDialog' "$VYK_GUI_VIEWS" > /dev/null
echo "translated $(settled ShowTrayIconCheckBox 'Symbol im Infobereich zeigen') / $(text_of ButtonBox:Abbrechen)"
shots prefs-german
click ButtonBox:Abbrechen
for i in $(seq 50); do grep -q '^LangId=1031' "$INI" && break; sleep 0.1; done
ini_py "$INI" <<'PY'
print("LangId", c["Preference"].get("LangId"))
PY
"$B/vyk-reg" query 'HKCU\SOFTWARE\Karvesto\VYK3\Installer' Language | sed 's/^/installer language /'
# The hot key: captured, stored, and it hides and shows the main window.
prefs || exit 1
tab 0
click AssignHotKeysPushButton
dialog ShortcutKeyDlg || exit 1
shots hotkey-capture
xdotool key ctrl+alt+k
echo "hot key $(settled HotKeyLineEdit Ctrl+Alt+K)"
click ButtonBox:Ok
for i in $(seq 50); do grep -q '^ShortcutKeys=' "$INI" && break; sleep 0.1; done
ini_py "$INI" <<'PY'
print("ShortcutKeys", c["Preference"].get("ShortcutKeys"))
PY
sleep 0.5
visible() { xdotool search --onlyvisible --name "^Karvesto Bastionel 2011$" > /dev/null 2>&1; }
xdotool key ctrl+alt+k
for i in $(seq 50); do visible || { echo "hidden by the hot key"; break; }; sleep 0.1; done
xdotool key ctrl+alt+k
for i in $(seq 50); do visible && { echo "shown by the hot key"; break; }; sleep 0.1; done
# F1 reaches the capture, not the help (Ctrl+Alt+F1 is the X server's own).
prefs || exit 1
click AssignHotKeysPushButton; echo "after revoke $(settled HotKeyLineEdit 'Set key sequence')"
click AssignHotKeysPushButton
dialog ShortcutKeyDlg || exit 1
xdotool key ctrl+shift+F1
echo "captured $(settled HotKeyLineEdit Ctrl+Shift+F1)"
[ -e "$VYK_ROOT/opened" ] && echo "help opened" || echo "no help"
click ButtonBox:Abbrechen
kill $GUI; wait $GUI
# A key that another client holds is stored all the same and fires nothing
# here.
ini_py "$INI" <<'PY'
c["Preference"]["ShortcutKeys"] = "0"
c.write(open(sys.argv[1], "w"))
PY
"$B/vykgui-driver" --hotkey > "$VYK_ROOT/holder" 2>&1 & HK=$!
for i in $(seq 50); do grep -q ids "$VYK_ROOT/holder" && break; sleep 0.1; done
"$B/vykgui-driver" /NOSPLASH & GUI=$!
wait_line loop || exit 1
find_window || exit 1
sleep 1
prefs || exit 1
click AssignHotKeysPushButton
dialog ShortcutKeyDlg || exit 1
xdotool key ctrl+alt+k
echo "held key $(settled HotKeyLineEdit Ctrl+Alt+K)"
click ButtonBox:Ok
for i in $(seq 50); do grep -q '^ShortcutKeys=201326667' "$INI" && break; sleep 0.1; done
grep -q '^ShortcutKeys=201326667' "$INI" && echo "held key stored"
sleep 0.5
xdotool key ctrl+alt+k
wait $HK; echo "holder $(grep -c fired "$VYK_ROOT/holder") fired"
sleep 0.5
xdotool search --onlyvisible --name "^Karvesto Bastionel 2011$" > /dev/null && echo "main window untouched"
kill -0 $GUI && echo "program alive"
kill $GUI; wait $GUI
ctl stop > /dev/null; wait $HOST
)SH",
                     &out, 300);
  EXPECT_EQ(rc, 0) << out;
  ExpectLines(
      out,
      {"changed Preference/TransparencyToolbar\n", "written nothing", "updates Daily remote 1 1",
       "language German", "written 2=proxy.test:8080 4=86400000 5=1\n",
       "translated Symbol im Infobereich zeigen / Abbrechen", "LangId 1031", "hot key Ctrl+Alt+K",
       "ShortcutKeys 201326667", "hidden by the hot key", "shown by the hot key",
       "after revoke Set key sequence", "captured Ctrl+Shift+F1", "no help", "held key Ctrl+Alt+K",
       "held key stored", "holder 1 fired", "main window untouched", "program alive"});
  EXPECT_NE(out.find("installer language"), std::string::npos) << out;
  EXPECT_NE(out.find("1031"), std::string::npos) << out;
}

// The pop-up and the preferences against the real core service: a new
// real-time detection pops up; Ok writes the product features and they read
// back; a change made meanwhile reaches the open dialog at the
// configuration event; protection switched on in the dialog unlocks with
// its password, and Cancel takes it back.
TEST_F(ProgramTest, TheRealServicesDetectionPopsUpAndThePreferencesWriteItsFeatures) {
  vyk::test::ScmProcess scm;
  InstallRealService(scm, "");
  if (HasFatalFailure()) return;
  std::string out;
  int rc = RunUnderX(std::string(kPopupHelpers) + R"SH(
H="$B/vyk-hostapi"
IDS='i4[]:20002,20003,20006,5,15,20213,20107,4'
values() { "$H" GetProductState "$1" | python3 -c 'import re, sys; print(" ".join(re.findall(r"\"([^\"]*)\"", sys.stdin.read().split("bstr", 1)[-1])))'; }
# Without the driver and definitions the service keeps its own guard off;
# the real-time integration with another anti-virus tool opens the pop-up
# to detections as well.
"$H" ChangeProductState 'i4[]:20219,4' 'bstr[]:1,3600000' > /dev/null; echo "guard $?"
"$B/vykgui-driver" /NOSPLASH & GUI=$!
wait_line loop 600 || { kill $GUI; exit 1; }
find_window || exit 1
sleep 2
"$H" MsgAddLocalMessage 'bstr:<AvDetectReport><AvDetect><File>\Device\HarddiskVolume1\rt.exe</File><Type>Trojan</Type><Id>W.RT</Id><ScanDescriptors><Scan Type="r" Level="2" Start="1"/></ScanDescriptors></AvDetect></AvDetectReport>' i8:86400000 i4:1 i4:-2147483646 > /dev/null || echo "add failed"
# The service's own notices may come first; the detection pushes them off.
for i in $(seq 200); do
  popup 1 && [ "$(text_of TitleLabel)" = "Warning! Malware Detected!" ] && { echo "real detection pops up: $(text_of TitleLabel)"; break; }
  sleep 0.1
done
dump; grep -q "^window MessagePopupFrame" "$VYK_GUI_VIEWS" || echo "store $(tr '\n' ';' < "$VYK_GUI_MESSAGES") $(grep '^popup' "$VYK_GUI_VIEWS") $(grep -h Msg $(find "$VYK_ROOT/mnt" -name vykgui.ini) | tr '\n' ' ') integration $(values 'i4[]:20219')"
shots real-popup
click ClosePopupPushButton; gone
BEFORE=$(values "$IDS"); echo "before $BEFORE"
prefs || exit 1
tab 1; click SessLockNoPwdCheckBox; click FileMngrNoPwdCheckBox
if [ "$(state_of VirtualModeNotifyRadioButton)" = "1 1" ]; then click VirusGuardNotifyRadioButton; else click VirtualModeNotifyRadioButton; fi
tab 2; click RemoteControlCheckBox; click AutoDetectProxyCheckBox
click AutoUpdatesComboBox; sleep 0.5; xdotool key Escape; sleep 0.3; xdotool key Up Up Up Up Down Down; sleep 0.3
tab 3; click SelfProtectCheckBox; click DisableVirtCheckBox
click ButtonBox:Ok
sleep 1
AFTER=$(values "$IDS"); echo "after $AFTER"
python3 - "$BEFORE" "$AFTER" <<'PY'
import sys
b, a = sys.argv[1].split(), sys.argv[2].split()
flip = {"0": "1", "1": "0", "": "1"}
ok = all(a[i] == flip[b[i]] for i in range(7)) and a[7] == "86400000"
print("features written" if ok else "features differ")
PY
# A change made meanwhile replaces what the open dialog shows.
prefs || exit 1
tab 2
R=$(state_of RemoteControlCheckBox | cut -d' ' -f2)
"$H" ChangeProductState 'i4[]:5' "bstr[]:$((1 - R))" > /dev/null
for i in $(seq 100); do [ "$(state_of RemoteControlCheckBox | cut -d' ' -f2)" != "$R" ] && break; sleep 0.1; done
[ "$(state_of RemoteControlCheckBox | cut -d' ' -f2)" != "$R" ] && echo "the dialog follows the service"
# Protection switched on here: its password unlocks; Cancel takes it back.
tab 1
click PasswordEnabledCheckBox
dialog PasswordDialog || exit 1
# Typing is checked: on a loaded machine keys can go before the focus does.
typein() {
  for k in 1 2 3 4 5; do
    click "$1"; xdotool key ctrl+a BackSpace; xdotool type "$2"
    [ "$(settled "$1" "$2")" = "$2" ] && return 0
  done
  echo "typing into $1 failed"
}
typein NewPasswordLineEdit 'Pa55word'
typein RepeatNewPasswordLineEdit 'Pa55word'
shots real-password
# Both dialogs have a ButtonBox:Ok, listed in no set order: this one is the
# password dialog's.
click_in() {
  P=""
  for i in $(seq 50); do
    dump; P=$(awk -v w="$1" -v n="$2" '$1 == "widget" && $2 == w && $3 == n { print $6, $7; exit }' "$VYK_GUI_VIEWS")
    [ -n "$P" ] && break; sleep 0.1
  done
  [ -n "$P" ] || { echo "no $2 in $1"; return 1; }
  set -- $P; xdotool mousemove $1 $2 click 1; sleep 0.3
}
click_in PasswordDialog ButtonBox:Ok
# Ok's writes reach the service in their time on a loaded machine.
for i in $(seq 300); do [ "$(values 'i4[]:20001')" = 1 ] && break; sleep 0.1; done
echo "protection $(values 'i4[]:20001')"
# A user session of its own, where no interface holds the unlock.
OTHER="$VYK_ROOT/xdg-unlock"; mkdir -p "$OTHER"; chmod 700 "$OTHER"
XDG_RUNTIME_DIR="$OTHER" "$B/vykgui" /UNLOCK & U=$!
UD=""
for i in $(seq 100); do UD=$(xdotool search --onlyvisible --name "^Checking password$" 2>/dev/null | head -1); [ -n "$UD" ] && break; sleep 0.1; done
echo "prompt ${UD:+shown}"
xdotool windowfocus --sync $UD 2> /dev/null; sleep 0.3
xdotool type 'Pa55word'; xdotool key Return
wait $U; echo "unlock with the password $?"
click ButtonBox:Cancel
sleep 1
echo "after cancel protection $(values 'i4[]:20001') password [$(values 'i4[]:-65532')]"
kill $GUI; wait $GUI
true
)SH",
                     &out, 300);
  EXPECT_EQ(rc, 0) << out;
  ExpectLines(out,
              {"guard 0", "real detection pops up: Warning! Malware Detected!", "features written",
               "the dialog follows the service", "protection 1", "prompt shown",
               "unlock with the password 0", "after cancel protection 0 password []"});
  EXPECT_TRUE(scm.stop());
}

namespace {

// The configuration wizard's helpers: its buttons by their role, the
// store's new messages, the stand-in's quick scan by control lines.
}  // namespace

// The configuration wizard as the installer starts it, over the stand-in:
// its four pages (screenshots), the three policy choices written as the
// two features, the quick scan's progress in the task list and the current
// item, this scan's detection on the results page with Repair, and Finish
// clearing the postponed mark without opening the main window; then
// Cancel's postpone question, whose Yes marks the wizard postponed.
TEST_F(ProgramTest, TheConfigurationWizardSetsThePolicyScansAndPostpones) {
  std::string out;
  int rc = RunUnderX(std::string(kPopupHelpers) + kWizardHelpers + R"SH(
export VYK_GUI_BOX_CODES="$VYK_ROOT/boxes"
start_host || exit 1
ctl "feature 20205 1" > /dev/null; ctl "feature 20206 1" > /dev/null
ctl "feature 20214 0" > /dev/null  # the repair run quarantines only
ctl "feature 7 12" > /dev/null  # an update revision: the definitions are known
mkdir -p "$VYK_ROOT/mnt/C"; "$B/vykgui-driver" --drive C || exit 1
ctl "answer StartQuickScan i8:1700000500000" > /dev/null
"$B/vykgui-driver" /INST_WIZ & GUI=$!
wait_line loop || exit 1
dialog InstallWizard || exit 1
on_page 1 || exit 1
sleep 0.5
echo "title $(xdotool getwindowname "$(xdotool search --onlyvisible --name 'Configuration Wizard' | head -1)")"
state_of InformationCollectRadioButton | sed 's/^/information /'
echo "intro buttons $(buttons)"
shots wizard-intro
: > "$VYK_ROOT/log/fakehost-calls.jsonl"
click AnalysisCollectRadioButton
click InformationCollectRadioButton
# Do not collect: Escape leaves the choice as it was, Return (Yes) takes it.
click NoCollectRadioButton & CL=$!
for i in $(seq 50); do [ -s "$VYK_GUI_BOX_CODES" ] && break; sleep 0.1; done
sleep 0.5; shots wizard-nocollect; xdotool key Escape; wait $CL
sleep 0.3; state_of InformationCollectRadioButton | sed 's/^/after escape information /'
click NoCollectRadioButton & CL=$!
for i in $(seq 50); do [ "$(wc -l < "$VYK_GUI_BOX_CODES")" -ge 2 ] && break; sleep 0.1; done
sleep 0.5; xdotool key Return; wait $CL
for i in $(seq 50); do [ "$(calls ChangeProductState | wc -l)" -ge 6 ] && break; sleep 0.1; done
calls ChangeProductState | sed 's/^/policy /'
sed 's/^/asked /' "$VYK_GUI_BOX_CODES" | cut -c1-60
# The definitions update the intro page started ends; then the scan.
updated
wbutton Next || exit 1
on_page 2 || exit 1
for i in $(seq 50); do calls StartQuickScan > /dev/null && break; sleep 0.1; done
calls StartQuickScan | wc -l | sed 's/^/started /'
running || exit 1
step 0 3 1 "Initializing Quick Scan" 0 ""
step 0 3 1 "Initializing Quick Scan" 50 'HKEY_CURRENT_USER\Software\Run'
echo "item $(settled CurrentItemDescription 'HKEY_CURRENT_USER\Software\Run')"
step 0 3 2 "Analyzing" 0 '\Device\HarddiskVolume1\Windows\explorer.exe'
echo "item $(settled CurrentItemDescription 'C:\Windows\explorer.exe')"
step 0 3 2 "Analyzing" 60 "Scanning"
echo "item $(settled CurrentItemDescription Scanning)"
tasks
sleep 0.3; shots wizard-scan
Q='<ScanDescriptors><Scan Type="q" Level="2" Start="1700000500000"/></ScanDescriptors>'
OLD='<ScanDescriptors><Scan Type="q" Level="2" Start="1600000000000"/></ScanDescriptors>'
add 901 $SEC $(date +%s%3N) "<AvDetect><File>\\Device\\HarddiskVolume1\\Users\\bad.exe</File><Type>Trojan</Type><Id>Win32.Bad</Id>$Q</AvDetect>" > /dev/null
add 902 $SEC $(date +%s%3N) "<AvDetect><File>\\Device\\HarddiskVolume1\\Users\\older.exe</File><Type>Trojan</Type><Id>Win32.Old</Id>$OLD</AvDetect>" > /dev/null
step 0 3 2 "Analyzing" 100 ""
step 0 3 3 "Finishing Quick Scan" 100 ""
echo "summary $(settled SummaryInfoDescription 'Warning: Quick Scan has identified potentially unwanted or malicious programs running on your system. Please click Next to review the scan results.' | cut -c1-40)"
tasks | tail -1
sleep 0.3; shots wizard-scan-done
wbutton Next || exit 1
on_page 3 || exit 1
for i in $(seq 50); do dump; grep -q '^cell InstallWizard QuickScanMalwaresTableView ' "$VYK_GUI_VIEWS" && break; sleep 0.1; done
grep '^cell InstallWizard QuickScanMalwaresTableView ' "$VYK_GUI_VIEWS" | cut -f2- | tr '\t' '|' | sed 's/^/result /'
echo "results buttons $(buttons)"
set -- $(awk '$1 == "cell" && $3 == "QuickScanMalwaresTableView" { print $6, $7; exit }' "$VYK_GUI_VIEWS"); xdotool mousemove $1 $2 click 1; sleep 0.4
echo "checked buttons $(buttons)"
shots wizard-results
: > "$VYK_ROOT/log/fakehost-calls.jsonl"
wbutton Custom1 || exit 1
for i in $(seq 100); do calls GetMessagesDetails > /dev/null && break; sleep 0.1; done
calls GetMessagesDetails | head -1 | sed 's/^/repair /'
# The repair run's summary, once it is up, is closed.
for i in $(seq 300); do RS=$(xdotool search --onlyvisible --name '^Repair Summary' 2>/dev/null | head -1); [ -n "$RS" ] && break; sleep 0.1; done
[ -n "$RS" ] && echo "repair summary"
sleep 1; shots wizard-repair
wm_close "$RS"
for i in $(seq 50); do xdotool search --onlyvisible --name '^Repair Summary' > /dev/null 2>&1 || break; sleep 0.1; done
wbutton Next || exit 1
on_page 4 || exit 1
echo "last buttons $(buttons)"
shots wizard-last
: > "$VYK_ROOT/log/fakehost-calls.jsonl"
wbutton Finish || exit 1
for i in $(seq 100); do kill -0 $GUI 2>/dev/null || break; sleep 0.1; done
kill -0 $GUI 2>/dev/null && { echo "still running after Finish"; kill $GUI; }
wait $GUI; echo "ended $?"
calls ChangeProductState | sed 's/^/finish /'
grep -c '^loop$' "$VYK_GUI_CODES" | sed 's/^/loops /'

# Cancel on the intro page: the postpone question; Yes marks it postponed.
: > "$VYK_GUI_CODES"; : > "$VYK_GUI_BOX_CODES"
: > "$VYK_ROOT/log/fakehost-calls.jsonl"
"$B/vykgui-driver" /INST_WIZ & GUI=$!
wait_line loop || exit 1
on_page 1 || exit 1
wbutton Cancel & CL=$!
for i in $(seq 50); do [ -s "$VYK_GUI_BOX_CODES" ] && break; sleep 0.1; done
sleep 0.5; shots wizard-postpone
sed 's/^/postpone /' "$VYK_GUI_BOX_CODES"
xdotool key Return; wait $CL
for i in $(seq 100); do kill -0 $GUI 2>/dev/null || break; sleep 0.1; done
kill -0 $GUI 2>/dev/null && { echo "still running after Yes"; kill $GUI; }
wait $GUI; echo "postponed, ended $?"
calls ChangeProductState | sed 's/^/postponed /'
grep -c '^loop$' "$VYK_GUI_CODES" | sed 's/^/loops /'
ctl stop > /dev/null; wait $HOST
)SH",
                     &out, 240);
  EXPECT_EQ(rc, 0) << out;
  if (const char* keep = std::getenv("VYK_KEEP_SHOTS"))
    sh("mkdir -p " + std::string(keep) + " && cp " + root_.string() + "/wizard-*.png " + keep);
  const std::string write = R"({"method":"ChangeProductState","args":[{"vt":8195,"value":[)";
  ExpectLines(
      out,
      {"title Configuration Wizard - Karvesto Bastionel 2011",
       "information 1 1",
       "intro buttons Next Cancel ",
       ("policy " + write + R"(20205]},{"vt":8200,"value":["0"]}]})").c_str(),
       ("policy " + write + R"(20206]},{"vt":8200,"value":["1"]}]})").c_str(),
       ("policy " + write + R"(20206]},{"vt":8200,"value":["0"]}]})").c_str(),
       "after escape information 1 1",
       "asked box Are you certain you want to do this?",
       "started 1",
       "item HKEY_CURRENT_USER\\Software\\Run",
       "item C:\\Windows\\explorer.exe",
       "item Scanning",
       "task 0 0 Updating Definitions database",
       "task 1 0 Initializing Quick Scan",
       "task 2 1 Analyzing",
       "task 3 0 Finishing Quick Scan",
       "summary Warning: Quick Scan has identified pote",
       "result Denied|Trojan|C:\\Users\\bad.exe",
       "results buttons Custom1(off) Next Cancel ",
       "checked buttons Custom1 Next Cancel ",
       "repair {\"method\":\"GetMessagesDetails\"",
       "repair summary",
       "last buttons Finish ",
       "ended 0",
       ("finish " + write + R"(-65521]},{"vt":8200,"value":["0"]}]})").c_str(),
       "loops 1",
       "postpone box Would you like to postpone the Karvesto Bastionel 2011 Configuration Wizard?",
       "postponed, ended 0",
       ("postponed " + write + R"(-65521]},{"vt":8200,"value":["1"]}]})").c_str()});
  EXPECT_EQ(out.find("older.exe"), std::string::npos) << out;
  EXPECT_EQ(out.find("loops 2"), std::string::npos) << out;
}

// The main window's Quick Scan (Virus Guard page): the wizard in its quick
// scan mode with the page's button waiting, the scan's progress, a clean
// end on the scan page; a scan whose progress never ends is cancelled by
// closing the window.
TEST_F(ProgramTest, QuickScanFromTheVirusGuardPageRunsInTheWizardsWindow) {
  std::string out;
  int rc = RunUnderX(std::string(kPopupHelpers) + kWizardHelpers + R"SH(
export VYK_GUI_BOX_CODES="$VYK_ROOT/boxes"
start_host || exit 1
ctl "feature 7 12" > /dev/null  # an update revision: the definitions are known
mkdir -p "$VYK_ROOT/mnt/C"; "$B/vykgui-driver" --drive C || exit 1
"$B/vykgui-driver" /NOSPLASH & GUI=$!
wait_line loop || exit 1
find_window || exit 1
sleep 1
xy() { dump >/dev/null; awk -v p="$1" -v a="$2" -v b="$3" '$0 ~ p { print $a, $b; exit }' "$VYK_GUI_VIEWS"; }
at_click() { set -- $(xy "$@"); [ $# -eq 2 ] || { echo "nothing at $*"; return 1; }; xdotool mousemove $1 $2 click 1; sleep 0.4; }
at_click '^tab VirusGuardTab' 3 4 || exit 1
for i in $(seq 50); do at_click '^child 2 ' 3 4 > /dev/null; dump; grep -q '^button 2 StartQuickScanPushButton' "$VYK_GUI_VIEWS" && break; sleep 0.2; done
grep '^button 2 StartQuickScanPushButton' "$VYK_GUI_VIEWS" | awk '{ print "start button", $4 }'
at_click '^button 2 StartQuickScanPushButton 1' 5 6 || exit 1
dialog InstallWizard || exit 1
on_page 2 || exit 1
echo "title $(xdotool getwindowname "$(xdotool search --onlyvisible --name '^Quick Scan - ' | head -1)")"
for i in $(seq 50); do dump; grep -q '^button 2 StartQuickScanPushButton 0' "$VYK_GUI_VIEWS" && break; sleep 0.1; done
grep '^button 2 StartQuickScanPushButton' "$VYK_GUI_VIEWS" | awk '{ print "while scanning", $4 }'
tasks
running || exit 1
step 0 2 1 "Initializing Quick Scan" 0 ""
step 0 2 1 "Initializing Quick Scan" 100 ""
sleep 0.3; shots quickscan-running
step 0 2 2 "Finishing Quick Scan" 100 ""
echo "summary $(settled SummaryInfoDescription 'Quick Scan complete')"
echo "clean buttons $(buttons)"
# The result shows above the button row, not cut off by it.
dump; awk '$1 == "window" && $2 == "InstallWizard" { bottom = $4 + $6 } $1 == "widget" && $3 == "SummaryInfoDescription" { y = $7 } $1 == "wizardbutton" && $2 == "Finish" { b = $5 } END { if (y > 0 && y < b - 20 && b < bottom) print "summary above the buttons" }' "$VYK_GUI_VIEWS"
shots quickscan-clean
wbutton Finish || exit 1
for i in $(seq 50); do dump; grep -q '^window InstallWizard ' "$VYK_GUI_VIEWS" || break; sleep 0.1; done
grep -q '^window InstallWizard ' "$VYK_GUI_VIEWS" || echo "window closed"
for i in $(seq 50); do dump; grep -q '^button 2 StartQuickScanPushButton 1' "$VYK_GUI_VIEWS" && break; sleep 0.1; done
grep '^button 2 StartQuickScanPushButton' "$VYK_GUI_VIEWS" | awk '{ print "after", $4 }'
# A scan that never ends: the window's close button, Yes to the stop
# question, CancelQuickScan, and the service's abort ends the window.
: > "$VYK_ROOT/log/fakehost-calls.jsonl"; : > "$VYK_GUI_BOX_CODES"
at_click '^button 2 StartQuickScanPushButton 1' 5 6 || exit 1
on_page 2 || exit 1
running || exit 1
step 0 2 1 "Initializing Quick Scan" 10 ""
QW=$(xdotool search --onlyvisible --name '^Quick Scan - ' | head -1)
wm_close "$QW"
for i in $(seq 50); do [ -s "$VYK_GUI_BOX_CODES" ] && break; sleep 0.1; done
sed 's/^/stop /' "$VYK_GUI_BOX_CODES"
xdotool key Return
for i in $(seq 50); do calls CancelQuickScan > /dev/null && break; sleep 0.1; done
calls CancelQuickScan | wc -l | sed 's/^/cancelled /'
for i in $(seq 50); do dump; grep -q '^window InstallWizard ' "$VYK_GUI_VIEWS" || break; sleep 0.1; done
grep -q '^window InstallWizard ' "$VYK_GUI_VIEWS" || echo "window ended"
kill -0 $GUI && echo "still running"
kill $GUI; wait $GUI
ctl stop > /dev/null; wait $HOST
)SH",
                     &out, 180);
  EXPECT_EQ(rc, 0) << out;
  if (const char* keep = std::getenv("VYK_KEEP_SHOTS"))
    sh("mkdir -p " + std::string(keep) + " && cp " + root_.string() + "/quickscan-*.png " + keep);
  ExpectLines(out,
              {"start button 1", "title Quick Scan - Karvesto Bastionel 2011", "while scanning 0",
               "task 0 0 Updating Definitions database", "summary Quick Scan complete",
               "clean buttons Finish ", "summary above the buttons", "window closed", "after 1",
               "stop box Are you sure you want to stop the current operation?", "cancelled 1",
               "window ended", "still running"});
}

// The wizard against the real service: the policy the intro page writes
// reads back from the service; with no update server and no definitions
// the update fails, no scan starts, and Finish ends the run.
TEST_F(ProgramTest, TheWizardsPolicyAndDefinitionsStepMeetTheRealService) {
  vyk::test::ScmProcess scm;
  InstallRealService(scm, "");
  if (HasFatalFailure()) return;
  std::string out;
  int rc = RunUnderX(std::string(kPopupHelpers) + kWizardHelpers + R"SH(
H="$B/vyk-hostapi"
export VYK_GUI_BOX_CODES="$VYK_ROOT/boxes"
mkdir -p "$VYK_ROOT/mnt/C"; "$B/vykgui-driver" --drive C || exit 1
"$H" ChangeProductState 'i4[]:20205,20206' 'bstr[]:1,1' > /dev/null
"$B/vykgui-driver" /INST_WIZ & GUI=$!
wait_line loop || exit 1
on_page 1 || { sed 's/^/box /' "$VYK_GUI_BOX_CODES"; wait $GUI; echo "gui ended $?"; tail -5 "$VYK_ROOT/logs/service.log"; exit 1; }
click AnalysisCollectRadioButton
for i in $(seq 100); do "$H" GetProductState 'i4[]:20205,20206' | grep -q 'bstr:"0"' && break; sleep 0.1; done
"$H" GetProductState 'i4[]:20205,20206' | grep '^out 1' | sed 's/^/policy /'
wbutton Next || exit 1
on_page 2 || exit 1
for i in $(seq 600); do [ -s "$VYK_GUI_BOX_CODES" ] && break; dump; grep -q '^widget InstallWizard SummaryInfoDescription .* Database update' "$VYK_GUI_VIEWS" && break; sleep 0.1; done
sed 's/^/start /' "$VYK_GUI_BOX_CODES" 2>/dev/null
tasks
echo "summary $(text_of SummaryInfoDescription)"
shots wizard-real-scan
wbutton Finish || exit 1
for i in $(seq 100); do kill -0 $GUI 2>/dev/null || break; sleep 0.1; done
kill -0 $GUI 2>/dev/null && { echo "still running"; kill $GUI; }
wait $GUI; echo "ended $?"
"$H" GetProductState 'i4[]:-65521' | grep '^out 1' | sed 's/^/mark /'
)SH",
                     &out, 240);
  EXPECT_EQ(rc, 0) << out;
  if (const char* keep = std::getenv("VYK_KEEP_SHOTS"))
    sh("mkdir -p " + std::string(keep) + " && cp " + root_.string() + "/wizard-real-*.png " + keep);
  ExpectLines(
      out, {"policy out 1 var[]:{bstr:\"0\",bstr:\"1\"}",
            "summary Database update unsuccessful.|Click Finish to exit the wizard.", "ended 0"});
  EXPECT_TRUE(scm.stop());
}
