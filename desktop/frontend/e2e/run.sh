#!/usr/bin/env bash
# Browser tests of the embedded web interface against a real `kelpo serve`.
# Usage: e2e/run.sh <path-to-kelpo> [output-dir]   (screenshots land in output-dir)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kelpo=$(realpath "$1")
out=${2:-$PWD/web-e2e-output}
mkdir -p "$out"
cd "$here/.."
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec env -u KELPO_CONFIG_PATH -u DISPLAY node "$here/tests.mjs" "$kelpo" "$(realpath "$out")"
