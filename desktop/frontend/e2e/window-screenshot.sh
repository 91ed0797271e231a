#!/usr/bin/env bash
# Screenshot of the desktop window under Xvfb, showing the embedded interface
# on a fresh base directory (or the one given).
# Usage: e2e/window-screenshot.sh <path-to-kelpo> <out.png> [base-dir]
# Needs the window module built beside the program (KELPO_BUILD_DESKTOP=ON).
set -euo pipefail
kelpo=$(realpath "$1")
out=$(realpath -m "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
base=${3:-$work/base}
env -u KELPO_CONFIG_PATH -u DISPLAY KELPO_DESKTOP_BASE_DIR="$base" \
  KELPO_DESKTOP_SELFTEST="$work/probe.txt" KELPO_DESKTOP_SNAPSHOT="$out" \
  timeout 120 xvfb-run -a -s '-screen 0 1600x1000x24' "$kelpo"
echo "window showed service '$(cat "$work/probe.txt")'; screenshot: $out"
