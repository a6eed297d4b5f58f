#!/bin/sh
# MD5 and SHA-256 of one file in one run: the stream hashing context with
# the digests side by side on the pools, the same on one thread, and dc3dd
# (hash=md5 hash=sha256) in the same run. Prints the times and the speed
# ratios (pool/one thread, pool/dc3dd; above 1 means faster); the digests
# must agree with md5sum and sha256sum.
# Usage: bench/hash_side_by_side.sh [BUILD_DIR] [SIZE_MIB]   (build/release, 2048)
set -eu
BUILD=${1:-build/release}
MIB=${2:-2048}
BIN="$BUILD/bench/bench_file_hash"
command -v dc3dd >/dev/null || apt-get install -y dc3dd >/dev/null
cmake --build "$BUILD" --target bench_file_hash >/dev/null
FILE=$(mktemp /tmp/vz_bench_XXXXXX)
OUT=$(mktemp -d /tmp/vz_bench_out_XXXXXX)
trap 'rm -rf "$FILE" "$OUT"' EXIT
head -c $((MIB * 1048576)) /dev/urandom >"$FILE"
cat "$FILE" >/dev/null

now() { date +%s.%N; }
timed() { t0=$(now); sh -c "$1" >"$2" 2>&1; t1=$(now); echo "$t1 - $t0" | bc; }

pool=$(timed "$BIN md5,sha256 $FILE" "$OUT/pool")
one=$(timed "$BIN md5,sha256 $FILE one" "$OUT/one")
dc=$(timed "dc3dd if=$FILE of=/dev/null hash=md5 hash=sha256" "$OUT/dc3dd")
md5=$(md5sum "$FILE" | cut -d' ' -f1)
sha=$(sha256sum "$FILE" | cut -d' ' -f1)
for f in pool one; do
    grep -q "md5 $md5" "$OUT/$f" && grep -q "sha256 $sha" "$OUT/$f" || {
        echo "$f: DIGESTS DIFFER" >&2; exit 1; }
done
printf 'md5+sha256 %d MiB: pool %.3fs  one thread %.3fs  dc3dd %.3fs\n' "$MIB" "$pool" "$one" "$dc"
printf 'speed ratio pool/one thread %.2f  pool/dc3dd %.2f\n' \
    "$(echo "$one / $pool" | bc -l)" "$(echo "$dc / $pool" | bc -l)"
