#!/usr/bin/env bash
# Loopback TCP in a machine's own network namespace with the network source
# and the network monitor on, against a plain namespace of the same kernel
# (the source off): 1,000 connect-send-close cycles (target: at most twice
# the time) and 100 MiB over one connection (every segment is one queue
# round trip: the ratio is reported). The same traffic under the source's
# rules and queue alone (bench/net_queue_bare, every packet accepted at
# once) tells the queue's round trips from the mirror's work. Then 100
# connects that the monitor refuses: the slowest refusal (target: within
# 1 s). Best of three rounds each; the load beside each figure. Run by hand
# as root from the build folder's parent:
#   bench/net_bench.sh [BUILD]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bin
top=$(mktemp -d /tmp/vyk-netbench-XXXXXX)
machine=$top/m
trap_cmd() { :; }
trap '"$bin/vyk-machine" kill "$machine" >/dev/null 2>&1 || true; rm -rf "$top"' EXIT
export VYK_ROOT=$machine
"$bin/vyk-machine" create "$machine" --size-mib=64 >/dev/null
"$bin/vyk-peerctl" install --test-control >/dev/null
key='HKLM\SYSTEM\CurrentControlSet\Services\vykmonn'
"$bin/vyk-reg" set "$key" Type DWORD 1 >/dev/null
"$bin/vyk-reg" set "$key" Start DWORD 1 >/dev/null
"$bin/vyk-reg" set "$key" Group SZ PNP_TDI >/dev/null
"$bin/vyk-reg" set "$key" VykModule SZ "$build/lib/vykmonn.so" >/dev/null
"$bin/vyk-machine" boot "$machine" --netns >/dev/null
grep -q "network source is on" "$machine/log/kernel.log" || { echo "net_bench: the source did not start"; cat "$machine/log/kernel.log"; exit 1; }
kernel=$(cat "$machine/run/vyk-kernel.pid")

best() {  # best of three: the command's last field
  local b="" t
  for _ in 1 2 3; do
    t=$("$@" | awk '{print $NF}')
    if [ -z "$b" ] || awk "BEGIN{exit !($t < $b)}"; then b=$t; fi
  done
  echo "$b"
}
load() { cut -d' ' -f1 /proc/loadavg; }

on_cycles=$(best nsenter -t "$kernel" -n python3 "$here/net_bench.py" cycles 1000); l1=$(load)
off_cycles=$(best unshare -n sh -c "ip link set lo up && python3 '$here/net_bench.py' cycles 1000"); l2=$(load)
bare_cycles=$(best "$build/bench/net_queue_bare" python3 "$here/net_bench.py" cycles 1000); l5=$(load)
on_bulk=$(best nsenter -t "$kernel" -n python3 "$here/net_bench.py" bulk 100); l3=$(load)
off_bulk=$(best unshare -n sh -c "ip link set lo up && python3 '$here/net_bench.py' bulk 100"); l4=$(load)
bare_bulk=$(best "$build/bench/net_queue_bare" python3 "$here/net_bench.py" bulk 100); l6=$(load)
"$bin/vyk-peerctl" vykmon refuse-net 0x10 5590 >/dev/null
refused=$(nsenter -t "$kernel" -n python3 "$here/net_bench.py" refused 100 | awk '{print $NF}'); l7=$(load)
"$bin/vyk-peerctl" vykmon refuse none >/dev/null
ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }
echo "1,000 connect-send-close cycles: source on ${on_cycles} s (load $l1), off ${off_cycles} s (load $l2)," \
  "ratio $(ratio "$on_cycles" "$off_cycles") (target at most 2);" \
  "the queue alone ${bare_cycles} s (load $l5), ratio $(ratio "$bare_cycles" "$off_cycles") to off"
echo "100 MiB over one connection: source on ${on_bulk} s (load $l3), off ${off_bulk} s (load $l4)," \
  "ratio $(ratio "$on_bulk" "$off_bulk"); the queue alone ${bare_bulk} s (load $l6)," \
  "ratio $(ratio "$bare_bulk" "$off_bulk") to off"
echo "100 refused connects: the slowest refusal ${refused} s (load $l7) (target within 1 s)"
