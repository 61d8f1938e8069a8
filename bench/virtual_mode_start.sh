#!/bin/bash
# Virtual Mode's start on machines of 1, 4 and 16 GiB (sparse images, 512 MiB
# of reported memory, the demo's set-up): the time from SetProtectionStatus
# (session lock) to the ProgressCallback "Virtual Mode started successfully",
# ROUNDS times each with a discarding restart between, median beside the
# cache's size; then, beside it, on a plain ntfs-3g mount of an image of the
# same size, making a file of the cache's size with fallocate, with a longer
# length through the kernel host's preload (what the service does there) and
# with dd of zeros (conv=fsync). As root; in a private mount namespace of
# its own. BUILD names the build folder; SIZES (GiB) and ROUNDS may be set.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
bin=$build/bin
sizes=${SIZES:-"1 4 16"}
rounds=${ROUNDS:-5}
[ "$(id -u)" = 0 ] || { echo "virtual_mode_start: needs root (mounts)" >&2; exit 1; }
if [ -z "${VYK_BENCH_PRIVATE:-}" ]; then
  VYK_BENCH_PRIVATE=1 exec unshare -m --propagation private "$0" "$@"
fi
work=$(mktemp -d /tmp/vyk-vm-bench-XXXXXX)
machine=$work/machine
cleanup() {
  [ -e "$machine/registry.db" ] && "$bin/vyk-machine" shutdown "$machine" >/dev/null 2>&1 || true
  mountpoint -q "$work/plain" && umount "$work/plain" || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b - a}'; }

# One session lock: seconds until the success event arrived (the call and
# the event both through vyk-hostapi), or "failed".
session_lock() {
  local out=$work/events.txt start pid i
  : >"$out"
  start=$(now)
  VYK_ROOT=$machine stdbuf -oL "$bin/vyk-hostapi" --events 600 SetProtectionStatus i4:2 i4:0 bstr: i4:0 >"$out" 2>&1 &
  pid=$!
  for i in $(seq 1 60000); do
    if grep -q 'Virtual Mode started successfully' "$out"; then
      secs "$start" "$(now)"
      kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
      return
    fi
    if grep -q 'Failed to start Virtual Mode' "$out" || ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.01
  done
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  echo failed
}

cache_bytes() { stat -c %s "$machine/mnt/C/Karvesto/Vyksystem.cch" 2>/dev/null || echo 0; }

wait_service() {
  local i
  for i in $(seq 1 600); do
    VYK_ROOT=$machine "$bin/vyk-hostapi" GetClientID >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "virtual_mode_start: the service did not answer after the restart" >&2
  exit 1
}

plain_mount() {
  local gib=$1
  rm -f "$work/plain.img"
  truncate -s "${gib}G" "$work/plain.img"
  mkntfs -Q -F -q "$work/plain.img" >/dev/null 2>&1
  mkdir -p "$work/plain"
  LD_PRELOAD=$build/lib/libvyk-ntfs-batch.so ntfs-3g -o rw,big_writes "$work/plain.img" "$work/plain"
}

printf '%-6s %-10s %-28s %-14s %-14s %-10s %s\n' disk cache "session lock (median, rounds)" fallocate "longer length" dd load
for gib in $sizes; do
  rm -rf "$machine"
  VYK_DEMO_DISK_MIB=$((gib * 1024)) VYK_DEMO_MEMORY_MIB=512 "$here/scripts/run-machine" "$build" "$machine" >"$work/run.log" 2>&1 ||
    { cat "$work/run.log"; exit 1; }
  times=()
  size=0
  for r in $(seq 1 "$rounds"); do
    t=$(session_lock)
    size=$(cache_bytes)
    times+=("$t")
    "$bin/vyk-machine" reboot "$machine" >/dev/null
    wait_service
  done
  "$bin/vyk-machine" shutdown "$machine" >/dev/null
  med=$(printf '%s\n' "${times[@]}" | grep -v failed | median || true)
  failed=$(printf '%s\n' "${times[@]}" | grep -c failed || true)
  load=$(cut -d' ' -f1 /proc/loadavg)

  plain_mount "$gib"
  start=$(now)
  if fallocate -l "$size" "$work/plain/f" 2>/dev/null; then fa=$(secs "$start" "$(now)")s; else fa="unsupported"; fi
  rm -f "$work/plain/f"
  start=$(now); truncate -s "$size" "$work/plain/t"; sync -f "$work/plain/t"; tr=$(secs "$start" "$(now)")s
  alloc=$(( $(stat -c %b "$work/plain/t") * 512 ))
  [ "$alloc" -ge "$size" ] || tr="$tr (sparse)"
  rm -f "$work/plain/t"
  start=$(now)
  dd if=/dev/zero of="$work/plain/d" bs=1M count=$((size >> 20)) conv=fsync status=none
  dd_t=$(secs "$start" "$(now)")s
  rm -f "$work/plain/d"
  umount "$work/plain"
  printf '%-6s %-10s %-28s %-14s %-14s %-10s %s\n' "${gib}G" "$((size >> 20))M" \
    "${med:-none}s ($rounds, $failed failed)" "$fa" "$tr" "$dd_t" "$load"
done
