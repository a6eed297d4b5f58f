#!/bin/sh
# Reading a file of mixed data (half noise, half word text; 1 GiB by
# default) from the stand-in disk server over loopback TCP with the remote
# protocol (2 MiB requests, LZ4-packed, one request at a time; the
# stand-in packs straight into its replies), against
# socat sending the same file over loopback TCP into a file, in the same
# run. farm-bench times the two in turn and prints the median ratio A/B,
# protocol over socat (below 1: the protocol is faster than the raw stream). Both
# outputs are checked against the input. CODEC=none sends the data plain.
# Usage: [CODEC=lz4|none] bench/vzsd_vs_socat.sh [BUILD_DIR] [MIB] [DIR]
#        (build/test, 1024, /dev/shm; the build needs the tests for vzsd_stub)
set -eu
BUILD=${1:-build/test}
MIB=${2:-1024}
BASE=${3:-/dev/shm}
cmake --build "$BUILD" --target vzsd_stub bench_vzsd_read bench_mixed_data >/dev/null
DIR=$(mktemp -d "$BASE/vz_bench_vzsd_XXXXXX")
STUB=
SINK=
cleanup() {
  [ -n "$STUB" ] && kill "$STUB" 2>/dev/null
  [ -n "$SINK" ] && kill "$SINK" 2>/dev/null
  rm -rf "$DIR"
}
trap cleanup EXIT
"$BUILD/bench/bench_mixed_data" "$MIB" >"$DIR/in"
"$BUILD/tests/vzsd_stub" --user bench:Bench-pw-1 >"$DIR/port" 2>"$DIR/stub.log" &
STUB=$!
for i in 1 2 3 4 5 6 7 8 9 10; do [ -s "$DIR/port" ] && break; sleep 0.2; done
PORT=$(cat "$DIR/port")
SPORT=$((PORT + 1))
# The sink takes each sender's stream into the file, as the reader does.
socat -u -b 2097152 TCP-LISTEN:$SPORT,bind=127.0.0.1,reuseaddr,fork OPEN:$DIR/out.socat,creat,trunc &
SINK=$!
sleep 0.3
VZ="$BUILD/bench/bench_vzsd_read $PORT bench Bench-pw-1 $DIR/in $DIR/out.vz 2097152 ${CODEC:-lz4}"
SOC="socat -u -b 2097152 OPEN:$DIR/in TCP:127.0.0.1:$SPORT"
farm-bench -n 5 --timeout 600 --vs "$SOC" -- $VZ
cmp "$DIR/in" "$DIR/out.vz"
sleep 0.5
cmp "$DIR/in" "$DIR/out.socat"
echo "outputs match the input"
