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
# Leak reports are off: the libraries we link (libssh, c-ares, GTK, OpenSSL)
# keep process-lifetime allocations that are not ours to free.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$root/build-asan" && ctest --output-on-failure -j "$(nproc)" --timeout 1800)
