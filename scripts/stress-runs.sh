#!/usr/bin/env bash
# Runs a build's whole CTest suite several times in a row with CPU load beside
# it (stress), to find the tests that fail only on a busy machine: each run's
# result, its failing tests and its wall time; exits non-zero when any failed.
# Usage: stress-runs.sh [BUILD_DIR] [RUNS] [LOAD_WORKERS] [CTEST_JOBS]
#   defaults: ./build, 5 runs, 4 busy workers, ctest -j 4 (about 8 cores in all)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
runs=${2:-5}
workers=${3:-4}
jobs=${4:-4}
command -v stress >/dev/null || "$root/scripts/install-deps.sh" test
logs=$(mktemp -d "${TMPDIR:-/tmp}/kelpo-stress-XXXXXX")
# Its own session, so the workers stop with it whatever ends this script.
setsid stress --cpu "$workers" >/dev/null 2>&1 &
load=$!
trap 'kill -- "-$load" 2>/dev/null || true' EXIT
failed=0
for i in $(seq 1 "$runs"); do
  start=$SECONDS
  result=passed
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 900) >"$logs/run$i.log" 2>&1 || result=FAILED
  echo "run $i: $result in $((SECONDS - start)) s; $(grep -m1 'tests passed' "$logs/run$i.log" || true)"
  if [ "$result" = FAILED ]; then
    failed=1
    sed -n '/The following tests FAILED/,$p' "$logs/run$i.log"
  fi
done
echo "logs: $logs"
exit "$failed"
