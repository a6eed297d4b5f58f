#!/bin/sh
# A zero wipe of an existing file by the built tool (clear_mode=00) against
# dd if=/dev/zero of=X bs=1M conv=notrunc over the same file, both synced
# at the end (vzdd syncs at close, dd with conv=fsync), in the same run: A B
# A B, medians, and the ratio vzdd/dd (below 1.00: vzdd is faster). Both
# files are checked to be zeros afterwards.
# Usage: bench/wipe_vs_dd.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
#        (defaults build/release, 2048, 5)
set -eu
BUILD=${1:-build/release}
MIB=${2:-2048}
RUNS=${3:-5}
cmake --build "$BUILD" --target vzdd >/dev/null
VZDD="$BUILD/src/opt/vzdd/vzdd"
TMP=${VZ_BENCH_TMP:-/dev/shm}
DIR=$(mktemp -d "$TMP/vz_bench_wipe_XXXXXX")
trap 'rm -rf "$DIR"' EXIT
head -c $((MIB * 1048576)) /dev/urandom >"$DIR/vz"
cp "$DIR/vz" "$DIR/dd"

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: >"$DIR/t.vz"
: >"$DIR/t.dd"
i=0
while [ $i -lt "$RUNS" ]; do
    t0=$(now); "$VZDD" of="$DIR/vz" clear_mode=00 bs=1M status=none; t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$DIR/t.vz"
    t0=$(now); dd if=/dev/zero of="$DIR/dd" bs=1M count="$MIB" conv=notrunc,fsync status=none; t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$DIR/t.dd"
    i=$((i + 1))
done
cmp -n $((MIB * 1048576)) "$DIR/vz" /dev/zero
cmp -n $((MIB * 1048576)) "$DIR/dd" /dev/zero
ours=$(median <"$DIR/t.vz")
peer=$(median <"$DIR/t.dd")
printf 'zero wipe %d MiB on %s: vzdd %.3fs  dd %.3fs  ratio vzdd/dd %.2f\n' \
    "$MIB" "$TMP" "$ours" "$peer" "$(echo "$ours / $peer" | bc -l)"
