#!/bin/sh
# A copy into an enciphered output ("alg"/"key") against the same copy into
# a plain one, in the same run, same block size, on the same file system.
# Prints each time and the ratio plain/enciphered (the enciphered copy's
# share of the plain copy's speed; 1 means as fast), and checks that the
# enciphered image reads back to the source.
# Usage: [TMPDIR=/dev/shm] bench/copy_cipher.sh [BUILD_DIR] [BS] [MIB]
#        (default build/release, 1M, 1024; TMPDIR=/dev/shm times the copy without the disk)
set -eu
BUILD=${1:-build/release}
BS=${2:-1M}
MIB=${3:-1024}
cmake --build "$BUILD" --target vzdd >/dev/null
VZDD="$BUILD/src/opt/vzdd/vzdd"
DIR=$(mktemp -d "${TMPDIR:-/tmp}/vz_bench_cipher_XXXXXX")
trap 'rm -rf "$DIR"' EXIT
KEY=5f0e1d2c3b4a69788796a5b4c3d2e1f000112233445566778899aabbccddeeff
head -c $((MIB * 1048576)) /dev/urandom >"$DIR/src"

now() { date +%s.%N; }
cat "$DIR/src" >/dev/null
t0=$(now); "$VZDD" if="$DIR/src" of="$DIR/plain" bs="$BS" 2>/dev/null; sync "$DIR/plain"; t1=$(now)
rm -f "$DIR/plain"
cat "$DIR/src" >/dev/null
t2=$(now); "$VZDD" if="$DIR/src" "of=$DIR/enc?alg=aes&key=$KEY" bs="$BS" 2>/dev/null; sync "$DIR/enc"; t3=$(now)
"$VZDD" "if=$DIR/enc?alg=aes&key=$KEY" of="$DIR/back" bs="$BS" 2>/dev/null
cmp "$DIR/src" "$DIR/back"
plain=$(echo "$t1 - $t0" | bc -l); enc=$(echo "$t3 - $t2" | bc -l)
printf 'copy %s MiB bs=%s  plain %6.3fs  enciphered %6.3fs  ratio %.2f\n' "$MIB" "$BS" "$plain" "$enc" \
    "$(echo "$plain / $enc" | bc -l)"
