#!/usr/bin/env bash
# The mount client in zobs mode over an S3 store (s3rver on loopback), beside the store's own speed
# for the same bytes (the aws command-line client copying them to and from the same s3rver) and
# beside tmpfs, in one run, reported as figures and ratios.
#
# Jobs, in this order: a sequential write of a new file (1 MiB blocks, fio), a sequential read of
# it (1 MiB blocks; the file's page cache is dropped first), 4 KiB random reads within it for a
# fixed time, and the creation of many small files (4 KiB each, one fio job writing them one after
# another). The store's side copies the same large file up and down, and uploads the same small
# files with one recursive copy; it has no random-read counterpart.
#
# Usage: bench/mount_fio_bench.sh
#   TOVRA_BUILD_DIR (build): where rozoduduru is built (the rozoduduru target).
#   TOVRA_BENCH_SIZE_MB (256): the large file's size; TOVRA_BENCH_RANDOM_S (10): the random-read
#   run time; TOVRA_BENCH_SMALL_FILES (500): how many small files.
# Needs root, /dev/fuse, fio, awscli (Debian's /usr/bin/aws), node and the npm packages of testing/
# (scripts/install-deps.sh installs them). Everything it starts or mounts is stopped and removed
# on exit. Progress goes to standard error, the table to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
umask 077

fail() {
  echo "mount-bench: $*" >&2
  exit 1
}

build=${TOVRA_BUILD_DIR:-build}
[[ $build = /* ]] || build=$top/$build
size_mb=${TOVRA_BENCH_SIZE_MB:-256}
random_s=${TOVRA_BENCH_RANDOM_S:-10}
small_files=${TOVRA_BENCH_SMALL_FILES:-500}
binary=$build/main/rozoduduru
aws=/usr/bin/aws
python=/usr/bin/python3

[ "$(id -u)" -eq 0 ] || fail "mounting needs root; run this as root"
{ [ -r /dev/fuse ] && [ -w /dev/fuse ]; } || fail "/dev/fuse is not usable"
[ -x "$binary" ] || fail "no $binary: build the rozoduduru target first"
command -v fio >/dev/null || fail "fio is not installed (scripts/install-deps.sh)"
[ -x "$aws" ] || fail "$aws is missing: apt-get install awscli (scripts/install-deps.sh)"
command -v node >/dev/null || fail "node is not installed (scripts/install-deps.sh)"
[ -d testing/node_modules/s3rver ] || fail "s3rver is missing: run scripts/install-deps.sh"
[ -x "$python" ] || fail "$python is missing"

steps=8
step=0
progress() {
  step=$((step + 1))
  printf '[%d/%d] %s\n' "$step" "$steps" "$*" >&2
}

work=$(mktemp -d /tmp/tovra-mount-bench-XXXXXX)
mnt=$work/mnt
tmpfs_dir=$work/tmpfs
mkdir -p "$mnt" "$tmpfs_dir" "$work/cache" "$work/s3" "$work/down"
store_pid=
cleanup() {
  if mountpoint -q "$mnt"; then umount "$mnt" 2>/dev/null || umount -l "$mnt"; fi
  # The client ends with its mount; wait for it so its cache can go.
  for _ in $(seq 100); do pgrep -f -- "rozoduduru $mnt " >/dev/null || break; sleep 0.2; done
  if [ -n "$store_pid" ]; then
    exec {store_in}>&- 2>/dev/null || true
    kill "$store_pid" 2>/dev/null || true
    wait "$store_pid" 2>/dev/null || true
  fi
  if mountpoint -q "$tmpfs_dir"; then umount -l "$tmpfs_dir"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Fresh keys for this run; the store takes them on its command line, which lives as long as the run.
access_key=bench$RANDOM$RANDOM
secret_key=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')

progress "starting s3rver on loopback"
mkfifo "$work/store.in"
NODE_OPTIONS=--openssl-legacy-provider node testing/fakes/s3_server.js --directory "$work/s3" \
  --access-key "$access_key" --secret-key "$secret_key" --bucket bucket \
  <"$work/store.in" >"$work/store.out" 2>"$work/store.err" &
store_pid=$!
exec {store_in}>"$work/store.in"
port=
for _ in $(seq 150); do
  port=$(head -n 1 "$work/store.out" 2>/dev/null | tr -dc 0-9)
  [ -n "$port" ] && break
  sleep 0.2
done
[ -n "$port" ] || fail "s3rver did not start: $(tail -n 5 "$work/store.err")"
endpoint=http://127.0.0.1:$port

# The cache check refuses a device fuller than its safe thresholds; a shared machine's disk often is.
used=$(df --output=pcent "$work" | tail -n 1 | tr -dc 0-9)
thresholds=
if [ "$used" -ge 80 ]; then
  thresholds=$'--tovrafs_client_data_low_safe_threshold=98\n--tovrafs_client_data_high_safe_threshold=99\n'
fi
cat >"$work/client.conf" <<EOF
--tovrafs_client_backend_mode=zobs
--type=s3
--zobs_endpoint=$endpoint
--zobs_bucket_name=bucket
--zobs_access_key_id=$access_key
--zobs_access_key_secret=$secret_key
--tovrafs_client_data_cache_path=$work/cache/
--vexlog_path=$work/log
--tovrafs_enable_metric_report=false
EOF
printf '%s' "$thresholds" >>"$work/client.conf"

progress "mounting $mnt"
# The client keeps a few files (the store library's log, metric dumps) in its working directory.
if ! (cd "$work" && timeout -k 5 120 "$binary" "$mnt" 127.0.0.1:1 --conf="$work/client.conf" --namespace_name=bench); then
  grep -hs '^ERROR\|^FATAL' "$work"/log/*.wf | tail -n 5 >&2 || true
  fail "the mount failed"
fi
mount -t tmpfs -o size=$((size_mb + small_files / 64 + 64))M tovra-mount-bench "$tmpfs_dir"

export AWS_ACCESS_KEY_ID=$access_key AWS_SECRET_ACCESS_KEY=$secret_key AWS_DEFAULT_REGION=us-east-1
export AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
s3() { "$aws" --endpoint-url "$endpoint" s3 "$@" --only-show-errors; }

# One fio job; prints "<MiB/s> <IOPS> <run ms>" of its one direction.
#   $1: file or directory, $2: rw, $3: block size, then extra fio options.
fio_job() {
  local target=$1 rw=$2 bs=$3 direction=write
  shift 3
  case $rw in *read) direction="read" ;; esac
  local where=(--filename="$target")
  [ -d "$target" ] && where=(--directory="$target")
  fio --name="$rw" "${where[@]}" --bs="$bs" --rw="$rw" --ioengine=psync --fallocate=none \
    --randrepeat=0 --output-format=json "$@" |
    "$python" -c "import json,sys; j=json.load(sys.stdin)['jobs'][0]; d=j['$direction']
print('%.1f %.0f %d' % (d['bw_bytes'] / 1048576.0, d['iops'], j['job_runtime']))"
}

# Seconds a command takes, with millisecond resolution.
seconds_of() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  "$python" -c "print('%.3f' % (($end - $start) / 1e9))"
}

declare -A result
for side in mount tmpfs; do
  dir=$mnt
  [ $side = tmpfs ] && dir=$tmpfs_dir
  progress "fio on $side: sequential write, sequential read, random read (${size_mb} MiB file)"
  read -r result[$side,seqwrite] _ _ < <(fio_job "$dir/big" write 1M --size="${size_mb}M" --end_fsync=1)
  read -r result[$side,seqread] _ _ < <(fio_job "$dir/big" read 1M --size="${size_mb}M" --invalidate=1)
  read -r _ result[$side,randread] _ < <(fio_job "$dir/big" randread 4k --size="${size_mb}M" \
    --time_based --runtime="$random_s" --invalidate=1)
  progress "fio on $side: creating $small_files files of 4 KiB"
  mkdir -p "$dir/small"
  read -r _ _ run_ms < <(fio_job "$dir/small" write 4k --filesize=4k --nrfiles="$small_files" \
    --openfiles=1 --file_service_type=sequential --create_on_open=1)
  result[$side,small]=$("$python" -c "print('%.0f' % ($small_files * 1000.0 / max($run_ms, 1)))")
done

progress "aws s3 cp of the same bytes to and from s3rver"
cp "$tmpfs_dir/big" "$work/big.local"
up_s=$(seconds_of s3 cp "$work/big.local" s3://bucket/aws/big)
down_s=$(seconds_of s3 cp s3://bucket/aws/big "$work/down/big")
cmp "$work/big.local" "$work/down/big" || fail "the store gave back other bytes"
rm -f "$work/big.local" "$work/down/big"
small_s=$(seconds_of s3 cp --recursive "$tmpfs_dir/small" s3://bucket/aws/small)
result[store,seqwrite]=$("$python" -c "print('%.1f' % ($size_mb / max($up_s, 0.001)))")
result[store,seqread]=$("$python" -c "print('%.1f' % ($size_mb / max($down_s, 0.001)))")
result[store,small]=$("$python" -c "print('%.0f' % ($small_files / max($small_s, 0.001)))")
result[store,randread]=-

ratio() {
  "$python" -c "a, b = '$1', '$2'
print('-' if '-' in (a, b) or float(b) == 0 else '%.2f' % (float(a) / float(b)))"
}

printf '%-28s %10s %10s %10s %10s %10s\n' "job" "mount" "store" "tmpfs" "mnt/store" "mnt/tmpfs"
for job in "seqwrite|seq write 1 MiB (MiB/s)" "seqread|seq read 1 MiB (MiB/s)" \
           "randread|rand read 4 KiB (IOPS)" "small|create 4 KiB files (/s)"; do
  IFS='|' read -r key title <<<"$job"
  printf '%-28s %10s %10s %10s %10s %10s\n' "$title" "${result[mount,$key]}" "${result[store,$key]}" \
    "${result[tmpfs,$key]}" "$(ratio "${result[mount,$key]}" "${result[store,$key]}")" \
    "$(ratio "${result[mount,$key]}" "${result[tmpfs,$key]}")"
done
progress "unmounting and cleaning up"
