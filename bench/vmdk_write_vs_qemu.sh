#!/bin/sh
# Writing a stream-optimised VMDK: vzdd against qemu-img convert -O vmdk
# -o subformat=streamOptimized in the same run, from the same mixed data in
# the page cache. qemu-img deflates at zlib's default level, so vzdd runs at
# pack_level=6 for the like-for-like figure, and at its default level too.
# Medians of 3 runs, speed-ups qemu/vzdd, and qemu-img compare of both images.
# Usage: bench/vmdk_write_vs_qemu.sh [BUILD_DIR] [MiB]   (build/release, 1024)
set -eu
BUILD=${1:-build/release}
MIB=${2:-1024}
cmake --build "$BUILD" --target vzdd >/dev/null
VZDD="$(cd "$(dirname "$BUILD/src/opt/vzdd/vzdd")" && pwd)/vzdd"
DIR=$(mktemp -d /tmp/vz_bench_vmdk_XXXXXX)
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
run_vz() { rm -f "$DIR/v$1.vmdk"; t0=$(now); "$VZDD" if="$DIR/src" "of=$DIR/v$1.vmdk?pack_level=$1" bs=1M 2>/dev/null; sync; t1=$(now); echo "$t1 - $t0" | bc -l; }
run_qemu() { rm -f "$DIR/q.vmdk"; t0=$(now); qemu-img convert -f raw -O vmdk -o subformat=streamOptimized "$DIR/src" "$DIR/q.vmdk"; sync; t1=$(now); echo "$t1 - $t0" | bc -l; }
peer=$( (run_qemu; run_qemu; run_qemu) | median)
l6=$( (run_vz 6; run_vz 6; run_vz 6) | median)
l1=$( (run_vz 1; run_vz 1; run_vz 1) | median)
l0=$( (run_vz 0; run_vz 0; run_vz 0) | median)
for img in v6 v1 v0 q; do qemu-img compare -q -f vmdk -F raw "$DIR/$img.vmdk" "$DIR/src"; done
size() { stat -c %s "$DIR/$1.vmdk"; }
printf 'VMDK stream write %s MiB: qemu-img %7.3fs (%s bytes)\n' "$MIB" "$peer" "$(size q)"
for l in 6 1 0; do
  eval t=\$l$l
  printf '  vzdd pack_level=%s %7.3fs (%s bytes)  speed-up %.2f x\n' "$l" "$t" "$(size v$l)" "$(echo "$peer / $t" | bc -l)"
done
