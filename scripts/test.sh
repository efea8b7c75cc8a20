#!/usr/bin/env bash
# Everything from a fresh Debian 12 machine to a full test run: the suite in build/, the
# same suite built with AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/, then
# a program with components in worker threads under ThreadSanitizer in build-tsan/, then
# every fuzz target for a short while (with the replay of inputs that once broke one).
# Between the first two, scripts/test-install.sh uses build/ as an outside program would
# (installed prefix, pkg-config, Debian package, add_subdirectory).
# LARKPOST_SKIP_ASAN=1, LARKPOST_SKIP_TSAN=1 and LARKPOST_SKIP_FUZZ=1 leave out those stages;
# LARKPOST_FUZZ_SECONDS (default 30) is the time per fuzz target. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
(cd "${LARKPOST_BUILD:-build}" && ctest --output-on-failure -j"$(nproc)" "$@")
scripts/test-install.sh

if [ "${LARKPOST_SKIP_ASAN:-0}" != 1 ]; then
  echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  LARKPOST_BUILD=build-asan scripts/build.sh -DLARKPOST_SANITIZE=ON
  # A leak fails the test that leaks.
  (cd build-asan \
    && ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}" \
       UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
       ctest --output-on-failure -j"$(nproc)" "$@")
fi

if [ "${LARKPOST_SKIP_TSAN:-0}" != 1 ]; then
  echo "== components in worker threads under ThreadSanitizer"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKPOST_TSAN=ON -DLARKPOST_BUILD_APP=OFF >/dev/null
  cmake --build build-tsan -j"$(nproc)" --target threads_check
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp:${TSAN_OPTIONS:-}" build-tsan/tests/threads_check
fi

if [ "${LARKPOST_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzz targets"
  fuzz/run.sh "${LARKPOST_FUZZ_SECONDS:-30}"
fi
