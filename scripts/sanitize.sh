#!/usr/bin/env bash
# Builds the address+undefined sanitizer variant (build-asan) and the thread sanitizer variant
# (build-tsan) and runs the tests of the libraries below the RPC framework in each. It must pass
# before a change to concurrency code lands. Extra arguments go to ctest (for example: -R Mutex).
# Exits non-zero when either variant fails; both always run.
set -uo pipefail
cd "$(dirname "$0")/.."

# ctest ANDs repeated -L options, so the labels go in as one regular expression.
labels='^(base|zthread|zvar|vexlog|zulib|common|fuselib)$'

failed=()
for variant in address:asan thread:tsan; do
  sanitizer=${variant%%:*}
  dir=build-${variant##*:}
  echo "sanitize.sh: ${sanitizer} sanitizer in ${dir}"
  if ! TOVRA_BUILD_DIR=$dir \
       TOVRA_CMAKE_ARGS="-DTOVRA_SANITIZER=${sanitizer} -DTOVRA_BUILD_BENCH=OFF" \
       bash scripts/test.sh -L "$labels" "$@"; then
    failed+=("$sanitizer")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "sanitize.sh: failed under the ${failed[*]} sanitizer(s)" >&2
  exit 1
fi
echo "sanitize.sh: both variants passed"
