// Shell helpers of the X scenarios that drive the full scan window run by
// "/FULLSCAN": its window and geometry, clicks at offsets in it, cropped
// screenshots and the window's dump (vykgui-driver, SIGUSR1). The scenario
// sets VYK_ROOT, VYK_GUI_MESSAGES and VYK_GUI_BOX_CODES, and GUI to the
// program's pid.
#pragma once

inline constexpr char kFullScanHelpers[] = R"SH(
find_fullscan() {  # sets WID, X, Y, WIDTH and HEIGHT to the window's, waiting up to 10 s
  WID=""
  for i in $(seq 100); do WID=$(xdotool search --onlyvisible --name "^Full Scan - " 2>/dev/null | head -1); [ -n "$WID" ] && break; sleep 0.1; done
  [ -n "$WID" ] || { echo "no window"; return 1; }
  eval $(xdotool getwindowgeometry --shell $WID)
}
shot() {  # shot NAME: the window's picture as shot-NAME.png
  import -window root "$VYK_ROOT/screen.png"
  convert "$VYK_ROOT/screen.png" -crop ${WIDTH}x${HEIGHT}+${X}+${Y} +repage "$VYK_ROOT/shot-$1.png"
}
dump() {  # dump PATTERN: until the window's dump has such a line
  for i in $(seq 100); do
    rm -f "$VYK_GUI_MESSAGES"; kill -USR1 $GUI
    for j in $(seq 20); do [ -f "$VYK_GUI_MESSAGES" ] && break; sleep 0.05; done
    grep -q "$1" "$VYK_GUI_MESSAGES" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no dump line '$1'"; cat "$VYK_GUI_MESSAGES" "$VYK_GUI_BOX_CODES"; return 1
}
click() { xdotool mousemove $((X + $1)) $((Y + $2)) click 1; }  # click DX DY: in the window
START_XY="520 522"; CLOSE_XY="627 522"; RESULTS_XY="300 480"
)SH";
