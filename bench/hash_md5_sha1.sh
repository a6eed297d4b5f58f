#!/bin/sh
# MD5 and SHA-1 over a 1 GiB file: ours against md5sum/sha1sum in the same
# run. Prints each time and the ratio ours/peer (below 1 means faster).
# Usage: bench/hash_md5_sha1.sh [BUILD_DIR]   (default build/release)
set -eu
BUILD=${1:-build/release}
BIN="$BUILD/bench/bench_hash"
cmake --build "$BUILD" --target bench_hash >/dev/null
FILE=$(mktemp /tmp/vz_bench_XXXXXX)
trap 'rm -f "$FILE"' EXIT
head -c 1073741824 /dev/urandom >"$FILE"

now() { date +%s.%N; }
run() { # prints the seconds one command took; its digest goes to $2
    t0=$(now); $1 "$FILE" | cut -d' ' -f1 >"$2"; t1=$(now)
    echo "$t1 - $t0" | bc
}
for alg in md5 sha1; do
    cat "$FILE" >/dev/null # same page cache state for both
    peer=$(run "${alg}sum" /tmp/vz_bench_peer.$$)
    ours=$(run "$BIN $alg" /tmp/vz_bench_ours.$$)
    if ! cmp -s /tmp/vz_bench_peer.$$ /tmp/vz_bench_ours.$$; then
        echo "$alg: DIGESTS DIFFER" >&2; exit 1
    fi
    printf '%-5s ours %6.3fs  %ssum %6.3fs  ratio %.2f\n' "$alg" "$ours" "$alg" "$peer" \
        "$(echo "$ours / $peer" | bc -l)"
done
rm -f /tmp/vz_bench_peer.$$ /tmp/vz_bench_ours.$$
