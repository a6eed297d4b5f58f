#!/bin/sh
# SHA-256, SHA-512, SM3 and XXH3-128 over one file: ours against the peer
# tool in the same run (openssl dgst, xxhsum -H2), taking turns, the best
# of RUNS each. Prints both times and the speed ratio peer/ours (1.00 means
# as fast as the peer, above 1 faster); the digests must agree.
# Usage: bench/hash_digests.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
#        (defaults build/release, 1024, 5)
set -eu
BUILD=${1:-build/release}
MIB=${2:-1024}
RUNS=${3:-5}
BIN="$BUILD/bench/bench_hash"
cmake --build "$BUILD" --target bench_hash >/dev/null
FILE=$(mktemp /tmp/vz_bench_XXXXXX)
OUT=$(mktemp -d /tmp/vz_bench_out_XXXXXX)
trap 'rm -rf "$FILE" "$OUT"' EXIT
head -c $((MIB * 1048576)) /dev/urandom >"$FILE"

now() { date +%s.%N; }
# seconds of one run; the digest (first hex word of the output) into $2
timed() {
    t0=$(now)
    sh -c "$1" 2>/dev/null | sed 's/.*= //' | cut -d' ' -f1 >"$2"
    t1=$(now)
    echo "$t1 - $t0" | bc
}
best() { # best of RUNS, ours and peer in turn
    ours_best=999999; peer_best=999999
    i=0
    while [ $i -lt "$RUNS" ]; do
        t=$(timed "$1" "$OUT/ours"); ours_best=$(echo "if ($t < $ours_best) $t else $ours_best" | bc)
        t=$(timed "$2" "$OUT/peer"); peer_best=$(echo "if ($t < $peer_best) $t else $peer_best" | bc)
        i=$((i + 1))
    done
}
cat "$FILE" >/dev/null
for alg in sha256 sha512 sm3 xxh3; do
    case $alg in
    xxh3) peer="xxhsum -H2 $FILE"; pname="xxhsum -H2" ;;
    *) peer="openssl dgst -$alg $FILE"; pname="openssl dgst -$alg" ;;
    esac
    best "$BIN $alg $FILE" "$peer"
    if ! cmp -s "$OUT/ours" "$OUT/peer"; then
        echo "$alg: DIGESTS DIFFER" >&2
        exit 1
    fi
    printf '%-7s ours %6.3fs  %-20s %6.3fs  speed ratio %.2f\n' "$alg" "$ours_best" "$pname" \
        "$peer_best" "$(echo "$peer_best / $ours_best" | bc -l)"
done
