#!/bin/sh
# Files at a drive letter: A (ntfs-3g on a plain image), B (C: unprotected)
# and C (C: protected) in one run, with ratios against the targets, then the
# commit against a plain copy. As root; arguments go to drive_bench
# (--rounds=N, --size-mib=N, --only=ABC, --no-commit, ...). BUILD names the
# build folder.
#
# Without --size-mib it first sweeps the disk sizes 2, 4, 5 and 8 GiB with
# the 512 MiB dd alone (ntfs-3g takes large write requests only on volumes
# of 4 GiB and more, so the small sizes are a different write path) and
# prints the ratios beside each other, then runs everything at 5 GiB.
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
case " $* " in
  *" --size-mib="*) exec "$build/bench/drive_bench" "$@" ;;
esac
rounds=5
for a in "$@"; do
  case $a in --rounds=*) rounds=${a#--rounds=} ;; esac
done
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for gib in 2 4 5 8; do
  echo "== disk of $gib GiB"
  "$build/bench/drive_bench" --size-mib=$((gib * 1024)) --dd-only --only=ABC --rounds="$rounds" |
    tee -a /dev/stderr | awk -v g="$gib" '
      /load average at the start/ { l0 = $(NF-2) }
      /^dd .* fsync/ { a = $6; b = $8; c = $9; ba = $11; cb = $16 }
      /load average at the end/ { printf "%4s GiB  A %6.2f s  B %6.2f s  C %6.2f s  B/A %5.2f  C/B %5.2f  load %s-%s\n", g, a, b, c, ba, cb, l0, $(NF-2) }' >> "$out"
done
echo
echo "dd 512 MiB conv=fsync, medians of $rounds rounds (targets B/A <= 1.5, C/B <= 1.2):"
cat "$out"
echo
exec "$build/bench/drive_bench" "$@"
