#!/usr/bin/env bash
# The checks are strings run by eval: their variables expand there, not here.
# shellcheck disable=SC2016,SC2034,SC2317
# The README's main job, run twice: the first run starts the store and mounts, the second finds
# both in place; a file put in the store reads back through the mount. Exit 77 = skipped.
#
#   run_main_script_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: mounting needs root"
  exit 77
fi
if ! [ -c /dev/fuse ] || ! [ -r /dev/fuse ] || ! [ -w /dev/fuse ]; then
  echo "skipped: /dev/fuse is not usable"
  exit 77
fi

work=$(mktemp -d /tmp/run_main_script_test.XXXXXX)
export TOVRA_STATE_DIR=$work/state
export TOVRA_BUILD_DIR=$build_dir
mountpoint=$work/mnt

cleanup() {
  if findmnt --mountpoint "$mountpoint" > /dev/null 2>&1; then
    umount -l "$mountpoint"
  fi
  if [ -f "$TOVRA_STATE_DIR/store.pid" ]; then
    kill "$(cat "$TOVRA_STATE_DIR/store.pid")" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failed=0
check() {
  if ! eval "$1"; then
    echo "FAILED: $1"
    failed=1
  fi
}

run() {
  timeout -k 5 300 bash "$source_dir/scripts/run-main.sh" "$mountpoint" > "$work/out" 2>&1
  status=$?
  cat "$work/out"
  return "$status"
}

check 'run'
check 'grep -q "started the local zobs store" "$work/out"'
check 'grep -q "is mounted on" "$work/out"'
check 'grep -q "Unmount:  umount $mountpoint" "$work/out"'
check '[ "$(findmnt -n -o FSTYPE --mountpoint "$mountpoint")" = fuse.rozoduduru ]'
check '[ "$(stat -c %a "$TOVRA_STATE_DIR/client.conf")" = 600 ]'
secret=$(sed -n 's/^--zobs_access_key_secret=//p' "$TOVRA_STATE_DIR/client.conf")
check '[ -n "$secret" ] && ! grep -qF "$secret" "$work/out"'
check '! grep -qaF "$secret" "/proc/$(cat "$TOVRA_STATE_DIR/store.pid")/cmdline"'

printf '%s\n' '{"cmd": "put", "bucket": "bucket", "key": "hello.txt", "data": "hello\n"}' > "$TOVRA_STATE_DIR/store.in"
for _ in $(seq 50); do
  [ "$(wc -l < "$TOVRA_STATE_DIR/store.out")" -ge 2 ] && break
  sleep 0.1
done
check '[ "$(timeout 10 cat "$mountpoint/hello.txt")" = hello ]'
check 'timeout 10 ls "$mountpoint" | grep -qx hello.txt'

check 'run'
check 'grep -q "store is already running" "$work/out"'
check 'grep -q "is already mounted" "$work/out"'

exit $failed
