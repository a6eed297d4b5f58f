#!/bin/sh
# Mutates every image kind for a while under AddressSanitizer + UBSan: each
# mutant is read through the block layer (test_vzdd_image_mutation).
# Usage: scripts/image_fuzz.sh [SECONDS]   (default 60 per kind)
set -eu
SECS=${1:-60}
JOBS=${JOBS:-6}
cd "$(dirname "$0")/.."
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$JOBS" --target vzdd test_vzdd_image_mutation
VZ_IMAGE_FUZZ_SECS="$SECS" ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 build/asan/tests/test_vzdd_image_mutation
