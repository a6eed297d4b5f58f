#!/bin/bash
# The 32-bit targets: big-endian MIPS (tests under qemu-mips through
# binfmt_misc) and i686 (tests natively on the x86_64 kernel), each built
# over the libraries scripts/cross-deps.sh builds for it, and a static MIPS
# vzdd whose results must match the native build's byte for byte.
#   scripts/cross.sh [NATIVE_VZDD]     (default build/test/src/opt/vzdd/vzdd)
# VZ_CROSS_ROOT holds the built libraries (default /opt/vzcross), kept
# between runs; JOBS defaults to the number of processors.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
jobs=${JOBS:-$(nproc)}
root=${VZ_CROSS_ROOT:-/opt/vzcross}
native=${1:-build/test/src/opt/vzdd/vzdd}
t_start=$(date +%s)
trap 'echo "cross: failed at line $LINENO: $BASH_COMMAND" >&2' ERR

step() { echo "cross: $* ($(($(date +%s) - t_start)) s)"; }

install_packages() {
  # What the cross builds need beyond scripts/deps.sh: compilers, the
  # emulator, GoogleTest's sources and what the source packages build with.
  local pkgs="g++-mips-linux-gnu g++-i686-linux-gnu libatomic1-mips-cross qemu-user-static
              googletest dpkg-dev autoconf automake libtool autopoint gettext pkg-config
              cmake ninja-build libc6-i386 file"
  local missing=()
  for p in $pkgs; do
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    step "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

register_qemu() {
  # The tests start MIPS programs themselves (vzdd, death tests, helpers):
  # the kernel must hand them to qemu. The F flag opens the emulator now,
  # so it works in other mount namespaces too.
  local bm=/proc/sys/fs/binfmt_misc
  [ -e $bm/register ] || mount -t binfmt_misc binfmt_misc $bm
  [ -e $bm/qemu-mips ] || cat /usr/lib/binfmt.d/qemu-mips.conf > $bm/register
  grep -q enabled $bm/qemu-mips
}

build_deps() {
  local targets=() pids=() t
  for t in mips-linux-gnu i686-linux-gnu; do
    scripts/cross-deps.sh built $t "$root/$t" || targets+=("$t")
  done
  [ ${#targets[@]} -gt 0 ] || return 0
  # apt (its sources, lists and downloads) once, before anything runs in
  # parallel: two apt calls at once fail on its locks.
  scripts/cross-deps.sh fetch
  # Both at once: each is mostly single-threaded configure runs.
  for t in "${targets[@]}"; do
    JOBS=$(( (jobs + 1) / 2 )) scripts/cross-deps.sh $t "$root/$t" &
    pids+=($!)
  done
  local rc=0
  for t in "${pids[@]}"; do wait "$t" || rc=1; done
  return $rc
}

configure() {  # build dir, triple, cmake options...
  local dir=$1 triple=$2; shift 2
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-$triple.cmake" \
    -DVZ_CROSS_PREFIX="$root/$triple" "$@" >/dev/null
}

# Tests that qemu-user itself breaks, skipped on MIPS only (they pass on
# i686, which runs natively):
#  - connect's SO_ERROR comes back as the host's errno, untranslated, so
#    a refused connection is not told apart (ECONNREFUSED is 111 on the
#    host, 146 on MIPS);
#  - uname reports the guest machine while the tests compare it with the
#    host's uname program;
#  - with its standard input closed, the emulated program finds the file
#    descriptor qemu opened for the executable in its place.
#  - a fork while other threads run and SIGCHLD arrives can leave the child
#    stuck inside qemu's own locks.
#  - directory positions: the 64-bit kernel hands qemu ext4's 64-bit hashed
#    offsets, which a 32-bit telldir cuts (a 32-bit kernel gives 32-bit
#    ones), so a listing resumed with seekdir loses entries.
#  - the process list: /proc/PID/cmdline of an emulated program shows the
#    words qemu was started with, not the guest's own argument strings, so
#    the guest's overwriting of its secrets cannot be seen there.
mips_skip='^(OsSocket\.ConnectToClosedPortIsRefused|NetOpen\.RefusedLocations|SockCli\.FailuresCarryTheirCodeAndText|SockProxyPeers\.RefusalsAreToldApart|OsSysinfo\.InfoMatchesUname|OsSysinfo\.ArchOfThisMachine|VzddCopy\.ClosedStandardInputFails|OsCmdReaper\.StatusesSurviveTheReaper|SdDir\.ListingsInBothForms|VzddRemote\.SecretsLeaveTheProcessList)$'

run_suites() {
  ctest --test-dir build/mips -j "$jobs" --output-on-failure -E "$mips_skip"
  step "mips suite passed"
  ctest --test-dir build/i686 -j "$jobs" --output-on-failure
  step "i686 suite passed"
}

# The static MIPS vzdd against the native one: copies (plain, past 4 GiB,
# resumed), digests, the files of our own formats (write caches, vzz
# images) that each build reads from the other, and the remote protocol.
check_static() {
  local mips=$src/build/mips-static/src/opt/vzdd/vzdd nat
  nat=$(realpath "$native")
  local kind
  kind=$(file -b "$mips")
  [[ $kind == *MSB*MIPS*"statically linked"* ]] || { echo "cross: $mips is $kind"; return 1; }
  local w
  w=$(mktemp -d)
  trap 'rm -rf "$w"' RETURN
  cd "$w"
  # Noise, zeros and text: stored, sparse and packed blocks alike.
  { head -c 2000000 /dev/urandom; head -c 2000000 /dev/zero; seq -f 'vzdd cross check %g' 60000; } > in
  local b want out
  for b in "$mips" "$nat"; do
    "$b" if=in of=copy status=md5 > md5.out 2>/dev/null
    cmp in copy
    "$b" if=in of=/dev/null status=sha1 > sha1.out 2>/dev/null
    # A 64-bit offset on a 32-bit build: data past 4 GiB in a sparse file.
    "$b" if=in of=far seek=5000000000 oflag=seek_bytes status=none
    cmp in far 0 5000000000
    rm -f far
    head -c 3000000 in > part
    "$b" if=in of=part conv=resume status=md5 > resume.out 2>/dev/null
    cmp in part
    cat md5.out sha1.out resume.out > "results.$([ "$b" = "$mips" ] && echo mips || echo native)"
  done
  # Block sizes, skips, seeks and counts as GNU dd takes them, into a
  # file that already holds data.
  local args
  for args in "bs=4096 skip=3 count=100 seek=7" "ibs=1000 obs=3000 skip=5 count=777" \
              "bs=1M count=2 seek=3" "bs=512 skip=9000 seek=11 conv=notrunc"; do
    cp in ours; cp in theirs
    # shellcheck disable=SC2086
    "$mips" if=in of=ours $args status=none
    # shellcheck disable=SC2086
    dd if=in of=theirs $args status=none
    cmp ours theirs
  done
  want="MD5: $(md5sum < in | cut -d' ' -f1)
SHA1: $(sha1sum < in | cut -d' ' -f1)
MD5: $(md5sum < in | cut -d' ' -f1)"
  for out in results.*; do
    [ "$(cat "$out")" = "$want" ] || { echo "cross: $out differs from md5sum/sha1sum:"; cat "$out"; return 1; }
  done
  # Write caches ("VZI1" files and their projects): what one byte order
  # writes the other reads, over an unchanged source.
  head -c 3145728 /dev/urandom > base
  cp base base.orig
  head -c 102400 /dev/urandom > patch
  cp base want.img
  dd if=patch of=want.img bs=512 seek=3000 conv=notrunc status=none
  local wr rd
  for wr in "$mips" "$nat"; do
    for rd in "$mips" "$nat"; do
      rm -f c.cache c.vzi view
      "$wr" if=patch "of=base?wcache=c.cache" bs=512 seek=3000 conv=notrunc status=none
      "$rd" "if=base?wcache=c.cache" of=view status=none
      cmp view want.img
      cmp base base.orig
    done
  done
  # vzz images the same way.
  for wr in "$mips" "$nat"; do
    for rd in "$mips" "$nat"; do
      rm -f img.vzz back
      "$wr" if=in of=img.vzz status=none
      "$rd" if=img.vzz of=back status=none
      cmp in back
    done
  done
  check_remote "$mips" "$nat" "$w"
  cd "$src"
  step "static mips vzdd matches the native build"
}

# The remote protocol between byte orders: each vzdd against the stand-in
# disk server of each build, pulling (plain and into a vzz image, whose
# blocks travel packed) and pushing.
check_remote() {  # mips vzdd, native vzdd, work dir
  local stubs=("$src/build/mips/tests/vzsd_stub" "$(dirname "$2")/../../../tests/vzsd_stub")
  local stub cl url pid port i
  for stub in "${stubs[@]}"; do
    rm -f port
    "$stub" --user cross:Cross-pw-1 > port 2> stub.log &
    pid=$!
    for i in $(seq 300); do [ -s port ] && break; sleep 0.1; done
    port=$(cat port)
    [ -n "$port" ] || { echo "cross: $stub did not start"; cat stub.log; kill $pid; return 1; }
    url="vzp://cross:Cross-pw-1@127.0.0.1:$port$3"
    for cl in "$1" "$2"; do
      rm -f pull push img.vzz back
      "$cl" "if=$url/in" of=pull status=none
      cmp in pull
      "$cl" if=in "of=$url/push" status=none
      cmp in push
      "$cl" "if=$url/in" of=img.vzz status=none
      "$cl" if=img.vzz of=back status=none
      cmp in back
    done
    kill $pid
    wait $pid || true
  done
}

install_packages
step "packages ready"
build_deps
step "libraries ready"
register_qemu
if [ ! -x "$native" ]; then
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/test -j "$jobs" --target vzdd
fi
# The native suites' optimisation without their debug information: a
# quarter less compile and link time, and failures read from the output.
configure build/mips mips-linux-gnu -DCMAKE_BUILD_TYPE=Release
configure build/i686 i686-linux-gnu -DCMAKE_BUILD_TYPE=Release
configure build/mips-static mips-linux-gnu -DCMAKE_BUILD_TYPE=Release -DVZ_STATIC=ON -DVZ_TESTS=OFF
for d in build/mips build/i686 build/mips-static; do
  cmake --build $d -j "$jobs" > "$d/build.log" 2>&1 || { tail -60 "$d/build.log"; exit 1; }
  step "$d built"
done
run_suites
check_static
step "done"
