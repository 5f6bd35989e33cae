#!/usr/bin/env bash
# Installs the build and test dependencies from Debian packages. Idempotent: when every package is
# already present it only checks and returns, without touching the network.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libprotobuf-dev protobuf-compiler libprotoc-dev
  libgflags-dev libsnappy-dev libssl-dev zlib1g-dev
  libboost-dev
  # RPC connections: TLS tests run the openssl command; the fuzz target needs clang's libFuzzer
  openssl
  clang
  libclang-rt-14-dev
  # peers of the benchmarks under bench/, one a line
  libabsl-dev
  libdouble-conversion-dev
  libisal-dev
  libspdlog-dev
  libboost-fiber-dev
  # the echo benchmark's peer: gRPC C++ and its code generator
  libgrpc++-dev
  protobuf-compiler-grpc
  # real-mount tests and the benchmark script of the FUSE library
  fio
  # the mount benchmark's reference: the S3 command-line client against the same store
  awscli
  # common runtime: request ids, allocator statistics
  uuid-dev
  libgoogle-perftools-dev
  # schema tests: the same .proto files built for python3-protobuf must give the same bytes
  python3-protobuf
  # RPC framework: checks the JSON made from object descriptions
  rapidjson-dev
  # RPC framework: a headless browser runs the built-in pages' scripts and draws their plots
  chromium
  # RPC framework: HTTP/1.x messages are cut by http-parser
  libhttp-parser-dev
  # RPC framework: the /channels page matches ids through PCRE's POSIX interface
  libpcre3-dev
  # HTTP/2: the HPACK tests compare with python3-hpack
  python3-hpack
  # HTTP/2 peers of the h2 tests: frame-level cases, nghttp/nghttpd/h2load, gRPC client and server
  python3-h2
  nghttp2-client
  nghttp2-server
  python3-grpcio
  # RPC framework: a MongoDB client drives the mongo server side in the tests
  python3-pymongo
  # load balancing: the ring-hash tests compare MurmurHash3 with a Perl implementation
  libdigest-murmurhash3-pureperl-perl
  # object-storage SDK: HTTP transport, JSON bodies
  libcurl4-openssl-dev
  libjsoncpp-dev
  # fakes of outside services in testing/fakes (Debian's interpreter and python3-* modules only)
  python3
  # protobuf-JSON conversion; its tests cross-check with Python's protobuf and jq, and its fuzz
  # target is built with clang's libFuzzer
  rapidjson-dev
  python3-protobuf
  jq
  clang
  libclang-rt-14-dev
  # zulib's socket tests talk to socat peers
  socat
  # the naming library's host-name lookups
  libc-ares-dev
  # the JSON tests compare our writer's output as jq reads it
  jq
  # S3 client: request and result bodies are XML
  libtinyxml2-dev
  # Raft merged stable storage (one leveldb database for the terms and votes of many groups);
  # also the peer of synced log appends in the Raft log bench
  libleveldb-dev
  # RDMA transport: the verbs headers (the library itself is loaded at run time)
  libibverbs-dev
  # Raft core tests: an outside reader of the merged stable storage's leveldb database
  python3-plyvel
  # metadata server: the key-value store's engine, and its ldb tool that the tests dump it with
  librocksdb-dev
  rocksdb-tools
  # Raft storage tests: an outside reader recomputes segment checksums (CRC-32C)
  python3-crcmod
  # Raft storage tests: injected I/O failures (fiu-run) and the order of syncs and renames
  fiu-utils
  strace
  # key-value message types: tested against the real servers on loopback (testing/fakes)
  redis-server
  memcached
  # peer of the RESP reply-parsing benchmark
  libhiredis-dev
  # peer of the redis client benchmark (redis-benchmark)
  redis-tools
  # RTMP and FLV tests: ffmpeg writes the FLV files we read, ffprobe checks the ones we write
  ffmpeg
  # RTMP client tests and the fan-out benchmark: nginx's RTMP module is the other server
  libnginx-mod-rtmp
  # the native-protocol peer (testing/fakes/native_rpc.py) checks snappy bodies with Python's own
  python3-snappy
  # http protocol: curl and python3-requests drive our server in the tests; wrk and ab load it
  # in the benchmark beside nginx serving the same bytes
  curl
  python3-requests
  wrk
  apache2-utils
  nginx-light
  # Raft multi-process tests: members in network namespaces on a bridge, cut off by link down or
  # iptables DROP
  iproute2
  iptables
  # peer of the Raft commit benchmark: a 3-member cluster on loopback measured by etcdctl check perf
  etcd-server
  etcd-client
  # built-in pages: the Prometheus export is read back by promtool and Python's parser
  prometheus
  python3-prometheus-client
  # profiling pages: the pprof script carried by the build (google-perftools), perl runs it, nm
  # names symbols (binutils); /threads prints stacks with gdb
  google-perftools
  perl
  binutils
  gdb
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The S3-compatible test server (testing/fakes/s3_server.js) runs on node with the npm packages
# pinned in testing/package-lock.json. A node that came with its own npm counts as installed.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
if [ ${#missing[@]} -ne 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

testing_dir="$(cd "$(dirname "$0")/../testing" && pwd)"
if ! grep -qs '"version": "3.7.1"' "$testing_dir/node_modules/s3rver/package.json"; then
  echo "install-deps: installing the npm packages of testing/"
  (cd "$testing_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi

# The scripts the built-in pages of the RPC server serve (jQuery, flot, sorttable, viz.js), from
# npm at pinned versions and integrity hashes; the build embeds them.
"$(dirname "$0")/../zelno-rpc/builtin/assets/fetch.sh"
