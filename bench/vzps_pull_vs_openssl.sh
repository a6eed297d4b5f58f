#!/bin/sh
# Pulling a file of noise (1 GiB by default) over TLS 1.2 on loopback: the
# tool copying it from the stand-in disk server (vzdd if=vzps://...
# pack=none bs=2M, certificate and name checked) against openssl s_client
# fetching the same file from openssl s_server -WWW with the same checks,
# each side on the suite it prefers. Both write into a file in the same
# folder. Runs alternate, A B A B, and the medians give the time ratio A/B
# (the goal is at most 1.5). Prints the suite each side settled on and
# checks both outputs against the input.
# Usage: bench/vzps_pull_vs_openssl.sh [BUILD_DIR] [MIB] [DIR] [RUNS]
#        (build/test, 1024, /dev/shm, 5; the build needs the tests for vzsd_stub)
set -eu
BUILD=${1:-build/test}
MIB=${2:-1024}
BASE=${3:-/dev/shm}
RUNS=${4:-5}
cmake --build "$BUILD" --target vzdd vzsd_stub >/dev/null
DIR=$(mktemp -d "$BASE/vz_bench_vzps_XXXXXX")
STUB=
PEER=
cleanup() {
  [ -n "$STUB" ] && kill "$STUB" 2>/dev/null
  [ -n "$PEER" ] && kill "$PEER" 2>/dev/null
  rm -rf "$DIR"
}
trap cleanup EXIT
cd "$DIR"
EC="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -x509 $EC -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca </dev/null >/dev/null 2>&1
openssl req -new $EC -keyout srv.key -out srv.csr -subj /CN=localhost </dev/null >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost\n' >ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext \
  </dev/null >/dev/null 2>&1
head -c $((MIB * 1048576)) /dev/urandom >data
cd - >/dev/null

"$BUILD/tests/vzsd_stub" --tls "$DIR/srv.pem" "$DIR/srv.key" --user bench:Bench-pw-1 >"$DIR/port" \
  2>"$DIR/stub.log" &
STUB=$!
for i in 1 2 3 4 5 6 7 8 9 10; do [ -s "$DIR/port" ] && break; sleep 0.2; done
PORT=$(cat "$DIR/port")
PPORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$DIR" && exec openssl s_server -quiet -WWW -tls1_2 -accept "127.0.0.1:$PPORT" -cert srv.pem -key srv.key \
  </dev/null >/dev/null 2>"$DIR/peer.log") &
PEER=$!
sleep 0.5

VZ="$BUILD/src/opt/vzdd/vzdd"
export VZ_SSL_CA_FILE="$DIR/ca.pem"
run_ours() {
  "$VZ" "if=vzps://bench:Bench-pw-1@localhost:$PORT$DIR/data?pack=none" "of=$DIR/out.vz" bs=2M status=none
}
run_peer() {
  printf 'GET /data HTTP/1.0\r\n\r\n' |
    openssl s_client -quiet -tls1_2 -connect "127.0.0.1:$PPORT" -servername localhost -CAfile "$DIR/ca.pem" \
      -verify_return_error -verify_hostname localhost >"$DIR/out.peer" 2>/dev/null
}
now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
run_ours; run_peer   # warm-up
: >"$DIR/t.a"
: >"$DIR/t.b"
i=0
while [ $i -lt "$RUNS" ]; do
  t0=$(now); run_ours; t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$DIR/t.a"
  t0=$(now); run_peer; t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$DIR/t.b"
  i=$((i + 1))
done
a=$(median <"$DIR/t.a")
b=$(median <"$DIR/t.b")
ours_suite=$(VZ_SH_DBG=1 "$VZ" "if=vzps://bench:Bench-pw-1@localhost:$PORT$DIR/data?pack=none" of=/dev/null \
  count=1 bs=64k status=none 2>&1 | grep -o 'Cipher=\[[^]]*\]' | head -1)
peer_suite=$(openssl s_client -tls1_2 -connect "127.0.0.1:$PPORT" -CAfile "$DIR/ca.pem" </dev/null 2>/dev/null |
  grep -o 'Cipher is [^ ]*' | head -1)
printf 'vzps pull %d MiB, %s  vzdd %6.3fs [%s]  openssl %6.3fs [%s]  time A/B %.2f\n' "$MIB" "$BASE" "$a" \
  "$ours_suite" "$b" "$peer_suite" "$(echo "$a / $b" | bc -l)"
cmp "$DIR/data" "$DIR/out.vz"
tail -c $((MIB * 1048576)) "$DIR/out.peer" | cmp "$DIR/data" -
echo "outputs match the input"
