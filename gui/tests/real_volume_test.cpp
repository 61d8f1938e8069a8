// The real volume past the virtualization on a booted machine without the
// core service: the stand-in serves the automation socket, and its
// MountRealPartition sends the driver's hidden direct-volume mount.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "drivers/vyksystem/tests/e2e_fixture.h"

#include <QDateTime>

#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/win_helpers.h"
#include "gui/tests/fake_host.h"
#include "gui/tests/tray_scenario.h"
#include "gui/tests/wizard_scenario.h"
#include "peers/install.h"
#include "platform/win/files.h"
#include "platform/win/paths/drives.h"
#include "platform/win/paths/paths.h"
#include "tests/support/commserver.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"
#include "tests/support/tools.h"

namespace {

namespace fs = std::filesystem;
using vyk::gui_test::FakeHost;

std::set<std::u16string> Listing(const std::u16string& folder) {
  std::set<std::u16string> names;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((folder + u"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    names.insert(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

std::string ReadThrough(const std::u16string& path) {
  auto host = vyk::win::to_host_path(path);
  return host ? vyk::test::read_all(*host) : std::string("<no path>");
}

// Every line is somewhere in the output.
void ExpectLines(const std::string& out, std::initializer_list<const char*> lines) {
  for (const char* line : lines)
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

class RealVolumeTest : public vyksystem::e2e::BootedMachine {};

TEST_F(RealVolumeTest, TheDevicePathShowsTheRealVolumeWhileCShowsTheSession) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(ProtectFromNextBoot());
  fs::create_directories(C() / "Docs");
  vyk::test::write_all(C() / "Docs" / "change.txt", "before the session\n");
  vyk::test::write_all(C() / "delete.bin", "old");
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_EQ(Status().ProtectionState, vyksystem::kProtectedSinceStart);
  vyk::test::write_all(C() / "new.txt", "new");
  vyk::test::write_all(C() / "Docs" / "change.txt", "in the session\n");
  fs::remove(C() / "delete.bin");

  const std::string log = (top_ / "calls.jsonl").string();
  FakeHost host(FakeHost::Options{"", "", log});
  ASSERT_EQ(host.start(), S_OK);
  gui::HostApiMediator m(false);
  ASSERT_TRUE(m.isConnected());
  auto calls = [&](const char* method) {
    return vyk::test::count_of(vyk::test::read_all(log), method);
  };

  // Not mounted: the device path lists nothing.
  EXPECT_TRUE(Listing(gui::kDirectVolumePath).empty());
  std::u16string root, second;
  ASSERT_TRUE(m.acquireRealPartition(root, true));
  EXPECT_EQ(root, gui::kDirectVolumePath);
  EXPECT_EQ(calls("\"MountRealPartition\""), 1);
  std::set<std::u16string> real = Listing(root);
  EXPECT_TRUE(real.count(u"delete.bin")) << "the real root lacks the file deleted in the session";
  EXPECT_TRUE(real.count(u"Docs"));
  EXPECT_FALSE(real.count(u"new.txt"));
  EXPECT_EQ(ReadThrough(root + u"\\Docs\\change.txt"), "before the session\n");
  EXPECT_EQ(ReadThrough(u"C:\\Docs\\change.txt"), "in the session\n");
  std::set<std::u16string> session = Listing(u"C:");
  EXPECT_TRUE(session.count(u"new.txt"));
  EXPECT_FALSE(session.count(u"delete.bin"));

  // A second holder shares it; the last release dismounts, once.
  ASSERT_TRUE(m.acquireRealPartition(second, true));
  EXPECT_EQ(second, root);
  EXPECT_EQ(calls("\"MountRealPartition\""), 1);
  m.releaseRealPartition();
  EXPECT_EQ(calls("\"DismountRealPartition\""), 0);
  EXPECT_FALSE(Listing(root).empty());
  m.releaseRealPartition();
  EXPECT_EQ(calls("\"DismountRealPartition\""), 1);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = Listing(root).empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "the device path still lists after the last release";
  m.releaseRealPartition();
  EXPECT_EQ(calls("\"DismountRealPartition\""), 1);

  // Drive mode: a letter of this process names the service's letter.
  ASSERT_TRUE(m.acquireRealPartition(root, false));
  ASSERT_EQ(root.size(), 2u);
  char16_t target[80] = {};
  ASSERT_GT(QueryDosDeviceW(root.c_str(), target, 80), 0u);
  EXPECT_EQ(std::u16string(target), u"\\GLOBAL??\\R:");
  EXPECT_EQ(root, u"Z:");
  m.releaseRealPartition();
  EXPECT_EQ(QueryDosDeviceW(root.c_str(), target, 80), 0u);
  EXPECT_EQ(calls("\"DismountRealPartition\""), 2);
  host.stop(false);
}

// The main window against the real core service on a booted machine with
// the driver installed: the header and the tray icon follow Virus Guard, the
// product link carries the service's client id, the Virtual Mode settings
// page applies its edits and gives way to the service's values, a password
// set through the lock link is the one the unlock run takes, a second
// start's SESSIONLOCK goes through the warning to a started Virtual Mode,
// the file lists round-trip through the automation interface, and the
// restore page's Turn On writes 20214.
class RealServiceWindowTest : public vyksystem::e2e::BootedMachine {
 protected:
  void SetUp() override {
    // The disk cache takes at least 512 MiB of C:.
    disk_mib_ = 1024;
    BootedMachine::SetUp();
  }
  vyksystem::DriverParameters Parameters() override {
    vyksystem::DriverParameters p = BootedMachine::Parameters();
    const std::u16string cache = u"C:\\Karvesto\\Vyksystem.cch";
    std::copy(cache.begin(), cache.end(), p.CachePath);
    return p;
  }
};

// The browse dialog in the session, through vykgui-driver --browse (the
// dialog and its copier in a process of their own), then the registry
// browser program: a second start brings it forward. WID is the main
// window.
const char kBrowseInTheSession[] = R"SH(
C="$VYK_ROOT/mnt/C"; V="$VYK_ROOT/mnt/.volumes/83D7190E379A8418258E9BB516CD810F"
rm "$C/delete.bin"; echo "in the session" > "$C/Docs/change.txt"
echo "made in the session" > "$C/new.txt"; echo "only in the session" > "$C/session.txt"; echo "docs" > "$C/Docs/in docs.txt"
mountpoint -q "$V" && echo "held by the main window"
"$B/vykgui-driver" --browse files to-real - new.txt | sed 's/^/v2r /'
mountpoint -q "$V" && echo "held after the browser"
"$B/vykgui-driver" --browse files to-real Docs "in docs.txt" | sed 's/^/v2rdocs /'
VYK_BROWSE_SHOT="$VYK_ROOT/files.png" "$B/vykgui-driver" --browse files to-virtual Docs change.txt | sed 's/^/r2v /'
echo "virtual change $(cat "$C/Docs/change.txt")"
"$B/vykgui-driver" --browse registry to-virtual Shared FromReal | sed 's/^/reg2v /'
"$B/vykgui-driver" --browse registry to-real Shared FromLive | sed 's/^/reg2r /'
"$B/vyk-reg" query 'HKLM\SOFTWARE\Shared' FromReal | sed 's/^/live /'
"$B/vykgui" /BROWSE_REGISTRY & BR=$!
RM=""
for i in $(seq 150); do RM=$(xdotool search --onlyvisible --name "^Registry manager$" 2>/dev/null | head -1); [ -n "$RM" ] && break; sleep 0.1; done
echo "browser ${RM:+shown}"
sleep 0.5
import -window root "$VYK_ROOT/registry.png"
focused() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$RM" ] && echo browser || echo other; }
xdotool windowfocus --sync $WID 2>/dev/null; sleep 0.3
echo "focus before $(focused)"
"$B/vykgui" /BROWSE_REGISTRY; echo "wake $?"
for i in $(seq 30); do [ "$(focused)" = browser ] && break; sleep 0.1; done
echo "focus after $(focused)"
xdotool key --window "$RM" Escape 2>/dev/null
for i in $(seq 50); do kill -0 $BR 2>/dev/null || break; sleep 0.1; done
kill -0 $BR 2>/dev/null && { xdotool windowfocus --sync "$RM" key Escape 2>/dev/null; sleep 1; }
kill -0 $BR 2>/dev/null && kill $BR
wait $BR; echo "browser $?"
)SH";

TEST_F(RealServiceWindowTest, TheHeaderFollowsTheServiceAndSessionLockStartsVirtualMode) {
  if (vyk::test::sh("command -v xvfb-run xdotool import convert trayer >/dev/null") != 0)
    GTEST_SKIP() << "X tools missing";
  // The scenario turns Virus Guard off and on again, which the monitoring
  // engine allows only with its driver and a definitions base, and the
  // header is green only with definitions of a successful update: the core
  // monitoring stand-in loads at boot, and the script's update check takes
  // the server stand-in's signed update with a policy and the level 2 list.
  std::string peers_error;
  ASSERT_TRUE(
      vyk::peers::install_peers(dir_, fs::path(VYK_BINARY_DIR_PATH) / "lib", true, &peers_error))
      << peers_error;
  ASSERT_NO_FATAL_FAILURE(Boot());
  vyk::test::CommServer server;
  ASSERT_EQ(server.Start(top_ / "commserver", ""), "");
  server.Install(dir_, {"comm.karvesto.net"});
  {
    const std::string policy =
        vyk::test::run_command("PYTHONPATH='" + std::string(VYK_SOURCE_DIR_PATH) +
                               "/peers/commserver' python3 -c 'import definitions; "
                               "print(definitions.policy(7, definitions.DEMO_RULES).hex())'");
    Json::Value c;
    c["op"] = "update_container";
    c["channel"] = "3.2-b3";
    c["revision"] = 1;
    auto add = [&c](int id, const char* key, const std::string& v) {
      Json::Value r;
      r["id"] = id, r["kind"] = 1, r[key] = v;
      c["records"].append(r);
    };
    add(0, "text", "3.2-b3");
    add(4001, "text", "list two");
    add(2009, "hex", policy.substr(0, policy.find('\n')));
    server.Control(c);
    vyk::test::update_list(server, "3.2-b3", {1}, {});
  }
  fs::path top = top_;
  fs::path dir = dir_;
  std::string out;
  const std::string bin = vyk::test::bin_dir();
  fs::create_directories(dir / "mnt" / "C" / "Karvesto");
  fs::create_directories(dir / "logs");
  // The real volume before the session: a file the session deletes, one it
  // changes, and the SOFTWARE hive saved by the registry store.
  fs::create_directories(C() / "Docs");
  fs::create_directories(C() / "WINDOWS" / "system32" / "config");
  vyk::test::write_all(C() / "Docs" / "change.txt", "before the session\n");
  vyk::test::write_all(C() / "delete.bin", "real content");
  const std::string reg = "VYK_ROOT=" + dir.string() + " " + bin + "/vyk-reg ";
  ASSERT_EQ(vyk::test::sh(reg + "set 'HKLM\\SOFTWARE\\HiveSource\\Shared' FromReal DWORD 7 && " +
                              reg + "save 'HKLM\\SOFTWARE\\HiveSource' " +
                              (C() / "WINDOWS/system32/config/software").string() + " && " + reg +
                              "set 'HKLM\\SOFTWARE\\Shared' FromLive SZ 'live value'",
                          &out),
            0)
      << out;
  std::string script = std::string(kTrayHelpers) + R"SH(
set -u
B="$BIN"
export XDG_RUNTIME_DIR="$VYK_ROOT/xdg"; mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
"$B/vyk-reg" set 'HKLM\SOFTWARE\Karvesto\VYK3\Installer' ConfigPath SZ 'C:\Karvesto' || exit 1
"$B/vyk-reg" set 'HKLM\SYSTEM\CurrentControlSet\Control\VykMachine' MemoryMiB DWORD 1 || exit 1
"$B/vykmon" -install yes -log "$VYK_ROOT/logs/install.log" -srvlog "$VYK_ROOT/logs/service.log" -srverrlevel 7 || exit 1
for i in $(seq 600); do "$B/vyk-hostapi" GetProductState 'i4[]:20201' 2>/dev/null | grep -q '^hr 0x00000000' && break; sleep 0.1; done
# A definitions base from the server's stand-in: its update brings a
# policy and the level 2 list, and Virus Guard comes back on.
"$B/vyk-hostapi" ChangeProductState 'i4[]:1,13,4,20212' 'bstr[]:comm.karvesto.net,comm.karvesto.net,0,0' | head -1 | sed 's/^/servers /'
"$B/vyk-hostapi" DownloadUpdates > /dev/null
for i in $(seq 600); do "$B/vyk-hostapi" GetProductState 'i4[]:7' | grep -q 'bstr:"1"' && break; sleep 0.2; done
for i in $(seq 300); do "$B/vyk-hostapi" GetProductState 'i4[]:20201' | grep -q 'bstr:"1"' && break; sleep 0.1; done
echo "update $("$B/vyk-hostapi" GetProductState 'i4[]:7' | grep -o 'bstr:"[0-9]*"')"
echo "virus guard $("$B/vyk-hostapi" GetProductState 'i4[]:20201' | grep -o 'bstr:"[0-9]*"')"
echo "letter $("$B/vyk-hostapi" GetProductState 'i4[]:20104' | grep -o 'bstr:"[A-Z]*"')"
# The file lists through the automation interface: list 2 (native paths;
# drive paths need the monitoring driver) with BSTR names and BOOL flags,
# list 3 (stored as given) with VARIANT names and I4 flags; a quote in an
# item is only text.
"$B/vyk-hostapi" SetFileList i4:2 'bstr[]:\Device\HarddiskVolume1\Docs,\Device\HarddiskVolume1\a.txt' 'bool[]:true,false' | head -1 | sed 's/^/set2 /'
"$B/vyk-hostapi" GetFileList i4:2 | sed 's/^/get2 /'
"$B/vyk-hostapi" SetFileList i4:3 "var[]:bstr:C:\\Temp;bstr:C:\\it's here" 'i4[]:0,1' | head -1 | sed 's/^/set3 /'
"$B/vyk-hostapi" GetFileList i4:3 | sed 's/^/get3 /'
"$B/vyk-hostapi" FileListItemExists i4:3 "bstr:C:\\it's here" | sed 's/^/exists /'
"$B/vyk-hostapi" FileListItemExists i4:3 "bstr:C:\\it' or '1'='1" | sed 's/^/absent /'
# The restore overview's first button in the main window against this
# service, while nothing else keeps it busy: it writes 20214 as the
# opposite of the cached value, and the page follows the service's event.
"$B/vyk-hostapi" ChangeProductState 'i4[]:20214' 'bstr[]:0' | head -1 | sed 's/^/monitor off /'
QT_QPA_PLATFORM=offscreen "$B/vykgui-driver" --restore-monitor 2>> "$VYK_ROOT/logs/driver.log" | sed 's/^/restore /'
echo "monitor $("$B/vyk-hostapi" GetProductState 'i4[]:20214' | grep -o 'bstr:"[0-9]*"')"
pixel() {  # pixel X Y: the screen's colour there as "r g b"
  import -window root "$VYK_ROOT/s.png"
  convert "$VYK_ROOT/s.png" -crop 1x1+$1+$2 -depth 8 txt:- | tail -1 | sed 's/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/'
}
# The web links' opener records what it is given.
INI=$("$B/vykgui-driver" --settings-write) || exit 1
printf '#!/bin/sh\necho "$@" >> "%s/opened"\n' "$VYK_ROOT" > "$VYK_ROOT/opener"; chmod +x "$VYK_ROOT/opener"
# No tray pop-ups: the clicks below land where they come up (the pop-ups
# have tests of their own).
printf '[Preference]\nOpener=%s/opener\nDontShowMessagePopup=1\n' "$VYK_ROOT" > "$INI"
"$B/vyk-hostapi" ChangeProductState 'i4[]:20114,20113' 'bstr[]:50,0' > /dev/null || exit 1
echo "virus guard at the window $("$B/vyk-hostapi" GetProductState 'i4[]:20201' | grep -o 'bstr:"[0-9]*"')"
start_tray
export VYK_GUI_TRAY_CODES="$VYK_ROOT/tray.codes" VYK_GUI_BOX_CODES="$VYK_ROOT/box.codes"
T0=$(date +%s%N)
"$B/vykgui-driver" /NOSPLASH & GUI=$!
WID=""
for i in $(seq 300); do WID=$(xdotool search --onlyvisible --name "^Karvesto Bastionel 2011$" 2>/dev/null | head -1); [ -n "$WID" ] && break; sleep 0.1; done
[ -n "$WID" ] || { echo "no window"; kill $GUI; exit 1; }
echo "window after $(( ($(date +%s%N) - T0) / 1000000 ))ms"
sleep 1
eval $(xdotool getwindowgeometry --shell $WID)
WX=$X; WY=$Y
HX=$((X + 672)); HY=$((Y + 120))
wait_icon green && echo "tray green"
echo "green $(pixel $HX $HY)"
"$B/vyk-hostapi" ChangeProductState 'i4[]:20201' 'bstr[]:0' > /dev/null; sleep 1
echo "red $(pixel $HX $HY)"
import -window root "$VYK_ROOT/red.png"
wait_icon red && echo "tray red"
echo "tip $(grep '^tray ' "$VYK_GUI_TRAY_CODES" | tail -1)"
"$B/vyk-hostapi" ChangeProductState 'i4[]:20201' 'bstr[]:1' > /dev/null; sleep 1
echo "back $(pixel $HX $HY)"
wait_icon green && echo "tray green again"

# The product page's link carries the service's client id.
"$B/vykgui-driver" --open-link prod3 > /dev/null; echo "link $?"
for i in $(seq 50); do [ -s "$VYK_ROOT/opened" ] && break; sleep 0.1; done
"$B/vyk-hostapi" GetClientID | sed -n 's/^out 0 bstr:"\(.*\)"$/\1/p' > "$VYK_ROOT/id"
python3 - "$VYK_ROOT/opened" "$VYK_ROOT/id" <<'PY'
import sys, urllib.parse
url = open(sys.argv[1]).read().split()[0]
want = open(sys.argv[2]).read().strip()
u = urllib.parse.urlsplit(url)
got = urllib.parse.parse_qs(u.query).get("cliid", [""])[0]
print("link id", "matches" if want and got == want else "differs: %r %r" % (got, want), u.path.rsplit("/", 1)[-1])
PY

# The Virtual Mode settings page: Apply writes what was edited; a value
# the service changes meanwhile replaces an unsaved edit.
xdotool mousemove $((WX + 117)) $((WY + 264)) click 1; sleep 1
xdotool mousemove $((WX + 94)) $((WY + 290)) click 1; sleep 1
apply_top() { pixel $((WX + 650)) $((WY + 489)); }
percent() {  # percent N: types N into the percentage box
  xdotool mousemove $((WX + 639)) $((WY + 402)) click 1 key ctrl+a type "$1"; sleep 0.5
}
state() { "$B/vyk-hostapi" GetProductState "i4[]:$1" | grep '^out 1'; }
echo "apply plain $(apply_top)"
percent 30
xdotool mousemove $((WX + 260)) $((WY + 371)) click 1; sleep 0.5
echo "apply pending $(apply_top)"
import -window root "$VYK_ROOT/pending.png"
xdotool mousemove $((WX + 626)) $((WY + 498)) click 1
for i in $(seq 50); do [ "$(state 20114)$(state 20113)" = 'out 1 var[]:{bstr:"30"}out 1 var[]:{bstr:"1"}' ] && break; sleep 0.2; done
echo "applied 20114 $(state 20114) 20113 $(state 20113)"
sleep 0.5
echo "apply saved $(apply_top)"
percent 45
echo "edit pending $(apply_top)"
"$B/vyk-hostapi" ChangeProductState 'i4[]:20114' 'bstr[]:40' > /dev/null; sleep 1.5
echo "edit replaced $(apply_top)"
import -window root "$VYK_ROOT/replaced.png"
xdotool mousemove $((WX + 626)) $((WY + 498)) click 1; sleep 1
echo "after the refresh $(state 20114)"

# A password set in the running program: the unlock run takes it and
# refuses another.
xdotool mousemove $((WX + 615)) $((WY + 537)) click 1
DLG=""
for i in $(seq 50); do DLG=$(xdotool search --onlyvisible --name "^Set lockdown password for Ozv$" 2>/dev/null | head -1); [ -n "$DLG" ] && break; sleep 0.1; done
echo "password dialog ${DLG:+shown}"
xdotool type 'Bastion-1'; xdotool key Tab; xdotool type 'Bastion-1'; xdotool key Return
for i in $(seq 50); do [ "$(state 20001)" = 'out 1 var[]:{bstr:"1"}' ] && break; sleep 0.1; done
echo "protection $(state 20001)"
sleep 0.5
# The same link now locks the interface.
xdotool mousemove $((WX + 615)) $((WY + 537)) click 1; sleep 1
import -window root "$VYK_ROOT/locked.png"
unlock() {  # unlock PROGRAM PASSWORD: types it into the unlock run's prompt
  "$B/$1" /UNLOCK & U=$!
  UD=""
  # A program's start takes long on a loaded machine: a limit for a hang only.
  for i in $(seq 600); do UD=$(xdotool search --onlyvisible --name "^Checking password$" 2>/dev/null | head -1); [ -n "$UD" ] && break; sleep 0.1; done
  [ -n "$UD" ] || { echo "no prompt"; kill $U; return 1; }
  eval $(xdotool getwindowgeometry --shell $UD); xdotool mousemove $((X + WIDTH / 2)) $((Y + 20))
  sleep 0.5; xdotool type "$2"; xdotool key Return
}
ended() {  # ended PID: RC its exit code, or "hung" (killed) when it runs on past 20 s
  for i in $(seq 200); do kill -0 $1 2>/dev/null || break; sleep 0.1; done
  if kill -0 $1 2>/dev/null; then import -window root "$VYK_ROOT/hung.png"; kill $1; wait $1; RC=hung
  else wait $1; RC=$?; fi
}
unlock vykgui 'Bastion-1'; ended $U; echo "unlock right $RC"
unlock vykgui-driver 'Bastion-2'
for i in $(seq 50); do grep -q '^box ' "$VYK_GUI_BOX_CODES" 2>/dev/null && break; sleep 0.1; done
echo "refused $(grep '^box ' "$VYK_GUI_BOX_CODES")"
import -window root "$VYK_ROOT/invalid.png"
xdotool key Return; sleep 0.5; xdotool key Escape
ended $U; echo "unlock wrong $RC"
"$B/vyk-hostapi" ChangeProductState 'i4[]:20001' 'bstr[]:0' > /dev/null; sleep 1
# The registry browser while protection and the session lock are off: the
# service's answer, its message alone, exit 0.
"$B/vykgui" /BROWSE_REGISTRY & BR=$!
BOX=""
for i in $(seq 100); do BOX=$(xdotool search --onlyvisible --name "^Karvesto Bastionel 2011$" 2>/dev/null | grep -vx "$WID" | head -1); [ -n "$BOX" ] && break; sleep 0.1; done
import -window root "$VYK_ROOT/regoff.png"
echo "registry box ${BOX:+shown} browsers $(xdotool search --onlyvisible --name '^Registry manager$' 2>/dev/null | wc -l)"
for i in $(seq 50); do kill -0 $BR 2>/dev/null || break; xdotool key Return 2>/dev/null; sleep 0.2; done
wait $BR; echo "registry off $?"
"$B/vykgui" /SESSIONLOCK; echo "second $?"
DLG=""
for i in $(seq 100); do DLG=$(xdotool search --onlyvisible --name "^Start Virtual Mode$" 2>/dev/null | head -1); [ -n "$DLG" ] && break; sleep 0.1; done
[ -n "$DLG" ] || { echo "no warning"; [ -n "${VYK_KEEP_SHOTS:-}" ] && import -window root /tmp/vykgui-real-nowarning.png; kill $GUI; exit 1; }
eval $(xdotool getwindowgeometry --shell $DLG)
sleep 0.5
xdotool mousemove $((X + 246)) $((Y + 153)) click 1
sleep 2
s=$(date +%s%N); "$B/vyk-hostapi" GetProductState 'i4[]:20102' > /dev/null; echo "read during the lock $(( ($(date +%s%N) - s) / 1000000 ))ms"
import -window root "$VYK_ROOT/during.png"
# The disk cache is written before the answer.
for i in $(seq 2400); do "$B/vyk-hostapi" GetProductState 'i4[]:20102' | grep -q 'bstr:"1"' && break; sleep 0.5; done
sleep 2
import -window root "$VYK_ROOT/answer.png"
echo "windows $(xdotool search --onlyvisible --name "^Karvesto Bastionel 2011$" | wc -l)"
echo "session lock $("$B/vyk-hostapi" GetProductState 'i4[]:20102' | grep -o 'bstr:"[0-9]*"')"
. "$VYK_ROOT/../browse.sh"
kill $GUI; wait $GUI
kill $TRAYER
"$B/vyk-sc" stop VYKMONBL > /dev/null
)SH";
  vyk::test::write_all(top / "scenario.sh", script);
  vyk::test::write_all(top / "browse.sh", kBrowseInTheSession);
  int rc = vyk::test::sh("cd " + top.string() + " && VYK_ROOT=" + dir.string() + " BIN=" + bin +
                             " SRC=" + VYK_SOURCE_DIR_PATH + " timeout 1400 " +
                             vyk::test::under_x_server((top / "scenario.sh").string()),
                         &out);
  EXPECT_EQ(rc, 0) << out;
  auto colour = [&](const std::string& tag) {
    std::array<int, 3> c{-1, -1, -1};
    size_t at = out.find("\n" + tag + " ");
    if (at != std::string::npos)
      std::sscanf(out.c_str() + at + tag.size() + 2, "%d %d %d", &c[0], &c[1], &c[2]);
    return c;
  };
  auto green = colour("green"), red = colour("red"), back = colour("back");
  EXPECT_GT(green[1], green[0] + 30) << out;
  EXPECT_GT(red[0], red[1] + 30) << out;
  EXPECT_GT(back[1], back[0] + 30) << out;
  // Virus Guard off on the service: the tray's shield turns red with the
  // tool tip, and green again.
  ExpectLines(out, {"tray green\n", "tray red\n", "tray green again\n", "Virus Guard: Disabled",
                    "link 0\n", "link id matches prod3\n"});
  // Apply's pending look (the gradient's dark blue end at its top) comes
  // with an edit and goes once it is written or replaced by the service's
  // value; the service reads back what was applied, and Apply after the
  // replacement writes nothing.
  for (const char* tag : {"apply plain", "apply saved", "edit replaced"})
    EXPECT_GT(colour(tag)[0], 200) << tag << out;
  for (const char* tag : {"apply pending", "edit pending"}) {
    auto c = colour(tag);
    EXPECT_LT(c[0], 100) << tag << out;
    EXPECT_GT(c[2], c[0] + 50) << tag << out;
  }
  ExpectLines(out, {"applied 20114 out 1 var[]:{bstr:\"30\"} 20113 out 1 var[]:{bstr:\"1\"}",
                    "after the refresh out 1 var[]:{bstr:\"40\"}"});
  // The password set through the lock link: 20001 on, the unlock run takes
  // it (0) and refuses another, then ends 1 at Cancel.
  ExpectLines(out, {"password dialog shown", "protection out 1 var[]:{bstr:\"1\"}",
                    "unlock right 0\n", "refused box Invalid password!\n", "unlock wrong 1\n"});
  EXPECT_NE(out.find("second 0"), std::string::npos) << out;
  EXPECT_NE(out.find("registry box shown browsers 0"), std::string::npos) << out;
  EXPECT_NE(out.find("registry off 0"), std::string::npos) << out;
  std::string log = vyk::test::read_all(dir / "logs" / "service.log");
  const std::string tail = log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_NE(out.find("servers hr 0x00000000"), std::string::npos) << out;
  EXPECT_NE(out.find("\nupdate bstr:\"1\"\nvirus guard bstr:\"1\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("letter bstr:\"C\""), std::string::npos) << out;
  EXPECT_NE(out.find("monitor off hr 0x00000000"), std::string::npos) << out;
  EXPECT_NE(out.find("restore before Turn On\nrestore after Turn Off\nmonitor bstr:\"1\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("session lock bstr:\"1\""), std::string::npos) << out << tail;
  EXPECT_NE(log.find("SetProtectionStatus: stage 22"), std::string::npos) << tail;
  // The file lists as they were set, each array form taken.
  for (const char* tag : {"set2 hr 0x00000000", "get2 out 0 var[]:{bool:-1,bool:0}",
                          "get2 out 1 "
                          "var[]:{bstr:\"\\\\Device\\\\HarddiskVolume1\\\\Docs\",bstr:"
                          "\"\\\\Device\\\\HarddiskVolume1\\\\a.txt\"}",
                          "set3 hr 0x00000000", "get3 out 0 var[]:{bool:0,bool:-1}",
                          "get3 out 1 var[]:{bstr:\"C:\\\\Temp\",bstr:\"C:\\\\it's here\"}",
                          "exists out 0 bool:-1", "absent out 0 bool:0"})
    EXPECT_NE(out.find(tag), std::string::npos) << tag << "\n" << out;
  if (std::getenv("VYK_KEEP_SHOTS"))
    for (const char* n : {"red", "answer", "regoff", "pending", "locked", "replaced", "invalid",
                          "during", "hung", "files", "registry"})
      vyk::test::sh("cp " + (dir / (std::string(n) + ".png")).string() + " /tmp/vykgui-real-" + n +
                    ".png");

  // The browse dialog in the session: each side as it is, the temporary
  // letter only during a copy, an existing file asked about, the main
  // window's hold on the real volume kept past the browser's release.
  ExpectLines(
      out,
      {"held by the main window", "held after the browser",
       "v2r roots Real system partition|Virtual Mode partition",
       "v2r letter Z: defined, closed after", "v2rdocs letter Z: defined, closed after",
       "r2v asked Copy Warning: ", "virtual change before the session",
       "reg2v roots Real system registry (HKLM\\SOFTWARE)|Virtual Mode registry (HKLM\\SOFTWARE)",
       "reg2v real FromReal\n", "reg2v target FromLive|FromReal\n",
       "reg2r target FromReal|FromLive\n", "live     FromReal    REG_DWORD    0x00000007 (7)",
       "browser shown", "focus before other", "wake 0", "focus after browser", "browser 0"});
  for (const char* tag : {"v2r real ", "v2r virtual "}) {
    const size_t at = out.find(tag);
    ASSERT_NE(at, std::string::npos) << tag << "\n" << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    const bool real = tag[4] == 'r';
    EXPECT_EQ(line.find("delete.bin") != std::string::npos, real) << line;
    EXPECT_EQ(line.find("session.txt") != std::string::npos, !real) << line;
  }
  EXPECT_NE(out.find("v2r target "), std::string::npos);
  EXPECT_NE(out.substr(out.find("v2r target ")).find("new.txt"), std::string::npos) << out;

  // A discarding restart: the copies to the real volume are on the disk,
  // the session's own files are gone, and the hive written back at the
  // unload holds the value copied to the real side.
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_FALSE(fs::exists(C() / "session.txt"));
  EXPECT_EQ(vyk::test::read_all(C() / "delete.bin"), "real content");
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  const fs::path part = top / "part.img", hive = top / "hive";
  std::string image;
  ASSERT_EQ(
      vyk::test::sh(
          "dd if=" + Image().string() + " of=" + part.string() +
              " bs=1M skip=1 status=none && for f in new.txt 'Docs/in docs.txt' Docs/change.txt "
              "session.txt; do echo \"$f: $(ntfscat " +
              part.string() +
              " \"$f\" 2>/dev/null || echo absent)\"; done; "
              "ntfscat " +
              part.string() + " WINDOWS/system32/config/software > " + hive.string(),
          &image),
      0)
      << image;
  fs::remove(part);
  ExpectLines(image, {"new.txt: made in the session\n", "Docs/in docs.txt: docs\n",
                      "Docs/change.txt: before the session\n", "session.txt: absent\n"});
  std::string restored;
  EXPECT_EQ(vyk::test::sh(reg + "set 'HKLM\\SOFTWARE\\Scratch' Marker DWORD 1 && " + reg +
                              "restore 'HKLM\\SOFTWARE\\Scratch' " + hive.string() + " && " + reg +
                              "query 'HKLM\\SOFTWARE\\Scratch\\Shared'",
                          &restored),
            0)
      << restored;
  EXPECT_NE(restored.find("FromLive    REG_SZ    \"live value\""), std::string::npos) << restored;
  EXPECT_NE(restored.find("FromReal    REG_DWORD    0x00000007 (7)"), std::string::npos)
      << restored;
  std::cout << out;
}

// The virtual disk mounted by the real service reaches an open interface
// through the machine's device-change broadcast, not the drive table's
// two-second poll: the program is handed the new letter's arrival within a
// second of MountVirtualPartition's answer.
TEST_F(RealServiceWindowTest, TheVirtualDisksMountReachesAnOpenWindowWithinASecond) {
  if (vyk::test::sh("command -v xvfb-run xdotool >/dev/null") != 0)
    GTEST_SKIP() << "X tools missing";
  ASSERT_NO_FATAL_FAILURE(Boot());
  fs::create_directories(dir_ / "mnt" / "C" / "Karvesto");
  fs::create_directories(dir_ / "logs");
  const std::string script = R"SH(
set -u
B="$BIN"; H="$B/vyk-hostapi"
export XDG_RUNTIME_DIR="$VYK_ROOT/xdg"; mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
"$B/vyk-reg" set 'HKLM\SOFTWARE\Karvesto\VYK3\Installer' ConfigPath SZ 'C:\Karvesto' || exit 1
"$B/vyk-reg" set 'HKLM\SYSTEM\CurrentControlSet\Control\VykMachine' MemoryMiB DWORD 1 || exit 1
"$B/vykmon" -install yes -log "$VYK_ROOT/logs/install.log" -srvlog "$VYK_ROOT/logs/service.log" -srverrlevel 7 || exit 1
for i in $(seq 600); do "$H" GetProductState 'i4[]:20201' 2>/dev/null | grep -q '^hr 0x00000000' && break; sleep 0.1; done
"$H" CreateVirtualPartition 'bstr:C:\Karvesto\disk.img' i8:67108864 | head -1 | sed 's/^/create /'
for i in $(seq 1200); do "$H" GetProductState 'i4[]:20108' | grep -q 'disk.img' && break; sleep 0.1; done
echo "image $("$H" GetProductState 'i4[]:20108' | grep -o 'bstr:"[^"]*"')"
export VYK_GUI_DEVICES="$VYK_ROOT/devices"
"$B/vykgui-driver" /NOSPLASH & GUI=$!
WID=""
for i in $(seq 300); do WID=$(xdotool search --onlyvisible --name "^Karvesto Bastionel 2011$" 2>/dev/null | head -1); [ -n "$WID" ] && break; sleep 0.1; done
[ -n "$WID" ] || { echo "no window"; kill $GUI; exit 1; }
sleep 3
"$H" MountVirtualPartition | head -1 | sed 's/^/mount /'
T=$(date +%s%3N)
L=""
for i in $(seq 100); do L=$("$H" GetProductState 'i4[]:20109' | sed -n 's/.*bstr:"\([A-Z]\).*/\1/p'); [ -n "$L" ] && break; sleep 0.1; done
echo "letter $L"
for i in $(seq 50); do grep -q "^arrival $L " "$VYK_ROOT/devices" 2>/dev/null && break; sleep 0.1; done
awk -v l="$L" -v t="$T" '$1 == "arrival" && $2 == l { print "heard", l, $3 - t; exit }' "$VYK_ROOT/devices"
"$H" DismountVirtualPartition i4:0 | head -1 | sed 's/^/dismount /'
kill $GUI; wait $GUI
"$B/vyk-sc" stop VYKMONBL > /dev/null
)SH";
  vyk::test::write_all(top_ / "mount.sh", script);
  std::string out;
  const int rc = vyk::test::sh("cd " + top_.string() + " && VYK_ROOT=" + dir_.string() +
                                   " BIN=" + vyk::test::bin_dir() + " timeout 600 " +
                                   vyk::test::under_x_server((top_ / "mount.sh").string()),
                               &out);
  EXPECT_EQ(rc, 0) << out;
  ExpectLines(out, {"create hr 0x00000000", "mount hr 0x00000000"});
  const size_t at = out.find("\nheard ");
  ASSERT_NE(at, std::string::npos) << out << vyk::test::read_all(dir_ / "logs" / "service.log");
  char letter = 0;
  long long ms = -1;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "\nheard %c %lld", &letter, &ms), 2) << out;
  EXPECT_NE(letter, 'C');
  // The answer may come a little after the notice the service left.
  EXPECT_LE(ms, 1000) << out;
  std::cout << out;
}

// The configuration wizard as the installer starts it against the real
// service on a booted machine, in the interface's language from the
// installer (a .qm that lrelease built): without a reachable update server
// the definitions step fails and Finish ends the run; with a signed update
// that brings a policy but no definitions list, the scan cannot start; with
// the level 2 list the real quick scan runs to its end, its task lines and
// summary translated.
TEST_F(RealServiceWindowTest, TheWizardsDefinitionsStepAndQuickScanMeetTheRealService) {
  if (vyk::test::sh(
          "command -v xvfb-run xdotool import >/dev/null && test -x /usr/lib/qt6/bin/lrelease") !=
      0)
    GTEST_SKIP() << "X tools or lrelease missing";
  std::string peers_error;
  ASSERT_TRUE(
      vyk::peers::install_peers(dir_, fs::path(VYK_BINARY_DIR_PATH) / "lib", true, &peers_error))
      << peers_error;
  ASSERT_NO_FATAL_FAILURE(Boot());
  fs::create_directories(C() / "Karvesto");
  fs::create_directories(dir_ / "logs");
  const fs::path language = C() / "Program Files" / "Karvesto" / "language";
  fs::create_directories(language);
  vyk::test::write_all(top_ / "de.ts", R"(<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS><TS version="2.1" language="de_DE">
<context><name>ServiceMessage</name>
<message><source>Initializing Quick Scan</source><translation>Schnellprüfung wird vorbereitet</translation></message>
<message><source>Analyzing</source><translation>Analyse</translation></message>
<message><source>Scanning</source><translation>Prüfung</translation></message>
<message><source>Finishing Quick Scan</source><translation>Schnellprüfung wird beendet</translation></message>
</context>
<context><name>gui::ScanPage</name>
<message><source>Quick Scan complete</source><translation>Schnellprüfung abgeschlossen</translation></message>
</context></TS>
)");
  std::string out;
  ASSERT_EQ(vyk::test::sh("/usr/lib/qt6/bin/lrelease -silent " + (top_ / "de.ts").string() +
                              " -qm '" + (language / "vykgui_de_de.qm").string() + "'",
                          &out),
            0)
      << out;
  const std::string helpers = std::string(kWindowHelpers) + kWizardHelpers + R"SH(
set -u
B="$BIN"; H="$B/vyk-hostapi"
export XDG_RUNTIME_DIR="$VYK_ROOT/xdg"; mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
export VYK_GUI_VIEWS="$VYK_ROOT/views.txt" VYK_GUI_CODES="$VYK_ROOT/codes" VYK_GUI_BOX_CODES="$VYK_ROOT/boxes"
shots() { import -window root "$VYK_ROOT/$1.png"; }
# The installer's run up to its scan page: the intro page has started the
# update, Next leads on.
wizard() {
  : > "$VYK_GUI_CODES"; : > "$VYK_GUI_BOX_CODES"
  "$B/vykgui-driver" /INST_WIZ 2>> "$VYK_ROOT/logs/driver.log" & GUI=$!
  for i in $(seq 600); do grep -qx loop "$VYK_GUI_CODES" && break; sleep 0.1; done
  on_page 1 && wbutton Next && on_page 2
}
# The scan page's summary once it has one, or the box that came instead;
# a limit for a hang only.
summary() {
  for i in $(seq ${1:-600}); do
    [ -s "$VYK_GUI_BOX_CODES" ] && break
    dump; awk '$1 == "widget" && $3 == "SummaryInfoDescription" && NF > 7 { f = 1 } END { exit !f }' "$VYK_GUI_VIEWS" && break
    sleep 0.2
  done
  sed 's/^/box /' "$VYK_GUI_BOX_CODES"
  echo "summary $(text_of SummaryInfoDescription)"
}
finish() {
  wbutton Finish || return 1
  for i in $(seq 100); do kill -0 $GUI 2>/dev/null || break; sleep 0.1; done
  kill -0 $GUI 2>/dev/null && { echo "still running"; kill $GUI; }
  wait $GUI; echo "ended $?"
}
)SH";
  auto run = [&](const std::string& name, const std::string& body) {
    vyk::test::write_all(top_ / (name + ".sh"), helpers + body);
    std::string o;
    const int rc = vyk::test::sh("cd " + top_.string() + " && VYK_ROOT=" + dir_.string() +
                                     " BIN=" + vyk::test::bin_dir() + " timeout 900 " +
                                     vyk::test::under_x_server((top_ / (name + ".sh")).string()),
                                 &o);
    EXPECT_EQ(rc, 0) << o << vyk::test::read_all(dir_ / "logs" / "driver.log");
    if (std::getenv("VYK_KEEP_SHOTS"))
      vyk::test::sh("cp " + (dir_ / (name + ".png")).string() + " /tmp/vykgui-real-wizard-" + name +
                    ".png");
    return o;
  };
  // No update server: the server's name is in no host map, and the check
  // fails at once.
  out = run("unreachable", R"SH(
K='HKLM\SOFTWARE\Karvesto\VYK3\Installer'
"$B/vyk-reg" set "$K" ConfigPath SZ 'C:\Karvesto' || exit 1
"$B/vyk-reg" set "$K" Path SZ 'C:\Program Files\Karvesto' || exit 1
"$B/vyk-reg" set "$K" Language SZ '1031' || exit 1
"$B/vyk-reg" set 'HKLM\SYSTEM\CurrentControlSet\Control\VykMachine' MemoryMiB DWORD 1 || exit 1
"$B/vykmon" -install yes -log "$VYK_ROOT/logs/install.log" -srvlog "$VYK_ROOT/logs/service.log" -srverrlevel 7 || exit 1
for i in $(seq 600); do "$H" GetProductState 'i4[]:20201' 2>/dev/null | grep -q '^hr 0x00000000' && break; sleep 0.1; done
# The update scan stays off: the wizard's own scan is the one looked at.
"$H" ChangeProductState 'i4[]:1,13,4,20212' 'bstr[]:comm.karvesto.net,comm.karvesto.net,0,0' | head -1 | sed 's/^/servers /'
wizard || exit 1
summary
shots unreachable
finish
)SH");
  ExpectLines(
      out, {"servers hr 0x00000000",
            "summary Database update unsuccessful.|Click Finish to exit the wizard.", "ended 0"});
  EXPECT_EQ(out.find("box "), std::string::npos) << out;

  vyk::test::CommServer server;
  ASSERT_EQ(server.Start(top_ / "commserver", ""), "");
  server.Install(dir_, {"comm.karvesto.net"});
  const std::string policy =
      vyk::test::run_command("PYTHONPATH='" + std::string(VYK_SOURCE_DIR_PATH) +
                             "/peers/commserver' python3 -c 'import definitions; "
                             "print(definitions.policy(7, definitions.DEMO_RULES).hex())'");
  auto container = [&](int revision, bool list) {
    Json::Value c;
    c["op"] = "update_container";
    c["channel"] = "3.2-b3";
    c["revision"] = revision;
    auto add = [&c](int id, const char* key, const std::string& v) {
      Json::Value r;
      r["id"] = id, r["kind"] = 1, r[key] = v;
      c["records"].append(r);
    };
    add(0, "text", "3.2-b3");
    if (list) add(4001, "text", "list two");
    add(2009, "hex", policy.substr(0, policy.find('\n')));
    server.Control(c);
  };
  // A policy without a definitions list: the update succeeds and the
  // definitions count as known, but the engine has no base to scan with.
  container(1, false);
  vyk::test::update_list(server, "3.2-b3", {1}, {});
  out = run("nobase", R"SH(
wizard || exit 1
summary
shots nobase
echo "update $("$H" GetProductState 'i4[]:7' | grep -o 'bstr:"[0-9]*"')"
xdotool key Return
for i in $(seq 50); do dump; grep -q '^wizardbutton Finish 1' "$VYK_GUI_VIEWS" && break; sleep 0.1; done
echo "after the box $(text_of SummaryInfoDescription)"
finish
)SH");
  ExpectLines(
      out, {"box Quick Scan cannot be run now.", "update bstr:\"1\"",
            "after the box Quick Scan has not been completed. To start a Quick Scan, navigate to "
            "Karvesto Bastionel 2011 Virus Guard\\Quick Scan pane.",
            "ended 0"});

  // The level 2 list: a base to scan with, and the real quick scan.
  container(2, true);
  vyk::test::update_list(server, "3.2-b3", {1, 2}, {});
  out = run("scan", R"SH(
wizard || exit 1
summary 3000
tasks
shots scan
echo "update $("$H" GetProductState 'i4[]:7' | grep -o 'bstr:"[0-9]*"')"
echo "buttons $(buttons)"
kill $GUI; wait $GUI
"$B/vyk-sc" stop VYKMONBL > /dev/null
)SH");
  // The task lines in the scan's order, each in the translation.
  ExpectLines(out, {"summary Schnellprüfung abgeschlossen", "update bstr:\"2\"",
                    " Schnellprüfung wird vorbereitet\n", " Analyse\n", " Prüfung\n",
                    " Schnellprüfung wird beendet\n"});
  EXPECT_EQ(out.find("box "), std::string::npos) << out;
  std::cout << out;
}

// "Save Files Now" in the main window against the real service in a
// session lock: a 1 MiB file listed alone and a listed file that comes only
// after the session began. The last-save text may change only once the run
// has put both on the real volume (looked at through the real volume's
// folder the moment the text changes), it shows the service's time of the
// run, and the discarding restart keeps both.
TEST_F(RealServiceWindowTest, SaveFilesNowReportsTheLastSaveOnlyOnceTheFilesAreOnTheRealVolume) {
  if (vyk::test::sh("command -v Xvfb xdotool >/dev/null") != 0) GTEST_SKIP() << "X tools missing";
  ASSERT_NO_FATAL_FAILURE(Boot());
  fs::create_directories(dir_ / "mnt" / "C" / "Karvesto");
  fs::create_directories(dir_ / "logs");
  const std::string keep = vyk::test::random_bytes(1 << 20, 56),
                    later = vyk::test::random_bytes(4321, 57);
  vyk::test::write_all(top_ / "keep.bin", keep);
  vyk::test::write_all(top_ / "later.bin", later);
  const std::string script = R"SH(
set -u
B="$BIN"; H="$B/vyk-hostapi"; C="$VYK_ROOT/mnt/C"
R="$VYK_ROOT/mnt/.volumes/83D7190E379A8418258E9BB516CD810F"
export XDG_RUNTIME_DIR="$VYK_ROOT/xdg"; mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
"$B/vyk-reg" set 'HKLM\SOFTWARE\Karvesto\VYK3\Installer' ConfigPath SZ 'C:\Karvesto' || exit 1
"$B/vyk-reg" set 'HKLM\SYSTEM\CurrentControlSet\Control\VykMachine' MemoryMiB DWORD 1 || exit 1
"$B/vykmon" -install yes -log "$VYK_ROOT/logs/install.log" -srvlog "$VYK_ROOT/logs/service.log" -srverrlevel 7 || exit 1
for i in $(seq 600); do "$H" GetProductState 'i4[]:20201' 2>/dev/null | grep -q '^hr 0x00000000' && break; sleep 0.1; done
"$H" SetProtectionStatus i4:2 i4:0 bstr: i4:0 | head -1 | sed 's/^/session lock /'
# The disk cache is written before the answer: a limit for a hang only.
for i in $(seq 2400); do "$H" GetProductState 'i4[]:20102' | grep -q 'bstr:"1"' && break; sleep 0.5; done
for i in $(seq 600); do [ -d "$R/Karvesto" ] && break; sleep 0.1; done
echo "real volume $([ -d "$R/Karvesto" ] && echo mounted)"
mkdir -p "$C/Data"; cp "$TOP/keep.bin" "$C/Data/keep-me.txt"
"$H" SetFileList i4:3 'bstr[]:C:\Data\keep-me.txt,C:\Later\made-later.txt' 'bool[]:true,true' | head -1 | sed 's/^/list /'
# No tray pop-ups over the window, where the clicks land.
INI=$("$B/vykgui-driver" --settings-write) || exit 1
printf '[Preference]\nDontShowMessagePopup=1\n' > "$INI"
export VYK_GUI_VIEWS="$VYK_ROOT/views.txt"
V="$VYK_GUI_VIEWS"
"$B/vykgui-driver" /NOSPLASH 2>> "$VYK_ROOT/logs/gui.log" & GUI=$!
WID=""
# A program's start takes long on a loaded machine: a limit for a hang only.
for i in $(seq 600); do WID=$(xdotool search --onlyvisible --name "^Karvesto Bastionel 2011$" 2>/dev/null | head -1); [ -n "$WID" ] && break; sleep 0.1; done
[ -n "$WID" ] || { echo "no window"; kill $GUI; exit 1; }
views() { rm -f "$V"; kill -USR1 $GUI; for i in $(seq 100); do [ -f "$V" ] && grep -qx end "$V" && return 0; sleep 0.05; done; return 1; }
click() {  # click PATTERN XFIELD YFIELD: the first line of the views that matches
  views; set -- $(awk -v p="$1" -v x="$2" -v y="$3" '$0 ~ p { print $x, $y; exit }' "$V")
  [ $# -eq 2 ] && xdotool mousemove $1 $2 click 1
}
last_save() { views && awk '$1 == "label" && $2 == 7 && $3 == "StatusSaveListLabel" { $1 = $2 = $3 = ""; sub(/^ +/, ""); print; exit }' "$V"; }
for i in $(seq 100); do click '^tab VirtualSystemTab ' 3 4; click '^child 7 ' 3 4; [ -n "$(last_save)" ] && break; sleep 0.2; done
BEFORE=$(last_save)
echo "before $BEFORE"
# A listed file that did not exist when the session began.
mkdir -p "$C/Later"; cp "$TOP/later.bin" "$C/Later/made-later.txt"
for i in $(seq 600); do q=$("$H" GetFMQueueStatus); echo "$q" | grep -qw 1048576 && echo "$q" | grep -qw 4321 && break; sleep 0.1; done
echo "queued $(echo "$q" | grep -ow -e 1048576 -e 4321 | sort -u | tr '\n' ' ')"
cmp -s "$R/Data/keep-me.txt" "$TOP/keep.bin" && echo "on the real volume before the save"
for i in $(seq 300); do views; grep -q '^button 7 SaveListPushButton 1 ' "$V" && break; sleep 0.1; done
echo "click $(date +%s%3N)"
click '^button 7 SaveListPushButton 1 ' 5 6
# The label is hidden while the run's progress shows; the moment it shows
# a last save the run must be over. A limit for a hang only.
TEXT=""
for i in $(seq 3000); do TEXT=$(last_save); case "$TEXT" in "Last save "*) break ;; esac; sleep 0.05; done
SAME=""
cmp -s "$R/Data/keep-me.txt" "$TOP/keep.bin" && cmp -s "$R/Later/made-later.txt" "$TOP/later.bin" && SAME=1
echo "seen $(date +%s%3N)"
echo "after $TEXT"
echo "real volume $([ -n "$SAME" ] && echo same || echo differs)"
echo "service $("$H" GetProductState 'i4[]:-65501' | grep -o 'bstr:"[0-9]*"' | tr -dc '0-9')"
kill $GUI; wait $GUI
"$B/vyk-sc" stop VYKMONBL > /dev/null
)SH";
  vyk::test::write_all(top_ / "save.sh", script);
  std::string out;
  const int rc =
      vyk::test::sh("cd " + top_.string() + " && VYK_ROOT=" + dir_.string() +
                        " BIN=" + vyk::test::bin_dir() + " TOP=" + top_.string() +
                        " timeout 1400 " + vyk::test::under_x_server((top_ / "save.sh").string()),
                    &out);
  const std::string log = vyk::test::read_all(dir_ / "logs" / "service.log");
  EXPECT_EQ(rc, 0) << out << "---- the program's errors\n"
                   << vyk::test::read_all(dir_ / "logs" / "gui.log");
  ExpectLines(out, {"session lock hr 0x00000000", "real volume mounted\n", "list hr 0x00000000",
                    "before Nothing saved yet\n", "queued 1048576 4321 \n", "real volume same\n"});
  EXPECT_EQ(out.find("on the real volume before the save"), std::string::npos) << out;
  // The text names the service's time of the run, which lies between the
  // click and the text's change.
  auto number = [&](const std::string& tag) {
    const size_t at = out.find("\n" + tag + " ");
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + tag.size() + 2);
  };
  const long long clicked = number("click"), seen = number("seen"), stored = number("service");
  EXPECT_LE(clicked, stored) << out;
  EXPECT_LE(stored, seen) << out;
  const QString shown =
      QStringLiteral("Last save %1")
          .arg(gui::formatDateTime(QDateTime::fromSecsSinceEpoch(stored / 1000).toLocalTime()));
  EXPECT_NE(out.find("\nafter " + shown.toStdString() + "\n"), std::string::npos)
      << shown.toStdString() << "\n"
      << out;

  // The discarding restart keeps what was saved.
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_EQ(Status().ProtectionState, 0u);
  EXPECT_TRUE(vyk::test::read_all(C() / "Data" / "keep-me.txt") == keep)
      << "the single file is lost at the restart";
  EXPECT_TRUE(vyk::test::read_all(C() / "Later" / "made-later.txt") == later)
      << "the file made later is lost";
  if (HasFailure()) std::cout << out << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
}

// make run's machine, made by its own script (a disk and reported memory
// small enough for a quick session): the product installed, the core
// service and the outside drivers' stand-ins running.
class MakeRunMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = vyk::test::why_not_runnable(); !why.empty()) GTEST_SKIP() << why;
    if (vyk::test::sh("command -v Xvfb python3 >/dev/null") != 0) GTEST_SKIP() << "Xvfb missing";
    char tmpl[] = "/tmp/vyk-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    ::chmod(top_.c_str(), 0755);
    dir_ = top_ / "m";
    setenv("VYK_ROOT", dir_.c_str(), 1);
    std::string out;
    ASSERT_EQ(vyk::test::sh("VYK_DEMO_DISK_MIB=1024 VYK_DEMO_MEMORY_MIB=1 " +
                                std::string(VYK_SOURCE_DIR_PATH) + "/scripts/run-machine " +
                                VYK_BINARY_DIR_PATH + " " + dir_.string() + " 2>&1",
                            &out),
              0)
        << out;
    ASSERT_NE(out.find("VYKMONBL "), std::string::npos) << out;
  }
  void TearDown() override {
    if (top_.empty()) return;
    vyk::test::clear_machine(dir_);
    if (HasFailure() && fs::exists(dir_ / "log"))
      for (const auto& e : fs::directory_iterator(dir_ / "log"))
        std::fprintf(stderr, "---- %s\n%s\n", e.path().c_str(),
                     vyk::test::read_all(e.path()).c_str());
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  fs::path top_, dir_;
};

// What a new user meets there: the status page tells the version the
// service reports and no update date (none was made), Add File offers C:'s
// folders, and every main page is laid out whole with readable text, in
// the session off and on.
TEST_F(MakeRunMachineTest, TheStatusPageAddFileAndEveryPageOutsideAndInTheSession) {
  const std::string script = R"SH(
set -u
B="$BIN"; H="$B/vyk-hostapi"
export XDG_RUNTIME_DIR="$VYK_ROOT/xdg"; mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
for i in $(seq 600); do "$H" GetProductState 'i4[]:20201' 2>/dev/null | grep -q '^hr 0x00000000' && break; sleep 0.1; done
echo "service version $("$H" GetProductState 'i4[]:6' | sed -n 's/.*bstr:"\(.*\)".*/\1/p' | head -1)"
# No tray pop-ups over the pages.
INI=$("$B/vykgui-driver" --settings-write) || exit 1
printf '[Preference]\nDontShowMessagePopup=1\n' > "$INI"
"$B/vykgui-driver" --layout "$SHOTS" off 2>> "$VYK_ROOT/gui.log" | sed 's/^/off /'
"$H" SetProtectionStatus i4:2 i4:0 bstr: i4:0 | head -1 | sed 's/^/session lock /'
# The disk cache is written before the answer: a limit for a hang only.
for i in $(seq 2400); do "$H" GetProductState 'i4[]:20102' | grep -q 'bstr:"1"' && break; sleep 0.5; done
echo "session $("$H" GetProductState 'i4[]:20102' | grep -o 'bstr:"[0-9]*"')"
"$B/vykgui-driver" --layout "$SHOTS" on 2>> "$VYK_ROOT/gui.log" | sed 's/^/on /'
"$SRC/scripts/check-contrast" "$SHOTS"/*.ppm 2>&1 | sed 's/^/contrast /'
echo "contrast rc ${PIPESTATUS[0]}"
)SH";
  vyk::test::write_all(top_ / "layout.sh", script);
  const fs::path shots = top_ / "shots";
  fs::create_directories(shots);
  std::string out;
  const int rc = vyk::test::sh(
      "cd " + top_.string() + " && VYK_ROOT=" + dir_.string() + " BIN=" + vyk::test::bin_dir() +
          " SRC=" + VYK_SOURCE_DIR_PATH + " SHOTS=" + shots.string() + " timeout 1400 " +
          vyk::test::under_x_server((top_ / "layout.sh").string(), "1280x1024x24"),
      &out);
  ASSERT_EQ(rc, 0) << out << vyk::test::read_all(dir_ / "gui.log");
  ExpectLines(out, {"session lock hr 0x00000000", "session bstr:\"1\"", "off end\n", "on end\n",
                    "contrast rc 0\n"});
  EXPECT_EQ(out.find(" fault "), std::string::npos) << out;

  // One version, the service's; no update: the "never" text.
  const size_t at = out.find("service version ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string version = out.substr(at + 16, out.find('\n', at) - at - 16);
  EXPECT_FALSE(version.empty()) << out;
  for (const char* state : {"off", "on"}) {
    SCOPED_TRACE(state);
    EXPECT_NE(out.find(std::string(state) + " version " + version + "\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(std::string(state) + " updated N/A\n"), std::string::npos) << out;
  }

  // Add File: the folders of C: as the machine has them, outside the
  // session and in it.
  std::vector<std::string> folders;
  for (const std::u16string& name : Listing(u"C:")) {
    if (name == u"." || name == u"..") continue;
    const DWORD a = GetFileAttributesW((u"C:\\" + name).c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
      folders.push_back(QString::fromStdU16String(name).toStdString());
  }
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) < 0;
  });
  std::string joined;
  for (const std::string& f : folders) joined += (joined.empty() ? "" : "|") + f;
  EXPECT_NE(joined.find("Karvesto"), std::string::npos) << joined;
  EXPECT_NE(joined.find("Program Files"), std::string::npos) << joined;
  EXPECT_NE(out.find("off addfile " + joined + "\n"), std::string::npos) << joined << "\n" << out;
  EXPECT_NE(out.find("on addfile " + joined + "\n"), std::string::npos) << joined << "\n" << out;
}

}  // namespace

namespace {

// The full scan's file enumeration worker over a folder tree on a mounted
// NTFS volume (ntfs-3g on an image at the machine's C:): every file that
// Python's os.walk finds is opened once and asked for its status once
// (strace), the pattern takes setup.EXE and not setup.exe.bak, and a pause
// and resume end at the same counts.
TEST(ScanWorkerOnNtfs, EveryFileTheWalkFindsIsOpenedOnce) {
  std::string why =
      vyk::test::why_not_runnable({"ntfs-3g", "mkntfs", "strace", "python3", "setfattr"});
  if (!why.empty()) GTEST_SKIP() << why;
  vyk::test::TempMachine machine("gui-scan-ntfs");
  const fs::path dir = machine.dir().path();
  const std::string image = (dir / "c.img").string(), mnt = (dir / "mnt" / "C").string();
  fs::create_directories(mnt);
  ASSERT_TRUE(vyk::test::make_ntfs_image(image, 64ull << 20));
  ASSERT_EQ(vyk::test::sh("ntfs-3g '" + image + "' '" + mnt + "'"), 0);
  const std::string bin = vyk::test::bin_dir();
  std::string out;
  std::string script = R"SH(
set -eu
python3 - "$MNT/tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(24):
    sub = os.path.join(root, "Dir %d" % (d % 4), "Sub%02d" % d)
    os.makedirs(sub, exist_ok=True)
    for f in range(15):
        with open(os.path.join(sub, "File %d.TXT" % f), "w") as fh:
            fh.write("x" * (f + 1))
for name in ("setup.EXE", "setup.exe.bak", "lib.dll"):
    open(os.path.join(root, name), "w").write("mz")
PY
setfattr -n user.extra -v hidden "$MNT/tree/setup.EXE"
"$B/vykgui-driver" --drive C
strace -f -qq -y -e trace=openat,newfstatat,fstat,statx -o "$VYK_ROOT/trace" "$B/vykgui-driver" --scan 'C:\tree'
python3 - "$MNT/tree" "$VYK_ROOT/trace" <<'PY'
import os, re, sys, collections
root, trace = sys.argv[1], sys.argv[2]
walked = set()
for d, subs, files in os.walk(root):
    walked.update(os.path.join(d, f) for f in files)
opened, status = collections.Counter(), collections.Counter()
for line in open(trace):
    m = re.search(r'openat\(\d+<([^>]*)>, "([^"]*)", (O_[A-Z_|]+)[^)]*\) = \d+<', line)
    if m and "O_DIRECTORY" not in m.group(3) and m.group(3).startswith("O_RDONLY"):
        opened[os.path.join(m.group(1), m.group(2))] += 1
    m = re.search(r'(?:newfstatat|statx|fstat)\(\d+<([^>]*)>(?:, "([^"]*)")?', line)
    if m:
        status[os.path.join(m.group(1), m.group(2)) if m.group(2) else m.group(1)] += 1
inside = {p: n for p, n in opened.items() if p.startswith(root + "/")}
print("walked", len(walked), "opened", len(inside))
print("missing", sorted(walked - set(inside))[:5])
print("twice", [p for p, n in inside.items() if n != 1][:5])
print("extra", sorted(set(inside) - walked)[:5])
print("status calls per file", dict(collections.Counter(status[p] for p in walked)))
PY
"$B/vykgui-driver" --scan 'C:\tree' '(\.exe|\.dll)$'
"$B/vykgui-driver" --scan 'C:\tree' - 100
)SH";
  vyk::test::write_all(dir / "scan.sh", script);
  int rc = vyk::test::sh("VYK_ROOT='" + dir.string() + "' MNT='" + mnt + "' B='" + bin +
                             "' bash '" + (dir / "scan.sh").string() + "'",
                         &out);
  vyk::test::sh("umount '" + mnt + "' || umount -l '" + mnt + "'");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("walked 363 opened 363\n"), std::string::npos) << out;
  EXPECT_NE(out.find("missing []\ntwice []\nextra []\n"), std::string::npos) << out;
  // The first pass's status call serves the second pass too.
  EXPECT_NE(out.find("status calls per file {1: 363}\n"), std::string::npos) << out;
  // All files; then the pattern: setup.EXE and lib.dll.
  EXPECT_NE(out.find("files 363 folders 28 total "), std::string::npos) << out;
  EXPECT_NE(out.find("files 2 folders 28 total 4 done 4 failures 0"), std::string::npos) << out;
  // Paused at 100 or more, still there 300 ms later, then the same end.
  size_t at = out.find("paused ");
  ASSERT_NE(at, std::string::npos) << out;
  int held = -1, still = -2;
  std::sscanf(out.c_str() + at, "paused %d still %d", &held, &still);
  EXPECT_GE(held, 100);
  EXPECT_EQ(held, still);
  EXPECT_EQ(vyk::test::count_of(out, "files 363 folders 28 total "), 2) << out;
}

}  // namespace

namespace {

// A rename that must not replace, on ntfs-3g (whose FUSE mount refuses
// the kernel's no-replace flag): a new name is taken, an existing one is
// kept whole with ERROR_ALREADY_EXISTS, and a replacing move still
// replaces. The copier's write-aside-then-rename rests on it.
TEST(FilesOnNtfs, AMoveThatMustNotReplaceKeepsAnExistingFile) {
  std::string why = vyk::test::why_not_runnable({"ntfs-3g", "mkntfs"});
  if (!why.empty()) GTEST_SKIP() << why;
  vyk::test::TempMachine machine("gui-move-ntfs");
  const fs::path dir = machine.dir().path();
  const std::string image = (dir / "c.img").string(), mnt = (dir / "mnt" / "C").string();
  fs::create_directories(mnt);
  ASSERT_TRUE(vyk::test::make_ntfs_image(image, 16ull << 20));
  ASSERT_EQ(vyk::test::sh("ntfs-3g '" + image + "' '" + mnt + "'"), 0);
  vyk::win::DriveRecord c;
  c.letter = u'C';
  c.device = u"\\Device\\HarddiskVolume1";
  ASSERT_EQ(vyk::win::set_drive(c), 0u);
  vyk::test::write_all(fs::path(mnt) / "a.tmp", "new");
  vyk::test::write_all(fs::path(mnt) / "b.tmp", "newer");
  vyk::test::write_all(fs::path(mnt) / "kept.txt", "old");
  EXPECT_TRUE(MoveFileExW(u"C:\\a.tmp", u"C:\\fresh.txt", 0)) << GetLastError();
  EXPECT_FALSE(MoveFileExW(u"C:\\b.tmp", u"C:\\kept.txt", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  const std::string fresh = vyk::test::read_all(fs::path(mnt) / "fresh.txt"),
                    kept = vyk::test::read_all(fs::path(mnt) / "kept.txt");
  const bool aGone = !fs::exists(fs::path(mnt) / "a.tmp"),
             bThere = fs::exists(fs::path(mnt) / "b.tmp");
  EXPECT_TRUE(MoveFileExW(u"C:\\b.tmp", u"C:\\kept.txt", MOVEFILE_REPLACE_EXISTING))
      << GetLastError();
  const std::string replaced = vyk::test::read_all(fs::path(mnt) / "kept.txt");
  vyk::test::sh("umount '" + mnt + "' || umount -l '" + mnt + "'");
  EXPECT_EQ(fresh, "new");
  EXPECT_TRUE(aGone);
  EXPECT_EQ(kept, "old");
  EXPECT_TRUE(bThere);
  EXPECT_EQ(replaced, "newer");
}

}  // namespace
