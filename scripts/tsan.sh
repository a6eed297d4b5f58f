#!/bin/bash
# Builds the threaded parts under ThreadSanitizer in build/tsan and runs their
# tests (engine, thread pool, cipher pool, log, poller, threads, crash
# handler) each as one whole binary, then threaded jobs of the tool: hashing,
# the cipher pool, remote copies through the stand-in server, an overlay and
# a SIGUSR1 summary during a copy. Any report fails the run.
# Usage: scripts/tsan.sh [JOBS]   (default 6)
set -euo pipefail
JOBS=${1:-6}
cd "$(dirname "$0")/.."
ROOT=$PWD
B=build/tsan
TESTS=(test_dd test_dd_diff test_thread_pool test_crypt_bs2 test_log2 test_log2_file test_log2_net
  test_log2_out test_os_poller test_sock_event test_os_thread test_os_panic)

cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_TSAN=ON >/dev/null
cmake --build "$B" -j "$JOBS" --target vzdd vzsd_stub "${TESTS[@]}"

# Death tests fork a process with threads; the malloc tests ask for sizes
# that must fail rather than abort; no second of sleep at every exit.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 die_after_fork=0 atexit_sleep_ms=0 \
allocator_may_return_null=1 suppressions=$ROOT/scripts/tsan.supp"

# A thread cancelled inside a blocking call (the sleep of these two tests'
# threads) leaves the run-time's view of it wrong: it then reports the
# record's hand-over, ordered by one atomic word, as a race. Cancelling is
# what they test, so they stay out of this run rather than a suppression
# covering the thread module.
declare -A FILTER=([test_os_thread]='-OsThread.CancelledThreadRunsItsEndSteps:OsThread.WaitKillExitCancelsAThreadThatNeverEnds')

fail=0
for t in "${TESTS[@]}"; do
  log="$B/tsan-$t.log"
  if "$B/tests/$t" --gtest_filter="${FILTER[$t]:-*}" >"$log" 2>&1 && ! grep -q "ThreadSanitizer" "$log"; then
    echo "tsan: $t ok"
  else
    echo "tsan: $t FAILED (see $log)"
    grep -m1 -A12 "WARNING: ThreadSanitizer\|ERROR: ThreadSanitizer" "$log" || tail -5 "$log"
    fail=1
  fi
done

# ---- jobs of the tool ----
W=$(mktemp -d /tmp/vzdd_tsan_XXXXXX)
STUB_PID=
cleanup() {
  if [ -n "$STUB_PID" ]; then kill "$STUB_PID" 2>/dev/null || true; wait "$STUB_PID" 2>/dev/null || true; fi
  rm -rf "$W"
}
trap cleanup EXIT
V=$ROOT/$B/src/opt/vzdd/vzdd
KEY=3c1d5e7f90a2b4c6d8e0f1a3b5c7d9eb0d2f4163859a7bcde0f1234567890abc
head -c $((24 << 20)) /dev/urandom >"$W/src"
truncate -s 4M "$W/disk.img"
head -c $((256 << 10)) /dev/urandom >"$W/new.img"

"$ROOT/$B/tests/vzsd_stub" --user alice:Pw-7 >"$W/port" 2>"$W/stub.err" &
STUB_PID=$!
for _ in $(seq 50); do [ -s "$W/port" ] && break; sleep 0.1; done
PORT=$(head -1 "$W/port" | tr -dc 0-9)
R="vzp://alice:Pw-7@127.0.0.1:$PORT$W"

n=0
job() {
  n=$((n + 1))
  local log="$W/job$n.log"
  if (cd "$W" && "$V" "$@") >"$log" 2>&1 && ! grep -q "ThreadSanitizer" "$log"; then
    echo "tsan: vzdd $* ok"
  else
    echo "tsan: vzdd $* FAILED"
    grep -m1 -A12 "ThreadSanitizer" "$log" || tail -5 "$log"
    fail=1
  fi
}
job if=src of=o1 bs=1M status=md5
job if=src hash_mode=sha512,psha1,sha256,xxh3,md5
job if=src "of=enc.img?alg=aes&key=$KEY" bs=1M
job "if=enc.img?alg=aes&key=$KEY" of=back bs=64k
job if=src "of=$R/remote" bs=1M
job "if=$R/remote" of=o2 bs=256K status=sha1
job "if=$R/remote" of=o3 bs=3M
job if=new.img "of=disk.img?wcache=cache.vzi" bs=64k seek=10
job "if=disk.img?wcache=cache.vzi" of=o4 bs=64k
cmp -s "$W/src" "$W/o1" && cmp -s "$W/src" "$W/back" && cmp -s "$W/src" "$W/o2" && cmp -s "$W/src" "$W/o3" \
  || { echo "tsan: a copy differs from its source"; fail=1; }

# A summary asked for while the worker shows its progress.
(cd "$W" && "$V" if=/dev/zero of=/dev/null bs=4k count=1500000) >"$W/usr1.log" 2>&1 &
pid=$!
for _ in 1 2 3 4 5 6 7 8; do sleep 0.4; kill -USR1 "$pid" 2>/dev/null || true; done
rc=0
wait "$pid" || rc=$?
if [ "$rc" != 0 ] || grep -q "ThreadSanitizer" "$W/usr1.log"; then
  echo "tsan: SIGUSR1 summary FAILED"; grep -m1 -A12 "ThreadSanitizer" "$W/usr1.log"; fail=1
else
  echo "tsan: SIGUSR1 summary ok"
fi

kill "$STUB_PID" 2>/dev/null || true
wait "$STUB_PID" 2>/dev/null || true
if grep -q "ThreadSanitizer" "$W/stub.err"; then
  echo "tsan: vzsd_stub FAILED"; grep -m1 -A12 "ThreadSanitizer" "$W/stub.err"; fail=1
fi
STUB_PID=
exit $fail
