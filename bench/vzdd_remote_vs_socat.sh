#!/bin/sh
# The tool copying a file from the stand-in disk server over loopback TCP
# (vzdd if=vzp://... of=FILE bs=2M) against socat moving the same file over
# loopback TCP into a file: a socat sender reads it, a socat receiver writes
# it, and the run ends when the receiver has written the last byte. Both
# read the same warm file and write (truncating) an output in the same
# folder. Runs alternate, A B A B, and the medians give the speed ratios:
#   1. plain transfer (pack=none) over socat, mixed data (half noise): the
#      protocol's own cost; 0.80 or more meets the goal
#   2. LZ4 transfer over socat, of the same mixed data, for reference
#   3. LZ4 over plain transfer of data that packs well (zeros and text):
#      above 1.00 means LZ4 makes the copy faster
#   4. the same as 3 over a link held to 1 Gbit/s by a relay
#      (bench/rate_relay.py), at most 512 MiB: where the link, not memory,
#      bounds the copy
# Every output is checked against its input.
# Usage: bench/vzdd_remote_vs_socat.sh [BUILD_DIR] [MIB] [DIR] [RUNS]
#        (build/release, 2048, /dev/shm, 5; a build with tests, for vzsd_stub)
set -eu
BUILD=${1:-build/release}
MIB=${2:-2048}
BASE=${3:-/dev/shm}
RUNS=${4:-5}
cmake --build "$BUILD" --target vzdd vzsd_stub bench_mixed_data >/dev/null
DIR=$(mktemp -d "$BASE/vz_bench_remote_XXXXXX")
STUB=
RELAY=
cleanup() {
  [ -n "$STUB" ] && kill "$STUB" 2>/dev/null
  [ -n "$RELAY" ] && kill "$RELAY" 2>/dev/null
  rm -rf "$DIR"
}
trap cleanup EXIT
"$BUILD/bench/bench_mixed_data" "$MIB" >"$DIR/mixed"
"$BUILD/tests/vzsd_stub" --user bench:Bench-pw-1 >"$DIR/port" 2>"$DIR/stub.log" &
STUB=$!
for i in 1 2 3 4 5 6 7 8 9 10; do [ -s "$DIR/port" ] && break; sleep 0.2; done
PORT=$(cat "$DIR/port")
VZ="$BUILD/src/opt/vzdd/vzdd"
SRV="vzp://bench:Bench-pw-1@127.0.0.1:$PORT$DIR"

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# socat IN OUT: the file IN through a loopback connection into OUT.
socat_copy() {
  p=$(free_port)
  socat -u -b 2097152 TCP-LISTEN:"$p",bind=127.0.0.1,reuseaddr OPEN:"$2",creat,trunc &
  rx=$!
  socat -u -b 2097152 OPEN:"$1" TCP:127.0.0.1:"$p",retry=400,interval=0.005
  wait "$rx"
}

vz_copy() {
  "$VZ" "if=${4:-$SRV}/$1?pack=$2" "of=$3" bs=2M status=none
}

# pair NAME A_CMD B_CMD: RUNS alternating timings; prints both medians and
# the speed of A over the speed of B.
pair() {
  : >"$DIR/t.a"
  : >"$DIR/t.b"
  i=0
  while [ $i -lt "$RUNS" ]; do
    t0=$(now); eval "$2"; t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$DIR/t.a"
    t0=$(now); eval "$3"; t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$DIR/t.b"
    i=$((i + 1))
  done
  a=$(median <"$DIR/t.a")
  b=$(median <"$DIR/t.b")
  printf '%s: %d MiB, %s  A %6.3fs  B %6.3fs  speed A/B %.2f\n' \
    "$1" "$MIB" "$BASE" "$a" "$b" "$(echo "$b / $a" | bc -l)"
}

pair "1. vzdd pack=none / socat" "vz_copy mixed none $DIR/out.vz" "socat_copy $DIR/mixed $DIR/out.socat"
cmp "$DIR/mixed" "$DIR/out.vz"
cmp "$DIR/mixed" "$DIR/out.socat"
pair "2. vzdd pack=lz4 / socat" "vz_copy mixed lz4 $DIR/out.vz" "socat_copy $DIR/mixed $DIR/out.socat"
cmp "$DIR/mixed" "$DIR/out.vz"
# At most three copies of the data at a time (the folder may be memory).
rm -f "$DIR/mixed" "$DIR/out.vz" "$DIR/out.socat"
"$BUILD/bench/bench_mixed_data" "$MIB" sparse >"$DIR/sparse"
pair "3. vzdd pack=lz4 / pack=none, data that packs well" "vz_copy sparse lz4 $DIR/out.vz" \
  "vz_copy sparse none $DIR/out.plain"
cmp "$DIR/sparse" "$DIR/out.vz"
cmp "$DIR/sparse" "$DIR/out.plain"
rm -f "$DIR/sparse" "$DIR/out.vz" "$DIR/out.plain"
SLOW_MIB=$((MIB < 512 ? MIB : 512))
"$BUILD/bench/bench_mixed_data" "$SLOW_MIB" sparse >"$DIR/sparse"
python3 "$(dirname "$0")/rate_relay.py" "$PORT" 125 >"$DIR/relay.port" &
RELAY=$!
for i in 1 2 3 4 5 6 7 8 9 10; do [ -s "$DIR/relay.port" ] && break; sleep 0.2; done
SLOW="vzp://bench:Bench-pw-1@127.0.0.1:$(cat "$DIR/relay.port")$DIR"
MIB=$SLOW_MIB
pair "4. vzdd pack=lz4 / pack=none, data that packs well, 1 Gbit/s link" \
  "vz_copy sparse lz4 $DIR/out.vz $SLOW" "vz_copy sparse none $DIR/out.plain $SLOW"
cmp "$DIR/sparse" "$DIR/out.vz"
cmp "$DIR/sparse" "$DIR/out.plain"
echo "outputs match their inputs"
