#!/bin/sh
# File-to-file copy on tmpfs: vzdd against GNU dd conv=fsync (vzdd syncs at
# close) in the same run, block sizes 1M and 4k. Runs alternate, A B A B,
# and the median of each tool's times gives the ratio vzdd/dd (below 1.00:
# vzdd is faster). Both copies are checked against the source.
# Usage: bench/copy_vs_dd.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
#        (defaults build/release, 512, 7)
set -eu
BUILD=${1:-build/release}
MIB=${2:-512}
RUNS=${3:-7}
cmake --build "$BUILD" --target vzdd >/dev/null
VZDD="$BUILD/src/opt/vzdd/vzdd"
TMP=${VZ_BENCH_TMP:-/dev/shm}
DIR=$(mktemp -d "$TMP/vz_bench_copy_XXXXXX")
trap 'rm -rf "$DIR"' EXIT
head -c $((MIB * 1048576)) /dev/urandom >"$DIR/src"

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for BS in 1M 4k; do
    : >"$DIR/t.dd"
    : >"$DIR/t.vz"
    i=0
    while [ $i -lt "$RUNS" ]; do
        t0=$(now); dd if="$DIR/src" of="$DIR/dd.out" bs="$BS" conv=fsync status=none; t1=$(now)
        echo "$t1 - $t0" | bc -l >>"$DIR/t.dd"
        t0=$(now); "$VZDD" if="$DIR/src" of="$DIR/vz.out" bs="$BS" status=none; t1=$(now)
        echo "$t1 - $t0" | bc -l >>"$DIR/t.vz"
        i=$((i + 1))
    done
    cmp "$DIR/src" "$DIR/dd.out"
    cmp "$DIR/src" "$DIR/vz.out"
    peer=$(median <"$DIR/t.dd")
    ours=$(median <"$DIR/t.vz")
    printf 'copy %d MiB bs=%-3s on %s  vzdd %6.3fs  dd conv=fsync %6.3fs  ratio %.2f\n' \
        "$MIB" "$BS" "$TMP" "$ours" "$peer" "$(echo "$ours / $peer" | bc -l)"
done
