#!/bin/sh
# The sector cipher against openssl in the same run, on the same N
# processors (taskset): a 1 MiB buffer enciphered again and again on the
# cipher's pool against `openssl speed -evp aes-256-xts -multi N` (ratio
# ours/openssl, above 1 means faster), then one 2 GiB buffer in memory
# against a memcpy of it (ratio cipher/memcpy, below 1 means faster).
# Usage: bench/cipher_vs_openssl.sh [BUILD_DIR] [N] [SECONDS]
#        (default build/release, all processors, 3 seconds)
set -eu
BUILD=${1:-build/release}
N=${2:-$(nproc)}
SECS=${3:-3}
BIN="$BUILD/bench/bench_cipher"
cmake --build "$BUILD" --target bench_cipher >/dev/null
CPUS="0-$((N - 1))"

peer=$(taskset -c "$CPUS" openssl speed -evp aes-256-xts -multi "$N" -bytes 1048576 -seconds "$SECS" 2>/dev/null |
    awk '/^AES-256-XTS/ { v = $2; sub(/k$/, "", v); printf "%.0f", v * 1000 }')
ours=$(taskset -c "$CPUS" "$BIN" cache "$SECS" | awk '{ print $(NF - 1) }')
printf 'cipher 1 MiB on %s processors  ours %6.2f GB/s  openssl -multi %s %6.2f GB/s  ratio %.2f\n' \
    "$N" "$(echo "$ours / 1000000000" | bc -l)" "$N" "$(echo "$peer / 1000000000" | bc -l)" \
    "$(echo "$ours / $peer" | bc -l)"
taskset -c "$CPUS" "$BIN" mem 2048
