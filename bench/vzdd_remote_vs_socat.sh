#!/bin/sh
# The tool copying a file from the stand-in disk server over loopback TCP
# (vzdd if=vzp://... of=FILE, bs=2M) against socat sending the same file
# over loopback TCP into a file, in the same run; then the same copy of
# data that packs well (zeros and text) with LZ4 transfer against the
# same copy sent plain. farm-bench times each pair in turn and prints the
# median ratio A/B of wall times:
#   1. plain transfer (pack=none) over socat: the protocol's own cost;
#      at most 1.25 means at least 0.8 x socat's speed
#   2. LZ4 transfer over socat, of the mixed data (half noise), for
#      reference: the server packs on one thread
#   3. LZ4 over plain transfer of data that packs well: below 1 means
#      LZ4 makes the copy faster
# Every output is checked against its input.
# Usage: bench/vzdd_remote_vs_socat.sh [BUILD_DIR] [MIB] [DIR] [RUNS]
#        (build/test, 2048, /dev/shm, 5; the build needs the tests for vzsd_stub)
set -eu
BUILD=${1:-build/test}
MIB=${2:-2048}
BASE=${3:-/dev/shm}
RUNS=${4:-5}
cmake --build "$BUILD" --target vzdd vzsd_stub bench_mixed_data >/dev/null
DIR=$(mktemp -d "$BASE/vz_bench_remote_XXXXXX")
STUB=
SINK=
cleanup() {
  [ -n "$STUB" ] && kill "$STUB" 2>/dev/null
  [ -n "$SINK" ] && kill "$SINK" 2>/dev/null
  rm -rf "$DIR"
}
trap cleanup EXIT
"$BUILD/bench/bench_mixed_data" "$MIB" >"$DIR/mixed"
"$BUILD/tests/vzsd_stub" --user bench:Bench-pw-1 >"$DIR/port" 2>"$DIR/stub.log" &
STUB=$!
for i in 1 2 3 4 5 6 7 8 9 10; do [ -s "$DIR/port" ] && break; sleep 0.2; done
PORT=$(cat "$DIR/port")
SPORT=$((PORT + 1))
socat -u -b 2097152 TCP-LISTEN:$SPORT,bind=127.0.0.1,reuseaddr,fork OPEN:$DIR/out.socat,creat,trunc &
SINK=$!
sleep 0.3
VZ="$BUILD/src/opt/vzdd/vzdd"
SRV="vzp://bench:Bench-pw-1@127.0.0.1:$PORT$DIR"
T=$((RUNS * 60 + 60))
echo "== 1. plain transfer (pack=none) / socat, $MIB MiB of mixed data"
farm-bench -n "$RUNS" --timeout "$T" --vs "socat -u -b 2097152 OPEN:$DIR/mixed TCP:127.0.0.1:$SPORT" -- \
  "$VZ" "if=$SRV/mixed?pack=none" "of=$DIR/out.vz" bs=2M status=none
cmp "$DIR/mixed" "$DIR/out.vz"
sleep 0.5
cmp "$DIR/mixed" "$DIR/out.socat"
echo "== 2. LZ4 transfer / socat, $MIB MiB of mixed data"
farm-bench -n "$RUNS" --timeout "$T" --vs "socat -u -b 2097152 OPEN:$DIR/mixed TCP:127.0.0.1:$SPORT" -- \
  "$VZ" "if=$SRV/mixed?pack=lz4" "of=$DIR/out.vz" bs=2M status=none
cmp "$DIR/mixed" "$DIR/out.vz"
# At most three copies of the data at a time (the folder may be memory).
rm -f "$DIR/mixed" "$DIR/out.vz" "$DIR/out.socat"
"$BUILD/bench/bench_mixed_data" "$MIB" sparse >"$DIR/sparse"
echo "== 3. LZ4 transfer / plain transfer, $MIB MiB of data that packs well"
farm-bench -n "$RUNS" --timeout "$T" --vs "$VZ if=$SRV/sparse?pack=none of=$DIR/out.plain bs=2M status=none" -- \
  "$VZ" "if=$SRV/sparse?pack=lz4" "of=$DIR/out.vz" bs=2M status=none
cmp "$DIR/sparse" "$DIR/out.vz"
cmp "$DIR/sparse" "$DIR/out.plain"
echo "outputs match their inputs"
