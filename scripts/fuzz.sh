#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each over
# its committed corpus (fuzz/corpus/<target>/) for a fixed time. Exits
# non-zero on the first crash, leak, sanitizer report or timeout, and prints
# the input that caused it.
# Usage: fuzz.sh [seconds-per-target] [target...]   (default: 13 s, every target)
#   fuzz.sh 600          a long run
#   fuzz.sh 60 pem acme  two targets for a minute each
# New inputs found go to build-fuzz/corpus/<target>/, never into the
# committed corpus; copy the interesting ones there by hand.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-13}
shift || true
"$root/scripts/install-deps.sh" fuzz

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
# Line tables are enough for the reports' stack traces and build faster than full debug information.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELPO_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
  -DKELPO_BUILD_TESTS=OFF -DKELPO_BUILD_BENCH=OFF -DKELPO_BUILD_DESKTOP=OFF >/dev/null
cmake --build build-fuzz --target fuzz_all -j 6 >/dev/null

if [ $# -gt 0 ]; then targets=("$@"); else mapfile -t targets <build-fuzz/fuzz_targets.txt; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p build-fuzz/crashes build-fuzz/logs
for t in "${targets[@]}"; do
  work=build-fuzz/corpus/$t
  mkdir -p "$work"
  log=build-fuzz/logs/$t.log
  # One process per target keeps the machine's other builds going; -timeout
  # catches an input that hangs.
  if ! "build-fuzz/fuzz/${t}_fuzz" "$work" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/crashes/$t-" >"$log" 2>&1; then
    echo "fuzz: $t FAILED (log: $log)" >&2
    grep -E "^==[0-9]+==ERROR|runtime error|^SUMMARY" "$log" | head -5 >&2 || true
    grep -o "Test unit written to .*" "$log" | sed 's/^Test unit written to /fuzz: crash input: /' >&2 || true
    exit 1
  fi
  echo "fuzz: $t ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{print $2}') runs)"
done
