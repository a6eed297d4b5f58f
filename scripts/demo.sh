#!/bin/sh
# The main job that `make run` shows: image a 64 MiB "disk" (a file of
# random bytes) into a copy with vzdd, digests on the fly, then check the
# copy byte for byte and the digests against md5sum and sha1sum.
set -eu
VZDD=${1:-build/release/src/opt/vzdd/vzdd}
DIR=$(mktemp -d /tmp/vzdd_demo_XXXXXX)
trap 'rm -rf "$DIR"' EXIT

head -c 67108864 /dev/urandom >"$DIR/disk.img"
echo "== vzdd if=disk.img of=copy.img bs=1M status=md5,sha1"
"$VZDD" if="$DIR/disk.img" of="$DIR/copy.img" bs=1M status=md5,sha1 >"$DIR/out" 2>"$DIR/err" || {
    st=$?; cat "$DIR/out" "$DIR/err"; echo "vzdd failed with status $st"; exit 1; }
cat "$DIR/err"
cat "$DIR/out"

# The digest lines carry colour escapes; compare the bare hex.
ours_md5=$(grep -a -o 'MD5: [0-9a-f]*' "$DIR/out" "$DIR/err" | head -1 | sed 's/.*MD5: //')
ours_sha1=$(grep -a -o 'SHA1: [0-9a-f]*' "$DIR/out" "$DIR/err" | head -1 | sed 's/.*SHA1: //')
peer_md5=$(md5sum "$DIR/disk.img" | cut -d' ' -f1)
peer_sha1=$(sha1sum "$DIR/disk.img" | cut -d' ' -f1)
cmp "$DIR/disk.img" "$DIR/copy.img"
[ "$ours_md5" = "$peer_md5" ] || { echo "MD5 differs from md5sum: $ours_md5 $peer_md5"; exit 1; }
[ "$ours_sha1" = "$peer_sha1" ] || { echo "SHA1 differs from sha1sum: $ours_sha1 $peer_sha1"; exit 1; }
echo "== copy identical; MD5 and SHA1 agree with md5sum and sha1sum"
