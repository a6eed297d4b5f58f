#!/bin/sh
# sync_mode=auto of the built tool against rsync --inplace --no-whole-file
# between the same two local files: a 2 GiB target with 1% of its 64 KiB
# blocks changed at random. Each run starts from the same damaged target
# (copied back before each tool's run, outside the timing); A B A B, the
# medians, and the speed ratio rsync/vzdd (above 1: vzdd is faster). Both
# targets must end equal to the source (cmp).
# Usage: bench/sync_vs_rsync.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
#        (defaults build/release, 2048, 3)
set -eu
BUILD=${1:-build/release}
MIB=${2:-2048}
RUNS=${3:-3}
command -v rsync >/dev/null || apt-get install -y rsync >/dev/null
cmake --build "$BUILD" --target vzdd >/dev/null
VZDD="$BUILD/src/opt/vzdd/vzdd"
TMP=${VZ_BENCH_TMP:-/dev/shm}
DIR=$(mktemp -d "$TMP/vz_bench_sync_XXXXXX")
trap 'rm -rf "$DIR"' EXIT
head -c $((MIB * 1048576)) /dev/urandom >"$DIR/src"
cp "$DIR/src" "$DIR/damaged"
# 1% of the 64 KiB blocks get 16 fresh bytes at a random place.
python3 - "$DIR/damaged" "$MIB" <<'PY'
import os, random, sys
path, mib = sys.argv[1], int(sys.argv[2])
blocks = mib * 16
random.seed(7)
with open(path, 'r+b') as f:
    for b in random.sample(range(blocks), max(1, blocks // 100)):
        f.seek(b * 65536 + random.randrange(65536 - 16))
        f.write(os.urandom(16))
PY

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: >"$DIR/t.vz"
: >"$DIR/t.rs"
i=0
while [ $i -lt "$RUNS" ]; do
    cp "$DIR/damaged" "$DIR/vz.dst"
    t0=$(now); "$VZDD" if="$DIR/src" of="$DIR/vz.dst" sync_mode=auto status=noxfer 2>"$DIR/vz.err"; t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$DIR/t.vz"
    cp "$DIR/damaged" "$DIR/rs.dst"
    t0=$(now); rsync --inplace --no-whole-file "$DIR/src" "$DIR/rs.dst"; t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$DIR/t.rs"
    i=$((i + 1))
done
cmp "$DIR/src" "$DIR/vz.dst"
cmp "$DIR/src" "$DIR/rs.dst"
ours=$(median <"$DIR/t.vz")
peer=$(median <"$DIR/t.rs")
printf 'sync %d MiB, 1%% of 64 KiB blocks changed, on %s: vzdd %.3fs (%s)  rsync %.3fs  speed ratio rsync/vzdd %.2f\n' \
    "$MIB" "$TMP" "$ours" "$(grep -o 'Sync [0-9]* ([^)]*)' "$DIR/vz.err")" "$peer" "$(echo "$peer / $ours" | bc -l)"
