#!/bin/sh
# Writing EWF: vzdd against ewfacquire -c fast in the same run, from the
# same 2 GiB of mixed data (random, zero and text runs) in the page cache,
# the images on the same file system. Each tool's median of 3 runs, the
# speed-up ewfacquire/vzdd, and a check that both images verify.
# Usage: bench/ewf_write_vs_ewfacquire.sh [BUILD_DIR] [MiB]   (build/release, 2048)
set -eu
BUILD=${1:-build/release}
MIB=${2:-2048}
cmake --build "$BUILD" --target vzdd >/dev/null
VZDD="$(cd "$(dirname "$BUILD/src/opt/vzdd/vzdd")" && pwd)/vzdd"
DIR=$(mktemp -d /tmp/vz_bench_ewf_XXXXXX)
trap 'rm -rf "$DIR"' EXIT
python3 - "$DIR/src" "$MIB" <<'PY'
import os, sys
text = (b"the quick brown fox jumps over the lazy dog 0123456789\n" * 20000)[:1 << 20]
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        m = i % 4
        f.write(os.urandom(1 << 20) if m == 0 else bytes(1 << 20) if m == 1 else text)
PY
cat "$DIR/src" >/dev/null
now() { date +%s.%N; }
median() { sort -n | sed -n 2p; }
run_vz() { rm -f "$DIR"/v.E*; t0=$(now); "$VZDD" if="$DIR/src" "of=$DIR/v.E01?pack_level=1" bs=1M 2>/dev/null; sync; t1=$(now); echo "$t1 - $t0" | bc -l; }
run_ewf() { rm -f "$DIR"/e.E*; t0=$(now); ewfacquire -u -q -c fast -S 7TiB -t "$DIR/e" "$DIR/src" >/dev/null 2>&1; sync; t1=$(now); echo "$t1 - $t0" | bc -l; }
ours=$( (run_vz; run_vz; run_vz) | median)
peer=$( (run_ewf; run_ewf; run_ewf) | median)
ewfverify -q "$DIR/v.E01" >/dev/null
ewfverify -q "$DIR/e.E01" >/dev/null
printf 'EWF write %s MiB mixed: vzdd %7.3fs  ewfacquire -c fast %7.3fs  speed-up %.2f x\n' "$MIB" "$ours" "$peer" \
  "$(echo "$peer / $ours" | bc -l)"
