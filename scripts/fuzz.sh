#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a while, seeded
# from the cases of the mutation tests.
# Usage: scripts/fuzz.sh [SECONDS]   (default 60 per target)
set -eu
SECS=${1:-60}
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVZ_FUZZ=ON -DVZ_TESTS=OFF >/dev/null
cmake --build build/fuzz --target fuzz_vzz
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test --target test_vzz_fuzz
CORPUS=build/fuzz/corpus_vzz
mkdir -p "$CORPUS"
VZ_FUZZ_SEEDS="$CORPUS" build/test/tests/test_vzz_fuzz --gtest_filter='*Seeds*' >/dev/null 2>&1
build/fuzz/tests/fuzz/fuzz_vzz -max_total_time="$SECS" -max_len=8192 -rss_limit_mb=2048 \
  -print_final_stats=1 "$CORPUS"
cmake --build build/fuzz --target fuzz_vzsd
cmake --build build/test --target test_vzsd_fuzz
CORPUS=build/fuzz/corpus_vzsd
mkdir -p "$CORPUS"
VZ_FUZZ_SEEDS="$CORPUS" build/test/tests/test_vzsd_fuzz --gtest_filter='*Seeds*' >/dev/null 2>&1
build/fuzz/tests/fuzz/fuzz_vzsd -max_total_time="$SECS" -max_len=4096 -rss_limit_mb=2048 \
  -print_final_stats=1 "$CORPUS"
cmake --build build/fuzz --target fuzz_vhd
CORPUS=build/fuzz/corpus_vhd
mkdir -p "$CORPUS"
# Seeds: small dynamic and fixed images from qemu-img.
head -c 300000 /dev/urandom >"$CORPUS/seed.raw"
qemu-img convert -f raw -O vpc -o subformat=dynamic "$CORPUS/seed.raw" "$CORPUS/seed_dyn.vhd"
qemu-img convert -f raw -O vpc -o subformat=fixed "$CORPUS/seed.raw" "$CORPUS/seed_fix.vhd"
rm -f "$CORPUS/seed.raw"
build/fuzz/tests/fuzz/fuzz_vhd -max_total_time="$SECS" -max_len=400000 -rss_limit_mb=2048 \
  -print_final_stats=1 "$CORPUS"
