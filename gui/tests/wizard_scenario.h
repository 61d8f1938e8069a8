// Shell helpers of the X scenarios that drive the program's windows through
// vykgui-driver's dump (SIGUSR1 writes VYK_GUI_VIEWS): controls by object
// name, and the configuration wizard's pages, buttons and task list. The
// scenario sets GUI to the program's pid.
#pragma once

inline constexpr char kWindowHelpers[] = R"SH(
# Limits for a hang only: beside a whole suite the program answers many
# times slower than at rest.
dump() { rm -f "$VYK_GUI_VIEWS"; kill -USR1 $GUI; for i in $(seq 400); do grep -qx end "$VYK_GUI_VIEWS" 2>/dev/null && return 0; sleep 0.05; done; return 1; }
at() {  # at OBJECT: "X Y" of the shown control, waiting up to 15 s for it
  for i in $(seq 150); do
    dump; P=$(awk -v n="$1" '$1 == "widget" && $3 == n { print $6, $7; exit }' "$VYK_GUI_VIEWS")
    [ -n "$P" ] && { echo "$P"; return 0; }; sleep 0.1
  done
}
settled() {  # settled OBJECT TEXT: the control's text once it is TEXT (30 s at most), else the last
  for i in $(seq 300); do [ "$(text_of "$1")" = "$2" ] && break; sleep 0.1; done; text_of "$1"
}
settled_state() { for i in $(seq 300); do [ "$(state_of "$1")" = "$2" ] && break; sleep 0.1; done; state_of "$1"; }
text_of() { dump; awk -v n="$1" '$1 == "widget" && $3 == n { $1 = $2 = $3 = $4 = $5 = $6 = $7 = ""; sub(/^ +/, ""); print; exit }' "$VYK_GUI_VIEWS"; }
state_of() { dump; awk -v n="$1" '$1 == "widget" && $3 == n { print $4, $5; exit }' "$VYK_GUI_VIEWS"; }
click() { set -- $(at "$1"); [ $# -eq 2 ] || { echo "no control"; return 1; }; xdotool mousemove $1 $2 click 1; sleep 0.3; }
dialog() {  # dialog NAME: waits until the window is shown
  for i in $(seq 300); do dump; grep -q "^window $1 " "$VYK_GUI_VIEWS" && return 0; sleep 0.1; done
  echo "no $1"; return 1
}
)SH";

inline constexpr char kWizardHelpers[] = R"SH(
wbutton() {  # wbutton Next|Finish|Cancel|Custom1: clicks the wizard's button
  for i in $(seq 50); do
    dump; P=$(awk -v n="$1" '$1 == "wizardbutton" && $2 == n && $3 == 1 { print $4, $5; exit }' "$VYK_GUI_VIEWS")
    [ -n "$P" ] && break; sleep 0.1
  done
  [ -n "$P" ] || { echo "no button $1"; return 1; }
  set -- $P; xdotool mousemove $1 $2 click 1; sleep 0.4
}
wizard_page() { dump; awk '$1 == "wizard" { print $2; exit }' "$VYK_GUI_VIEWS"; }
on_page() { for i in $(seq 100); do [ "$(wizard_page)" = "$1" ] && return 0; sleep 0.1; done; echo "not on page $1"; return 1; }
buttons() { dump; awk '$1 == "wizardbutton" { printf "%s%s ", $2, ($3 == 1 ? "" : "(off)") }' "$VYK_GUI_VIEWS"; echo; }
tasks() { dump; awk '$1 == "task" { $1 = ""; print }' "$VYK_GUI_VIEWS" | sed 's/^ /task /'; }
step() { local IFS=$'\t'; ctl "progress $*" > /dev/null; }
running() { for i in $(seq 100); do dump; grep -q '^wizard 2 1 ' "$VYK_GUI_VIEWS" && return 0; sleep 0.1; done; echo "no scan running"; return 1; }
calls() { grep "\"$1\"" "$VYK_ROOT/log/fakehost-calls.jsonl"; }
updated() { step 1 1 1 "Downloading product updates" 100 "Product was successfully updated"; }
wm_close() {  # wm_close WID: what a window manager's close button sends
  python3 - "$1" <<'PY'
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
d = x.XOpenDisplay(None)
class Ev(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]
e = Ev(type=33, window=int(sys.argv[1]), message_type=x.XInternAtom(d, b"WM_PROTOCOLS", 0), format=32)
e.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XSendEvent(d, int(sys.argv[1]), 0, 0, ctypes.byref(e))
x.XFlush.argtypes = [ctypes.c_void_p]
x.XFlush(d)
PY
}
)SH";
