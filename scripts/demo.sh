#!/bin/sh
# The main job that `make run` shows: image a 64 MiB "disk" (a file of
# random and compressible bytes) into a compressed vzz image with digests on
# the fly, read the image back, and check the copy byte for byte, the
# digests against md5sum and sha1sum, and a hash run against sha256sum.
set -eu
VZDD=$(realpath "${1:-build/release/src/opt/vzdd/vzdd}")
DIR=$(mktemp -d /tmp/vzdd_demo_XXXXXX)
trap 'rm -rf "$DIR"' EXIT

# Half noise, half text: a disk that compresses in parts.
head -c 33554432 /dev/urandom >"$DIR/disk.img"
yes "vzdd demo: a line of text that packs well" | head -c 33554432 >>"$DIR/disk.img"

run() {  # words...: one vzdd run, its output shown, a failure ends the demo
    echo "== vzdd $*"
    (cd "$DIR" && "$VZDD" "$@") >"$DIR/out" 2>"$DIR/err" || {
        st=$?; cat "$DIR/out" "$DIR/err"; echo "vzdd failed with status $st"; exit 1; }
    cat "$DIR/err" "$DIR/out"
}
field() {  # name: the hex digest vzdd printed under that name
    grep -a -o "^$1: [0-9a-f]*" "$DIR/out" | head -1 | sed "s/.*: //"
}

run if=disk.img of=disk.vzz bs=1M status=md5,sha1
md5=$(field MD5)
sha1=$(field SHA1)
run if=disk.vzz of=copy.img bs=1M
run if=disk.img hash_mode=sha256
sha256=$(field SHA256)

cmp "$DIR/disk.img" "$DIR/copy.img"
[ "$md5" = "$(md5sum "$DIR/disk.img" | cut -d' ' -f1)" ] || { echo "MD5 differs from md5sum"; exit 1; }
[ "$sha1" = "$(sha1sum "$DIR/disk.img" | cut -d' ' -f1)" ] || { echo "SHA1 differs from sha1sum"; exit 1; }
[ "$sha256" = "$(sha256sum "$DIR/disk.img" | cut -d' ' -f1)" ] || { echo "SHA256 differs from sha256sum"; exit 1; }
echo "== image $(stat -c %s "$DIR/disk.vzz") bytes for $(stat -c %s "$DIR/disk.img"); read back identical;" \
     "MD5, SHA1 and SHA256 agree with md5sum, sha1sum and sha256sum"
