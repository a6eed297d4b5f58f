#!/bin/bash
# Builds the libraries the drivers call, for a target Debian ships a cross
# compiler for but no packages (big-endian MIPS), from Debian's own source
# packages, as static libraries under one prefix.
#   scripts/cross-deps.sh fetch               sources of every package, once
#   scripts/cross-deps.sh built TRIPLE PREFIX true when PREFIX is up to date
#   scripts/cross-deps.sh TRIPLE PREFIX       build (after fetch; no apt call)
# Only fetch touches apt (its sources, lists and downloads): run it alone,
# before any build runs beside another.
set -euo pipefail

# Debian source packages (curl needs zlib, OpenSSL and libssh2, as Debian's
# own libcurl does; the image libraries need zlib; our TLS is mbed TLS).
pkgs="zlib lz4 xxhash mbedtls openssl libssh2 curl libewf libvmdk libvhdi libsmraw libqcow"
cache=${CROSS_WORK:-/tmp/vz-cross-src}
dl=$cache/dl

ensure_sources() {
  # deb-src entries for the release the machine runs. The entry alone is not
  # enough: its lists may be missing (a machine cleaned, or an entry left by
  # an earlier run), so the lists are fetched whenever no Sources index is
  # there.
  if ! grep -rqs '^Types: deb-src' /etc/apt/sources.list.d/; then
    cat > /etc/apt/sources.list.d/vz-src.sources <<'EOS'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOS
  fi
  if ! ls /var/lib/apt/lists/*_Sources* >/dev/null 2>&1; then
    apt-get update -qq
  fi
}

fetch_all() {  # every source package downloaded once into $dl
  local p have=1
  for p in $pkgs; do ls "$dl/$p"/*.dsc >/dev/null 2>&1 || have=0; done
  [ $have = 1 ] && return 0
  ensure_sources
  for p in $pkgs; do
    mkdir -p "$dl/$p"
    if ! ls "$dl/$p"/*.dsc >/dev/null 2>&1; then
      # A cut download would leave a .dsc without its tarballs: fetch into a
      # scratch folder and move it in whole.
      rm -rf "$dl/$p.part"
      mkdir -p "$dl/$p.part"
      # Lists left by an earlier run may name versions the archive no
      # longer holds: fetch them anew once and try again.
      (cd "$dl/$p.part" && apt-get source -qq -o APT::Sandbox::User=root --download-only "$p" >/dev/null) ||
        { apt-get update -qq && (cd "$dl/$p.part" && apt-get source -qq -o APT::Sandbox::User=root --download-only "$p" >/dev/null); }
      rm -rf "$dl/$p"
      mv "$dl/$p.part" "$dl/$p"
    fi
  done
  echo "cross-deps: sources ready in $dl"
}

want_stamp() {  # a change to this script builds again
  echo "$pkgs $(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)"
}

case ${1:-} in
  fetch) fetch_all; exit 0 ;;
  built) [ -f "$3/.built" ] && [ "$(cat "$3/.built")" = "$(want_stamp)" ]; exit ;;
esac

triple=$1
prefix=$2
# The prefix is emptied before a build.
case $prefix in /?*/?*) ;; *) echo "cross-deps: prefix must be an absolute path two levels deep" >&2; exit 2 ;; esac
jobs=${JOBS:-$(nproc)}
work=$cache/$triple
stamp=$prefix/.built

if [ "$(cat "$stamp" 2>/dev/null)" = "$(want_stamp)" ]; then
  echo "cross-deps: $triple already built in $prefix"
  exit 0
fi

unpack() {  # package: unpacked afresh from the downloaded source
  local p=$1
  ls "$dl/$p"/*.dsc >/dev/null 2>&1 || { echo "cross-deps: no source of $p in $dl (run: $0 fetch)" >&2; return 1; }
  # A tree left by an earlier build holds objects made with other flags.
  rm -rf "$work/$p"
  mkdir -p "$work/$p"
  (cd "$work/$p" && dpkg-source -q -x "$(ls "$dl/$p"/*.dsc | head -1)" >/dev/null 2>&1)
}

srcdir() {  # package -> prints the unpacked directory
  echo "$(find "$work/$1" -maxdepth 1 -mindepth 1 -type d | head -1)"
}

export CC=$triple-gcc CXX=$triple-g++ AR=$triple-ar RANLIB=$triple-ranlib
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
export CFLAGS="-O2 -fPIC -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
export CPPFLAGS="-I$prefix/include"
export LDFLAGS="-L$prefix/lib"
# A static libcrypto needs these after it (and 64-bit atomics are calls on
# 32-bit MIPS); configure's link tests must see them.
LIBS="-ldl -pthread"
case $triple in mips*) LIBS="$LIBS -latomic" ;; esac
export LIBS

autotools() {  # dir, configure options...
  local d=$1; shift
  cd "$d"
  ./configure -q --host="$triple" --prefix="$prefix" --enable-static --disable-shared "$@" >/dev/null
  make -s -j"$jobs" >/dev/null 2>&1 || make -j"$jobs" >/dev/null
  make -s install >/dev/null
}

build_zlib() {
  cd "$1"
  # zlib sets its own large-file flags, which the 64-bit time flag trips over.
  CFLAGS="-O2 -fPIC" CHOST=$triple ./configure --static --prefix="$prefix" >/dev/null
  make -s -j"$jobs" libz.a >/dev/null && make -s install >/dev/null
}

build_lz4() {
  cd "$1/lib"
  make -s -j"$jobs" liblz4.a >/dev/null
  install -D -m644 liblz4.a "$prefix/lib/liblz4.a"
  install -m644 lz4.h lz4hc.h lz4frame.h "$prefix/include/"
}

build_xxhash() {
  cd "$1"
  make -s -j"$jobs" libxxhash.a >/dev/null
  case $triple in
    i?86-*|x86_64-*)
      # x86 picks AVX2 or AVX-512 at run time, as Debian's own library does.
      $CC $CFLAGS -c xxh_x86dispatch.c -o xxh_x86dispatch.o
      $AR rcs libxxhash.a xxh_x86dispatch.o
      install -D -m644 xxh_x86dispatch.h "$prefix/include/xxh_x86dispatch.h" ;;
  esac
  install -D -m644 libxxhash.a "$prefix/lib/libxxhash.a"
  install -m644 xxhash.h xxh3.h "$prefix/include/"
}

build_mbedtls() {
  cmake -S "$1" -B "$1/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_C_COMPILER="$CC" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
    -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON >/dev/null
  cmake --build "$1/build" -j "$jobs" >/dev/null
  cmake --install "$1/build" >/dev/null
}

build_openssl() {
  local target
  case $triple in
    mips-*) target=linux-mips32 ;;
    i?86-*) target=linux-x86 ;;
    *) target=linux-generic32 ;;
  esac
  cd "$1"
  ./Configure "$target" no-shared no-tests --prefix="$prefix" --libdir=lib \
    --openssldir=/usr/lib/ssl >/dev/null
  make -s -j"$jobs" build_libs >/dev/null 2>&1 || make -j"$jobs" build_libs >/dev/null
  make -s install_dev >/dev/null
}

build_libssh2() {
  autotools "$1" --with-crypto=openssl --with-libssl-prefix="$prefix" \
    --disable-examples-build --with-libz --with-libz-prefix="$prefix"
}

build_curl() {
  autotools "$1" --with-openssl="$prefix" --with-libssh2="$prefix" --with-zlib="$prefix" \
    --without-libpsl --without-brotli --without-zstd --without-nghttp2 \
    --without-libidn2 --without-librtmp --disable-ldap --disable-ldaps --disable-manual \
    --enable-threaded-resolver --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt
}

build_libyal() {  # the image libraries: only the library, no tools or bindings
  # Debian's patches touch configure.ac: regenerate before configuring.
  (cd "$1" && autoreconf -fi >/dev/null 2>&1)
  autotools "$1" --without-openssl --disable-python --without-libfuse \
    --with-zlib="$prefix" --without-libbfio_tools
  true
}

build_one() {  # package: unpacked, built and installed, its output in a log
  local p=$1 d t0
  t0=$(date +%s)
  d=$(srcdir "$p")
  case $p in
    zlib) build_zlib "$d" ;;
    lz4) build_lz4 "$d" ;;
    xxhash) build_xxhash "$d" ;;
    mbedtls) build_mbedtls "$d" ;;
    openssl) build_openssl "$d" ;;
    libssh2) build_libssh2 "$d" ;;
    curl) build_curl "$d" ;;
    *) build_libyal "$d" ;;
  esac
  echo "cross-deps: $triple $p $(($(date +%s) - t0)) s"
}

run_one() {  # package: built in a process of its own, so that any failed step fails it
  # (run as the left side of || it would run with errexit off)
  ( set -e; build_one "$1" ) > "$work/$1.log" 2>&1 &
  if ! wait $!; then
    echo "cross-deps: $triple $1 failed:"
    tail -40 "$work/$1.log"
    return 1
  fi
  grep '^cross-deps:' "$work/$1.log"
}

start() {  # packages built one after the other, beside the other chains
  ( for p in "$@"; do run_one "$p" || exit 1; done ) &
  chains+=($!)
}

rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib" "$work"
for p in $pkgs; do unpack "$p"; done
# Everything needs zlib; after it the chains share the machine's jobs:
# curl needs mbed TLS and libssh2, the image libraries need only zlib.
jobs_all=$jobs
run_one zlib
chains=()
# OpenSSL is the longest way to curl: it gets every job.
jobs=$jobs_all
start openssl libssh2 curl
jobs=$(( (jobs_all + 3) / 4 ))
start lz4 xxhash mbedtls
start libewf
start libvmdk
start libvhdi
start libsmraw libqcow
failed=0
for c in "${chains[@]}"; do wait "$c" || failed=1; done
[ $failed = 0 ] || exit 1
want_stamp > "$stamp"
