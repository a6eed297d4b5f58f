#!/bin/sh
# Reading VHD images: vzdd if=IMAGE of=raw against qemu-img convert -O raw of
# the same image, fixed and dynamic, in the same run, the image in the page
# cache. Medians of 5 runs each, taken in turn, and the ratio vzdd/qemu-img
# of the times (at most 2 wanted, about 1 aimed at); both outputs are
# compared with the source. qemu-img is told the format: it takes a fixed VHD,
# which has no head, for raw.
# vzdd syncs its output before it ends; qemu-img is asked to flush its own
# (-t writeback: its default cache mode, "unsafe", never flushes). The
# work folder is BENCH_DIR (default /tmp; /dev/shm for a memory file system).
# Usage: bench/vhd_read_vs_qemu.sh [BUILD_DIR] [MiB]   (build/release, 256)
set -eu
BUILD=${1:-build/release}
MIB=${2:-256}
cmake --build "$BUILD" --target vzdd >/dev/null
VZDD="$(cd "$(dirname "$BUILD/src/opt/vzdd/vzdd")" && pwd)/vzdd"
DIR=$(mktemp -d "${BENCH_DIR:-/tmp}/vz_bench_vhd_XXXXXX")
trap 'rm -rf "$DIR"' EXIT
python3 - "$DIR/src" "$MIB" <<'PY'
import os, sys
text = (b"the quick brown fox jumps over the lazy dog 0123456789\n" * 20000)[:1 << 20]
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        m = i % 4
        f.write(os.urandom(1 << 20) if m == 0 else bytes(1 << 20) if m == 1 else text)
PY
now() { date +%s.%N; }
median() { sort -n | sed -n 3p; }
run_vz() { rm -f "$DIR/vz.raw"; t0=$(now); "$VZDD" if="$1" of="$DIR/vz.raw" bs=1M 2>/dev/null; t1=$(now); echo "$t1 - $t0" | bc -l; }
run_q() { rm -f "$DIR/q.raw"; t0=$(now); qemu-img convert -t writeback -f vpc -O raw "$1" "$DIR/q.raw"; t1=$(now); echo "$t1 - $t0" | bc -l; }
for sub in dynamic fixed; do
  IMG="$DIR/$sub.vhd"
  qemu-img convert -f raw -O vpc -o "subformat=$sub,force_size=on" "$DIR/src" "$IMG"
  cat "$IMG" >/dev/null
  : >"$DIR/t.vz"; : >"$DIR/t.q"
  for i in 1 2 3 4 5; do run_vz "$IMG" >>"$DIR/t.vz"; run_q "$IMG" >>"$DIR/t.q"; done
  ours=$(median <"$DIR/t.vz")
  peer=$(median <"$DIR/t.q")
  cmp "$DIR/vz.raw" "$DIR/src"
  cmp "$DIR/q.raw" "$DIR/src"
  printf 'read vhd %-8s %s MiB: vzdd %7.3fs  qemu-img %7.3fs  ratio vzdd/qemu-img %.2f\n' "$sub" "$MIB" "$ours" \
    "$peer" "$(echo "$ours / $peer" | bc -l)"
  rm -f "$IMG"
done
