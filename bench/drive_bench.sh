#!/bin/sh
# Files at a drive letter: A (ntfs-3g on a plain image), B (C: unprotected)
# and C (C: protected) in one run, with ratios against the targets, then the
# commit against a plain copy. As root; arguments go to drive_bench
# (--rounds=N, --only=ABC, --no-commit, ...). BUILD names the build folder.
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
exec "$build/bench/drive_bench" "$@"
