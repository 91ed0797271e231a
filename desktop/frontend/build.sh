#!/usr/bin/env bash
# Installs the locked front-end dependencies when missing or stale, then builds dist/.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run build --silent
node initial_size.mjs
