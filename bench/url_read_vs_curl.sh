#!/bin/sh
# Reading a file over HTTP on loopback: vzdd if=URL of=/dev/null against
# curl -o /dev/null of the same URL, nginx serving the file from tmpfs, in
# the same run. Runs alternate, curl vzdd curl vzdd, and the medians give
# the speed ratio vzdd/curl (curl's time over vzdd's: 1.00 is as fast,
# 0.90 is the floor). A whole file is one streamed transfer at any block
# size; the copy is checked against the source once.
# Usage: bench/url_read_vs_curl.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
#        (defaults build/release, 2048, 7)
set -eu
BUILD=${1:-build/release}
MIB=${2:-2048}
RUNS=${3:-7}
cmake --build "$BUILD" --target vzdd >/dev/null
VZDD="$(cd "$BUILD" && pwd)/src/opt/vzdd/vzdd"
TMP=${VZ_BENCH_TMP:-/dev/shm}
DIR=$(mktemp -d "$TMP/vz_bench_url_XXXXXX")
NGINX_PID=
cleanup() {
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
    rm -rf "$DIR"
}
trap cleanup EXIT
head -c $((MIB * 1048576)) /dev/urandom >"$DIR/big.img"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$DIR/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $DIR/nginx.pid;
error_log $DIR/nginx.err;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $DIR/t1; proxy_temp_path $DIR/t2; fastcgi_temp_path $DIR/t3;
  uwsgi_temp_path $DIR/t4; scgi_temp_path $DIR/t5;
  sendfile on;
  server { listen 127.0.0.1:$PORT; root $DIR; }
}
EOF
nginx -c "$DIR/nginx.conf" -p "$DIR" -e "$DIR/nginx.err" &
NGINX_PID=$!
URL="http://127.0.0.1:$PORT/big.img"
i=0
until curl -s -o /dev/null -r 0-0 "$URL"; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "nginx did not start" >&2; exit 1; }
    sleep 0.05
done

"$VZDD" if="$URL" of="$DIR/copy.img" bs=4M status=none
cmp "$DIR/big.img" "$DIR/copy.img"
rm -f "$DIR/copy.img"

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for BS in 4M 64k; do
    : >"$DIR/t.curl"
    : >"$DIR/t.vz"
    i=0
    while [ $i -lt "$RUNS" ]; do
        t0=$(now); curl -s -o /dev/null "$URL"; t1=$(now)
        echo "$t1 - $t0" | bc -l >>"$DIR/t.curl"
        t0=$(now); "$VZDD" if="$URL" of=/dev/null bs="$BS" status=none; t1=$(now)
        echo "$t1 - $t0" | bc -l >>"$DIR/t.vz"
        i=$((i + 1))
    done
    peer=$(median <"$DIR/t.curl")
    ours=$(median <"$DIR/t.vz")
    printf 'http read %d MiB bs=%-3s  vzdd %6.3fs  curl %6.3fs  speed ratio vzdd/curl %.2f (floor 0.90)\n' \
        "$MIB" "$BS" "$ours" "$peer" "$(echo "$peer / $ours" | bc -l)"
done
