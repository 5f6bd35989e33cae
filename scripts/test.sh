#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test. Extra arguments go to ctest
# (for example: -L base).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${TOVRA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja ${TOVRA_CMAKE_ARGS:-}
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$(nproc)" "$@"
