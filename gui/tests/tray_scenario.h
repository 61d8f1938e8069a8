// Shell helpers of the X scenarios that look at the notification area:
// trayer at the top right of a 1024-column screen, the tray icon found by
// its colour in a screenshot. The scenario sets VYK_ROOT and VYK_GUI_CODES.
#pragma once

inline constexpr char kTrayHelpers[] = R"SH(
shots() {  # shots NAME: a screenshot kept in VYK_SHOTS when that is set
  import -window root "$VYK_ROOT/$1.png"
  [ -n "${VYK_SHOTS:-}" ] && mkdir -p "$VYK_SHOTS" && cp "$VYK_ROOT/$1.png" "$VYK_SHOTS/"
  return 0
}
icon_at() {  # icon_at green|red NAME: "x y" of the icon's middle in the area, or nothing
  shots "$2"
  convert "$VYK_ROOT/$2.png" -crop 200x30+824+0 +repage "$VYK_ROOT/$2.ppm"
  python3 - "$VYK_ROOT/$2.ppm" "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
parts = data.split(b"\n", 3)
w, h = map(int, parts[1].split()); px = parts[3]
want = sys.argv[2]
hits = []
for y in range(h):
    for x in range(w):
        r, g, b = px[3 * (y * w + x):3 * (y * w + x) + 3]
        if (want == "green" and g > 110 and r < 90 and b < 90) or (want == "red" and r > 150 and g < 80 and b < 80):
            hits.append((x, y))
# The toolbar's own shield sits left of the tray (x below 190 here).
hits = [p for p in hits if p[0] >= 170]
if hits:
    print(824 + sum(p[0] for p in hits) // len(hits), sum(p[1] for p in hits) // len(hits))
PY
}
wait_icon() {  # wait_icon COLOUR: sets IX IY, waiting up to 12 s
  for i in $(seq 24); do
    set -- $(icon_at "$1" "tray-$1") "$1"
    if [ $# -eq 3 ]; then IX=$1; IY=$2; return 0; fi
    set -- "$1"; sleep 0.5
  done
  echo "no $1 icon"; return 1
}
menus() { grep -c '^menu ' "$VYK_GUI_CODES" 2>/dev/null || true; }
last_menu() { grep '^menu ' "$VYK_GUI_CODES" | tail -1; }
now_ms() { date +%s%3N; }
start_tray() { trayer --edge top --align right --widthtype request --heighttype pixel --height 24 \
  --transparent false --tint 0x000000 --SetDockType true > /dev/null 2>&1 & TRAYER=$!; }
)SH";
