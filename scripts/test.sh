#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and real-peer
# tests) twice: in the normal build, and again built with AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer; between the two, the suites of
# the concurrent parts run under ThreadSanitizer. Warnings are errors in every
# build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Where the time goes: each phase's end, in seconds since the start.
phase() { echo "=== test.sh: $1 done at $SECONDS s"; }
"$root/scripts/install-deps.sh" test
phase "install"

# Line tables only: the tests' stack traces need no more, and full debug
# information only slows the compile and the link.
"$root/scripts/build.sh" build -DKELPO_WERROR=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
phase "normal build"
(cd "$root/build" && ctest --output-on-failure -j "$(nproc)" --timeout 900)
phase "normal tests"

# ThreadSanitizer over the suites of the concurrent parts: the renewal
# scheduler, the task registry and cancellation, sessions, the secret store,
# the listener with its worker pool, and the per-domain operation lease.
tsan_suites=(backend/internal/core/core_test backend/internal/secretstore/secretstore_test
  backend/internal/certservice/certservice_test backend/internal/httpapi/httpapi_test
  backend/internal/repository/repository_test backend/internal/app/app_workflow_test desktop/desktop_test)
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DKELPO_WERROR=ON -DKELPO_SANITIZE_THREAD=ON -DKELPO_BUILD_BENCH=OFF -DKELPO_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$root/build-tsan" -j "$(nproc)" --target "${tsan_suites[@]##*/}"
phase "ThreadSanitizer build"
for suite in "${tsan_suites[@]}"; do
  (cd "$(dirname "$root/build-tsan/$suite")" && TSAN_OPTIONS=halt_on_error=1 "$root/build-tsan/$suite" --gtest_brief=1)
done
phase "ThreadSanitizer tests"

# Every parser of outside input under libFuzzer, a short fixed budget per
# target over its committed corpus (scripts/fuzz.sh 600 for a long run).
"$root/scripts/fuzz.sh"
phase "fuzzing"

# The sanitizer build skips the benchmarks and is unoptimised with light debug
# information (line tables for the reports), which halves its compile time;
# the tests are the same.
"$root/scripts/build.sh" build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DKELPO_WERROR=ON -DKELPO_SANITIZE=ON -DKELPO_BUILD_BENCH=OFF
phase "sanitizer build"
# Leaks fail the run. The suppressions name the third-party libraries'
# process-lifetime allocations; the window's own process runs without leak
# checking (its tests say why).
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$root/build-asan" && ctest --output-on-failure -j "$(nproc)" --timeout 1800)
phase "sanitizer tests"
