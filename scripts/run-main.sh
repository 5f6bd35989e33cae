#!/usr/bin/env bash
# Runs the mount client on this machine with nothing else set up: builds rozoduduru if needed,
# starts the project's zobs test store on loopback in the background, and mounts a zobs namespace
# over that store's bucket. Run again, it finds the store and the mount already there.
#
#   bash scripts/run-main.sh [MOUNTPOINT]     (default /tmp/tovrafs-mnt)
#
# State (the store's pid and port, the flags file, cache, logs, metrics) lives in
# $TOVRA_STATE_DIR, default /tmp/tovrafs-local, a 0700 directory of root. The build directory is
# $TOVRA_BUILD_DIR, default build. Needs root and /dev/fuse.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
umask 077

fail() {
  echo "run-main: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "mounting needs root; run this as root"
[ -c /dev/fuse ] || fail "/dev/fuse is missing: load the fuse module (modprobe fuse) or, in a container, pass the device in (--device /dev/fuse)"
{ [ -r /dev/fuse ] && [ -w /dev/fuse ]; } || fail "/dev/fuse is not readable and writable"
[ -x /usr/bin/python3 ] || fail "/usr/bin/python3 is missing: run scripts/install-deps.sh first"

build=${TOVRA_BUILD_DIR:-build}
state=${TOVRA_STATE_DIR:-/tmp/tovrafs-local}
mountpoint=$(realpath -m -- "${1:-/tmp/tovrafs-mnt}")
namespace=local
bucket=bucket

if [ ! -f "$build/build.ninja" ]; then
  # shellcheck disable=SC2086 # the extra arguments are meant to be split
  cmake -S . -B "$build" -G Ninja ${TOVRA_CMAKE_ARGS:-}
fi
echo "run-main: building rozoduduru in $build"
cmake --build "$build" --target rozoduduru
binary=$top/$build/main/rozoduduru
[[ $build = /* ]] && binary=$build/main/rozoduduru

# /tmp is shared: a directory someone else made there, or a link, must not receive the keys.
[ -e "$state" ] || mkdir -p -- "$state"
{ [ -d "$state" ] && [ ! -L "$state" ]; } || fail "$state is not a directory"
[ "$(stat -c '%u %a' -- "$state")" = "0 700" ] ||
  fail "$state must be a directory of root with mode 0700; remove it or set TOVRA_STATE_DIR"
state=$(realpath -- "$state")
conf=$state/client.conf

store_pid=
store_port=
# The pid file can outlive its process and the pid be given to another program: check both the
# command line and that the port answers.
if [ -f "$state/store.pid" ] && [ -f "$state/store.port" ]; then
  pid=$(cat "$state/store.pid")
  port=$(cat "$state/store.port")
  if [[ $pid =~ ^[0-9]+$ && $port =~ ^[0-9]+$ ]] &&
     grep -qsa 'zobs_store.py' "/proc/$pid/cmdline" &&
     timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then
    store_pid=$pid
    store_port=$port
  fi
fi

is_mounted=false
fstype=$(findmnt -n -o FSTYPE --mountpoint "$mountpoint" 2>/dev/null | head -n 1 || true)
if [ -n "$fstype" ]; then
  [ "$fstype" = fuse.rozoduduru ] || fail "$mountpoint already holds a $fstype mount; choose another directory"
  is_mounted=true
fi

if [ -n "$store_pid" ]; then
  echo "run-main: the local zobs store is already running (pid $store_pid, port $store_port)"
else
  if $is_mounted; then
    fail "$mountpoint is mounted but its store is gone; run: umount $mountpoint, then run this again"
  fi
  rm -f "$state/store.pid" "$state/store.port" "$state/store.in"
  mkfifo -m 0600 "$state/store.in"
  access_key=$(od -An -tx1 -N10 /dev/urandom | tr -d ' \n')
  secret_key=$(od -An -tx1 -N20 /dev/urandom | tr -d ' \n')
  # The store ends when its input ends. Opened for reading and writing, the FIFO never ends while
  # the store itself holds it, and commands can still be written into it.
  # The keys go to the store through a 0600 file, never on its command line.
  (umask 077 && printf '%s\n%s\n' "$access_key" "$secret_key" > "$state/store.keys")
  setsid /usr/bin/python3 "$top/testing/fakes/zobs_store.py" --port 0 --bucket "$bucket" \
    --keys-file "$state/store.keys" \
    0<>"$state/store.in" >"$state/store.out" 2>"$state/store.err" &
  store_pid=$!
  for _ in $(seq 100); do
    store_port=$(head -n 1 "$state/store.out" 2>/dev/null || true)
    [[ $store_port =~ ^[0-9]+$ ]] && break
    kill -0 "$store_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! [[ $store_port =~ ^[0-9]+$ ]]; then
    kill "$store_pid" 2>/dev/null || true
    cat "$state/store.err" >&2
    fail "the local zobs store did not start"
  fi
  echo "$store_pid" > "$state/store.pid"
  echo "$store_port" > "$state/store.port"
  echo "run-main: started the local zobs store (pid $store_pid, port $store_port, bucket $bucket)"

  mkdir -p "$state/cache" "$state/log"
  {
    echo "--tovrafs_client_backend_mode=zobs"
    echo "--zobs_endpoint=http://127.0.0.1:$store_port"
    echo "--zobs_bucket_name=$bucket"
    echo "--zobs_access_key_id=$access_key"
    echo "--zobs_access_key_secret=$secret_key"
    echo "--tovrafs_client_data_cache_path=$state/cache/"
    echo "--vexlog_path=$state/log"
    # No metrics agent runs here: the metrics stay in local files.
    echo "--tovrafs_enable_metric_report=false"
    # The cache refuses to start on a device more than 85% full, counting the blocks reserved for
    # root as used (unlike df); a trial mount should still run there.
    read -r total_blocks free_blocks < <(stat -f -c '%b %a' -- "$state")
    if [ $(((total_blocks - free_blocks) * 100 / total_blocks)) -ge 80 ]; then
      echo "--tovrafs_client_data_low_safe_threshold=98"
      echo "--tovrafs_client_data_high_safe_threshold=99"
    fi
  } > "$conf.new"
  chmod 0600 "$conf.new"
  mv -f "$conf.new" "$conf"
fi

if $is_mounted; then
  timeout 10 stat -- "$mountpoint" > /dev/null 2>&1 ||
    fail "$mountpoint is mounted but does not answer (its client has ended); run: umount $mountpoint, then run this again"
  echo "run-main: $mountpoint is already mounted"
else
  mkdir -p -- "$mountpoint"
  echo "run-main: mounting namespace $namespace on $mountpoint"
  # The program forks, waits for the mount and exits 0 once it stands. The daemon keeps the
  # working directory it was started in: the state directory, not the source tree.
  if ! (cd "$state" && timeout -k 5 120 "$binary" "$mountpoint" 127.0.0.1:1 --conf="$conf" \
          --namespace_name="$namespace") > "$state/mount.out" 2>&1; then
    cat "$state/mount.out" >&2
    fail "the mount failed; the client's log is in $state/log/"
  fi
fi

cat <<EOF

Namespace $namespace (zobs mode, bucket $bucket of the local store on 127.0.0.1:$store_port) is mounted on:
  $mountpoint
Logs:     $state/log/
Metrics:  $state/log/monitor/
Flags:    $conf (mode 0600, holds the store's keys)
Unmount:  umount $mountpoint    (the client ends with its mount)
Stop the store, after unmounting: kill $store_pid    (it keeps objects in memory only)
EOF
