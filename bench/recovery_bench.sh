#!/bin/sh
# The recovery utility's worker against cp -r on a booted machine. As root;
# arguments go to recovery_bench (--rounds=N). BUILD names the build folder.
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
exec "$build/bench/recovery_bench" "$@"
