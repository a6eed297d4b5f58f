#!/bin/sh
# Reading a file of mixed data (half noise, half word text; 1 GiB by
# default) from the stand-in disk server over loopback TCP with the remote
# protocol (2 MiB requests, LZ4-packed, one request at a time; the
# stand-in packs straight into its replies), against
# socat sending the same file over loopback TCP into a file, in the same
# run. The two run in turn, A B A B, and the medians give the time ratio
# A/B, protocol over socat (below 1: the protocol is faster than the raw
# stream). Both outputs are checked against the input. CODEC=none sends the
# data plain.
# Usage: [CODEC=lz4|none] bench/vzsd_vs_socat.sh [BUILD_DIR] [MIB] [DIR] [RUNS]
#        (build/test, 1024, /dev/shm, 5; the build needs the tests for vzsd_stub)
set -eu
BUILD=${1:-build/test}
MIB=${2:-1024}
BASE=${3:-/dev/shm}
RUNS=${4:-5}
cmake --build "$BUILD" --target vzsd_stub bench_vzsd_read bench_mixed_data >/dev/null
DIR=$(mktemp -d "$BASE/vz_bench_vzsd_XXXXXX")
STUB=
cleanup() {
  [ -n "$STUB" ] && kill "$STUB" 2>/dev/null
  rm -rf "$DIR"
}
trap cleanup EXIT
"$BUILD/bench/bench_mixed_data" "$MIB" >"$DIR/in"
"$BUILD/tests/vzsd_stub" --user bench:Bench-pw-1 >"$DIR/port" 2>"$DIR/stub.log" &
STUB=$!
for i in 1 2 3 4 5 6 7 8 9 10; do [ -s "$DIR/port" ] && break; sleep 0.2; done
PORT=$(cat "$DIR/port")
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# socat's run ends when its receiver has written the last byte into the
# file, as the reader's run does.
socat_copy() {
  p=$(free_port)
  socat -u -b 2097152 TCP-LISTEN:"$p",bind=127.0.0.1,reuseaddr OPEN:"$DIR/out.socat",creat,trunc &
  rx=$!
  socat -u -b 2097152 OPEN:"$DIR/in" TCP:127.0.0.1:"$p",retry=400,interval=0.005
  wait "$rx"
}
VZ="$BUILD/bench/bench_vzsd_read $PORT bench Bench-pw-1 $DIR/in $DIR/out.vz 2097152 ${CODEC:-lz4}"
now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
: >"$DIR/t.a"
: >"$DIR/t.b"
i=0
while [ $i -lt "$RUNS" ]; do
  t0=$(now); $VZ >/dev/null; t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$DIR/t.a"
  t0=$(now); socat_copy; t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$DIR/t.b"
  i=$((i + 1))
done
a=$(median <"$DIR/t.a")
b=$(median <"$DIR/t.b")
printf 'protocol (%s) %6.3fs  socat %6.3fs  time A/B %.2f\n' "${CODEC:-lz4}" "$a" "$b" "$(echo "$a / $b" | bc -l)"
cmp "$DIR/in" "$DIR/out.vz"
cmp "$DIR/in" "$DIR/out.socat"
echo "outputs match the input"
