#!/bin/sh
# Installs the Debian packages the build and the tests need; only what is
# missing, so a second run touches nothing.
set -eu

PKGS="g++ cmake ninja-build make pkg-config libgtest-dev libgmock-dev"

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
