#!/bin/sh
# Writing a vzz image of mixed data (half noise, half word text; 2 GiB by
# default) and reading it back, against the lz4 tool in the same run: lz4
# at the same acceleration as vzz blocks (--fast=17) on one thread, both
# ends on the same file system (default /dev/shm, so that the disk does not
# hide the packing). Each command runs 3 times in turn; the medians are
# printed with the ratios lz4/vzdd (above 1: vzdd faster) and the size of
# the image against the lz4 file. The outputs are checked byte for byte.
# Usage: bench/vzz_vs_lz4.sh [BUILD_DIR] [MIB] [DIR]  (build/release, 2048, /dev/shm)
set -eu
BUILD=${1:-build/release}
MIB=${2:-2048}
BASE=${3:-/dev/shm}
cmake --build "$BUILD" --target vzdd bench_mixed_data >/dev/null
VZDD="$BUILD/src/opt/vzdd/vzdd"
DIR=$(mktemp -d "$BASE/vz_bench_vzz_XXXXXX")
trap 'rm -rf "$DIR"' EXIT
"$BUILD/bench/bench_mixed_data" "$MIB" >"$DIR/in"

now() { date +%s.%N; }
# Median of three runs of a command line, in seconds.
t3() {
  for i in 1 2 3; do
    rm -f "$DIR/out.lz4.raw" "$DIR/out.vzz.raw"
    [ "$2" = w ] && rm -f "$DIR/out.lz4" "$DIR/out.vzz" "$DIR/out.vzz_off"
    a=$(now); sh -c "$1" >/dev/null 2>&1; b=$(now)
    echo "$b - $a" | bc -l
  done | sort -n | sed -n 2p
}
LZ4W="lz4 -q -f --fast=17 '$DIR/in' '$DIR/out.lz4'"
VZW="'$VZDD' if='$DIR/in' of='$DIR/out.vzz' bs=1M"
LZ4R="lz4 -q -d -f '$DIR/out.lz4' '$DIR/out.lz4.raw'"
VZR="'$VZDD' if='$DIR/out.vzz' of='$DIR/out.vzz.raw' bs=1M"
# Interleaved so that a drift of the machine hits both.
w_lz4=$(t3 "$LZ4W" w); w_vz=$(t3 "$VZW" w)
sh -c "$LZ4W"; sh -c "$VZW" 2>/dev/null
r_lz4=$(t3 "$LZ4R" r); r_vz=$(t3 "$VZR" r)
sh -c "$VZR" 2>/dev/null
cmp "$DIR/in" "$DIR/out.vzz.raw"
s_lz4=$(stat -c %s "$DIR/out.lz4"); s_vz=$(stat -c %s "$DIR/out.vzz")
printf 'write %d MiB  vzdd %6.3fs  lz4 %6.3fs  ratio lz4/vzdd %.2f\n' "$MIB" "$w_vz" "$w_lz4" "$(echo "$w_lz4 / $w_vz" | bc -l)"
printf 'read  %d MiB  vzdd %6.3fs  lz4 -d %6.3fs  ratio lz4/vzdd %.2f\n' "$MIB" "$r_vz" "$r_lz4" "$(echo "$r_lz4 / $r_vz" | bc -l)"
printf 'size  vzz %d  lz4 %d  ratio vzz/lz4 %.4f\n' "$s_vz" "$s_lz4" "$(echo "$s_vz / $s_lz4" | bc -l)"
