#!/bin/sh
# Sending 64 MiB over TLS on loopback to one OpenSSL server (socat): our client
# (net_open3 on a tcps:// URL, certificate and name checked) against
# openssl s_client sending the same file with the same checks, both on
# TLS 1.2 with ECDHE-ECDSA and AES-256-GCM, in the same run. Prints each
# time (handshake included) and the ratio ours/openssl (below 1 is faster).
# Usage: bench/tls_vs_openssl.sh [BUILD_DIR] [MiB]   (default build/release, 64)
set -eu
BUILD=${1:-build/release}
MIB=${2:-64}
cmake --build "$BUILD" --target bench_tls_send >/dev/null
OURS="$(cd "$BUILD/bench" && pwd)/bench_tls_send"
DIR=$(mktemp -d /tmp/vz_bench_tls_XXXXXX)
SRV=""
trap '[ -n "$SRV" ] && kill "$SRV" 2>/dev/null; rm -rf "$DIR"' EXIT
cd "$DIR"
EC="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -x509 $EC -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca </dev/null >/dev/null 2>&1
openssl req -new $EC -keyout srv.key -out srv.csr -subj /CN=localhost </dev/null >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost\n' >ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext \
  </dev/null >/dev/null 2>&1
head -c $((MIB * 1048576)) /dev/urandom >data
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The sink counts what each connection brought, so a client that stopped
# early cannot pass for a fast one.
socat -u -b 262144 "OPENSSL-LISTEN:$PORT,bind=127.0.0.1,reuseaddr,fork,verify=0,cert=srv.pem,key=srv.key,cipher=ECDHE-ECDSA-AES256-GCM-SHA384" \
  SYSTEM:'wc -c >>counts' </dev/null >/dev/null 2>&1 &
SRV=$!
sleep 0.5

now() { date +%s.%N; }
export VZ_SSL_CA_FILE="$DIR/ca.pem"
run_ours() { "$OURS" "tcps://localhost:$PORT/" data; }
run_peer() {
  openssl s_client -quiet -no_ign_eof -nocommands -connect "127.0.0.1:$PORT" -servername localhost -CAfile ca.pem \
    -verify_return_error -verify_hostname localhost -tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384 \
    <data >/dev/null 2>&1
}
run_ours; run_peer   # warm-up
best_o=""; best_p=""
for i in 1 2 3; do
  t0=$(now); run_ours; t1=$(now); run_peer; t2=$(now)
  o=$(echo "$t1 - $t0" | bc -l); p=$(echo "$t2 - $t1" | bc -l)
  if [ -z "$best_o" ] || [ "$(echo "$o < $best_o" | bc -l)" = 1 ]; then best_o=$o; fi
  if [ -z "$best_p" ] || [ "$(echo "$p < $best_p" | bc -l)" = 1 ]; then best_p=$p; fi
done
sleep 0.3
if [ "$(sort -u counts)" != "$((MIB * 1048576))" ]; then
  echo "a client did not deliver all bytes:" >&2; cat counts >&2; exit 1
fi
printf 'tls send %d MiB  ours %6.3fs  openssl s_client %6.3fs  ratio %.2f\n' "$MIB" "$best_o" "$best_p" \
  "$(echo "$best_o / $best_p" | bc -l)"
