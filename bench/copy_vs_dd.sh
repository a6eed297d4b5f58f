#!/bin/sh
# Copying a 1 GiB file: vzdd against GNU dd in the same run, same block
# size, output on the same file system. Prints each time and the ratio
# vzdd/dd (below 1 means faster), and checks both copies are identical.
# Usage: bench/copy_vs_dd.sh [BUILD_DIR] [BS]   (default build/release, 1M)
set -eu
BUILD=${1:-build/release}
BS=${2:-1M}
cmake --build "$BUILD" --target vzdd >/dev/null
VZDD="$BUILD/src/opt/vzdd/vzdd"
DIR=$(mktemp -d /tmp/vz_bench_copy_XXXXXX)
trap 'rm -rf "$DIR"' EXIT
head -c 1073741824 /dev/urandom >"$DIR/src"

now() { date +%s.%N; }
cat "$DIR/src" >/dev/null
t0=$(now); dd if="$DIR/src" of="$DIR/dd.out" bs="$BS" status=none; sync "$DIR/dd.out"; t1=$(now)
rm -f "$DIR/dd.out.keep"; mv "$DIR/dd.out" "$DIR/dd.out.keep"
cat "$DIR/src" >/dev/null
t2=$(now); "$VZDD" if="$DIR/src" of="$DIR/vz.out" bs="$BS" 2>/dev/null; sync "$DIR/vz.out"; t3=$(now)
cmp "$DIR/dd.out.keep" "$DIR/vz.out"
peer=$(echo "$t1 - $t0" | bc -l); ours=$(echo "$t3 - $t2" | bc -l)
printf 'copy 1 GiB bs=%s  vzdd %6.3fs  dd %6.3fs  ratio %.2f\n' "$BS" "$ours" "$peer" "$(echo "$ours / $peer" | bc -l)"
