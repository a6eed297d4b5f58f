#!/bin/sh
# A copy into an enciphered output ("alg"/"key") against the same copy into
# a plain one, same block size, same file system, in turn A B A B; the
# medians give the time ratio enciphered/plain (1 means as fast; the goal is
# at most 1.15 at bs=1M and bs=64k). Checks that the enciphered image reads
# back to the source.
# Usage: [TMPDIR=/dev/shm] bench/copy_cipher.sh [BUILD_DIR] [BS] [MIB] [RUNS]
#        (default build/release, 1M, 1024, 5; TMPDIR=/dev/shm times the copy without the disk)
set -eu
BUILD=${1:-build/release}
BS=${2:-1M}
MIB=${3:-1024}
RUNS=${4:-5}
cmake --build "$BUILD" --target vzdd >/dev/null
VZDD="$BUILD/src/opt/vzdd/vzdd"
DIR=$(mktemp -d "${TMPDIR:-/tmp}/vz_bench_cipher_XXXXXX")
trap 'rm -rf "$DIR"' EXIT
KEY=5f0e1d2c3b4a69788796a5b4c3d2e1f000112233445566778899aabbccddeeff
head -c $((MIB * 1048576)) /dev/urandom >"$DIR/src"

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
run_plain() { "$VZDD" if="$DIR/src" of="$DIR/plain" bs="$BS" status=none; sync "$DIR/plain"; }
run_enc() { "$VZDD" if="$DIR/src" "of=$DIR/enc?alg=aes&key=$KEY" bs="$BS" status=none; sync "$DIR/enc"; }
run_plain; run_enc   # warm-up
: >"$DIR/t.a"
: >"$DIR/t.b"
i=0
while [ $i -lt "$RUNS" ]; do
  rm -f "$DIR/enc"
  t0=$(now); run_enc; t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$DIR/t.a"
  rm -f "$DIR/plain"
  t0=$(now); run_plain; t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$DIR/t.b"
  i=$((i + 1))
done
rm -f "$DIR/plain"
"$VZDD" "if=$DIR/enc?alg=aes&key=$KEY" of="$DIR/back" bs="$BS" status=none
cmp "$DIR/src" "$DIR/back"
a=$(median <"$DIR/t.a")
b=$(median <"$DIR/t.b")
printf 'copy %s MiB bs=%s  enciphered %6.3fs  plain %6.3fs  time enciphered/plain %.2f\n' "$MIB" "$BS" "$a" "$b" \
  "$(echo "$a / $b" | bc -l)"
