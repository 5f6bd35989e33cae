#!/usr/bin/env bash
# Installs the dependencies and builds everything: every library, test binary and benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${TOVRA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja ${TOVRA_CMAKE_ARGS:-}
cmake --build "$build"
