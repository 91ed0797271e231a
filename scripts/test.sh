#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and real-peer
# tests) twice: in the normal build, and again built with AddressSanitizer and
# UndefinedBehaviorSanitizer. Warnings are errors in both builds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test

"$root/scripts/build.sh" build -DKELPO_WERROR=ON
(cd "$root/build" && ctest --output-on-failure -j "$(nproc)" --timeout 900)

# The sanitizer build skips the benchmarks and is unoptimised with light debug
# information (line tables for the reports), which halves its compile time;
# the tests are the same.
"$root/scripts/build.sh" build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DKELPO_WERROR=ON -DKELPO_SANITIZE=ON -DKELPO_BUILD_BENCH=OFF
# Leaks fail the run. The suppressions name the third-party libraries'
# process-lifetime allocations; the window's own process runs without leak
# checking (its tests say why).
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$root/build-asan" && ctest --output-on-failure -j "$(nproc)" --timeout 1800)
