#!/usr/bin/env bash
# Screenshots of the desktop window (the real program and its window module).
# Usage:
#   e2e/window-screenshot.sh <path-to-kelpo> <out.png> [base-dir]
#       the window on a fresh base directory (or the one given): the first screen
#   e2e/window-screenshot.sh --signed-in <build-dir> <out.png>
#       the signed-in dashboard with a domain, as the window test drives it
#       (runs build/desktop/window_e2e_test, which starts its own peers)
# Needs the window module built beside the program (KELPO_BUILD_DESKTOP=ON).
set -euo pipefail
if [ "${1:-}" = --signed-in ]; then
  build=$(realpath "$2")
  out=$(realpath -m "$3")
  "$build/desktop/window_e2e_test" --gtest_filter='*SignedInFlowsWorkInTheRealWindow*' >/dev/null
  cp "$build/desktop/window-e2e/window-dashboard.png" "$out"
  echo "signed-in dashboard of the window: $out"
  exit 0
fi
kelpo=$(realpath "$1")
out=$(realpath -m "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
base=${3:-$work/base}
env -u KELPO_CONFIG_PATH -u DISPLAY KELPO_DESKTOP_BASE_DIR="$base" \
  KELPO_DESKTOP_SELFTEST="$work/probe.txt" KELPO_DESKTOP_SNAPSHOT="$out" \
  timeout 120 xvfb-run -a -s '-screen 0 1600x1000x24' "$kelpo"
echo "window showed service '$(cat "$work/probe.txt")'; screenshot: $out"
