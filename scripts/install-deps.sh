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
  # real-mount tests and the benchmark script of the FUSE library
  fio
  # common runtime: request ids, allocator statistics
  uuid-dev
  libgoogle-perftools-dev
  # schema tests: the same .proto files built for python3-protobuf must give the same bytes
  python3-protobuf
  # RPC framework: checks the JSON made from object descriptions
  rapidjson-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
