#!/bin/sh
# Reading images: vzdd if=IMAGE of=raw against qemu-img convert -O raw of
# the same image, for each format both read, in the same run, the image in
# the page cache. Medians of 3 runs and the speed-up qemu/vzdd per format;
# both outputs are compared with the source.
# vzdd syncs its output before it ends; qemu-img is asked to flush its own
# (-t writeback: its default cache mode, "unsafe", never flushes). The
# work folder is BENCH_DIR (default /tmp; /dev/shm for a memory file system).
# Usage: bench/image_read_vs_qemu.sh [BUILD_DIR] [MiB]   (build/release, 1024)
set -eu
BUILD=${1:-build/release}
MIB=${2:-1024}
cmake --build "$BUILD" --target vzdd >/dev/null
VZDD="$(cd "$(dirname "$BUILD/src/opt/vzdd/vzdd")" && pwd)/vzdd"
DIR=$(mktemp -d "${BENCH_DIR:-/tmp}/vz_bench_read_XXXXXX")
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
median() { sort -n | sed -n 2p; }
for spec in "vmdk subformat=monolithicSparse a.vmdk" "vmdk subformat=streamOptimized b.vmdk" \
            "vpc subformat=dynamic,force_size=on c.vhd" "vhdx subformat=dynamic d.vhdx" \
            "qcow2 cluster_size=65536 e.qcow2" "vdi static=off f.vdi"; do
  set -- $spec
  IMG="$DIR/$3"
  qemu-img convert -f raw -O "$1" -o "$2" "$DIR/src" "$IMG"
  cat "$IMG" >/dev/null
  run_vz() { rm -f "$DIR/vz.raw"; t0=$(now); "$VZDD" if="$IMG" of="$DIR/vz.raw" bs=1M 2>/dev/null; t1=$(now); echo "$t1 - $t0" | bc -l; }
  run_q() { rm -f "$DIR/q.raw"; t0=$(now); qemu-img convert -t writeback -O raw "$IMG" "$DIR/q.raw"; t1=$(now); echo "$t1 - $t0" | bc -l; }
  peer=$( (run_q; run_q; run_q) | median)
  ours=$( (run_vz; run_vz; run_vz) | median)
  cmp "$DIR/vz.raw" "$DIR/src"
  cmp "$DIR/q.raw" "$DIR/src"
  printf 'read %-26s %s MiB: vzdd %7.3fs  qemu-img %7.3fs  speed-up %.2f x\n' "$1 $2" "$MIB" "$ours" "$peer" \
    "$(echo "$peer / $ours" | bc -l)"
  rm -f "$IMG"
done
