#!/bin/sh
# Loading a large vzdd.ini (the tool's start-up reads it whole) against
# Python's configparser reading the same file, in the same run: A B A B,
# the medians, and the ratio python/vzdd (above 1: vzdd is faster). Also
# the tool with a tenth of the keys: a load in linear time takes about a
# tenth as long above the tool's own start (the "scaling" figure, ideal 10).
# Usage: bench/ini_load_vs_python.sh [BUILD_DIR] [KEYS] [RUNS]
#        (defaults build/release, 200000, 5)
set -eu
BUILD=${1:-build/release}
KEYS=${2:-200000}
RUNS=${3:-5}
cmake --build "$BUILD" --target vzdd >/dev/null
DIR=$(mktemp -d "${VZ_BENCH_TMP:-/tmp}/vz_bench_ini_XXXXXX")
trap 'rm -rf "$DIR"' EXIT
chmod 0700 "$DIR"
mkdir "$DIR/big" "$DIR/small" "$DIR/none"
for d in big small none; do cp "$BUILD/src/opt/vzdd/vzdd" "$DIR/$d/"; done
make_ini() {
    awk -v n="$1" 'BEGIN { print "[log]\nlevel=err\n[bulk]"; for (i = 0; i < n; i++) printf "key%d=value %d\n", i, i }'
}
make_ini "$KEYS" >"$DIR/big/vzdd.ini"
make_ini $((KEYS / 10)) >"$DIR/small/vzdd.ini"

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
job="if=/dev/zero of=/dev/null count=1 status=none"
for f in big small none py; do : >"$DIR/t.$f"; done
i=0
while [ $i -lt "$RUNS" ]; do
    for d in big small none; do
        t0=$(now); "$DIR/$d/vzdd" $job; t1=$(now)
        echo "$t1 - $t0" | bc -l >>"$DIR/t.$d"
    done
    t0=$(now)
    python3 -c 'import configparser, sys; c = configparser.RawConfigParser(); c.read(sys.argv[1]); assert c.has_option("bulk", "key0")' "$DIR/big/vzdd.ini"
    t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$DIR/t.py"
    i=$((i + 1))
done
big=$(median <"$DIR/t.big")
small=$(median <"$DIR/t.small")
none=$(median <"$DIR/t.none")
py=$(median <"$DIR/t.py")
printf 'vzdd.ini of %d keys: vzdd %.3fs  python configparser %.3fs  ratio python/vzdd %.2f\n' \
    "$KEYS" "$big" "$py" "$(echo "$py / $big" | bc -l)"
printf 'scaling (%d keys vs %d, above a start of %.3fs): %.1f (10 is linear)\n' \
    "$KEYS" $((KEYS / 10)) "$none" "$(echo "($big - $none) / ($small - $none)" | bc -l)"
