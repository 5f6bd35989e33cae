#!/usr/bin/env bash
# The data path of the FUSE library beside tmpfs: fio with direct I/O on one file through the
# in-memory file system mounted by the library, and the same jobs on tmpfs, reported as bandwidths
# and their ratio. This is the ceiling every later layer of the mount client is measured against.
#
# Jobs, in this order on each side: a sequential write of a new file and a sequential overwrite of
# it (1 MiB blocks), a sequential read (1 MiB blocks), then 4 KiB random reads and writes within it.
# New-file writes also measure how fast the file system finds fresh memory, so the overwrite is
# what the library itself allows.
#
# Usage: fuselib/bench/memfs_fio_bench.sh [path/to/fuselib_memfs] [-- memfs options...]
#   (default: build/fuselib/fuselib_memfs). FUSELIB_BENCH_SIZE sets the file size (1G),
#   FUSELIB_BENCH_RANDOM_S the run time of each random job (5), FUSELIB_BENCH_REPEAT how often each
#   job runs, the best run counting (1; more on a busy machine). The memory file system is mounted
#   with FUSELIB_BENCH_OPTIONS (max_background=64: a large direct request is split into requests of
#   max_write bytes that the kernel sends at once, up to max_background of them) and with its file
#   memory made ready beforehand; options after "--" come last and win, e.g. "-- -o no_splice_read"
#   to receive every request by read(2), or "-- -o max_write=262144".
# Needs root, /dev/fuse, fio and python3. Everything it mounts is unmounted on exit.
set -euo pipefail

memfs=build/fuselib/fuselib_memfs
if [ $# -gt 0 ] && [ "$1" != -- ]; then memfs=$1; shift; fi
[ $# -gt 0 ] && [ "$1" = -- ] && shift
memfs_options=("$@")
size=${FUSELIB_BENCH_SIZE:-1G}
random_s=${FUSELIB_BENCH_RANDOM_S:-5}
repeat=${FUSELIB_BENCH_REPEAT:-1}
bench_options=${FUSELIB_BENCH_OPTIONS-max_background=64}
bench_options+=${bench_options:+,}prefault_mib=$(( $(numfmt --from=iec "$size") / 1048576 + 16 ))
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
"$memfs" -f -o "$bench_options" "${memfs_options[@]}" "$fuse_dir" &
memfs_pid=$!
for _ in $(seq 100); do mountpoint -q "$fuse_dir" && break; sleep 0.1; done
mountpoint -q "$fuse_dir" || { echo "the memory file system did not mount" >&2; exit 1; }

# Prints the best bandwidth in MiB/s of $repeat runs of one fio job on the file bench.dat in
# directory $1.
#   $2: fio's rw (write, read, randread, randwrite), $3: block size, $4: run time in seconds or
#   empty for one pass over the file, $5: "new" to write a new file each time.
bandwidth() {
  local dir=$1 rw=$2 bs=$3 runtime=$4 fresh=$5 direction=write best=0 bw
  case $rw in *read) direction=read ;; esac
  local timing=()
  [ -n "$runtime" ] && timing=(--time_based --runtime="$runtime")
  for _ in $(seq "$repeat"); do
    [ "$fresh" = new ] && rm -f "$dir/bench.dat"
    bw=$(fio --name="$rw" --filename="$dir/bench.dat" --size="$size" --bs="$bs" --rw="$rw" --direct=1 \
           --ioengine=psync --fallocate=none --randrepeat=0 "${timing[@]}" --output-format=json |
         python3 -c "import json,sys; j=json.load(sys.stdin)['jobs'][0]['$direction']; print('%.0f' % (j['bw'] / 1024.0))")
    [ "$bw" -gt "$best" ] && best=$bw
  done
  echo "$best"
}

# name, fio rw, block size, run time, goal (least ratio to tmpfs); "seq write" starts from a file
# that does not exist.
jobs=(
  "seq write|write|1M||"
  "overwrite|write|1M||0.50"
  "seq read|read|1M||0.50"
  "4k rand read|randread|4k|$random_s|0.25"
  "4k rand write|randwrite|4k|$random_s|0.25"
)

printf '%-14s %12s %12s %8s %6s\n' "job ($size)" "fuse MiB/s" "tmpfs MiB/s" "ratio" "goal"
for job in "${jobs[@]}"; do
  IFS='|' read -r name rw bs runtime goal <<<"$job"
  fresh=
  [ "$name" = "seq write" ] && fresh=new
  fuse_bw=$(bandwidth "$fuse_dir" "$rw" "$bs" "$runtime" "$fresh")
  tmpfs_bw=$(bandwidth "$tmpfs_dir" "$rw" "$bs" "$runtime" "$fresh")
  ratio=$(python3 -c "print('%.2f' % ($fuse_bw / max($tmpfs_bw, 1)))")
  printf '%-14s %12s %12s %8s %6s\n' "$name" "$fuse_bw" "$tmpfs_bw" "$ratio" "$goal"
done
