#!/bin/sh
# Reading qcow and qcow2 images: vzdd if=IMAGE of=raw against qemu-img
# convert -O raw of the same image, in the same run, the image in the page
# cache; then the reader alone: vzdd of=/dev/null against qemu-img convert
# into its null driver. Medians of 5 runs; the ratio is vzdd's time over
# qemu-img's (below 1: vzdd is faster). Outputs are compared with the source.
# vzdd syncs its output before it ends; qemu-img is asked to flush its own
# (-t writeback: its default cache mode, "unsafe", never flushes). The
# work folder is BENCH_DIR (default /tmp; /dev/shm for a memory file system).
# Usage: bench/qcow_read_vs_qemu.sh [BUILD_DIR] [MiB]   (build/release, 512)
set -eu
BUILD=${1:-build/release}
MIB=${2:-512}
cmake --build "$BUILD" --target vzdd >/dev/null
VZDD="$(cd "$(dirname "$BUILD/src/opt/vzdd/vzdd")" && pwd)/vzdd"
DIR=$(mktemp -d "${BENCH_DIR:-/tmp}/vz_bench_qcow_XXXXXX")
trap 'rm -rf "$DIR"' EXIT
# 1 MiB runs: random, zeros, text, text.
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
five() { "$@"; "$@"; "$@"; "$@"; "$@"; }
timed() { t0=$(now); "$@" >/dev/null 2>&1; t1=$(now); echo "$t1 - $t0" | bc -l; }
report() {
  printf '%-34s %s MiB: vzdd %7.3fs  qemu-img %7.3fs  ratio %.2f x\n' "$1" "$MIB" "$2" "$3" "$(echo "$2 / $3" | bc -l)"
}
for spec in "qcow2 compat=1.1 e.qcow2" "qcow2 compat=0.10 f.qcow2" "qcow2 -c g.qcow2" "qcow - h.qcow"; do
  set -- $spec
  FMT=$1
  IMG="$DIR/$3"
  case $2 in -c) OPT=-c ;; -) OPT= ;; *) OPT="-o $2" ;; esac
  # qemu-img may end 1 after a compressed qcow; its read-back below decides.
  qemu-img convert -f raw -O "$FMT" $OPT "$DIR/src" "$IMG" || true
  cat "$IMG" >/dev/null
  run_vz() { rm -f "$DIR/vz.raw"; timed "$VZDD" if="$IMG" of="$DIR/vz.raw" bs=1M; }
  run_q() { rm -f "$DIR/q.raw"; timed qemu-img convert -t writeback -f "$FMT" -O raw "$IMG" "$DIR/q.raw"; }
  peer=$(five run_q | median)
  ours=$(five run_vz | median)
  cmp "$DIR/vz.raw" "$DIR/src"
  cmp "$DIR/q.raw" "$DIR/src"
  report "read $FMT $2 to a file" "$ours" "$peer"
  run_vzn() { timed "$VZDD" if="$IMG" of=/dev/null bs=1M; }
  run_qn() { timed qemu-img convert -n -f "$FMT" "$IMG" --target-image-opts driver=null-co,size=$((MIB << 20)); }
  peer=$(five run_qn | median)
  ours=$(five run_vzn | median)
  report "read $FMT $2, reader alone" "$ours" "$peer"
  rm -f "$IMG"
done
