#!/bin/sh
# hash_mode=md5,sha256 of the built tool against dc3dd hash=md5 hash=sha256
# on the same file, in the same run: A B A B, the median of each, and the
# speed ratio dc3dd/vzdd (above 1: vzdd is faster). Both tools' digests must
# equal md5sum's and sha256sum's.
# Usage: bench/hash_mode_vs_dc3dd.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
#        (defaults build/release, 2048, 5)
set -eu
BUILD=${1:-build/release}
MIB=${2:-2048}
RUNS=${3:-5}
command -v dc3dd >/dev/null || apt-get install -y dc3dd >/dev/null
cmake --build "$BUILD" --target vzdd >/dev/null
VZDD="$BUILD/src/opt/vzdd/vzdd"
TMP=${VZ_BENCH_TMP:-/dev/shm}
DIR=$(mktemp -d "$TMP/vz_bench_hash_XXXXXX")
trap 'rm -rf "$DIR"' EXIT
head -c $((MIB * 1048576)) /dev/urandom >"$DIR/src"

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: >"$DIR/t.vz"
: >"$DIR/t.dc"
i=0
while [ $i -lt "$RUNS" ]; do
    t0=$(now); "$VZDD" if="$DIR/src" hash_mode=md5,sha256 status=none >"$DIR/vz.out"; t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$DIR/t.vz"
    t0=$(now); dc3dd if="$DIR/src" of=/dev/null hash=md5 hash=sha256 >"$DIR/dc.out" 2>&1; t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$DIR/t.dc"
    i=$((i + 1))
done
md5=$(md5sum <"$DIR/src" | cut -d' ' -f1)
sha=$(sha256sum <"$DIR/src" | cut -d' ' -f1)
grep -q "MD5: $md5" "$DIR/vz.out" && grep -q "SHA256: $sha" "$DIR/vz.out" || { echo "vzdd: DIGESTS DIFFER" >&2; exit 1; }
grep -q "$md5" "$DIR/dc.out" && grep -q "$sha" "$DIR/dc.out" || { echo "dc3dd: DIGESTS DIFFER" >&2; exit 1; }
ours=$(median <"$DIR/t.vz")
peer=$(median <"$DIR/t.dc")
printf 'md5+sha256 %d MiB on %s: vzdd %.3fs  dc3dd %.3fs  speed ratio dc3dd/vzdd %.2f\n' \
    "$MIB" "$TMP" "$ours" "$peer" "$(echo "$peer / $ours" | bc -l)"
