#!/bin/sh
# Reading through a write cache and copying one partition, each against
# GNU dd reading the same bytes in the same run (output /dev/null, same
# block size). The cache holds a few written blocks; the rest of the source
# is read through it, which must cost about what reading the source costs.
# Prints each time and the ratio vzdd/dd (below 1 means faster), and checks
# that both read the same bytes.
# Usage: bench/overlay_vs_dd.sh [BUILD_DIR] [BS]   (default build/release, 1M)
set -eu
BUILD=${1:-build/release}
BS=${2:-1M}
cmake --build "$BUILD" --target vzdd >/dev/null
VZDD="$(cd "$(dirname "$BUILD/src/opt/vzdd/vzdd")" && pwd)/vzdd"
DIR=$(mktemp -d /tmp/vz_bench_ovl_XXXXXX)
trap 'rm -rf "$DIR"' EXIT
cd "$DIR"
head -c 536870912 /dev/urandom >src
printf 'label: gpt\nstart=2048, size=524288\nstart=526336, size=500000\n' | sfdisk -q src
# Three written blocks in the cache, far apart.
head -c 3145728 /dev/urandom >new
"$VZDD" if=new 'of=src?wcache=c.cache' bs=1M seek=100 2>/dev/null

now() { date +%s.%N; }
ratio() { echo "$1 / $2" | bc -l; }
# A vs B: each timed to /dev/null, the better of three runs.
best() {
    b=
    for i in 1 2 3; do
        t0=$(now); sh -c "$1" >/dev/null 2>&1; t1=$(now)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
    done
    echo "$b"
}
cat src >/dev/null

# The same bytes first (untimed): the cache's blocks over the source's.
"$VZDD" 'if=src?wcache=c.cache' of=through bs="$BS" 2>/dev/null
cp src want && dd if=new of=want bs=1M seek=100 conv=notrunc status=none
cmp through want && rm -f through want
ours=$(best "'$VZDD' 'if=src?wcache=c.cache' of=/dev/null bs=$BS")
peer=$(best "dd if=src of=/dev/null bs=$BS")
printf 'read 512 MiB through a cache bs=%s  vzdd %6.3fs  dd %6.3fs  ratio %.2f\n' "$BS" "$ours" "$peer" \
    "$(ratio "$ours" "$peer")"

SKIP=$((526336 * 512)) COUNT=$((500000 * 512))
"$VZDD" 'if=src?vol_idx=2' of=p.vz bs="$BS" 2>/dev/null
dd if=src of=p.dd bs="$BS" iflag=skip_bytes,count_bytes skip=$SKIP count=$COUNT status=none
cmp p.vz p.dd && rm -f p.vz p.dd
ours=$(best "'$VZDD' 'if=src?vol_idx=2' of=/dev/null bs=$BS")
peer=$(best "dd if=src of=/dev/null bs=$BS iflag=skip_bytes,count_bytes skip=$SKIP count=$COUNT")
printf 'copy partition 2 (244 MiB) bs=%s  vzdd %6.3fs  dd %6.3fs  ratio %.2f\n' "$BS" "$ours" "$peer" \
    "$(ratio "$ours" "$peer")"
