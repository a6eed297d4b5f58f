#!/bin/sh
# diff_mode=bin of two equal files by the built tool against cmp on the
# same pair, in the same run: A B A B, the medians, and the speed ratio
# cmp/vzdd (above 1: vzdd is faster). Both must say "equal" (status 0).
# Usage: bench/diff_bin_vs_cmp.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
#        (defaults build/release, 2048, 5)
set -eu
BUILD=${1:-build/release}
MIB=${2:-2048}
RUNS=${3:-5}
cmake --build "$BUILD" --target vzdd >/dev/null
VZDD="$BUILD/src/opt/vzdd/vzdd"
TMP=${VZ_BENCH_TMP:-/dev/shm}
DIR=$(mktemp -d "$TMP/vz_bench_diff_XXXXXX")
trap 'rm -rf "$DIR"' EXIT
head -c $((MIB * 1048576)) /dev/urandom >"$DIR/a"
cp "$DIR/a" "$DIR/b"

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: >"$DIR/t.vz"
: >"$DIR/t.cmp"
i=0
while [ $i -lt "$RUNS" ]; do
    t0=$(now); "$VZDD" if="$DIR/a" of="$DIR/b" diff_mode=bin status=none >"$DIR/vz.out"; t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$DIR/t.vz"
    t0=$(now); cmp "$DIR/a" "$DIR/b"; t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$DIR/t.cmp"
    i=$((i + 1))
done
grep -q 'diff_same=\[YES\]' "$DIR/vz.out" || { echo "vzdd: NOT EQUAL" >&2; exit 1; }
ours=$(median <"$DIR/t.vz")
peer=$(median <"$DIR/t.cmp")
printf 'diff_mode=bin of two equal %d MiB files on %s: vzdd %.3fs  cmp %.3fs  speed ratio cmp/vzdd %.2f\n' \
    "$MIB" "$TMP" "$ours" "$peer" "$(echo "$peer / $ours" | bc -l)"
