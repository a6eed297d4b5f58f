#!/bin/sh
# Installs the Debian packages the build and the tests need; only what is
# missing, so a second run touches nothing.
set -eu

# Build: compiler, CMake, tests, and the libraries the drivers call.
PKGS="g++ cmake ninja-build make pkg-config libgtest-dev libgmock-dev
  zlib1g-dev liblz4-dev libxxhash-dev libmbedtls-dev libcurl4-openssl-dev
  libewf-dev libvmdk-dev libvhdi-dev libsmraw-dev libqcow-dev"
# Peers the tests run against and the servers they start on loopback.
PKGS="$PKGS coreutils diffutils openssl xxhash lz4 python3 qemu-utils ewf-tools
  fdisk gdisk parted tcpdump socat rsync nginx vsftpd openssh-server
  openssh-client tinyproxy dante-server microsocks dc3dd python3-xxhash"
# The fuzz targets (scripts/fuzz.sh) build with clang and its libFuzzer;
# scripts/tsan.sh needs GCC's ThreadSanitizer run-time.
PKGS="$PKGS clang libtsan2"

missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  echo "deps: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi
