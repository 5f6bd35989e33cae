#!/usr/bin/env bash
# Sequential write and read of one file with fio through the in-memory file system mounted by the
# FUSE library, beside the same jobs on tmpfs, reported as bandwidths and their ratio. This is the
# ceiling every later layer of the mount client is measured against.
#
# Usage: fuselib/bench/memfs_fio_bench.sh [path/to/fuselib_memfs]
#   (default: build/fuselib/fuselib_memfs). FUSELIB_BENCH_SIZE sets the file size (1G).
# Needs root, /dev/fuse, fio and python3. Everything it mounts is unmounted on exit.
set -euo pipefail

memfs=${1:-build/fuselib/fuselib_memfs}
size=${FUSELIB_BENCH_SIZE:-1G}
[ -x "$memfs" ] || { echo "no executable $memfs (build the fuselib_memfs target)" >&2; exit 1; }
command -v fio >/dev/null || { echo "fio is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/fuselib-bench-XXXXXX)
fuse_dir=$work/fuse
tmpfs_dir=$work/tmpfs
mkdir "$fuse_dir" "$tmpfs_dir"
memfs_pid=
cleanup() {
  if mountpoint -q "$fuse_dir"; then umount "$fuse_dir" || umount -l "$fuse_dir"; fi
  if [ -n "$memfs_pid" ]; then
    for _ in $(seq 50); do kill -0 "$memfs_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$memfs_pid" 2>/dev/null || true
  fi
  if mountpoint -q "$tmpfs_dir"; then umount -l "$tmpfs_dir"; fi
  rm -rf "$work"
}
trap cleanup EXIT

mount -t tmpfs -o size=4G fuselib-bench "$tmpfs_dir"
"$memfs" -f "$fuse_dir" &
memfs_pid=$!
for _ in $(seq 100); do mountpoint -q "$fuse_dir" && break; sleep 0.1; done
mountpoint -q "$fuse_dir" || { echo "the memory file system did not mount" >&2; exit 1; }

# Prints the bandwidth in MiB/s of one sequential job (write or read) on a file in directory $1.
bandwidth() {
  local dir=$1 rw=$2
  [ "$rw" = read ] && sync && (echo 3 > /proc/sys/vm/drop_caches) 2>/dev/null || true
  fio --name="seq$rw" --filename="$dir/bench.dat" --size="$size" --bs=1M --rw="$rw" --ioengine=psync \
      --fallocate=none --output-format=json |
    python3 -c "import json,sys; j=json.load(sys.stdin)['jobs'][0]['$rw']; print('%.0f' % (j['bw'] / 1024.0))"
}

printf '%-10s %12s %12s %8s\n' "job ($size)" "fuse MiB/s" "tmpfs MiB/s" "ratio"
for rw in write read; do
  fuse_bw=$(bandwidth "$fuse_dir" $rw)
  tmpfs_bw=$(bandwidth "$tmpfs_dir" $rw)
  ratio=$(python3 -c "print('%.2f' % ($fuse_bw / max($tmpfs_bw, 1)))")
  printf '%-10s %12s %12s %8s\n' "seq $rw" "$fuse_bw" "$tmpfs_bw" "$ratio"
done
