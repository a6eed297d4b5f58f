#!/bin/bash
# Runs every test binary of a build once whole, all its cases in one
# process, several binaries at a time. ctest runs each case in a process of
# its own, so state that one case leaves behind (a registry entry, a signal
# handler, an environment variable, a thread) is only seen here.
#   scripts/whole.sh [BUILD_DIR]     (default build/test)
# JOBS defaults to the number of processors.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath "${1:-build/test}")/tests
jobs=${JOBS:-$(nproc)}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run_one() {  # binary name: run in the folder ctest runs it in
  local b=$1 rc=0 t0
  t0=$(date +%s)
  (cd "$dir" && timeout -k 10 1200 "./$b" --gtest_color=no) > "$logs/$b.log" 2>&1 < /dev/null || rc=$?
  echo "$b $rc $(($(date +%s) - t0))" >> "$logs/results"
}
export -f run_one
export dir logs

find "$dir" -maxdepth 1 -type f -name 'test_*' -perm -u+x -printf '%f\n' | sort > "$logs/list"
[ -s "$logs/list" ] || { echo "whole: no test binaries in $dir" >&2; exit 1; }
xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {} < "$logs/list"

passed=0 failed=0
while read -r b rc secs; do
  if [ "$rc" = 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "whole: $b failed with status $rc after $secs s:"
    grep -E '^\[  FAILED  \]|Failure$' "$logs/$b.log" | head -20 || true
    tail -30 "$logs/$b.log"
  fi
done < "$logs/results"
sort -k3 -n -r "$logs/results" | head -3 | awk '{printf "whole: slowest %s %s s\n", $1, $3}'
echo "whole: $passed passed, $failed failed"
[ "$failed" = 0 ]
